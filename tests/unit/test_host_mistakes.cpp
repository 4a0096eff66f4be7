// The host-mistake warnings: one line for the first of a kind, one line
// with the count for its repeats, per window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "comm/HostMistakes.h"
#include "core/Log.h"

namespace {

constexpr int64_t S = 1'000'000'000;

// The texts of the WARNING lines in `out`, without the line's prefix.
std::vector<std::string> warnings(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const size_t text = line.find("[Test] ");
    if (line.rfind("WARNING", 0) == 0 && text != std::string::npos) lines.push_back(line.substr(text + 7));
    at = end + 1;
  }
  return lines;
}

class HostMistakesTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const std::function<void()>& steps) {
    testing::internal::CaptureStdout();
    steps();
    return warnings(testing::internal::GetCapturedStdout());
  }
  core::Log log{"Test", 4};
  core::HostMistakes mistakes;
};

TEST_F(HostMistakesTest, AFloodOfTwoKindsGivesEachOneLineThenItsCountPerWindow) {
  auto lines = run([&] {
    for (int i = 0; i < 1000; ++i) {
      mistakes.warn(log, i * 1'000'000, "message type =%s err=%s", "READ", "INVALID_OBJECT_ID");
      if (i % 2 == 0) mistakes.warn(log, i * 1'000'000, "message type =%s err=%s", "WRITE", "INVALID_MSG_FORMAT");
    }
    mistakes.flush(log, 9 * S);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"message type =READ err=INVALID_OBJECT_ID",
                                             "message type =WRITE err=INVALID_MSG_FORMAT"}));

  lines = run([&] {
    mistakes.flush(log, 10 * S);
    // Still flooding: counted in the next window.
    mistakes.warn(log, 11 * S, "message type =%s err=%s", "READ", "INVALID_OBJECT_ID");
    mistakes.flush(log, 19 * S);
    mistakes.flush(log, 20 * S);
    // A window without a repeat forgets the kind: the next one is written.
    mistakes.flush(log, 30 * S);
    mistakes.warn(log, 31 * S, "message type =%s err=%s", "READ", "INVALID_OBJECT_ID");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "message type =READ err=INVALID_OBJECT_ID (999 more like it in the last 10 s)",
                       "message type =WRITE err=INVALID_MSG_FORMAT (499 more like it in the last 10 s)",
                       "message type =READ err=INVALID_OBJECT_ID (1 more like it in the last 10 s)",
                       "message type =READ err=INVALID_OBJECT_ID"}));
}

TEST_F(HostMistakesTest, ANewKindInAFullTableAndTheStopWriteThePendingCounts) {
  const auto lines = run([&] {
    for (int k = 0; k < core::HostMistakes::KINDS; ++k) {
      mistakes.warn(log, k, "kind %d", k);
      mistakes.warn(log, k, "kind %d", k);
    }
    mistakes.warn(log, 2 * S, "kind %d", core::HostMistakes::KINDS);  // makes room: kind 0 goes
    mistakes.warn(log, 2 * S, "kind %d", core::HostMistakes::KINDS);
    mistakes.flushAll(log, 3 * S);
  });
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * core::HostMistakes::KINDS + 2));
  EXPECT_EQ(lines[core::HostMistakes::KINDS], "kind 0 (1 more like it in the last 2 s)");
  EXPECT_EQ(lines[core::HostMistakes::KINDS + 1], "kind 16");
  // Every kind's count, in the table's order.
  for (int k = 1; k <= core::HostMistakes::KINDS; ++k) {
    const std::string count = "kind " + std::to_string(k) + " (1 more like it in the last " + (k == 16 ? "1" : "3") + " s)";
    EXPECT_NE(std::find(lines.begin() + core::HostMistakes::KINDS + 2, lines.end(), count), lines.end()) << count;
  }
  // Forgotten after the stop: written at once again.
  EXPECT_EQ(run([&] { mistakes.warn(log, 4 * S, "kind 3"); }), (std::vector<std::string>{"kind 3"}));
}

}  // namespace
