// The remote I/O service: the cookie with each of its fault causes, the
// start and stop of the protocol engine with the cookie's port, the one
// service rule, enable and logLevel while the application runs, and the
// clamped timeouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/Env.h"
#include "support/MakeBlock.h"
#include "support/XeloAppFixture.h"
#include "xelo/XeloLog.h"

namespace {

using namespace corvane;

// The engine is started by the service here, not by the fixture.
class XeloServiceComponent : public testing_support::XeloAppFixture {
 protected:
  void SetUp() override {
    XeloAppFixture::SetUp();
    // Each test begins with a stopped engine, so whatever runs later was started by the service
    // under test.
    VynXelo::stop();
    // A known name other than "Xelo" goes in first, so the later check of the log's name can pass
    // only if it was changed after this point.
    xeloLog().setName("Default");
  }
  void TearDown() override {
    xeloLog().setName("Default");
    xeloLog().setLevel(4);
    XeloAppFixture::TearDown();
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the call returns. Nothing is added: a line feed is there only if the caller gives one.
  static void writeCookie(const std::string& text) { std::ofstream(XeloService::COOKIE) << text; }
  // Polls `cond` on the real clock for up to 10 s.
  template <class F>
  static bool eventuallyTrue(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so it runs at least once, and one that already
    // holds returns without a sleep. It may run many times, so its side effects must bear
    // repeating.
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(XeloServiceComponent, CookieGivesTrunkAndPortOrExactlyOneFaultCause) {
  const std::string fail = "Failed to get the COM port name and Trunk number - ";
  struct Case {
    const char* name;
    std::function<void()> make;
    int result;
    int trunk;
    std::string port;
    std::string cause;
  } cases[] = {
      {"digit, comma, port", [] { writeCookie("2,/dev/ttyS3\n"); }, 0, 2, "/dev/ttyS3\n", ""},
      {"no line feed", [] { writeCookie("7,ser1"); }, 0, 7, "ser1", ""},
      {"not a digit reads as 0", [] { writeCookie("x,ser1\n"); }, 0, 0, "ser1\n", ""},
      {"port cut to 32", [] { writeCookie("1," + std::string(40, 'p')); }, 0, 1, std::string(32, 'p'), ""},
      {"two digits", [] { writeCookie("12,ttyS3\n"); }, -1, 1, "", "invalid cookie content"},
      {"one character", [] { writeCookie("1"); }, -1, 1, "", "invalid cookie content"},
      {"missing", [] {}, -1, 1, "", "missing cookie"},
      {"dangling link", [] { ASSERT_EQ(symlink("gone", XeloService::COOKIE), 0); }, -1, 1, "", "failed to open cookie"},
      {"empty", [] { writeCookie(""); }, -1, 1, "", "failed to read cookie"},
      {"a folder", [] { ASSERT_EQ(mkdir(XeloService::COOKIE, 0755), 0); }, -1, 1, "", "failed to read cookie"},
      // Not regular files: refused at once, never waited on or read.
      {"a FIFO", [] { ASSERT_EQ(mkfifo(XeloService::COOKIE, 0600), 0); }, -1, 1, "", "failed to read cookie"},
      {"a link to a device", [] { ASSERT_EQ(symlink("/dev/zero", XeloService::COOKIE), 0); }, -1, 1, "",
       "failed to read cookie"},
      {"a link to a file", [] {
         writeCookie("3,ttyS9\n");
         // The link's target counts from the link's own folder, rename's from the working
         // directory: the two agree only while the cookie lies in the working directory.
         ASSERT_EQ(rename(XeloService::COOKIE, "cookie.real"), 0);
         ASSERT_EQ(symlink("cookie.real", XeloService::COOKIE), 0);
       }, 0, 3, "ttyS9\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row: the failing rows expect trunk 1 and an empty port, which a value
    // left from the row before would upset.
    std::unique_ptr<XeloService> s = testing_support::make<XeloService>();
    // The row before may have left a file, link, FIFO or folder. unlink takes all but the folder
    // and rmdir takes that, so one of the two calls fails and its result is ignored. A link goes
    // without its target.
    unlink(XeloService::COOKIE);
    rmdir(XeloService::COOKIE);
    c.make();
    EXPECT_EQ(s->checkCookie(), c.result);
    EXPECT_EQ(s->getTrunk(), c.trunk);
    EXPECT_EQ(text(s->getComPort()), c.port);
    EXPECT_EQ(s->getFault(), true) << "fault stays until a start succeeds";
    // A good cookie leaves the cause empty, while "12,ttyS3\n" gives the prefix followed by
    // "invalid cookie content". "OK" comes only with a start.
    EXPECT_EQ(text(s->getFaultCause()), c.cause.empty() ? "" : fail + c.cause);
  }
}

TEST_F(XeloServiceComponent, StartRunsTheEngineWithTheCookiesPortAndStopEndsIt) {
  // The engine's threads run here, on the real clock.
  platform::ScopedEnv real{&platform::defaultEnv()};
  writeCookie("1,ttyS5\n");
  auto& s = make<XeloService>(app, "xelo");
  s.setLogLevel(3);
  // With the application not running, the first setEnable(false) below must leave the engine
  // running.
  app.running = false;
  s.start();
  EXPECT_FALSE(s.getFault());
  EXPECT_EQ(text(s.getFaultCause()), "OK");
  EXPECT_TRUE(VynXelo::isRunning());
  EXPECT_EQ(trunk.paramName(), "ttyS5\n") << "the port as the cookie gives it";
  EXPECT_EQ(trunk.paramValue(), 115200u);
  EXPECT_STREQ(XeloService::xeloLog.name(), "Xelo");
  EXPECT_EQ(XeloService::xeloLog.level(), 3);

  // enable and logLevel act only while the application runs.
  s.setEnable(false);
  EXPECT_TRUE(VynXelo::isRunning());
  app.running = true;
  // Going to true first makes the false that follows a real change, whatever the earlier call
  // stored.
  s.setEnable(true);
  s.setEnable(false);
  EXPECT_TRUE(VynXelo::isPaused());
  s.setEnable(true);
  EXPECT_TRUE(VynXelo::isRunning());
  s.setLogLevel(1);
  EXPECT_EQ(XeloService::xeloLog.level(), 1);

  s.stop();
  EXPECT_TRUE(VynXelo::isStopped());
}

TEST_F(XeloServiceComponent, ALostDriverShowsInTheFaultWhileItLastsAndStopStillEndsTheEngine) {
  platform::ScopedEnv real{&platform::defaultEnv()};
  writeCookie("1,ttyS5\n");
  auto& s = make<XeloService>(app, "xelo");
  s.start();
  ASSERT_FALSE(s.getFault());
  EXPECT_FALSE(s.work()) << "never asks for more free time";

  // The error is chosen before the failures are switched on, so the first failing call already
  // reports a timeout.
  driver.failResult = ETIMEDOUT;
  driver.failAll = true;
  VynXelo::disablePoll();  // any call finds it out
  ASSERT_TRUE(VynXelo::driverLost());
  s.work();
  EXPECT_TRUE(s.getFault());
  // rfind from position 0 tests the start of the text only; what follows the colon is left open.
  EXPECT_EQ(text(s.getFaultCause()).rfind("Bus driver does not answer: ", 0), 0u) << text(s.getFaultCause());
  driver.failResult = ECONNREFUSED;  // gone: the cause follows
  // work() is called inside the condition because the cause is renewed there, and the new error
  // may take several rounds to show.
  ASSERT_TRUE(eventuallyTrue([&] {
    s.work();
    return text(s.getFaultCause()).rfind("Bus driver is not running: ", 0) == 0;
  })) << text(s.getFaultCause());

  driver.failAll = false;
  // This wait does not call work(): the engine finds the driver again by itself, and the one
  // work() after it then clears the service's fault.
  ASSERT_TRUE(eventuallyTrue([] { return !VynXelo::driverLost(); }));
  s.work();
  EXPECT_FALSE(s.getFault());
  EXPECT_EQ(text(s.getFaultCause()), "OK");

  driver.failAll = true;
  VynXelo::disablePoll();  // any call finds it out
  ASSERT_TRUE(VynXelo::driverLost());
  s.work();
  ASSERT_TRUE(s.getFault());
  s.stop();
  EXPECT_TRUE(VynXelo::isStopped()) << "a fault of the running engine does not keep it from stopping";
}

TEST_F(XeloServiceComponent, FailuresLeaveTheEngineStoppedWithTheirCause) {
  writeCookie("1,ttyS5\n");
  auto& s = make<XeloService>(app, "xelo");
  {
    // Another instance exists (outside the application).
    std::unique_ptr<XeloService> other = testing_support::make<XeloService>();
    // The other instance lives only to the end of this block, so the next start gets past the one
    // service rule and fails at the driver instead.
    s.start();
    EXPECT_TRUE(s.getFault());
    EXPECT_EQ(text(s.getFaultCause()), "Only one XeloService is allowed in VYN app.");
  }
  driver.failOpen = true;
  s.start();
  EXPECT_TRUE(s.getFault());
  EXPECT_EQ(text(s.getFaultCause()), "Failed to start service.");
  // In fault, stop leaves the engine alone and says nothing.
  s.stop();
  EXPECT_EQ(countLog("XeloService stopped"), 0);
  // A disabled service faults nothing and leaves the engine paused.
  driver.failOpen = false;
  s.setEnable(false);
  s.start();
  EXPECT_FALSE(s.getFault());
  EXPECT_EQ(countLog("XeloService is disabled"), 1);
  EXPECT_TRUE(VynXelo::isPaused());
  // The last start succeeded, so there is no fault and this stop does reach the paused engine.
  s.stop();
}

TEST_F(XeloServiceComponent, ApplicationHoldsOneServiceTimeoutsAreClamped) {
  make<XeloService>(app, "xelo");
  EXPECT_TRUE(app.add(app, "second", XeloService::TYPE).isNull());
  auto& s = static_cast<XeloService&>(app.findComponent("xelo"));
  const struct {
    int given, stored;
  } cases[] = {{3, 8}, {8, 8}, {60, 60}, {900, 900}, {1000, 900}};
  for (auto c : cases) {
    s.setCommLossTimeout(c.given);
    s.setStartupTimeout(c.given);
    EXPECT_EQ(s.getCommLossTimeout(), c.stored) << c.given;
    EXPECT_EQ(s.getStartupTimeout(), c.stored) << c.given;
  }
}

}  // namespace
