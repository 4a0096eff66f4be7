#!/bin/sh
# Builds the engine and runs it in run/, a working directory that the user
# "daemon" owns: the engine starts as root, drops to "daemon" and keeps its
# application there ("app.vyn"; without one it runs the default
# application). Extra arguments go to the engine. Stop it with Ctrl-C.
#
# Only the build runs as the calling user; when that is not root, the
# engine itself is started through sudo, which keeps VYN_DEV (the device
# path) when it is set. Only the packages that running needs are
# installed (sh scripts/setup.sh run), not the test tool chain.
set -e
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ENGINE="$ROOT/build/release/vynengine"
HOME_DIR="$ROOT/run"

run_engine() {
  mkdir -p "$HOME_DIR"
  chown daemon:daemon "$HOME_DIR"
  if command -v runuser >/dev/null 2>&1 && ! runuser -u daemon -- test -w "$HOME_DIR"; then
    echo "scripts/run.sh: the user \"daemon\" cannot reach $HOME_DIR;" >&2
    echo "a directory above it is closed to other users." >&2
    exit 1
  fi
  exec "$ENGINE" --home="$HOME_DIR" "$@"
}

# Second stage, already root: prepare the directory and start the engine.
if [ "$1" = "--as-root" ]; then
  shift
  run_engine "$@"
fi

sh scripts/setup.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target vynengine vynctl

if [ "$(id -u)" -eq 0 ]; then
  run_engine "$@"
fi
if command -v sudo >/dev/null 2>&1; then
  # sudo resets the environment; env(1), run as root, puts VYN_DEV back.
  if [ -n "${VYN_DEV:-}" ]; then
    exec sudo env "VYN_DEV=$VYN_DEV" sh "$ROOT/scripts/run.sh" --as-root "$@"
  fi
  exec sudo sh "$ROOT/scripts/run.sh" --as-root "$@"
fi
echo "scripts/run.sh: the engine must be started as root (it drops to \"daemon\" itself);" >&2
echo "run this script as root, or install sudo." >&2
exit 1
