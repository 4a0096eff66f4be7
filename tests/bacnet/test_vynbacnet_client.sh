#!/bin/sh
# vynbacnet end to end with a real BACnet client: the real engine, vynctl
# and vynbacnet, and @bacnet-js/client (from <build>/bacnet-e2e, installed
# by the test command) driven by vynbacnet_client.cjs. Everything stays on
# loopback: the device binds 127.0.0.1 and broadcasts to 127.255.255.255,
# the client binds 127.0.0.1 too. Exit 77 (skipped) with a message where
# the client or the engine cannot run.
#
#   sh test_vynbacnet_client.sh <build dir> <source dir>
set -u
build=$1
src=$2
. "$src/tests/support/node_test_env.sh"

require_engine_and_node bacnet-e2e @bacnet-js/client
make_engine_home vynbacnet-e2e
start_engine

# The application: the three writable points, a constant and an Add block
# (read-only values), an onboard analog and digital input and output.
set -e
"$ctl" add . Plant core.sys::Folder >/dev/null
"$ctl" add Plant nw control.points::NumericWritable >/dev/null
"$ctl" add Plant bw control.points::BooleanWritable >/dev/null
"$ctl" add Plant ew control.points::EnumWritable >/dev/null
"$ctl" add Plant locked control.points::NumericWritable >/dev/null
"$ctl" add Plant k control.constants::NumericConst >/dev/null
"$ctl" add Plant add1 control.math::Add >/dev/null
"$ctl" add Plant ai corvane.io::AnalogInput >/dev/null
"$ctl" add Plant di corvane.io::DigitalInput >/dev/null
"$ctl" add Plant ao corvane.io::AnalogOutput >/dev/null
"$ctl" add Plant do corvane.io::DigitalOutput >/dev/null
"$ctl" write Plant/ai pointIndex 1 >/dev/null
"$ctl" write Plant/di pointIndex 2 >/dev/null
"$ctl" write Plant/ao pointIndex 1 >/dev/null
"$ctl" write Plant/do pointIndex 1 >/dev/null
"$ctl" write Plant/ew enumRange '{off=0,low=1,high=2}' >/dev/null
"$ctl" invoke Plant/nw set 10 >/dev/null
"$ctl" invoke Plant/k set 2.5 >/dev/null
"$ctl" link Plant/k out Plant/add1 in1 >/dev/null
"$ctl" invoke . save >/dev/null
set +e

port=$((47900 + $$ % 500))
cat >"$home/bacnet.conf" <<CONF
instance = 260001
port = $port
bind = 127.0.0.1
broadcast = 127.255.255.255
expose = */Plant/* *
command = */Plant/nw out
command = */Plant/bw out
command = */Plant/ew out
location = test bench
rescan = 1
CONF
"$build/tools/bacnet/vynbacnet" "$home/bacnet.conf" >"$home/bacnet.log" 2>&1 &
tool_pid=$!
wait_for_line "$home/bacnet.log" "serving the application" "vynbacnet did not start"

VYN_BUILD="$build" VYN_HOME="$home" NODE_PATH="$build/bacnet-e2e/node_modules" VYNCTL="$ctl" \
  DEVICE_PORT="$port" DEVICE_INSTANCE=260001 BACNET_LOG="$home/bacnet.log" \
  node "$src/tests/bacnet/vynbacnet_client.cjs" &
node_pid=$!
# The engine restart is asked for by the script writing "restart" to a file.
rc=""
while kill -0 $node_pid 2>/dev/null; do
  if [ -f "$home/restart-request" ]; then
    rm -f "$home/restart-request"
    kill "$engine_pid"
    wait "$engine_pid" 2>/dev/null
    start_engine
    touch "$home/restart-done"
  fi
  sleep 0.05
done
wait $node_pid
rc=$?
if [ $rc -ne 0 ]; then
  echo "---- vynbacnet log"; cat "$home/bacnet.log"
  exit $rc
fi

# The EDE export lists the device and every object with the numbers the
# device gives them (the commandable point settable, the constant not).
"$build/tools/bacnet/vynbacnet" --ede "$home/points.csv" "$home/bacnet.conf" || exit 1
nw_id=$("$ctl" tree Plant | sed -n 's/^ *nw (\([0-9]*\)).*/\1/p')
k_id=$("$ctl" tree Plant | sed -n 's/^ *k (\([0-9]*\)).*/\1/p')
grep -q "^App;260001;App;8;260001;" "$home/points.csv" || { echo "no device line"; cat "$home/points.csv"; exit 1; }
grep -q "^App/Plant/nw;260001;App/Plant/nw;2;$((nw_id * 64 + 3));control.points::NumericWritable;;;;Y;Y;;;;95;" \
  "$home/points.csv" || { echo "no line for nw"; cat "$home/points.csv"; exit 1; }
grep -q "^App/Plant/k;260001;App/Plant/k;2;$((k_id * 64 + 2));control.constants::NumericConst;;;;N;" \
  "$home/points.csv" || { echo "no line for k"; cat "$home/points.csv"; exit 1; }
[ "$(grep -c '^App/Plant/' "$home/points.csv")" -eq 10 ] || { echo "not 10 objects"; cat "$home/points.csv"; exit 1; }
echo "EDE export: checked"

# vynbacnet ends on SIGTERM with status 0 and, in a sanitizer build,
# without a report.
kill "$tool_pid"
wait "$tool_pid"
status=$?
tool_pid=""
if [ $status -ne 0 ] || grep -q "Sanitizer\|runtime error" "$home/bacnet.log"; then
  echo "vynbacnet ended with status $status"; cat "$home/bacnet.log"; exit 1
fi
