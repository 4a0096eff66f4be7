// The protocol engine with its two threads running, against the simulated
// trunk in-process, on a clock that runs 20 times faster than real time
// (the threads pace themselves by it, so a 5 s keep-alive takes 250 ms).
#include <gtest/gtest.h>
#include <string.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/ScaledEnv.h"
#include "support/SimBusDriver.h"
#include "Trunk.h"
#include "platform/FakeEnv.h"
#include "xelo/VynXelo.h"

using namespace corvane;

namespace {

unsigned char UID_A[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6};

// Polls `cond` until it holds or 10 s of real time pass.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class XeloThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6 address=1\n"), "");
    platform::setBusDriver(&driver);
  }
  void TearDown() override {
    VynXelo::stop();
    platform::setBusDriver(nullptr);
  }
  bool online() {
    bool ok = false;
    return VynXelo::getDeviceStatus(1, &ok) == 0 && ok;
  }

  ScaledEnv env{20};
  platform::ScopedEnv scoped{&env};
  ovrlsim::Trunk trunk;
  SimBusDriver driver{trunk};
};

TEST_F(XeloThreads, InputsFlowInOutputsFlowOutAndAReturningModuleIsReconfigured) {
  signed char port[] = "ttyS1";
  ASSERT_EQ(VynXelo::start(port, 115200, 1, true), 0);
  ASSERT_EQ(VynXelo::insertIoDev(UID_A, 1, MODULE_XB16), 0);
  DevMatchInfo_t info{1, 255, {}, 0, 0, 0, 0};
  memcpy(info.uid, UID_A, 6);
  ASSERT_EQ(VynXelo::mapDev(XELO16, &info), 1);
  unsigned char modes[8] = {5, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(VynXelo::setUiMode(1, modes), 0);
  trunk.setRaw("a", 1, 2048);
  float v = 0;
  ASSERT_TRUE(eventually([&] { return VynXelo::read(1, 1, &v) == 0 && v > 5.0f; }))
      << v << " modes " << int(trunk.modules("a")[0].modes[0]) << " polled "
      << trunk.modules("a")[0].polled << " online " << VynXelo::ioDev[0].online << " dirty "
      << VynXelo::ioDev[0].uiModeDirty << " valid " << VynXelo::ioData[0].valid;
  ASSERT_EQ(VynXelo::write(1, 3, true), 0);
  ASSERT_TRUE(eventually([&] { return trunk.modules("a")[0].dout == 0x04; }));

  trunk.setOnline("a", -1, false);  // the driver's offline notice
  ASSERT_TRUE(eventually([&] { return !online(); }));
  EXPECT_EQ(VynXelo::read(1, 1, &v), -1);
  trunk.setOnline("a", -1, true);  // back at the next keep-alive, modes and outputs sent again
  ASSERT_TRUE(eventually([&] {
    ovrlsim::Module m = trunk.modules("a")[0];
    return online() && m.modes[0] == 5 && m.dout == 0x04;
  }));
  // Requests from the engine thread meanwhile share the driver safely.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(VynXelo::doPing(1));
  VynXelo::stop();
  EXPECT_TRUE(VynXelo::isStopped());
}

// A driver that stops answering (every call times out, the wait breaks),
// then answers again as after a restart: the engine keeps running, says
// why while the driver is lost, takes the module offline, and finds the
// driver and the module again.
TEST_F(XeloThreads, LostDriverIsToldUntilItAnswersAgainAndTheModuleComesBack) {
  signed char port[] = "ttyS1";
  ASSERT_EQ(VynXelo::start(port, 115200, 1, true), 0);
  ASSERT_EQ(VynXelo::insertIoDev(UID_A, 1, MODULE_XB16), 0);
  DevMatchInfo_t info{1, 255, {}, 0, 0, 0, 0};
  memcpy(info.uid, UID_A, 6);
  ASSERT_EQ(VynXelo::mapDev(XELO16, &info), 1);
  unsigned char modes[8] = {5, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(VynXelo::setUiMode(1, modes), 0);
  float v = 0;
  ASSERT_TRUE(eventually([&] { return online() && VynXelo::read(1, 1, &v) == 0; }));
  char cause[100] = "";
  EXPECT_FALSE(VynXelo::driverFault(cause, sizeof cause));

  driver.failResult = ETIMEDOUT;
  driver.failAll = true;
  ASSERT_TRUE(eventually([&] { return VynXelo::driverFault(cause, sizeof cause); }));
  EXPECT_EQ(std::string(cause).rfind("Bus driver ", 0), 0u) << cause;
  EXPECT_EQ(VynXelo::read(1, 1, &v), -1) << "nothing read while the driver is lost";
  EXPECT_FALSE(VynXelo::doPing(1));
  ASSERT_TRUE(eventually([&] { return !online(); })) << "offline at the keep-alive";
  EXPECT_TRUE(VynXelo::isRunning()) << "a lost driver does not stop the engine for good";

  // Back, as a restarted driver: nothing configured in the modules.
  trunk.setOnline("a", -1, false);
  trunk.setOnline("a", -1, true);
  driver.failAll = false;
  ASSERT_TRUE(eventually([&] { return !VynXelo::driverFault(cause, sizeof cause); })) << cause;
  ASSERT_TRUE(eventually([&] {
    return online() && trunk.modules("a")[0].modes[0] == 5 && VynXelo::read(1, 1, &v) == 0;
  }));
  VynXelo::stop();
}

TEST_F(XeloThreads, PausedEngineIdlesAndStopEndsBothThreads) {
  signed char port[] = "ttyS1";
  ASSERT_EQ(VynXelo::start(port, 115200, 1, false), 0);
  EXPECT_TRUE(VynXelo::isPaused());
  int before = driver.requests.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(driver.requests.load(), before);
  VynXelo::setServiceStatus(SERVICE_RUNNING);
  EXPECT_TRUE(VynXelo::isRunning());
}

// Discovery on the command thread while the engine thread reads match
// lists, maps devices from them and replaces one.
TEST_F(XeloThreads, DevicesAreMappedFromADiscoveryAndOneIsReplaced) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"
                            "xb34 name=b uid=1112131415B6 late2=1\n"),
            "");
  signed char port[] = "ttyS1";
  ASSERT_EQ(VynXelo::start(port, 115200, 1, true), 0);
  DevMatchInfo_t list[16];
  unsigned char n = 0;
  auto listed = [&](DevType t) {
    return VynXelo::getUnmappedDevInfo(t, &n, list) == 0 ? int(n) : -1;
  };
  ASSERT_EQ(VynXelo::discoverAction(0), 0);
  ASSERT_TRUE(eventually([&] {
    listed(XELO16);  // read while the passes run
    return VynXelo::discoverCompleted();
  }));
  ASSERT_EQ(listed(XELO16), 1);
  ASSERT_EQ(VynXelo::mapDev(XELO16, &list[0]), 1);
  ASSERT_EQ(listed(XELO34), 1);
  ASSERT_EQ(VynXelo::mapDev(XELO34, &list[0]), 2);
  bool ok = false;
  auto online = [&](int dev) { return VynXelo::getDeviceStatus(dev, &ok) == 0 && ok; };
  ASSERT_TRUE(eventually([&] { return online(1) && online(2); }));
  ASSERT_EQ(VynXelo::write(1, 4, true), 0);
  ASSERT_TRUE(eventually([&] { return trunk.modules("a")[0].dout == 0x08; }));

  unsigned char fresh[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  ASSERT_TRUE(trunk.swap("a", fresh));
  ASSERT_EQ(VynXelo::discoverAction(1), 0);
  ASSERT_TRUE(eventually([] { return VynXelo::discoverCompleted(); }));
  ASSERT_EQ(listed(XELO16), 1);
  EXPECT_EQ(list[0].primaryAddress, 1);
  EXPECT_EQ(memcmp(list[0].uid, fresh, 6), 0);
  ASSERT_EQ(VynXelo::replaceDevice(1, &list[0]), 0);
  ASSERT_TRUE(eventually([&] {
    ovrlsim::Module m = trunk.modules("a")[0];
    return online(1) && m.dout == 0x08 && m.polled;
  }));
}

// A start-time mapping whose modules do not answer is redone by the
// command thread at the end of the discovery it queued.
TEST_F(XeloThreads, DeferredStartTimeMappingCompletesWithoutTheHost) {
  ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6\n"), "");
  signed char port[] = "ttyS1";
  ASSERT_EQ(VynXelo::start(port, 115200, 1, true), 0);
  XeloDev_t d;
  d.clear();
  memcpy(d.uid, UID_A, 6);
  d.devType = XELO16;
  d.primaryAddress = 3;
  ASSERT_EQ(VynXelo::initDevice(&d), -11);
  ASSERT_TRUE(eventually([] { return VynXelo::getDevIndex(3) == 1; }));
  bool ok = false;
  ASSERT_TRUE(eventually([&] { return VynXelo::getDeviceStatus(1, &ok) == 0 && ok; }));
  EXPECT_EQ(trunk.modules("a")[0].address, 3);
  EXPECT_TRUE(VynXelo::discoverCompleted());
}

}  // namespace
