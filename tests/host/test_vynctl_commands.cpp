// vynctl's commands against the engine's own dispatcher: a thread plays
// the engine, handing each request from the fake device to AppComm and
// sending back what the engine sends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ctl.h"
#include "FakeDevice.h"
#include "HostClient.h"
#include "comm/AppComm.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"

namespace {

using hosttest::Bytes;
using hosttest::FakeDevice;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// The engine's side of the fake device. While it runs, its thread is the
// engine thread: the test touches the application only before start()
// and after stop().
class EngineServer final : public core::CommStack {
 public:
  explicit EngineServer(FakeDevice& device) : device_(device) {}
  ~EngineServer() override { stop(); }

  void start() override {
    saved_ = core::comm;
    core::comm = this;
    thread_ = std::thread([this] { serve(); });
  }
  void stop() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    core::comm = saved_;
  }
  bool isCommActive() override { return true; }
  void sendMessage(core::MsgBuff& frame) override { device_.sendRaw(Bytes(frame.buf, frame.buf + frame.len)); }

 private:
  void serve() {
    while (!stopping_) {
      Bytes msg;
      if (!device_.nextRequest(msg, 10)) continue;
      std::memcpy(request_.buf, msg.data(), msg.size());
      request_.len = static_cast<int>(msg.size());
      request_.state = core::MsgBuff::COMPLETE;
      request_.err = core::MsgBuff::ERR_NONE;
      core::appComm.receiveMessage(request_);
    }
  }

  FakeDevice& device_;
  core::MsgBuff request_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  core::CommStack* saved_ = nullptr;
};

class VynctlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(16));
    core::Component& service = app.add(app, "Service", core::Folder::TYPE);
    ASSERT_FALSE(app.add(service, "CommService", core::CommService::TYPE).isNull());
    platform = &app.add(service, "PlatformService", core::PlatformService::TYPE);
    ASSERT_FALSE(platform->isNull());
    platform->setBufText(core::PlatformService::SLOT_PLATFORM_ID, "test-box");
    all = &app.add(app, "all", testing_support::ALL_TYPES_TYPE);
    ASSERT_FALSE(all->isNull());
    client = host::HostClient::attach(device.takeReadFd(), device.takeWriteFd(), host::HostClient::Options{});
  }
  void TearDown() override {
    engine.stop();
    client.reset();
    app.cleanupApp();
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Runs one command line (after "vynctl") with the engine serving.
  Run run(std::vector<const char*> words) {
    std::vector<const char*> argv = {"vynctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    vynctl::CtlArgs args;
    std::string error;
    EXPECT_TRUE(vynctl::parseArgs(static_cast<int>(argv.size()), argv.data(), nullptr, args, error)) << error;
    std::ostringstream out, err;
    const int code = vynctl::runCommand(args, *client, out, err);
    return {code, out.str(), err.str()};
  }

  core::App& app = core::Sys::app;
  core::Component* platform = nullptr;
  core::Component* all = nullptr;
  FakeDevice device;
  EngineServer engine{device};
  std::unique_ptr<host::HostClient> client;
};

TEST_F(VynctlCommandTest, ReadWriteAndInvokeTheAppsSlots) {
  engine.start();
  Run r = run({"read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scanPeriod = 50\n");

  r = run({"write", ".", "scanPeriod", "100"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scanPeriod = 100\n");

  r = run({"invoke", ".", "pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pause: invoked\n");

  r = run({"read", "Service/PlatformService", "platformId", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "platformId = test-box\nmeta = 1\n");

  // The App keeps its scan period above a minimum: the write shows what
  // the slot holds afterwards, not what was written.
  r = run({"write", ".", "5", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  engine.stop();
  EXPECT_NE(app.getScanPeriod(), 1);
  EXPECT_EQ(r.out, "scanPeriod = " + std::to_string(app.getScanPeriod()) + "\n");
  EXPECT_TRUE(app.paused);
}

TEST_F(VynctlCommandTest, StatusValuesAndJson) {
  all->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0x12, 21.5});
  engine.start();
  Run r = run({"read", "all", "12"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "slot 12 = 21.5 {fault,stale}\n") << "a type unknown to the registry: slots by id";

  r = run({"--json", "write", "all", "10", "-7", "--status", "0x20"});
  EXPECT_EQ(r.code, 3) << "slot names and types come from the registry";
  EXPECT_NE(r.out.find("\"error\":\"UNKNOWN_SLOT\""), std::string::npos) << r.out;

  r = run({"--json", "read", ".", "scanPeriod", "appName"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"command\":\"read\",\"comp\":0,\"type\":\"core.sys::App\",\"values\":["
            "{\"slot\":5,\"name\":\"scanPeriod\",\"type\":\"int\",\"value\":50},"
            "{\"slot\":2,\"name\":\"appName\",\"type\":\"Buf\",\"value\":\"\"}]}\n");
}

TEST_F(VynctlCommandTest, EveryFailureHasItsExitCode) {
  engine.start();
  struct Case {
    std::vector<const char*> words;
    int code;
    const char* text;  // a part of the error line
  };
  const std::vector<Case> cases = {
      {{"read", "Service/Nope"}, 1, "UNKNOWN_COMPONENT (17) to COMPONENT_QUERY"},
      {{"read", "99"}, 1, "INVALID_OBJECT_ID (1)"},
      {{"read", ".", "nope"}, 3, "no slot nope in core.sys::App"},
      {{"read", ".", "save"}, 1, "PROP_NOT_READABLE"},
      {{"write", ".", "save", "1"}, 3, "save is an action"},
      {{"write", ".", "scanPeriod", "fast"}, 3, "not a int value"},
      {{"invoke", ".", "scanPeriod"}, 3, "not an action"},
      {{"invoke", ".", "save", "1"}, 3, "takes no argument"},
  };
  for (const Case& c : cases) {
    const Run r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0] << " " << c.words[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST_F(VynctlCommandTest, NoReplyIsATimeOutAndAVanishedEngineAConnectionFailure) {
  Run r = run({"read", ".", "scanPeriod", "--timeout", "0.02"});  // nobody serves
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no reply to COMPONENT_QUERY within 0.02 s"), std::string::npos) << r.err;
  device.vanish();
  r = run({"--json", "read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.out.find("\"error\":\"DISCONNECTED\""), std::string::npos) << r.out;
}

}  // namespace
