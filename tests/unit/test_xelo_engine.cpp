// The bus-driver access and the protocol engine against an in-process
// simulated trunk on the manual clock: the engine's threads are not
// started, each test runs the command thread's passes itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/OvrlWire.h"
#include "support/XeloTrunk.h"
#include "xelo/LockOrder.h"
#include "xelo/ResApi.h"
#include "xelo/VynXelo.h"

using namespace corvane;
namespace ovrl = platform::ovrl;

namespace {

// UIDs as the module table keeps them (the configuration's form).
unsigned char UID_A[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6};
// Both halves of the XB-34 are entered under this one UID, so the tests tell them apart by
// address, 2 for the primary and 3 for the secondary.
unsigned char UID_B[6] = {0x11, 0x12, 0x13, 0x14, 0x15, 0xB6};

// The UIDs here are the byte arrays above written as hex digits. Change both together, because a
// ping that carries another UID than the module's fails.
const char* CONFIG =
    "xb16 name=a uid=0102030405A6 version=2.3 address=1\n"
    "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5 address=2 address2=3\n";

// Tests share one simulated trunk and the engine's static tables. Table rows count from 0 while
// module addresses count from 1, so the module at address 1 is ioDev[0] and the one at address 3
// is ioDev[2]. Device numbers, as mapDev() returns them, also count from 1.
class XeloEngine : public XeloTrunk {
 protected:
  const char* trunkConfig() const override { return CONFIG; }

  // Enters the module in row 0, then maps it and returns the device number, 1 when the device
  // table was empty. The checks inside are EXPECT because ASSERT needs a function that returns
  // void. The 255 in the second field stands for "no secondary address".
  int mapXb16() {
    EXPECT_EQ(VynXelo::insertIoDev(UID_A, 1, MODULE_XB16), 0);
    DevMatchInfo_t info{1, 255, {}, 0, 0, 0, 0};
    memcpy(info.uid, UID_A, 6);
    return VynXelo::mapDev(XELO16, &info);
  }
  // Both halves have to be in the module table before mapDev() can pair them. They take rows 1 and
  // 2 even when nothing is at address 1, yet the device itself is still number 1 if it is the
  // first one mapped.
  int mapXb34() {
    EXPECT_EQ(VynXelo::insertIoDev(UID_B, 2, MODULE_XB34_PRIMARY), 1);
    EXPECT_EQ(VynXelo::insertIoDev(UID_B, 3, MODULE_XB34_SECONDARY), 2);
    DevMatchInfo_t info{2, 3, {}, 0, 0, 0, 0};
    memcpy(info.uid, UID_B, 6);
    return VynXelo::mapDev(XELO34, &info);
  }
};

// The fixture has started the service before the body runs, so the body only inspects what reached
// the driver and the trunk.
TEST_F(XeloEngine, StartOpensTheTrunkDeviceAndSetsThePortParameter) {
  EXPECT_EQ(driver.lastPath, "/dev/ovrl1");
  EXPECT_EQ(trunk.paramName(), "ttyS1");
  EXPECT_EQ(trunk.paramValue(), 115200u);
  EXPECT_TRUE(VynXelo::isRunning());
  // Open while open: no second device, whatever the trunk.
  EXPECT_EQ(ResApi::open(7), 0);
  EXPECT_EQ(driver.opens.load(), 1);
}

TEST_F(XeloEngine, DevicePathPatternComesFromTheEnvironmentAndOnlyItsNumberIsReplaced) {
  char path[128];
  // The pattern holds a second %d and a %s on purpose: had it been handed to printf as it stands,
  // those would have consumed arguments that do not exist. Only the first %d becomes 4.
  setenv("VYN_OVRL", "/tmp/t%d/ovrl%d-%s", 1);
  ResApi::devicePath(4, path, sizeof(path));
  EXPECT_STREQ(path, "/tmp/t4/ovrl%d-%s");
  // The environment belongs to the whole process, so the variable has to go before the default
  // pattern can be checked and before another test opens the device.
  unsetenv("VYN_OVRL");
  ResApi::devicePath(2, path, sizeof(path));
  EXPECT_STREQ(path, "/dev/ovrl2");
}

TEST_F(XeloEngine, SetParamCutsALongNameTo31Characters) {
  std::string name(40, 'p');
  EXPECT_EQ(ResApi::setParam(reinterpret_cast<signed char*>(name.data()), 9600), 0);
  EXPECT_EQ(trunk.paramName(), std::string(31, 'p'));
  EXPECT_EQ(ResApi::setParam(nullptr, 1), -1);
}

// The build info reply is 11 bytes long, so a capacity of 11 is the smallest that works and 10 is
// the first that fails.
TEST_F(XeloEngine, ReplyOfExactlyTheCapacityIsTakenOneMoreIsRefused) {
  signed char req[11] = {1, 9, MSG_BUILD_INFO, 0};
  signed char reply[11];
  EXPECT_EQ(ResApi::sendRequest(req, 11, reply, 11), 0);
  // Bytes 4 and 5 are the major and minor version, here the 2.3 that the configuration gives
  // module a.
  EXPECT_EQ(reply[4], 2);
  EXPECT_EQ(reply[5], 3);
  EXPECT_EQ(ResApi::sendRequest(req, 11, reply, 10), -1);
  EXPECT_EQ(countLog("ResApi::sendRequest(): reply buffer (10) too small for reply (11)"), 1);
  EXPECT_EQ(ResApi::sendRequest(nullptr, 11, reply, 11), -1);
  EXPECT_EQ(ResApi::sendRequest(req, 0, reply, 11), -1);
}

TEST_F(XeloEngine, DriverFailuresGiveTheirResults) {
  driver.failCommand = ovrl::CMD_DISCOVER;
  driver.failResult = 5;
  // A discovery has to be under way before the driver's discover call fails, or there would be
  // nothing for the failing result to end.
  ASSERT_EQ(VynXelo::discoverAction(0), 0);
  ASSERT_FALSE(VynXelo::discoverCompleted());
  EXPECT_EQ(ResApi::discover(), 0);
  EXPECT_EQ(countLog("ResApi::discover(): discover returns with (5)"), 1);
  // The failing result reached the pass handler, which ended the discovery.
  EXPECT_TRUE(VynXelo::discoverCompleted());

  unsigned char buf[250];
  driver.failCommand = ovrl::CMD_WAIT_STATUS;
  // An interrupted wait has its own result, -2, apart from the -3 of a real error. Only after the
  // EIO below does the test expect the driver to be marked lost.
  driver.failResult = ovrl::RESULT_INTERRUPTED;
  EXPECT_EQ(ResApi::waitForStatusChange(buf, sizeof(buf)), -2);
  driver.failResult = EIO;
  EXPECT_EQ(ResApi::waitForStatusChange(buf, sizeof(buf)), -3);
  EXPECT_EQ(ResApi::waitForStatusChange(nullptr, 10), -1);
  EXPECT_TRUE(VynXelo::driverLost()) << "a failed wait marks the driver lost";
  EXPECT_EQ(ResApi::enable(1), -1) << "and fails other commands at once";
  // Clearing the failure alone changes nothing in the engine, which goes on refusing commands
  // until a command pass has probed the driver with success.
  driver.failCommand = 0;
  VynXelo::cmdCycle();  // the probe finds it again
  EXPECT_FALSE(VynXelo::driverLost());
  // Module a is brought online and enabled so that there is a status report to fetch. The wait
  // then fails on the size of the buffer, 10 bytes for 56, and not for want of a report.
  trunk.setOnline("a", -1, true);
  ASSERT_EQ(ResApi::enable(1), 0);
  EXPECT_EQ(ResApi::waitForStatusChange(buf, 10), -4);  // a 56-byte report
  // 17 lies just above the valid addresses, and errno 22 is EINVAL.
  EXPECT_EQ(ResApi::enable(17), -1);
  EXPECT_EQ(countLog("ResApi::enable(): devctl() for dev (17) failed with errno (22)"), 1);
}

TEST_F(XeloEngine, RequestsToOneModuleAreSpaced50msApartOthersAreNotDelayed) {
  mapXb16();
  mapXb34();
  // The clock is manual, so it moves only when the test advances it or the engine waits. The time
  // read after a request therefore shows exactly how long that request was held back.
  int64_t t0 = env.monotonicNs();
  ASSERT_EQ(VynXelo::readBuildInfoReq(1), 0);
  EXPECT_EQ(env.monotonicNs(), t0);
  env.advance(10 * MS);
  ASSERT_EQ(VynXelo::readBuildInfoReq(1), 0);
  // The second request came 10 ms after the first and so waited the remaining 40 ms, which makes
  // 50 ms after t0.
  EXPECT_EQ(env.monotonicNs(), t0 + 50 * MS);
  // Another module is not held up by that spacing.
  ASSERT_EQ(VynXelo::readBuildInfoReq(2), 0);
  EXPECT_EQ(env.monotonicNs(), t0 + 50 * MS);
  // The XB-34's secondary shares its primary's spacing.
  ASSERT_EQ(VynXelo::readBuildInfoReq(3), 0);
  // The last request to the primary went out at t0 + 50 ms. The secondary counts from that moment,
  // not from a request of its own, and so goes out at t0 + 100 ms.
  EXPECT_EQ(env.monotonicNs(), t0 + 100 * MS);
  // Row 2 is the secondary at address 3, which has a version of its own, the version2=1.5 of the
  // configuration.
  EXPECT_EQ(VynXelo::ioDev[2].versionMajor, 1);
  EXPECT_EQ(VynXelo::ioDev[2].versionMinor, 5);
}

TEST_F(XeloEngine, RequestPathRefusesBadAddressesAndReportsSilentModules) {
  // The first byte of a request is the target address. 17 is out of range and gets its own
  // message, unlike the valid but empty address 9 below, which is reported as silent.
  signed char req[11] = {17, 9, MSG_PING, 0};
  signed char reply[250];
  EXPECT_EQ(VynXelo::sendRequest(req, 11, reply, 250), -1);
  EXPECT_EQ(countLog("VynXelo::sendRequest(): Invalid device address"), 1);
  EXPECT_EQ(VynXelo::pingReq(9, UID_A, MODULE_XB16), -1);  // no module at 9
  EXPECT_EQ(countLog("Got no reply from module (9) for msgType (0x03)"), 1);
  EXPECT_EQ(VynXelo::pingReq(1, UID_B, MODULE_XB16), -1);  // wrong UID
  EXPECT_EQ(VynXelo::pingReq(1, UID_A, MODULE_XB16), 0);
  // A reset is not examined: it succeeds even with no module there.
  EXPECT_EQ(VynXelo::resetDevice(9, false), 0);
}

TEST_F(XeloEngine, MappedModuleIsConfiguredAfterTheSyncDelayThenPolled) {
  ASSERT_EQ(mapXb16(), 1);
  unsigned char modes[8] = {5, 3, 2, 1, 1, 1, 1, 5};
  // setUiMode() only records the modes. They reach the module in a later command pass, which is
  // why the simulated module still shows 0 after the first one.
  ASSERT_EQ(VynXelo::setUiMode(1, modes), 0);
  VynXelo::cmdCycle();  // within the 100 ms delay: nothing sent
  EXPECT_EQ(sim("a").modes[0], 0);
  env.advance(100 * MS);
  VynXelo::cmdCycle();
  ovrlsim::Module a = sim("a");
  EXPECT_EQ(std::vector<uint8_t>(a.modes, a.modes + 8), std::vector<uint8_t>(modes, modes + 8));
  // The output defaults are sent as part of the first configuration, although the test has set
  // none.
  EXPECT_EQ(sim("a").defaultsWritten, 1);
  EXPECT_TRUE(sim("a").polled);
  EXPECT_TRUE(VynXelo::ioDev[0].readyToPoll);
  bool ok = false;
  EXPECT_EQ(VynXelo::getDeviceStatus(1, &ok), 0);
  EXPECT_TRUE(ok);
  // getDevIndex() takes a module address and gives the device number. Both happen to be 1 here.
  EXPECT_EQ(VynXelo::getDevIndex(1), 1);
}

TEST_F(XeloEngine, SilentModuleGoesOfflineOnceAndIsReconfiguredWhenBack) {
  ASSERT_EQ(mapXb16(), 1);
  unsigned char modes[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  VynXelo::setUiMode(1, modes);
  cycleFor(200);
  // The type of the value picks the kind of output: a bool writes a digital one, a float an analog
  // one. Digital output 2 is bit 1, hence 0x02 below.
  ASSERT_EQ(VynXelo::write(1, 2, true), 0);
  ASSERT_EQ(VynXelo::write(1, 1, 5.0f), 0);
  cycleFor(100);
  ASSERT_EQ(sim("a").dout, 0x02);
  // 5.0 of 10 is half of 4095, or 2047.5, and the fraction is dropped.
  ASSERT_EQ(sim("a").ao[0], 2047);
  // Taken after the first configuration, so that the last check counts only what the return of the
  // module causes.
  long defaults = sim("a").defaultsWritten;

  trunk.setOnline("a", -1, false);
  // Keep-alives are 5 s apart, so 5100 ms takes in one of them and the offline message can be
  // counted exactly.
  cycleFor(5100);  // one keep-alive
  EXPECT_FALSE(VynXelo::ioDev[0].online);
  EXPECT_EQ(countLog("Module (1) offline"), 1);
  // The modes are marked for sending again as soon as the module is lost, so its return needs no
  // new setUiMode().
  EXPECT_TRUE(VynXelo::ioDev[0].uiModeDirty);

  trunk.setOnline("a", -1, true);  // back as after a restart: modes and outputs cleared
  cycleFor(5000);
  EXPECT_TRUE(VynXelo::ioDev[0].online);
  EXPECT_EQ(countLog("Module (1) online"), 1);
  EXPECT_EQ(sim("a").modes[0], 5);
  EXPECT_EQ(sim("a").dout, 0x02);
  EXPECT_EQ(sim("a").ao[0], 2047);
  EXPECT_EQ(sim("a").defaultsWritten, defaults + 1);
}

TEST_F(XeloEngine, StillSilentModuleWarnsAtEveryKeepAlive) {
  ASSERT_EQ(mapXb16(), 1);
  trunk.setOnline("a", -1, false);
  // Two keep-alives fall within 10100 ms, and each of them logs the message although the module
  // was offline already at the second.
  cycleFor(10100);
  EXPECT_EQ(countLog("Module (1) offline"), 2);
}

TEST_F(XeloEngine, Xb34IsOnlineOnlyAsAWhole) {
  ASSERT_EQ(mapXb34(), 1);
  cycleFor(1100);
  // The second argument picks the half: 0 is the primary, 1 the secondary and -1 the whole module.
  trunk.setOnline("b", -1, false);
  cycleFor(5000);
  ASSERT_FALSE(VynXelo::ioDev[1].online);
  ASSERT_FALSE(VynXelo::ioDev[2].online);
  // Only the primary answers: both stay offline.
  trunk.setOnline("b", 0, true);
  cycleFor(5000);
  EXPECT_FALSE(VynXelo::ioDev[1].online);
  EXPECT_FALSE(VynXelo::ioDev[2].online);
  EXPECT_GE(countLog("Module (2) and sibling module (3) are not both back online."), 1);
  // The secondary answers too: at the next keep-alive both come back.
  trunk.setOnline("b", 1, true);
  cycleFor(5000);
  EXPECT_TRUE(VynXelo::ioDev[1].online);
  EXPECT_TRUE(VynXelo::ioDev[2].online);
}

TEST_F(XeloEngine, OneHalfMissingAPingTakesBothHalvesDownUntilBothAnswer) {
  ASSERT_EQ(mapXb34(), 1);
  // Leaves the clock about 100 ms past a keep-alive, so that each 5000 ms step below takes in just
  // one more. The test depends on this, since the states differ from one keep-alive to the next.
  cycleFor(5100);  // first keep-alive: both answer
  trunk.setOnline("b", 1, false);
  cycleFor(5000);
  EXPECT_TRUE(VynXelo::ioDev[1].online);
  EXPECT_FALSE(VynXelo::ioDev[2].online);
  bool ok = true;
  VynXelo::getDeviceStatus(1, &ok);
  // The device is online only if both halves are, although row 1 alone still says online.
  EXPECT_FALSE(ok);
  trunk.setOnline("b", 1, true);
  cycleFor(5000);  // the secondary alone counts as back: both set offline
  EXPECT_FALSE(VynXelo::ioDev[1].online);
  EXPECT_FALSE(VynXelo::ioDev[2].online);
  cycleFor(5000);  // both count as back
  EXPECT_TRUE(VynXelo::ioDev[1].online);
  EXPECT_TRUE(VynXelo::ioDev[2].online);
}

TEST_F(XeloEngine, OfflineNoticeFromTheDriverTakesTheModuleOffline) {
  ASSERT_EQ(mapXb16(), 1);
  cycleFor(200);
  ASSERT_TRUE(sim("a").polled);
  // Delivers what polling has queued so far, so that the next delivery is about the module going
  // offline.
  deliverReports();
  trunk.setOnline("a", -1, false);
  deliverReports();
  // Only about 200 ms have passed, far less than a keep-alive, so it is the notice and not a
  // missed ping that took the module offline.
  EXPECT_FALSE(VynXelo::ioDev[0].online);
  // Marks the outputs for writing again, since the module may come back with them cleared.
  EXPECT_TRUE(VynXelo::ioDev[0].outputDirty);
  EXPECT_EQ(countLog("Module (1) offline"), 1);
  unsigned char bad[4] = {17, 2, MSG_OFFLINE, 1};
  VynXelo::handleReport(bad);  // ignored
}

TEST_F(XeloEngine, WinkOfAnUnmappedModuleTogglesFiveTimesThenResets) {
  ASSERT_EQ(VynXelo::insertIoDev(UID_A, 1, MODULE_XB16), 0);
  VynXelo::setDevWinking(0, true);
  std::vector<int> states;
  int64_t lastChange = 0;
  // The limit of 200 passes, 20 s on the manual clock, ends the loop if the winking never does.
  for (int i = 0; i < 200 && VynXelo::isDevWinking(0); ++i) {
    VynXelo::cmdCycle();
    int d = sim("a").dout & 1;
    // Only changes are recorded, so the list is the sequence of output states however many passes
    // each one lasts. The very first pass must already switch the output on, as its state is
    // always recorded.
    if (states.empty() || states.back() != d) {
      // The first state has no earlier change to measure from.
      if (!states.empty()) {
        EXPECT_GE(env.monotonicNs() - lastChange, 500 * MS);
      }
      states.push_back(d);
      lastChange = env.monotonicNs();
    }
    env.advance(100 * MS);
  }
  EXPECT_FALSE(VynXelo::isDevWinking(0));
  // Five times on and off makes ten states, ending with the output off.
  EXPECT_EQ(states, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_FALSE(sim("a").polled);  // reset: polling stopped first
  EXPECT_EQ(VynXelo::ioData[0].writtenDo, 0);
  VynXelo::setDevWinking(1, true);  // no such module type
}

TEST_F(XeloEngine, DeviceWinkAndPing) {
  ASSERT_EQ(mapXb34(), 1);
  cycleFor(1100);
  EXPECT_TRUE(VynXelo::doPing(1));
  trunk.setOnline("b", 1, false);
  // One silent half is enough to fail the ping of the whole device.
  EXPECT_FALSE(VynXelo::doPing(1));
  EXPECT_FALSE(VynXelo::doPing(17));
  EXPECT_EQ(countLog("VynXelo::doPing(): Invalid device address."), 1);
  // doWink() takes the device number, isDevWinking() a module row. Device 1 is the XB-34 here, so
  // rows 1 and 2 both wink.
  VynXelo::doWink(1);
  EXPECT_TRUE(VynXelo::isDevWinking(1));
  EXPECT_TRUE(VynXelo::isDevWinking(2));
  VynXelo::setServiceStatus(SERVICE_PAUSED);
  EXPECT_FALSE(VynXelo::doPing(1));
  // The cast selects the digital form of read(); a bare nullptr would fit the bool and the float
  // form equally well.
  EXPECT_EQ(VynXelo::read(1, 1, static_cast<bool*>(nullptr)), -1);
}

TEST_F(XeloEngine, ResetWithClearingFreesTheModuleRecord) {
  ASSERT_EQ(mapXb16(), 1);
  // Frees the module row and the device row together, so that a second stop finds no device and
  // the address no longer leads to one.
  EXPECT_EQ(VynXelo::stopDevice(1), 0);
  EXPECT_FALSE(VynXelo::ioDev[0].inUse);
  EXPECT_FALSE(VynXelo::xeloDev[0].inUse);
  EXPECT_EQ(VynXelo::stopDevice(1), -1);
  EXPECT_EQ(VynXelo::getDevIndex(1), -1);
}

TEST_F(XeloEngine, MatchInfoChecksRefuseWithoutChangingTables) {
  ASSERT_EQ(VynXelo::insertIoDev(UID_B, 2, MODULE_XB34_PRIMARY), 1);
  // Address 4 holds a secondary half, but under the UID of module a, so it cannot pair with the
  // primary at address 2.
  ASSERT_EQ(VynXelo::insertIoDev(UID_A, 4, MODULE_XB34_SECONDARY), 3);  // not its sibling
  DevMatchInfo_t info{2, 4, {}, 0, 0, 0, 0};
  memcpy(info.uid, UID_B, 6);
  EXPECT_EQ(VynXelo::mapDev(XELO34, &info), -1);
  EXPECT_EQ(countLog("Invalid sibling index pairs (255, 255) for XB-34."), 1);
  // The checks run before anything is written, so a refused mapping leaves neither a used device
  // row nor a module marked as mapped.
  EXPECT_FALSE(VynXelo::xeloDev[0].inUse);
  EXPECT_FALSE(VynXelo::ioDev[1].mapped);
  // With no secondary address the entry has the form of an XB-16, but the module at address 2 was
  // entered as an XB-34 primary and its type decides.
  info.secondaryAddress = 255;
  EXPECT_EQ(VynXelo::mapDev(XELO16, &info), -1);
  EXPECT_EQ(countLog("Invalid module type (11) for XB-16."), 1);
}

// ---- I/O exchange ---------------------------------------------------------

TEST(XeloEncoding, AnalogOutputCodesAndPacking) {
  // Values outside 0 to 10 are held at the ends, so 12.5 gives 4095 and -1.0 gives 0. Inside, the
  // code is v * 4095 / 10 with the fraction dropped: 5.0 gives 2047.
  struct { float v; uint16_t code; } cases[] = {{12.5f, 4095}, {-1.0f, 0}, {5.0f, 2047},
                                                  {10.0f, 4095}, {0.0f, 0}};
  for (auto c : cases) EXPECT_EQ(VynXelo::aoCode(c.v), c.code) << c.v;
  // Four 12-bit codes share six bytes, high bits first. 0x123 and 0x456 become 12 34 56, the
  // middle byte holding the end of one code and the start of the next.
  uint16_t codes[4] = {0x123, 0x456, 0x789, 0xABC};
  unsigned char out[6];
  VynXelo::packAnalog(codes, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

TEST_F(XeloEngine, InputsAreReadByTheModeLastSent) {
  ASSERT_EQ(mapXb16(), 1);
  // One mode for each input, from 1 to 8. The mode decides both how a raw value is converted and
  // which form of read() is accepted.
  unsigned char modes[8] = {5, 3, 3, 3, 2, 1, 5, 3};
  VynXelo::setUiMode(1, modes);
  cycleFor(200);
  trunk.setRaw("a", 1, 4095);
  trunk.setRaw("a", 2, 2048);
  trunk.setRaw("a", 3, 4095);
  trunk.setRaw("a", 4, 0);
  trunk.setDigital("a", 5, true);
  trunk.setCounter("a", 6, 123456);
  // The values set on the trunk reach read() only through status reports, so they must be
  // delivered first.
  deliverReports();
  float v;
  ASSERT_EQ(VynXelo::read(1, 1, &v), 0);
  EXPECT_FLOAT_EQ(v, 10.0f);
  ASSERT_EQ(VynXelo::read(1, 2, &v), 0);
  // Mode 3 is not linear: the raw value 2048, half of the range, reads as about 10, while full
  // scale reads as 100.
  EXPECT_NEAR(v, 10.0, 0.01);
  ASSERT_EQ(VynXelo::read(1, 3, &v), 0);
  EXPECT_EQ(v, 100.0f);
  ASSERT_EQ(VynXelo::read(1, 4, &v), 0);
  EXPECT_EQ(v, 0.0f);
  bool b = false;
  ASSERT_EQ(VynXelo::read(1, 5, &b), 0);
  EXPECT_TRUE(b);
  ASSERT_EQ(VynXelo::read(1, 6, &b), 0);
  // Input 6 was given a counter value only; its digital state is still off.
  EXPECT_FALSE(b);
  EXPECT_EQ(VynXelo::read(1, 1, &b), -1);  // voltage input read as digital
  EXPECT_EQ(countLog("Invalid digital input mode (5)."), 1);
  EXPECT_EQ(VynXelo::read(1, 5, &v), -1);
  EXPECT_EQ(countLog("Invalid analog input mode (2)."), 1);
  unsigned int n = 0;
  ASSERT_EQ(VynXelo::getCounter(1, 6, &n), 0);
  EXPECT_EQ(n, 123456u);
  EXPECT_EQ(VynXelo::read(1, 9, &v), -1);  // an XB-16 has 8 inputs
  // An XB-16 has four outputs of each kind, so 5 is the first number refused for both.
  EXPECT_EQ(VynXelo::write(1, 5, true), -1);
  EXPECT_EQ(VynXelo::write(1, 5, 1.0f), -1);
  // While the modes are being resent, reads are refused.
  VynXelo::ioDev[0].uiModeDirty = true;
  EXPECT_EQ(VynXelo::read(1, 5, &b), -1);
}

TEST_F(XeloEngine, Xb34PointsSplitAcrossTheHalves) {
  ASSERT_EQ(mapXb34(), 1);
  cycleFor(1100);
  // Digital outputs are split five and five: output 5 is bit 4 of the primary (0x10) and output 6
  // is bit 0 of the secondary (0x01).
  ASSERT_EQ(VynXelo::write(1, 6, true), 0);
  ASSERT_EQ(VynXelo::write(1, 5, true), 0);
  // Analog outputs are split four and four, so number 5 is the first one of the secondary. Numbers
  // 11 and 9 below are the first beyond both halves together.
  ASSERT_EQ(VynXelo::write(1, 5, 10.0f), 0);
  cycleFor(100);
  EXPECT_EQ(sim("b", 0).dout, 0x10);
  EXPECT_EQ(sim("b", 1).dout, 0x01);
  EXPECT_EQ(sim("b", 1).ao[0], 4095);
  EXPECT_EQ(VynXelo::write(1, 11, true), -1);
  EXPECT_EQ(VynXelo::write(1, 9, 1.0f), -1);
  unsigned char row, idx;
  // The primary takes the first eight analog inputs, so 9 gives the secondary's row, 2, and index
  // 9 - 8 = 1.
  ASSERT_EQ(VynXelo::getDevInfoAndIoIdx(1, 9, IO_AI, &row, &idx), 0);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(VynXelo::getDevInfoAndIoIdx(1, 0, IoType(4), &row, &idx), -1);
  EXPECT_EQ(VynXelo::getDevInfoAndIoIdx(1, 0, IO_AI, nullptr, &idx), -1);
}

TEST_F(XeloEngine, ChangedDefaultSendsBothMessagesOnceWithPollingStoppedAround) {
  ASSERT_EQ(mapXb16(), 1);
  cycleFor(200);
  ASSERT_EQ(sim("a").defaultsWritten, 1);
  DefOutputParam_t p{};
  // Starts from the stored values, so that only the fields set below differ from what the module
  // already has.
  ASSERT_EQ(VynXelo::getDefaultOutputParam(1, &p), 0);
  p.enableStartupDefaults = 1;
  p.startupTimeout = 15;
  p.commLossTimeout = 8;  // not enabled: sent as 0
  p.aoDefaults[2] = 5.0f;
  // Bits 0 and 3, which are outputs 1 and 4.
  p.doDefaults = 0x09;
  ASSERT_EQ(VynXelo::setDefaultOutputParam(1, &p), 0);
  DefOutputParam_t q{};
  // The third argument carries the values for a second half, which an XB-16 does not have.
  EXPECT_EQ(VynXelo::setDefaultOutputParam(1, &p, &q), -1);  // not an XB-34
  int disables = driver.disables.load();
  cycleFor(200);
  EXPECT_EQ(sim("a").defaultsWritten, 2);
  EXPECT_EQ(sim("a").startupTimeout, 15);
  EXPECT_EQ(sim("a").commLossTimeout, 0);
  EXPECT_EQ(sim("a").aoDefaults[2], 2047);
  EXPECT_EQ(sim("a").doDefaults, 0x09);
  // Exactly one more disable shows that both messages went out within a single stop of polling.
  EXPECT_EQ(driver.disables.load(), disables + 1);
  EXPECT_TRUE(sim("a").polled);  // enabled again
}

TEST_F(XeloEngine, FailedOutputWriteIsRetriedNextCycle) {
  ASSERT_EQ(mapXb16(), 1);
  cycleFor(200);
  ASSERT_EQ(VynXelo::write(1, 1, true), 0);
  driver.failCommand = ovrl::CMD_SEND_REQUEST;
  cycleFor(50);
  EXPECT_EQ(sim("a").dout, 0);
  // writtenDo follows what the module has accepted, not what was asked for. After a failed send it
  // still differs from the wanted state, so the next pass sends again.
  EXPECT_EQ(VynXelo::ioData[0].writtenDo, 0);
  driver.failCommand = 0;
  cycleFor(50);
  EXPECT_EQ(sim("a").dout, 1);
}

TEST_F(XeloEngine, ReportsWithABadAddressAreIgnored) {
  unsigned char r[56] = {0};
  // 0 and 17 are the values just below and just above the valid addresses. Such a report gives 0,
  // while a null pointer is an error and gives -1.
  r[0] = 0;
  EXPECT_EQ(VynXelo::parseIoStatus(r), 0);
  r[0] = 17;
  EXPECT_EQ(VynXelo::parseIoStatus(r), 0);
  EXPECT_EQ(VynXelo::parseIoStatus(nullptr), -1);
  for (auto& d : VynXelo::ioData) EXPECT_FALSE(d.valid);
}

// ---- lock order -----------------------------------------------------------

std::vector<std::pair<int, int>> violations;
// The handler is set as a plain function, which can capture nothing, so it leaves its findings in
// a vector at namespace scope.
void recordViolation(LockRank held, LockRank wanted) {
  violations.push_back({int(held), int(wanted)});
}

TEST(XeloLockOrder, ReversedOrderIsCaughtInDebugBuilds) {
  if (!LockOrder::CHECKED) GTEST_SKIP() << "the order is checked in debug builds only";
  violations.clear();
  // The handler is shared by the whole process. The previous one is kept and put back before the
  // final check.
  LockOrder::Handler previous = LockOrder::setHandler(&recordViolation);
  {
    // The permitted order: device, module, I/O data and last the bus driver's lock. Ranks have to
    // rise strictly from one lock to the next.
    RankedGuard d(VynXelo::xeloDev[0].lock);
    RankedGuard m(VynXelo::ioDev[0].lock);
    RankedGuard a(VynXelo::ioData[0].lock);
    RankedGuard r(ResApi::lock);
  }
  EXPECT_TRUE(violations.empty());
  {
    // Asking for a module lock (rank 2) while holding the driver's (rank 4) is recorded as {4, 2}.
    RankedGuard r(ResApi::lock);
    RankedGuard m(VynXelo::ioDev[0].lock);
  }
  {
    // Two locks of the same rank count as a violation too, even in row order, and give {2, 2}. No
    // code may therefore hold two module rows at once.
    RankedGuard m(VynXelo::ioDev[0].lock);
    RankedGuard m2(VynXelo::ioDev[1].lock);
  }
  LockOrder::setHandler(previous);
  EXPECT_EQ(violations, (std::vector<std::pair<int, int>>{{4, 2}, {2, 2}}));
}

}  // namespace
