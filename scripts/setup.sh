#!/bin/sh
# Installs the Debian packages the project needs, when they are missing.
#
#   sh scripts/setup.sh run    what building and running the engine and
#                              vynctl needs (scripts/run.sh)
#   sh scripts/setup.sh [test] that, plus the test tool chain: GoogleTest,
#                              Google Benchmark, clang for the fuzz targets,
#                              valgrind, systemd-analyze, mingw-w64 with
#                              Wine for polcopy, and chromium with npm for
#                              vynweb's browser test (scripts/test.sh)
#
# Both also make the system group "vyn" when it is missing: root and the
# members of that group may use the engine's device (the users who run
# vynctl, vynweb, vynbridge and the other host programs join it).
set -e
RUN_PACKAGES="build-essential cmake python3 pkg-config zlib1g-dev rapidjson-dev libfuse3-dev fuse3 libcpp-httplib-dev libssl-dev libmosquitto-dev"
TEST_PACKAGES="clang libclang-rt-dev googletest libgtest-dev libbenchmark-dev valgrind systemd chromium mosquitto mosquitto-clients"
# Installed without their recommendations (Wine's would pull in a desktop).
WINDOWS_PACKAGES="mingw-w64 wine wine64"

case "${1:-test}" in
  run) sets="RUN_PACKAGES" ;;
  test) sets="RUN_PACKAGES TEST_PACKAGES WINDOWS_PACKAGES" ;;
  *) echo "usage: sh scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac

missingOf() {
  for p in $1; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
  done
}

plain=""
windows=""
for set in $sets; do
  eval "list=\$$set"
  if [ "$set" = WINDOWS_PACKAGES ]; then
    windows="$windows$(missingOf "$list")"
  else
    plain="$plain$(missingOf "$list")"
  fi
done
# npm installs the browser test's driver; a Node.js from elsewhere may bring its own.
case "$sets" in *TEST_PACKAGES*) command -v npm >/dev/null || plain="$plain nodejs npm" ;; esac
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! getent group vyn >/dev/null; then
  echo "creating the system group vyn (the users who may use the engine's device)"
  $SUDO groupadd --system vyn
fi
[ -z "$plain$windows" ] && exit 0
echo "installing:$plain$windows"
$SUDO apt-get update -q
[ -n "$plain" ] && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $plain
[ -n "$windows" ] && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $windows
exit 0
