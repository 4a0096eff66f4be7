// The levelled logger (filtering, line layout, cuts, the console and
// system-log copies) and the result-code names.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "core/Err.h"
#include "core/Log.h"
#include "platform/FakeEnv.h"

namespace {

using core::Err;
using core::Log;

constexpr int64_t NS = 1'000'000'000;
// 2000-01-01 00:00:01 UTC.
constexpr int64_t STAMP_NS = (946684800LL + 1) * NS;
// The text form of STAMP_NS in UTC, with the day padded to two places. Change both constants
// together.
constexpr const char* STAMP = "Sat Jan  1 00:00:01 2000";

// A fake clock at a known time, TZ=UTC, console copy captured on demand.
class LogTest : public ::testing::Test {
 protected:
  // The expected stamp is local time, so the zone is fixed to UTC and the result does not depend
  // on the machine.
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied into a string because the setenv call below may invalidate the pointer from getenv.
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable. TearDown needs the same call after
    // restoring it.
    tzset();
    fake.setRealtimeNs(STAMP_NS);
  }
  // An unset TZ and an empty one mean different things, so hadTz_ decides between restoring and
  // removing the variable.
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Builds the expected layout, for example "SEVERE [Sat Jan  1 00:00:01 2000][Comm] code 42".
  std::string line(const char* word, const char* name, const std::string& text) {
    return std::string(word) + " [" + STAMP + "][" + name + "] " + text;
  }

  // Must stay declared before scoped, which holds its address. Members are destroyed in reverse
  // order, so the fake outlives its user.
  platform::FakeEnv fake;
  platform::ScopedEnv scoped{&fake};

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// Error, warning, message and trace need level 1, 2, 3 and 4. Values outside 0 to 4 act like the
// nearest end, yet level() returns them unclamped, as 7 and -1 show.
TEST_F(LogTest, LevelFiltersLineKinds) {
  // Which of error, warning, message, trace each level writes.
  const struct {
    int level;
    bool written[4];
  } cases[] = {
      {0, {false, false, false, false}}, {1, {true, false, false, false}},
      {2, {true, true, false, false}},   {3, {true, true, true, false}},
      {4, {true, true, true, true}},     {7, {true, true, true, true}},
      {-1, {false, false, false, false}},
  };
  Log log("Test");
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    log.setLevel(c.level);
    EXPECT_EQ(log.level(), c.level);
    // Cleared per level, so the entry count below belongs to this case alone. At level 2, for
    // instance, exactly two entries must remain.
    fake.clearLog();
    EXPECT_EQ(log.error("e"), c.written[0]) << c.level;
    EXPECT_EQ(log.warning("w"), c.written[1]) << c.level;
    EXPECT_EQ(log.message("m"), c.written[2]) << c.level;
    EXPECT_EQ(log.trace("t"), c.written[3]) << c.level;
    size_t expected = 0;
    for (bool w : c.written) expected += w ? 1 : 0;
    EXPECT_EQ(fake.logEntries().size(), expected) << c.level;
    EXPECT_EQ(log.isError(), c.written[0]);
    EXPECT_EQ(log.isWarning(), c.written[1]);
    EXPECT_EQ(log.isMessage(), c.written[2]);
    EXPECT_EQ(log.isTrace(), c.written[3]);
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, EachKindHasItsWordAndSystemLevel) {
  Log log("Comm");
  EXPECT_EQ(log.level(), 4) << "created at level 4";
  testing::internal::CaptureStdout();
  log.error("code %d", 42);
  log.warning("%s", "careful");
  log.message("note");
  log.trace("x=%.1f", 1.5);
  std::string console = testing::internal::GetCapturedStdout();
  auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].priority, LOG_ERR);
  EXPECT_EQ(entries[0].text, line("SEVERE", "Comm", "code 42"));
  EXPECT_EQ(entries[1].priority, LOG_WARNING);
  EXPECT_EQ(entries[1].text, line("WARNING", "Comm", "careful"));
  EXPECT_EQ(entries[2].priority, LOG_NOTICE);
  EXPECT_EQ(entries[2].text, line("MESSAGE", "Comm", "note"));
  EXPECT_EQ(entries[3].priority, LOG_INFO);
  EXPECT_EQ(entries[3].text, line("TRACE", "Comm", "x=1.5"));
  std::string expectedConsole;
  // The console gets the same text as the system log, in the same order, with a newline after each
  // line.
  for (const auto& e : entries) expectedConsole += e.text + "\n";
  EXPECT_EQ(console, expectedConsole);
}

// Text is formatted once at most. If a finished line were used as a format again, its %s or %n
// would reach for arguments that do not exist. logSystem does no formatting at all, so "50% %x"
// passes straight through.
TEST_F(LogTest, PercentInTheTextReachesTheSystemLogUnchanged) {
  Log log("App");
  testing::internal::CaptureStdout();
  log.error("%s", "100%s %d %n");
  // The last argument is the line kind, which sets the priority separately from the word: 2 gives
  // LOG_WARNING here, and 3 gives LOG_NOTICE further down.
  log.logSystem("WARNING", "50% %x", 2);
  testing::internal::GetCapturedStdout();
  auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, line("SEVERE", "App", "100%s %d %n"));
  EXPECT_EQ(entries[1].text, line("WARNING", "App", "50% %x"));
  EXPECT_EQ(entries[1].priority, LOG_WARNING);
}

// The cut to 511 happens while the message is formatted, before the line is put together. The line
// then fits, so there is a single entry, and error() still returns true.
TEST_F(LogTest, LongMessageIsCutTo511WithoutALengthLimitLine) {
  Log log("App");
  std::string text(600, 'm');
  testing::internal::CaptureStdout();
  EXPECT_TRUE(log.error("%s", text.c_str()));
  testing::internal::GetCapturedStdout();
  auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, line("SEVERE", "App", std::string(511, 'm')));
}

// The name has 521 characters, so word, name and text add up to 6 + 521 + 500 = 1027. Stamp and
// brackets are not part of that sum; with them the line has 1057 characters and loses its last 34.
TEST_F(LogTest, OverlongLineIsAnnouncedThenCutTo1023) {
  // Word, name and text together 2 over the limit: announced.
  std::string name(1024 + 2 - 6 - 500 + 1, 'n');
  Log log(name.c_str());
  std::string text(500, 't');
  testing::internal::CaptureStdout();
  log.logSystem("SEVERE", text.c_str(), 3);
  testing::internal::GetCapturedStdout();
  auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 2u);
  // The announcement comes first and as an error, whatever kind the long line has. The line itself
  // keeps the priority of its kind, although its word is SEVERE.
  EXPECT_EQ(entries[0].priority, LOG_ERR);
  EXPECT_EQ(entries[0].text, line("SEVERE", name.c_str(), "log message exceed the length limit!"));
  EXPECT_EQ(entries[1].priority, LOG_NOTICE);
  EXPECT_EQ(entries[1].text, line("SEVERE", name.c_str(), text).substr(0, 1023));

  // One character shorter is not announced.
  fake.clearLog();
  // A sum of 1026 passes without announcement, even though the full line, at 1056 characters, is
  // still longer than 1023.
  name.pop_back();
  Log shorter(name.c_str());
  testing::internal::CaptureStdout();
  shorter.logSystem("SEVERE", text.c_str(), 3);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.logEntries().size(), 1u);
}

// With a 3000 character name the announcement is itself too long. It must not announce itself in
// turn, so the result is exactly two entries: the announcement and the line.
TEST_F(LogTest, HugeLoggerNameDoesNotRecurse) {
  std::string name(3000, 'n');
  Log log(name.c_str());
  testing::internal::CaptureStdout();
  log.error("x");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.logEntries().size(), 2u);
}

TEST_F(LogTest, ConsoleCopyCanBeTurnedOff) {
  Log log("App");
  // A static flag shared by all loggers. It is set back before the checks, so that later tests get
  // their console copy again.
  core::Log::optionalConsole = false;
  testing::internal::CaptureStdout();
  log.error("quiet");
  std::string console = testing::internal::GetCapturedStdout();
  core::Log::optionalConsole = true;
  EXPECT_EQ(console, "");
  EXPECT_EQ(fake.logEntries().size(), 1u);
}

// Without a system log the platform writes entries to standard error; a
// line already on the console is not handed on, so it does not show twice.
TEST_F(LogTest, WithoutASystemLogAConsoleLineIsNotRepeated) {
  Log log("App");
  fake.setHasSystemLog(false);
  testing::internal::CaptureStdout();
  log.error("once");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, line("SEVERE", "App", "once") + "\n");
  EXPECT_TRUE(fake.logEntries().empty());

  // The entry is held back only when the console has shown the line. With the console off it is
  // handed on even without a system log.
  core::Log::optionalConsole = false;
  log.error("only here");
  core::Log::optionalConsole = true;
  ASSERT_EQ(fake.logEntries().size(), 1u) << "without the console copy the entry must not be lost";
  EXPECT_EQ(fake.logEntries()[0].text, line("SEVERE", "App", "only here"));
}

TEST(AppLog, IsTheOneAppLoggerAtLevel4) {
  // Compares addresses: two calls must return the same object, so a level set through one caller
  // applies to all.
  EXPECT_EQ(&core::appLog(), &core::appLog());
  EXPECT_STREQ(core::appLog().name(), "App");
  EXPECT_EQ(core::appLog().level(), 4);
}

// Codes without a name come back as decimal text. That includes 0, the gap at 59, and 300, which
// must not be cut to a byte. The largest value prints as unsigned, not as -1.
TEST(Err, ToStringNamesTheCodes) {
  const struct {
    unsigned code;
    const char* text;
  } cases[] = {
      {254, "RESTART"},
      {0, "0"},
      {300, "300"},
      {1, "MALLOC_IMAGE"},
      {4, "INPUT_FILE_NOT_FOUND"},
      {5, "CANNOT_READ_INPUT_FILE"},
      {40, "INVALID_ARGS"},
      {41, "CANNOT_INIT_APP"},
      {42, "CANNOT_OPEN_FILE"},
      {43, "INVALID_MAGIC"},
      {44, "INVALID_VERSION"},
      {45, "INVALID_SCHEMA"},
      {46, "UNEXPECTED_EOF"},
      {47, "INVALID_KIT_ID"},
      {48, "INVALID_TYPE_ID"},
      {49, "CANNOT_MALLOC"},
      {50, "CANNOT_INSERT"},
      {51, "CANNOT_LOAD_LINK"},
      {52, "INVALID_APP_END_MARKER"},
      {53, "NO_PLATFORM_SERVICE"},
      {54, "BAD_PLATFORM_SERVICE"},
      {55, "INVALID_APP_FILE"},
      {56, "MOD_FILE_ERROR"},
      {57, "FILE_NOT_FOUND"},
      {58, "SUPPORT_ONE_APP"},
      {59, "59"},
      {60, "INVALID_COMP_END_MARKER"},
      {61, "NAME_TOO_LONG"},
      {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Err::toString(c.code), c.text) << c.code;
  // The table above uses bare numbers, so these checks tie the constants themselves to the same
  // numbering.
  EXPECT_EQ(Err::RESTART, 254);
  EXPECT_EQ(Err::CANNOT_OPEN_FILE, 42);
}

TEST(Err, UnknownCodeTextIsPerThread) {
  // Kept as a pointer, not a copy, so that any overwriting of the text becomes visible below.
  const char* mine = Err::toString(7);
  std::string theirs;
  std::thread other([&] {
    const char* t = Err::toString(8);
    // Copied inside the thread, because its buffer is gone once the thread has ended.
    theirs = t;
  });
  other.join();
  EXPECT_STREQ(mine, "7");
  EXPECT_EQ(theirs, "8");
  // This thread's next unknown code reuses its buffer.
  EXPECT_STREQ(Err::toString(9), "9");
  // The earlier pointer now reads "9". Callers that need the text beyond their next unknown code
  // must copy it.
  EXPECT_STREQ(mine, "9");
}

}  // namespace
