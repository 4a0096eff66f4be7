// The host programs' "key = value" configuration files and the back-off
// between attempts to reach the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Backoff.h"
#include "KeyValueFile.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads `text` letting "item" repeat; the handler refuses the value "bad".
bool read(const std::string& text, Entries& entries, std::string& error) {
  return host::readKeyValues(
      text, {"item"},
      [&entries](const std::string& key, const std::string& value) -> std::string {
        if (value == "bad") return key + " is bad";
        entries.emplace_back(key, value);
        return "";
      },
      error);
}

TEST(KeyValueFile, ReadsEntriesTrimmedSkippingCommentsAndBlankLines) {
  Entries entries;
  std::string error;
  // Only the first '=' splits a line, so "item = c = d" keeps the value "c = d". The text also has
  // a carriage return before one newline and a tab before a '#', and neither may reach an entry.
  ASSERT_TRUE(read("# a comment\n\n  name =  ahu 1 \r\n\t# indented comment\nitem=a b\nitem = c = d\n", entries, error))
      << error;
  EXPECT_EQ(entries, (Entries{{"name", "ahu 1"}, {"item", "a b"}, {"item", "c = d"}}));
}

TEST(KeyValueFile, TheFirstFaultNamesItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a = 1\njust words\n", "line 2: expected \"key = value\", got \"just words\""},
      {"a = 1\nb =   \n", "line 2: \"b\" has no value"},
      {"a = 1\nitem = x\n\na = 2\n", "line 4: \"a\" is given again (first on line 1)"},
      // The handler's own refusal comes before a later line's fault.
      {"a = bad\nb\n", "line 1: a is bad"},
      {"item = x\nitem = bad\n", "line 2: item is bad"},
  };
  for (const Case& c : cases) {
    Entries entries;
    std::string error;
    EXPECT_FALSE(read(c.text, entries, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(KeyValueFile, LoadNamesTheFile) {
  const std::string path = ::testing::TempDir() + "kv_test.conf";
  {
    // The block ends the stream's life, which flushes and closes the file before the loader opens
    // it.
    std::ofstream out(path);
    out << "a = 1\na = 2\n";
  }
  // Fits read() to the text and error signature the loader calls; the entries are dropped because
  // only the error is checked.
  auto parse = [](const std::string& text, std::string& error) {
    Entries entries;
    return read(text, entries, error);
  };
  std::string error;
  EXPECT_FALSE(host::loadKeyValueFile(path, parse, error));
  EXPECT_EQ(error, path + ": line 2: \"a\" is given again (first on line 1)");
  EXPECT_FALSE(host::loadKeyValueFile(path + ".missing", parse, error));
  EXPECT_EQ(error, path + ".missing: No such file or directory");
  std::remove(path.c_str());
}

TEST(KeyValueFile, ParsesIntegersInRangeOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Both bounds are allowed values. The last text is larger than an int64_t can hold and must be
  // refused, not wrapped into the range.
  const Case cases[] = {{"0", true, 0},     {"65535", true, 65535}, {"65536", false, 0}, {"-1", false, 0},
                        {"", false, 0},     {"12x", false, 0},      {"1.5", false, 0},   {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // Starts outside the range, so a success that never stored its result would fail the
    // comparison below.
    int64_t v = -7;
    EXPECT_EQ(host::parseInteger(c.text, 0, 65535, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(KeyValueFile, SlotPatternsTakeTwoGlobs) {
  std::vector<host::SlotPattern> list;
  EXPECT_EQ(host::addSlotPattern("watch", "App/*", list),
            "watch takes two patterns, a component path and a slot name: \"watch = App/* out\"");
  EXPECT_NE(host::addSlotPattern("watch", "App/* out extra", list), "");
  // Neither refusal, one word too few or one too many, may leave a half-made pattern behind.
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(host::addSlotPattern("watch", "App/* o*", list), "");
  ASSERT_EQ(list.size(), 1u);
  const host::SlotPattern p = list[0];
  EXPECT_TRUE(p.matches("App/ahu", "out"));
  EXPECT_FALSE(p.matches("Other/ahu", "out"));
  EXPECT_FALSE(p.matches("App/ahu", "in"));
  host::SlotPattern q;
  ASSERT_TRUE(host::SlotPattern::parse("Other/* in", q));
  EXPECT_TRUE(host::anyMatches({p, q}, "Other/x", "in"));
  // Both globs of one pattern have to match: p takes the slot out but not the path Other/x, and q
  // takes the path but not the slot.
  EXPECT_FALSE(host::anyMatches({p, q}, "Other/x", "out"));
  EXPECT_FALSE(host::anyMatches({}, "App/ahu", "out"));
}

TEST(Backoff, DoublesUpToTheLongestAndStartsAgainAfterReset) {
  using std::chrono::milliseconds;
  host::Backoff b(milliseconds(100), milliseconds(500));
  std::vector<int64_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(b.next().count());
  // The fourth delay would be 800 ms and is cut to the longest, 500 ms, where it stays.
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 400, 500, 500}));
  b.reset();
  EXPECT_EQ(b.next().count(), 100);
  // A longest below the first delay is raised to it.
  host::Backoff flat(milliseconds(300), milliseconds(10));
  EXPECT_EQ(flat.next().count(), 300);
  EXPECT_EQ(flat.next().count(), 300);
}

// A program told to end does not wait out its delay before the next
// attempt: a stop set meanwhile ends the sleep within its 50 ms look.
TEST(Backoff, SleepEndsEarlyOnceStopIsSet) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto t0 = Clock::now();
  host::sleepUnlessStopped(std::chrono::seconds(30), stop);
  const auto slept = Clock::now() - t0;
  // Joined before the checks, because destroying a thread that is still joinable ends the program.
  stopper.join();
  EXPECT_GE(slept, std::chrono::milliseconds(100)) << "it returned before the stop";
  EXPECT_LT(slept, std::chrono::seconds(10)) << "it waited out the delay";
  // Already stopped: no sleep at all.
  const auto t1 = Clock::now();
  host::sleepUnlessStopped(std::chrono::seconds(30), stop);
  EXPECT_LT(Clock::now() - t1, std::chrono::seconds(1));
}

}  // namespace
