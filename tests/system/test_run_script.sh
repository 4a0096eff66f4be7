#!/bin/sh
# scripts/run.sh in a copy of the tree with stand-ins for the programs it
# calls: as a user other than root it asks for the run packages only and
# re-executes itself through sudo (whose stand-in clears the environment,
# as sudo does), and the engine still receives VYN_DEV and its home.
# Usage: test_run_script.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d /tmp/vyn-runsh-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$tmp/tree/scripts" "$tmp/tree/build/release" "$tmp/bin"
cp "$src/scripts/run.sh" "$src/scripts/setup.sh" "$tmp/tree/scripts/"
log="$tmp/log"
cat >"$tmp/tree/build/release/vynengine" <<EOS
#!/bin/sh
echo "engine VYN_DEV=\${VYN_DEV:-} args=\$*" >>"$log"
EOS
cat >"$tmp/bin/id" <<'EOS'
#!/bin/sh
echo 1000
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
exec env -i PATH="\$PATH" "\$@"
EOS
for stub in cmake chown runuser apt-get; do
  printf '#!/bin/sh\n' >"$tmp/bin/$stub"
done
chmod +x "$tmp/bin/"* "$tmp/tree/build/release/vynengine"

PATH="$tmp/bin:$PATH" VYN_DEV=/tmp/other.dev sh "$tmp/tree/scripts/run.sh" --ver || fail "run.sh exited with $?"
cat "$log"
grep -qx "engine VYN_DEV=/tmp/other.dev args=--home=$tmp/tree/run --ver" "$log" || fail "the engine lost VYN_DEV or its home"
grep -q "^sudo " "$log" || fail "not re-executed through sudo"
grep -qx "package fuse3" "$log" || fail "the run packages were not asked for"
for p in googletest libgtest-dev libbenchmark-dev clang valgrind wine64 mingw-w64; do
  grep -qx "package $p" "$log" && fail "run.sh asked for the test package $p"
done

: >"$log"
PATH="$tmp/bin:$PATH" env -u VYN_DEV sh "$tmp/tree/scripts/run.sh" || fail "run.sh exited with $?"
grep -qx "engine VYN_DEV= args=--home=$tmp/tree/run" "$log" || fail "without VYN_DEV: $(cat "$log")"
echo "PASS"
