// Remote I/O in the real engine against the real ovrlsim, commissioned
// with vynctl as a person would: discover two modules, match a device to
// each, read simulated inputs through points, see outputs reach the
// module, take a module offline and back, replace a module by one with
// another UID, and restart the engine with the mapping kept.
//
// Every wait polls with a deadline; the one long wait is the engine's
// keep-alive (5 s) that brings a silent module back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "support/AppFileText.h"
#include "support/DriverProxy.h"

namespace {

using namespace vyntest;
using Clock = std::chrono::steady_clock;

// Limit in milliseconds handed to EngineCalls in startEngine. It is separate from DEADLINE, which
// bounds the polling loops.
constexpr int kTimeoutMs = 5000;
constexpr milliseconds kPollPause{20};

// Component ids of the application below, and the slot ids they use.
enum : uint16_t { APP = 0, XELO_SERVICE = 5, D16 = 6, AI = 7, DOUT = 8, D34 = 9, AI34 = 10 };
constexpr uint8_t APP_SCAN_PERIOD = 5;
constexpr uint8_t SERVICE_FAULT = 6;
constexpr uint8_t DEVICE_STATUS = 2;
constexpr uint8_t POINT_STATUS = 2;
constexpr uint8_t AI_OUT = 4;
constexpr int DOWN = 0x04;
constexpr int STALE = 0x10;

// A remote I/O service, an XB-16 device with an analog input on input 1
// (voltage) and a digital output on output 2, and an XB-34 device with an
// analog input on input 9 (the secondary half's first), none matched yet.
using testing_support::comp;

// The application "remote" (scan period 50 ms): the services with the
// remote I/O service, then `devices`.
std::string remoteApp(const std::vector<std::string>& devices) {
  std::vector<std::string> children = {
      testing_support::servicesFolder({comp(XELO_SERVICE, "XeloService", "corvane.xelo", "XeloService")})};
  children.insert(children.end(), devices.begin(), devices.end());
  return testing_support::appFileText(children, testing_support::appProps("remote", 50), {"corvane.xelo"});
}

const char* kAnalogVoltage = R"({ "name": "mode", "value": 5 })";

std::string pointIndex(int index) { return R"({ "name": "pointIndex", "value": )" + std::to_string(index) + " }"; }

const std::string kApp = remoteApp(
    {comp(D16, "d16", "corvane.xelo", "Xelo16Device", "",
          comp(AI, "ai", "corvane.xelo", "XeloAnalogInput", pointIndex(1) + ", " + kAnalogVoltage) + ", " +
              comp(DOUT, "do", "corvane.xelo", "XeloDigitalOutput", pointIndex(2))),
     comp(D34, "d34", "corvane.xelo", "Xelo34Device", "",
          comp(AI34, "ai", "corvane.xelo", "XeloAnalogInput", pointIndex(9) + ", " + kAnalogVoltage))});

class XeloRemoteIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    // A skip in SetUp leaves out the test body, but TearDown still runs; it copes because the
    // engine isn't running and sim_ is still -1.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(home_.error().empty()) << home_.error();
    trunkDevice_ = home_.dir() + "/ovrl1";
    // No addresses are given here; the match steps of the test report the one a module ends up
    // with.
    writeFile("trunk.conf",
              "xb16 name=a uid=0102030405A6 version=2.3\n"
              "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5\n");
    // The cookie names trunk 1 and its port. The trunk number agrees with the device path ovrl1
    // above, and the second test removes this file to provoke the fault.
    writeFile("enableXelo", "1,ttyS1\n");
    writeFile("app.vyn", kApp);
    sim_ = fork();
    if (sim_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(OVRLSIM_PATH, OVRLSIM_PATH, "--device", trunkDevice_.c_str(), "serve",
            (home_.dir() + "/trunk.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat st;
    ASSERT_TRUE(eventually([&] { return stat((trunkDevice_ + ".ctl").c_str(), &st) == 0; }));
    // Has to be set before startEngine, since a process takes its environment when it starts.
    setenv("VYN_OVRL", (home_.dir() + "/ovrl%d").c_str(), 1);
  }

  void TearDown() override {
    client_.reset();
    if (engine_.running()) {
      // A test that ended early may leave the engine running. Nothing saved matters any more, so
      // it is killed rather than stopped in order as stopEngine does.
      engine_.signal(SIGKILL);
      engine_.waitForExit();
    }
    unsetenv("VYN_OVRL");
    // sim_ stays -1 when SetUp skipped or failed before the fork, and then there is no server to
    // stop.
    if (sim_ > 0) {
      sim({"stop"});
      int status;
      if (!eventually([&] { return waitpid(sim_, &status, WNOHANG) == sim_; })) {
        kill(sim_, SIGKILL);
        waitpid(sim_, &status, 0);
      }
    }
  }

  void writeFile(const std::string& name, const std::string& text) { ASSERT_TRUE(home_.writeFile(name, text)); }

  // Used for the first start and again for the restart. It returns once the device opens, the
  // application answers and the remote I/O service reports no fault, so tests can read points
  // straight away.
  void startEngine() {
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out() << engine_.err();
    const auto deadline = Clock::now() + DEADLINE;
    int openErrno = 0;
    // The device may not be ready to open when the output line appears, so opening is retried
    // until DEADLINE, keeping the last errno for the message.
    while (host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client_, &openErrno) !=
           host::Result::OK) {
      ASSERT_LT(Clock::now(), deadline) << "cannot open the device, errno " << openErrno;
      std::this_thread::sleep_for(kPollPause);
    }
    calls_ = std::make_unique<host::EngineCalls>(*client_, kTimeoutMs);
    // 50 is the scanPeriod set in kApp, so reading it shows that the application file was loaded
    // and that requests are answered.
    ASSERT_TRUE(eventually([&] { return read(APP, APP_SCAN_PERIOD).i == 50; })) << engine_.out();
    EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
    ASSERT_TRUE(eventually([&] { return read(XELO_SERVICE, SERVICE_FAULT).i == 0; })) << engine_.out();
  }

  // SIGTERM gives the engine the chance to write pending changes, which the restart step depends
  // on. calls_ was built on the client released here, so read() must not be used until startEngine
  // has made both anew.
  void stopEngine() {
    client_.reset();
    ASSERT_TRUE(engine_.signal(SIGTERM));
    ASSERT_TRUE(engine_.waitForExit());
  }

  // A failed request yields an empty Value instead of a test failure, which lets the polling loops
  // simply try again.
  host::Value read(uint16_t comp, uint8_t slot) {
    std::vector<host::PropValue> values;
    const host::Outcome o = calls_->read(comp, {slot}, values);
    return o.ok() && values.size() == 1 ? values[0].value : host::Value{};
  }

  // The engine's device and a cache directory inside the home are passed through the environment,
  // so runs share nothing with a vynctl cache elsewhere on the machine.
  int vynctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    return runTool(VYN_CTL_PATH, args, out,
                   "VYN_DEV='" + home_.devicePath() + "' VYN_CACHE_DIR='" + home_.dir() + "/cache'");
  }
  int sim(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--device", trunkDevice_});
    return runTool(OVRLSIM_PATH, args, out);
  }
  // ovrlsim's JSON of one device's modules.
  std::string show(const char* name) {
    // Each call runs the tool once. Conditions that must hold at the same moment should be checked
    // on one returned text, not on two calls.
    std::string out;
    EXPECT_EQ(sim({"--json", "show", name}, &out), 0) << out;
    return out;
  }

  // The condition is checked before the deadline, so it is tried at least once and again after the
  // last pause.
  template <class F>
  bool eventually(F done) {
    const auto deadline = Clock::now() + DEADLINE;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // The engine's output is collected while waiting, so it doesn't pile up during a long poll
      // and is there for the failure messages.
      if (engine_.running()) engine_.drainOutput();
      std::this_thread::sleep_for(kPollPause);
    }
    return true;
  }

  double aiVolts(uint16_t point) { return read(point, AI_OUT).d; }
  bool pointUp(uint16_t point) { return read(point, POINT_STATUS).i == 0; }

  // Members are destroyed in reverse order: the calls before the client they use, the client
  // before the engine, and the home directory's object last.
  EngineHome home_;
  EngineProcess engine_;
  std::string trunkDevice_;
  pid_t sim_ = -1;
  std::unique_ptr<host::HostClient> client_;
  std::unique_ptr<host::EngineCalls> calls_;
};

// One long scenario in which each stage starts from the state the previous one left: the matches,
// the input values and the output written once. Steps can't be reordered or taken out singly.
TEST_F(XeloRemoteIoTest, CommissionedWithVynctlInputsAndOutputsFlowThroughOfflineReplacementAndRestart) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  std::string out;

  // Discover: both modules are listed, unmapped, and the devices are not matched.
  ASSERT_EQ(vynctl({"discover", "d16"}, &out), 0) << out;
  EXPECT_NE(out.find("0102030405A6  XB-16  2.3"), std::string::npos) << out;
  // The XB-34 is listed as one module with the versions of both halves joined by a semicolon, from
  // version and version2 in trunk.conf.
  EXPECT_NE(out.find("1112131415B6  XB-34  1.4;1.5"), std::string::npos) << out;
  EXPECT_NE(out.find("(unmapped)"), std::string::npos) << out;
  EXPECT_NE(out.find("not matched: XB-16 d16"), std::string::npos) << out;

  // Match as the host does, through matchInfo.
  ASSERT_EQ(vynctl({"match", "d16", "0102030405a6"}, &out), 0) << out;
  // The UID was typed with a lower-case "a6" and comes back in capitals, so the case of the
  // argument doesn't matter.
  EXPECT_NE(out.find("matched d16 to XB-16 0102030405A6 at address"), std::string::npos) << out;
  ASSERT_EQ(vynctl({"match", "d34", "1112131415B6"}, &out), 0) << out;
  EXPECT_NE(out.find("(firmware 1.4;1.5)"), std::string::npos) << out;
  // No module has this UID yet. After the swap further down the same command succeeds.
  EXPECT_EQ(vynctl({"match", "d16", "0A0B0C0D0E0F"}, &out), 3) << "not in the list: " << out;
  EXPECT_EQ(vynctl({"match", "d16", "0102030405A6", "--wink"}, &out), 3) << out;
  EXPECT_NE(out.find("d16 is matched to 0102030405A6 already (vynctl invoke d16 wink blinks it)"), std::string::npos)
      << out;

  // Inputs reach the points, outputs reach the module.
  ASSERT_EQ(sim({"set-input", "a", "1", "4095"}), 0);
  ASSERT_EQ(sim({"set-input", "b", "9", "2048"}), 0);
  EXPECT_TRUE(eventually([&] { return aiVolts(AI) == 10.0; })) << aiVolts(AI) << engine_.out();
  // Half scale: 10 V x 2048 / 4095 is about 5.001 V, hence the window from 4.9 to 5.1. Full scale
  // above can be compared exactly.
  EXPECT_TRUE(eventually([&] { return aiVolts(AI34) > 4.9 && aiVolts(AI34) < 5.1; })) << aiVolts(AI34);
  // The write goes to the point's "in" slot, and the engine carries it to the module. Output 2 is
  // bit 1 of the mask, so "do":2 is awaited.
  ASSERT_EQ(vynctl({"write", "d16/do", "in", "true"}, &out), 0) << out;
  EXPECT_TRUE(eventually([&] { return show("a").find("\"do\":2,") != std::string::npos; })) << show("a");
  ASSERT_EQ(vynctl({"modules"}, &out), 0) << out;
  EXPECT_NE(out.find("0102030405A6  XB-16  2.3        1        yes     d16"), std::string::npos) << out;
  EXPECT_NE(out.find("d34"), std::string::npos) << out;
  // With both devices matched, the mark that discover showed at the beginning must be gone.
  EXPECT_EQ(out.find("(unmapped)"), std::string::npos) << out;

  // Offline: the device and its points go down; back: modes and outputs are sent again.
  ASSERT_EQ(sim({"offline", "a"}), 0);
  EXPECT_TRUE(eventually([&] { return (read(AI, POINT_STATUS).i & DOWN) != 0; })) << read(AI, POINT_STATUS).i;
  // Read once without polling: when the point shows the bit, its device is expected to show it
  // already.
  EXPECT_NE(read(D16, DEVICE_STATUS).i & DOWN, 0);
  EXPECT_TRUE(pointUp(AI34)) << "the other device stays up";
  ASSERT_EQ(sim({"online", "a"}), 0);  // back as after a restart: nothing configured
  EXPECT_TRUE(eventually([&] { return pointUp(AI) && pointUp(DOUT); })) << engine_.out();
  // The module lost its configuration, and the test sends nothing itself. One text is fetched per
  // round, so the mode and the output are seen together.
  EXPECT_TRUE(eventually([&] {
    const std::string a = show("a");
    return a.find("\"modes\":[5,") != std::string::npos && a.find("\"do\":2,") != std::string::npos;
  })) << show("a");

  // Replacement: the module is exchanged for one with another UID.
  ASSERT_EQ(sim({"swap", "a", "0A0B0C0D0E0F"}), 0);
  // The list is made anew after the exchange, so that the new UID is in it before match asks for
  // it.
  ASSERT_EQ(vynctl({"discover", "d16"}, &out), 0) << out;
  EXPECT_NE(out.find("0A0B0C0D0E0F  XB-16"), std::string::npos) << out;
  ASSERT_EQ(vynctl({"match", "d16", "0A0B0C0D0E0F"}, &out), 0) << out;
  ASSERT_EQ(sim({"set-input", "a", "1", "2048"}), 0);
  // 2048 is used because the old module last read 4095: about 5 V can't be a leftover of its 10 V.
  EXPECT_TRUE(eventually([&] { return pointUp(AI) && aiVolts(AI) > 4.9 && aiVolts(AI) < 5.1; })) << engine_.out();
  // "do" was last written before the module went offline, so the value must have been kept by the
  // engine and sent to the replacement.
  EXPECT_TRUE(eventually([&] { return show("a").find("\"do\":2,") != std::string::npos; }))
      << "the output reached the new module: " << show("a");

  // Restart: the mapping comes back from the saved slots, no match needed.
  ASSERT_NO_FATAL_FAILURE(stopEngine());
  // Changed while the engine is down. A reading of 10 V afterwards must be fresh, as the last one
  // before the stop was about 5 V.
  ASSERT_EQ(sim({"set-input", "a", "1", "4095"}), 0);
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_TRUE(eventually([&] { return pointUp(AI) && aiVolts(AI) == 10.0; })) << engine_.out();
  EXPECT_TRUE(eventually([&] { return pointUp(AI34); }));
  ASSERT_EQ(vynctl({"modules"}, &out), 0) << out;
  // The replacement's UID is still known after the restart, although no match was run since.
  EXPECT_NE(out.find("0A0B0C0D0E0F  XB-16"), std::string::npos) << out;
}

// An XB-16 device mapped in the file to the module at address 1 (UID
// 0A0B0C0D0E0F), with an analog input on input 1.
const std::string kMappedApp = remoteApp({comp(
    D16, "d16", "corvane.xelo", "Xelo16Device",
    R"({ "name": "uid", "value": "0A0B0C0D0E0F" }, { "name": "devAddress", "value": 1 },
       { "name": "moduleAddr", "value": 1 })",
    comp(AI, "ai", "corvane.xelo", "XeloAnalogInput", pointIndex(1) + ", " + kAnalogVoltage))});

// The real engine through a driver that goes away, comes back on the same
// path, then goes silent (a proxy in front of ovrlsim): the service's fault
// says why while it lasts, the point goes down and comes back, and SIGTERM
// ends the engine in order while the driver answers nothing.
TEST_F(XeloRemoteIoTest, DriverGoneRestartedAndSilentIsToldAndSigtermStillEndsTheEngine) {
  constexpr uint8_t SERVICE_FAULT_CAUSE = 7;
  ASSERT_EQ(sim({"add", "xb16", "name=c", "uid=0A0B0C0D0E0F", "address=1"}), 0);
  ASSERT_EQ(sim({"set-input", "c", "1", "4095"}), 0);
  writeFile("app.vyn", kMappedApp);
  testing_support::DriverProxy proxy(home_.dir() + "/proxy1", trunkDevice_);
  ASSERT_TRUE(proxy.start());
  setenv("VYN_OVRL", (home_.dir() + "/proxy%d").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(startEngine());
  auto cause = [&] {
    const host::Value v = read(XELO_SERVICE, SERVICE_FAULT_CAUSE);
    return std::string(v.bytes.begin(), std::find(v.bytes.begin(), v.bytes.end(), uint8_t{0}));
  };
  auto faultSays = [&](const std::string& why) {
    return eventually([&] { return read(XELO_SERVICE, SERVICE_FAULT).i == 1 && cause().find(why) == 0; });
  };
  // Down, and stale from the reads refused meanwhile.
  auto down = [&] { return eventually([&] { return (read(AI, POINT_STATUS).i & (DOWN | STALE)) == (DOWN | STALE); }); };
  EXPECT_TRUE(eventually([&] { return pointUp(AI) && aiVolts(AI) == 10.0; })) << engine_.out();

  proxy.stop();
  EXPECT_TRUE(faultSays("Bus driver is not running: " + home_.dir() + "/proxy1")) << cause();
  EXPECT_TRUE(down()) << read(AI, POINT_STATUS).i;

  ASSERT_TRUE(proxy.start());
  ASSERT_EQ(sim({"set-input", "c", "1", "2048"}), 0);
  EXPECT_TRUE(eventually([&] { return read(XELO_SERVICE, SERVICE_FAULT).i == 0 && cause() == "OK"; })) << cause();
  EXPECT_TRUE(eventually([&] { return pointUp(AI) && aiVolts(AI) > 4.9 && aiVolts(AI) < 5.1; }))
      << read(AI, POINT_STATUS).i << " " << aiVolts(AI);

  proxy.mode = testing_support::DriverProxy::SILENT;
  EXPECT_TRUE(faultSays("Bus driver does not answer")) << cause();
  EXPECT_TRUE(down()) << read(AI, POINT_STATUS).i;
  client_.reset();
  ASSERT_TRUE(engine_.signal(SIGTERM));
  ASSERT_TRUE(engine_.waitForExit(milliseconds(10000))) << "SIGTERM hung on the silent driver";
  EXPECT_TRUE(engine_.exitedNormally()) << engine_.err();
}

// Starts the engine by hand, since startEngine waits for a service without a fault and would fail
// here. No client is opened; vynctl alone talks to the engine.
TEST_F(XeloRemoteIoTest, WithoutTheCookieTheServiceFaultsAndVynctlSaysWhy) {
  ASSERT_EQ(unlink((home_.dir() + "/enableXelo").c_str()), 0);
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out();
  std::string out;
  // The engine may not answer at the first try, so vynctl is repeated until it ends with 1. out
  // then holds the text of that last run, which the check below searches.
  ASSERT_TRUE(eventually([&] { return vynctl({"discover"}, &out) == 1; })) << out;
  EXPECT_NE(out.find("the remote I/O service is in fault: Failed to get the COM port name and Trunk number - "
                     "missing cookie"),
            std::string::npos)
      << out;
}

}  // namespace
