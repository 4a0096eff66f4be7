// The real engine with an application file of its own: it loads the file,
// scans it and, on quit from the host, saves it back with the changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "core/App.h"
#include "support/AppFileText.h"

namespace {

using namespace vyntest;

constexpr int kTimeoutMs = 5000;

// App (scanPeriod 100), a services folder and a comm-loss block with a
// 7 s delay, whose delay is fed by a link from the App's scan period, so
// that every scan carries the period into it.
// `moreServices` go into the services folder after the three every
// application has.
std::string fixtureApp(const std::vector<std::string>& moreServices = {}) {
  using testing_support::comp;
  return testing_support::appFileText(
      {testing_support::servicesFolder(moreServices),
       comp(5, "loss", "core.comm", "CommLoss", R"({ "name": "commLossDelay", "value": 7 })")},
      testing_support::appProps("fixture", 100), {}, {testing_support::linkEntry("0.scanPeriod", "5.commLossDelay")});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The integer value of the property `name` in an application file's text.
long long propValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\"" + name + "\"");
  if (at == std::string::npos) return -1;
  const size_t value = text.find("\"value\"", at);
  if (value == std::string::npos) return -1;
  return std::strtoll(text.c_str() + text.find(':', value) + 1, nullptr, 10);
}

class FixtureAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(home_.error().empty()) << home_.error();
  }
  // Writes `text` as the home's app.vyn, owned by the engine's user.
  void writeAppFile(const std::string& text) { ASSERT_TRUE(home_.writeFile("app.vyn", text)); }
  // Opens a host client on the engine's device, which may take a moment
  // after the engine starts.
  void openClient() {
    int openErrno = 0;
    host::Result r = host::Result::DISCONNECTED;
    for (int attempt = 0; attempt < 50 && r != host::Result::OK; ++attempt) {
      r = host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client_, &openErrno);
      if (r != host::Result::OK) usleep(100000);
    }
    ASSERT_EQ(r, host::Result::OK) << "errno " << openErrno;
    calls_ = std::make_unique<host::EngineCalls>(*client_, kTimeoutMs);
  }
  // Reads `slots` of component `id` into `values`, asking again until the
  // device takes requests (once the application's communication service
  // has started).
  void readOnceAnswered(uint16_t id, const std::vector<uint8_t>& slots, std::vector<host::PropValue>& values) {
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
      values.clear();
      answered = calls_->read(id, slots, values).ok();
      if (!answered) usleep(100000);
    }
    ASSERT_TRUE(answered) << engine_.out();
  }
  EngineHome home_;
  EngineProcess engine_;
  std::unique_ptr<host::HostClient> client_;
  std::unique_ptr<host::EngineCalls> calls_;
};

TEST_F(FixtureAppTest, LoadsScansAndSavesOnQuit) {
  const std::string appFile = home_.dir() + "/app.vyn";
  ASSERT_NO_FATAL_FAILURE(writeAppFile(fixtureApp()));
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out();
  ASSERT_NO_FATAL_FAILURE(openClient());
  host::EngineCalls& calls = *calls_;

  // The file's values are in place: the fixture was loaded, not the default.
  std::vector<host::PropValue> values;
  ASSERT_NO_FATAL_FAILURE(readOnceAnswered(0, {static_cast<uint8_t>(core::App::SLOT_SCAN_PERIOD.id)}, values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.i, 100);
  uint16_t lossId = 0;
  ASSERT_TRUE(calls.componentId("loss", lossId).ok());
  EXPECT_EQ(lossId, 5);
  EXPECT_EQ(engine_.out().find("Cannot load app"), std::string::npos) << engine_.out();
  // The load says what it loaded: the App, the folder, three services, the block.
  EXPECT_TRUE(engine_.waitForOutput("][App] Loaded \"app.vyn\": 6 components, 1 link\n")) << engine_.out();

  // It scans: the link has carried the scan period into the block.
  auto delayNow = [&]() {
    std::vector<host::PropValue> v;
    return calls.read(lossId, {3}, v).ok() && v.size() == 1 ? v[0].value.i : -1;
  };
  EXPECT_EQ(delayNow(), 100);

  // A change from the host reaches the block at the next scan; then quit:
  // the file is saved with both values.
  host::Value period;
  period.typeId = core::VT_INT;
  period.i = 200;
  ASSERT_TRUE(calls.write(0, static_cast<uint8_t>(core::App::SLOT_SCAN_PERIOD.id), period).ok());
  int64_t delay = -1;
  for (int i = 0; i < 50 && delay != 200; ++i) {
    delay = delayNow();
    if (delay != 200) usleep(50000);
  }
  EXPECT_EQ(delay, 200);
  host::Value none;
  ASSERT_TRUE(calls.invoke(0, static_cast<uint8_t>(core::App::SLOT_QUIT.id), none).ok());
  ASSERT_TRUE(engine_.waitForOutput("Total Time")) << engine_.out();
  const std::string saved = readFile(appFile);
  EXPECT_EQ(propValue(saved, "scanPeriod"), 200) << saved;
  EXPECT_EQ(propValue(saved, "commLossDelay"), 200);
  EXPECT_NE(saved.find("5.commLossDelay"), std::string::npos) << "the link is saved";
  EXPECT_NE(saved.find("\"fixture\""), std::string::npos);
  EXPECT_EQ(access((home_.dir() + "/app.bak").c_str(), F_OK), 0) << "the loaded file is kept as the backup";
  EXPECT_TRUE(engine_.running()) << "the endpoint stays up after quit";
  engine_.signal(SIGTERM);
  engine_.waitForExit();
}

// Regression: a second remote I/O service in the file made the load fail
// and the default application ran, without any of the building's control.
// The file loads: both services are in fault with their cause, and the
// rest of the application scans.
TEST_F(FixtureAppTest, TwoRemoteIoServicesAreBothInFaultAndTheRestRuns) {
  using testing_support::comp;
  ASSERT_NO_FATAL_FAILURE(writeAppFile(fixtureApp({comp(6, "XeloService", "corvane.xelo", "XeloService"),
                                                   comp(7, "XeloService2", "corvane.xelo", "XeloService")})));
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForOutput("][App] Loaded \"app.vyn\": 8 components, 1 link\n")) << engine_.out();
  EXPECT_EQ(engine_.out().find("Cannot load app"), std::string::npos) << engine_.out();

  ASSERT_NO_FATAL_FAILURE(openClient());
  host::EngineCalls& calls = *calls_;
  std::vector<host::PropValue> values;
  ASSERT_NO_FATAL_FAILURE(readOnceAnswered(5, {3}, values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.i, 100) << "the link carried the scan period: the application scans";
  for (uint16_t id : {6, 7}) {
    SCOPED_TRACE(id);
    values.clear();
    ASSERT_TRUE(calls.read(id, {6, 7}, values).ok());  // fault, faultCause
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value.i, 1);
    const std::string cause(values[1].value.bytes.begin(), values[1].value.bytes.end());
    EXPECT_EQ(cause.substr(0, cause.find('\0')), "Only one XeloService is allowed in VYN app.");
  }
  engine_.signal(SIGTERM);
  engine_.waitForExit();
}

// Regression: a mods file that did not parse made the engine run the
// default application. The application file runs, and the bad journal is
// set aside with a line saying why.
TEST_F(FixtureAppTest, AModsFileThatDoesNotParseIsSetAsideAndTheApplicationRuns) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(fixtureApp()));
  {
    std::ofstream out(home_.dir() + "/mod.vyn");
    out << R"({"comps": [{"props": [{"name": "scanPeriod", "va)";
  }
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForOutput("][App] Loaded \"app.vyn\": 6 components, 1 link\n")) << engine_.out();
  EXPECT_NE(engine_.out().find("][App] mod.vyn does not load (wrong value): set aside as mod.bad"), std::string::npos)
      << engine_.out();
  EXPECT_EQ(engine_.out().find("Cannot load app"), std::string::npos) << engine_.out();
  EXPECT_EQ(access((home_.dir() + "/mod.vyn").c_str(), F_OK), -1);
  EXPECT_EQ(access((home_.dir() + "/mod.bad").c_str(), F_OK), 0);
  engine_.signal(SIGTERM);
  engine_.waitForExit();
}

// The other services an application holds once, each twice in the file:
// the application loads, scans, answers the host and stops in order.
TEST_F(FixtureAppTest, EveryOtherOneOnlyServiceTwiceStillRunsTheApplication) {
  using testing_support::comp;
  ASSERT_NO_FATAL_FAILURE(writeAppFile(fixtureApp({comp(6, "PlatformService2", "core.sys", "PlatformService"),
                                                   comp(7, "CommService2", "core.comm", "CommService"),
                                                   comp(8, "ModService2", "core.sys", "ModService"),
                                                   comp(9, "Time", "control.timing", "CurrentTime"),
                                                   comp(10, "Time2", "control.timing", "CurrentTime")})));
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForOutput("][App] Loaded \"app.vyn\": 11 components, 1 link\n")) << engine_.out();
  for (const char* line : {"component 6 \"PlatformService2\" is a second core.sys::PlatformService",
                           "component 7 \"CommService2\" is a second core.comm::CommService",
                           "component 8 \"ModService2\" is a second core.sys::ModService",
                           "component 10 \"Time2\" is a second control.timing::CurrentTime"}) {
    EXPECT_NE(engine_.out().find(line), std::string::npos) << line << "\n" << engine_.out();
  }

  ASSERT_NO_FATAL_FAILURE(openClient());
  std::vector<host::PropValue> values;
  ASSERT_NO_FATAL_FAILURE(readOnceAnswered(5, {3}, values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.i, 100) << "the link carried the scan period: the application scans";
  client_.reset();
  ASSERT_TRUE(engine_.signal(SIGTERM));
  ASSERT_TRUE(engine_.waitForExit());
  EXPECT_TRUE(engine_.exitedNormally());
  EXPECT_EQ(engine_.exitCode(), SIGTERM) << engine_.err();
}

}  // namespace
