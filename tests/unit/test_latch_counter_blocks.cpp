// The edge-triggered latches and the edge counter: each scan is one
// execute() after the inputs were written, as links would write them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "control/Counter.h"
#include "control/Latches.h"
#include "core/App.h"
#include "core/Sys.h"
#include "support/MakeBlock.h"

namespace {

using testing_support::make;

// Drives two latches and a counter through tables of scans: write the inputs, call execute once,
// compare the output. The blocks share the idea of a remembered input level: an edge is a
// difference from the level last seen, so rows depend on those before them and each run needs a
// new block. What start takes as already seen differs: the set-reset latch and the counter take
// the current input, the toggle latch does not.
class LatchCounterBlocks : public ::testing::Test {
 protected:
  // The flag lives in the App that the tests of this process share, so it is lowered after each
  // test and cannot reach the next one.
  void TearDown() override { core::Sys::app.modsPending = false; }
};

TEST_F(LatchCounterBlocks, SetResetLatchActsOnRisingEdgesAndResetWinsATie) {
  auto l = make<control::SetResetLatch>();
  l->start();
  const struct {
    bool set, reset, out;
  } scans[] = {
      {true, false, true},    // set rises
      {true, false, true},    // a held level does nothing
      {true, true, false},    // reset rises
      {true, false, false},   // set still held after the reset: no new edge
      {false, false, false},
      {true, true, false},    // both rise in one scan: reset wins
      {false, false, false},
      {true, false, true},
      {false, true, false},
      {false, true, false},
      {true, true, true},     // only set rises: reset held high does not act
  };
  int scan = 0;
  for (const auto& s : scans) {
    l->setSet(s.set);
    l->setReset(s.reset);
    l->execute();
    EXPECT_EQ(l->getOut(), s.out) << "scan " << scan;
    ++scan;
  }
}

TEST_F(LatchCounterBlocks, SetResetLatchTakesTheLevelsAtStartAsSeen) {
  auto l = make<control::SetResetLatch>();
  l->setSet(true);
  l->start();
  l->execute();
  EXPECT_FALSE(l->getOut()) << "set was already true at start: no edge";
  // The low level needs an execute of its own; a fall and rise between two scans would leave the
  // remembered level true and show no edge.
  l->setSet(false);
  l->execute();
  l->setSet(true);
  l->execute();
  EXPECT_TRUE(l->getOut());
}

TEST_F(LatchCounterBlocks, ToggleLatchInvertsOnEdgesWhileEnabled) {
  struct Scan {
    bool in, enable, out;
  };
  // In the first run the output goes true at scan 1 without a new edge, because enabling finds in
  // already true; the rises at scans 3, 5 and 7 then invert it to false, true and false.
  const struct {
    const char* name;
    bool startIn;
    std::vector<Scan> scans;
  } runs[] = {
      {"enabled while in is already true",
       false,
       {{true, false, false},
        {true, true, true},  // set at once on enabling
        {false, true, true},
        {true, true, false},
        {false, true, false},
        {true, true, true},
        {false, true, true},
        {true, true, false}}},
      {"disable clears and enabling with in false waits for an edge",
       false,
       {{true, true, true},
        {true, false, false},
        {false, true, false},
        {true, true, true},
        {true, true, true}}},
      {"in true at start is a rising edge at the first scan", true, {{true, true, true}, {true, true, true}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto l = make<control::ToggleLatch>();
    l->setIn(run.startIn);
    l->start();
    int scan = 0;
    for (const Scan& s : run.scans) {
      l->setIn(s.in);
      l->setEnable(s.enable);
      l->execute();
      EXPECT_EQ(l->getOut(), s.out) << "scan " << scan;
      ++scan;
    }
  }
}

TEST_F(LatchCounterBlocks, CounterCountsRisingEdges) {
  struct Scan {
    bool in, enable, presetIn;
    double out;
  };
  // An edge is not lost while disabled: in the fourth run in rises at scan 0, but the remembered
  // level stays low until scan 2 enables the block and counts to 1. In the last run the 3 stays
  // while disabled despite presetIn, and the preset 2 is loaded at scan 2, once enabled.
  const struct {
    const char* name;
    int32_t presetValue;
    bool up;
    std::vector<Scan> scans;
  } runs[] = {
      {"up from the preset", 3, true,
       {{true, true, false, 4}, {true, true, false, 4}, {false, true, false, 4}, {true, true, false, 5}}},
      {"down from 1 never goes below zero", 1, false,
       {{true, true, false, 0}, {false, true, false, 0}, {true, true, false, 0}}},
      {"presetIn holds the preset whatever the edges", 7, true,
       {{true, true, true, 7}, {false, true, true, 7}, {true, true, true, 7}, {false, true, false, 7},
        {true, true, false, 8}}},
      {"an edge that arrives while disabled counts on enabling", 0, true,
       {{true, false, false, 0}, {true, false, false, 0}, {true, true, false, 1}, {true, true, false, 1}}},
      {"disabled ignores presetIn too", 2, true,
       {{true, true, false, 3}, {false, false, true, 3}, {false, true, true, 2}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto c = make<control::Counter>();
    c->setPresetValue(run.presetValue);
    c->setDir(run.up);
    c->start();
    EXPECT_EQ(c->getOut(), run.presetValue) << "start presets";
    int scan = 0;
    for (const Scan& s : run.scans) {
      c->setIn(s.in);
      c->setEnable(s.enable);
      c->setPresetIn(s.presetIn);
      c->execute();
      EXPECT_EQ(c->getOut(), s.out) << "scan " << scan;
      ++scan;
    }
  }
}

TEST_F(LatchCounterBlocks, CounterPresetActionTakesTheCurrentInputAsSeen) {
  auto c = make<control::Counter>();
  c->start();
  c->setIn(true);
  c->execute();
  c->setIn(false);
  c->execute();
  c->setIn(true);
  c->execute();
  EXPECT_EQ(c->getOut(), 2.0);
  c->setIn(false);
  c->execute();
  c->setIn(true);  // rises without a scan before the preset
  c->setPresetValue(10);
  // The action runs outside a scan. It loads 10 and also remembers in as true; otherwise the next
  // execute would see a rise and give 11.
  c->invokeVoid(control::Counter::SLOT_PRESET);
  EXPECT_EQ(c->getOut(), 10.0);
  c->execute();
  EXPECT_EQ(c->getOut(), 10.0) << "in was already true at the preset";
  c->setIn(false);
  c->execute();
  c->setIn(true);
  c->execute();
  EXPECT_EQ(c->getOut(), 11.0);
}

TEST_F(LatchCounterBlocks, CounterStartTakesTheCurrentInputAsSeen) {
  auto c = make<control::Counter>();
  c->setPresetValue(4);
  c->setIn(true);
  // Had start not recorded the level, the first execute would count from 4 to 5.
  c->start();
  c->execute();
  EXPECT_EQ(c->getOut(), 4.0) << "in was already true at start";
}

TEST_F(LatchCounterBlocks, CounterPresetValueIsNeverNegative) {
  auto c = make<control::Counter>();
  // Negative requests are raised to 0, not negated, which for INT32_MIN would not fit the type.
  // The setter does this itself, without a start.
  const struct {
    int32_t requested, stored;
  } cases[] = {{-5, 0}, {INT32_MIN, 0}, {0, 0}, {12, 12}, {INT32_MAX, INT32_MAX}};
  for (const auto& tc : cases) {
    c->setPresetValue(tc.requested);
    EXPECT_EQ(c->getPresetValue(), tc.stored) << tc.requested;
  }
}

}  // namespace
