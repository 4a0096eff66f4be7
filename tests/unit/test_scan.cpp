// The execution order and the execution of one scan (ExeUtil, ExeLevel)
// and the scan-time statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Link.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"

namespace {

using core::App;
using core::Component;
using core::ExeUtil;
using core::Slot;
using core::Type;
using core::VALUE_TYPES;

// What the test components did, in the order they did it.
std::vector<uint16_t> gExecuted;                   // ids, one per execute()
std::vector<std::pair<uint16_t, int>> gChanged;  // (id, slot id) per change
// Null means that executing a block takes no time. A test that sets it points it at a clock on its
// own stack, so TearDown() has to null it again.
platform::FakeEnv* gFake = nullptr;

// The inputs start at -1 and not at 0, so an input that no link has written can be told from one
// that received the 0 of a fresh `out`.
constexpr double kNoValue = -1.0;
constinit const double kDefaultIn = kNoValue;
constinit const Slot kIn{2, "in", core::SLOT_FLAG_INPUT, &VALUE_TYPES[core::VT_DOUBLE], 0, 8, &kDefaultIn};
constinit const Slot kIn2{3, "in2", core::SLOT_FLAG_INPUT, &VALUE_TYPES[core::VT_DOUBLE], 0, 16, &kDefaultIn};
constinit const Slot kOut{4, "out", 0, &VALUE_TYPES[core::VT_DOUBLE], 0, 24, nullptr};
// The ids 2, 3 and 4 of the block's own slots equal their positions in this array, after the two
// inherited ones; keep them in step when adding a slot.
constinit const Slot* const kBlockSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM, &kIn, &kIn2,
                                             &kOut};

// A block with two double inputs; execute() copies `in` to `out` and, when
// a fake clock is installed, lets `costNs` of time pass.
class Block : public Component {
 public:
  static Component* create();
  const Type& type() const override;
  void execute() override {
    // The id is logged first and the clock moves last, so the log shows the order of the calls and
    // the cost falls inside the time measured for the level.
    gExecuted.push_back(id);
    setDouble(kOut, getDouble(kIn));
    if (gFake != nullptr && costNs > 0) gFake->advance(costNs);
  }
  // This also records changes made by the test itself while it sets up, so a test that checks
  // gChanged clears it just before the scan.
  void changed(const Slot& s) override { gChanged.emplace_back(id, s.id); }
  int64_t costNs = 0;
};

// The same class, but its type says it does not execute.
class Passive final : public Block {
 public:
  static Component* create() { return new Passive(); }
  const Type& type() const override;
};

// A service that also executes: run by the levels, skipped by scanAllComps.
class ExecService final : public core::Service {
 public:
  static Component* create() { return new ExecService(); }
  const Type& type() const override;
  void execute() override { gExecuted.push_back(id); }
};

constinit const Type kBlockType{201, "ScanBlock", &core::Kit::NULL_KIT, &Component::TYPE, 0, kBlockSlots, 32, 5,
                                &Block::create, Type::TRAIT_EXECUTES};
// It shares kBlockSlots with kBlockType, so kIn and kOut work on both; the missing TRAIT_EXECUTES
// is what keeps the scan from calling execute().
constinit const Type kPassiveType{202, "ScanPassive", &core::Kit::NULL_KIT, &Component::TYPE, 0, kBlockSlots, 32,
                                  5, &Passive::create, 0};
constinit const Slot* const kServiceSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM};
constinit const Type kExecServiceType{203, "ScanService", &core::Kit::NULL_KIT, &core::Service::TYPE, 0,
                                      kServiceSlots, 8, 2, &ExecService::create, Type::TRAIT_EXECUTES};

Component* Block::create() { return new Block(); }
const Type& Block::type() const { return kBlockType; }
const Type& Passive::type() const { return kPassiveType; }
const Type& ExecService::type() const { return kExecServiceType; }

class ScanTest : public ::testing::Test {
 protected:
  // The application is one global object, so whatever the last test left is removed first.
  // LevelsSpreadTheirEntriesOverTheirScanCounts also calls this once per case, so it has to work
  // on an application already in use; references to earlier blocks are dead afterwards.
  void SetUp() override {
    app.cleanupApp();
    ASSERT_TRUE(app.initSlotData());
    ASSERT_TRUE(app.initApp(16));
    core::Link::initFunctions();
    gExecuted.clear();
    gChanged.clear();
  }
  void TearDown() override {
    app.cleanupApp();
    gFake = nullptr;
  }

  Block& add(const char* name, uint8_t exeParam, const Type& t = kBlockType) {
    Component& c = app.add(app, name, t);
    EXPECT_FALSE(c.isNull()) << name;
    c.setExeParam(exeParam);
    return static_cast<Block&>(c);
  }
  // Adds `n` blocks with the same exeParam; their ids in order.
  std::vector<uint16_t> addMany(int n, uint8_t exeParam) {
    std::vector<uint16_t> ids;
    // The name is built from the next id, so repeated calls in one test never produce the same
    // name twice.
    for (int i = 0; i < n; ++i) ids.push_back(add(("b" + std::to_string(app.maxId() + 1)).c_str(), exeParam).id);
    return ids;
  }
  void link(Component& from, Component& to, const Slot& toSlot = kIn) {
    ASSERT_NE(app.addLink(from, kOut, to, toSlot), nullptr);
  }
  // The log is emptied first, so the result holds the ids of this one scan only. gChanged is left
  // alone.
  std::vector<uint16_t> scan(ExeUtil& exe) {
    gExecuted.clear();
    exe.execute();
    return gExecuted;
  }

  App& app = core::Sys::app;
};

using Ids = std::vector<uint16_t>;

TEST_F(ScanTest, RanksOrderByLevelThenOrderThenId) {
  // ids 1..6
  const uint8_t exeParams[] = {0x41, 0x00, 0x40, 0x01, 0x00, 0xC0};
  for (uint8_t p : exeParams) add(("c" + std::to_string(app.maxId() + 1)).c_str(), p);

  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  ASSERT_EQ(exe.count, 6);
  // A rank is the exeParam shifted left by 16 bits, plus the id: 0x41 on id 1 gives 0x410001. The
  // top two bits of exeParam choose the level (0x00, 0x40, 0x80, 0xC0 for 1 to 4) and the rest the
  // order within it, so sorting the plain numbers sorts by level, order and id.
  const uint32_t expected[] = {0x000002, 0x000005, 0x010004, 0x400003, 0x410001, 0xC00006};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(exe.items[i], expected[i]) << i;

  // `end` is the index of the last entry, not one past it. Level 1 holds entries 0 to 2; the empty
  // level 3 starts at 5 and ends at 4, so its end lies before its start.
  const int sizes[] = {3, 2, 0, 1};
  const int starts[] = {0, 3, 5, 5};
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(exe.levels[level].size, sizes[level]) << level;
    EXPECT_EQ(exe.levels[level].start, starts[level]) << level;
    EXPECT_EQ(exe.levels[level].end, starts[level] + sizes[level] - 1) << level;
    EXPECT_EQ(exe.levels[level].cursor, starts[level]) << level;
  }
  EXPECT_EQ(exe.levels[2].chunk, 0) << "an empty level runs nothing";
  EXPECT_EQ(exe.levels[2].scansPerCycle, 0);

  exe.scanAllComps();
  EXPECT_EQ(gExecuted, (Ids{2, 5, 4, 3, 1, 6})) << "0x41 on id 1 runs after 0x40 on id 3";
}

TEST_F(ScanTest, LevelsSpreadTheirEntriesOverTheirScanCounts) {
  // Each scan runs the entries divided by the scans, rounded up, until the level is used up. For 5
  // entries over 4 scans that is 2 a scan: 2, 2, 1, then an idle scan before the cycle begins
  // again. For 3 over 8 it is 1 a scan and five idle ones.
  const struct {
    uint8_t exeParam;
    int entries;
    const Slot* scansSlot;
    int scans;
    std::vector<int> perScan;  // entries run in each of the first scans
  } cases[] = {
      {0xC0, 5, &App::SLOT_SCANS_LEVEL4, 4, {2, 2, 1, 0, 2, 2, 1, 0}},
      {0x40, 1, &App::SLOT_SCANS_LEVEL2, 2, {1, 0, 1, 0}},
      {0xC0, 3, &App::SLOT_SCANS_LEVEL4, 8, {1, 1, 1, 0, 0, 0, 0, 0, 1, 1}},
      {0x80, 4, &App::SLOT_SCANS_LEVEL3, 1, {4, 4}},
      {0x00, 3, &App::SLOT_SCANS_LEVEL2, 7, {3, 3, 3}},  // level 1 ignores the counts
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "exeParam " << int(tc.exeParam) << ", " << tc.entries << " entries");
    // Each case needs an empty application, or the entries of the one before would be ranked as
    // well.
    SetUp();
    // The count has to be set before initExe(), which is where the levels get their chunk.
    app.setShort(*tc.scansSlot, static_cast<uint16_t>(tc.scans));
    const Ids ids = addMany(tc.entries, tc.exeParam);
    ExeUtil exe;
    ASSERT_TRUE(exe.initExe());
    Ids all;
    for (size_t s = 0; s < tc.perScan.size(); ++s) {
      const Ids ran = scan(exe);
      EXPECT_EQ(static_cast<int>(ran.size()), tc.perScan[s]) << "scan " << s + 1;
      // Only the first cycle is collected; the later scans in perScan show that the pattern
      // repeats.
      if (s < static_cast<size_t>(tc.scans)) all.insert(all.end(), ran.begin(), ran.end());
    }
    // Level 1 runs all of its entries in every scan, so its three scans would hold the ids three
    // times over and cannot equal one list.
    if (tc.exeParam != 0) {
      EXPECT_EQ(all, ids) << "every entry runs once per cycle, in order";
    }
  }
}

TEST_F(ScanTest, LevelOneRunsEveryScanBesideASpreadLevel) {
  // The single level 2 entry has two scans to spread over, so it runs in the first, rests in the
  // second and is due again in the third.
  app.setScansLevel2(2);
  Block& fast = add("fast", 0x00);
  Block& slow = add("slow", 0x40);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  EXPECT_EQ(scan(exe), (Ids{fast.id, slow.id}));
  EXPECT_EQ(scan(exe), (Ids{fast.id}));
  EXPECT_EQ(scan(exe), (Ids{fast.id, slow.id}));
}

TEST_F(ScanTest, LinksArePulledJustBeforeTheTargetExecutes) {
  Block& a = add("a", 0);
  Block& b = add("b", 0);
  Block& c = add("c", 0);
  link(a, b);
  link(b, c);
  link(c, a, kIn2);  // backwards: read before c has run this scan
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());

  // The 7 enters at `a`, which copies it to its out; `b` pulls it and copies it on, then `c`. When
  // `a` pulled from `c`, that out was still 0, and since in2 started at -1 the 0 also proves that
  // the backward link ran. In the next scan the 7 arrives there.
  a.setDouble(kIn, 7);
  scan(exe);
  EXPECT_EQ(b.getDouble(kIn), 7) << "a ran before b pulled";
  EXPECT_EQ(c.getDouble(kOut), 7) << "the whole chain moves in one scan";
  EXPECT_EQ(a.getDouble(kIn2), 0) << "c's out as it was before this scan";
  scan(exe);
  EXPECT_EQ(a.getDouble(kIn2), 7) << "one scan later";
}

TEST_F(ScanTest, IncomingLinksArePropagatedNewestFirst) {
  Block& older = add("older", 0x40);  // level 2: runs after the target
  Block& newer = add("newer", 0x40);
  Block& target = add("target", 0);
  link(older, target, kIn);
  link(newer, target, kIn2);
  // Both sources run after the target, so it pulls these values before their own execute()
  // overwrites them with the -1 of their inputs.
  older.setDouble(kOut, 1);
  newer.setDouble(kOut, 2);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  // Creating, linking and setting the blocks may have recorded changes; only those of the scan
  // count here.
  gChanged.clear();
  scan(exe);
  std::vector<int> targetChanges;
  for (const auto& [compId, slotId] : gChanged) {
    if (compId == target.id) targetChanges.push_back(slotId);
  }
  // Links were added for in first and in2 second, so in2 arrives first. `out` comes last because
  // execute() copies only after the pulls.
  EXPECT_EQ(targetChanges, (std::vector<int>{kIn2.id, kIn.id, kOut.id}));
}

TEST_F(ScanTest, NonExecutingTypesReceiveLinksButAreNotExecuted) {
  Block& src = add("src", 0);
  Component& passive = add("passive", 0, kPassiveType);
  link(src, passive);
  src.setDouble(kIn, 3);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  // The passive block inherits the execute() of Block, which would log its id and copy in to out.
  // The 3 in its input together with an out still at 0 shows the pull happened and the call did
  // not.
  EXPECT_EQ(scan(exe), (Ids{src.id})) << "execute() is not called for the passive type";
  EXPECT_EQ(passive.getDouble(kIn), 3);
  EXPECT_EQ(passive.getDouble(kOut), 0) << "its own execute() never ran";
  src.setDouble(kIn, 5);
  scan(exe);
  EXPECT_EQ(passive.getDouble(kIn), 5);
}

TEST_F(ScanTest, ScanAllCompsSkipsServicesAndPropagatesNothing) {
  Block& src = add("src", 0xC0);  // level 4, spread over 8 scans
  Component& service = add("svc", 0, kExecServiceType);
  Block& dst = add("dst", 0x40);
  link(src, dst);
  // `dst` runs before `src`, so a link pulled in this pass would bring it the 9. That makes the -1
  // still found in its input real proof, although `src` itself puts out -1 when it executes later.
  src.setDouble(kOut, 9);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());

  exe.scanAllComps();
  EXPECT_EQ(gExecuted, (Ids{dst.id, src.id})) << "rank order: level 2 before level 4";
  EXPECT_EQ(dst.getDouble(kIn), kNoValue) << "no link is propagated";
  EXPECT_EQ(exe.levels[3].cursor, exe.levels[3].start) << "the levels' cursors do not move";

  // `src` is alone in its level and due in the first scan of a cycle. It runs here because
  // scanAllComps() did not use up its turn.
  EXPECT_EQ(scan(exe), (Ids{service.id, dst.id, src.id})) << "the levels do execute a service";
}

TEST_F(ScanTest, RemovedComponentIsSkippedUntilTheOrderIsRebuilt) {
  Block& a = add("a", 0);
  Block& b = add("b", 0);
  Block& c = add("c", 0);
  // The ids are copied before the removal so the expectation does not depend on the components
  // afterwards.
  const uint16_t aId = a.id, cId = c.id;
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  // initExe() is not called again, so the rank of `b` is still in the array and the scan has to
  // pass over it by finding no such component.
  ASSERT_TRUE(app.removeComp(b));
  EXPECT_TRUE(app.orderDirty);
  EXPECT_EQ(scan(exe), (Ids{aId, cId}));
}

TEST_F(ScanTest, RankArrayKeepsHeadroomAndGrowsOnlyWhenTooSmall) {
  addMany(10, 0);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  EXPECT_EQ(exe.capacity, 12);
  // The address is kept only for comparison: if it is the same after the second initExe(), the
  // array was reused. Ten ranks got room for 12, so two more fit exactly; the thirteenth forces a
  // new array, again with two places to spare.
  const uint32_t* before = exe.items.get();
  addMany(2, 0);
  ASSERT_TRUE(exe.initExe());
  EXPECT_EQ(exe.items.get(), before) << "12 ranks fit";
  EXPECT_EQ(exe.count, 12);
  addMany(1, 0);
  ASSERT_TRUE(exe.initExe());
  EXPECT_EQ(exe.capacity, 15);
  EXPECT_EQ(exe.count, 13);
}

TEST_F(ScanTest, EmptyApplicationExecutesNothing) {
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  // The application itself takes no rank, so without added components there is nothing to order
  // and initExe() still succeeds.
  EXPECT_EQ(exe.count, 0);
  EXPECT_TRUE(scan(exe).empty());
  exe.scanAllComps();
  EXPECT_TRUE(gExecuted.empty());
}

TEST_F(ScanTest, ScanDiagnosticsTimeEachLevel) {
  platform::FakeEnv fake;
  platform::ScopedEnv scoped(&fake);
  gFake = &fake;
  app.setScansLevel2(2);
  // The costs are in nanoseconds and the statistics in milliseconds: 3'000'000 ns shows as 3.0.
  // The clock moves only when a block executes, so the times are exact.
  add("l1", 0x00).costNs = 3'000'000;
  add("l2", 0x40).costNs = 1'500'000;
  app.setScanDiagEnable(true);
  ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  scan(exe);
  scan(exe);  // level 2 runs nothing: its 0 ms are not counted
  EXPECT_FLOAT_EQ(app.getScanTime(1), 3.0f);
  EXPECT_FLOAT_EQ(app.getScanTime(2), 1.5f);
  // Had the idle second scan been counted, the minimum would have fallen to 0.
  EXPECT_FLOAT_EQ(app.getMinScanTime(2), 1.5f);
  EXPECT_FLOAT_EQ(app.getMaxScanTime(2), 1.5f);
  EXPECT_EQ(app.getScanTime(3), 0.0f) << "empty levels are not timed";

  app.setScanDiagEnable(false);
  // Turning diagnostics off also clears the times already gathered, so the scan after it has to
  // leave them at 0.
  for (int level = 1; level <= 4; ++level) EXPECT_EQ(app.getScanTime(level), 0.0f);
  scan(exe);
  EXPECT_EQ(app.getScanTime(1), 0.0f) << "no timing while diagnostics are off";
}

TEST_F(ScanTest, ScanTimeStatisticsFollowEachMeasurement) {
  // The first measurement is taken as it is; each later one counts for a tenth: 0.9 × 10 + 0.1 ×
  // 20 = 11, then 0.9 × 11 + 0.1 × 5 = 10.4. Zero and negative times change neither the average
  // nor the extremes.
  const struct {
    float ms;
    float average, max, min;
  } steps[] = {
      {10, 10, 10, 10},
      {20, 11, 20, 10},
      {5, 10.4f, 20, 5},
      {0, 10.4f, 20, 5},   // not a measurement
      {-3, 10.4f, 20, 5},  // neither
  };
  for (const auto& s : steps) {
    app.calcExecuteTimes(3, s.ms);
    EXPECT_FLOAT_EQ(app.getScanTime(3), s.average) << s.ms;
    EXPECT_FLOAT_EQ(app.getMaxScanTime(3), s.max) << s.ms;
    EXPECT_FLOAT_EQ(app.getMinScanTime(3), s.min) << s.ms;
  }
  EXPECT_EQ(app.getScanTime(1), 0.0f) << "other levels untouched";
}

TEST_F(ScanTest, ScanTimeOfAnInvalidLevelIsLoggedAndIgnored) {
  platform::FakeEnv fake;
  platform::ScopedEnv scoped(&fake);
  // The application log is shared with other tests, so its level is kept here and put back at the
  // end. The loops declare their own `level`, which hides this one only inside them.
  const int level = core::appLog().level();
  core::appLog().setLevel(4);
  for (int level : {0, 5}) {
    // Clearing before each call lets the size of 1 show that each bad level is logged exactly
    // once.
    fake.clearLog();
    app.calcExecuteTimes(level, 7);
    const auto entries = fake.logEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].text.find("[App] invalid level " + std::to_string(level)), std::string::npos)
        << entries[0].text;
  }
  // 0 and 5 lie just outside the valid levels 1 to 4, so a time stored one place off would show up
  // in one of these.
  for (int level = 1; level <= 4; ++level) {
    EXPECT_EQ(app.getScanTime(level), 0.0f);
    EXPECT_EQ(app.getMaxScanTime(level), 0.0f);
    EXPECT_EQ(app.getMinScanTime(level), 0.0f);
  }
  core::appLog().setLevel(level);
}

}  // namespace
