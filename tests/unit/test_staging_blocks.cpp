// The staging sequencers on a tick clock that only the test moves: stage
// counts with their hysteresis, delays between steps, rotation, and the
// four-stage reheat sequence. Expected values are worked out by hand from
// the blocks' rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "control/Sequencers.h"
#include "core/App.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "support/MakeBlock.h"

namespace {

using control::ReheatSequence;
using control::SequenceLinear;
using testing_support::make;

constexpr int64_t S = 1'000'000'000;

// The outputs as a text of 0 and 1, out1 first.
template <class T>
std::string outs(const T& b, unsigned n) {
  std::string text;
  for (unsigned i = 1; i <= n; ++i) text += b.getOut(i) ? '1' : '0';
  return text;
}

class StagingBlocks : public ::testing::Test {
 protected:
  void TearDown() override { core::Sys::app.modsPending = false; }

  platform::FakeEnv clock;
  platform::ScopedEnv scoped{&clock};
};

// The blocks reach their output and threshold families by the first
// member's offset: the members must lie side by side.
TEST_F(StagingBlocks, FamiliesLieSideBySideInTheSlotData) {
  for (unsigned i = 1; i <= SequenceLinear::OUTS; ++i) {
    const core::Slot& s = SequenceLinear::TYPE.slot(SequenceLinear::SLOT_OUT1.id + i - 1);
    EXPECT_EQ(s.name, "out" + std::to_string(i));
    EXPECT_EQ(s.offset, SequenceLinear::SLOT_OUT1.offset + i - 1);
  }
  for (unsigned i = 1; i <= ReheatSequence::STAGES; ++i) {
    const core::Slot& out = ReheatSequence::TYPE.slot(ReheatSequence::SLOT_OUT1.id + i - 1);
    EXPECT_EQ(out.name, "out" + std::to_string(i));
    EXPECT_EQ(out.offset, ReheatSequence::SLOT_OUT1.offset + i - 1);
    const core::Slot& t = ReheatSequence::TYPE.slot(ReheatSequence::SLOT_THRESHOLD1.id + i - 1);
    EXPECT_EQ(t.name, "threshold" + std::to_string(i));
    EXPECT_EQ(t.offset, ReheatSequence::SLOT_THRESHOLD1.offset + (i - 1) * sizeof(double));
  }
}

TEST_F(StagingBlocks, LinearStagesWithOneStepOfHysteresis) {
  auto seq = make<SequenceLinear>();  // 0 ... 100, 10 outputs
  seq->start();
  EXPECT_EQ(seq->getDelta(), 10.0);
  const struct {
    double in;
    int stages;
    bool ovfl;
  } scans[] = {
      {35, 3, false},  {25, 3, false},  {20.1, 3, false},  // stage 3 holds down to 20
      {19.9, 2, false}, {20, 2, false}, {29.9, 2, false}, {30, 3, false},
      {100, 10, false}, {150, 10, true}, {-5, 0, false},  {0, 0, false},
      {9.99, 0, false}, {10, 1, false}, {0.01, 1, false}, {0, 0, false},  // at the low end nothing holds
      {1e300, 10, true}, {std::nan(""), 0, false},  // beyond any count, and no number at all
  };
  for (const auto& s : scans) {
    seq->setIn(s.in);
    seq->execute();
    EXPECT_EQ(seq->getDesiredOn(), s.stages) << "in " << s.in;
    EXPECT_EQ(seq->getCurrentOn(), s.stages) << "in " << s.in;
    EXPECT_EQ(outs(*seq, 10), std::string(s.stages, '1') + std::string(10 - s.stages, '0')) << "in " << s.in;
    EXPECT_EQ(seq->getOvfl(), s.ovfl) << "in " << s.in;
  }
}

TEST_F(StagingBlocks, LinearRangeReversedEmptyAndFewerOutputs) {
  auto seq = make<SequenceLinear>();
  seq->setInMin(50);
  seq->setInMax(10);  // reversed: 10 ... 50
  seq->setNumOuts(4);
  seq->start();
  EXPECT_EQ(seq->getDelta(), 10.0);
  seq->setIn(35);
  seq->execute();
  EXPECT_EQ(outs(*seq, 10), "1100000000");

  // Equal limits: no stage and delta unchanged.
  seq->setInMax(50);
  seq->execute();
  EXPECT_EQ(seq->getDelta(), 10.0);
  EXPECT_EQ(seq->getCurrentOn(), 0);
  EXPECT_EQ(outs(*seq, 10), "0000000000");

  // numOuts is held to 2 ... 10; fewer outputs turn the rest off at once.
  seq->setInMin(0);
  seq->setInMax(100);
  seq->setNumOuts(12);
  EXPECT_EQ(seq->getNumOuts(), 10);
  seq->setIn(100);
  seq->execute();
  EXPECT_EQ(outs(*seq, 10), "1111111111");
  seq->setNumOuts(4);
  EXPECT_EQ(outs(*seq, 10), "1111000000") << "before the next scan";
  EXPECT_EQ(seq->getDelta(), 25.0);
  seq->setNumOuts(1);
  EXPECT_EQ(seq->getNumOuts(), 2);
}

TEST_F(StagingBlocks, LinearDelayStepsOneStageAtATime) {
  auto seq = make<SequenceLinear>();
  seq->setDelay(30);
  seq->start();
  const int64_t t0 = clock.monotonicNs();
  auto scanAt = [&](int64_t seconds) {
    ASSERT_TRUE(clock.setMonotonicNs(t0 + seconds * S));
    seq->execute();
  };
  seq->setIn(35);  // three stages called for
  const struct {
    int64_t s;
    int current;
    bool up, down;
  } up[] = {{0, 1, true, false},  {29, 1, true, false}, {30, 2, true, false}, {59, 2, true, false},
            {60, 3, true, false}, {89, 3, true, false}, {90, 3, false, false}, {200, 3, false, false}};
  for (const auto& u : up) {
    scanAt(u.s);
    EXPECT_EQ(seq->getDesiredOn(), 3) << u.s;
    EXPECT_EQ(seq->getCurrentOn(), u.current) << u.s << " s";
    EXPECT_EQ(outs(*seq, 4), std::string(u.current, '1') + std::string(4 - u.current, '0')) << u.s << " s";
    EXPECT_EQ(seq->getOnDelayActive(), u.up) << u.s << " s";
    EXPECT_EQ(seq->getOffDelayActive(), u.down) << u.s << " s";
  }
  // Down to none: one stage at once, then one per delay.
  seq->setIn(0);
  const struct {
    int64_t s;
    int current;
    bool down;
  } down[] = {{201, 2, true}, {230, 2, true}, {231, 1, true}, {261, 0, true}, {291, 0, false}};
  for (const auto& d : down) {
    scanAt(d.s);
    EXPECT_EQ(seq->getDesiredOn(), 0) << d.s;
    EXPECT_EQ(seq->getCurrentOn(), d.current) << d.s << " s";
    EXPECT_EQ(seq->getOffDelayActive(), d.down) << d.s << " s";
    EXPECT_FALSE(seq->getOnDelayActive()) << d.s << " s";
  }
  // Delay set to 0 mid-step: the flags clear and the stages follow at once.
  seq->setIn(55);
  scanAt(300);
  EXPECT_EQ(seq->getCurrentOn(), 1);
  seq->setDelay(0);
  EXPECT_FALSE(seq->getOnDelayActive());
  scanAt(301);
  EXPECT_EQ(seq->getCurrentOn(), 5);
}

TEST_F(StagingBlocks, LinearRotationMovesTheBlockOfStagesOn) {
  auto seq = make<SequenceLinear>();
  seq->setNumOuts(4);  // delta 25
  seq->setIsRotating(true);
  seq->setRotateTime(10);
  seq->start();
  const int64_t t0 = clock.monotonicNs();
  auto scanAt = [&](int64_t seconds) {
    ASSERT_TRUE(clock.setMonotonicNs(t0 + seconds * S));
    seq->execute();
  };
  seq->setIn(50);  // two stages
  const struct {
    int64_t s;
    const char* outs;
  } scans[] = {
      {0, "1100"},                // the first scan turns the pair on
      {1, "0110"},                // the first steady scan rotates at once
      {2, "0110"},  {10, "0110"}, // then every rotateTime
      {11, "0011"}, {20, "0011"}, {21, "1001"}, {31, "1100"}, {41, "0110"}, {51, "0011"},
  };
  for (const auto& s : scans) {
    scanAt(s.s);
    EXPECT_EQ(outs(*seq, 4), s.outs) << s.s << " s";
    EXPECT_EQ(seq->getCurrentOn(), 2) << s.s << " s";
  }
  // Dropping to one stage drops the one on longest: 3-4 leaves 4.
  seq->setIn(30);  // 1.2 steps: held at 2 by the hysteresis
  scanAt(52);
  EXPECT_EQ(outs(*seq, 4), "0011");
  seq->setIn(24);
  scanAt(53);
  EXPECT_EQ(outs(*seq, 4), "0001");
  // Growing keeps the lead: 4 then wraps to 1 and 2.
  seq->setIn(80);
  scanAt(54);
  EXPECT_EQ(outs(*seq, 4), "1101");
  // All four on: the block covers every output wherever it starts.
  seq->setIn(100);
  scanAt(55);
  EXPECT_EQ(outs(*seq, 4), "1111");
  scanAt(70);
  EXPECT_EQ(outs(*seq, 4), "1111");
  // Turning rotation off and on starts again at output 1.
  seq->setIsRotating(false);
  seq->setIsRotating(true);
  // At 50 the hysteresis holds three of the four stages; the one dropped
  // is output 1, the block's first.
  seq->setIn(50);
  scanAt(71);
  EXPECT_EQ(outs(*seq, 4), "0111");
}

TEST_F(StagingBlocks, LinearRotationLeadFollowsFewerOutputs) {
  auto seq = make<SequenceLinear>();  // 10 outputs, delta 10
  seq->setIsRotating(true);
  seq->setRotateTime(0);  // every steady scan
  seq->start();
  seq->setIn(20);
  for (int scan = 0; scan < 8; ++scan) {  // the pair moves on to 8-9
    clock.advance(S);
    seq->execute();
  }
  ASSERT_EQ(outs(*seq, 10), "0000000110");
  seq->setNumOuts(4);
  seq->setIn(40);  // 1.6 steps of 25, held at 2
  clock.advance(S);
  seq->execute();
  EXPECT_EQ(seq->getCurrentOn(), 2);
  const std::string pattern = outs(*seq, 10);
  EXPECT_EQ(pattern.substr(4), "000000");
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), '1'), 2) << pattern;
}

TEST_F(StagingBlocks, ReheatStagesWithTheirThresholdsAndHysteresis) {
  auto rh = make<ReheatSequence>();
  rh->setThreshold(1, 10);
  rh->setThreshold(2, 20);
  rh->setThreshold(3, 15);  // thresholds need not be ordered
  rh->setThreshold(4, 40);
  rh->setHysteresis(2);
  rh->start();
  rh->setIn(50);
  rh->execute();
  EXPECT_EQ(outs(*rh, 4), "0000") << "disabled";
  EXPECT_EQ(rh->getCurrentOn(), 0);
  rh->setEnable(true);
  const struct {
    double in;
    const char* outs;
  } scans[] = {
      {9.9, "0000"}, {10, "1000"}, {8.5, "1000"}, {8, "1000"}, {7.9, "0000"}, {15, "1010"},
      {19.9, "1010"}, {20, "1110"}, {13.5, "1010"}, {12.9, "1000"}, {45, "1111"},
  };
  for (const auto& s : scans) {
    rh->setIn(s.in);
    rh->execute();
    EXPECT_EQ(outs(*rh, 4), s.outs) << "in " << s.in;
    const int on = static_cast<int>(std::count(s.outs, s.outs + 4, '1'));
    EXPECT_EQ(rh->getDesiredOn(), on) << "in " << s.in;
    EXPECT_EQ(rh->getCurrentOn(), on) << "in " << s.in;
  }
  // An output written from outside counts as on until the block turns it off.
  rh->setIn(12);
  rh->setOut(4, true);
  rh->execute();
  EXPECT_EQ(outs(*rh, 4), "1000");
  EXPECT_EQ(rh->getCurrentOn(), 1);
  // Disabled and enabled again with two stages called for.
  rh->setEnable(false);
  rh->execute();
  EXPECT_EQ(outs(*rh, 4), "0000");
  EXPECT_EQ(rh->getDesiredOn(), 0);
  rh->setIn(16);
  rh->setEnable(true);
  rh->execute();
  EXPECT_EQ(outs(*rh, 4), "1010");
  EXPECT_EQ(rh->getCurrentOn(), 2);
}

TEST_F(StagingBlocks, ReheatDelayChangesOneStagePerDelay) {
  auto rh = make<ReheatSequence>();
  for (unsigned i = 1; i <= 4; ++i) rh->setThreshold(i, 10.0 * i);
  rh->setDelay(10);
  rh->setEnable(true);
  rh->start();
  const int64_t t0 = clock.monotonicNs();
  auto scanAt = [&](int64_t seconds) {
    ASSERT_TRUE(clock.setMonotonicNs(t0 + seconds * S));
    rh->execute();
  };
  rh->setIn(50);
  const struct {
    int64_t s;
    const char* outs;
    bool active;
  } up[] = {{0, "1000", true},  {9, "1000", true},  {10, "1100", true}, {20, "1110", true},
            {30, "1111", true}, {39, "1111", true}, {40, "1111", false}};
  for (const auto& u : up) {
    scanAt(u.s);
    EXPECT_EQ(outs(*rh, 4), u.outs) << u.s << " s";
    EXPECT_EQ(rh->getDesiredOn(), 4) << "called for from the first scan, at " << u.s << " s";
    EXPECT_EQ(rh->getDelayActive(), u.active) << u.s << " s";
  }
  // Falling to 25: stages 3 and 4 go, the lower first, one delay apart.
  rh->setIn(25);
  scanAt(41);
  EXPECT_EQ(outs(*rh, 4), "1101");
  EXPECT_EQ(rh->getDesiredOn(), 2);
  EXPECT_EQ(rh->getCurrentOn(), 3);
  scanAt(50);
  EXPECT_EQ(outs(*rh, 4), "1101");
  scanAt(51);
  EXPECT_EQ(outs(*rh, 4), "1100");
  // Delay 0 clears the flag; the next scan follows at once.
  rh->setIn(50);
  scanAt(52);
  EXPECT_EQ(outs(*rh, 4), "1100") << "the delay after the last step runs to 61 s";
  EXPECT_EQ(rh->getDesiredOn(), 4);
  rh->setDelay(0);
  EXPECT_FALSE(rh->getDelayActive());
  scanAt(53);
  EXPECT_EQ(outs(*rh, 4), "1111");
  rh->setDelay(-3);
  EXPECT_EQ(rh->getDelay(), 0);
}

}  // namespace
