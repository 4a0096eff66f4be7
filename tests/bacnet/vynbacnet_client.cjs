// vynbacnet seen by a real BACnet client (@bacnet-js/client): discovery,
// reads of every property of every mapped object type, commands at
// priorities 8 and 16 and their release, refusals, change-of-value
// notifications and an engine restart. Run by test_vynbacnet_client.sh,
// which starts the engine and vynbacnet and passes:
//   DEVICE_PORT, DEVICE_INSTANCE, VYNCTL, VYN_HOME (restart-request /
//   restart-done files), BACNET_LOG.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const bacnetModule = require('@bacnet-js/client');
const Bacnet = bacnetModule.default;
const { ObjectType, PropertyIdentifier: P, ApplicationTag } = bacnetModule;

const devicePort = Number(process.env.DEVICE_PORT);
const instance = Number(process.env.DEVICE_INSTANCE);
const device = { address: `127.0.0.1:${devicePort}` };
const home = process.env.VYN_HOME;

const client = new Bacnet({
  port: devicePort + 1,
  interface: '127.0.0.1',
  broadcastAddress: `127.255.255.255:${devicePort}`,
  apduTimeout: 3000,
});
client.on('error', (e) => console.error('client error', e));

function ctl(...args) {
  return execFileSync(process.env.VYNCTL, ['--timeout', '5', ...args], { encoding: 'utf8' });
}

async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    let last;
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function whoIs(options, waitMs) {
  return new Promise((resolve) => {
    const seen = [];
    const onIAm = (m) => seen.push(m.payload);
    client.on('iAm', onIAm);
    client.whoIs(options);
    setTimeout(() => {
      client.removeListener('iAm', onIAm);
      resolve(seen);
    }, waitMs);
  });
}

async function rp(oid, prop, options = {}) {
  const r = await client.readProperty(device, oid, prop, options);
  return r.values;
}

async function expectBacnetError(promise, cls, code, what) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.message, `BacnetError - Class:${cls} - Code:${code}`, what);
    return true;
  });
}

const dev = { type: ObjectType.DEVICE, instance };

function findName(list, name) {
  const o = list.find((x) => x.name === name);
  assert.ok(o, `object ${name} in the list: ${JSON.stringify(list.map((x) => x.name))}`);
  return o.id;
}

const REQUIRED = {
  common: [P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PRESENT_VALUE, P.STATUS_FLAGS, P.EVENT_STATE,
    P.OUT_OF_SERVICE, P.PROPERTY_LIST],
  [ObjectType.ANALOG_VALUE]: [P.UNITS],
  [ObjectType.ANALOG_INPUT]: [P.UNITS],
  [ObjectType.ANALOG_OUTPUT]: [P.UNITS, P.PRIORITY_ARRAY, P.RELINQUISH_DEFAULT],
  [ObjectType.BINARY_VALUE]: [],
  [ObjectType.BINARY_INPUT]: [P.POLARITY],
  [ObjectType.BINARY_OUTPUT]: [P.POLARITY, P.PRIORITY_ARRAY, P.RELINQUISH_DEFAULT],
  [ObjectType.MULTI_STATE_VALUE]: [P.NUMBER_OF_STATES],
};
const DEVICE_REQUIRED = [P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.SYSTEM_STATUS, P.VENDOR_NAME,
  P.VENDOR_IDENTIFIER, P.MODEL_NAME, P.FIRMWARE_REVISION, P.APPLICATION_SOFTWARE_VERSION, P.PROTOCOL_VERSION,
  P.PROTOCOL_REVISION, P.PROTOCOL_SERVICES_SUPPORTED, P.PROTOCOL_OBJECT_TYPES_SUPPORTED, P.OBJECT_LIST,
  P.MAX_APDU_LENGTH_ACCEPTED, P.SEGMENTATION_SUPPORTED, P.APDU_TIMEOUT, P.NUMBER_OF_APDU_RETRIES,
  P.DEVICE_ADDRESS_BINDING, P.DATABASE_REVISION, P.DESCRIPTION, P.LOCATION, P.LOCAL_DATE, P.LOCAL_TIME,
  P.UTC_OFFSET];

// Every property of `oid` by RPM ALL: { propertyId: values }, none an error.
async function readAll(oid) {
  const r = await client.readPropertyMultiple(device, [{ objectId: oid, properties: [{ id: P.ALL }] }]);
  const props = {};
  for (const p of r.values[0].values) {
    assert.ok(!p.value.some((v) => v.type === ApplicationTag.ERROR), `property ${p.id} of ${JSON.stringify(oid)}`);
    props[p.id] = p.value;
  }
  return props;
}

async function objectList() {
  const list = await rp(dev, P.OBJECT_LIST);
  const out = [];
  for (const v of list) {
    if (v.value.type === ObjectType.DEVICE) continue;
    const name = (await rp(v.value, P.OBJECT_NAME))[0].value;
    out.push({ id: v.value, name });
  }
  return out;
}

function slot(pathAndSlot) {
  const [p, s] = pathAndSlot.split(' ');
  return ctl('read', p, s).trim();
}

async function main() {
  await new Promise((r) => client.on('listening', r));

  // Discovery: Who-Is finds the device; range limits are honoured.
  const found = await whoIs({}, 500);
  assert.ok(found.some((p) => p.deviceId === instance), `I-Am of ${instance}: ${JSON.stringify(found)}`);
  assert.deepEqual(await whoIs({ lowLimit: instance + 1, highLimit: instance + 10 }, 300), []);
  assert.equal((await whoIs({ lowLimit: instance, highLimit: instance }, 500)).length, 1);

  // The Device object: every required property and the integrators' first reads.
  const devProps = await readAll(dev);
  for (const id of DEVICE_REQUIRED) assert.ok(id in devProps, `device property ${id}`);
  assert.equal(devProps[P.OBJECT_IDENTIFIER][0].value.instance, instance);
  assert.equal(devProps[P.LOCATION][0].value, 'test bench');
  assert.equal(devProps[P.SEGMENTATION_SUPPORTED][0].value, 3);

  // The object list and every property of each mapped type.
  const list = await objectList();
  const app = list[0].name.split('/')[0];
  const nw = findName(list, `${app}/Plant/nw`);
  const bw = findName(list, `${app}/Plant/bw`);
  const ew = findName(list, `${app}/Plant/ew`);
  const k = findName(list, `${app}/Plant/k`);
  const types = {
    [`${app}/Plant/nw`]: ObjectType.ANALOG_VALUE, [`${app}/Plant/bw`]: ObjectType.BINARY_VALUE,
    [`${app}/Plant/ew`]: ObjectType.MULTI_STATE_VALUE, [`${app}/Plant/k`]: ObjectType.ANALOG_VALUE,
    [`${app}/Plant/add1`]: ObjectType.ANALOG_VALUE, [`${app}/Plant/ai`]: ObjectType.ANALOG_INPUT,
    [`${app}/Plant/di`]: ObjectType.BINARY_INPUT, [`${app}/Plant/ao`]: ObjectType.ANALOG_OUTPUT,
    [`${app}/Plant/do`]: ObjectType.BINARY_OUTPUT,
  };
  for (const [name, type] of Object.entries(types)) {
    const oid = findName(list, name);
    assert.equal(oid.type, type, name);
    const props = await readAll(oid);
    const required = [...REQUIRED.common, ...REQUIRED[type]];
    for (const id of required) assert.ok(id in props, `${name} property ${id}`);
    const listed = props[P.PROPERTY_LIST].map((v) => v.value).sort((a, b) => a - b);
    const expected = Object.keys(props).map(Number)
      .filter((id) => ![P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PROPERTY_LIST].includes(id))
      .sort((a, b) => a - b);
    assert.deepEqual(listed, expected, `${name} Property_List`);
  }
  // An output's Relinquish_Default is its input.
  const ao = findName(list, `${app}/Plant/ao`);
  ctl('write', 'Plant/ao', 'in', '3.5');
  await until('AO Relinquish_Default 3.5', async () => (await rp(ao, P.RELINQUISH_DEFAULT))[0].value === 3.5);
  // Instance numbers: component id x 64 + the present value's slot id.
  assert.equal(nw.instance % 64, 3);
  const nwProps = await readAll(nw);
  assert.equal(nwProps[P.PRIORITY_ARRAY].length, 16);
  assert.equal(nwProps[P.RELINQUISH_DEFAULT][0].value, 10);
  assert.equal(nwProps[P.PRESENT_VALUE][0].value, 10);
  const ewProps = await readAll(ew);
  assert.deepEqual(ewProps[P.STATE_TEXT].map((v) => v.value), ['off', 'low', 'high']);
  assert.equal(ewProps[P.NUMBER_OF_STATES][0].value, 3);

  // Commands at priorities 8 and 16 show in the engine and the priority array.
  const real = (v) => [{ type: ApplicationTag.REAL, value: v }];
  const nul = [{ type: ApplicationTag.NULL, value: null }];
  await client.writeProperty(device, nw, P.PRESENT_VALUE, real(42), { priority: 8 });
  await client.writeProperty(device, nw, P.PRESENT_VALUE, real(7), { priority: 16 });
  assert.match(slot('Plant/nw in8'), /^in8 = 42 \{ok\}/);
  assert.match(slot('Plant/nw in16'), /^in16 = 7 \{ok\}/);
  await until('nw out = 42', () => /^out = 42 /.test(slot('Plant/nw out')));
  let pa = await rp(nw, P.PRIORITY_ARRAY);
  assert.equal(pa[7].value, 42);
  assert.equal(pa[15].value, 7);
  assert.equal(pa[0].type, ApplicationTag.NULL);
  assert.equal((await rp(nw, P.PRIORITY_ARRAY, { arrayIndex: 16 }))[0].value, 7);
  await until('PV 42', async () => (await rp(nw, P.PRESENT_VALUE))[0].value === 42);
  // NULL releases: level 8 first (16 wins), then 16 (the fallback).
  await client.writeProperty(device, nw, P.PRESENT_VALUE, nul, { priority: 8 });
  assert.match(slot('Plant/nw in8'), /\{null\}/);
  await until('PV 7', async () => (await rp(nw, P.PRESENT_VALUE))[0].value === 7);
  await client.writeProperty(device, nw, P.PRESENT_VALUE, nul, { priority: 16 });
  await until('PV 10', async () => (await rp(nw, P.PRESENT_VALUE))[0].value === 10);
  pa = await rp(nw, P.PRIORITY_ARRAY);
  assert.ok(pa.every((v) => v.type === ApplicationTag.NULL), JSON.stringify(pa));

  // Binary and multi-state commands.
  await client.writeProperty(device, bw, P.PRESENT_VALUE, [{ type: ApplicationTag.ENUMERATED, value: 1 }],
    { priority: 8 });
  assert.match(slot('Plant/bw in8'), /^in8 = true \{ok\}/);
  await client.writeProperty(device, ew, P.PRESENT_VALUE, [{ type: ApplicationTag.UNSIGNED_INTEGER, value: 3 }],
    { priority: 10 });
  assert.match(slot('Plant/ew in10'), /^in10 = high \(2\) /);
  await until('ew PV 3', async () => (await rp(ew, P.PRESENT_VALUE))[0].value === 3);

  // Refusals: a slot no command pattern allows, a read-only property, level
  // 6, a value of the wrong type or out of range, unknown objects and
  // properties. Nothing changes in the engine.
  await expectBacnetError(client.writeProperty(device, k, P.PRESENT_VALUE, real(99), { priority: 8 }), 2, 40, 'k');
  assert.match(slot('Plant/k out'), /^out = 2.5 /);
  const locked = findName(list, `${app}/Plant/locked`);
  await expectBacnetError(client.writeProperty(device, locked, P.PRESENT_VALUE, real(1), { priority: 8 }), 2, 40,
    'no command pattern');
  assert.match(slot('Plant/locked in8'), /\{null\}/);
  await expectBacnetError(client.writeProperty(device, nw, P.OBJECT_NAME,
    [{ type: ApplicationTag.CHARACTER_STRING, value: 'x' }], {}), 2, 40, 'read-only property');
  await expectBacnetError(client.writeProperty(device, nw, P.PRESENT_VALUE, real(1), { priority: 6 }), 2, 40, 'p6');
  await expectBacnetError(client.writeProperty(device, nw, P.PRESENT_VALUE,
    [{ type: ApplicationTag.CHARACTER_STRING, value: 'x' }], { priority: 8 }), 2, 9, 'wrong type');
  await expectBacnetError(client.writeProperty(device, ew, P.PRESENT_VALUE,
    [{ type: ApplicationTag.UNSIGNED_INTEGER, value: 4 }], { priority: 8 }), 2, 37, 'state 4 of 3');
  await expectBacnetError(rp({ type: ObjectType.ANALOG_VALUE, instance: 4000000 }, P.PRESENT_VALUE), 1, 31,
    'unknown object');
  await expectBacnetError(rp(nw, P.WEEKLY_SCHEDULE), 2, 32, 'unknown property');
  await expectBacnetError(rp(nw, P.PRESENT_VALUE, { arrayIndex: 1 }), 2, 50, 'not an array');

  // Change of value: an unconfirmed and a confirmed subscription; a change
  // made with vynctl arrives within a second.
  const notes = [];
  client.on('covNotifyUnconfirmed', (m) => notes.push({ at: Date.now(), ...m.payload }));
  client.on('covNotify', (m) => notes.push({ at: Date.now(), confirmed: true, ...m.payload }));
  const pvOf = (n) => n.values.find((v) => v.property.id === P.PRESENT_VALUE).value[0].value;
  await client.subscribeCov(device, nw, 17, false, false, 60);
  await until('the first notification', () => notes.some((n) => n.monitoredObjectId.instance === nw.instance));
  await client.subscribeCov(device, bw, 18, false, true, 60);
  await until('the first confirmed notification', () => notes.some((n) => n.confirmed));
  for (const value of [55, 56.5]) {
    const before = notes.length;
    const t0 = Date.now();
    ctl('invoke', 'Plant/nw', 'set', String(value));
    const n = await until(`notification of ${value}`,
      () => notes.slice(before).find((x) => x.monitoredObjectId.instance === nw.instance && pvOf(x) === value));
    assert.ok(n.at - t0 < 1000, `notification after ${n.at - t0} ms`);
    assert.ok(n.timeRemaining > 0 && n.timeRemaining <= 60);
  }
  // Cancelled: no more notifications for nw.
  await client.subscribeCov(device, nw, 17, true, false, 0);
  const afterCancel = notes.length;
  ctl('invoke', 'Plant/nw', 'set', '57');
  await until('PV 57', async () => (await rp(nw, P.PRESENT_VALUE))[0].value === 57);
  await new Promise((r) => setTimeout(r, 200));
  assert.ok(!notes.slice(afterCancel).some((x) => x.monitoredObjectId.instance === nw.instance), 'after cancel');
  // SubscribeCOVProperty on Present_Value.
  await client.subscribeProperty(device, nw, { id: P.PRESENT_VALUE, index: 0xFFFFFFFF }, 19, false, false);
  const beforeProp = notes.length;
  ctl('invoke', 'Plant/nw', 'set', '58');
  await until('property notification',
    () => notes.slice(beforeProp).find((x) => x.subscriberProcessId === 19 && pvOf(x) === 58));

  // Application changes: an added component becomes an object, a renamed
  // one changes its name, a removed one leaves the list and ends its
  // subscriptions; each change counts up the database revision.
  const revision = async () => (await rp(dev, P.DATABASE_REVISION))[0].value;
  const rev0 = await revision();
  ctl('add', 'Plant', 'extra', 'control.points::NumericWritable');
  const extraName = `${app}/Plant/extra`;
  const extra = await until('the added object', async () => (await objectList()).find((o) => o.name === extraName));
  assert.ok((await revision()) > rev0);
  await client.subscribeCov(device, extra.id, 21, false, false, 60);
  ctl('rename', 'Plant/extra', 'extra2');
  await until('the renamed object', async () =>
    (await rp(extra.id, P.OBJECT_NAME))[0].value === `${app}/Plant/extra2`);
  const rev1 = await revision();
  ctl('rm', 'Plant/extra2');
  await until('the removed object', async () => {
    try {
      await rp(extra.id, P.OBJECT_NAME);
      return false;
    } catch (e) {
      return e.message === 'BacnetError - Class:1 - Code:31';
    }
  });
  assert.ok((await revision()) > rev1);

  // An engine restart keeps the instance numbers and the names.
  const before = JSON.stringify(await objectList());
  fs.writeFileSync(path.join(home, 'restart-request'), '');
  await until('the engine restart', () => fs.existsSync(path.join(home, 'restart-done')), 20000);
  await until('the objects back from the engine', async () => {
    const flags = (await rp(nw, P.STATUS_FLAGS))[0].value;
    return (await rp(nw, P.RELIABILITY))[0].value === 0 && flags.value[0] === 0;
  }, 20000);
  assert.equal(JSON.stringify(await objectList()), before);
  console.log('vynbacnet client test: all checks passed');
}

main().then(() => {
  client.close();
  process.exit(0);
}, (e) => {
  console.error(e);
  client.close();
  process.exit(1);
});
