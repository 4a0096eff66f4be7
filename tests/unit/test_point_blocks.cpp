// The writable points of the points kit: the priority array of all three
// (levels written and released in every order, invalid values at a level,
// the fallback, the actions), the levels that refuse links, and the minimum
// active and inactive times of BooleanWritable on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/Constants.h"
#include "control/WritablePoints.h"
#include "core/App.h"
#include "core/Err.h"
#include "core/Folder.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/AppWorkDir.h"
#include "support/Files.h"
#include "support/MakeBlock.h"
#include "support/RecordingCovMonitor.h"

namespace {

using control::BooleanWritable;
using control::EnumWritable;
using control::NumericWritable;
using control::WritablePoint;
using core::status_bool_t;
using core::status_double_t;
using core::status_int_t;
using testing_support::make;

constexpr int64_t S = 1'000'000'000;

// One interface over the three point types for the tests of the array:
// values are doubles here, written as the point's own kind (a boolean
// point takes value != 0).
struct AnyPoint {
  virtual ~AnyPoint() = default;
  virtual WritablePoint& point() = 0;
  virtual void write(unsigned level, uint8_t status, double v) = 0;
  virtual void fallback(uint8_t status, double v) = 0;
  virtual void emergencySet(double v) = 0;
  virtual void manualSet(double v) = 0;
  virtual void set(double v) = 0;
  virtual void emergencyAuto() = 0;
  virtual void manualAuto() = 0;
  virtual uint8_t outStatus() = 0;
  virtual double outValue() = 0;
  // A value the point can hold for `level` (distinct levels give distinct
  // values wherever the kind allows).
  virtual double valueFor(unsigned level) = 0;
  void release(unsigned level) { point().setPriSlotToDefault(levelSlot(level)); }
  virtual const core::Slot& levelSlot(unsigned level) = 0;
  void execute() { point().execute(); }
  int32_t sourceLevel() { return point().getSourceLevel(); }
};

struct AnyNumeric final : AnyPoint {
  std::unique_ptr<NumericWritable> p = make<NumericWritable>();
  WritablePoint& point() override { return *p; }
  void write(unsigned level, uint8_t st, double v) override { p->setIn(level, {st, v}); }
  void fallback(uint8_t st, double v) override { p->setFallback({st, v}); }
  void emergencySet(double v) override { p->invokeDouble(NumericWritable::SLOT_EMERGENCY_SET, v); }
  void manualSet(double v) override { p->invokeDouble(NumericWritable::SLOT_MANUAL_SET, v); }
  void set(double v) override { p->invokeDouble(NumericWritable::SLOT_SET, v); }
  void emergencyAuto() override { p->invokeVoid(NumericWritable::SLOT_EMERGENCY_AUTO); }
  void manualAuto() override { p->invokeVoid(NumericWritable::SLOT_MANUAL_AUTO); }
  uint8_t outStatus() override { return p->getOut().status; }
  double outValue() override { return p->getOut().value; }
  double valueFor(unsigned level) override { return level * 1.5; }
  const core::Slot& levelSlot(unsigned level) override { return NumericWritable::levelSlot(level); }
};

struct AnyEnum final : AnyPoint {
  std::unique_ptr<EnumWritable> p = make<EnumWritable>();
  WritablePoint& point() override { return *p; }
  void write(unsigned level, uint8_t st, double v) override { p->setIn(level, {st, static_cast<int32_t>(v)}); }
  void fallback(uint8_t st, double v) override { p->setFallback({st, static_cast<int32_t>(v)}); }
  void emergencySet(double v) override { p->invokeInt(EnumWritable::SLOT_EMERGENCY_SET, static_cast<int32_t>(v)); }
  void manualSet(double v) override { p->invokeInt(EnumWritable::SLOT_MANUAL_SET, static_cast<int32_t>(v)); }
  void set(double v) override { p->invokeInt(EnumWritable::SLOT_SET, static_cast<int32_t>(v)); }
  void emergencyAuto() override { p->invokeVoid(EnumWritable::SLOT_EMERGENCY_AUTO); }
  void manualAuto() override { p->invokeVoid(EnumWritable::SLOT_MANUAL_AUTO); }
  uint8_t outStatus() override { return p->getOut().status; }
  double outValue() override { return p->getOut().value; }
  double valueFor(unsigned level) override { return level * 10.0; }
  const core::Slot& levelSlot(unsigned level) override { return EnumWritable::levelSlot(level); }
};

// With no minimum times, a boolean point follows its array like the others.
struct AnyBoolean final : AnyPoint {
  std::unique_ptr<BooleanWritable> p = make<BooleanWritable>();
  WritablePoint& point() override { return *p; }
  void write(unsigned level, uint8_t st, double v) override { p->setIn(level, {st, v != 0}); }
  void fallback(uint8_t st, double v) override { p->setFallback({st, v != 0}); }
  void emergencySet(double v) override {
    p->invokeVoid(v != 0 ? BooleanWritable::SLOT_EMERGENCY_ACTIVE : BooleanWritable::SLOT_EMERGENCY_INACTIVE);
  }
  void manualSet(double v) override {
    p->invokeVoid(v != 0 ? BooleanWritable::SLOT_ACTIVE : BooleanWritable::SLOT_INACTIVE);
  }
  void set(double v) override { p->invokeBool(BooleanWritable::SLOT_SET, v != 0); }
  void emergencyAuto() override { p->invokeVoid(BooleanWritable::SLOT_EMERGENCY_AUTO); }
  void manualAuto() override { p->invokeVoid(BooleanWritable::SLOT_AUTO); }
  uint8_t outStatus() override { return p->getOut().status; }
  double outValue() override { return p->getOut().value ? 1.0 : 0.0; }
  double valueFor(unsigned level) override { return level % 2; }
  const core::Slot& levelSlot(unsigned level) override { return BooleanWritable::levelSlot(level); }
};

std::vector<std::unique_ptr<AnyPoint>> everyPoint() {
  std::vector<std::unique_ptr<AnyPoint>> v;
  v.push_back(std::make_unique<AnyNumeric>());
  v.push_back(std::make_unique<AnyEnum>());
  v.push_back(std::make_unique<AnyBoolean>());
  return v;
}

class WritablePoints : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }
  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};
};

// The scan reads the levels as one run of equal slots: check that the
// tables lay them out so.
TEST_F(WritablePoints, LevelsAreConsecutiveSlotsOfOneKind) {
  for (const core::Type* t : {&BooleanWritable::TYPE, &EnumWritable::TYPE, &NumericWritable::TYPE}) {
    SCOPED_TRACE(t->name);
    const core::Slot& first = t->findSlot("in1");
    ASSERT_FALSE(first.isNull());
    const int size = first.typeId() == core::VT_STATUS_BOOL ? 2 : first.type->size;
    for (int level = 1; level <= 16; ++level) {
      const core::Slot& s = t->slot(first.id + level - 1);
      EXPECT_EQ(std::string(s.name), "in" + std::to_string(level));
      EXPECT_EQ(s.typeId(), first.typeId());
      EXPECT_EQ(s.offset, first.offset + (level - 1) * size);
    }
    EXPECT_TRUE(t->is(WritablePoint::TYPE));
  }
}

// Every order of writing three levels, then every order of releasing them:
// after each step the highest level still written wins, else the fallback.
TEST_F(WritablePoints, HighestWrittenLevelWinsInEveryOrder) {
  const std::array<unsigned, 3> levels{2, 9, 15};
  std::array<int, 3> writeOrder{0, 1, 2};
  do {
    std::array<int, 3> releaseOrder{0, 1, 2};
    do {
      for (auto& any : everyPoint()) {
        SCOPED_TRACE(any->point().type().name);
        any->fallback(0, 0.0);
        std::vector<unsigned> written;
        auto check = [&](const char* step) {
          any->execute();
          if (written.empty()) {
            EXPECT_EQ(any->sourceLevel(), 17) << step;
            EXPECT_EQ(any->outValue(), 0.0) << step;
          } else {
            const unsigned top = *std::min_element(written.begin(), written.end());
            EXPECT_EQ(any->sourceLevel(), static_cast<int32_t>(top)) << step;
            EXPECT_EQ(any->outValue(), any->valueFor(top)) << step;
          }
          EXPECT_EQ(any->outStatus(), 0) << step;
        };
        for (int i : writeOrder) {
          any->write(levels[i], 0, any->valueFor(levels[i]));
          written.push_back(levels[i]);
          check("write");
        }
        for (int i : releaseOrder) {
          any->release(levels[i]);
          written.erase(std::find(written.begin(), written.end(), levels[i]));
          check("release");
        }
      }
    } while (std::next_permutation(releaseOrder.begin(), releaseOrder.end()));
  } while (std::next_permutation(writeOrder.begin(), writeOrder.end()));
}

// Status bits at a level: the invalid ones (0x01, 0x02, 0x04, 0x10, 0x40)
// skip the level; the others leave it valid and are not copied.
TEST_F(WritablePoints, InvalidLevelsAreSkippedAndStatusBitsNotCopied) {
  const struct {
    uint8_t status;
    bool valid;
  } cases[] = {{0x00, true},  {0x01, false}, {0x02, false}, {0x04, false}, {0x08, true},
               {0x10, false}, {0x20, true},  {0x40, false}, {0x80, true},  {0x28, true}};
  for (const auto& c : cases) {
    for (auto& any : everyPoint()) {
      SCOPED_TRACE(std::string(any->point().type().name) + " status " + std::to_string(c.status));
      any->write(16, 0, any->valueFor(16));
      any->write(10, c.status, any->valueFor(10));
      any->execute();
      EXPECT_EQ(any->outStatus(), 0);
      EXPECT_EQ(any->sourceLevel(), c.valid ? 10 : 16);
      EXPECT_EQ(any->outValue(), any->valueFor(c.valid ? 10 : 16));
    }
  }
}

// No valid level: the fallback as stored, status bits included.
TEST_F(WritablePoints, FallbackIsCopiedWithItsStatus) {
  const struct {
    uint8_t status;
    double value;
  } cases[] = {{0x40, 0.0}, {0x00, 1.0}, {0x02, 1.0}, {0x20, 0.0}, {0x40, 1.0}};
  for (const auto& c : cases) {
    for (auto& any : everyPoint()) {
      SCOPED_TRACE(std::string(any->point().type().name) + " fallback status " + std::to_string(c.status));
      any->write(3, 0x02, 1.0);  // a faulted level is no level
      any->fallback(c.status, c.value);
      any->execute();
      EXPECT_EQ(any->sourceLevel(), 17);
      EXPECT_EQ(any->outStatus(), c.status);
      EXPECT_EQ(any->outValue(), c.value);
    }
  }
}

TEST_F(WritablePoints, NumericEdgeCases) {
  auto p = make<NumericWritable>();
  p->execute();
  EXPECT_EQ(p->getOut(), (status_double_t{0x40, 0.0})) << "all null";
  EXPECT_EQ(p->getSourceLevel(), 17);
  p->setIn(10, {0x08, 21.5});
  p->setIn(12, {0, 19});
  p->execute();
  EXPECT_EQ(p->getOut(), (status_double_t{0, 21.5}));
  EXPECT_EQ(p->getSourceLevel(), 10);

  auto q = make<NumericWritable>();
  q->setIn(3, {0x02, 40});
  q->setFallback({0, 10});
  q->execute();
  EXPECT_EQ(q->getOut(), (status_double_t{0, 10}));
  EXPECT_EQ(q->getSourceLevel(), 17);
  // A level out of range: the setter ignores it, the getter reads level 1.
  EXPECT_FALSE(q->setIn(0, {0, 1}));
  EXPECT_FALSE(q->setIn(17, {0, 1}));
  q->setIn(1, {0, 7});
  EXPECT_EQ(q->getIn(17), (status_double_t{0, 7}));
}

// Each action writes its level (or the fallback) only; the output follows
// at the next execute().
TEST_F(WritablePoints, ActionsWriteTheirLevelAndTheOutputFollowsAtTheNextScan) {
  for (auto& any : everyPoint()) {
    SCOPED_TRACE(any->point().type().name);
    const double lo = 0, hi = 1;  // values every kind holds
    any->write(12, 0, lo);
    any->execute();
    ASSERT_EQ(any->sourceLevel(), 12);

    const struct {
      const char* what;
      void (*act)(AnyPoint&, double);
      double arg;
      int level;   // expected source level after the next scan
      double out;  // expected output value
    } steps[] = {
        {"set writes the fallback only", [](AnyPoint& a, double v) { a.set(v); }, hi, 12, lo},
        {"manual", [](AnyPoint& a, double v) { a.manualSet(v); }, hi, 8, hi},
        {"emergency over manual", [](AnyPoint& a, double v) { a.emergencySet(v); }, lo, 1, lo},
        {"manual again under emergency", [](AnyPoint& a, double v) { a.manualSet(v); }, lo, 1, lo},
        {"emergency auto", [](AnyPoint& a, double) { a.emergencyAuto(); }, 0, 8, lo},
        {"manual auto", [](AnyPoint& a, double) { a.manualAuto(); }, 0, 12, lo},
        {"auto with nothing to release", [](AnyPoint& a, double) { a.manualAuto(); }, 0, 12, lo},
    };
    for (const auto& s : steps) {
      const int32_t levelBefore = any->sourceLevel();
      const double outBefore = any->outValue();
      s.act(*any, s.arg);
      EXPECT_EQ(any->sourceLevel(), levelBefore) << s.what << ": nothing before the scan";
      EXPECT_EQ(any->outValue(), outBefore) << s.what << ": nothing before the scan";
      any->execute();
      EXPECT_EQ(any->sourceLevel(), s.level) << s.what;
      EXPECT_EQ(any->outValue(), s.out) << s.what;
    }
    any->release(12);
    any->execute();
    EXPECT_EQ(any->sourceLevel(), 17);
    EXPECT_EQ(any->outValue(), hi) << "the fallback the set action wrote";
    EXPECT_EQ(any->outStatus(), 0);
  }
}

// Releasing a level notifies only when it changed the slot.
TEST_F(WritablePoints, ReleaseNotifiesOnlyAChange) {
  auto p = make<NumericWritable>();
  const core::Slot& in5 = NumericWritable::levelSlot(5);
  p->setIn(5, {0, 3});
  testing_support::RecordingCovMonitor cov;
  p->setPriSlotToDefault(in5);
  EXPECT_EQ(p->getIn(5), (status_double_t{0x40, 0.0}));
  ASSERT_EQ(cov.events.size(), 1u);
  EXPECT_EQ(cov.events[0].second, in5.id);
  p->setPriSlotToDefault(in5);
  EXPECT_EQ(cov.events.size(), 1u) << "already released";
  p->setPriSlotToDefault(NumericWritable::SLOT_SOURCE_LEVEL);  // not a status slot: left alone
  EXPECT_EQ(p->getSourceLevel(), 17);
  EXPECT_EQ(cov.events.size(), 1u);
}

// ---- links ---------------------------------------------------------------

class WritablePointLinks : public testing_support::AppWorkDir {};

TEST_F(WritablePointLinks, LevelsOneSixAndEightRefuseLinks) {
  core::Component& src = app.add(app, "src", control::NumericConst::TYPE);
  ASSERT_FALSE(src.isNull());
  for (const core::Type* t : {&BooleanWritable::TYPE, &EnumWritable::TYPE, &NumericWritable::TYPE}) {
    core::Component& p = app.add(app, t->name, *t);
    ASSERT_FALSE(p.isNull());
    const core::Slot& out = src.findSlot("out");
    for (int level = 1; level <= 16; ++level) {
      const core::Slot& in = p.findSlot(("in" + std::to_string(level)).c_str());
      const bool refused = level == 1 || level == 6 || level == 8;
      EXPECT_EQ(app.addLink(src, out, p, in) == nullptr, refused) << t->name << " level " << level;
      EXPECT_EQ(in.isInput(), !refused) << "only the linkable levels are inputs";
    }
    EXPECT_NE(app.addLink(src, out, p, p.findSlot("fallback")), nullptr);
    EXPECT_NE(app.addLink(src, out, p, p.findSlot("sourceLevel")), nullptr) << "other slots accept";
  }
}

TEST_F(WritablePointLinks, FileWithALinkIntoTheEmergencyLevelDoesNotLoad) {
  core::Component& src = app.add(app, "src", control::NumericConst::TYPE);
  core::Component& p = app.add(app, "point", NumericWritable::TYPE);
  ASSERT_NE(app.addLink(src, src.findSlot("out"), p, p.findSlot("in2")), nullptr);
  const std::string pointId = std::to_string(p.id);
  app.save();
  std::string text = testing_support::readFile("app.vyn");
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0) << "the file as saved loads";
  const std::string link = pointId + ".in2";
  const size_t at = text.find(link);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, link.size(), pointId + ".in1");
  testing_support::writeFile("app.vyn", text);
  app.cleanupApp();
  EXPECT_EQ(app.load(), core::Err::CANNOT_LOAD_LINK);
}

// ---- minimum active and inactive times --------------------------------------

class BooleanHolds : public WritablePoints {
 protected:
  // Moves the clock to `s` seconds after the test's start and runs one scan.
  void scanAt(BooleanWritable& p, double s) {
    ASSERT_TRUE(clock.setMonotonicNs(t0_ + static_cast<int64_t>(s * S))) << s;
    p.execute();
  }
  int64_t t0_ = clock.monotonicNs() + 1000 * S;
};

// The example of a hold outliving the level that started it.
TEST_F(BooleanHolds, EmergencyPulseIsHeldForTheMinimumActiveTime) {
  auto p = make<BooleanWritable>();
  p->setMinActiveTime(60);
  p->setMinInactiveTime(20);
  p->setIn(10, {0, false});
  p->start();
  scanAt(*p, 0);
  EXPECT_EQ(p->getOut(), (status_bool_t{0, false}));
  EXPECT_EQ(p->getSourceLevel(), 10);
  scanAt(*p, 21);  // the first output's inactive hold is over
  EXPECT_EQ(p->getIn(6).status, 0x40);

  p->doEmergencyActive();
  scanAt(*p, 30);
  EXPECT_EQ(p->getOut(), (status_bool_t{0, true}));
  EXPECT_EQ(p->getSourceLevel(), 1);
  EXPECT_EQ(p->getIn(6), (status_bool_t{0, true}));
  p->doEmergencyAuto();
  const struct {
    double s;
    bool out;
    int level;
  } scans[] = {
      {31, true, 6}, {60, true, 6}, {90, true, 6},  // ends at 90 s, not yet expired at 90 s
      {90.25, false, 10},                            // released: level 10 again, a new output
      {100, false, 6}, {110.25, false, 6},           // held inactive for 20 s
      {110.5, false, 10},
  };
  for (const auto& s : scans) {
    scanAt(*p, s.s);
    EXPECT_EQ(p->getOut(), (status_bool_t{0, s.out})) << s.s << " s";
    EXPECT_EQ(p->getSourceLevel(), s.level) << s.s << " s";
  }
}

// A command that changes every scan: once the output changes it keeps its
// new value for at least the minimum time of that value, and it still
// follows the command in between.
TEST_F(BooleanHolds, MinimumTimesHoldAgainstAFastChangingCommand) {
  auto p = make<BooleanWritable>();
  p->setMinActiveTime(10);
  p->setMinInactiveTime(5);
  p->start();
  bool last = false;
  double changedAt = -1000;
  int rises = 0, falls = 0;
  for (int i = 0; i <= 200; ++i) {
    const double t = i * 0.5;
    p->setIn(12, {0, i % 2 == 0});
    scanAt(*p, t);
    const status_bool_t out = p->getOut();
    ASSERT_EQ(out.status, 0) << t;
    if (i > 0 && out.value != last) {
      const double held = t - changedAt;
      EXPECT_GT(held, last ? 10.0 : 5.0) << "changed to " << out.value << " at " << t << " s";
      changedAt = t;
      (out.value ? rises : falls) += 1;
    } else if (i == 0) {
      changedAt = t;
    }
    last = out.value;
  }
  EXPECT_GE(rises, 4);
  EXPECT_GE(falls, 4);
}

// Emergency levels 1 ... 5 override a running hold; 7 ... 16 and the
// fallback do not.
TEST_F(BooleanHolds, HoldYieldsOnlyToTheLevelsAboveSix) {
  for (unsigned level : {1u, 5u, 7u, 16u, 17u}) {
    t0_ += 1000 * S;
    auto p = make<BooleanWritable>();
    p->setMinInactiveTime(100);
    p->setIn(9, {0, false});
    p->start();
    scanAt(*p, 0);
    ASSERT_EQ(p->getIn(6), (status_bool_t{0, false})) << "inactive hold";
    p->setIn(9, {0x40, false});
    if (level == 17) p->setFallback({0, true});
    else p->setIn(level, {0, true});
    scanAt(*p, 1);
    const bool overrides = level < 6;
    EXPECT_EQ(p->getOut().value, overrides) << "level " << level;
    EXPECT_EQ(p->getSourceLevel(), overrides ? static_cast<int32_t>(level) : 6) << "level " << level;
    scanAt(*p, 100.5);
    EXPECT_TRUE(p->getOut().value) << "level " << level << " after the hold";
  }
}

TEST_F(BooleanHolds, NoMinimumTimesNeverHold) {
  auto p = make<BooleanWritable>();
  p->start();
  p->setIn(6, {0, true});  // stale, from outside: released at the next scan
  for (int i = 0; i < 6; ++i) {
    p->setIn(14, {0, i % 2 == 1});
    scanAt(*p, i);
    EXPECT_EQ(p->getIn(6).status, 0x40) << i;
    EXPECT_EQ(p->getSourceLevel(), 14) << i;
    EXPECT_EQ(p->getOut().value, i % 2 == 1) << i;
  }
  EXPECT_EQ(p->activeHoldEnd(), 0);
  EXPECT_EQ(p->inactiveHoldEnd(), 0);
}

// Held inactive from start: the first output is new and re-arms the hold
// from the first scan.
TEST_F(BooleanHolds, MinimumInactiveTimeOnStart) {
  auto p = make<BooleanWritable>();
  p->setSetMinInactiveTimeOnStart(true);
  p->setMinInactiveTime(30);
  p->setIn(16, {0, true});
  ASSERT_TRUE(clock.setMonotonicNs(t0_ - 2 * S));
  p->start();
  const struct {
    double s;
    bool out;
    int level;
  } scans[] = {{0, false, 6}, {29, false, 6}, {30, false, 6}, {30.25, true, 16}};
  for (const auto& s : scans) {
    scanAt(*p, s.s);
    EXPECT_EQ(p->getOut(), (status_bool_t{0, s.out})) << s.s << " s";
    EXPECT_EQ(p->getSourceLevel(), s.level) << s.s << " s";
  }
  // Without a minimum inactive time the start hold goes at the first scan.
  auto q = make<BooleanWritable>();
  q->setSetMinInactiveTimeOnStart(true);
  q->setIn(16, {0, true});
  q->start();
  scanAt(*q, 31);
  EXPECT_EQ(q->getOut(), (status_bool_t{0, true}));
  EXPECT_EQ(q->getSourceLevel(), 16);
}

// A null fallback never starts a hold; a valid one does.
TEST_F(BooleanHolds, NullFallbackStartsNoHold) {
  auto p = make<BooleanWritable>();
  p->setMinActiveTime(10);
  p->setMinInactiveTime(10);
  p->start();
  scanAt(*p, 0);
  EXPECT_EQ(p->getOut(), (status_bool_t{0x40, false}));
  EXPECT_EQ(p->getIn(6).status, 0x40);
  p->doSet(true);
  scanAt(*p, 1);
  EXPECT_EQ(p->getOut(), (status_bool_t{0, true}));
  EXPECT_EQ(p->getIn(6), (status_bool_t{0, true}));
  EXPECT_EQ(p->getSourceLevel(), 17);
}

}  // namespace
