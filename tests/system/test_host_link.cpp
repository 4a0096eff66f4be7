// The host link from the outside: the real engine, its real device file and
// the framed protocol written and read byte for byte.
//
// The link opens the device itself (no client library in between) so that
// the tests choose the tags, the number of opens and when to read. Reads are
// non-blocking: the engine never keeps a reader pending, so replies stay on
// its reply queue until the test reads them, and a read that finds nothing
// returns at once. Absence of a reply is shown without waiting wherever
// possible: a marker request sent after the one under test is answered
// only after it (one request queue, one engine thread, one reply queue, all
// first in, first out), so once the marker's reply is read, any reply to
// the earlier request would already have been read before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "RequestFrames.h"
#include "comm/MsgBuff.h"

// The engine under test is built like this test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYN_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYN_SANITIZER_BUILD 1
#endif
#endif

namespace vyntest {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Waiting for a reply that must come: only reached when the engine fails.
constexpr milliseconds REPLY_WAIT{5000};
// A few scans of the default period (50 ms): long enough for the engine to
// have handled anything it was going to handle.
constexpr milliseconds FEW_SCANS{250};

// The default application's components and the slots used here.
constexpr uint16_t APP = 0;
constexpr uint16_t COMM_SERVICE = 3;
constexpr uint8_t APP_SCAN_PERIOD = 5;
constexpr uint8_t APP_LOG_LEVEL = 9;
constexpr uint8_t APP_SCAN_DIAG_ENABLE = 13;
constexpr uint8_t APP_SCAN_TIME1 = 14;
constexpr uint8_t APP_SAVE = 29;
constexpr uint8_t APP_RESTART = 31;
constexpr uint8_t APP_PAUSE = 33;
constexpr uint8_t APP_RESUME = 34;
constexpr uint8_t COMM_LOG_LEVEL = 2;
constexpr uint8_t COMM_LOSS_OUTPUT = 2;

// Log level 3 admits message lines: the App's "starting", the comm log's
// "AppComm::processRead" for every READ handled.
constexpr uint8_t LOG_MESSAGES = 3;
const std::string kProcessRead = "[Comm] AppComm::processRead\n";
const std::string kStarting = "[App] starting\n";

Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  for (std::string b; in >> b;) out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", b[i]);
    s += part;
  }
  return s;
}

Bytes framed(const Bytes& msg) {
  core::MsgBuff frame;
  if (frame.toLinkMessage(msg.data(), static_cast<int>(msg.size())) != 0) return {};
  return Bytes(frame.buf, frame.buf + frame.len);
}

// ---- request builders (message bytes, before framing) ----------------------

Bytes heartbeatMsg(uint8_t tag) { return {1, 61, tag}; }

Bytes stringField(const std::string& s) {
  Bytes b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// COMPONENT_REQ ADD of `name` of `type` under the App.
Bytes addUnderAppMsg(uint8_t tag, const std::string& name, const std::string& type) {
  Bytes b{1, 8, tag, 0};
  for (const std::string& s : {name, std::string("."), type}) {
    const Bytes f = stringField(s);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

// COV_REG subscribe of one slot.
Bytes subscribeMsg(uint8_t tag, uint16_t comp, uint8_t slot) {
  return {1, 3, tag, 1, 1, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot};
}

// The reply to READ `tag` of the App's scanPeriod holding `value`.
std::string scanPeriodReply(uint8_t tag, int32_t value) {
  Bytes b{1, 0x81, tag, 1, 0, 0, APP_SCAN_PERIOD, 4};
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  return hex(b);
}

// ---- the host's opens of the device ------------------------------------------

class DeviceLink final {
 public:
  DeviceLink() = default;
  ~DeviceLink() { closeAll(); }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // The host's usual pair: one open that only reads, one that only writes.
  bool openPair(const std::string& path) {
    path_ = path;
    readFd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return readFd_ >= 0 && openWriter();
  }
  // One open that reads and writes.
  bool openSingle(const std::string& path) {
    path_ = path;
    readFd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    writeFd_ = readFd_;
    return readFd_ >= 0;
  }
  // A further open that only writes; writes go through it from now on.
  bool openWriter() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    writeFd_ = fd;
    return true;
  }
  // Closes the write-only open (the read open stays).
  void closeWriter() {
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    writeFd_ = -1;
  }
  void closeAll() {
    closeWriter();
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
  }

  // Writes `bytes` with one write(); 0 or the write's errno.
  int writeRaw(const Bytes& bytes) {
    const ssize_t n = ::write(writeFd_, bytes.data(), bytes.size());
    if (n < 0) return errno;
    return static_cast<size_t>(n) == bytes.size() ? 0 : EIO;
  }
  // Frames every message and writes them all with one write().
  int send(const std::vector<Bytes>& msgs) {
    Bytes all;
    for (const Bytes& m : msgs) {
      const Bytes f = framed(m);
      all.insert(all.end(), f.begin(), f.end());
    }
    return writeRaw(all);
  }
  int send(const Bytes& msg) { return send(std::vector<Bytes>{msg}); }
  // Sends msg, retrying while the engine refuses writes (its communication
  // is not started yet). False when it is still refused at the deadline or
  // the write fails otherwise.
  bool sendWhenAccepted(const Bytes& msg, milliseconds timeout = DEADLINE) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const int err = send(msg);
      if (err == 0) return true;
      if (err != EAGAIN || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // The next message from the engine, or nothing within `timeout`. Every
  // read of the device returns one whole frame.
  std::optional<Bytes> receive(milliseconds timeout = REPLY_WAIT) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::optional<Bytes> m = readOne();
      if (m || Clock::now() >= deadline) return m;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // True when a read finds nothing waiting now.
  bool nothingQueued() { return !readOne().has_value(); }

  // Sends msg and returns the reply in hex, or "<no reply>".
  std::string exchange(const Bytes& msg) {
    const int err = send(msg);
    if (err != 0) return "<write failed: " + std::string(std::strerror(err)) + ">";
    const std::optional<Bytes> reply = receive();
    return reply ? hex(*reply) : "<no reply>";
  }

 private:
  std::optional<Bytes> readOne() {
    uint8_t buf[2 * core::MsgBuff::BUF_SIZE];
    const ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) ADD_FAILURE() << "read: " << std::strerror(errno);
      return std::nullopt;
    }
    core::MsgBuff decoder;
    decoder.reset();
    const int end = decoder.rcvBytes(buf, 0, static_cast<int>(n));
    if (decoder.state != core::MsgBuff::COMPLETE || decoder.err != core::MsgBuff::ERR_NONE || end != n) {
      ADD_FAILURE() << "a read did not hold exactly one good frame: " << hex(Bytes(buf, buf + n));
      return std::nullopt;
    }
    return Bytes(decoder.buf, decoder.buf + decoder.len);
  }

  std::string path_;
  int readFd_ = -1;
  int writeFd_ = -1;
};

long residentKb(pid_t pid) {
  const std::string rss = procStatusField(pid, "VmRSS");  // "1234 kB"
  return rss.empty() ? -1 : std::stol(rss);
}

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput(kStarting)) << "stdout:\n" << engine_.out();
  }

  // Opens the usual pair and waits until the engine takes writes; the
  // heartbeat that gets through also makes the host count as active.
  void connect(DeviceLink& link) {
    ASSERT_TRUE(link.openPair(home_.devicePath())) << std::strerror(errno);
    ASSERT_TRUE(link.sendWhenAccepted(heartbeatMsg(1))) << std::strerror(errno);
  }

  EngineHome home_;
  EngineProcess engine_;
};

// ---- read, write and invoke --------------------------------------------------

struct Exchange {
  const char* what;
  const char* request;  // message bytes, before framing
  const char* reply;
};

// Applied in order on one link: later rows see what earlier ones wrote.
const Exchange kExchanges[] = {
    {"READ of the App's scanPeriod", "01 01 07 01 00 00 05", "01 81 07 01 00 00 05 04 00 00 00 32"},
    {"WRITE of scanPeriod 100", "01 02 08 01 00 00 05 04 00 00 00 64", "01 82 08"},
    {"READ back", "01 01 09 01 00 00 05", "01 81 09 01 00 00 05 04 00 00 00 64"},
    {"READ of two slots", "01 01 0A 02 00 00 05 00 00 06",
     "01 81 0A 02 00 00 05 04 00 00 00 64 00 00 06 04 00 00 00 14"},
    {"READ of nothing", "01 01 0B 00", "01 81 0B 00"},
    // A text Buf's used length counts its terminating NUL. The version
    // text holds '.' (0x2E), which the frame escapes.
    {"READ of a Buf slot", "01 01 0C 01 00 00 04", "01 81 0C 01 00 00 04 0C 00 07 30 2E 30 2E 32 36 00"},
    {"WRITE of a Buf slot", "01 02 0D 01 00 00 02 0C 00 05 50 6C 61 6E 74", "01 82 0D"},
    {"READ back the Buf", "01 01 0E 01 00 00 02", "01 81 0E 01 00 00 02 0C 00 05 50 6C 61 6E 74"},
    {"WRITE of a bool", "01 02 0F 01 00 00 0D 01 01", "01 82 0F"},
    {"READ back the bool", "01 01 10 01 00 00 0D", "01 81 10 01 00 00 0D 01 01"},
    {"READ of an unknown component", "01 01 05 01 01 00 05", "01 C1 05 00 01"},
    {"READ of an unknown slot", "01 01 11 01 00 00 F0", "01 C1 11 00 02"},
    {"READ of an action", "01 01 12 01 00 00 1D", "01 C1 12 00 0B"},
    {"WRITE with the wrong type id", "01 02 13 01 00 00 05 03 00 64", "01 C2 13 00 03"},
    {"WRITE of an action", "01 02 14 01 00 00 1D 00", "01 C2 14 00 0A"},
    {"WRITE cut short", "01 02 15 01 00 00 05 04 00 00", "01 C2 15 00 05"},
    {"INVOKE of a slot that is no action", "01 07 16 00 00 05 04 00 00 00 01", "01 C7 16 00 14"},
    {"INVOKE with the wrong type id", "01 07 17 00 00 21 01 01", "01 C7 17 00 06"},
    {"INVOKE of pause", "01 07 18 00 00 21 00", "01 87 18"},
    {"INVOKE of resume", "01 07 19 00 00 22 00", "01 87 19"},
    {"READ: scanPeriod kept through the refusals", "01 01 1A 01 00 00 05", "01 81 1A 01 00 00 05 04 00 00 00 64"},
};

TEST_F(HostLinkTest, ReadWriteAndInvokeRepliesAreByteExact) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  for (const Exchange& x : kExchanges) {
    SCOPED_TRACE(x.what);
    EXPECT_EQ(link.exchange(hexBytes(x.request)), x.reply);
  }
  EXPECT_TRUE(link.nothingQueued());
}

// The execution phase stops while paused: with scan diagnostics on, the
// level-1 scan time (an average over every executed scan) stays exactly as
// it was, and moves again after resume. The host is served throughout.
TEST_F(HostLinkTest, PauseHoldsExecutionUntilResume) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  ASSERT_EQ(link.exchange(writeByteMsg(2, APP, APP_SCAN_DIAG_ENABLE, 1, 1)), "01 82 02");
  auto scanTime = [&link](uint8_t tag) { return link.exchange(readMsg(tag, APP, APP_SCAN_TIME1)); };
  // The reply once it differs from `from`. A loaded machine may take longer
  // than a few scan periods to run the next scan: it is waited for, up to
  // the suite's deadline.
  auto scanTimeOtherThan = [&scanTime](uint8_t tag, const std::string& from) {
    const auto deadline = std::chrono::steady_clock::now() + vyntest::DEADLINE;
    std::string now = scanTime(tag);
    while (now == from && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(FEW_SCANS);
      now = scanTime(tag);
    }
    return now;
  };

  const std::string running1 = scanTimeOtherThan(3, "01 81 03 01 00 00 0E 06 00 00 00 00");
  ASSERT_EQ(running1.rfind("01 81 03 01 00 00 0E 06 ", 0), 0u) << running1;
  EXPECT_NE(running1, "01 81 03 01 00 00 0E 06 00 00 00 00") << "no scan was measured";

  ASSERT_EQ(link.exchange(invokeVoidMsg(4, APP, APP_PAUSE)), "01 87 04");
  const std::string paused1 = scanTime(5);
  std::this_thread::sleep_for(FEW_SCANS);
  const std::string paused2 = scanTime(5);
  EXPECT_EQ(paused2, paused1) << "a scan executed while paused";

  ASSERT_EQ(link.exchange(invokeVoidMsg(6, APP, APP_RESUME)), "01 87 06");
  EXPECT_NE(scanTimeOtherThan(5, paused2), paused2) << "no scan executed after resume";
}

// ---- messages without a reply, and the one a host may not send ----------------

struct SilentCase {
  const char* name;
  const char* bytes;  // the message, or with rawFrame the frame as written
  bool rawFrame;
  const char* reply;  // "" when the engine must not answer
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class HostLinkUnansweredTest : public HostLinkTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(HostLinkUnansweredTest, OnlyTheMarkerAfterItIsAnswered) {
  const SilentCase& c = GetParam();
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  const Bytes marker = readMsg(0x60, APP, APP_SCAN_PERIOD);
  Bytes written = c.rawFrame ? hexBytes(c.bytes) : framed(hexBytes(c.bytes));
  const Bytes markerFrame = framed(marker);
  written.insert(written.end(), markerFrame.begin(), markerFrame.end());
  ASSERT_EQ(link.writeRaw(written), 0);

  if (c.reply[0] != '\0') {
    const std::optional<Bytes> reply = link.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(*reply), c.reply);
  }
  const std::optional<Bytes> markerReply = link.receive();
  ASSERT_TRUE(markerReply.has_value()) << "the link stopped answering";
  EXPECT_EQ(hex(*markerReply), scanPeriodReply(0x60, 50));
  EXPECT_TRUE(link.nothingQueued());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HostLinkUnansweredTest,
    ::testing::Values(
        // Heartbeats end at the endpoint; they never reach the dispatcher,
        // which would answer their type with error 4.
        SilentCase{"Heartbeat", "01 3D 20", false, ""},
        SilentCase{"VersionTwo", "02 01 21 01 00 00 05", false, ""},
        SilentCase{"HeaderCutShort", "01 01", false, ""},
        // 01 01 22 01 00 00 05 sums to 0x2A, not 0x0000.
        SilentCase{"BadChecksum", "7F 01 01 22 01 00 00 05 00 00 7E", true, ""},
        SilentCase{"CovFromTheHost", "01 04 23 00", false, "01 C4 23 00 04"},
        SilentCase{"DeviceDiscover", "01 3E 24", false, "01 FE 24 00 04"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST_F(HostLinkTest, FrameSplitOverTwoWritesIsHandledWhenItsEndArrives) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  const Bytes frame = framed(readMsg(0x30, APP, APP_SCAN_PERIOD));
  const size_t half = frame.size() / 2;
  ASSERT_EQ(link.writeRaw(Bytes(frame.begin(), frame.begin() + static_cast<long>(half))), 0);
  ASSERT_EQ(link.writeRaw(Bytes(frame.begin() + static_cast<long>(half), frame.end())), 0);
  const std::optional<Bytes> reply = link.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(hex(*reply), scanPeriodReply(0x30, 50));
}

// ---- how many opens make a host ------------------------------------------------

TEST_F(HostLinkTest, SingleOpenHandlesNoRequestUntilSecondOpen) {
  DeviceLink link;
  ASSERT_TRUE(link.openSingle(home_.devicePath())) << std::strerror(errno);
  ASSERT_TRUE(link.sendWhenAccepted(readMsg(0x31, APP, APP_SCAN_PERIOD)));
  std::this_thread::sleep_for(FEW_SCANS);
  EXPECT_TRUE(link.nothingQueued()) << "a request was handled with one open";

  ASSERT_TRUE(link.openWriter());
  const std::optional<Bytes> reply = link.receive();
  ASSERT_TRUE(reply.has_value()) << "the queued request was not handled after the second open";
  EXPECT_EQ(hex(*reply), scanPeriodReply(0x31, 50));
  EXPECT_TRUE(link.nothingQueued());
}

// ---- bursts ----------------------------------------------------------------------

// With one open the engine takes nothing from the request queue, so one
// write of 1,000 requests leaves exactly the first 32 queued and loses the
// rest. After the second open the engine handles those 32; unread, only
// the first 10 replies fit on the reply queue and the other 22 are lost.
// The comm log (at message level) shows each READ handled, which tells when
// the engine is done without guessing at its speed.
TEST_F(HostLinkTest, BurstLosesExactlyWhatTheQueuesCannotHold) {
  constexpr int kBurst = 1000;
  constexpr int kRequestQueue = 32;
  constexpr int kReplyQueue = 10;
  {
    DeviceLink setup;
    ASSERT_NO_FATAL_FAILURE(connect(setup));
    ASSERT_EQ(setup.exchange(writeByteMsg(2, COMM_SERVICE, COMM_LOG_LEVEL, 2, LOG_MESSAGES)), "01 82 02");
  }
  const size_t before = engine_.outputCount(kProcessRead);

  DeviceLink link;
  ASSERT_TRUE(link.openSingle(home_.devicePath())) << std::strerror(errno);
  std::vector<Bytes> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(readMsg(static_cast<uint8_t>(i % 255 + 1), APP, APP_SCAN_PERIOD));
  ASSERT_EQ(link.send(burst), 0);
  std::this_thread::sleep_for(FEW_SCANS);
  EXPECT_EQ(engine_.outputCount(kProcessRead), before) << "handled with one open";

  ASSERT_TRUE(link.openWriter());
  ASSERT_TRUE(engine_.waitForOutputCount(kProcessRead, before + kRequestQueue)) << engine_.out();
  // The line comes just before the last request's reply is tried; give
  // that try time to end before reading frees room on the reply queue.
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 1; i <= kReplyQueue; ++i) {
    const std::optional<Bytes> reply = link.receive();
    ASSERT_TRUE(reply.has_value()) << "reply " << i;
    EXPECT_EQ(hex(*reply), scanPeriodReply(static_cast<uint8_t>(i), 50));
  }
  EXPECT_TRUE(link.nothingQueued()) << "more replies than the reply queue holds";

  // The queues are free again, and nothing of the burst is left behind.
  EXPECT_EQ(link.exchange(readMsg(200, APP, APP_SCAN_PERIOD)), scanPeriodReply(200, 50));
  EXPECT_EQ(engine_.outputCount(kProcessRead), before + kRequestQueue + 1);
  EXPECT_TRUE(link.nothingQueued());
}

// 1,000 requests kept 8 at a time in flight (fewer than either queue
// holds): every one is answered, in order. Every 100th reads the level-1
// scan time, which changes only when a scan executes: the execution phase
// keeps running under the load. The engine's resident memory stays put.
TEST_F(HostLinkTest, ThousandRequestsAreAnsweredWhileScansRunAndMemoryStays) {
  constexpr int kRequests = 1000;
  constexpr int kInFlight = 8;
  constexpr int kScanTimeEvery = 100;
  // Pages the kernel or the C library may still hand in late; the engine's
  // own path allocates nothing per request.
  constexpr long kRssSlackKb = 64;

  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  ASSERT_EQ(link.exchange(writeByteMsg(2, APP, APP_SCAN_DIAG_ENABLE, 1, 1)), "01 82 02");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(link.exchange(readMsg(3, APP, APP_SCAN_PERIOD)), scanPeriodReply(3, 50));
  const long rssBefore = residentKb(engine_.pid());
  ASSERT_GT(rssBefore, 0);

  auto requestFor = [](int i) {
    const auto tag = static_cast<uint8_t>(i % 255 + 1);
    return i % kScanTimeEvery == 0 ? readMsg(tag, APP, APP_SCAN_TIME1) : readMsg(tag, APP, APP_SCAN_PERIOD);
  };
  std::vector<std::string> scanTimes;
  int sent = 0;
  int answered = 0;
  while (answered < kRequests) {
    while (sent < kRequests && sent - answered < kInFlight) ASSERT_EQ(link.send(requestFor(sent++)), 0);
    const std::optional<Bytes> reply = link.receive();
    ASSERT_TRUE(reply.has_value()) << "request " << answered << " unanswered";
    const Bytes& r = *reply;
    ASSERT_GE(r.size(), 3u);
    ASSERT_EQ(r[2], answered % 255 + 1) << "replies out of order";
    if (answered % kScanTimeEvery == 0) {
      ASSERT_EQ(hex(Bytes(r.begin(), r.begin() + 8)), hex(Bytes{1, 0x81, r[2], 1, 0, 0, APP_SCAN_TIME1, 6}));
      scanTimes.push_back(hex(r));
    } else {
      ASSERT_EQ(hex(r), scanPeriodReply(r[2], 50));
    }
    ++answered;
  }
  EXPECT_TRUE(link.nothingQueued());
  ASSERT_EQ(scanTimes.size(), static_cast<size_t>(kRequests / kScanTimeEvery));
  for (size_t i = 1; i < scanTimes.size(); ++i) {
    EXPECT_NE(scanTimes[i], scanTimes[i - 1]) << "no scan executed between readings " << i - 1 << " and " << i;
  }
  const long rssAfter = residentKb(engine_.pid());
#if !defined(VYN_SANITIZER_BUILD)
  EXPECT_LE(rssAfter - rssBefore, kRssSlackKb) << "VmRSS " << rssBefore << " kB before, " << rssAfter << " kB after";
#else
  // The device library allocates and frees a small record for every file
  // operation; the sanitizers keep freed blocks out of reuse for a while,
  // so resident memory grows here by design (about 1 MB for this test).
  // The bound holds in the normal build.
  (void)rssAfter;
  (void)kRssSlackKb;
#endif
  EXPECT_TRUE(engine_.running());
}

// A host that repeats two mistakes thousands of times gets every error
// reply, but the log has one line for each kind and then its count: the
// counts add up to what was sent when the engine stops.
TEST_F(HostLinkTest, AFloodOfMalformedRequestsIsLoggedOncePerKindWithItsCount) {
  constexpr int kEach = 500;
  constexpr int kInFlight = 8;
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  auto requestFor = [](int i) {
    const auto tag = static_cast<uint8_t>(i % 255 + 1);
    return i % 2 == 0 ? readMsg(tag, 999, 5) : Bytes{1, 0x30, tag};
  };
  int sent = 0;
  int answered = 0;
  while (answered < 2 * kEach) {
    while (sent < 2 * kEach && sent - answered < kInFlight) ASSERT_EQ(link.send(requestFor(sent++)), 0);
    const std::optional<Bytes> reply = link.receive();
    ASSERT_TRUE(reply.has_value()) << "request " << answered << " unanswered";
    ASSERT_GE(reply->size(), 4u);
    EXPECT_EQ((*reply)[1] & 0xC0, 0xC0) << "an error reply: " << hex(*reply);
    ++answered;
  }
  ASSERT_TRUE(engine_.signal(SIGTERM));
  ASSERT_TRUE(engine_.waitForExit());

  const std::vector<std::string> kinds = {"INVALID OBJECT ID",
                                          "AppComm::receiveMessage() message type =READ err=INVALID_OBJECT_ID",
                                          "AppComm::receiveMessage() message type ="};
  std::vector<int> firsts(kinds.size(), 0);
  std::vector<long> counted(kinds.size(), 0);
  int lines = 0;
  std::istringstream out(engine_.out());
  for (std::string line; std::getline(out, line);) {
    const size_t at = line.find("][Comm] ");
    if (line.rfind("WARNING [", 0) != 0 || at == std::string::npos) continue;
    ++lines;
    const std::string text = line.substr(at + 8);
    const size_t more = text.find(" (");
    const std::string kind = text.substr(0, more);
    // The unknown type's kind is the receiveMessage line that is not READ's.
    size_t k = 0;
    while (k < 2 && kind != kinds[k]) ++k;
    if (k == 2 && kind.rfind(kinds[2], 0) != 0) continue;
    if (more == std::string::npos) {
      ++firsts[k];
    } else {
      counted[k] += std::stol(text.substr(more + 2));
    }
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(kinds[k]);
    EXPECT_EQ(firsts[k], 1);
    EXPECT_EQ(counted[k], kEach - 1);
  }
  EXPECT_LE(lines, 12) << "the flood is not held back:\n" << engine_.out().substr(0, 4000);
}

// ---- save and restart ------------------------------------------------------------

// The save action writes app.vyn into the home; restart ends the run and
// starts a new one from that file, on the same device and the same opens.
// Regression: a save that could not be written was acknowledged as done.
// Here "app.tmp" is a folder, so the new file cannot be created: the host
// gets the INVOKE's error form (OPERATION_FAILED), the log names the step,
// and once the way is clear the save is acknowledged.
TEST_F(HostLinkTest, ASaveThatCannotBeWrittenIsAnsweredWithAnError) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  const std::string blocker = home_.dir() + "/app.tmp";
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  EXPECT_EQ(link.exchange(invokeVoidMsg(4, APP, APP_SAVE)), "01 C7 04 00 10");
  EXPECT_TRUE(engine_.waitForOutput("save failed: open 'app.tmp': Is a directory")) << engine_.out();
  EXPECT_FALSE(std::filesystem::exists(home_.dir() + "/app.vyn"));
  ASSERT_TRUE(std::filesystem::remove(blocker));
  EXPECT_EQ(link.exchange(invokeVoidMsg(5, APP, APP_SAVE)), "01 87 05");
  EXPECT_TRUE(std::filesystem::exists(home_.dir() + "/app.vyn"));
}

TEST_F(HostLinkTest, SaveWritesAppFileAndRestartRunsItAgain) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  // Message lines, so that the new run's "starting" shows.
  ASSERT_EQ(link.exchange(writeByteMsg(2, APP, APP_LOG_LEVEL, 2, LOG_MESSAGES)), "01 82 02");
  ASSERT_EQ(link.exchange(writeIntMsg(3, APP, APP_SCAN_PERIOD, 100)), "01 82 03");
  ASSERT_EQ(link.exchange(invokeVoidMsg(4, APP, APP_SAVE)), "01 87 04");

  const std::string appFile = home_.dir() + "/app.vyn";
  std::ifstream in(appFile);
  ASSERT_TRUE(in.good()) << "no " << appFile;
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(text.str().c_str()).HasParseError()) << text.str();
  ASSERT_TRUE(doc.HasMember("comps") && doc["comps"].IsArray() && doc["comps"].Size() == 1) << text.str();
  const auto& app = doc["comps"][0];
  ASSERT_TRUE(app.HasMember("props") && app["props"].IsArray()) << text.str();
  int scanPeriod = -1;
  for (const auto& p : app["props"].GetArray()) {
    if (p.HasMember("name") && p["name"] == "scanPeriod" && p.HasMember("value") && p["value"].IsInt()) {
      scanPeriod = p["value"].GetInt();
    }
  }
  EXPECT_EQ(scanPeriod, 100) << text.str();
  EXPECT_FALSE(std::filesystem::exists(home_.dir() + "/app.tmp"));

  ASSERT_EQ(link.exchange(invokeVoidMsg(5, APP, APP_RESTART)), "01 87 05");
  ASSERT_TRUE(engine_.waitForOutput("Sys::main return runApp() : RESTART")) << engine_.out();
  ASSERT_TRUE(engine_.waitForOutputCount(kStarting, 2)) << engine_.out();
  // The run-again loop is inside the stand-alone run: its line stays single.
  EXPECT_EQ(engine_.outputCount("-- run stand alone --\n"), 1u);
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 1u) << "the new run must load the saved file";

  // Writes are refused between the old run's stop and the new run's start.
  ASSERT_TRUE(link.sendWhenAccepted(readMsg(6, APP, APP_SCAN_PERIOD)));
  const std::optional<Bytes> reply = link.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(hex(*reply), scanPeriodReply(6, 100));
  EXPECT_TRUE(engine_.running());
}

// ---- comm loss ---------------------------------------------------------------------

// A CommLoss block (delay 0) added by the host reports the host lost as soon
// as one of its two opens closes, and found again when the open is back and
// a heartbeat arrives. The host sees both through a COV subscription: a
// READ could not show "lost", since the request that carries it makes the
// host active again before the next scan. The engine's own tags start at 1.
TEST_F(HostLinkTest, CommLossReportsHostThatClosesAnOpen) {
  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  ASSERT_EQ(link.send(addUnderAppMsg(2, "loss", "core.comm::CommLoss")), 0);
  const std::optional<Bytes> added = link.receive();
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->size(), 5u) << hex(*added);
  ASSERT_EQ(hex(Bytes(added->begin(), added->begin() + 3)), "01 88 02");
  const uint16_t id = static_cast<uint16_t>((*added)[3] << 8 | (*added)[4]);
  const uint8_t hi = static_cast<uint8_t>(id >> 8);
  const uint8_t lo = static_cast<uint8_t>(id);
  auto cov = [&](uint8_t engineTag, uint8_t lost) { return hex(Bytes{1, 4, engineTag, 1, hi, lo, 2, 1, lost}); };

  ASSERT_EQ(link.exchange(subscribeMsg(3, id, COMM_LOSS_OUTPUT)), "01 83 03");
  std::optional<Bytes> m = link.receive();
  ASSERT_TRUE(m.has_value()) << "no full report";
  EXPECT_EQ(hex(*m), cov(1, 0));
  std::this_thread::sleep_for(FEW_SCANS);
  EXPECT_EQ(link.exchange(readMsg(4, id, COMM_LOSS_OUTPUT)), hex(Bytes{1, 0x81, 4, 1, hi, lo, 2, 1, 0}));
  EXPECT_TRUE(link.nothingQueued()) << "commLoss changed while the host was talking";

  link.closeWriter();
  m = link.receive();
  ASSERT_TRUE(m.has_value()) << "the loss was not reported";
  EXPECT_EQ(hex(*m), cov(2, 1));

  ASSERT_TRUE(link.openWriter());
  ASSERT_EQ(link.send(heartbeatMsg(5)), 0);
  m = link.receive();
  ASSERT_TRUE(m.has_value()) << "the return was not reported";
  EXPECT_EQ(hex(*m), cov(3, 0));
  EXPECT_TRUE(link.nothingQueued());
}

// The 30 s activity window: heartbeats alone keep a host with two opens
// active past it; after the last frame the loss comes no sooner than 30 s
// and soon after. Slow by nature; labelled "slow".
class HostLinkSlowTest : public HostLinkTest {};

TEST_F(HostLinkSlowTest, CommLossFollowsThirtySecondsOfSilence) {
  constexpr seconds kWindow{30};
  constexpr seconds kHeartbeatPeriod{10};
  constexpr seconds kLateness{3};

  DeviceLink link;
  ASSERT_NO_FATAL_FAILURE(connect(link));
  ASSERT_EQ(link.send(addUnderAppMsg(2, "loss", "core.comm::CommLoss")), 0);
  const std::optional<Bytes> added = link.receive();
  ASSERT_TRUE(added.has_value() && added->size() == 5) << (added ? hex(*added) : "");
  const uint16_t id = static_cast<uint16_t>((*added)[3] << 8 | (*added)[4]);
  const uint8_t hi = static_cast<uint8_t>(id >> 8);
  const uint8_t lo = static_cast<uint8_t>(id);
  ASSERT_EQ(link.exchange(subscribeMsg(3, id, COMM_LOSS_OUTPUT)), "01 83 03");
  std::optional<Bytes> m = link.receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(hex(*m), hex(Bytes{1, 4, 1, 1, hi, lo, 2, 1, 0}));

  // Only heartbeats for longer than the window.
  Clock::time_point lastFrame{};
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(kHeartbeatPeriod - milliseconds(500));
    engine_.drainOutput();
    lastFrame = Clock::now();
    ASSERT_EQ(link.send(heartbeatMsg(static_cast<uint8_t>(10 + i))), 0);
    EXPECT_TRUE(link.nothingQueued()) << "the host counted as lost while sending heartbeats";
  }

  // Silence.
  m = link.receive(kWindow + kLateness);
  const auto silent = Clock::now() - lastFrame;
  ASSERT_TRUE(m.has_value()) << "no loss reported";
  EXPECT_EQ(hex(*m), hex(Bytes{1, 4, 2, 1, hi, lo, 2, 1, 1}));
  EXPECT_GE(silent, kWindow) << "reported before the activity window ended";
}

}  // namespace
}  // namespace vyntest
