#!/bin/sh
# scripts/run.sh in a copy of the tree with stand-ins for the programs it
# calls: as a user other than root it asks for the run packages only,
# builds the engine and every host program the README names, and
# re-executes itself through sudo (whose stand-in clears the environment,
# as sudo does, and names the calling user), which adds that user to the
# device's group; the engine still receives VYN_DEV and its home: run/,
# or /var/lib/vyn when "daemon" cannot reach run/, or the one --home or
# VYN_HOME names.
# Usage: test_run_script.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d "${VYN_TEST_TMP:-/tmp}/vyn-runsh-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tree="$tmp/tree"
mkdir -p "$tree/scripts" "$tree/build/release" "$tmp/bin"
cp "$src/scripts/run.sh" "$src/scripts/setup.sh" "$tree/scripts/"
log="$tmp/log"
cat >"$tree/build/release/vynengine" <<EOS
#!/bin/sh
echo "engine VYN_DEV=\${VYN_DEV:-} args=\$*" >>"$log"
[ -n "\${VYN_DEV_MODE:-}" ] && echo "engine VYN_DEV_MODE=\$VYN_DEV_MODE" >>"$log"
exit 0
EOS
cat >"$tmp/bin/id" <<'EOS'
#!/bin/sh
case "$1" in -nG) echo "tester users" ;; *) echo 1000 ;; esac
EOS
cat >"$tmp/bin/dpkg-query" <<EOS
#!/bin/sh
for last; do :; done
echo "package \$last" >>"$log"
printf 'install ok installed'
EOS
cat >"$tmp/bin/sudo" <<EOS
#!/bin/sh
echo "sudo \$*" >>"$log"
exec env -i PATH="\$PATH" SUDO_USER=tester UNREACHABLE="\${UNREACHABLE:-}" "\$@"
EOS
cat >"$tmp/bin/cmake" <<EOS
#!/bin/sh
case "\$*" in
  *"--target help"*) printf '... all\n... vynengine\n... vynctl\n... vynio\n... ovrlsim\n... vynweb\n... vynbridge\n... vynbacnet\n' ;;
  *--build*) echo "cmake \$*" >>"$log" ;;
esac
EOS
# "daemon" reaches every directory but those in UNREACHABLE.
cat >"$tmp/bin/runuser" <<'EOS'
#!/bin/sh
case " ${UNREACHABLE:-} " in *" $6 "*) exit 1 ;; esac
exit 0
EOS
for stub in install usermod groupadd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$log" >"$tmp/bin/$stub"
done
for stub in chown apt-get getent; do
  printf '#!/bin/sh\n' >"$tmp/bin/$stub"
done
chmod +x "$tmp/bin/"* "$tree/build/release/vynengine"
# Runs the script; UNREACHABLE and VYN_HOME given before the call go to it.
runsh() {
  PATH="$tmp/bin:$PATH" UNREACHABLE="${UNREACHABLE:-}" VYN_HOME="${VYN_HOME:-}" sh "$tree/scripts/run.sh" "$@" \
    >"$tmp/out" 2>&1 || fail "run.sh exited with $?: $(cat "$tmp/out")"
}

PATH="$tmp/bin:$PATH" VYN_DEV=/tmp/other.dev VYN_DEV_MODE=0666 sh "$tree/scripts/run.sh" --ver >"$tmp/out" 2>&1 || fail "run.sh exited with $?"
cat "$log" "$tmp/out"
grep -qx "engine VYN_DEV=/tmp/other.dev args=--home=$tree/run --ver" "$log" || fail "the engine lost VYN_DEV or its home"
grep -qx "engine VYN_DEV_MODE=0666" "$log" || fail "the engine lost VYN_DEV_MODE"
grep -qx "scripts/run.sh: working directory $tree/run (--home DIR or VYN_HOME chooses another)" "$tmp/out" ||
  fail "the start-up lines do not name the working directory"
grep -q "^sudo " "$log" || fail "not re-executed through sudo"
grep -qx "usermod -aG vyn tester" "$log" || fail "the calling user was not added to the group vyn"
grep -qx "package fuse3" "$log" || fail "the run packages were not asked for"
for p in googletest libgtest-dev libbenchmark-dev clang valgrind wine64 mingw-w64; do
  grep -qx "package $p" "$log" && fail "run.sh asked for the test package $p"
done
grep -q "^cmake --build build/release .*--target  *vynengine vynctl vynio ovrlsim vynweb vynbridge vynbacnet$" "$log" ||
  fail "not every program the README names is built: $(grep '^cmake' "$log")"

: >"$log"
PATH="$tmp/bin:$PATH" env -u VYN_DEV sh "$tree/scripts/run.sh" >/dev/null 2>&1 || fail "run.sh exited with $?"
grep -qx "engine VYN_DEV= args=--home=$tree/run" "$log" || fail "without VYN_DEV: $(cat "$log")"

# run/ closed to "daemon" (a clone in root's home): the service's directory.
: >"$log"
UNREACHABLE="$tree/run" runsh
grep -qx "engine VYN_DEV= args=--home=/var/lib/vyn" "$log" || fail "run/ unreachable: $(cat "$log")"
grep -qx "install -d -m 0750 -o daemon -g daemon /var/lib/vyn" "$log" || fail "/var/lib/vyn was not made for daemon"
grep -qx "scripts/run.sh: the user \"daemon\" cannot reach $tree/run (a directory above it is closed to other users):" "$tmp/out" &&
  grep -qx "scripts/run.sh: working directory /var/lib/vyn, as for the service (--home DIR or VYN_HOME chooses another)" "$tmp/out" ||
  fail "the start-up lines do not say why and which: $(cat "$tmp/out")"

# A directory of the person's choice: by variable, by option (relative to
# where the script was started), and one "daemon" cannot write.
: >"$log"
VYN_HOME="$tmp/chosen" runsh
grep -qx "engine VYN_DEV= args=--home=$tmp/chosen" "$log" || fail "VYN_HOME: $(cat "$log")"
[ -d "$tmp/chosen" ] || fail "the chosen directory was not made"
: >"$log"
cd "$tmp"
runsh --home other --ver
cd /
grep -qx "engine VYN_DEV= args=--home=$tmp/other --ver" "$log" || fail "--home: $(cat "$log")"
grep -qx "scripts/run.sh: working directory $tmp/other (chosen with --home or VYN_HOME)" "$tmp/out" || fail "$(cat "$tmp/out")"
mkdir "$tmp/closed"
if UNREACHABLE="$tmp/closed" PATH="$tmp/bin:$PATH" sh "$tree/scripts/run.sh" --home "$tmp/closed" >"$tmp/out" 2>&1; then
  fail "a directory daemon cannot write was taken"
fi
grep -q "cannot write $tmp/closed" "$tmp/out" || fail "$(cat "$tmp/out")"
echo "PASS"
