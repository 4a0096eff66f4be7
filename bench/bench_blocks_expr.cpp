// Cost in the scan of the expression evaluator, the psychrometric block and
// the sensor conversions, per block and its incoming link, with the input
// changing in every scan.
//
// Each case builds an application of N blocks of one type, every block fed
// through a link from one source (an Add whose in1 the benchmark changes
// before each scan), so that every block sees a new input and computes in
// every scan. The source and its link are one block in N. One iteration is
// one scan of the whole application; per_block_ns is the scan's time
// divided by N, allocs_per_scan counts every operator new of the program
// during the scans, instructions_per_block the retired instructions (where
// the kernel grants the processor's counter).
//
//  - ExprMath/instr10: out1 = (in1 * 0.5 + in2) * in3 - in4, ten
//    instructions (five pushes, four operations, the output) and the end;
//  - ExprMath/ops10: out1 = ((in1 + in2) * in3 - in4) / in5 + (in1 > in2) *
//    abs(in6) - -in7, ten operations, twenty instructions and the end;
//  - ExprMath/end only: the program 0x00, the block's fixed cost (its link,
//    the scan's call, an evaluation that reads nothing and writes nothing);
//  - Psychrometric: all five outputs of a dry bulb from 50 to 90 F at 50 %
//    (the wet-bulb search takes its 20 steps);
//  - Therm10K3A1Conv: a resistance from 1 to 100 kilohm through the
//    74-point curve (the lookup walks the table from its start).
//
// Instructions per block with callgrind, steadier than times on a busy
// machine: bench/instructions.sh build/release 'ExprMathTenInstructions/1000$'
// bench_blocks_expr (collection is switched on only around the scans).
//
// After the scans each case checks that the last block computed what the
// last input gives, so that the scans really did the work they claim.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "BlockScans.h"
#include "control/Arithmetic.h"
#include "control/ExprMath.h"
#include "control/Psychrometric.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "io/ThermistorConv.h"

namespace {

using core::App;
using core::Component;
using core::Slot;
using core::status_double_t;
using core::Type;

constexpr int kPerFolder = 250;


// ExprMath programs (see the header).
const uint8_t kTenInstructions[] = {0x10, 0x43, 0x3F, 0x00, 0x00, 0x00, 0x22, 0x11, 0x20,
                                    0x12, 0x22, 0x13, 0x21, 0x50, 0x00};
const uint8_t kTenOperations[] = {0x10, 0x11, 0x20, 0x12, 0x22, 0x13, 0x21, 0x14, 0x23, 0x10, 0x11,
                                  0x35, 0x15, 0x26, 0x22, 0x20, 0x16, 0x24, 0x21, 0x50, 0x00};

// One kind of block fed from the source: its type, the slot the source
// feeds, its setup, the source's value in scan k, and the check of the
// last block against the last input.
struct Kind {
  const Type* type;
  const Slot* in;
  void (*setUp)(Component& c);
  double (*input)(long scan);
  bool (*check)(Component& c, double in);
};

void setExprInputs(Component& c, const uint8_t* program, int len) {
  auto& e = static_cast<control::ExprMath&>(c);
  for (unsigned i = 2; i <= 7; ++i) e.setIn(i, {0, 1.0 + i});
  e.setOpCodes(program, len);
}

double exprOps(double in1) {
  const double in2 = 3, in3 = 4, in4 = 5, in5 = 6, in6 = 7, in7 = 8;
  return ((in1 + in2) * in3 - in4) / in5 + (in1 > in2 ? 1.0 : 0.0) * std::fabs(in6) - -in7;
}

const Kind kExprInstr10{&control::ExprMath::TYPE, &control::ExprMath::SLOT_IN1,
                        [](Component& c) { setExprInputs(c, kTenInstructions, sizeof kTenInstructions); },
                        [](long k) { return static_cast<double>(k % 1000); },
                        [](Component& c, double in) {
                          const status_double_t out = static_cast<control::ExprMath&>(c).getOut1();
                          return out.status == 0 && out.value == (in * 0.5 + 3) * 4 - 5 &&
                                 static_cast<control::ExprMath&>(c).getStatus() == 0;
                        }};
const Kind kExprOps10{&control::ExprMath::TYPE, &control::ExprMath::SLOT_IN1,
                      [](Component& c) { setExprInputs(c, kTenOperations, sizeof kTenOperations); },
                      [](long k) { return static_cast<double>(k % 1000); },
                      [](Component& c, double in) {
                        const status_double_t out = static_cast<control::ExprMath&>(c).getOut1();
                        return out.status == 0 && out.value == exprOps(in) &&
                               static_cast<control::ExprMath&>(c).getStatus() == 0;
                      }};
const uint8_t kEndOnly[] = {0x00};
const Kind kExprEndOnly{&control::ExprMath::TYPE, &control::ExprMath::SLOT_IN1,
                        [](Component& c) { setExprInputs(c, kEndOnly, sizeof kEndOnly); },
                        [](long k) { return static_cast<double>(k % 1000); },
                        [](Component& c, double in) {
                          auto& e = static_cast<control::ExprMath&>(c);
                          return e.getIn1().value == in && e.getStatus() == 0 && e.getOut1().status == 0x40;
                        }};
const Kind kPsychrometric{&control::Psychrometric::TYPE, &control::Psychrometric::SLOT_IN_TEMP,
                          [](Component& c) {
                            static_cast<control::Psychrometric&>(c).setInHumidity({0, 50.0});
                          },
                          [](long k) { return 50.0 + static_cast<double>(k % 400) * 0.1; },
                          [](Component& c, double in) {
                            auto& p = static_cast<control::Psychrometric&>(c);
                            return p.getOutWetBulbTemp().status == 0 &&
                                   p.getOutWetBulbTemp().value == control::Psychrometric::wetbulbTemperature(in, 50) &&
                                   p.getOutDewPoint().value == control::Psychrometric::dewpointTemperature(in, 50);
                          }};
const Kind kThermistor{&corvane::Therm10K3A1Conv::TYPE, &corvane::Therm10K3A1Conv::SLOT_IN,
                       [](Component& c) { c.start(); },
                       [](long k) { return 1.0 + static_cast<double>(k % 991) * 0.1; },
                       [](Component& c, double in) {
                         auto fresh = std::unique_ptr<Component>(corvane::Therm10K3A1Conv::TYPE.addComponentInstance());
                         auto& t = static_cast<corvane::Therm10K3A1Conv&>(*fresh);
                         t.start();
                         t.setIn(in);
                         t.execute();
                         auto& b = static_cast<corvane::Therm10K3A1Conv&>(c);
                         return b.getOutC() == t.getOutC() && b.getOutF() == t.getOutF() && b.getOutC() < 150 &&
                                b.getOutC() > -50;
                       }};

struct Built {
  int n = 0;
  const Kind* kind = nullptr;
  control::Add* source = nullptr;
  Component* last = nullptr;
};
Built gBuilt;

// The source and n blocks of `kind` in core::Sys::app, unless already there.
bool build(int n, const Kind& kind) {
  if (gBuilt.n == n && gBuilt.kind == &kind) return true;
  gBuilt = Built{};
  App& app = core::Sys::app;
  app.cleanupApp();
  if (!app.initSlotData() || !app.initApp(n + n / kPerFolder + 4)) return false;
  core::Link::initFunctions();
  Component& source = app.add(app, "source", control::Add::TYPE);
  if (source.isNull()) return false;
  const bool built = bench_support::addBlocksInFolders(
      n, kPerFolder, [&](int) -> const Type& { return *kind.type; },
      [&](Component& c, int) {
        kind.setUp(c);
        if (app.addLink(source, control::Add::SLOT_OUT, c, *kind.in) == nullptr) return false;
        gBuilt.last = &c;
        return true;
      });
  if (!built) return false;
  gBuilt.n = n;
  gBuilt.kind = &kind;
  gBuilt.source = static_cast<control::Add*>(&source);
  app.modsPending = false;
  return true;
}

void runScans(benchmark::State& state, const Kind& kind) {
  if (!build(static_cast<int>(state.range(0)), kind)) {
    state.SkipWithError("cannot build the application");
    return;
  }
  core::ExeUtil exe;
  exe.initExe();
  control::Add& source = *gBuilt.source;
  long scan = 0;
  source.setIn1({0, kind.input(scan)});
  exe.execute();  // settles the outputs once

  scan = bench_support::timeScans(state, exe, gBuilt.n, [&](long s) { source.setIn1({0, kind.input(s)}); });
  if (!kind.check(*gBuilt.last, kind.input(scan))) state.SkipWithError("the last block did not compute the last input");
  if (kind.input(scan) == kind.input(scan - 1)) state.SkipWithError("the input did not change in the last scan");
  core::Sys::app.modsPending = false;
}

void BM_ExprMathTenInstructions(benchmark::State& state) { runScans(state, kExprInstr10); }
void BM_ExprMathTenOperations(benchmark::State& state) { runScans(state, kExprOps10); }
void BM_ExprMathEndOnly(benchmark::State& state) { runScans(state, kExprEndOnly); }
void BM_Psychrometric(benchmark::State& state) { runScans(state, kPsychrometric); }
void BM_Therm10K3A1Conv(benchmark::State& state) { runScans(state, kThermistor); }

BENCHMARK(BM_ExprMathTenInstructions)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExprMathTenOperations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExprMathEndOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Psychrometric)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Therm10K3A1Conv)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("measured block executions: %ld\n", bench_support::measuredBlockRuns);
  return 0;
}
