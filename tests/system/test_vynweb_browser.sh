#!/bin/sh
# vynweb end to end in a headless browser: the real engine, the real
# vynweb and vynctl, and Debian's chromium driven by playwright-core (from
# <build>/web-e2e, installed by the test command). Exit 77 (skipped) with
# a message where no browser can run.
#
#   sh test_vynweb_browser.sh <build dir> <source dir>
set -u
build=$1
src=$2
. "$src/tests/support/node_test_env.sh"

require_engine_and_node web-e2e playwright-core
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "no chromium on PATH (sh scripts/setup.sh installs it)"
[ -x "$build/tools/web/vynweb" ] || skip "vynweb is not built (no cpp-httplib)"

make_engine_home vynweb-e2e
start_engine

"$build/tools/web/vynweb" --listen 127.0.0.1:0 >"$home/web.log" 2>&1 &
tool_pid=$!
wait_for_line "$home/web.log" "token for writes" "vynweb did not start"
url=$(sed -n 's/^vynweb: serving \(http[^ ]*\) .*/\1/p' "$home/web.log")
token=$(sed -n 's/^vynweb: token for writes and invokes: //p' "$home/web.log")

mkdir -p "$build/test-artifacts"
# The page's script stops the engine and starts it again (ENGINE_PID,
# ENGINE): the page must say so and recover without a reload.
NODE_PATH="$build/web-e2e/node_modules" VYNWEB_URL="$url" VYNWEB_TOKEN="$token" VYNCTL="$ctl" \
  CHROMIUM="$chromium" SCREENSHOT="$build/test-artifacts/vynweb.png" PROFILE_DIR="$home/profile" \
  ENGINE_PID="$engine_pid" ENGINE="$build/vynengine" ENGINE_HOME="$home" WEB_LOG="$home/web.log" \
  node "$src/tests/system/vynweb_page.cjs"
