#!/bin/sh
# Builds the engine and the host programs the README names next (vynctl,
# vynio, ovrlsim, vynweb, vynbridge, vynbacnet) and runs the engine in a working
# directory that the user "daemon" owns: the engine starts as root, drops to
# "daemon" and keeps its application there ("app.vyn"; without one it runs
# the default application). Stop it with Ctrl-C.
#
# The working directory is run/ of this tree, or /var/lib/vyn (the
# service's) when "daemon" cannot reach run/ (a clone in a folder closed to
# other users, such as root's home). `--home DIR` (or the variable VYN_HOME)
# chooses another; a DIR that does not exist yet is made and given to
# "daemon". The first lines say which directory it is. Other arguments go
# to the engine.
#
# The device is for root and the group "vyn" (sh scripts/setup.sh makes
# the group); the person who started the script through sudo is added to
# it, so that their vynctl, vynweb and vynbridge may use the device.
#
# Only the build runs as the calling user; when that is not root, the
# engine itself is started through sudo, which keeps the engine's variables
# (VYN_DEV, VYN_DEV_MODE, VYN_IO, VYN_OVRL) when they are set. Only the packages that running needs are
# installed (sh scripts/setup.sh run), not the test tool chain.
set -e
FALLBACK_HOME=/var/lib/vyn
PROGRAMS="vynengine vynctl vynio ovrlsim vynweb vynbridge vynbacnet"

say() { echo "scripts/run.sh: $*"; }

# The script's own options, before the engine's: --as-root (the second
# stage, run through sudo) and --home DIR / --home=DIR.
AS_ROOT=""
CHOSEN_HOME=${VYN_HOME:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --as-root) AS_ROOT=1; shift ;;
    --home) [ $# -ge 2 ] || { echo "scripts/run.sh: --home needs a directory" >&2; exit 2; }
            CHOSEN_HOME=$2; shift 2 ;;
    --home=*) CHOSEN_HOME=${1#--home=}; shift ;;
    *) break ;;
  esac
done
# A relative directory is taken from where the script was started.
case "$CHOSEN_HOME" in
  "" | /*) ;;
  *) CHOSEN_HOME="$(pwd)/$CHOSEN_HOME" ;;
esac

cd "$(dirname "$0")/.."
ROOT=$(pwd)
ENGINE="$ROOT/build/release/vynengine"

daemonCanWrite() {
  ! command -v runuser >/dev/null 2>&1 || runuser -u daemon -- test -w "$1" -a -x "$1"
}

# The person who ran the script through sudo joins the device's group.
joinDeviceGroup() {
  [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] || return 0
  getent group vyn >/dev/null || return 0
  id -nG "$SUDO_USER" 2>/dev/null | tr ' ' '\n' | grep -qx vyn && return 0
  usermod -aG vyn "$SUDO_USER"
  say "added $SUDO_USER to the group \"vyn\", whose members may use the device;"
  say "it applies from the next login (until then: sg vyn -c 'build/release/tools/host/vynctl ...')"
}

run_engine() {
  joinDeviceGroup
  if [ -n "$CHOSEN_HOME" ]; then
    HOME_DIR=$CHOSEN_HOME
    if [ ! -e "$HOME_DIR" ]; then
      mkdir -p "$HOME_DIR"
      chown daemon:daemon "$HOME_DIR"
    fi
    if ! daemonCanWrite "$HOME_DIR"; then
      echo "scripts/run.sh: the user \"daemon\" cannot write $HOME_DIR (a directory above it is" >&2
      echo "closed to other users, or it belongs to another user); choose another with --home" >&2
      exit 1
    fi
    say "working directory $HOME_DIR (chosen with --home or VYN_HOME)"
  else
    HOME_DIR="$ROOT/run"
    mkdir -p "$HOME_DIR"
    chown daemon:daemon "$HOME_DIR"
    if daemonCanWrite "$HOME_DIR"; then
      say "working directory $HOME_DIR (--home DIR or VYN_HOME chooses another)"
    else
      say "the user \"daemon\" cannot reach $HOME_DIR (a directory above it is closed to other users):"
      HOME_DIR=$FALLBACK_HOME
      install -d -m 0750 -o daemon -g daemon "$HOME_DIR"
      say "working directory $HOME_DIR, as for the service (--home DIR or VYN_HOME chooses another)"
    fi
  fi
  exec "$ENGINE" --home="$HOME_DIR" "$@"
}

# Second stage, already root: prepare the directory and start the engine.
if [ -n "$AS_ROOT" ]; then
  run_engine "$@"
fi

sh scripts/setup.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# vynweb and vynbridge exist only where their libraries were found.
targets=""
available=$(cmake --build build/release --target help 2>/dev/null || true)
for p in $PROGRAMS; do
  if [ -z "$available" ] || echo "$available" | grep -qw "$p"; then
    targets="$targets $p"
  else
    say "$p is not built here (its library is missing)"
  fi
done
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target $targets

if [ "$(id -u)" -eq 0 ]; then
  run_engine "$@"
fi
if command -v sudo >/dev/null 2>&1; then
  # sudo resets the environment; env(1), run as root, puts the engine's
  # variables back.
  if [ -n "$CHOSEN_HOME" ]; then
    set -- --as-root --home "$CHOSEN_HOME" "$@"
  else
    set -- --as-root "$@"
  fi
  set -- sh "$ROOT/scripts/run.sh" "$@"
  for name in VYN_OVRL VYN_IO VYN_DEV_MODE VYN_DEV; do
    eval "value=\${$name:-}"
    [ -n "$value" ] && set -- "$name=$value" "$@"
  done
  exec sudo env "$@"
fi
echo "scripts/run.sh: the engine must be started as root (it drops to \"daemon\" itself);" >&2
echo "run this script as root, or install sudo." >&2
exit 1
