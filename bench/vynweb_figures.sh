#!/bin/sh
# vynweb's figures with a 10,000-block application, as root, after a build
# and the test command's install of playwright-core:
#   sh bench/vynweb_figures.sh build/release
set -eu
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
home=$(mktemp -d /tmp/vynweb-bench.XXXXXX)
chown daemon:daemon "$home"
python3 "$src/bench/vynweb_app.py" "$home/app.vyn"
chown daemon:daemon "$home/app.vyn"
export VYN_DEV="$home/vyn.dev" VYN_IO="$home/io.state" VYN_CACHE_DIR="$home/cache"
"$build/vynengine" --home="$home" >"$home/engine.log" 2>&1 &
engine=$!
trap 'kill $web $engine 2>/dev/null; wait $engine 2>/dev/null; rm -rf "$home"' EXIT
web=""
until "$build/tools/host/vynctl" --timeout 1 read . scanPeriod >/dev/null 2>&1; do sleep 0.1; done
grep -m1 "components" "$home/engine.log" || true
"$build/tools/web/vynweb" --listen 127.0.0.1:0 --max-per-client 512 >"$home/web.log" 2>&1 &
web=$!
until grep -q "token for writes" "$home/web.log"; do sleep 0.1; done
NODE_PATH="$build/web-e2e/node_modules" CHROMIUM=$(command -v chromium) PROFILE_DIR="$home/profile" \
  VYNWEB_URL=$(sed -n 's/^vynweb: serving \(http[^ ]*\) .*/\1/p' "$home/web.log") \
  VYNWEB_TOKEN=$(sed -n 's/^vynweb: token for writes and invokes: //p' "$home/web.log") \
  node "$src/bench/vynweb_figures.cjs"
