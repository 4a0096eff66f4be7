// Frame decode and encode throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "comm/MsgBuff.h"

namespace {

// A stream of frames carrying messages of `size` random bytes (so about
// 3/256 of them are escaped), as the host would write them.
std::vector<uint8_t> wireOf(int size, int frames) {
  // The fixed seed gives the same bytes on every run, so results for one size can be compared.
  std::mt19937 rng(42);
  std::vector<uint8_t> msg(size);
  std::vector<uint8_t> wire;
  core::MsgBuff m;
  for (int f = 0; f < frames; ++f) {
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    m.reset();
    // A message that fails to encode is left out, so the stream holds at most `frames` frames.
    if (m.toLinkMessage(msg.data(), size) == 0) wire.insert(wire.end(), m.buf, m.buf + m.len);
  }
  return wire;
}

void BM_Decode(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<uint8_t> wire = wireOf(size, 64);
  static core::MsgBuff m;
  int64_t frames = 0;
  for (auto _ : state) {
    m.reset();
    int at = 0;
    const int n = static_cast<int>(wire.size());
    while (at < n) {
      // The return value is the index to continue from. One call may stop at the end of a frame
      // with more of the stream left, so the buffer is reset after a complete frame and decoding
      // resumes at that index.
      at = m.rcvBytes(wire.data(), at, n);
      if (m.state == core::MsgBuff::COMPLETE) {
        ++frames;
        benchmark::DoNotOptimize(m.buf[0]);
        m.reset();
      }
    }
  }
  // Counts wire bytes, framing and escapes included, whereas BM_Encode counts message bytes before
  // encoding; the two rates have different bases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->Arg(16)->Arg(256)->Arg(2000);

void BM_Encode(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::vector<uint8_t> msg(size);
  for (auto& b : msg) b = static_cast<uint8_t>(rng());
  static core::MsgBuff m;
  for (auto _ : state) {
    // Clears the previous frame so that each pass encodes into an empty buffer.
    m.reset();
    benchmark::DoNotOptimize(m.toLinkMessage(msg.data(), size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Encode)->Arg(16)->Arg(256)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
