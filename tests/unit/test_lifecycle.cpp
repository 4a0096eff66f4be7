// The application's lifecycle: start and stop hooks, the scan loop on a
// fake clock, the actions, the settings guards and one whole run with its
// fall-back to the default application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "comm/CatalogData.h"
#include "process/DefaultServices.h"
#include "comm/CommService.h"
#include "core/App.h"
#include "core/Err.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/ModService.h"
#include "core/PlatformService.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "base/PlatUtil.h"
#include "base/WorkSignal.h"

namespace {

using core::App;
using core::Component;
using core::Slot;
using core::Type;
using core::VALUE_TYPES;

// The fake clock counts nanoseconds, so 100 * MS is a scan period of 100 ms.
constexpr int64_t MS = 1'000'000;
constexpr int kMaxScans = 1000;

// What the probes saw, in order: "loaded 3", "start 3", ...
std::vector<std::string> gEvents;
// The probes are built by create(), which takes no arguments, so they reach the test's clock
// through this global. The fixture sets it in SetUp and clears it in TearDown.
platform::FakeEnv* gFake = nullptr;

// An action the App is to perform when a probe reaches its n-th call.
struct Trigger {
  // Compared with a counter that has already been incremented, so 5 fires during the fifth call. A
  // 0 can never match.
  int call = 0;  // 1-based; 0 = never
  const Slot* action = nullptr;
};

void note(const char* what, const Component& c) { gEvents.push_back(std::string(what) + " " + std::to_string(c.id)); }

// The ids 2 and 3 are the positions of in and out in kProbeSlots below, so the three definitions
// have to change together.
constinit const Slot kIn{2, "in", core::SLOT_FLAG_INPUT, &VALUE_TYPES[core::VT_DOUBLE], 0, 8, nullptr};
constinit const Slot kOut{3, "out", 0, &VALUE_TYPES[core::VT_DOUBLE], 0, 16, nullptr};
constinit const Slot* const kProbeSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM, &kIn, &kOut};

// An executing block: counts its executions, remembers when each scan
// began and how the App saw steady state, lets `costNs` of fake time pass
// and may invoke App actions at given executions.
class ProbeBlock final : public Component {
 public:
  static Component* create() { return new ProbeBlock(); }
  const Type& type() const override;
  void loaded() override { note("loaded", *this); }
  void start() override {
    note("start", *this);
    // Kept to prove that the App names this component as the executing one while its start hook
    // runs.
    startedAs = core::Sys::app.executingCompId;
  }
  void stop() override { note("stop", *this); }
  void execute() override {
    // The count goes up first, so the first execution writes 1 to out and matches triggers with
    // call 1. A value read from out therefore tells which execution of the source produced it.
    ++executions;
    scanStarts.push_back(core::Sys::app.scanStartTicks);
    steady.push_back(core::Sys::app.isSteadyState());
    inputs.push_back(getDouble(kIn));
    setDouble(kOut, executions);
    // Moving the clock here makes the execution phase itself take time, which is how the overrun
    // tests use up the period. It comes before the triggers, so an action is invoked at the end of
    // that cost.
    if (costNs > 0) gFake->advance(costNs);
    for (const Trigger& t : triggers) {
      if (t.call == executions) core::Sys::app.invokeVoid(*t.action);
    }
  }

  int executions = 0;
  uint16_t startedAs = 0;
  int64_t costNs = 0;
  std::vector<int64_t> scanStarts;
  std::vector<bool> steady;
  std::vector<double> inputs;  // the linked input seen by each execution
  std::vector<Trigger> triggers;
};

// A service whose free-time work counts calls and may invoke App actions.
class ProbeService final : public core::Service {
 public:
  static Component* create() { return new ProbeService(); }
  const Type& type() const override;
  void loaded() override { note("loaded", *this); }
  void start() override {
    note("start", *this);
    startedAs = core::Sys::app.executingCompId;
  }
  void stop() override { note("stop", *this); }
  // Returns true when the call answered a request and false when it found nothing to do. With no
  // requests the loop makes one call per scan, so a trigger's call number is then also the scan
  // number; with requests a scan takes more calls.
  bool work() override {
    ++calls;
    workedAs = core::Sys::app.executingCompId;
    if (calls > kMaxScans) {  // a loop that should have ended: fail, do not hang
      ADD_FAILURE() << "the scan loop did not end after " << kMaxScans << " scans";
      core::Sys::app.running = false;
    }
    for (const Trigger& t : triggers) {
      if (t.call == calls) core::Sys::app.invokeVoid(*t.action);
    }
    if (requests > 0) {
      // One request per call, stamped with the fake time, so a test can compare the answer with
      // the moment the request was sent.
      --requests;
      answeredAt.push_back(gFake->monotonicNs());
      return true;
    }
    return false;
  }

  int calls = 0;
  // Requests waiting for this service, each answered by one work call.
  int requests = 0;
  std::vector<int64_t> answeredAt;
  uint16_t startedAs = 0;
  uint16_t workedAs = 0;
  std::vector<Trigger> triggers;
};

// TRAIT_EXECUTES marks the type whose execute() the scan runs, while the service type below
// carries TRAIT_WORKS for work() in the free time. The 4 here and the 2 there equal the lengths of
// the slot tables.
constinit const Type kProbeBlockType{210, "ProbeBlock", &core::Kit::NULL_KIT, &Component::TYPE, 0, kProbeSlots, 24,
                                     4, &ProbeBlock::create, Type::TRAIT_EXECUTES};
constinit const Slot* const kServiceSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM};
constinit const Type kProbeServiceType{211, "ProbeService", &core::Kit::NULL_KIT, &core::Service::TYPE, 0,
                                       kServiceSlots, 8, 2, &ProbeService::create, Type::TRAIT_WORKS};
const Type& ProbeBlock::type() const { return kProbeBlockType; }
const Type& ProbeService::type() const { return kProbeServiceType; }

// Runs in a fresh temporary working directory on a fake clock.
class LifecycleTest : public ::testing::Test {
 protected:
  // The App and both logs are process-wide, so each test has to put them into a known state
  // itself. The directory changes before the App gets its file name, because "app.vyn" is relative
  // and must land in the temporary directory.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    char dirTemplate[] = "/tmp/vyn_lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    core::initFileStores(core::catalogFile());
    registerDefaultServices();

    gFake = &fake;
    gEvents.clear();
    // Saved so that TearDown can give later tests the log levels they would have had. The App log
    // then goes to 4 so that its messages reach the fake's log, where the tests look for them.
    appLogLevel_ = core::appLog().level();
    commLogLevel_ = core::CommService::commLog().level();
    core::appLog().setLevel(4);
    app.cleanupApp();
    ASSERT_TRUE(app.initSlotData());
    ASSERT_TRUE(app.initApp(10));
    ASSERT_TRUE(app.setFileName("app.vyn"));
    core::Link::initFunctions();
    app.paused = false;
    app.scanOnceRequested = false;
  }
  // The App is cleaned up while gFake is still set, since its components may be probes. The
  // working directory is restored before the temporary one is deleted, so the process is not left
  // in a directory that no longer exists.
  void TearDown() override {
    app.cleanupApp();
    app.paused = false;
    app.scanOnceRequested = false;
    gFake = nullptr;
    core::appLog().setLevel(appLogLevel_);
    core::CommService::commLog().setLevel(commLogLevel_);
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  // Folder "Service" with a PlatformService and a probe service, and one
  // probe block under the App.
  void buildApp() {
    // The PlatformService is needed even where a test does not look at it: without one startApp()
    // returns NO_PLATFORM_SERVICE and no scan would run.
    Component& folder = app.add(app, "Service", core::Folder::TYPE);
    ASSERT_FALSE(folder.isNull());
    ASSERT_FALSE(app.add(folder, "PlatformService", core::PlatformService::TYPE).isNull());
    service = static_cast<ProbeService*>(&app.add(folder, "probe", kProbeServiceType));
    block = static_cast<ProbeBlock*>(&app.add(app, "block", kProbeBlockType));
    ASSERT_FALSE(service->isNull());
    ASSERT_FALSE(block->isNull());
  }
  // Starts the application and runs the scan loop to its end.
  int run() {
    // startApp() runs the hooks but leaves running false; runApp() does the scanning and returns
    // the exit code. A trigger must therefore be set before this call, or the loop ends only
    // through the guard in ProbeService::work().
    EXPECT_EQ(app.startApp(), 0);
    const int rc = app.runApp();
    EXPECT_FALSE(app.running);
    return rc;
  }
  // The first system-log entry containing `text`, or "".
  std::string entry(const std::string& text) const {
    for (const auto& e : fake.logEntries()) {
      if (e.text.find(text) != std::string::npos) return e.text;
    }
    return "";
  }
  bool logged(const std::string& text) const { return !entry(text).empty(); }

  platform::FakeEnv fake;
  // Declared after fake, so it is built on a finished clock and destroyed before that clock is.
  platform::ScopedEnv scoped{&fake};
  App& app = core::Sys::app;
  ProbeService* service = nullptr;
  ProbeBlock* block = nullptr;

 private:
  int appLogLevel_ = 0;
  int commLogLevel_ = 0;
  std::string oldCwd_;
  std::string dir_;
};

// Five scans start at 0, 100, 200, 300 and 400 ms. The restart comes in the free time of the
// fifth, yet that scan still sleeps to its deadline at 500 ms, which gives five sleeps and 500 ms
// slept in total.
TEST_F(LifecycleTest, IdleScansStartEveryPeriodAndRestartEndsWith254) {
  buildApp();
  app.setScanPeriod(100);
  service->triggers = {{5, &App::SLOT_RESTART}};
  const int64_t t0 = fake.monotonicNs();

  EXPECT_EQ(run(), core::Err::RESTART);
  EXPECT_EQ(app.exitCode, 254);
  EXPECT_EQ(block->executions, 5);
  for (size_t i = 0; i < block->scanStarts.size(); ++i) {
    EXPECT_EQ(block->scanStarts[i] - t0, static_cast<int64_t>(i) * 100 * MS) << "scan " << i;
  }
  EXPECT_EQ(app.getOverruns(), 0);
  EXPECT_EQ(fake.sleptNs(), 500 * MS) << "each scan sleeps until its deadline";
  EXPECT_EQ(fake.sleepCalls(), 5);
  EXPECT_EQ(service->workedAs, service->id);
}

// Execution takes 90 of the 100 ms, and the 10 ms left are less than the minimum sleep of 20. Each
// scan therefore sleeps 20 ms and lasts 110, so the fourth starts at 330 ms: the schedule moves on
// from the late start and does not try to catch up.
TEST_F(LifecycleTest, AnExecutionPhaseThatEatsThePeriodCountsOverruns) {
  buildApp();
  app.setScanPeriod(100);
  app.setMinSleepTime(20);
  block->costNs = 90 * MS;
  service->triggers = {{4, &App::SLOT_RESTART}};
  const int64_t t0 = fake.monotonicNs();

  EXPECT_EQ(run(), 254);
  EXPECT_EQ(app.getOverruns(), 4) << "one per scan";
  EXPECT_EQ(fake.sleptNs(), 4 * 20 * MS) << "only the minimum sleep";
  ASSERT_EQ(block->scanStarts.size(), 4u);
  EXPECT_EQ(block->scanStarts[3] - t0, 3 * 110 * MS);
}

// With 78 ms used, 22 ms remain, which is above the minimum of 20. The scan sleeps exactly to its
// deadline, so three scans sleep 66 ms and none counts as an overrun.
TEST_F(LifecycleTest, TimeLeftAboveTheMinimumSleepIsSleptWithoutOverrun) {
  buildApp();
  app.setScanPeriod(100);
  app.setMinSleepTime(20);
  block->costNs = 78 * MS;  // 22 ms left: too little for more work, enough to sleep
  service->triggers = {{3, &App::SLOT_RESTART}};
  EXPECT_EQ(run(), 254);
  EXPECT_EQ(app.getOverruns(), 0);
  EXPECT_EQ(fake.sleptNs(), 3 * 22 * MS);
}

// Stands in for a host that sends one request `afterNs` into each of the
// scan loop's waits, as the device's serving thread would: the request is
// queued for the probe service and the loop is woken.
class RequestDuringWait final : public platform::EnvWrapper {
 public:
  RequestDuringWait(platform::FakeEnv* fake, ProbeService** service, int64_t afterNs)
      : EnvWrapper(fake), fake_(fake), service_(service), afterNs_(afterNs) {}
  // Stands between the loop and the fake clock. It moves time to the moment of the request, queues
  // it and only then raises the signal, so the woken loop finds the request already waiting. The
  // wait that follows starts with the signal already raised.
  void waitUntilNs(int64_t deadlineNs, const std::atomic<uint32_t>& word, uint32_t seen) override {
    ++waits;
    // The loop waits again after answering, within the same scan. Without the comparison with
    // scanStartTicks a 30 ms delay would send again at 60 and 90 ms. The second condition drops a
    // request that would not fall before the deadline.
    if (sentThisScan_ != core::Sys::app.scanStartTicks && fake_->monotonicNs() + afterNs_ < deadlineNs) {
      sentThisScan_ = core::Sys::app.scanStartTicks;
      fake_->advance(afterNs_);
      sentAt.push_back(fake_->monotonicNs());
      ++(*service_)->requests;
      WorkSignal::raise();
    }
    Env::waitUntilNs(deadlineNs, word, seen);
  }
  int waits = 0;
  std::vector<int64_t> sentAt;

 private:
  platform::FakeEnv* fake_;
  ProbeService** service_;
  int64_t afterNs_;
  // Differs from the start time of the first scan, so that scan gets a request too.
  int64_t sentThisScan_ = -1;
};

// The 12 counts work calls, not scans. A scan with a request takes at least two, an idle one
// before the wait and the one that answers, so the restart comes well before a twelfth scan. Scan
// starts must still be multiples of 100 ms although the wait was interrupted.
TEST_F(LifecycleTest, ARequestDuringThePeriodsWaitIsAnsweredAtOnceAndTheScansKeepTheirGrid) {
  buildApp();
  app.setScanPeriod(100);
  service->triggers = {{12, &App::SLOT_RESTART}};
  RequestDuringWait host(&fake, &service, 30 * MS);
  platform::ScopedEnv withHost(&host);
  const int64_t t0 = fake.monotonicNs();

  EXPECT_EQ(run(), 254);
  ASSERT_GE(host.sentAt.size(), 3u);
  ASSERT_EQ(service->answeredAt.size(), host.sentAt.size()) << "every request answered";
  for (size_t i = 0; i < host.sentAt.size(); ++i) {
    EXPECT_EQ(service->answeredAt[i], host.sentAt[i]) << "request " << i << " answered when it came, not a scan later";
  }
  for (size_t i = 0; i < block->scanStarts.size(); ++i) {
    EXPECT_EQ(block->scanStarts[i] - t0, static_cast<int64_t>(i) * 100 * MS) << "scan " << i;
  }
  EXPECT_EQ(app.getOverruns(), 0);
}

// The request arrives with 0.5 ms left, too little to go back to free time. The loop goes on to
// the scan at 100 ms, and because execution costs nothing here, that scan's free time answers at
// exactly 100 ms.
TEST_F(LifecycleTest, ARequestInTheLastMillisecondBeforeTheNextScanWaitsForItsFreeTime) {
  buildApp();
  app.setScanPeriod(100);
  service->triggers = {{3, &App::SLOT_RESTART}};
  // 99.5 ms into a period whose execution and free time took no time.
  RequestDuringWait host(&fake, &service, 99 * MS + MS / 2);
  platform::ScopedEnv withHost(&host);
  const int64_t t0 = fake.monotonicNs();

  EXPECT_EQ(run(), 254);
  ASSERT_FALSE(host.sentAt.empty());
  ASSERT_FALSE(service->answeredAt.empty());
  EXPECT_EQ(service->answeredAt[0] - t0, 100 * MS) << "answered in the next scan's free time, which is on time";
  EXPECT_EQ(block->scanStarts[1] - t0, 100 * MS);
  EXPECT_EQ(app.getOverruns(), 0);
}

// The file appears under the name given in SetUp. Unlike a restart, which returns 254, a quit
// returns 0.
TEST_F(LifecycleTest, QuitEndsWithZeroAndSavesTheApplication) {
  buildApp();
  service->triggers = {{3, &App::SLOT_QUIT}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(block->executions, 3);
  EXPECT_TRUE(std::filesystem::exists("app.vyn")) << "quit saves first";
}

// No period is set, so scan 1 sleeps the default 50 ms. The quit in scan 2's execution skips the
// free time, leaving one service call, and the scan closes with the 15 ms minimum sleep. That
// early end is the one overrun counted.
TEST_F(LifecycleTest, QuitDuringExecutionEndsAfterAMinimumSleepCountedAsOverrun) {
  buildApp();
  app.setMinSleepTime(15);
  block->triggers = {{2, &App::SLOT_QUIT}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(block->executions, 2);
  EXPECT_EQ(service->calls, 1) << "no free time after the quit";
  EXPECT_EQ(app.getOverruns(), 1);
  EXPECT_EQ(fake.sleptNs(), 50 * MS + 15 * MS);
}

// The block reads what src wrote one scan earlier. Scan 1 reads 0 and scan 2 reads 1, after which
// src holds 2. The single pass in scan 5 does not pull the link, so the block reads 1 again while
// src goes on to 3, and scan 7 pulls that 3.
TEST_F(LifecycleTest, PauseStopsExecutionAndScanOnceMakesOnePass) {
  buildApp();
  Component& src = app.add(app, "src", kProbeBlockType);
  ASSERT_NE(app.addLink(src, kOut, *block, kIn), nullptr);
  service->triggers = {
      {1, &App::SLOT_SCAN_ONCE},  // not paused: nothing
      {2, &App::SLOT_PAUSE},     {4, &App::SLOT_SCAN_ONCE}, {6, &App::SLOT_RESUME},
      {7, &App::SLOT_RESTART},
  };
  EXPECT_EQ(run(), 254);
  // Scans 1-2 execute, 3-4 are paused, scan 5 makes the requested pass, 6 is
  // paused, 7 executes again.
  EXPECT_EQ(block->executions, 4);
  EXPECT_EQ(service->calls, 7) << "services work while paused";
  EXPECT_EQ(block->inputs, (std::vector<double>{0, 1, 1, 3})) << "the pass of scan 5 pulled no link";
  EXPECT_FALSE(app.paused);
  EXPECT_FALSE(app.scanOnceRequested);
}

// No loop runs here, so a request stays set once made and the flags can be checked directly after
// each action. Asking while not paused leaves no request behind that a later pause could pick up.
TEST_F(LifecycleTest, ScanOnceIsRequestedOnlyWhilePaused) {
  app.invokeVoid(App::SLOT_SCAN_ONCE);
  EXPECT_FALSE(app.scanOnceRequested);
  app.invokeVoid(App::SLOT_PAUSE);
  app.invokeVoid(App::SLOT_SCAN_ONCE);
  EXPECT_TRUE(app.scanOnceRequested);
  app.invokeVoid(App::SLOT_RESUME);
  EXPECT_FALSE(app.paused);
}

TEST_F(LifecycleTest, RebootDoesNothingAndOtherSlotsAreNotActions) {
  buildApp();
  fake.clearLog();
  const uint8_t exitCode = app.exitCode;
  // Set by hand, since no loop is running, so that a reboot that stopped the application would
  // show as a change.
  app.running = true;
  app.invokeVoid(App::SLOT_REBOOT);
  EXPECT_TRUE(fake.logEntries().empty());
  EXPECT_TRUE(app.running);
  EXPECT_FALSE(app.paused);
  EXPECT_EQ(app.exitCode, exitCode);
  app.running = false;
  // scanPeriod is a setting, not an action, so the call ends in the base class, which logs the
  // slot's name.
  app.invokeVoid(App::SLOT_SCAN_PERIOD);
  EXPECT_TRUE(logged("Subclass does not implement invokeVoid for scanPeriod"));
}

// Two stages are told apart. The typed setters first clamp silently to a range, as 20000 becomes
// 10000 without a log line. The change hook then raises what is below the platform minimum and
// warns, as 4 becomes 50. A raw store skips the clamp, so a result of 50 from 1 shows the hook
// working alone.
TEST_F(LifecycleTest, SettingsAreClampedAndHeldToThePlatformMinima) {
  const char* kPeriodWarning = "Attempt to set scanPeriod less than permitted for this platform, instead set to 50ms";
  const char* kSleepWarning = "Attempt to set minSleepTime less than permitted for this platform, instead set to 10ms";
  const struct {
    const Slot* slot;
    int value;
    bool rawStore;  // through the generic setter: no clamp, only the hook
    int stored;
    const char* warning;
  } cases[] = {
      {&App::SLOT_SCAN_PERIOD, 20, false, 50, kPeriodWarning},
      {&App::SLOT_SCAN_PERIOD, 4, false, 50, kPeriodWarning},
      {&App::SLOT_SCAN_PERIOD, 20000, false, 10000, nullptr},
      {&App::SLOT_SCAN_PERIOD, 1, true, 50, kPeriodWarning},
      {&App::SLOT_SCAN_PERIOD, 75, false, 75, nullptr},
      {&App::SLOT_MIN_SLEEP_TIME, 5, false, 10, kSleepWarning},
      {&App::SLOT_MIN_SLEEP_TIME, 2, false, 10, kSleepWarning},
      {&App::SLOT_MIN_SLEEP_TIME, 60, false, 50, nullptr},
      {&App::SLOT_MIN_SLEEP_TIME, 12, false, 12, nullptr},
      {&App::SLOT_TIME_TO_STEADY_STATE, -5, false, 0, nullptr},
      {&App::SLOT_SCANS_LEVEL3, 0, false, 1, nullptr},
      {&App::SLOT_SCANS_LEVEL2, 0, true, 1, nullptr},
      {&App::SLOT_SCANS_LEVEL4, 300, false, 100, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.slot->name << " := " << tc.value << (tc.rawStore ? " (raw)" : ""));
    // Puts the defaults back, so a row does not depend on the value the row before it stored. The
    // log is cleared afterwards so that the count of entries below covers this row's set call
    // alone.
    ASSERT_TRUE(app.initSlotData());
    fake.clearLog();
    app.orderDirty = false;
    if (tc.slot == &App::SLOT_SCAN_PERIOD) {
      tc.rawStore ? app.setInt(*tc.slot, tc.value) : app.setScanPeriod(tc.value);
      EXPECT_EQ(app.getScanPeriod(), tc.stored);
    } else if (tc.slot == &App::SLOT_MIN_SLEEP_TIME) {
      app.setMinSleepTime(tc.value);
      EXPECT_EQ(app.getMinSleepTime(), tc.stored);
    } else if (tc.slot == &App::SLOT_TIME_TO_STEADY_STATE) {
      app.setTimeToSteadyState(tc.value);
      EXPECT_EQ(app.getTimeToSteadyState(), tc.stored);
    } else {
      const auto v = static_cast<uint16_t>(tc.value);
      if (tc.rawStore) {
        app.setShort(*tc.slot, v);
      } else if (tc.slot == &App::SLOT_SCANS_LEVEL3) {
        app.setScansLevel3(v);
      } else {
        // Level 2 occurs in the table only as a raw store, so this branch is reached for level 4
        // alone. A typed row for another level needs a branch of its own.
        app.setScansLevel4(v);
      }
      EXPECT_EQ(app.getShort(*tc.slot), tc.stored);
      EXPECT_TRUE(app.orderDirty) << "the levels are rebuilt at the next scan";
    }
    if (tc.warning != nullptr) {
      ASSERT_EQ(fake.logEntries().size(), 1u);
      // rfind with position 0 tests for a prefix. If the warning is missing, entry() returns ""
      // and the check fails as well, so it covers both the text and the severity.
      EXPECT_EQ(entry(tc.warning).rfind("WARNING [", 0), 0u) << fake.logEntries()[0].text;
    } else {
      EXPECT_TRUE(fake.logEntries().empty());
    }
  }
}

// Three statistics at four levels make the twelve. All are filled with non-zero values first, for
// level 3 with 3, 6 and 1.5, and switching the diagnostics off has to clear them just as switching
// them on does.
TEST_F(LifecycleTest, ScanDiagEnableResetsTheTwelveStatistics) {
  for (bool enable : {true, false}) {
    for (int level = 1; level <= 4; ++level) {
      app.setScanTime(level, 1.0f * level);
      app.setMaxScanTime(level, 2.0f * level);
      app.setMinScanTime(level, 0.5f * level);
    }
    app.setScanDiagEnable(enable);
    for (int level = 1; level <= 4; ++level) {
      EXPECT_EQ(app.getScanTime(level), 0.0f) << level;
      EXPECT_EQ(app.getMaxScanTime(level), 0.0f) << level;
      EXPECT_EQ(app.getMinScanTime(level), 0.0f) << level;
    }
  }
}

// Ids follow the order of adding, and the probe service is given id 4, between the blocks 2 and 5.
// That makes the orders distinguishable: loaded and stop go 2, 4, 5, while start takes the service
// first and goes 4, 2, 5.
TEST_F(LifecycleTest, StartCallsLoadedThenServicesThenComponentsAndStopGoesById) {
  Component& folder = app.add(app, "Service", core::Folder::TYPE);               // 1
  Component& first = app.add(app, "first", kProbeBlockType);                      // 2
  Component& platform = app.add(folder, "PlatformService", core::PlatformService::TYPE);  // 3
  Component& probe = app.add(folder, "probe", kProbeServiceType);                 // 4
  Component& last = app.add(app, "last", kProbeBlockType);                        // 5
  ASSERT_EQ(last.id, 5);
  app.setLogLevel(3);
  // Set to differ from the App's own logLevel of 3, so that finding 3 after the start proves that
  // the start applied it.
  core::appLog().setLevel(4);
  fake.clearLog();

  ASSERT_EQ(app.startApp(), 0);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"loaded 2", "loaded 4", "loaded 5", "start 4", "start 2", "start 5"}));
  EXPECT_EQ(static_cast<ProbeService&>(probe).startedAs, 4);
  EXPECT_EQ(static_cast<ProbeBlock&>(last).startedAs, 5);
  EXPECT_EQ(app.platformService, &platform);
  EXPECT_EQ(core::PlatformService::lookup(), &platform);
  // The five components added above and the App itself.
  EXPECT_EQ(app.getComponentCount(), 6);
  EXPECT_EQ(core::appLog().level(), 3) << "the App's start applies logLevel";
  const core::buf_t* platformId = platform.getBuf(core::PlatformService::SLOT_PLATFORM_ID);
  EXPECT_STREQ(reinterpret_cast<const char*>(platformId->data), "Lumo 40");
  EXPECT_TRUE(logged("[App] starting"));
  EXPECT_FALSE(app.running) << "started, not running";

  gEvents.clear();
  app.stopApp();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"stop 2", "stop 4", "stop 5"}));
  EXPECT_TRUE(logged("[App] stopping"));
  (void)first;
}

// The check for the service comes before any hook. A failed start therefore leaves no component
// loaded or started that would have to be stopped again.
TEST_F(LifecycleTest, StartWithoutAPlatformServiceFailsWith53) {
  ASSERT_FALSE(app.add(app, "block", kProbeBlockType).isNull());
  ASSERT_FALSE(app.add(app, "probe", kProbeServiceType).isNull());
  EXPECT_EQ(app.startApp(), core::Err::NO_PLATFORM_SERVICE);
  EXPECT_TRUE(gEvents.empty()) << "no hook runs";
  EXPECT_EQ(app.platformService, nullptr);
}

// A count of 0 is caught in two places. setShort() runs the change hook, which raises it to 1 at
// once; a value written straight into slotData passes by the hook and is caught only by
// startApp().
TEST_F(LifecycleTest, StartRaisesScanCountsThatReachedZero) {
  buildApp();
  app.setShort(App::SLOT_SCANS_LEVEL4, 0);
  ASSERT_EQ(app.getScansLevel4(), 1) << "the change hook already raises it";
  // A value stored behind the hook's back (the raw slot data) is raised at start.
  uint16_t zero = 0;
  std::memcpy(app.slotData + App::SLOT_SCANS_LEVEL2.offset, &zero, sizeof zero);
  ASSERT_EQ(app.startApp(), 0);
  EXPECT_EQ(app.getScansLevel2(), 1);
}

// Scans start at 0, 100, 200, 300 and 400 ms, so the first to begin after the 250 ms is the
// fourth. isSteadyState() also requires a running application, while the steadyState flag behind
// it lasts until cleanupApp().
TEST_F(LifecycleTest, SteadyStateComesAfterTimeToSteadyStateWhileRunning) {
  buildApp();
  app.setScanPeriod(100);
  app.setTimeToSteadyState(250);
  service->triggers = {{5, &App::SLOT_RESTART}};
  EXPECT_FALSE(app.isSteadyState()) << "not running";
  EXPECT_EQ(run(), 254);
  EXPECT_EQ(block->steady, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_FALSE(app.isSteadyState()) << "not running any more";
  EXPECT_TRUE(app.steadyState) << "stays set until cleanup";
  app.cleanupApp();
  EXPECT_FALSE(app.steadyState);
}

TEST_F(LifecycleTest, CommServiceStartAppliesItsLogLevel) {
  buildApp();
  auto& comm = static_cast<core::CommService&>(app.add(app, "CommService", core::CommService::TYPE));
  ASSERT_FALSE(comm.isNull());
  comm.setLogLevel(4);
  // Lowered so that only the service's start can bring the level to 4, which its start and stop
  // messages need. Once the service has stopped, setLogLevel() still reaches the log directly.
  core::CommService::commLog().setLevel(0);
  ASSERT_EQ(app.startApp(), 0);
  EXPECT_EQ(core::CommService::commLog().level(), 4);
  EXPECT_TRUE(logged("[Comm] CommService::start"));
  app.stopApp();
  EXPECT_TRUE(logged("[Comm] CommService::stop"));
  comm.setLogLevel(2);
  EXPECT_EQ(core::CommService::commLog().level(), 2);
}

// Stands in for the host: at the first sleep of the scan loop it records
// the application and asks for a restart.
class RestartAtFirstSleep final : public platform::EnvWrapper {
 public:
  explicit RestartAtFirstSleep(platform::FakeEnv* fake) : EnvWrapper(fake) {}
  // The sleep is passed on first, so the clock moves as usual. The tree has to be copied here,
  // during the run, because Sys::run() clears the App before it returns. Later sleeps do nothing,
  // so there is one snapshot and one restart.
  void sleepNs(int64_t ns) override {
    EnvWrapper::sleepNs(ns);
    if (++sleeps != 1) return;
    App& app = core::Sys::app;
    for (int i = 0; i <= app.maxId(); ++i) {
      if (Component* c = app.lookup(i)) {
        tree.push_back(std::to_string(c->id) + " " + c->name + " parent " + std::to_string(c->parentId) + " " +
                       c->type().name + " meta " + std::to_string(c->getMeta()));
      }
    }
    wasRunning = app.running;
    app.setLogLevel(3);  // let the run's last message through
    app.invokeVoid(App::SLOT_RESTART);
  }
  int sleeps = 0;
  bool wasRunning = false;
  std::vector<std::string> tree;
};

// One line per component in id order, in the form RestartAtFirstSleep builds. A change to the
// default application, including its meta values, has to be repeated here, and three tests compare
// against it.
const std::vector<std::string> kDefaultTree = {
    "0 App parent 65535 App meta 1",
    "1 Service parent 0 Folder meta 184621568",
    "2 PlatformService parent 1 PlatformService meta 201526272",
    "3 CommService parent 1 CommService meta 202050560",
    "4 ModService parent 1 ModService meta 202574848",
};

// The run has to return RESTART from the host's action, which shows that the default application
// really scanned. The host's tree is what was running, and afterwards only the App itself is left,
// with a capacity of 0.
TEST_F(LifecycleTest, RunWithoutAnApplicationFileRunsTheDefaultApplication) {
  EXPECT_EQ(core::Sys::run(nullptr), core::Err::INVALID_ARGS);

  RestartAtFirstSleep host(&fake);
  platform::ScopedEnv withHost(&host);
  ASSERT_FALSE(std::filesystem::exists("app.vyn"));
  EXPECT_EQ(core::Sys::run("app.vyn"), core::Err::RESTART);

  // A first start is no fault: no error line, and it says why the default
  // application runs.
  const std::string cannotLoad = entry("[App] Cannot load app : CANNOT_OPEN_FILE");
  EXPECT_EQ(cannotLoad.rfind("MESSAGE [", 0), 0u) << cannotLoad;
  EXPECT_NE(cannotLoad.find("(no \"app.vyn\" in " + std::filesystem::current_path().string() +
                            ": the default application runs)"),
            std::string::npos)
      << cannotLoad;
  for (const auto& e : fake.logEntries()) EXPECT_EQ(e.text.find("SEVERE"), std::string::npos) << e.text;
  EXPECT_EQ(entry("[App] Run default application").rfind("MESSAGE [", 0), 0u);
  EXPECT_EQ(entry("[App] Sys::main return runApp() : RESTART").rfind("MESSAGE [", 0), 0u);
  EXPECT_TRUE(host.wasRunning);
  EXPECT_EQ(host.tree, kDefaultTree);
  EXPECT_FALSE(std::filesystem::exists("app.vyn")) << "the default application is not written";
  EXPECT_EQ(app.capacity(), 0) << "the run cleans up";
  EXPECT_EQ(app.getComponentCount(), 1);
}

TEST_F(LifecycleTest, AnApplicationThatCannotStartIsReplacedByTheDefaultApplication) {
  // An application without a platform service, saved and loaded back.
  Component& folder = app.add(app, "Service", core::Folder::TYPE);
  ASSERT_FALSE(folder.isNull());
  ASSERT_FALSE(app.add(folder, "ModService", core::ModService::TYPE).isNull());
  // Writes the file named in SetUp. The App is then emptied because the run loads into the same
  // object, and the log is cleared so that the entries checked below come from the run.
  app.save();
  ASSERT_TRUE(std::filesystem::exists("app.vyn"));
  app.cleanupApp();
  fake.clearLog();

  RestartAtFirstSleep host(&fake);
  platform::ScopedEnv withHost(&host);
  EXPECT_EQ(core::Sys::run("app.vyn"), core::Err::RESTART);
  EXPECT_FALSE(logged("Cannot load app"));
  // The three components are the App, the folder and the ModService. Loading succeeds, so the
  // fall-back here comes from the failed start and not from the file.
  EXPECT_EQ(entry("[App] Loaded \"app.vyn\": 3 components, 0 links").rfind("MESSAGE [", 0), 0u);
  EXPECT_EQ(entry("[App] Cannot start app : NO_PLATFORM_SERVICE").rfind("SEVERE [", 0), 0u);
  EXPECT_EQ(host.tree, kDefaultTree);
}

// A file that is there and cannot be parsed is an error, unlike a missing one.
TEST_F(LifecycleTest, AnUnreadableApplicationFileIsAnErrorAndTheDefaultApplicationRuns) {
  {
    FILE* fp = std::fopen("app.vyn", "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs("{ not json", fp);
    std::fclose(fp);
  }
  RestartAtFirstSleep host(&fake);
  platform::ScopedEnv withHost(&host);
  EXPECT_EQ(core::Sys::run("app.vyn"), core::Err::RESTART);
  // The error name is the same as for a missing file. The two cases differ in the severity, SEVERE
  // instead of MESSAGE, and in the note about the absent file, so both are checked.
  const std::string cannotLoad = entry("[App] Cannot load app : CANNOT_OPEN_FILE");
  EXPECT_EQ(cannotLoad.rfind("SEVERE [", 0), 0u) << cannotLoad;
  EXPECT_EQ(cannotLoad.find("no \"app.vyn\""), std::string::npos) << cannotLoad;
  EXPECT_EQ(host.tree, kDefaultTree);
}

}  // namespace
