#!/bin/sh
# cmake --install puts vynctl and its bash completion in place, and the
# installed completion offers vynctl's commands and options.
# Usage: test_install_completion.sh <build dir>
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component vynctl >/dev/null
test -x "$prefix/bin/vynctl" || { echo "no bin/vynctl"; exit 1; }
script="$prefix/share/bash-completion/completions/vynctl"
test -f "$script" || { echo "no completion script"; exit 1; }
"$prefix/bin/vynctl" --version | grep -q '^vynctl [0-9]' || { echo "the installed vynctl does not run"; exit 1; }
complete_line() {
  bash -c '
    source "$1"
    COMP_LINE=$2; COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$COMP_LINE"; case $COMP_LINE in *" ") COMP_WORDS+=("");; esac
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vynctl
    echo "${COMPREPLY[*]}"' sh "$script" "$1"
}
got=$(complete_line "vynctl re")
[ "$got" = "read rename" ] || { echo "commands: got '$got'"; exit 1; }
got=$(complete_line "vynctl tree --v")
[ "$got" = "--version --values" ] || { echo "options: got '$got'"; exit 1; }
got=$(complete_line "vynctl d")
[ "$got" = "describe discover" ] || { echo "describe: got '$got'"; exit 1; }
echo ok
