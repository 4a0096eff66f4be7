// Types declared pure: their execute() depends on their slots alone, so the
// scan skips them while none of their slots has changed. Every such type is
// checked to rerun to the same slots with time moved on, and the scan is
// checked to skip and to resume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Kits_auto.h"
#include "control/Arithmetic.h"
#include "control/Generators.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/RecordingCovMonitor.h"
#include "support/RegisteredTypes.h"

namespace {

using core::Component;
using core::Slot;
using core::Type;

// Fills every non-action, non-Buf slot with a value drawn from small sets
// that reach the blocks' special cases (null and fault statuses, zero,
// NaN, negative and fractional values, small integers for selectors).
void fillSlots(Component& c, std::mt19937& rng) {
  static const uint8_t kStatuses[] = {0, 0, 0, 0x40, 0x02, 0x10};
  static const double kValues[] = {0.0, 1.0, -3.5, 2.5, 7.0, 100.0, std::nan("")};
  auto pick = [&rng](auto& array) { return array[rng() % std::size(array)]; };
  const Type& t = c.type();
  for (int i = 2; i < t.slotCount(); ++i) {
    const Slot& s = t.slot(i);
    if (s.isAction()) continue;
    const int small = static_cast<int>(rng() % 14) - 2;
    switch (s.typeId()) {
      case core::VT_BOOL: c.setBool(s, rng() % 2); break;
      case core::VT_INT: c.setInt(s, small); break;
      case core::VT_FLOAT: c.setFloat(s, static_cast<float>(pick(kValues))); break;
      case core::VT_DOUBLE: c.setDouble(s, pick(kValues)); break;
      case core::VT_STATUS_BOOL: c.setStatusBool(s, {pick(kStatuses), rng() % 2 == 1}); break;
      case core::VT_STATUS_INT: c.setStatusInt(s, {pick(kStatuses), small}); break;
      case core::VT_STATUS_FLOAT: c.setStatusFloat(s, {pick(kStatuses), static_cast<float>(pick(kValues))}); break;
      case core::VT_STATUS_DOUBLE: c.setStatusDouble(s, {pick(kStatuses), pick(kValues)}); break;
      default: break;
    }
  }
}

class PureType : public ::testing::TestWithParam<const Type*> {};

TEST_P(PureType, RunningAgainWithNothingChangedChangesNothing) {
  const Type& t = *GetParam();
  ASSERT_TRUE(t.executes()) << "a pure type must execute";
  platform::FakeEnv env;
  platform::ScopedEnv scoped(&env);
  std::unique_ptr<Component> c(t.addComponentInstance());
  ASSERT_TRUE(c);
  c->start();
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    fillSlots(*c, rng);
    c->execute();
    const std::vector<uint8_t> after(c->slotData, c->slotData + t.slotSize());
    env.advance(1'500'000'000);  // time must not matter
    testing_support::RecordingCovMonitor cov;
    c->execute();
    ASSERT_EQ(std::memcmp(after.data(), c->slotData, after.size()), 0) << "round " << round;
    ASSERT_TRUE(cov.events.empty()) << "round " << round;
  }
  core::Sys::app.modsPending = false;
}

INSTANTIATE_TEST_SUITE_P(EveryPureType, PureType,
                         ::testing::ValuesIn(testing_support::componentTypes([](const Type& t) { return t.pure(); })),
                         testing_support::typeTestName);

class PureScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initSlotData());
    ASSERT_TRUE(app.initApp(8));
  }
  void TearDown() override {
    app.cleanupApp();
    app.modsPending = false;
  }
  // Writes the stored bytes of a double status value without telling
  // anyone, so that only a block that really runs can put it right.
  static void poke(Component& c, const Slot& s, double v) { std::memcpy(c.slotData + s.offset + 8, &v, sizeof v); }

  core::App& app = core::Sys::app;
};

TEST_F(PureScanTest, SkipsAPureBlockUntilOneOfItsSlotsChanges) {
  auto& src = static_cast<control::Add&>(app.add(app, "src", control::Add::TYPE));
  auto& sum = static_cast<control::Add&>(app.add(app, "sum", control::Add::TYPE));
  ASSERT_FALSE(src.isNull() || sum.isNull());
  ASSERT_NE(app.addLink(src, control::Add::SLOT_OUT, sum, control::Add::SLOT_IN1), nullptr);
  src.setIn1({0, 2.0});
  sum.setIn2({0, 1.0});
  core::ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  exe.execute();
  EXPECT_EQ(sum.getOut(), (core::status_double_t{0, 3.0}));

  poke(sum, control::Add::SLOT_OUT, 99.0);
  exe.execute();
  EXPECT_EQ(sum.getOut().value, 99.0) << "nothing changed: the block did not run";

  const struct {
    const char* what;
    void (*change)(control::Add& src, control::Add& sum);
    double expected;
  } cases[] = {
      {"its own input", [](control::Add&, control::Add& s) { s.setIn2({0, 5.0}); }, 7.0},
      {"a linked input", [](control::Add& a, control::Add&) { a.setIn1({0, 4.0}); }, 9.0},
      {"its output, written from outside",
       [](control::Add&, control::Add& s) { s.setStatusDouble(control::Add::SLOT_OUT, {0, -1.0}); }, 9.0},
  };
  for (const auto& tc : cases) {
    poke(sum, control::Add::SLOT_OUT, 99.0);
    tc.change(src, sum);
    exe.execute();
    EXPECT_EQ(sum.getOut(), (core::status_double_t{0, tc.expected})) << tc.what;
  }
}

TEST_F(PureScanTest, BlocksThatReadTheClockRunEveryScan) {
  platform::FakeEnv env;
  platform::ScopedEnv scoped(&env);
  auto& wave = static_cast<control::MultiVibrator&>(app.add(app, "wave", control::MultiVibrator::TYPE));
  ASSERT_FALSE(wave.isNull());
  ASSERT_FALSE(wave.type().pure());
  wave.start();
  core::ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  exe.execute();
  ASSERT_TRUE(wave.getOut());
  env.advance(600'000'000);  // past the half-second on time of the defaults
  exe.execute();
  EXPECT_FALSE(wave.getOut()) << "no slot changed, yet time moved the output";
}

}  // namespace
