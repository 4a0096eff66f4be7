// The remote I/O devices against a simulated trunk in-process: start-time
// mapping from the saved slots, UID parsing, discovery and the host's
// match, wink and replacement requests, status and its propagation to the
// points, and the modes and default outputs gathered from the points.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/XeloAppFixture.h"

namespace {

using namespace corvane;

class XeloDeviceComponents : public testing_support::XeloAppFixture {
 protected:
  // The bytes of a device's matchList entries (after the sequence byte).
  static std::vector<DevMatchInfo_t> entries(const XeloDevice& d) {
    const core::buf_t* b = d.getMatchList();
    std::vector<DevMatchInfo_t> out;
    for (int at = 1; at + 12 <= b->used; at += 12) {
      DevMatchInfo_t e;
      memcpy(&e, b->data + at, 12);
      out.push_back(e);
    }
    return out;
  }
  // Writes matchInfo as the host does: the entry, a spare byte, the action.
  static void match(XeloDevice& d, const DevMatchInfo_t& e, uint8_t action = 0) {
    uint8_t bytes[14] = {};
    memcpy(bytes, &e, 12);
    bytes[13] = action;
    core::buf_t* b = d.getBuf(XeloDevice::SLOT_MATCH_INFO);
    memcpy(b->data, bytes, sizeof bytes);
    b->used = sizeof bytes;
    d.slotChanged(XeloDevice::SLOT_MATCH_INFO);
  }
  // Runs command-thread passes until the discovery has ended, with no scan
  // between them: a device that never saw the discovery running still
  // publishes its end.
  void discover() {
    for (int i = 0; i < 400 && !VynXelo::discoverCompleted(); ++i) cycle();
    ASSERT_TRUE(VynXelo::discoverCompleted());
  }
  unsigned char deviceModes(int devIndex, int half) {
    RankedGuard g(VynXelo::xeloDev[devIndex - 1].lock);
    return VynXelo::xeloDev[devIndex - 1].uiModes[half][0];
  }
};

TEST_F(XeloDeviceComponents, SavedDevicesAreMappedAtStartAndComeUpWithTheirModules) {
  Xelo16Device& a = savedXb16("a", "0102030405A6", 1);
  Xelo34Device& b = savedXb34("b", "1112131415B6", 2, 3);
  EXPECT_TRUE(a.isInitialized());
  EXPECT_TRUE(b.isInitialized());
  EXPECT_EQ(a.engineIndex(), 1);
  EXPECT_EQ(b.engineIndex(), 2);
  run(1200);  // past the XB-34's synchronisation delay
  EXPECT_EQ(a.getStatus(), 0);
  EXPECT_EQ(b.getStatus(), 0);
  EXPECT_TRUE(entries(a).empty()) << "no module is left unmapped";
  EXPECT_TRUE(sim("a").polled);
  EXPECT_TRUE(sim("b", 1).polled);
}

TEST_F(XeloDeviceComponents, UidTextIsParsedByPairsAndAnUnmappedDeviceShowsWhatWasMadeOfIt) {
  struct Case {
    const char* text;
    unsigned char bytes[6];
  } cases[] = {
      {"0102030405A6", {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6}},
      {"0102030405a6", {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6}},
      {"01zz030405A6", {0x01, 0x03, 0x04, 0x05, 0xA6, 0x00}},  // a bad pair is passed over
      {"0102030405A", {}},                                     // not 12 characters
      {"", {}},
  };
  auto& d = make<Xelo16Device>(app, "d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    d.setUid(c.text);
    unsigned char uid[6];
    d.initUid(uid);
    EXPECT_EQ(std::vector<unsigned char>(uid, uid + 6), std::vector<unsigned char>(c.bytes, c.bytes + 6));
  }
  // An empty uid maps nothing: the device stays down, its uid is the
  // normal form of the six zero bytes.
  d.setUid("");
  d.start();
  EXPECT_FALSE(d.isInitialized());
  EXPECT_EQ(text(d.getUid()), "000000000000");
  run(200);
  EXPECT_EQ(d.getStatus(), XeloDevice::DOWN);
}

class XeloCommissioning : public XeloDeviceComponents {
 protected:
  // Modules that were never given an address.
  const char* trunkConfig() const override {
    return "xb16 name=a uid=0102030405A6 version=2.3\n"
           "xb16 name=c uid=0A0B0C0D0E0F version=3.1\n"
           "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5\n";
  }
};

TEST_F(XeloCommissioning, DiscoveryPublishesTheModulesOfTheModelAndAMatchMapsOne) {
  Xelo16Device& d = make<Xelo16Device>(app, "d");
  Xelo34Device& p = make<Xelo34Device>(app, "p");
  d.start();
  p.start();
  scan();
  const int seq0 = d.getMatchList()->data[0];
  d.setDiscoverReq(1);
  discover();
  scan();
  // Both XB-16 modules, sorted by UID; the XB-34 pair in the other list.
  std::vector<DevMatchInfo_t> list = entries(d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uid[0], 0x01);
  EXPECT_EQ(list[1].uid[0], 0x0A);
  EXPECT_EQ(list[0].secondaryAddress, 255);
  EXPECT_NE(d.getMatchList()->data[0], seq0) << "a new sequence number";
  ASSERT_EQ(entries(p).size(), 1u);
  EXPECT_EQ(entries(p)[0].uid[5], 0xB6);

  match(d, list[1]);
  EXPECT_TRUE(d.isInitialized());
  EXPECT_EQ(text(d.getUid()), "0A0B0C0D0E0F");
  EXPECT_EQ(d.getModuleAddr(), list[1].primaryAddress);
  EXPECT_EQ(d.getDevAddress(), list[1].primaryAddress);
  EXPECT_EQ(text(d.getDevVersion()), "3.1");
  const DevMatchInfo_t pair = entries(p)[0];
  match(p, pair);
  EXPECT_EQ(p.getSecondaryModuleAddr(), pair.secondaryAddress);
  EXPECT_EQ(text(p.getDevVersion()), "1.4;1.5");
  run(1200);
  EXPECT_EQ(d.getStatus(), 0);
  EXPECT_EQ(p.getStatus(), 0);

  // Mapped and online: a match request is ignored, even with the same bytes.
  match(d, list[0]);
  EXPECT_EQ(countLog("is already mapped and currently online, match action is ignored."), 1);
  EXPECT_EQ(text(d.getUid()), "0A0B0C0D0E0F");
}

TEST_F(XeloCommissioning, WinkOfAListedModuleBlinksItWithoutMappingIt) {
  Xelo16Device& d = make<Xelo16Device>(app, "d");
  d.start();
  d.setDiscoverReq(1);
  discover();
  scan();
  std::vector<DevMatchInfo_t> list = entries(d);
  ASSERT_FALSE(list.empty());
  match(d, list[0], XeloDevice::MATCH_ACTION_WINK);
  EXPECT_FALSE(d.isInitialized());
  EXPECT_TRUE(VynXelo::isDevWinking(static_cast<unsigned char>(list[0].primaryAddress - 1)));
  // An entry that lists no module is refused by the engine.
  match(d, DevMatchInfo_t{}, XeloDevice::MATCH_ACTION_WINK);
  EXPECT_EQ(countLog("VynXelo::doWink(): Invalid device match information."), 1);
  d.doWink();
  EXPECT_EQ(countLog("Device is not matched or its status is down, wink action is ignored."), 1);
}

TEST_F(XeloCommissioning, ReplacedModuleTakesTheDevicesAddressAndConfiguration) {
  Xelo16Device& d = make<Xelo16Device>(app, "d");
  auto& ao = point<XeloAnalogOutput>(d, "ao", 2);
  d.start();
  d.setDiscoverReq(1);
  discover();
  scan();
  DevMatchInfo_t first = entries(d)[0];
  match(d, first);
  ao.setIn(4.0);
  run(300);
  ASSERT_EQ(d.getStatus(), 0);
  const int address = d.getModuleAddr();

  // The module fails and is exchanged for one with another UID.
  unsigned char newUid[6] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
  ASSERT_TRUE(trunk.swap("a", newUid));
  d.setDiscoverReq(2);
  discover();
  scan();
  EXPECT_NE(d.getStatus() & XeloDevice::DOWN, 0) << "down while being replaced";
  std::vector<DevMatchInfo_t> list = entries(d);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].primaryAddress, address) << "the new module has the old address, listed first";
  EXPECT_EQ(list[0].uid[0], 0x21);
  match(d, list[0]);
  EXPECT_EQ(text(d.getUid()), "212223242526");
  run(300);
  EXPECT_EQ(d.getStatus(), 0);
  EXPECT_EQ(ao.getStatus(), 0);
  EXPECT_EQ(sim("a").ao[1], VynXelo::aoCode(4.0f)) << "the old output value reached the new module";
}

TEST_F(XeloDeviceComponents, DeviceDownMarksItsPointsDownAndTheyRecoverWithIt) {
  Xelo16Device& d = savedXb16("a", "0102030405A6", 1);
  auto& ai = point<XeloAnalogInput>(d, "ai", 1);
  auto& dout = point<XeloDigitalOutput>(d, "do", 1);
  run(300);
  ASSERT_EQ(ai.getStatus(), 0);
  ASSERT_EQ(dout.getStatus(), 0);
  ASSERT_TRUE(trunk.setOnline("a", -1, false));
  run(5100);  // a keep-alive finds it silent
  EXPECT_EQ(d.getStatus(), XeloDevice::DOWN);
  EXPECT_EQ(ai.getStatus(), XeloPoint::DOWN);
  EXPECT_EQ(dout.getStatus() & XeloPoint::DOWN, XeloPoint::DOWN);
  EXPECT_EQ(ai.getOut().status, XeloPoint::DOWN) << "the status reaches out";

  ASSERT_TRUE(trunk.setOnline("a", -1, true));
  dout.setIn(true);
  run(5300);
  EXPECT_EQ(d.getStatus(), 0);
  EXPECT_EQ(ai.getStatus(), 0);
  EXPECT_EQ(dout.getStatus(), 0);
  EXPECT_EQ(ai.deviceIndex(), 1);
  EXPECT_EQ(sim("a").modes[0], UI_MODE_RESISTIVE) << "modes sent again";
  EXPECT_EQ(sim("a").dout & 1, 1) << "outputs sent again";
}

TEST_F(XeloDeviceComponents, ModesComeFromTheHealthyInputPointsOfEachHalf) {
  Xelo34Device& b = savedXb34("b", "1112131415B6", 2, 3);
  auto& ai = point<XeloAnalogInput>(b, "ai", 1);
  ai.setMode(UI_MODE_VOLTAGE);
  point<XeloDigitalInput>(b, "di", 2);
  point<XeloCounter>(b, "n", 9);   // input 1 of the secondary half
  point<XeloCounter>(b, "x", 17);  // no such input: left out
  auto& faulty = point<XeloAnalogInput>(b, "f", 3);
  run(1200);
  faulty.setFault();
  run(100);
  const ovrlsim::Module p = sim("b", 0), s = sim("b", 1);
  EXPECT_EQ(std::vector<int>(p.modes, p.modes + 4), (std::vector<int>{5, 2, 1, 1}));
  EXPECT_EQ(std::vector<int>(s.modes, s.modes + 2), (std::vector<int>{2, 1}));
  EXPECT_EQ(deviceModes(b.engineIndex(), 1), UI_MODE_DIGITAL);
}

TEST_F(XeloDeviceComponents, DefaultOutputsFollowThePointsAndTheServicesClampedTimeouts) {
  auto& svc = make<XeloService>(app, "xelo");
  svc.setCommLossTimeout(3);
  EXPECT_EQ(svc.getCommLossTimeout(), 8);
  svc.setStartupTimeout(1000);
  EXPECT_EQ(svc.getStartupTimeout(), 900);
  Xelo34Device& b = savedXb34("b", "1112131415B6", 2, 3);
  b.setEnableCommLossDefaults(true);
  auto& ao6 = point<XeloAnalogOutput>(b, "ao6", 6);
  ao6.setDefaultValue(12);  // held to 10
  auto& do7 = point<XeloDigitalOutput>(b, "do7", 7);
  do7.setDefaultValue(true);
  auto& do1 = point<XeloDigitalOutput>(b, "do1", 1);
  do1.setDefaultValue(true);
  run(1500);
  EXPECT_EQ(b.getStartupTimeout(), 900);
  DefOutputParam_t p, s;
  ASSERT_EQ(VynXelo::getDefaultOutputParam(static_cast<unsigned char>(b.engineIndex()), &p, &s), 0);
  EXPECT_EQ(p.doDefaults, 0x01);
  EXPECT_EQ(s.doDefaults, 0x02) << "digital output 7 is output 2 of the secondary";
  EXPECT_EQ(s.aoDefaults[1], 10.0f);
  EXPECT_EQ(s.commLossTimeout, 8);
  EXPECT_EQ(s.enableCommLossDefaults, 1);
  EXPECT_EQ(sim("b", 1).commLossTimeout, 8) << "sent to the module";
  EXPECT_EQ(sim("b", 1).doDefaults, 0x02);

  // A new timeout is copied at the next execution and sent again.
  svc.setCommLossTimeout(30);
  run(200);
  EXPECT_EQ(b.getCommLossTimeout(), 30);
  EXPECT_EQ(sim("b", 0).commLossTimeout, 30);
}

TEST_F(XeloDeviceComponents, PingAndWinkActionsNeedAMappedDevice) {
  auto& u = make<Xelo16Device>(app, "u");
  u.start();
  u.doPing();
  EXPECT_EQ(countLog("XeloDevice::doPing(): Device is not matched, ping action is ignored."), 1);
  Xelo16Device& a = savedXb16("a", "0102030405A6", 1);
  run(300);
  a.doPing();
  EXPECT_EQ(countLog("XeloDevice: ping is successful"), 1);
  a.doWink();
  EXPECT_TRUE(VynXelo::isDevWinking(0));
  ASSERT_TRUE(trunk.setOnline("a", -1, false));
  a.doPing();
  EXPECT_EQ(countLog("XeloDevice: ping failed"), 1);
  EXPECT_EQ(a.getStatus(), XeloDevice::DOWN);
}

TEST_F(XeloDeviceComponents, StopFreesTheModulesAndTheDeviceRecord) {
  Xelo16Device& a = savedXb16("a", "0102030405A6", 1);
  run(300);
  ASSERT_EQ(a.engineIndex(), 1);
  ASSERT_TRUE(app.removeComp(a));
  EXPECT_EQ(VynXelo::getDevIndex(1), -1);
  RankedGuard g(VynXelo::ioDev[0].lock);
  EXPECT_FALSE(VynXelo::ioDev[0].inUse);
}

}  // namespace
