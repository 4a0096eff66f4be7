#!/bin/sh
# Installs the Debian packages the project needs, when they are missing.
set -e
PACKAGES="build-essential cmake python3 clang libclang-rt-dev googletest libgtest-dev \
libbenchmark-dev zlib1g-dev rapidjson-dev libfuse3-dev fuse3 pkg-config valgrind"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
