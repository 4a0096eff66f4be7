// SIGINT and SIGTERM stop the real engine in order: the property a host
// wrote just before the signal is written to "mod.vyn" at once (long
// before the mods service would have), the device is unmounted, the
// engine says so and ends with the signal's line and number, and the next
// engine in the same home starts with the written value.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "RequestFrames.h"
#include "HostClient.h"

namespace vyntest {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t APP = 0;
constexpr uint16_t MOD_SERVICE = 4;
constexpr uint8_t APP_SCAN_PERIOD = 5;
constexpr uint8_t APP_QUIT = 30;
constexpr uint8_t MOD_MAX_UPDATE_TIME = 3;
constexpr long FUSE_MAGIC = 0x65735546;
constexpr int WAIT_MS = 10000;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a live user-space mount sits on the path.
bool mounted(const std::string& path) {
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_MAGIC;
}

class OrderlyStopTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
  }

  // Starts an engine in the home and connects a host to it. One client
  // asks until the engine takes requests: a client closed in between would
  // leave its interrupted read recorded with the engine, whose log would
  // say so when the next client's first reply is handed to it.
  void start(EngineProcess& engine) {
    ASSERT_TRUE(engine.start({home_.homeOption()}, home_.devicePath())) << engine.error();
    ASSERT_TRUE(engine.waitForOutput("[App] starting\n")) << engine.out();
    const auto deadline = Clock::now() + DEADLINE;
    client_.reset();
    for (;;) {
      if (!client_) {
        host::HostClient::Options o;
        if (host::HostClient::open(home_.devicePath().c_str(), o, client_) != host::Result::OK) client_.reset();
      }
      if (client_ && ask(readScanPeriodMsg()).size() > 3) return;
      ASSERT_LT(Clock::now(), deadline) << "the engine's device never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static Bytes readScanPeriodMsg() { return {1, 1, 0, 1, 0, 0, APP_SCAN_PERIOD}; }
  // The reply to msg, or nothing.
  Bytes ask(const Bytes& msg) {
    host::Message reply;
    if (!client_ || client_->request(msg.data(), msg.size(), reply, WAIT_MS) != host::Result::OK) return {};
    return reply.bytes;
  }
  int32_t scanPeriod() {
    const Bytes r = ask(readScanPeriodMsg());
    if (r.size() != 12) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11]);
  }
  // Sends the signal and expects the ordered end with the info line.
  void expectOrderedStop(EngineProcess& engine, int sig, const std::string& infoLine) {
    ASSERT_TRUE(engine.signal(sig));
    ASSERT_TRUE(engine.waitForExit()) << "the engine did not stop";
    EXPECT_TRUE(engine.exitedNormally());
    EXPECT_EQ(engine.exitCode(), sig);
    const std::string line = std::string("VYN exit: signal ") + std::to_string(sig) + "[" + sigdescr_np(sig) +
                             "]. Current component executing id: ";
    const std::string& err = engine.err();
    EXPECT_EQ(err.rfind(infoLine + "\n" + line, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // The engine runs as "daemon" by then: the mount helper it started as
    // root takes the mount away as the process ends.
    const auto deadline = Clock::now() + DEADLINE;
    while (mounted(home_.devicePath()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(mounted(home_.devicePath())) << "the device is still mounted";
  }

  EngineHome home_;
  std::unique_ptr<host::HostClient> client_;
};

TEST_P(OrderlyStopTest, APropertyWrittenJustBeforeTheSignalSurvivesTheRestart) {
  const int sig = GetParam();
  const std::string mods = home_.dir() + "/mod.vyn";
  {
    EngineProcess engine;
    ASSERT_NO_FATAL_FAILURE(start(engine));
    // An hour between mods writes: only the stop can write them now.
    ASSERT_EQ(ask(writeIntMsg(0, MOD_SERVICE, MOD_MAX_UPDATE_TIME, 3600)).size(), 3u);
    ASSERT_EQ(ask(writeIntMsg(0, APP, APP_SCAN_PERIOD, 120)).size(), 3u);
    ASSERT_FALSE(std::filesystem::exists(mods)) << "written before the stop";
    ASSERT_NO_FATAL_FAILURE(expectOrderedStop(engine, sig, "VYN stopping: pending changes written to mod.vyn"));
    client_.reset();
  }
  EXPECT_NE(readFile(mods).find("\"scanPeriod\""), std::string::npos) << readFile(mods);

  EngineProcess again;
  ASSERT_NO_FATAL_FAILURE(start(again));
  EXPECT_EQ(scanPeriod(), 120) << "the written value was lost at the restart";
  client_.reset();
}

// With nothing pending, and with no application running any more (after
// quit), the stop is just as orderly.
TEST_P(OrderlyStopTest, WithNothingPendingAndAfterQuitTheStopIsOrderlyToo) {
  const int sig = GetParam();
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "after quit" : "running");
    EngineProcess engine;
    ASSERT_NO_FATAL_FAILURE(start(engine));
    if (quit) {
      ASSERT_EQ(ask({1, 7, 0, 0, 0, APP_QUIT, 0}).size(), 3u);
      ASSERT_TRUE(engine.waitForOutput("Total Time")) << engine.out();
    }
    ASSERT_NO_FATAL_FAILURE(expectOrderedStop(engine, sig, "VYN stopping: no pending changes to write"));
    client_.reset();
    std::filesystem::remove(home_.dir() + "/app.vyn");
  }
}

// Regression: a mods write that failed at the service's interval dropped the
// change from the pending ones, so the stop said there was nothing to write
// and the acknowledged value was gone after the restart. The change stays
// pending: the stop writes it once the disk takes it, or says it could not.
TEST_P(OrderlyStopTest, AChangeWhoseModsWriteFailedIsWrittenByTheStopOrTheStopSaysItCouldNot) {
  const int sig = GetParam();
  const std::string blocker = home_.dir() + "/mod.tmp";  // a folder: "mod.tmp" cannot be created
  for (bool diskBack : {false, true}) {
    SCOPED_TRACE(diskBack ? "the disk takes it again" : "the disk keeps refusing");
    std::filesystem::remove_all(home_.dir() + "/mod.vyn");
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    EngineProcess engine;
    ASSERT_NO_FATAL_FAILURE(start(engine));
    ASSERT_EQ(ask(writeIntMsg(0, MOD_SERVICE, MOD_MAX_UPDATE_TIME, 1)).size(), 3u);
    ASSERT_EQ(ask(writeIntMsg(0, APP, APP_SCAN_PERIOD, diskBack ? 130 : 140)).size(), 3u);
    ASSERT_TRUE(engine.waitForOutput("mod.vyn could not be written (CANNOT_OPEN_FILE): the changes stay pending"))
        << engine.out();
    if (diskBack) std::filesystem::remove(blocker);
    ASSERT_TRUE(engine.signal(sig));
    ASSERT_TRUE(engine.waitForExit()) << "the engine did not stop";
    EXPECT_EQ(engine.exitCode(), sig);
    const std::string said = diskBack ? "VYN stopping: pending changes written to mod.vyn\n"
                                      : "VYN stopping: pending changes could not be written to mod.vyn "
                                        "(CANNOT_OPEN_FILE)\n";
    EXPECT_NE(engine.err().find(said), std::string::npos) << engine.err();
    client_.reset();
    std::filesystem::remove_all(blocker);
    if (diskBack) {
      EngineProcess again;
      ASSERT_NO_FATAL_FAILURE(start(again));
      EXPECT_EQ(scanPeriod(), 130) << "the acknowledged value was lost at the restart";
      client_.reset();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, OrderlyStopTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "Int" : "Term");
                         });

}  // namespace
}  // namespace vyntest
