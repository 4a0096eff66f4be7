// Discovery, addressing, XB-34 pairing, mapping and device replacement in
// the protocol engine, against the in-process simulated trunk on the
// manual clock (the engine's threads are not started).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/MsgQ.h"
#include "platform/OvrlWire.h"
#include "support/XeloTrunk.h"
#include "xelo/ResApi.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"

using namespace corvane;

namespace {

using Uid = std::vector<unsigned char>;

// Turns twelve hex digits into the six bytes the engine compares. A text that does not parse is
// reported with EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Uid uidOf(const char* text) {
  uint8_t b[6];
  EXPECT_TRUE(ovrlsim::parseUid(text, b)) << text;
  return Uid(b, b + 6);
}

std::string uidText(const unsigned char* uid) {
  // Twelve hex digits and the terminating zero.
  char t[13];
  VynXelo::uidText(uid, t);
  return t;
}

class XeloDiscover : public XeloTrunk {
 protected:
  // The trunk starts without modules; a test that needs some configures them itself before its
  // first discovery.
  const char* trunkConfig() const override { return ""; }

  // Starts a discovery (a replacement when devIndex names a device) and
  // runs the command thread until it ends.
  void discover(unsigned char devIndex = 0) {
    // The action starts the discovery without finishing it, which is why completion is expected to
    // be false here. The passes run inside untilDiscovered(). A failed ASSERT leaves this helper
    // but not the calling test.
    ASSERT_EQ(VynXelo::discoverAction(devIndex), 0);
    ASSERT_FALSE(VynXelo::discoverCompleted());
    ASSERT_TRUE(untilDiscovered());
  }
  // Builds the match information a user would have picked from a list, with the UID now recorded
  // for the primary address. Addresses count from 1 and rows of ioDev from 0, so primary must be 1
  // or more. Secondary 255 means that there is no second half.
  DevMatchInfo_t infoAt(unsigned char primary, unsigned char secondary = 255) {
    DevMatchInfo_t info{};
    info.primaryAddress = primary;
    info.secondaryAddress = secondary;
    memcpy(info.uid, VynXelo::ioDev[primary - 1].uid, 6);
    return info;
  }
  // Maps the module or pair at these addresses to a free device record. The result is the device
  // number counted from 1, so device 1 is xeloDev[0]; a refusal gives -1.
  int mapAt(unsigned char primary, unsigned char secondary = 255) {
    DevMatchInfo_t info = infoAt(primary, secondary);
    return VynXelo::mapDev(secondary == 255 ? XELO16 : XELO34, &info);
  }
  std::vector<DevMatchInfo_t> unmapped(DevType t) {
    DevMatchInfo_t list[16];
    // An impossible count to start with: if the call does not write n, the result is an empty list
    // and the array is not read past its end.
    unsigned char n = 99;
    EXPECT_EQ(VynXelo::getUnmappedDevInfo(t, &n, list), 0);
    return std::vector<DevMatchInfo_t>(list, list + (n <= 16 ? n : 0));
  }
  // Counts addresses and not modules: an XB-34 takes two rows, one for each half.
  int rowsInUse() {
    int n = 0;
    for (auto& m : VynXelo::ioDev) n += m.inUse ? 1 : 0;
    return n;
  }
  // A device counts as online when the status call succeeds and also reports it so; a failed call
  // reads as offline.
  bool online(int devIndex) {
    bool ok = false;
    return VynXelo::getDeviceStatus(devIndex, &ok) == 0 && ok;
  }
  // Takes every queued message (triggers from passes run by hand).
  void drainQueue() {
    signed char m[250];
    // Without waiting, the receive returns 0 or less once the queue is empty, and that ends the
    // loop.
    while (msgQ_receive(xstate::mqd, m, sizeof(m), MSGQ_NOWAIT) > 0) {
    }
  }
};

// ---- discovery ------------------------------------------------------------

TEST_F(XeloDiscover, PassesAddressPairAndReadTheVersionOfWhatTheTrunkHolds) {
  // The expected content of row addr - 1 in ioDev. sibling is the row of the other half, counted
  // from 0, so the pair at addresses 2 and 3 holds 2 and 1; 255 means no sibling.
  struct Row { int addr; int type; const char* uid; int sibling; int major, minor; };
  struct Case {
    const char* what;
    const char* config;
    // Two empty passes in a row end a discovery. The empty trunk therefore needs 2, a module found
    // in the first pass makes it 3, and a second half that reports one pass late makes it 4.
    int passes;   // discover commands sent until the discovery ended
    int skipped;  // lone XB-34 halves passed over
    int delays;   // waits before reading the versions of XB-34 halves
    std::vector<Row> rows;
  } cases[] = {
      {"empty trunk", "", 2, 0, 0, {}},
      {"one XB-16", "xb16 name=a uid=0102030405A6 version=2.3", 3, 0, 0,
       {{1, 10, "0102030405A6", 255, 2, 3}}},
      {"XB-16 and XB-34 in one pass",
       "xb16 name=a uid=0102030405A6 version=2.3\n"
       "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5",
       3, 0, 1,
       {{1, 10, "0102030405A6", 255, 2, 3},
        {2, 11, "1112131415B6", 2, 1, 4},
        {3, 12, "1112131415B6", 1, 1, 5}}},
      {"XB-34 half reported alone, its sibling a pass later",
       "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5 late2=1", 4, 1, 1,
       {{1, 11, "1112131415B6", 1, 1, 4}, {2, 12, "1112131415B6", 0, 1, 5}}},
      {"a module holding an address does not report", "xb16 name=a uid=0102030405A6 address=5", 2,
       0, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The engine is restarted for each case, so that addresses are given from 1 again and no rows
    // of the case before are counted.
    VynXelo::stop();
    ASSERT_EQ(trunk.configure(c.config), "");
    ASSERT_EQ(VynXelo::startWithoutThreads(port(), 115200, 1, true), 0);
    env.clearLog();
    // The driver's counter runs on over the cases, so the passes of this one are taken as a
    // difference.
    int before = driver.discovers.load();
    discover();
    EXPECT_EQ(driver.discovers.load() - before, c.passes);
    EXPECT_EQ(countLog("    Skipped this module"), c.skipped);
    EXPECT_EQ(countLog("  Delay for XB-34 before reading version information"), c.delays);
    EXPECT_EQ(rowsInUse(), int(c.rows.size()));
    for (const Row& r : c.rows) {
      const IoDev_t& m = VynXelo::ioDev[r.addr - 1];
      EXPECT_TRUE(m.inUse) << r.addr;
      EXPECT_TRUE(m.online) << r.addr;
      EXPECT_FALSE(m.mapped) << r.addr;
      EXPECT_EQ(m.logicalAddress, r.addr);
      EXPECT_EQ(m.moduleType, r.type) << r.addr;
      EXPECT_EQ(uidText(m.uid), r.uid) << r.addr;
      EXPECT_EQ(m.siblingIndex, r.sibling) << r.addr;
      // Type 10 is an XB-16 and has no partner. Types 11 and 12 are the primary and secondary
      // halves of an XB-34, and both must be marked as paired.
      EXPECT_EQ(m.paired, r.type == 10 ? 0 : 1) << r.addr;
      EXPECT_EQ(m.versionMajor, r.major) << r.addr;
      EXPECT_EQ(m.versionMinor, r.minor) << r.addr;
    }
    // The modules hold the addresses the table shows.
    for (const ovrlsim::Module& s : trunk.all()) {
      // The check from the trunk's side: the address and type held by a simulated module must
      // match an expected row. The module configured at address 5 is let through, as it never
      // reported and so has no row.
      bool recorded = false;
      for (const Row& r : c.rows)
        recorded = recorded || (s.address == r.addr && s.type == r.type);
      EXPECT_TRUE(recorded || s.address == 5) << s.name << " at " << int(s.address);
    }
  }
}

TEST_F(XeloDiscover, DiscoveredModulesAreTracedWithTheirUidInLowerCase) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"), "");
  discover();
  EXPECT_EQ(countLog("  Discovered module with UID:0102030405a6 and module type:10"), 1);
  EXPECT_EQ(countLog("    Assigned address (1) to this module"), 1);
  // One pass that finds the module and the two empty ones that end the discovery.
  EXPECT_EQ(countLog("Sending out a new DISCOVER message."), 3);
}

TEST_F(XeloDiscover, ModuleKeepsItsAddressAcrossDiscoveries) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"
                            "xb16 name=b uid=0102030405B6\n"),
            "");
  discover();
  ASSERT_EQ(sim("a").address, 1);
  ASSERT_EQ(sim("b").address, 2);
  // The module forgets its address (exchanged for one with the same UID);
  // a new module with a lower UID joins the trunk.
  Uid a = uidOf("0102030405A6");
  // After the exchange the module has no address and reports again, while row 0 still records its
  // UID.
  ASSERT_TRUE(trunk.swap("a", a.data()));
  ASSERT_EQ(trunk.addLine("xb16 name=c uid=000000000001"), "");
  discover();
  // The recorded UID decides before any free address is looked for, so a gets 1 back. Rows 1 and 2
  // are taken, which leaves 3 for c although its UID is lower.
  EXPECT_EQ(sim("a").address, 1);
  EXPECT_EQ(sim("c").address, 3);
  EXPECT_EQ(countLog("This module is already assigned address 1"), 1);
  EXPECT_EQ(uidText(VynXelo::ioDev[0].uid), "0102030405A6");
  EXPECT_EQ(rowsInUse(), 3);
}

TEST_F(XeloDiscover, PassResultsDecideWhenADiscoveryEnds) {
  enum Pass { EMPTY, MODULE, INTERRUPTED, AGAIN, FAILED, NO_TABLE };
  // In the second case the empty count goes 1, 0, 1, 2, so the end comes with the fourth pass.
  // Interrupted passes neither raise nor reset it. A failure or a missing table ends the discovery
  // at once. The 20th pass also ends it without handling its table, hence 19 modules processed
  // from 20 passes.
  struct Case { const char* what; std::vector<Pass> passes; int processed; } cases[] = {
      {"two empty passes", {EMPTY, EMPTY}, 0},
      {"a pass with modules restarts the count", {EMPTY, MODULE, EMPTY, EMPTY}, 1},
      {"interrupted passes do not count as empty", {EMPTY, INTERRUPTED, AGAIN, EMPTY}, 0},
      {"a failing driver", {MODULE, FAILED}, 1},
      {"no table", {NO_TABLE}, 0},
      {"the 20th pass", std::vector<Pass>(20, MODULE), 19},
  };
  OVRL_CTL_DISCOVER_TAG empty{}, one{};
  one.count = 1;
  // A module that never takes its address: it reports again in every pass.
  one.entries[0] = {{}, {9, 9, 9, 9, 9, 9}, MODULE_XB16};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.clearLog();
    for (size_t i = 0; i < c.passes.size(); ++i) {
      Pass p = c.passes[i];
      // A copy for each pass, as the engine is handed a pointer it could write through.
      OVRL_CTL_DISCOVER_TAG t = p == MODULE ? one : empty;
      int result = p == INTERRUPTED ? EINTR : p == AGAIN ? EAGAIN : p == FAILED ? EIO : 0;
      VynXelo::processDiscoverResponse(p == NO_TABLE ? nullptr : &t, result);
      // Completion is checked after each pass, so ending too early fails the test just as ending
      // too late does.
      bool last = i + 1 == c.passes.size();
      EXPECT_EQ(VynXelo::discoverCompleted(), last) << "after pass " << i + 1;
    }
    EXPECT_EQ(countLog("Discovered module with UID:090909090909"), c.processed);
    // A pass that does not end the discovery queues a trigger for the next one. Nobody takes these
    // here, so they are removed before the next case.
    drainQueue();
  }
}

TEST_F(XeloDiscover, TableCountAbove16ReadsOnlyTheSixteenEntries) {
  OVRL_CTL_DISCOVER_TAG t{};
  // The count is far beyond the table's 16 entries and must not be used as the loop limit. Entry 3
  // has an unsupported type and is passed over, which leaves 15 modules to be traced.
  t.count = 200;
  for (int i = 0; i < 16; ++i)
    t.entries[i] = {{}, {1, 1, 1, 1, 1, uint8_t(i)}, uint8_t(i == 3 ? 7 : MODULE_XB16)};
  VynXelo::processDiscoverResponse(&t, 0);
  EXPECT_EQ(countLog("Discover table count (200) is above 16, only 16 entries are read."), 1);
  EXPECT_EQ(countLog("VynXelo::processDiscoverResponse(): Unsupported module type (7)."), 1);
  EXPECT_EQ(countLog("  Discovered module with UID:"), 15);
  EXPECT_EQ(rowsInUse(), 0);  // none of them is on the trunk
}

TEST_F(XeloDiscover, AddressOfAModuleThatMissedItsPingGoesToNoOtherModuleOfThePass) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"
                            "xb16 name=b uid=0102030405B6\n"),
            "");
  // The modules accept their addresses, but the ping that should confirm them fails, so neither
  // gets a row.
  driver.failMsgType = MSG_PING;
  ASSERT_EQ(ResApi::discover(), 0);
  EXPECT_EQ(sim("a").address, 1);
  // Address 1 looks free in ioDev once the ping of a has failed, yet a already holds it. Giving it
  // to b as well would put two modules at one address, so it stays reserved for the rest of the
  // pass.
  EXPECT_EQ(sim("b").address, 2);
  EXPECT_EQ(rowsInUse(), 0);
  driver.failMsgType = 0;
}

TEST_F(XeloDiscover, DiscoverActionIsRefusedWhilePausedOrWhileADiscoveryRuns) {
  // The service status is checked when the action is requested, so a paused engine refuses
  // although no discovery is running.
  VynXelo::setServiceStatus(SERVICE_PAUSED);
  EXPECT_EQ(VynXelo::discoverAction(0), -1);
  VynXelo::setServiceStatus(SERVICE_RUNNING);
  ASSERT_EQ(VynXelo::discoverAction(0), 0);
  // Nothing has run the command thread's work since the first action, so that discovery is still
  // open and a second one is refused.
  EXPECT_EQ(VynXelo::discoverAction(0), -1);
  EXPECT_EQ(countLog("Can't perform discover action, previous discover process is ongoing"), 1);
  ASSERT_TRUE(untilDiscovered());
  EXPECT_EQ(VynXelo::discoverAction(0), 0);
}

// ---- match lists, checks and mapping --------------------------------------

TEST_F(XeloDiscover, MatchListsHoldUnmappedModulesSortedByUid) {
  // Addresses follow the order of these lines: c 1, a 2, y 3 and 4, b 5, x 6 and 7. The UIDs are
  // in another order, so a list sorted by address would fail the checks below.
  ASSERT_EQ(trunk.configure("xb16 name=c uid=0000000000C3 version=3.1\n"
                            "xb16 name=a uid=0000000000A1 version=1.1\n"
                            "xb34 name=y uid=0000000000F2 version=2.0 version2=2.1\n"
                            "xb16 name=b uid=0000000000B2 version=2.2\n"
                            "xb34 name=x uid=0000000000E1 version=1.0 version2=1.2\n"),
            "");
  discover();
  ASSERT_EQ(sim("b").address, 5);
  ASSERT_EQ(mapAt(5), 1);  // a mapped module is listed no more
  std::vector<DevMatchInfo_t> l16 = unmapped(XELO16);
  ASSERT_EQ(l16.size(), 2u);
  EXPECT_EQ(uidText(l16[0].uid), "0000000000A1");
  EXPECT_EQ(l16[0].primaryAddress, 2);
  EXPECT_EQ(l16[0].secondaryAddress, 255);
  EXPECT_EQ(uidText(l16[1].uid), "0000000000C3");
  EXPECT_EQ(l16[1].primaryAddress, 1);
  // The secondary fields of an XB-16 stay at zero apart from the address, which is 255.
  EXPECT_EQ(l16[1].secondaryMajor, 0);
  std::vector<DevMatchInfo_t> l34 = unmapped(XELO34);
  ASSERT_EQ(l34.size(), 2u);
  EXPECT_EQ(uidText(l34[0].uid), "0000000000E1");
  EXPECT_EQ(l34[0].primaryAddress, 6);
  EXPECT_EQ(l34[0].secondaryAddress, 7);
  EXPECT_EQ(l34[0].primaryMinor, 0);
  EXPECT_EQ(l34[0].secondaryMinor, 2);
  EXPECT_EQ(uidText(l34[1].uid), "0000000000F2");
  EXPECT_EQ(l34[1].primaryAddress, 3);
  EXPECT_EQ(l34[1].secondaryAddress, 4);

  char text[32];
  VynXelo::getDevVersion(XELO16, &l16[1], text);
  EXPECT_STREQ(text, "3.1");
  VynXelo::getDevVersion(XELO34, &l34[0], text);
  // The versions of the two halves, primary first, joined by a semicolon.
  EXPECT_STREQ(text, "1.0;1.2");
  VynXelo::getDevVersion(XELO34, nullptr, text);
  EXPECT_EQ(countLog("VynXelo::getDevVersion(): Invalid paramters."), 1);

  // A listed module can be winked; a mapped one is not in any list.
  VynXelo::doWink(XELO34, &l34[0]);
  // isDevWinking() takes the row, not the address: the pair at addresses 6 and 7 is in rows 5 and
  // 6. Winking an XB-34 marks both halves.
  EXPECT_TRUE(VynXelo::isDevWinking(5));
  EXPECT_TRUE(VynXelo::isDevWinking(6));
  DevMatchInfo_t mapped = infoAt(5);
  VynXelo::doWink(XELO16, &mapped);
  EXPECT_FALSE(VynXelo::isDevWinking(4));
  EXPECT_EQ(countLog("VynXelo::doWink(): Invalid device match information."), 1);
  VynXelo::doWink(XELO16, nullptr);
  EXPECT_EQ(countLog("VynXelo::doWink(): Invalid paramters (NULL Pointer)."), 1);

  unsigned char n = 0;
  DevMatchInfo_t list[16];
  EXPECT_EQ(VynXelo::getUnmappedDevInfo(XELO16, nullptr, list), -1);
  EXPECT_EQ(VynXelo::getUnmappedDevInfo(XELO16, &n, nullptr), -1);
  // The pause alone causes this refusal, since both pointers are valid now.
  VynXelo::setServiceStatus(SERVICE_PAUSED);
  EXPECT_EQ(VynXelo::getUnmappedDevInfo(XELO16, &n, list), -1);
}

TEST_F(XeloDiscover, InvalidMatchInformationIsRefusedWithItsReasonAndChangesNothing) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"        // 1
                            "xb34 name=b uid=1112131415B6\n"        // 2, 3
                            "xb16 name=d uid=0102030405D6\n"),      // 4
            "");
  discover();
  // Takes xeloDev[0], so the next free record is xeloDev[1], the one the loop checks for being
  // still unused.
  ASSERT_EQ(mapAt(4), 1);
  Uid other = uidOf("0A0B0C0D0E0F");
  // A lone primary half at 5, paired with nothing.
  Uid lone = uidOf("2122232425C6");
  // The call returns the row, 4 for address 5. With no partner recorded, the half keeps sibling
  // 255.
  ASSERT_EQ(VynXelo::insertIoDev(lone.data(), 5, MODULE_XB34_PRIMARY), 4);
  // The expected message is that of the first check to fail, so the rows also fix the order of the
  // checks. Addresses 2 and 4 are a wrong pair in several ways, but the map status is reported.
  // Messages about rows count from 0: address 9 appears as module index 8.
  struct Case { const char* what; int type; int p, s; bool otherUid; const char* message; } cases[] = {
      {"XB-16 address 0", XELO16, 0, 255, false, "Invalid dev address (0) for XB-16."},
      {"XB-16 free row", XELO16, 9, 255, false, "Invalid module index (8) for XB-16."},
      {"XB-16 mapped", XELO16, 4, 255, false, "Invalid map status for XB-16."},
      {"XB-16 at an XB-34 half", XELO16, 2, 255, false, "Invalid module type (11) for XB-16."},
      {"XB-16 other UID", XELO16, 1, 255, true, "Invalid uid for XB-16."},
      {"XB-34 address 17", XELO34, 2, 17, false, "Invalid dev address (2, 17) for XB-34."},
      {"XB-34 free row", XELO34, 2, 9, false, "Invalid module index (1, 8) for XB-34."},
      {"XB-34 mapped half", XELO34, 2, 4, false, "Invalid map status for XB-34."},
      {"XB-34 not siblings", XELO34, 5, 3, false,
       "Invalid sibling index pairs (255, 1) for XB-34."},
      {"XB-34 halves exchanged", XELO34, 3, 2, false, "Invalid module type (12, 11) for XB-34."},
      {"XB-34 other UID", XELO34, 2, 3, true, "Invalid uid for XB-34."},
      {"unknown device type", 5, 1, 255, false, "Invalid device type (5)."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.clearLog();
    DevMatchInfo_t info{};
    info.primaryAddress = uint8_t(c.p);
    info.secondaryAddress = uint8_t(c.s);
    // The UID comes from the row of the primary address, so that the UID check is not the one that
    // fails by accident. Address 0 has no row, and row 0 stands in to keep the index inside the
    // table.
    memcpy(info.uid, c.otherUid ? other.data() : VynXelo::ioDev[c.p >= 1 && c.p <= 16 ? c.p - 1 : 0].uid, 6);
    EXPECT_FALSE(VynXelo::devMatchInfoValid(DevType(c.type), &info));
    EXPECT_EQ(VynXelo::mapDev(DevType(c.type), &info), -1);
    // Logged twice: once by the direct call and once by the same check inside mapDev().
    EXPECT_EQ(countLog(std::string("VynXelo::devMatchInfoValid(): ") + c.message), 2);
    EXPECT_EQ(countLog("VynXelo::mapDev(): Invalid device match information."), 1);
    EXPECT_FALSE(VynXelo::xeloDev[1].inUse);
    // Row 3 is left out because address 4 was mapped on purpose before the loop.
    for (int row : {0, 1, 2, 4}) EXPECT_FALSE(VynXelo::ioDev[row].mapped) << row;
  }
  EXPECT_FALSE(VynXelo::devMatchInfoValid(XELO16, nullptr));
  EXPECT_EQ(VynXelo::mapDev(XELO16, nullptr), -1);
  EXPECT_EQ(countLog("VynXelo::mapDev(): Invalid paramters."), 1);
  // The real pair maps.
  EXPECT_EQ(mapAt(2, 3), 2);
  EXPECT_EQ(VynXelo::xeloDev[1].primaryType, MODULE_XB34_PRIMARY);
  EXPECT_EQ(VynXelo::xeloDev[1].secondaryType, MODULE_XB34_SECONDARY);
  // The row refers to its device counted from 0, while mapDev() returned 2 for the same device.
  EXPECT_EQ(VynXelo::ioDev[2].deviceIndex, 1);
  EXPECT_TRUE(VynXelo::ioDev[2].syncDelay);
}

// ---- start-time mapping ---------------------------------------------------

XeloDev_t* savedDevice(XeloDev_t& d, const char* uid, int type, int p, int s = 0) {
  // The record is cleared first, so that nothing of an earlier use is left in it. A saved XB-16
  // has secondary address 0, unlike the 255 used in match information. The pointer returned is the
  // caller's own record, ready to be passed to initDevice().
  d.clear();
  Uid u = uidOf(uid);
  memcpy(d.uid, u.data(), 6);
  d.devType = type;
  d.primaryAddress = uint8_t(p);
  d.secondaryAddress = uint8_t(s);
  return &d;
}

TEST_F(XeloDiscover, StartTimeMappingOfModulesThatAnswerAtTheirSavedAddresses) {
  // The modules already hold their addresses, so they can be reached directly and mapped without a
  // discovery.
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6 address=1\n"
                            "xb34 name=b uid=1112131415B6 address=2 address2=3\n"),
            "");
  XeloDev_t d16, d34;
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d16, "0102030405A6", XELO16, 1)), 0);
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d34, "1112131415B6", XELO34, 2, 3)), 0);
  EXPECT_TRUE(d16.inUse);
  // The caller's record receives the device number counted from 1.
  EXPECT_EQ(d16.deviceIndex, 1);
  EXPECT_EQ(d34.deviceIndex, 2);
  EXPECT_EQ(d34.secondaryType, MODULE_XB34_SECONDARY);
  EXPECT_TRUE(VynXelo::discoverCompleted());  // nothing to discover
  EXPECT_EQ(VynXelo::ioDev[1].siblingIndex, 2);
  cycleFor(1100);
  EXPECT_TRUE(online(1));
  EXPECT_TRUE(online(2));
}

TEST_F(XeloDiscover, StartTimeMappingRefusals) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6 address=1\n"), "");
  XeloDev_t first;
  ASSERT_EQ(VynXelo::initDevice(savedDevice(first, "0102030405A6", XELO16, 1)), 0);
  XeloDev_t d;
  // The result tells the reasons apart: -10 for a missing UID, -1 for bad addresses or types, and
  // -12 for an address whose row belongs to another UID.
  struct Case { const char* what; const char* uid; int type, p, s; int result; } cases[] = {
      {"no UID", "000000000000", XELO16, 2, 0, -10},
      {"address 17", "0102030405B6", XELO16, 17, 0, -1},
      {"XB-34 halves at one address", "0102030405B6", XELO34, 4, 4, -1},
      {"unknown device type", "0102030405B6", 7, 4, 0, -1},
      {"address owned by another device", "0102030405B6", XELO16, 1, 0, -12},
  };
  for (auto& c : cases) {
    EXPECT_EQ(VynXelo::initDevice(savedDevice(d, c.uid, c.type, c.p, c.s)), c.result) << c.what;
    // 255 marks a record without a device. It is checked after each refusal because d is used
    // again for all cases.
    EXPECT_EQ(d.deviceIndex, 255) << c.what;
  }
  EXPECT_EQ(VynXelo::initDevice(nullptr), -1);
  EXPECT_EQ(uidText(VynXelo::ioDev[0].uid), "0102030405A6");
  EXPECT_TRUE(VynXelo::ioDev[0].mapped);
  // None of these refusals asks for a discovery, since another pass could not make such a record
  // valid.
  EXPECT_TRUE(VynXelo::discoverCompleted());
  // With every device record taken there is no room to wait for a discovery.
  for (auto& x : VynXelo::xeloDev) x.inUse = true;
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d, "0102030405B6", XELO16, 5)), -7);
  // Record 0 is left in use, as it really belongs to the device mapped at the start of the test.
  for (int i = 1; i < 16; ++i) VynXelo::xeloDev[i].inUse = false;
}

TEST_F(XeloDiscover, StartTimeMappingThatCannotReachItsModulesIsRedoneAfterTheDiscovery) {
  // The modules lost their addresses (both were replaced by themselves,
  // as after a power failure); the devices saved 4 and 2, 3.
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6 version=2.3\n"
                            "xb34 name=b uid=1112131415B6\n"),
            "");
  XeloDev_t d16, d34;
  // Here -11 means postponed and not refused: the saved record is kept with pendingRemap set, and
  // a discovery is requested to find the module.
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d16, "0102030405A6", XELO16, 4)), -11);
  EXPECT_EQ(countLog("Device logical address may have changed."), 1);
  EXPECT_FALSE(VynXelo::discoverCompleted());
  EXPECT_TRUE(VynXelo::xeloDev[0].pendingRemap);
  EXPECT_FALSE(VynXelo::xeloDev[0].inUse);
  // The count is compared after the second device, to show that it adds no trunk traffic while a
  // discovery is already due.
  int requests = driver.requests.load();
  // A discovery is coming: the next device waits for it without pinging.
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d34, "1112131415B6", XELO34, 2, 3)), -11);
  EXPECT_EQ(driver.requests.load(), requests);
  EXPECT_TRUE(VynXelo::xeloDev[1].pendingRemap);

  int64_t slept = env.sleptNs();
  ASSERT_TRUE(untilDiscovered());
  // The requested discovery begins only after a wait of at least one second on the manual clock,
  // which gives further devices time to join the same one.
  EXPECT_GE(env.sleptNs() - slept, 1000 * MS);
  // The waiting devices' saved addresses come before the lowest free one: a gets 4 although 1 is
  // free. Otherwise the saved records would no longer fit the trunk.
  EXPECT_EQ(sim("a").address, 4);
  EXPECT_EQ(sim("b", 0).address, 2);
  EXPECT_EQ(sim("b", 1).address, 3);
  EXPECT_EQ(VynXelo::getDevIndex(4), 1);
  EXPECT_EQ(VynXelo::getDevIndex(2), 2);
  for (int i : {0, 1}) {
    EXPECT_TRUE(VynXelo::xeloDev[i].inUse) << i;
    EXPECT_FALSE(VynXelo::xeloDev[i].pendingRemap) << i;
  }
  // With both devices mapped the request is cleared; left set, it would call for another
  // remapping.
  EXPECT_FALSE(xstate::needRemap.load());
  cycleFor(1100);
  EXPECT_TRUE(online(1));
  EXPECT_TRUE(online(2));
  EXPECT_TRUE(sim("a").polled);  // configured, then polled
}

TEST_F(XeloDiscover, StartTimeMappingDeferredDuringARunningDiscoveryIsRedoneAtItsEnd) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"), "");
  // The discovery is started but none of its passes has run yet, so the device arrives in the
  // middle of it.
  ASSERT_EQ(VynXelo::discoverAction(0), 0);
  XeloDev_t d;
  EXPECT_EQ(VynXelo::initDevice(savedDevice(d, "0102030405A6", XELO16, 2)), -11);
  int before = driver.discovers.load();
  ASSERT_TRUE(untilDiscovered());
  // One chain of passes: the module's pass and two empty ones.
  EXPECT_EQ(driver.discovers.load() - before, 3);
  EXPECT_EQ(sim("a").address, 2);
  EXPECT_EQ(VynXelo::getDevIndex(2), 1);
  cycleFor(1000);
  EXPECT_TRUE(online(1));
  // The postponed device is served by the discovery already running. A separate request would show
  // here as further discover commands during the cycles.
  EXPECT_EQ(driver.discovers.load() - before, 3);  // and no second chain follows
}

// ---- replacement ----------------------------------------------------------

TEST_F(XeloDiscover, ReplacedXb16GetsTheOldAddressComesFirstAndTakesTheOldConfiguration) {
  // z has the lowest UID on the trunk, so a list in plain UID order would put it ahead of the
  // replacement.
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"
                            "xb16 name=z uid=000000000001\n"),
            "");
  discover();
  ASSERT_EQ(mapAt(1), 1);
  unsigned char modes[8] = {5, 3, 2, 1, 1, 1, 1, 5};
  ASSERT_EQ(VynXelo::setUiMode(1, modes), 0);
  DefOutputParam_t p{};
  p.enableStartupDefaults = 1;
  p.startupTimeout = 20;
  p.doDefaults = 0x05;
  // An analog value of 10.0 is full scale, 4095 in the module.
  p.aoDefaults[1] = 10.0f;
  ASSERT_EQ(VynXelo::setDefaultOutputParam(1, &p), 0);
  ASSERT_EQ(VynXelo::write(1, 2, true), 0);
  // Outputs count from 1, so this one is ao[2] in the module: 5.0 / 10.0 * 4095 = 2047.5, cut to
  // 2047. Output 2 above is bit 1, which gives dout 0x02.
  ASSERT_EQ(VynXelo::write(1, 3, 5.0f), 0);
  cycleFor(300);
  ASSERT_TRUE(online(1));

  // The module fails and a new one takes its place on the trunk.
  Uid fresh = uidOf("0A0B0C0D0E0F");
  ASSERT_TRUE(trunk.swap("a", fresh.data()));
  discover(1);
  // Finding the new module at the old address is not enough: the device stays offline until
  // replaceDevice() confirms the exchange.
  EXPECT_FALSE(online(1));
  EXPECT_EQ(sim("a").address, 1);
  EXPECT_EQ(uidText(VynXelo::ioDev[0].uid), "0A0B0C0D0E0F");
  EXPECT_TRUE(VynXelo::ioDev[0].replacing);
  EXPECT_EQ(rowsInUse(), 2);
  std::vector<DevMatchInfo_t> list = unmapped(XELO16);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].primaryAddress, 1);  // first, though its UID sorts last
  EXPECT_EQ(uidText(list[0].uid), "0A0B0C0D0E0F");

  // The second entry is z at address 2. A replacement must sit at the address of the old module,
  // because the device keeps that address.
  EXPECT_EQ(VynXelo::replaceDevice(1, &list[1]), -1);
  EXPECT_EQ(countLog("XB-16 Module address (2) is not the same as the replaced one (1)"), 1);
  EXPECT_EQ(VynXelo::replaceDevice(2, &list[0]), -1);
  EXPECT_EQ(countLog("VynXelo::replaceDevice(): Invalid device address 2"), 1);
  // Neither refusal may leave traces: z remains free and the replacement is still pending for the
  // right module.
  EXPECT_FALSE(VynXelo::ioDev[1].mapped);
  EXPECT_TRUE(VynXelo::ioDev[0].replacing);

  ASSERT_EQ(VynXelo::replaceDevice(1, &list[0]), 0);
  EXPECT_FALSE(VynXelo::ioDev[0].replacing);
  // The pending device is held as a number counted from 1, so 0 means that no replacement is
  // pending.
  EXPECT_EQ(VynXelo::devReplaceInfo.deviceIndex, 0);
  EXPECT_EQ(uidText(VynXelo::xeloDev[0].uid), "0A0B0C0D0E0F");
  // The configuration belongs to the device record and outlives the module. Only the UID is
  // exchanged, and the cycles that follow send the kept modes, defaults and outputs to the new
  // module.
  EXPECT_EQ(memcmp(VynXelo::xeloDev[0].uiModes[0], modes, 8), 0);
  EXPECT_TRUE(VynXelo::xeloDev[0].defaults[0] == p);
  cycleFor(300);
  EXPECT_TRUE(online(1));
  ovrlsim::Module m = sim("a");
  EXPECT_EQ(std::vector<uint8_t>(m.modes, m.modes + 8), std::vector<uint8_t>(modes, modes + 8));
  EXPECT_EQ(m.dout, 0x02);
  EXPECT_EQ(m.ao[2], 2047);
  EXPECT_EQ(m.startupTimeout, 20);
  EXPECT_EQ(m.doDefaults, 0x05);
  EXPECT_EQ(m.aoDefaults[1], 4095);
  EXPECT_TRUE(m.polled);
}

TEST_F(XeloDiscover, ReplacedXb34HalvesTakeBothOldAddressesAsOnePair) {
  // y takes addresses 3 and 4 and has the lower UID, so it is the wrong choice both by address and
  // by sort order.
  ASSERT_EQ(trunk.configure("xb34 name=b uid=1112131415B6\n"
                            "xb34 name=y uid=000000000002\n"),
            "");
  discover();
  ASSERT_EQ(mapAt(1, 2), 1);
  ASSERT_EQ(VynXelo::write(1, 5, true), 0);  // primary output 5
  ASSERT_EQ(VynXelo::write(1, 6, true), 0);  // secondary output 1
  cycleFor(1200);
  ASSERT_TRUE(online(1));
  Uid fresh = uidOf("0A0B0C0D0E0F");
  // One exchange gives both halves the new UID, and both lose their addresses.
  ASSERT_TRUE(trunk.swap("b", fresh.data()));
  discover(1);
  EXPECT_EQ(sim("b", 0).address, 1);
  EXPECT_EQ(sim("b", 1).address, 2);
  EXPECT_EQ(VynXelo::ioDev[0].siblingIndex, 1);
  EXPECT_EQ(VynXelo::ioDev[1].siblingIndex, 0);
  // Set once the discovery has found modules for the old addresses of the device being replaced.
  EXPECT_TRUE(VynXelo::devReplaceInfo.targetFound);
  std::vector<DevMatchInfo_t> list = unmapped(XELO34);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].primaryAddress, 1);
  EXPECT_EQ(list[0].secondaryAddress, 2);
  DevMatchInfo_t wrong = list[0];
  // The primary address is right and the secondary belongs to y. Both halves are compared, so half
  // a match is refused.
  wrong.secondaryAddress = 4;
  EXPECT_EQ(VynXelo::replaceDevice(1, &wrong), -1);
  EXPECT_EQ(countLog("XB-34 Module address (1,4) is not the same as the replaced one (1,2)"), 1);
  ASSERT_EQ(VynXelo::replaceDevice(1, &list[0]), 0);
  cycleFor(1200);
  EXPECT_TRUE(online(1));
  // Output 5 is bit 4 of the primary half, 0x10. Output 6 continues on the secondary half as its
  // first output, 0x01. Both were written before the exchange and must reach the new halves.
  EXPECT_EQ(sim("b", 0).dout, 0x10);
  EXPECT_EQ(sim("b", 1).dout, 0x01);
}

TEST_F(XeloDiscover, OtherDevicesMapToFreeRecordsWhileAReplacementIsPending) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"
                            "xb16 name=c uid=0102030405C6\n"),
            "");
  discover();
  ASSERT_EQ(mapAt(1), 1);
  Uid fresh = uidOf("0A0B0C0D0E0F");
  ASSERT_TRUE(trunk.swap("a", fresh.data()));
  discover(1);
  // The other unmapped module goes to a new device, not to the replaced one.
  EXPECT_EQ(mapAt(2), 2);
  // The record of the replaced device still holds the old UID, as nothing has confirmed the
  // exchange.
  EXPECT_EQ(uidText(VynXelo::xeloDev[0].uid), "0102030405A6");
  EXPECT_EQ(VynXelo::devReplaceInfo.deviceIndex, 1);
  // Stopping the replaced device ends its replacement.
  EXPECT_EQ(VynXelo::stopDevice(1), 0);
  EXPECT_EQ(VynXelo::devReplaceInfo.deviceIndex, 0);
  // The row held the new module waiting to take over. It is released together with the
  // replacement, though that module was never mapped.
  EXPECT_FALSE(VynXelo::ioDev[0].inUse);
}

TEST(XeloUidText, UpperCaseForSlotsLowerCaseForTraces) {
  // The bytes 0x0A and 0x00 show that leading zeros are kept; without them the text would be
  // shorter than twelve digits and ambiguous.
  unsigned char uid[6] = {0x0A, 0xB1, 0x00, 0xFF, 0x12, 0xC3};
  char t[13];
  VynXelo::uidText(uid, t);
  EXPECT_STREQ(t, "0AB100FF12C3");
  VynXelo::uidTraceText(uid, t);
  EXPECT_STREQ(t, "0ab100ff12c3");
}

}  // namespace
