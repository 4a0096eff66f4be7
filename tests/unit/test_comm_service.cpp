// The communication service's use of the stack, and the comm-loss block.
#include <gtest/gtest.h>

#include "base/SysUtil.h"
#include "comm/CommLoss.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/FileXfer.h"
#include "comm/Cov.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"

namespace {

using core::Component;

constexpr int64_t kSecond = 1'000'000'000LL;

// A stack whose activity and work result the test sets.
class ScriptedStack final : public core::CommStack {
 public:
  void start() override { ++starts; }
  void stop() override { ++stops; }
  bool work() override { return busy; }
  bool isCommActive() override { return active; }
  void sendMessage(core::MsgBuff&) override { ++sent; }
  bool active = false;
  int sent = 0;
  bool busy = false;
  int starts = 0;
  int stops = 0;
};

class CommServiceTest : public ::testing::Test {
 protected:
  // core::comm is a global pointer. It is swapped before the App is initialised and put back after
  // cleanupApp, so whatever the App does with the stack in between reaches the scripted one.
  void SetUp() override {
    saved = core::comm;
    core::comm = &stack;
    ASSERT_TRUE(app.initApp(4));
  }
  void TearDown() override {
    app.cleanupApp();
    core::comm = saved;
  }
  core::CommService& addService() {
    return static_cast<core::CommService&>(app.add(app, "CommService", core::CommService::TYPE));
  }
  core::CommLoss& addLoss(int delay, const char* name = "loss") {
    Component& c = app.add(app, name, core::CommLoss::TYPE);
    EXPECT_FALSE(c.isNull());
    auto& loss = static_cast<core::CommLoss&>(c);
    loss.setCommLossDelay(delay);
    return loss;
  }

  platform::FakeEnv env;
  // Holds a pointer to env, so it must be declared after it: members are destroyed in reverse
  // order, and env has to outlive this one.
  platform::ScopedEnv scoped{&env};
  ScriptedStack stack;
  core::CommStack* saved = nullptr;
  core::App& app = core::Sys::app;
};

TEST_F(CommServiceTest, StartsAndStopsTheStackAndNeverSleepsWhenBusy) {
  core::CommService& service = addService();
  service.start();
  EXPECT_EQ(stack.starts, 1);
  EXPECT_FALSE(service.work());
  EXPECT_EQ(env.sleptNs(), 0);
  stack.busy = true;
  EXPECT_TRUE(service.work());
  EXPECT_EQ(env.sleptNs(), 0) << "the scan loop, not the service, waits for the host";
  stack.active = true;
  EXPECT_TRUE(service.isCommActive());
  service.stop();
  EXPECT_EQ(stack.stops, 1);
}

TEST_F(CommServiceTest, StartClearsSubscriptionsAndSentReportsCountAsWork) {
  core::CommService& service = addService();
  core::CommLoss& loss = addLoss(0);
  // The subscription table is global, so leftovers of an earlier test must go before usage is
  // counted.
  core::cov.freeAll();
  ASSERT_EQ(core::cov.covRegister(core::COV_REG_SUBSCRIBE, loss.id, core::Cov::ALL_SLOTS), 0);
  service.start();
  EXPECT_EQ(core::cov.usedCount(), 0) << "a new run keeps no subscription of an old one";
  EXPECT_EQ(Component::covMonitor(), &core::cov);

  ASSERT_EQ(core::cov.covRegister(core::COV_REG_SUBSCRIBE, loss.id, core::Cov::ALL_SLOTS), 0);
  // stack.busy stays false in this test, so a true result can come only from a report being sent.
  // The new subscription owes one full report; the next call then finds nothing to send.
  EXPECT_TRUE(service.work()) << "the full report";
  EXPECT_EQ(stack.sent, 1);
  EXPECT_FALSE(service.work());
  loss.setCommLossDelay(3);
  EXPECT_TRUE(service.work()) << "the change";
  EXPECT_EQ(stack.sent, 2);
  EXPECT_EQ(env.sleptNs(), 0) << "the scan loop waits for requests; the work itself never sleeps";

  service.stop();
  EXPECT_EQ(Component::covMonitor(), nullptr);
  // The setter still changes the slot, but stop() has cleared the monitor, so no change is
  // recorded in the table.
  loss.setCommLossDelay(4);
  EXPECT_FALSE(core::cov.isPending()) << "a stopped service's table is told nothing";
  core::cov.freeAll();
}

TEST_F(CommServiceTest, AFileTransferInProgressNeitherPausesNorKeepsTheFreeTimeBusy) {
  core::CommService& service = addService();
  service.start();
  // The transfer state is a global that the test sets by hand, without a real session, and must
  // set back to 0 itself.
  core::fileTrans.state = 1;  // a session is open, waiting for the host's next chunk
  EXPECT_FALSE(service.work()) << "waiting for the host is not work: the scan loop waits for its request";
  EXPECT_EQ(env.sleptNs(), 0);
  core::fileTrans.state = 0;
  EXPECT_FALSE(service.work());
  // An upload whose host went silent is ended by the next work call.
  core::fileTrans.state = 1;
  core::fileTrans.direction = core::FileXfer::DIR_WRITE;
  core::fileTrans.lastActivity = SysUtil::ticks();
  // The session times out by the time since lastActivity; one nanosecond more than the limit puts
  // it clearly past.
  env.advance(core::FileXfer::SESSION_TIMEOUT_NS + 1);
  service.work();
  EXPECT_FALSE(core::FileXfer::inProgress());
  // work() has already ended the session; this clears the leftover time stamp from the global for
  // later tests.
  core::fileTrans.lastActivity = 0;
  service.stop();
}

TEST_F(CommServiceTest, LossIsReportedAfterTheDelayAndClearedOnContact) {
  addService();
  core::CommLoss& loss = addLoss(10);
  loss.start();
  stack.active = true;
  loss.execute();
  EXPECT_FALSE(loss.getCommLoss());
  stack.active = false;
  loss.execute();  // the delay starts
  env.advance(9 * kSecond);
  // 9 s is still short of the delay. One more second makes exactly 10, which already counts as a
  // loss, so the limit is inclusive.
  loss.execute();
  EXPECT_FALSE(loss.getCommLoss());
  env.advance(kSecond);
  loss.execute();
  EXPECT_TRUE(loss.getCommLoss()) << "10 s after the first inactive scan";
  stack.active = true;
  loss.execute();
  EXPECT_FALSE(loss.getCommLoss()) << "restored on the first active scan";
}

TEST_F(CommServiceTest, ZeroDelayActsAtOnceAndNoHostMeansNoLoss) {
  addService();
  core::CommLoss& quick = addLoss(0, "quick");
  core::CommLoss& fresh = addLoss(0, "fresh");
  quick.start();
  fresh.start();
  // With a delay of 0 a counted loss would show at once, so five minutes of inactive scans prove
  // that the block waits for a first contact.
  for (int i = 0; i < 5; ++i) {
    fresh.execute();
    env.advance(60 * kSecond);
  }
  EXPECT_FALSE(fresh.getCommLoss()) << "a controller that never had a host reports no loss";
  stack.active = true;
  // One scan with an active host arms the block; the next inactive scan then reports the loss
  // without time passing.
  quick.execute();
  stack.active = false;
  quick.execute();
  EXPECT_TRUE(quick.getCommLoss());
  // A negative delay is raised to 0.
  quick.setCommLossDelay(-5);
  EXPECT_EQ(quick.getCommLossDelay(), 0);
}

TEST_F(CommServiceTest, WithoutAServiceTheBlockStaysInert) {
  core::CommLoss& loss = addLoss(0);
  testing::internal::CaptureStdout();
  loss.start();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CommLoss: Could not find CommService."), std::string::npos);
  // The same active-then-inactive sequence with delay 0 raises a loss when a service exists. Here
  // start() found none, so it must have no effect.
  stack.active = true;
  loss.execute();
  stack.active = false;
  loss.execute();
  EXPECT_FALSE(loss.getCommLoss());
}

}  // namespace
