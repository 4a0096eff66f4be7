# Set-up shared by the shell tests that drive the real engine and a host
# program from a node script (a browser driver, a protocol client). Sourced
# after the script has set `build` (the build folder); the node packages
# come from <build>/<folder>/node_modules, installed by the test command.
#
#   skip TEXT                      exit 77 (skipped) saying why
#   require_engine_and_node F P    skip unless the engine can start (root,
#                                  /dev/fuse) and node with package P in
#                                  <build>/F is there
#   make_engine_home NAME          $home: a temporary home for the engine's
#                                  user, removed at exit with the engine and
#                                  $tool_pid ended; VYN_DEV, VYN_IO, VYN_OVRL
#                                  and VYN_CACHE_DIR point into it; $ctl is
#                                  vynctl
#   start_engine                   the engine in $home ($engine_pid, its
#                                  output added to $home/engine.log), once
#                                  it answers vynctl
#   wait_for_engine LOG WHAT       until vynctl gets an answer from the
#                                  engine on $VYN_DEV; after 30 s fails with
#                                  WHAT and the log
#   wait_for_line FILE TEXT WHAT   until FILE holds TEXT; after 30 s fails
#                                  with WHAT and the file

skip() { echo "SKIPPED: $*"; exit 77; }

require_engine_and_node() {
  [ "$(id -u)" -eq 0 ] || skip "the engine must start as root"
  [ -e /dev/fuse ] || skip "no /dev/fuse"
  command -v node >/dev/null || skip "no node (sh scripts/setup.sh installs it)"
  [ -d "$build/$1/node_modules/$2" ] || skip "no $2 in $build/$1 (sh scripts/test.sh installs it)"
}

engine_pid=""
tool_pid=""
node_test_cleanup() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null
  [ -n "$engine_pid" ] && wait "$engine_pid" 2>/dev/null
  [ -n "$tool_pid" ] && wait "$tool_pid" 2>/dev/null
  [ -n "${home:-}" ] && rm -rf "$home"
}

make_engine_home() {
  home=$(mktemp -d "${VYN_TEST_TMP:-/tmp}/$1.XXXXXX")
  chown daemon:daemon "$home" 2>/dev/null || chmod 777 "$home"
  trap node_test_cleanup EXIT
  export VYN_DEV="$home/vyn.dev"
  export VYN_IO="$home/io.state"
  export VYN_OVRL="$home/ovrl"
  export VYN_CACHE_DIR="$home/cache"
  ctl="$build/tools/host/vynctl"
}

wait_for_engine() {
  tries=0
  until "$build/tools/host/vynctl" --timeout 1 read . scanPeriod >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -gt 300 ] && { echo "$2"; cat "$1"; exit 1; }
    sleep 0.1
  done
}

start_engine() {
  "$build/vynengine" --home="$home" >>"$home/engine.log" 2>&1 &
  engine_pid=$!
  wait_for_engine "$home/engine.log" "the engine never answered"
}

wait_for_line() {
  tries=0
  until grep -q "$2" "$1"; do
    tries=$((tries + 1))
    [ $tries -gt 300 ] && { echo "$3"; cat "$1"; exit 1; }
    sleep 0.1
  done
}
