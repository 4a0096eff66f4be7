// The device's services on hand-built datagrams: answers checked byte by
// byte where the layout matters, the engine writes a command causes, the
// standard refusals, and the change-of-value subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BacnetCodec.h"
#include "BacnetConfig.h"
#include "Device.h"
#include "ObjectMap.h"

namespace bacnet {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a catalog slot for the tables below. The type id and the text flag are derived from the
// type name, so the two cannot disagree with it; an action must be marked by the caller.
host::CatalogSlot slot(uint8_t id, const std::string& name, const std::string& slotType,
                       std::vector<std::pair<std::string, std::string>> facets = {}) {
  host::CatalogSlot s;
  s.id = id;
  s.name = name;
  s.slotType = slotType;
  host::slotTypeId(slotType, s.typeId, s.isText);
  s.facets = std::move(facets);
  return s;
}

// NumericWritable's and NumericConst's slot tables, as the catalog gives them.
host::CatalogType numericWritable() {
  host::CatalogType t;
  t.kit = "control.points";
  t.name = "NumericWritable";
  t.qualified = "control.points::NumericWritable";
  t.slots = {slot(0, "meta", "int"), slot(1, "exeParam", "byte"), slot(2, "sourceLevel", "int", {{"output", "true"}}),
             slot(3, "out", "statusDouble", {{"output", "true"}})};
  // Input level n gets slot id 3 + n: in1 is 4, in8 is 11, in16 is 19. The tests on commands rely
  // on this sum.
  for (int i = 1; i <= 16; ++i) t.slots.push_back(slot(static_cast<uint8_t>(3 + i), "in" + std::to_string(i), "statusDouble"));
  t.slots.push_back(slot(20, "fallback", "statusDouble"));
  host::CatalogSlot set = slot(21, "set", "double");
  set.isAction = true;
  t.slots.push_back(set);
  return t;
}

// A type whose output is read-only and has a unit. The unit text keeps its inner quotes, the form
// unitsFor() is tested with.
host::CatalogType numericConst() {
  host::CatalogType t;
  t.qualified = "control.constants::NumericConst";
  t.slots = {slot(0, "meta", "int"), slot(1, "exeParam", "byte"),
             slot(2, "out", "statusDouble", {{"readonly", "true"}, {"unit", "\"second\""}})};
  return t;
}

// Stands in for the engine: it records what the device writes and returns a preset answer. A write
// is recorded even when the answer refuses it, and nothing is fed back to the device, so a test
// that wants a value to change calls feed().
struct FakeEngine final : EngineWriter {
  struct Write {
    uint16_t comp;
    uint8_t slot;
    host::Value v;
  };
  std::vector<Write> writes;
  // 0 accepts a write; a test sets another number to have it refused.
  int answer = 0;
  int write(uint16_t comp, uint8_t s, const host::Value& v) override {
    writes.push_back({comp, s, v});
    return answer;
  }
};

// Must equal the instance in the fixture's configuration text; in the expected bytes it appears as
// 0x04D2.
constexpr uint32_t INSTANCE = 1234;
const Address SELF{0x7F000001, 47808};
const Address BROADCAST{0x7FFFFFFF, 47808};
// Differs from SELF in the port alone. A port other than 47808 makes the Who-Is answer go to the
// asker and not to the broadcast address.
const Address CLIENT{0x7F000001, 50000};

// Builds a device with three exposed components and gives nw its first values. Requests go in
// through confirmed() or answer(), engine values through feed(), and engine_ shows what was
// written.
class DeviceTest : public testing::Test {
 protected:
  DeviceTest() {
    std::string error;
    // Everything directly under App is exposed, but commands are allowed for nw's output alone.
    // This is what separates nw from locked, which has the same type.
    EXPECT_TRUE(parseConfig("instance = 1234\nexpose = App/* *\ncommand = App/nw out\n", config_, error)) << error;
    // The types are filled before comps_, which takes their qualified names and their addresses.
    // They are members because the components point to them for the whole test.
    nwType_ = numericWritable();
    constType_ = numericConst();
    comps_ = {{5, "App/nw", nwType_.qualified, &nwType_},
              {6, "App/locked", nwType_.qualified, &nwType_},
              {7, "App/k", constType_.qualified, &constType_}};
    device_ = std::make_unique<Device>(config_, SELF, BROADCAST, engine_);
    // The objects must be there before the first feed(), as values are matched to them by
    // component and slot.
    device_->setObjects(mapObjects(config_, comps_), "App", "1.0");
    host::Value v;
    v.typeId = 11;
    v.d = 21.5;
    feed(5, 3, v);
    v.d = 10;
    feed(5, 20, v);
    // 0x40 is the status that a NULL command writes, so the sixteen levels start released and the
    // priority array reads as sixteen NULLs.
    v.status = 0x40;
    v.d = 0;
    for (uint8_t s = 4; s <= 19; ++s) feed(5, s, v);
  }

  // Passes a value from the engine to the device and appends the notifications it causes to
  // notes_. The list grows until a test clears it, so counts are taken after a clear().
  void feed(uint16_t comp, uint8_t s, const host::Value& v) {
    std::vector<Datagram> out;
    device_->update(comp, s, v, now_, out);
    notes_.insert(notes_.end(), out.begin(), out.end());
  }

  // A confirmed request with invoke id 1 (max APDU code 5 unless given)
  // and its one answer's APDU.
  Bytes confirmed(uint8_t service, const Bytes& body, uint8_t maxApdu = 5, uint8_t flags = 0) {
    // Bytes 2 and 3 are left 0 for answer() to fill in. The flags share a byte with the PDU type,
    // which is 0 for a confirmed request; 0x08 there marks it as segmented.
    Bytes d = {0x81, 0x0A, 0, 0, 0x01, 0x04, flags, maxApdu, 0x01, service};
    d.insert(d.end(), body.begin(), body.end());
    return answer(d);
  }

  // Takes its own copy, since it writes the real length into bytes 2 and 3. The result is the
  // first reply's APDU, or empty when none came; all replies stay in last_ for tests that need the
  // notification after an ack or the full frame.
  Bytes answer(Bytes d) {
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    std::vector<Datagram> out;
    device_->handle(d.data(), d.size(), CLIENT, now_, out);
    last_ = out;
    if (out.empty()) return {};
    EXPECT_EQ(out[0].to, CLIENT);
    const Bytes& b = out[0].bytes;
    EXPECT_EQ(static_cast<size_t>(b[2] << 8 | b[3]), b.size());
    return Bytes(b.begin() + 6, b.end());  // BVLC (4) and a plain NPDU (2)
  }

  // A context tag with four content bytes: the number in the high bits, then 8 for context and 4
  // for the length, so context 1 gives 0x1C.
  static Bytes oid(uint8_t context, uint16_t type, uint32_t instance) {
    const uint32_t id = objectId(type, instance);
    return {static_cast<uint8_t>(context << 4 | 0x0C), static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
  // WriteProperty of Present_Value (85) with `value`, at `priority` (0: none).
  Bytes writePv(uint32_t instance, const Bytes& value, uint8_t priority) {
    // The object is context 0, the property context 1, and the value stands between opening and
    // closing tag 3. Priority, context 4, is left out for 0, which tests the default.
    Bytes body = cat({oid(0, OBJ_ANALOG_VALUE, instance), {0x19, 0x55, 0x3E}, value, {0x3F}});
    if (priority != 0) body.insert(body.end(), {0x49, priority});
    return confirmed(15, body);
  }

  BacnetConfig config_;
  host::CatalogType nwType_, constType_;
  // Kept after the setup so that a test can remove a component and map the objects again.
  std::vector<Component> comps_;
  FakeEngine engine_;
  std::unique_ptr<Device> device_;
  std::vector<Datagram> notes_;
  std::vector<Datagram> last_;
  // Milliseconds. The fixture never advances it; tests pass later times to tick() themselves.
  int64_t now_ = 1000000;
};

// An instance is component * 64 + slot, here 323 (0x143). K below is 450, or 0x1C2 in the expected
// bytes.
const uint32_t NW = 5 * 64 + 3;     // component 5, slot 3
const uint32_t LOCKED = 6 * 64 + 3;
const uint32_t K = 7 * 64 + 2;
const Bytes REAL_42 = {0x44, 0x42, 0x28, 0x00, 0x00};
const Bytes NUL = {0x00};

// The slot pattern accepts all names, yet each component yields a single object, for its output:
// nw's sixteen inputs and its fallback become properties of that object.
TEST_F(DeviceTest, ObjectsAreNumberedByComponentAndSlotAndOnlyCommandPatternsWrite) {
  const std::vector<BacObject>& o = device_->objects();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].instance, NW);
  EXPECT_TRUE(o[0].commandable);
  EXPECT_TRUE(o[0].writable);
  EXPECT_EQ(o[1].instance, LOCKED);
  EXPECT_FALSE(o[1].writable);
  EXPECT_EQ(o[2].instance, K);
  EXPECT_EQ(o[2].type, OBJ_ANALOG_VALUE);
  EXPECT_FALSE(o[2].writable);
  EXPECT_EQ(o[2].units, 73u);  // seconds
  EXPECT_EQ(o[2].name, "App/k");
}

// The ack is 0x30, invoke id and service, then the object and property repeated and the value
// between tags 3. 21.5 is 0x41AC0000 as a float.
TEST_F(DeviceTest, ReadPropertyAnswersWithTheHandComputedAck) {
  const Bytes ack = confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x55}}));
  const Bytes expected = cat({{0x30, 0x01, 0x0C}, oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x55, 0x3E},
                              {0x44, 0x41, 0xAC, 0x00, 0x00}, {0x3F}});  // 21.5
  EXPECT_EQ(ack, expected);
  // The whole priority array: sixteen NULLs; index 0: its length.
  const Bytes pa = confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x57}}));
  // The last 18 bytes are the opening tag, sixteen one-byte NULLs and the closing tag.
  EXPECT_EQ(Bytes(pa.end() - 18, pa.end()), cat({{0x3E}, Bytes(16, 0x00), {0x3F}}));
  const Bytes len = confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x57, 0x29, 0x00}}));
  // 0x21, 0x10 is the unsigned value 16.
  EXPECT_EQ(Bytes(len.end() - 4, len.end()), (Bytes{0x3E, 0x21, 0x10, 0x3F}));
  // The device by the wildcard instance.
  const Bytes dev = confirmed(12, cat({oid(0, OBJ_DEVICE, MAX_INSTANCE), {0x19, 0x4B}}));
  // MAX_INSTANCE addresses whichever device hears it; the reply must carry the real id, type 8
  // with 1234.
  EXPECT_EQ(Bytes(dev.end() - 7, dev.end()), cat({{0x3E}, {0xC4, 0x02, 0x00, 0x04, 0xD2}, {0x3F}}));
}

// Priority n must arrive at slot 3 + n, so 8 goes to slot 11 and a missing priority, meaning 16,
// to slot 19. 0x20 is the simple ack.
TEST_F(DeviceTest, CommandsWriteTheirLevelAndNullReleasesIt) {
  EXPECT_EQ(writePv(NW, REAL_42, 8), (Bytes{0x20, 0x01, 15}));
  EXPECT_EQ(writePv(NW, NUL, 8), (Bytes{0x20, 0x01, 15}));
  EXPECT_EQ(writePv(NW, REAL_42, 0), (Bytes{0x20, 0x01, 15}));  // no priority: 16
  ASSERT_EQ(engine_.writes.size(), 3u);
  EXPECT_EQ(engine_.writes[0].slot, 11);  // in8
  EXPECT_EQ(engine_.writes[0].v.typeId, 11);
  EXPECT_EQ(engine_.writes[0].v.status, 0);
  EXPECT_EQ(engine_.writes[0].v.d, 42);
  EXPECT_EQ(engine_.writes[1].slot, 11);
  // A NULL reaches the engine as an ordinary write whose status marks the level as released.
  EXPECT_EQ(engine_.writes[1].v.status, 0x40);
  EXPECT_EQ(engine_.writes[2].slot, 19);  // in16
  // The written level shows in the priority array at once.
  const Bytes p16 = confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x57, 0x29, 0x10}}));
  // No feed() has reported the new level, so the device has to answer from the value it wrote.
  // Context 2 with 0x10 asks for element 16.
  EXPECT_EQ(Bytes(p16.end() - 7, p16.end()), cat({{0x3E}, REAL_42, {0x3F}}));
}

TEST_F(DeviceTest, RefusedWritesReachNothing) {
  struct Case {
    const char* what;
    uint32_t instance;
    Bytes value;
    uint8_t priority;
    Bytes answer;
  };
  const Case cases[] = {
      {"no command pattern", LOCKED, REAL_42, 8, {0x50, 0x01, 15, 0x91, 0x02, 0x91, 40}},
      {"a block's output", K, REAL_42, 8, {0x50, 0x01, 15, 0x91, 0x02, 0x91, 40}},
      {"level 6", NW, REAL_42, 6, {0x50, 0x01, 15, 0x91, 0x02, 0x91, 40}},
      {"wrong type", NW, {0x91, 0x01}, 8, {0x50, 0x01, 15, 0x91, 0x02, 0x91, 9}},
      {"unknown object", 99, REAL_42, 8, {0x50, 0x01, 15, 0x91, 0x01, 0x91, 31}},
      {"priority 17", NW, REAL_42, 17, {0x60, 0x01, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(writePv(c.instance, c.value, c.priority), c.answer) << c.what;
  // All six refusals must be decided before the engine is asked.
  EXPECT_TRUE(engine_.writes.empty());
  // A read-only property of a commandable object.
  EXPECT_EQ(confirmed(15, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x51, 0x3E, 0x10, 0x3F}})),
            (Bytes{0x50, 0x01, 15, 0x91, 0x02, 0x91, 40}));
  // The engine refuses a linked level.
  engine_.answer = 10;
  // Unlike the cases above, this write does reach the engine; its nonzero answer is turned into
  // write access denied.
  EXPECT_EQ(writePv(NW, REAL_42, 10), (Bytes{0x50, 0x01, 15, 0x91, 0x02, 0x91, 40}));
}

// Three kinds of refusal occur: a reject (0x60) for a request that cannot be parsed or served, an
// abort (0x71) where segments would be needed, and an error (0x50) for a well-formed request that
// names something unavailable.
TEST_F(DeviceTest, BadRequestsGetTheStandardAnswer) {
  // An unknown confirmed service is rejected.
  EXPECT_EQ(confirmed(20, {}), (Bytes{0x60, 0x01, 9}));
  // ReadProperty without its property; with a stray tag; with one too many.
  EXPECT_EQ(confirmed(12, oid(0, OBJ_ANALOG_VALUE, NW)), (Bytes{0x60, 0x01, 5}));
  // Context 2 stands where the property, context 1, is due: reason 4, an invalid tag.
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x29, 0x55}})), (Bytes{0x60, 0x01, 4}));
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x55, 0x49, 0x01}})), (Bytes{0x60, 0x01, 7}));
  // A segmented request, and a reply bigger than the client takes (every
  // property of the device in 50 bytes).
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_DEVICE, INSTANCE), {0x19, 0x4C}}), 5, 0x08), (Bytes{0x71, 0x01, 4}));
  // The code 0 limits the reply to 50 bytes. The same request with code 5 succeeds below, so the
  // size alone causes the abort.
  EXPECT_EQ(confirmed(14, cat({oid(0, OBJ_DEVICE, INSTANCE), {0x1E, 0x09, 0x08, 0x1F}}), 0), (Bytes{0x71, 0x01, 4}));
  EXPECT_GT(confirmed(14, cat({oid(0, OBJ_DEVICE, INSTANCE), {0x1E, 0x09, 0x08, 0x1F}}), 5).size(), 50u);
  // Unknown property, array index on a scalar, index past the end.
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x7B}})), (Bytes{0x50, 0x01, 12, 0x91, 0x02, 0x91, 32}));
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x55, 0x29, 0x01}})),
            (Bytes{0x50, 0x01, 12, 0x91, 0x02, 0x91, 50}));
  // Index 0x11 is 17, one past the sixteen levels.
  EXPECT_EQ(confirmed(12, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x19, 0x57, 0x29, 0x11}})),
            (Bytes{0x50, 0x01, 12, 0x91, 0x02, 0x91, 42}));
  // A BVLC function the device does not serve: Register-Foreign-Device NAK.
  answer({0x81, 0x05, 0, 0, 0x00, 0x3C});
  // This reply has 6 bytes and no APDU, so answer() returns nothing useful and the whole datagram
  // is checked through last_.
  ASSERT_EQ(last_.size(), 1u);
  EXPECT_EQ(last_[0].bytes, (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x30}));
  // Dropped: not BVLC, a network-layer message, a message for another network.
  answer({0x82, 0x0A, 0, 0, 0x01, 0x00, 0x10, 0x08});
  EXPECT_TRUE(last_.empty());
  answer({0x81, 0x0B, 0, 0, 0x01, 0x80, 0x00});
  EXPECT_TRUE(last_.empty());
  // A complete ReadProperty of nw's value, but control 0x24 adds a destination, network 7. That
  // alone must keep the device silent.
  answer({0x81, 0x0A, 0, 0, 0x01, 0x24, 0x00, 0x07, 0x00, 0xFF, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x80, 0x01, 0x43,
          0x19, 0x55});
  EXPECT_TRUE(last_.empty());
}

TEST_F(DeviceTest, ReadPropertyMultipleExpandsAllRequiredAndOptional) {
  // Walks the result list of a ReadPropertyMultiple ack, starting after its three header bytes.
  // Each result is a property id followed by a value or an error in its own tag pair; skipValue()
  // passes over either, which leaves the reader at the next id.
  auto propertiesIn = [](const Bytes& ack) {
    // Context tag 2 (property identifier) of the results, in order.
    std::vector<uint32_t> ids;
    Reader r(ack.data() + 3, ack.size() - 3);
    uint32_t id = 0;
    r.contextObjectId(0, id);
    r.opening(1);
    while (r.nextIsContext(2)) {
      uint32_t p = 0;
      r.contextEnumerated(2, p);
      ids.push_back(p);
      EXPECT_TRUE(r.skipValue());
    }
    // The loop also ends at a tag it does not expect, so this confirms that it stopped at the end
    // of the list.
    EXPECT_TRUE(r.closing(1));
    return ids;
  };
  // 105 asks for the required properties, 80 below for the optional ones and 8 for all of them.
  const Bytes required = confirmed(14, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E, 0x09, 105, 0x1F}}));
  EXPECT_EQ(propertiesIn(required), (std::vector<uint32_t>{75, 77, 79, 85, 111, 36, 81, 117, 87, 104, 371}));
  const Bytes optional = confirmed(14, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E, 0x09, 80, 0x1F}}));
  EXPECT_EQ(propertiesIn(optional), (std::vector<uint32_t>{28, 103, 22}));
  const Bytes all = confirmed(14, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E, 0x09, 8, 0x1F}}));
  // The 11 required and 3 optional ones together.
  EXPECT_EQ(propertiesIn(all).size(), 14u);
  // An unknown object's property is an error inside the ack.
  const Bytes unknown = confirmed(14, cat({oid(0, OBJ_ANALOG_VALUE, 99), {0x1E, 0x09, 85, 0x1F}}));
  // One bad object must not turn the whole reply into an error: property 85 carries class 1, code
  // 31 between tags 5, and the result list is closed as usual.
  EXPECT_EQ(Bytes(unknown.end() - 9, unknown.end()), (Bytes{0x29, 85, 0x5E, 0x91, 0x01, 0x91, 31, 0x5F, 0x1F}));
}

TEST_F(DeviceTest, WhoIsAnswersInsideItsRangeOnly) {
  // Sends a broadcast Who-Is from a chosen address, as the sender's port decides where the answer
  // goes. Setting the low length byte is enough for frames this short.
  auto whoIs = [&](const Bytes& limits, Address from) {
    Bytes d = {0x81, 0x0B, 0, 0, 0x01, 0x00, 0x10, 0x08};
    d.insert(d.end(), limits.begin(), limits.end());
    d[3] = static_cast<uint8_t>(d.size());
    std::vector<Datagram> out;
    device_->handle(d.data(), d.size(), from, now_, out);
    return out;
  };
  const std::vector<Datagram> any = whoIs({}, Address{0x7F000002, 47808});
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].to, BROADCAST);  // asked from the BACnet port: broadcast
  // The I-Am: device 1234, 0x05C4 = 1476 as the largest APDU, segmentation 3 (none) and vendor 0.
  EXPECT_EQ(any[0].bytes, (Bytes{0x81, 0x0B, 0x00, 0x14, 0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22,
                                 0x05, 0xC4, 0x91, 0x03, 0x21, 0x00}));
  EXPECT_EQ(whoIs({0x0A, 0x04, 0xD2, 0x1A, 0x04, 0xD2}, CLIENT).at(0).to, CLIENT);  // 1234..1234, another port
  EXPECT_TRUE(whoIs({0x0A, 0x04, 0xD3, 0x1A, 0x05, 0x00}, CLIENT).empty());        // 1235..1280
  EXPECT_TRUE(whoIs({0x09, 0x00}, CLIENT).empty());                                // a low limit alone
}

TEST_F(DeviceTest, CovSubscriptionsNotifyChangesUntilCancelledOrExpired) {
  // SubscribeCOV: process 9, unconfirmed, 60 s.
  const Bytes subscribe = cat({{0x09, 0x09}, oid(1, OBJ_ANALOG_VALUE, NW), {0x29, 0x00, 0x39, 0x3C}});
  EXPECT_EQ(confirmed(5, subscribe), (Bytes{0x20, 0x01, 5}));
  // A new subscriber gets the current value straight away, without waiting for a change.
  ASSERT_EQ(last_.size(), 2u);  // the ack, then the first notification
  const Bytes& first = last_[1].bytes;
  EXPECT_EQ(last_[1].to, CLIENT);
  // Who is told (process 9), the device, the object, the 60 seconds left, then between tags 4 the
  // present value, 85, and the status flags, 111, with none of the four flags set.
  const Bytes head = cat({{0x81, 0x0A}, {static_cast<uint8_t>(first.size() >> 8), static_cast<uint8_t>(first.size())},
                          {0x01, 0x00, 0x10, 0x02, 0x09, 0x09}, oid(1, OBJ_DEVICE, INSTANCE),
                          oid(2, OBJ_ANALOG_VALUE, NW), {0x39, 0x3C, 0x4E, 0x09, 0x55, 0x2E, 0x44, 0x41, 0xAC, 0x00,
                                                          0x00, 0x2F, 0x09, 0x6F, 0x2E, 0x82, 0x04, 0x00, 0x2F, 0x4F}});
  EXPECT_EQ(first, head);

  host::Value v;
  v.typeId = 11;
  v.d = 22;
  notes_.clear();
  feed(5, 3, v);
  EXPECT_EQ(notes_.size(), 1u);
  feed(5, 3, v);  // unchanged: nothing
  EXPECT_EQ(notes_.size(), 1u);
  // The object of k does get a value here, but the subscription is for nw alone.
  feed(7, 2, v);  // another object
  EXPECT_EQ(notes_.size(), 1u);
  // The value stays 22, so the notification is due to the flags alone.
  v.status = 0x02;  // fault: the flags change
  feed(5, 3, v);
  EXPECT_EQ(notes_.size(), 2u);

  // The engine goes away: the subscriber hears of the fault once.
  std::vector<Datagram> lost;
  // Clears the fault first, so that the one reported next can only come from engineLost().
  v.status = 0;
  feed(5, 3, v);
  device_->engineLost(now_, lost);
  ASSERT_EQ(lost.size(), 1u);
  // The flags run from the top bit: in alarm, fault, overridden, out of service. Fault alone is
  // therefore 0x40, after the byte that counts 4 unused bits.
  const Bytes flagsFault = {0x09, 0x6F, 0x2E, 0x82, 0x04, 0x40, 0x2F};  // Status_Flags: fault
  EXPECT_NE(std::search(lost[0].bytes.begin(), lost[0].bytes.end(), flagsFault.begin(), flagsFault.end()),
            lost[0].bytes.end());
  lost.clear();
  // A second loss in a row changes no flag, so it must not be reported again.
  device_->engineLost(now_, lost);
  EXPECT_TRUE(lost.empty());
  notes_.clear();
  v.d = 21;
  feed(5, 3, v);  // back: flags clear again
  EXPECT_EQ(notes_.size(), 1u);

  // Cancelled (no confirmed flag, no lifetime): silence.
  EXPECT_EQ(confirmed(5, cat({{0x09, 0x09}, oid(1, OBJ_ANALOG_VALUE, NW)})), (Bytes{0x20, 0x01, 5}));
  EXPECT_EQ(device_->subscriptionCount(), 0u);
  v.d = 30;
  feed(5, 3, v);
  // Still the one from before the cancellation.
  EXPECT_EQ(notes_.size(), 1u);

  // A lifetime ends the subscription; so does the object's removal.
  confirmed(5, subscribe);
  EXPECT_EQ(device_->subscriptionCount(), 1u);
  // The lifetime is 60 s: the subscription is alive at 59000 ms and gone at exactly 60000.
  device_->tick(now_ + 59000, notes_);
  EXPECT_EQ(device_->subscriptionCount(), 1u);
  device_->tick(now_ + 60000, notes_);
  EXPECT_EQ(device_->subscriptionCount(), 0u);
  confirmed(5, subscribe);
  // Taken before the objects change, as the test is about the step and not the number itself.
  const uint32_t revision = device_->databaseRevision();
  // Removes nw, the first component and the one subscribed to.
  comps_.erase(comps_.begin());
  device_->setObjects(mapObjects(config_, comps_), "App", "1.0");
  EXPECT_EQ(device_->subscriptionCount(), 0u);
  // Clients use this number to notice that the object list has changed, so a new set of objects
  // must raise it.
  EXPECT_EQ(device_->databaseRevision(), revision + 1);
}

TEST_F(DeviceTest, CovPropertyIncrementHoldsBackSmallChanges) {
  // SubscribeCOVProperty: process 3, confirmed, no lifetime limit (0),
  // Present_Value, increment 1.0.
  const Bytes body = cat({{0x09, 0x03}, oid(1, OBJ_ANALOG_VALUE, NW), {0x29, 0x01, 0x39, 0x00, 0x4E, 0x09, 0x55, 0x4F,
                                                                       0x5C, 0x3F, 0x80, 0x00, 0x00}});
  EXPECT_EQ(confirmed(28, body), (Bytes{0x20, 0x01, 28}));
  ASSERT_EQ(last_.size(), 2u);
  // Counted from the start of the datagram: 4 bytes of BVLC and 2 of NPDU, so byte 6 is the PDU
  // type, 8 the invoke id and 9 the service.
  EXPECT_EQ(last_[1].bytes[6], 0x00);  // a confirmed request
  EXPECT_EQ(last_[1].bytes[9], 1);     // ConfirmedCOVNotification
  host::Value v;
  v.typeId = 11;
  notes_.clear();
  // Not sent, so 21.5 stays the value to compare with. If the base moved to 22.0, the next step
  // would count as 0.5 and be held back too.
  v.d = 22.0;  // 0.5 from 21.5
  feed(5, 3, v);
  EXPECT_TRUE(notes_.empty());
  // A change equal to the increment is enough.
  v.d = 22.5;  // 1.0 from the last sent
  feed(5, 3, v);
  EXPECT_EQ(notes_.size(), 1u);
  // Unanswered, a confirmed notification goes again every 3 s, 3 times;
  // an ack from the subscriber ends that.
  ASSERT_EQ(device_->unansweredNotifications(), 2u);  // the first and the one of 22.5
  // Copied before notes_ is cleared, to show that a repeat has the same bytes, the invoke id
  // included.
  const Bytes lastSent = notes_.back().bytes;
  notes_.clear();
  device_->tick(now_ + 2999, notes_);
  EXPECT_TRUE(notes_.empty());
  // Both unanswered notifications are due at once, hence two datagrams.
  device_->tick(now_ + 3000, notes_);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].bytes, lastSent);
  device_->tick(now_ + 6000, notes_);
  device_->tick(now_ + 9000, notes_);
  device_->tick(now_ + 12000, notes_);
  // Two notifications repeated at 3, 6 and 9 s make 6. At 12 s nothing more is sent and both are
  // given up.
  EXPECT_EQ(notes_.size(), 6u);
  EXPECT_EQ(device_->unansweredNotifications(), 0u);
  // 30 is 7.5 from the 22.5 last sent. That a notification follows also shows that giving up on
  // the earlier ones did not end the subscription.
  feed(5, 3, [] {
    host::Value x;
    x.typeId = 11;
    x.d = 30;
    return x;
  }());
  ASSERT_EQ(device_->unansweredNotifications(), 1u);
  // The ack is matched by invoke id, so it has to be read from the notification just sent.
  const uint8_t id = notes_.back().bytes[8];
  answer({0x81, 0x0A, 0, 0, 0x01, 0x00, 0x20, id, 1});  // SimpleACK of ConfirmedCOVNotification
  EXPECT_EQ(device_->unansweredNotifications(), 0u);

  // Not a COV property.
  const Bytes name = cat({{0x09, 0x03}, oid(1, OBJ_ANALOG_VALUE, NW), {0x29, 0x01, 0x39, 0x00, 0x4E, 0x09, 0x4D, 0x4F}});
  // 0x4D is the object's name, which cannot be subscribed to: class 2, code 44.
  EXPECT_EQ(confirmed(28, name), (Bytes{0x50, 0x01, 28, 0x91, 0x02, 0x91, 44}));
}

TEST_F(DeviceTest, WritePropertyMultipleStopsAtTheFirstFailure) {
  // Present_Value of nw at 9, then Present_Value of k (refused), then nw at 10.
  const Bytes ok = cat({{0x09, 0x55, 0x2E}, REAL_42, {0x2F, 0x39, 0x09}});
  const Bytes body = cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E}, ok, {0x1F}, oid(0, OBJ_ANALOG_VALUE, K), {0x1E}, ok,
                          {0x1F}, oid(0, OBJ_ANALOG_VALUE, NW), {0x1E}, ok, {0x1F}});
  // The error names the first write that failed, the object and property between tags 1, so the
  // client knows where the work stopped.
  EXPECT_EQ(confirmed(16, body), cat({{0x50, 0x01, 16, 0x0E, 0x91, 0x02, 0x91, 40, 0x0F, 0x1E},
                                      oid(0, OBJ_ANALOG_VALUE, K), {0x19, 0x55, 0x1F}}));
  // The write before the failure stays done, and the one after it is never tried.
  ASSERT_EQ(engine_.writes.size(), 1u);
  EXPECT_EQ(engine_.writes[0].slot, 12);  // in9
  // Two writes that both succeed; a malformed one writes nothing.
  engine_.writes.clear();
  EXPECT_EQ(confirmed(16, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E}, ok, {0x09, 0x68, 0x2E}, REAL_42, {0x2F, 0x1F}})),
            (Bytes{0x20, 0x01, 16}));
  // 0x68 is 104, Relinquish_Default. It has no priority and goes to the fallback, slot 20, instead
  // of a level.
  EXPECT_EQ(engine_.writes.size(), 2u);
  EXPECT_EQ(engine_.writes[1].slot, 20);  // Relinquish_Default: the fallback
  engine_.writes.clear();
  EXPECT_EQ(confirmed(16, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E}, ok, {0x09, 0x55, 0x2E}, REAL_42})),
            (Bytes{0x60, 0x01, 5}));  // ends inside the second value
  EXPECT_EQ(confirmed(16, cat({oid(0, OBJ_ANALOG_VALUE, NW), {0x1E}, ok, {0x09, 0x55, 0x3E}, REAL_42, {0x3F, 0x1F}})),
            (Bytes{0x60, 0x01, 4}));  // the value under the wrong tag
  // Both bad requests begin with a good write, so nothing here proves that a request is parsed to
  // its end before the first write is made.
  EXPECT_TRUE(engine_.writes.empty());
}

TEST_F(DeviceTest, WhoHasFindsObjectsByNameAndIdentifier) {
  // Like the Who-Is helper, with service 7. The body is a name in context 3 or an object id in
  // context 2, optionally after a low and a high device limit.
  auto whoHas = [&](const Bytes& body) {
    Bytes d = cat({{0x81, 0x0B, 0, 0, 0x01, 0x00, 0x10, 0x07}, body});
    d[3] = static_cast<uint8_t>(d.size());
    std::vector<Datagram> out;
    device_->handle(d.data(), d.size(), CLIENT, now_, out);
    return out;
  };
  // The length 6 covers the character-set byte and the five letters.
  const std::vector<Datagram> byName = whoHas({0x3D, 0x06, 0x00, 'A', 'p', 'p', '/', 'k'});
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName[0].to, CLIENT);
  // The I-Have names the device, the object (analog value 450) and the object's name, in that
  // order.
  EXPECT_EQ(Bytes(byName[0].bytes.begin() + 6, byName[0].bytes.end()),
            cat({{0x10, 0x01, 0xC4, 0x02, 0x00, 0x04, 0xD2}, {0xC4, 0x00, 0x80, 0x01, 0xC2},
                 {0x75, 0x06, 0x00, 'A', 'p', 'p', '/', 'k'}}));
  EXPECT_EQ(whoHas(oid(2, OBJ_ANALOG_VALUE, NW)).size(), 1u);
  EXPECT_TRUE(whoHas(oid(2, OBJ_ANALOG_VALUE, 1)).empty());
  EXPECT_EQ(whoHas({0x3D, 0x04, 0x00, 'A', 'p', 'p'}).size(), 1u);  // the device's own name
  // The object exists, but 1234 lies outside the limits, so the device must stay silent.
  EXPECT_TRUE(whoHas(cat({{0x09, 0x01, 0x19, 0x02}, oid(2, OBJ_ANALOG_VALUE, NW)})).empty());  // devices 1..2
}

TEST(BacnetDeviceLarge, AThousandObjectListIsAbortedWholeAndReadByElement) {
  BacnetConfig config;
  std::string error;
  ASSERT_TRUE(parseConfig("instance = 5\nexpose = * *\n", config, error));
  const host::CatalogType type = numericConst();
  std::vector<Component> comps;
  // Component ids run from 10 to 1009, which the last element below is worked out from.
  for (uint16_t i = 0; i < 1000; ++i) comps.push_back({static_cast<uint16_t>(10 + i), "App/c" + std::to_string(i), type.qualified, &type});
  FakeEngine engine;
  Device device(config, SELF, BROADCAST, engine);
  device.setObjects(mapObjects(config, comps), "App", "1");
  ASSERT_EQ(device.objects().size(), 1000u);
  // Reads the object list, property 0x4C, of device 5. The tail is empty for the whole list or
  // holds an array index in context 2.
  auto read = [&](const Bytes& tail) {
    Bytes d = {0x81, 0x0A, 0, 0, 0x01, 0x04, 0x00, 0x05, 0x01, 12, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x19, 0x4C};
    d.insert(d.end(), tail.begin(), tail.end());
    d[3] = static_cast<uint8_t>(d.size());
    std::vector<Datagram> out;
    device.handle(d.data(), d.size(), CLIENT, 0, out);
    EXPECT_EQ(out.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty result is handled here before out[0] is
    // touched.
    return out.empty() ? Bytes{} : Bytes(out[0].bytes.begin() + 6, out[0].bytes.end());
  };
  EXPECT_EQ(read({}), (Bytes{0x71, 0x01, 4}));  // 5 bytes x 1001 > 1476
  // The thousand objects and the device itself, 0x03E9.
  const Bytes count = read({0x29, 0x00});
  EXPECT_EQ(Bytes(count.end() - 5, count.end()), (Bytes{0x3E, 0x22, 0x03, 0xE9, 0x3F}));  // 1001
  // Indexes start at 1, so 1001 is the last element: component 1009, slot 2.
  const Bytes last = read({0x2A, 0x03, 0xE9});
  const uint32_t id = objectId(OBJ_ANALOG_VALUE, 1009 * 64 + 2);
  EXPECT_EQ(Bytes(last.end() - 7, last.end()), (Bytes{0x3E, 0xC4, static_cast<uint8_t>(id >> 24),
                                                      static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                                      static_cast<uint8_t>(id), 0x3F}));
}

TEST(BacnetConfig, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Blank lines and comments count towards the line number, as the bind case shows. A repeated key
  // names both lines, and a missing key has no line to name.
  const Case cases[] = {
      {"instance = 4194303\n", "line 1: instance must be a number from 0 to 4194302, got \"4194303\""},
      {"instance = 1\nport = 0\n", "line 2: port must be a number from 1 to 65535, got \"0\""},
      {"instance = 1\n\n# c\nbind = localhost\n", "line 4: bind must be an IPv4 address, got \"localhost\""},
      {"instance = 1\nexpose = App/*\n", "line 2: expose takes two patterns, a component path and a slot name: \"expose = App/* out\""},
      {"instance = 1\ncolour = red\n", "line 2: unknown key \"colour\""},
      {"instance = 1\nport = 1\nexpose = * *\nport = 2\n", "line 4: \"port\" is given again (first on line 2)"},
      {"instance = 1\n", "nothing to expose: add \"expose = <path pattern> <slot pattern>\""},
      {"expose = * *\n", "no device instance: add \"instance = <0..4194302>\""},
  };
  for (const Case& c : cases) {
    BacnetConfig config;
    std::string error;
    EXPECT_FALSE(parseConfig(c.text, config, error)) << c.text;
    // The full text is compared, so rewording a message means changing it here as well.
    EXPECT_EQ(error, c.error);
  }
  BacnetConfig config;
  std::string error;
  // Neither port nor bind is given, so this checks their defaults.
  ASSERT_TRUE(parseConfig("instance = 7\nexpose = * out\n", config, error)) << error;
  EXPECT_EQ(config.port, 47808);
  EXPECT_EQ(config.bind, "127.0.0.1");
  std::string broadcast;
  ASSERT_TRUE(defaultBroadcast(config.bind, broadcast, error));
  // Loopback is an 8-bit network, so all but the first byte become 255.
  EXPECT_EQ(broadcast, "127.255.255.255");
}

// Units are looked up with their quotes. Unknown or empty text gives 95, the code for no units.
TEST(BacnetObjectMap, UnitsAndEnumerationTexts) {
  EXPECT_EQ(unitsFor("\"millisecond\""), 159u);
  EXPECT_EQ(unitsFor("\"per minute\""), 100u);
  EXPECT_EQ(unitsFor("\"nanosecond\""), 95u);
  EXPECT_EQ(unitsFor(""), 95u);
  // In braces a name brings its own value, gaps are allowed and the spaces are dropped; a plain
  // list is numbered from 0 by position.
  const EnumStates braces = parseEnumStates("{off=0, low=5,high=7}");
  EXPECT_EQ(braces.names, (std::vector<std::string>{"off", "low", "high"}));
  EXPECT_EQ(braces.values, (std::vector<int64_t>{0, 5, 7}));
  const EnumStates list = parseEnumStates("a,b,c");
  EXPECT_EQ(list.values, (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace bacnet
