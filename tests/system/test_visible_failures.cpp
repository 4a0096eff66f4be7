// What a person sees when the engine cannot start or runs somewhere
// unusual: a one-line reason on standard error for each refusal, and log
// entries on standard error when the machine has no system log (or in the
// system log, and not repeated, when it has one). Each test gives the
// engine a /dev of its own where it needs one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "PrivateDev.h"

namespace vyntest {
namespace {

const std::string kDefaultApp = "Run default application";
const std::string kContainerHint = "(in a container the engine needs --device /dev/fuse and CAP_SYS_ADMIN)";

class VisibleFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
  }

  // A directory to hold the machine's /dev while the child's own is in place.
  std::string scratch() {
    const std::string dir = home_.dir() + "/olddev";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    return dir;
  }

  void start() { ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error(); }

  // Waits for the exit; skips when the child could not set up its /dev.
  void expectRefusal() {
    ASSERT_TRUE(engine_.waitForExit()) << engine_.out();
    if (engine_.exitCode() == PRIVATE_DEV_REFUSED) GTEST_SKIP() << "this machine refuses private mounts";
    EXPECT_EQ(engine_.exitCode(), 1) << engine_.err();
    EXPECT_EQ(engine_.out().find("-- run stand alone --"), std::string::npos) << "nothing may start";
  }

  EngineHome home_;
  EngineProcess engine_;
};

TEST_F(VisibleFailureTest, MissingFuseDeviceIsNamedAndLogEntriesGoToStandardErrorWithoutASystemLog) {
  const std::string old = scratch();
  engine_.setBeforeExec([old] { return privateDev(old, false, ""); });
  start();
  expectRefusal();
  const std::string& err = engine_.err();
  EXPECT_NE(err.find("vynengine: /dev/fuse is missing: the kernel's FUSE module is not loaded " + kContainerHint +
                     "\n"),
            std::string::npos)
      << err;
  // The endpoint's own system-log entry, which has no system log to go to.
  EXPECT_NE(err.find("Unable to attach name " + home_.devicePath() + ".\n"), std::string::npos) << err;
}

TEST_F(VisibleFailureTest, RefusedMountIsNamed) {
  engine_.setBeforeExec(dropMountCapability);
  start();
  expectRefusal();
  EXPECT_NE(engine_.err().find("vynengine: cannot mount the device " + home_.devicePath() +
                               ": mounting needs root with CAP_SYS_ADMIN " + kContainerHint + "\n"),
            std::string::npos)
      << engine_.err();
}

TEST_F(VisibleFailureTest, WithASystemLogEntriesGoThereAndTheConsoleKeepsTheLogLines) {
  const std::string old = scratch();
  LogSocket log(home_.dir() + "/log.sock");
  ASSERT_TRUE(log.ok());
  const std::string socketPath = home_.dir() + "/log.sock";
  engine_.setBeforeExec([old, socketPath] { return privateDev(old, true, socketPath); });
  start();
  if (!engine_.waitForOutput(kDefaultApp)) {
    ASSERT_TRUE(engine_.waitForExit());
    if (engine_.exitCode() == PRIVATE_DEV_REFUSED) GTEST_SKIP() << "this machine refuses private mounts";
    FAIL() << engine_.out() << engine_.err();
  }
  EXPECT_TRUE(log.waitFor("][App] " + kDefaultApp, 10000)) << log.received();
  engine_.drainOutput();
  EXPECT_EQ(engine_.err().find("[App]"), std::string::npos) << "a system log takes the copies\n" << engine_.err();
  EXPECT_EQ(engine_.outputCount(kDefaultApp), 1u) << engine_.out();
}

TEST_F(VisibleFailureTest, WithoutASystemLogLogLinesAreNotRepeatedOnStandardError) {
  const std::string old = scratch();
  engine_.setBeforeExec([old] { return privateDev(old, true, ""); });
  start();
  if (!engine_.waitForOutput(kDefaultApp)) {
    ASSERT_TRUE(engine_.waitForExit());
    if (engine_.exitCode() == PRIVATE_DEV_REFUSED) GTEST_SKIP() << "this machine refuses private mounts";
    FAIL() << engine_.out() << engine_.err();
  }
  engine_.drainOutput();
  EXPECT_EQ(engine_.err().find("[App]"), std::string::npos) << "already on the console\n" << engine_.err();
}

TEST_F(VisibleFailureTest, UnwritableHomeIsReportedAndTheEngineRuns) {
  ASSERT_EQ(chown(home_.dir().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(home_.dir().c_str(), 0755), 0);
  start();
  ASSERT_TRUE(engine_.waitForOutput(kDefaultApp)) << engine_.out() << engine_.err();
  engine_.drainOutput();
  EXPECT_NE(engine_.err().find("vynengine: " + home_.homeOption() +
                               " is not writable for the engine (user \"daemon\"): saving the application will fail\n"),
            std::string::npos)
      << engine_.err();
}

// A host that names a component that is not there, or writes a linked
// slot, made a mistake; the engine is fine, so its lines are warnings.
TEST_F(VisibleFailureTest, HostMistakesAreWarningsNotErrors) {
  start();
  ASSERT_TRUE(engine_.waitForOutput(kDefaultApp)) << engine_.out();
  std::unique_ptr<host::HostClient> client;
  host::Result r = host::Result::DISCONNECTED;
  for (int attempt = 0; attempt < 50 && r != host::Result::OK; ++attempt) {
    r = host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client, nullptr);
    if (r != host::Result::OK) usleep(100000);
  }
  ASSERT_EQ(r, host::Result::OK);
  host::EngineCalls calls(*client, 5000);
  std::vector<host::PropValue> values;
  host::Outcome missing;
  for (int attempt = 0; attempt < 50; ++attempt) {
    missing = calls.read(999, {5}, values);
    if (missing.result == host::Result::OK) break;  // answered: the service runs
    usleep(100000);
  }
  ASSERT_EQ(missing.result, host::Result::OK);
  EXPECT_NE(missing.error, 0) << "a read of component 999 must fail";
  ASSERT_TRUE(engine_.waitForOutput("][Comm] INVALID OBJECT ID")) << engine_.out();
  ASSERT_TRUE(engine_.waitForOutput("][Comm] AppComm::receiveMessage() message type =")) << engine_.out();
  const std::string& out = engine_.out();
  const size_t line = out.find("][Comm] INVALID OBJECT ID");
  EXPECT_EQ(out.rfind("WARNING [", line), out.rfind('\n', line) + 1) << out;
  EXPECT_EQ(out.find("SEVERE"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyntest
