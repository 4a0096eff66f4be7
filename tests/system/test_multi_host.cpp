// Several host programs at once against the real engine: each host is a
// child process of its own using the host client library (two opens, a
// reader thread and a heartbeat thread, as any host program). Watchers
// subscribe and follow values, writers write them, readers read; every
// host must get exactly the replies to its own requests (no time-out, no
// reply meant for another) and exactly the reports of its own
// subscriptions, numbered in sequence (no report lost), up to the last
// value written. Hosts that end with requests in flight leave nothing
// behind for those that come after them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "RequestFrames.h"
#include "HostClient.h"
#include "comm/MsgBuff.h"

namespace vyntest {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The default application: the App, the folder "Service" and its three
// services. Their "meta" (slot 0, int) is a presentation value the engine
// itself never reads, so the tests may write it freely.
constexpr uint16_t APP = 0;
constexpr uint8_t META = 0;
constexpr uint8_t APP_SCAN_PERIOD = 5;
const uint16_t kWritable[] = {1, 2, 3, 4};
constexpr int REQUEST_WAIT_MS = 10000;
// Written values start here, away from every default.
constexpr int32_t FIRST_VALUE = 100000;

Bytes subscribeMsg(const std::vector<uint16_t>& comps, uint8_t slot) {
  Bytes m{1, 3, 0, 1, static_cast<uint8_t>(comps.size())};
  for (uint16_t c : comps) {
    m.push_back(static_cast<uint8_t>(c >> 8));
    m.push_back(static_cast<uint8_t>(c));
    m.push_back(slot);
  }
  return m;
}
int32_t intAt(const Bytes& b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
                              static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3]);
}

// ---- host processes ----------------------------------------------------------

// A host program run in a forked child: `body` returns "" on success or
// what went wrong; the parent reads it from a pipe.
class HostProcess final {
 public:
  explicit HostProcess(std::function<std::string()> body) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(p[0]);
      std::string result = body();
      if (result.empty()) result = "ok";
      ssize_t n = ::write(p[1], result.data(), result.size());
      (void)n;
      ::close(p[1]);
      _exit(0);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // What the host reported, once it ended ("ok" for success).
  std::string result(milliseconds timeout = DEADLINE) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "did not end in time; said: " + text;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    return text.empty() ? "ended without a word" : text;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

std::unique_ptr<host::HostClient> openClient(const std::string& device, std::string& why) {
  std::unique_ptr<host::HostClient> c;
  host::HostClient::Options o;
  o.heartbeatMs = 1000;
  int err = 0;
  if (host::HostClient::open(device.c_str(), o, c, &err) != host::Result::OK) {
    why = "open: " + std::string(std::strerror(err));
  }
  return c;
}

// What every host checks at its end: no reply came that it did not ask
// for, and (unless it subscribed) no report came at all.
std::string checkQuiet(host::HostClient& c, bool subscribed) {
  const host::Stats s = c.stats();
  if (s.strayReplies != 0) return std::to_string(s.strayReplies) + " replies to requests of another host";
  if (s.droppedEvents != 0) return std::to_string(s.droppedEvents) + " events dropped";
  if (!subscribed) {
    const auto events = c.drainEvents();
    if (!events.empty()) return std::to_string(events.size()) + " reports of another host's subscriptions";
  }
  return "";
}

// Writes FIRST_VALUE + 1 .. FIRST_VALUE + count into `comp`'s meta, each
// waiting for its acknowledgement.
std::string writer(const std::string& device, uint16_t comp, int count) {
  std::string why;
  auto c = openClient(device, why);
  if (!c) return why;
  for (int i = 1; i <= count; ++i) {
    const Bytes m = writeIntMsg(0, comp, META, FIRST_VALUE + i);
    host::Message reply;
    const host::Result r = c->request(m.data(), m.size(), reply, REQUEST_WAIT_MS);
    if (r != host::Result::OK) return "write " + std::to_string(i) + ": " + host::toString(r);
    if (reply.bytes.size() != 3 || reply.type() != 0x82) return "write " + std::to_string(i) + ": not acknowledged";
  }
  return checkQuiet(*c, false);
}

// Reads the App's scanPeriod `count` times; every reply must carry 50.
std::string reader(const std::string& device, int count) {
  std::string why;
  auto c = openClient(device, why);
  if (!c) return why;
  for (int i = 1; i <= count; ++i) {
    const Bytes m = readMsg(0, APP, APP_SCAN_PERIOD);
    host::Message reply;
    const host::Result r = c->request(m.data(), m.size(), reply, REQUEST_WAIT_MS);
    if (r != host::Result::OK) return "read " + std::to_string(i) + ": " + host::toString(r);
    const Bytes& b = reply.bytes;
    if (b.size() != 12 || b[1] != 0x81 || b[6] != APP_SCAN_PERIOD || intAt(b, 8) != 50) {
      return "read " + std::to_string(i) + ": a reply that is not its own";
    }
  }
  return checkQuiet(*c, false);
}

// Subscribes to the meta of `comps`, tells the parent through `ready`, and
// follows the reports until every component shows FIRST_VALUE + last. Each
// component's values must only grow, and the reports' engine tags must run
// 1, 2, 3, ... with no gap.
std::string watcher(const std::string& device, const std::vector<uint16_t>& comps, int last, int ready) {
  std::string why;
  auto c = openClient(device, why);
  if (!c) return why;
  const Bytes m = subscribeMsg(comps, META);
  host::Message reply;
  const host::Result r = c->request(m.data(), m.size(), reply, REQUEST_WAIT_MS);
  if (r != host::Result::OK || reply.type() != 0x83) return std::string("subscribe: ") + host::toString(r);

  std::map<uint16_t, int32_t> seen;
  int expectTag = 1;
  bool told = false;
  const auto deadline = Clock::now() + DEADLINE;
  auto done = [&] {
    for (uint16_t comp : comps) {
      if (seen.count(comp) == 0 || seen[comp] != FIRST_VALUE + last) return false;
    }
    return true;
  };
  while (!done()) {
    if (Clock::now() >= deadline) {
      std::ostringstream s;
      s << "reports stopped short:";
      for (const auto& [comp, v] : seen) s << " " << comp << "=" << v;
      return s.str();
    }
    if (!c->waitForEvent(200)) continue;
    for (const host::Message& e : c->drainEvents()) {
      const Bytes& b = e.bytes;
      if (b.size() < 4 || b[1] != 4) return "an event that is no report";
      if (b[2] != expectTag) return "report tag " + std::to_string(b[2]) + " where " + std::to_string(expectTag) + " was due";
      expectTag = expectTag == 255 ? 1 : expectTag + 1;
      size_t at = 4;
      for (int k = 0; k < b[3]; ++k, at += 8) {
        if (at + 8 > b.size() || b[at + 3] != 4) return "a report that does not parse";
        const uint16_t comp = static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
        const int32_t v = intAt(b, at + 4);
        bool mine = false;
        for (uint16_t x : comps) mine = mine || x == comp;
        if (!mine || b[at + 2] != META) return "a value this host did not subscribe to";
        auto written = [last](int32_t x) { return x > FIRST_VALUE && x <= FIRST_VALUE + last; };
        if (seen.count(comp) != 0 && written(seen[comp]) && (!written(v) || v <= seen[comp])) {
          return "values out of order: " + std::to_string(comp) + " " + std::to_string(seen[comp]) + " then " +
                 std::to_string(v);
        }
        seen[comp] = v;
      }
    }
    if (!told && seen.size() == comps.size()) {
      told = true;  // every full report is in: the writers may start
      const char go = 'g';
      ssize_t n = ::write(ready, &go, 1);
      (void)n;
    }
  }
  return checkQuiet(*c, true);
}

class MultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("[App] starting\n")) << engine_.out();
    // The device takes writes once the first request gets through.
    std::string result;
    const auto deadline = Clock::now() + DEADLINE;
    do {
      HostProcess probe([this] { return reader(home_.devicePath(), 1); });
      result = probe.result();
      if (result == "ok") break;
      std::this_thread::sleep_for(milliseconds(50));
    } while (Clock::now() < deadline);
    ASSERT_EQ(result, "ok");
  }

  // Starts a watcher and waits until it has its first full report.
  std::unique_ptr<HostProcess> startWatcher(const std::vector<uint16_t>& comps, int last) {
    int ready[2];
    if (pipe(ready) != 0) return nullptr;
    const std::string device = home_.devicePath();
    auto w = std::make_unique<HostProcess>([=] {
      ::close(ready[0]);
      return watcher(device, comps, last, ready[1]);
    });
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    char go = 0;
    if (poll(&pfd, 1, static_cast<int>(DEADLINE.count())) <= 0 || ::read(ready[0], &go, 1) != 1) {
      ADD_FAILURE() << "the watcher never had its first report: " << w->result(milliseconds(100));
    }
    ::close(ready[0]);
    return w;
  }

  EngineHome home_;
  EngineProcess engine_;
};

TEST_F(MultiHostTest, AWatcherAWriterAndAReaderEachGetOnlyTheirOwn) {
  constexpr int kWrites = 60;
  auto watch = startWatcher({kWritable[0]}, kWrites);
  ASSERT_NE(watch, nullptr);
  const std::string device = home_.devicePath();
  HostProcess write([&] { return writer(device, kWritable[0], kWrites); });
  HostProcess read([&] { return reader(device, kWrites); });
  EXPECT_EQ(write.result(), "ok");
  EXPECT_EQ(read.result(), "ok");
  EXPECT_EQ(watch->result(), "ok");
  EXPECT_TRUE(engine_.running());
}

// Two watchers of the same components, three writers and three readers,
// all at once and without pause.
TEST_F(MultiHostTest, EightHostsUnderSustainedMixedLoadLoseNothing) {
  constexpr int kRequests = 80;
  const std::vector<uint16_t> watched = {kWritable[0], kWritable[1], kWritable[2]};
  auto watchA = startWatcher(watched, kRequests);
  auto watchB = startWatcher(watched, kRequests);
  ASSERT_NE(watchA, nullptr);
  ASSERT_NE(watchB, nullptr);
  const std::string device = home_.devicePath();
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (uint16_t comp : watched) {
    hosts.push_back(std::make_unique<HostProcess>([=] { return writer(device, comp, kRequests); }));
  }
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(std::make_unique<HostProcess>([=] { return reader(device, kRequests); }));
  }
  for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(hosts[i]->result(), "ok") << (i < 3 ? "writer " : "reader ") << i;
  EXPECT_EQ(watchA->result(), "ok");
  EXPECT_EQ(watchB->result(), "ok");
  EXPECT_TRUE(engine_.running());
}

// Hosts that burst requests and subscriptions and end without reading a
// reply, one ended by a signal while its reader waits: more of them than
// the engine keeps hosts at once. A watcher and a reader running beside
// them, and the hosts after them, are served as if they had never been.
TEST_F(MultiHostTest, HostsThatEndWithRequestsInFlightLeaveNothingStuck) {
  constexpr int kLeavers = 24;  // more than the engine's 16 hosts at once
  constexpr int kWrites = 40;
  auto watch = startWatcher({kWritable[3]}, kWrites);
  ASSERT_NE(watch, nullptr);
  const std::string device = home_.devicePath();
  HostProcess read([&] { return reader(device, 4 * kWrites); });
  for (int i = 0; i < kLeavers; ++i) {
    HostProcess leaver([=] {
      std::string why;
      auto c = openClient(device, why);
      if (!c) return why;
      // Requests and subscriptions that are never waited for: the burst
      // fills the engine's request queue as far as it lets one host.
      std::vector<std::thread> senders;
      for (int k = 0; k < 6; ++k) {
        senders.emplace_back([&c, k] {
          const Bytes m = k % 2 == 0 ? subscribeMsg({1, 2, 3, 4}, 255) : readMsg(0, APP, APP_SCAN_PERIOD);
          host::Message reply;
          c->request(m.data(), m.size(), reply, 1);
        });
      }
      for (std::thread& t : senders) t.join();
      if (i % 2 == 0) raise(SIGKILL);  // ends with its reader blocked in read()
      _exit(0);                         // ends with the replies unread
      return std::string();
    });
    leaver.result();
  }
  HostProcess write([&] { return writer(device, kWritable[3], kWrites); });
  EXPECT_EQ(write.result(), "ok") << (engine_.drainOutput(), engine_.err());
  EXPECT_EQ(read.result(), "ok");
  EXPECT_EQ(watch->result(), "ok");
  // And a newcomer after all of them.
  HostProcess after([&] { return reader(device, 10); });
  EXPECT_EQ(after.result(), "ok");
  EXPECT_TRUE(engine_.running());
}

}  // namespace
}  // namespace vyntest
