// The onboard points inside the real engine, driven through the terminal
// simulator's shared state file with the vynio tool: an input followed
// through a block to an output, a read failure seen as down over the host
// protocol, and a failing I/O library that stops start-up.
//
// Slot ids are written out as the wire knows them. Every wait polls with a
// deadline; nothing relies on a fixed sleep.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AppHostTest.h"
#include "PrivateDev.h"
#include "platform/SimIoState.h"

namespace {

using namespace vyntest;
using Clock = std::chrono::steady_clock;
namespace simio = platform::simio;

constexpr milliseconds kPollPause{10};

enum : uint16_t { AI = 5, SUM, AO };
constexpr uint8_t POINT_STATUS = 2;
constexpr uint8_t AI_OUT = 5;

// Runs vynio with `args`; its exit code (-1 when it could not run).
int vynio(const std::vector<std::string>& args, std::string* out = nullptr) {
  return runTool(VYN_VYNIO_PATH, args, out);
}

class OnboardIoTest : public AppHostTest {
 protected:
  int tool(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--file", home_.ioPath()});
    return vynio(args, out);
  }

  // Starts the engine with its host and opens the simulator's state file.
  void startEngine() {
    ASSERT_NO_FATAL_FAILURE(AppHostTest::startEngine());
    ASSERT_TRUE(state_.open(home_.ioPath())) << state_.error();
  }

  host::Value readSlot(uint16_t comp, uint8_t slot) {
    std::vector<host::PropValue> values;
    const host::Outcome o = calls_->read(comp, {slot}, values);
    EXPECT_TRUE(o.ok() && values.size() == 1) << "read " << comp << "." << int(slot) << ": error " << o.error;
    return values.size() == 1 ? values[0].value : host::Value{};
  }

  // Polls `done` until it holds or the deadline passes.
  template <class F>
  bool eventually(F done) {
    const auto deadline = Clock::now() + DEADLINE;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      engine_.drainOutput();
      std::this_thread::sleep_for(kPollPause);
    }
    return true;
  }

  float analogOut(int index) {
    simio::OutputValues o;
    simio::readOutputs(simio::terminalOf(*state_.state(), (simio::ANALOG_OUTPUT << 8) | index)->out, &o, 1000);
    return o.value;
  }

  simio::StateFile state_;
};

// An analog input on ui3 (scaled by 2), added to 1 by an Add block, drives
// an analog output on ao3.
const std::string kIoApp = testing_support::appFileText(
    {testing_support::servicesFolder(),
     comp(5, "temp", "corvane.io", "AnalogInput", R"({ "name": "pointIndex", "value": 3 }, { "name": "scale", "value": 2 })"),
     comp(6, "sum", "control.math", "Add", R"({ "name": "in2", "value": 1, "status": 0 })"),
     comp(7, "valve", "corvane.io", "AnalogOutput", R"({ "name": "pointIndex", "value": 3 })")},
    testing_support::appProps("io", 50), {"control.math", "corvane.io"},
    {testing_support::linkEntry("5.out", "6.in1"), testing_support::linkEntry("6.out", "7.in")});

TEST_F(OnboardIoTest, OutputFollowsAnInputChangedWithVynio) {
  ASSERT_EQ(tool({"set", "ui3", "1.5"}), 0);
  ASSERT_NO_FATAL_FAILURE(writeAppFile(kIoApp));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
  EXPECT_TRUE(eventually([&] { return analogOut(3) == 4.0f; })) << "1.5 x 2 + 1, got " << analogOut(3);
  ASSERT_EQ(tool({"set", "ui3", "-2"}), 0);
  EXPECT_TRUE(eventually([&] { return analogOut(3) == -3.0f; })) << "got " << analogOut(3);
  EXPECT_EQ(readSlot(AI, POINT_STATUS).i, 0);
  std::string out;
  ASSERT_EQ(tool({"--json", "read", "ao3"}, &out), 0);
  EXPECT_NE(out.find("\"mode\":\"analogOut\",\"started\":true,\"value\":-3"), std::string::npos) << out;
  ASSERT_EQ(tool({"list", "ui"}, &out), 0);
  EXPECT_NE(out.find("ui3   voltage     started  value=-2"), std::string::npos) << out;
}

TEST_F(OnboardIoTest, InjectedReadFailureShowsAsDownUntilCleared) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(kIoApp));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  ASSERT_TRUE(eventually([&] { return readSlot(AI, POINT_STATUS).i == 0; }));
  ASSERT_EQ(tool({"fail", "ui3", "read"}), 0);
  EXPECT_TRUE(eventually([&] { return readSlot(AI, POINT_STATUS).i == 0x14; })) << "down and stale";
  EXPECT_EQ(readSlot(AI, AI_OUT).status, 0x14) << "the status travels with out";
  ASSERT_EQ(tool({"clear", "ui3", "read"}), 0);
  EXPECT_TRUE(eventually([&] { return readSlot(AI, POINT_STATUS).i == 0; }));
}

// The errno of opening `path` for writing as user and group 65534
// ("nobody"), 0 when that succeeds.
int openAsNobody(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDWR);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// How often `text` appears in `all`.
size_t countOf(const std::string& all, const std::string& text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

TEST_F(OnboardIoTest, FailingIoLibraryStopsStartUpWithItsLinesOnStandardError) {
  // A /dev of the engine's own without a system log: the log's entries go
  // to standard error, each once.
  const std::string scratch = home_.dir() + "/olddev";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  engine_.setBeforeExec([scratch] { return privateDev(scratch, false, ""); });
  ASSERT_EQ(tool({"fail", "io", "start"}), 0);
  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  ASSERT_TRUE(engine_.waitForExit());
  if (engine_.exitCode() == PRIVATE_DEV_REFUSED) GTEST_SKIP() << "this machine refuses private mounts";
  EXPECT_TRUE(engine_.exitedNormally());
  EXPECT_EQ(engine_.exitCode(), 1);
  const std::string& err = engine_.err();
  EXPECT_EQ(countOf(err, "IoUtil: " + home_.ioPath() + ": start failure injected\n"), 1u) << err;
  EXPECT_EQ(countOf(err, "qnx_main: failed to start IoUtil!\n"), 1u) << err;
  EXPECT_EQ(countOf(err, "vynengine: cannot start the onboard I/O library\n"), 1u) << err;
  EXPECT_NE(engine_.out().find("VYN Framework"), std::string::npos) << "the banner comes first";
  EXPECT_EQ(engine_.out().find("-- run stand alone --"), std::string::npos);
  struct stat st {};
  EXPECT_NE(stat(home_.devicePath().c_str(), &st), 0) << "no device was made";

  ASSERT_EQ(tool({"clear", "io", "start"}), 0);
  EngineProcess second;
  second.setIoPath(home_.dir() + "/missing/io.state");
  ASSERT_TRUE(second.start({home_.homeOption()}, home_.devicePath())) << second.error();
  ASSERT_TRUE(second.waitForExit());
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.err().find("cannot create"), std::string::npos) << second.err();
}

TEST_F(OnboardIoTest, SecondEngineOnTheSameStateFileIsToldToSetVynIo) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(kIoApp));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EngineHome otherHome;
  ASSERT_EQ(otherHome.error(), "");
  EngineProcess second;
  second.setIoPath(home_.ioPath());
  ASSERT_TRUE(second.start({otherHome.homeOption()}, otherHome.devicePath())) << second.error();
  ASSERT_TRUE(second.waitForExit());
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.err().find("IoUtil: " + home_.ioPath() +
                              " is in use by another engine (each engine needs a state file of its own: set VYN_IO "
                              "for this one)\n"),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(engine_.running()) << "the first engine runs on";
}

// A tool shrinking the state file to nothing, then a new file put in its
// place, while the engine runs: the engine lives on and grows the file back.
TEST_F(OnboardIoTest, StateFileTruncatedAndReplacedUnderARunningEngine) {
  ASSERT_EQ(tool({"set", "ui3", "1.5"}), 0);
  ASSERT_NO_FATAL_FAILURE(writeAppFile(kIoApp));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  ASSERT_TRUE(eventually([&] { return analogOut(3) == 4.0f; }));
  struct stat st {};
  ASSERT_EQ(stat(home_.ioPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "not writable by every user";
  EXPECT_EQ(openAsNobody(home_.ioPath()), EACCES) << "user nobody may not change it";

  state_.close();  // this test's own mapping would fault too
  ASSERT_EQ(runTool("truncate", {"-s", "0", home_.ioPath()}, nullptr), 0);
  ASSERT_TRUE(eventually([&] {
    return stat(home_.ioPath().c_str(), &st) == 0 && st.st_size == static_cast<off_t>(sizeof(simio::State));
  })) << "grown back";
  ASSERT_TRUE(state_.open(home_.ioPath())) << state_.error();
  // The input starts over at 0: 0 x 2 + 1.
  EXPECT_TRUE(eventually([&] { return analogOut(3) == 1.0f; })) << analogOut(3);
  ASSERT_EQ(tool({"set", "ui3", "1.5"}), 0);
  EXPECT_TRUE(eventually([&] { return analogOut(3) == 4.0f; })) << analogOut(3);
  EXPECT_TRUE(engine_.running());

  // A new file renamed over it by root (the engine, now "daemon", cannot
  // open that one): the engine says so once and runs on with its own.
  const std::string next = home_.dir() + "/next.state";
  std::string out;
  ASSERT_EQ(vynio({"--file", next, "set", "ui3", "3"}, &out), 0) << out;
  ASSERT_EQ(rename(next.c_str(), home_.ioPath().c_str()), 0);
  EXPECT_TRUE(eventually([&] { return engine_.err().find("it keeps the file it had") != std::string::npos; }))
      << engine_.err();
  EXPECT_EQ(readSlot(AI, POINT_STATUS).i, 0);
  EXPECT_TRUE(engine_.running());
}

}  // namespace
