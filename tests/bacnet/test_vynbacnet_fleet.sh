#!/bin/sh
# Several devices on one machine: N engines, each with its own vynbacnet on
# an address of its own (127.0.0.2, 127.0.0.3, ...) at one port, all
# broadcasting to 127.255.255.255; one client's Who-Is finds them all and
# reads a value of each. Prints the time from the Who-Is to the last I-Am.
# Exit 77 (skipped) where the client or the engine cannot run.
#
#   sh test_vynbacnet_fleet.sh <build dir> <source dir> [N (default 20)]
set -u
build=$1
src=$2
count=${3:-20}
. "$src/tests/support/node_test_env.sh"

require_engine_and_node bacnet-e2e @bacnet-js/client

root=$(mktemp -d /tmp/vynbacnet-fleet.XXXXXX)
chmod 755 "$root"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT

port=$((48500 + $$ % 400))
ctl="$build/tools/host/vynctl"
i=0
while [ $i -lt "$count" ]; do
  home="$root/e$i"
  mkdir -p "$home"
  chown daemon:daemon "$home" 2>/dev/null || chmod 777 "$home"
  VYN_DEV="$home/vyn.dev" VYN_IO="$home/io.state" VYN_OVRL="$home/ovrl" \
    "$build/vynengine" --home="$home" >"$home/engine.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
i=0
while [ $i -lt "$count" ]; do
  home="$root/e$i"
  export VYN_DEV="$home/vyn.dev" VYN_CACHE_DIR="$root/cache"
  wait_for_engine "$home/engine.log" "engine $i never answered"
  added=$("$ctl" add . sp control.points::NumericWritable) && "$ctl" invoke sp set "$i" >/dev/null || exit 1
  # The point's instance: its component id x 64 + the slot id of "out" (3).
  point_instance=$(($(echo "$added" | sed -n 's/.*(id \([0-9]*\),.*/\1/p') * 64 + 3))
  cat >"$home/bacnet.conf" <<CONF
instance = $((300000 + i))
port = $port
bind = 127.0.0.$((i + 2))
broadcast = 127.255.255.255
expose = * out
CONF
  "$build/tools/bacnet/vynbacnet" "$home/bacnet.conf" >"$home/bacnet.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
i=0
while [ $i -lt "$count" ]; do
  wait_for_line "$root/e$i/bacnet.log" "serving the application" "vynbacnet $i did not start"
  i=$((i + 1))
done
NODE_PATH="$build/bacnet-e2e/node_modules" DEVICE_PORT=$port DEVICES=$count POINT_INSTANCE=$point_instance node -e '
const assert = require("node:assert/strict");
const m = require("@bacnet-js/client");
const port = Number(process.env.DEVICE_PORT), count = Number(process.env.DEVICES);
const instance = Number(process.env.POINT_INSTANCE);
const client = new m.default({ port: port + 1, interface: "127.0.0.1",
  broadcastAddress: `127.255.255.255:${port}`, apduTimeout: 3000 });
client.on("listening", async () => {
  const seen = new Map();
  const t0 = process.hrtime.bigint();
  let last = 0;
  client.on("iAm", (msg) => {
    if (!seen.has(msg.payload.deviceId)) {
      seen.set(msg.payload.deviceId, msg.header.sender.address);
      last = Number(process.hrtime.bigint() - t0) / 1e6;
    }
  });
  client.whoIs();
  const end = Date.now() + 5000;
  while (seen.size < count && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
  try {
    assert.equal(seen.size, count, `I-Ams from ${seen.size} of ${count} devices`);
    for (let i = 0; i < count; ++i) {
      const address = seen.get(300000 + i);
      assert.equal(address, `127.0.0.${i + 2}:${port}`);
      const pv = await client.readProperty({ address }, { type: m.ObjectType.ANALOG_VALUE, instance },
        m.PropertyIdentifier.PRESENT_VALUE);
      assert.equal(pv.values[0].value, i, `device ${i}`);
    }
    console.log(`${count} devices: Who-Is to the last I-Am ${last.toFixed(1)} ms; each read its own value`);
    client.close();
    process.exit(0);
  } catch (e) {
    console.error(e);
    client.close();
    process.exit(1);
  }
});
'
