// The host client against a fake device: tag matching, time-outs,
// heartbeats, engine-initiated messages and a vanishing engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <memory>

#include <dirent.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "FakeDevice.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "comm/MsgBuff.h"

namespace {

using host::HostClient;
using host::Message;
using host::Result;
using hosttest::Bytes;
using hosttest::FakeDevice;

constexpr int LONG_MS = 5000;  // a deadline, never an expected duration

// Waits until `done` holds, up to LONG_MS.
template <class F>
bool eventually(F done) {
  // The steady clock does not jump when the system time is set, so the deadline holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LONG_MS);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The frame of `msg` with its checksum off by one.
Bytes withBadChecksum(const Bytes& msg) {
  // Builds the frame by hand because FakeDevice::send computes a correct checksum. Start, escaping
  // and end are as they should be, so the checksum is the one reason to refuse the frame.
  core::MsgBuff f;
  f.buf[0] = core::MsgBuff::START;
  f.len = 1;
  int sum = 0;
  for (uint8_t b : msg) {
    f.addEscapedByte(b);
    // Bytes count as signed: 0x81 adds -127, not 129.
    sum += static_cast<int8_t>(b);
  }
  sum += 1;
  // The high byte goes first, and both bytes are escaped like the payload.
  f.addEscapedByte(static_cast<uint8_t>(sum >> 8));
  f.addEscapedByte(static_cast<uint8_t>(sum));
  f.addByte(core::MsgBuff::END);
  return Bytes(f.buf, f.buf + f.len);
}

class HostClientTest : public ::testing::Test {
 protected:
  // Call it once per test: the ends are handed over, and a second call would get -1 for both.
  void connect(HostClient::Options o = {}) {
    client = HostClient::attach(device.takeReadFd(), device.takeWriteFd(), o);
  }
  // Starts a request on another thread.
  std::future<std::pair<Result, Message>> ask(Bytes msg, int timeoutMs = LONG_MS) {
    // The message is captured by value, since the caller's copy may be gone before the thread
    // runs.
    return std::async(std::launch::async, [this, msg, timeoutMs] {
      Message reply;
      const Result r = client->request(msg.data(), msg.size(), reply, timeoutMs);
      return std::make_pair(r, reply);
    });
  }
  // Blocks until the request has reached the device, so a test that calls it knows the request is
  // outstanding.
  Bytes takeRequest() {
    Bytes m;
    EXPECT_TRUE(device.nextRequest(m));
    return m;
  }

  // Declared before the client, so the client is destroyed first, while the device ends still
  // exist.
  FakeDevice device;
  std::unique_ptr<HostClient> client;
};

TEST_F(HostClientTest, RepliesFindTheirRequestsByTagAndType) {
  connect();
  auto read = ask({1, 1, 0, 0});
  const Bytes r1 = takeRequest();
  // Asked only after the first request was taken; otherwise the two threads could write in either
  // order and r1 might be the query.
  auto query = ask({1, 11, 0, 3, 0, 0});
  const Bytes r2 = takeRequest();
  ASSERT_EQ(r1.size(), 4u);
  ASSERT_EQ(r2.size(), 6u);
  EXPECT_NE(r1[2], r2[2]) << "each outstanding request holds its own tag";
  EXPECT_NE(r1[2], 0) << "tags run 1..255";

  device.send({1, 0x81, static_cast<uint8_t>(r1[2] + 100), 0});  // a tag nobody holds
  device.send({1, 0x82, r1[2]});                                   // the right tag, the wrong type
  device.send({1, 0x8B, r2[2], 3, 0, 7});                           // answers in reverse order
  // An error reply to type 1: 0xC1 is 0xC0 + 1, where a normal reply has 0x80 + 1. It finds its
  // request as well, and the request still returns OK; the error is in the message.
  device.send({1, 0xC1, r1[2], 0, 1});
  const auto [qr, qm] = query.get();
  const auto [rr, rm] = read.get();
  EXPECT_EQ(qr, Result::OK);
  EXPECT_EQ(qm.bytes, (Bytes{1, 0x8B, r2[2], 3, 0, 7}));
  EXPECT_EQ(rr, Result::OK);
  EXPECT_TRUE(rm.isError());
  EXPECT_EQ(rm.errorCode(), 1);
  // The unknown tag and the wrong type; neither ended the waiting request.
  EXPECT_EQ(client->stats().strayReplies, 2u);
}

TEST_F(HostClientTest, RequestsThatWaitForTheWriteChannelGoOutTogetherAtMostSixteenAWrite) {
  // A write channel that takes only a few writes before it blocks: while
  // one write waits, the other requests queue behind it.
  const int writeFd = device.takeWriteFd();
  const int small = 1;  // the kernel's least
  ASSERT_EQ(0, setsockopt(writeFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  HostClient::Options o;
  o.heartbeatMs = 29000;  // the one at the start only
  client = HostClient::attach(device.takeReadFd(), writeFd, o);
  constexpr int N = 64;
  std::vector<std::future<std::pair<Result, Message>>> asked;
  for (int i = 0; i < N; ++i) asked.push_back(ask({1, 1, 0, 1, 0, static_cast<uint8_t>(i), 0}));
  ASSERT_TRUE(eventually([&] { return client->stats().framesQueued == N + 1; }));

  // Every request arrives whole and in a write of at most 16 frames, and
  // fewer writes than frames were made.
  std::vector<Bytes> got(N);
  for (int i = 0; i < N; ++i) {
    Bytes m;
    ASSERT_TRUE(device.nextRequest(m));
    ASSERT_EQ(7u, m.size());
    got[m[5]] = m;
  }
  Bytes beat;
  EXPECT_TRUE(device.nextHeartbeat(beat));
  const std::vector<int>& writes = device.framesPerWrite();
  EXPECT_EQ(N + 1, std::accumulate(writes.begin(), writes.end(), 0));
  EXPECT_LE(*std::max_element(writes.begin(), writes.end()), 16);
  EXPECT_LT(writes.size(), static_cast<size_t>(N) / 2) << "requests that waited went out one by one";
  EXPECT_TRUE(eventually([&] { return client->stats().writes == writes.size(); }))
      << "the client counts " << client->stats().writes << " writes";

  // Their replies, several in one read, reach each its own request.
  Bytes replies;
  for (int i = 0; i < N; ++i) {
    ASSERT_FALSE(got[i].empty()) << "request " << i << " never arrived";
    core::MsgBuff f;
    const Bytes msg = {1, 0x81, got[i][2], 1, static_cast<uint8_t>(i)};
    ASSERT_EQ(0, f.toLinkMessage(msg.data(), static_cast<int>(msg.size())));
    replies.insert(replies.end(), f.buf, f.buf + f.len);
    if (i % 8 == 7) {
      device.sendRaw(replies);
      replies.clear();
    }
  }
  for (int i = 0; i < N; ++i) {
    const auto [r, m] = asked[i].get();
    EXPECT_EQ(Result::OK, r);
    EXPECT_EQ((Bytes{1, 0x81, got[i][2], 1, static_cast<uint8_t>(i)}), m.bytes);
  }
  EXPECT_EQ(0u, client->stats().strayReplies);
  EXPECT_EQ(static_cast<uint64_t>(N) / 8, client->stats().reads);
}

TEST_F(HostClientTest, TheAnswerToAskingForSeveralFramesPerReadIsTakenOrRefusedWithoutAStray) {
  struct Case {
    const char* engine;
    uint8_t answerType;
    Bytes answerBody;
    uint8_t inForce;
  };
  const Case cases[] = {
      {"takes it", 0x8C, {1}, 1},
      {"older, without HOST_OPTIONS", 0xCC, {0, 4}, 0},  // INVALID_MSG_TYPE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    FakeDevice dev;
    auto cl = HostClient::attach(dev.takeReadFd(), dev.takeWriteFd(), {});
    cl->askForSeveralFramesPerRead();
    Bytes asked;
    ASSERT_TRUE(dev.nextRequest(asked));
    ASSERT_EQ((Bytes{1, 12, asked[2], 1}), asked);
    Bytes answer = {1, c.answerType, asked[2]};
    answer.insert(answer.end(), c.answerBody.begin(), c.answerBody.end());
    dev.send(answer);
    // The client carries on either way.
    auto read = std::async(std::launch::async, [&] {
      Message reply;
      const uint8_t msg[] = {1, 1, 0, 0};
      return std::make_pair(cl->request(msg, sizeof msg, reply, LONG_MS), reply);
    });
    Bytes r;
    ASSERT_TRUE(dev.nextRequest(r));
    dev.send({1, 0x81, r[2], 0});
    EXPECT_EQ(Result::OK, read.get().first);
    EXPECT_EQ(c.inForce, cl->stats().hostOptions);
    EXPECT_EQ(0u, cl->stats().strayReplies);
  }
}

TEST_F(HostClientTest, TimeOutThenTheLateReplyIsStray) {
  connect();
  Message reply;
  const Bytes msg = {1, 7, 0, 0, 0, 29, 0};
  EXPECT_EQ(client->request(msg.data(), msg.size(), reply, 20), Result::TIMEOUT);
  // The request that timed out is still queued in the socket and has to be taken first, or it
  // would be mistaken for the second one.
  const Bytes first = takeRequest();

  auto second = ask(msg);
  const Bytes again = takeRequest();
  EXPECT_NE(again[2], first[2]) << "a timed-out tag is not reused at once";
  device.send({1, 0x87, first[2]});  // the late acknowledgement
  device.send({1, 0x87, again[2]});
  const auto [r, m] = second.get();
  EXPECT_EQ(r, Result::OK);
  EXPECT_EQ(m.tag(), again[2]);
  EXPECT_EQ(client->stats().strayReplies, 1u);
}

// The threads of this process, by id.
std::set<int> threadIds() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

// Whether thread `tid` of this process blocks both stop signals.
bool blocksStopSignals(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1) & 1) != 0 && (mask >> (SIGTERM - 1) & 1) != 0;
  }
  return false;
}

bool callerBlocksSigint() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1;
}

// A Ctrl-C goes to the program's own threads, never to one the library
// started: such a thread may be blocked in the kernel on a frozen
// engine's device and would hold the signal. The caller's mask stays.
TEST_F(HostClientTest, ThreadsOfTheLibraryLeaveTheStopSignalsToTheProgram) {
  ASSERT_FALSE(callerBlocksSigint());
  const std::set<int> before = threadIds();
  connect();
  std::set<int> started;
  for (int tid : threadIds())
    if (before.count(tid) == 0) started.insert(tid);
  ASSERT_GE(started.size(), 2u) << "the reader and the heartbeat";
  for (int tid : started) EXPECT_TRUE(blocksStopSignals(tid)) << "thread " << tid;
  EXPECT_FALSE(callerBlocksSigint());

  // Requests in flight: each job, once noted, waits until both the calling
  // thread and a helper have run one, so that both kinds are seen.
  std::mutex mu;
  std::condition_variable ran;
  std::vector<bool> blocked;
  const auto caller = std::this_thread::get_id();
  int onCaller = 0;
  host::inFlight(32, 4, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    if (std::this_thread::get_id() == caller) {
      ++onCaller;
      EXPECT_FALSE(callerBlocksSigint());
    } else {
      blocked.push_back(callerBlocksSigint());
    }
    ran.notify_all();
    ran.wait(lock, [&] { return onCaller > 0 && !blocked.empty(); });
  });
  EXPECT_GT(onCaller, 0);
  ASSERT_FALSE(blocked.empty()) << "no job ran on a helper";
  EXPECT_EQ(static_cast<long>(blocked.size()), std::count(blocked.begin(), blocked.end(), true));
  EXPECT_FALSE(callerBlocksSigint());
}

TEST_F(HostClientTest, HeartbeatsGoOutAtOnceAndThenPeriodically) {
  HostClient::Options o;
  o.heartbeatMs = 2;
  connect(o);
  // Three in a row show that the heartbeat repeats, not just that one is sent on connecting.
  for (int i = 0; i < 3; ++i) {
    Bytes hb;
    ASSERT_TRUE(device.nextHeartbeat(hb)) << "heartbeat " << i;
    ASSERT_EQ(hb.size(), 3u);
    EXPECT_EQ(hb[0], 1);
    EXPECT_EQ(hb[1], 61);
  }
  Bytes none;
  EXPECT_FALSE(device.nextRequest(none, 0)) << "heartbeats only";
  // The device may see a heartbeat before the client has counted it, so the counter is awaited
  // instead of read once.
  EXPECT_TRUE(eventually([&] { return client->stats().heartbeatsSent >= 3; }));
}

TEST_F(HostClientTest, EngineInitiatedMessagesQueueInOrderAndTheOldestIsDropped) {
  HostClient::Options o;
  o.maxEvents = 2;
  connect(o);
  auto pending = ask({1, 1, 0, 0});
  const Bytes req = takeRequest();
  device.send({1, 4, 1, 0, 0});  // COV
  device.send({1, 4, 2, 0, 5});
  device.send({1, 63, 3, 2, 'h', 'i'});  // DEBUG_
  // Sent after the events on the same channel, which keeps order. Once this reply is in, the
  // client has read all three events.
  device.send({1, 0x81, req[2], 0});
  EXPECT_EQ(pending.get().first, Result::OK);
  ASSERT_TRUE(client->waitForEvent(LONG_MS));
  // With room for two, the third event pushed out the first, {1, 4, 1, 0, 0}.
  const std::vector<Message> events = client->drainEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, (Bytes{1, 4, 2, 0, 5}));
  EXPECT_EQ(events[1].bytes, (Bytes{1, 63, 3, 2, 'h', 'i'}));
  EXPECT_EQ(client->stats().droppedEvents, 1u);
  EXPECT_TRUE(client->drainEvents().empty());
  EXPECT_FALSE(client->waitForEvent(0));
}

TEST_F(HostClientTest, BadFramesAndMessagesAreIgnored) {
  connect();
  auto pending = ask({1, 1, 0, 0});
  const Bytes req = takeRequest();
  device.sendRaw(withBadChecksum({1, 0x81, req[2], 0}));
  device.send({1, 0x81});                                         // no tag
  device.send({2, 0x81, req[2], 0});                              // version 2
  device.send({1, 0x81, req[2], 1});
  const auto [r, m] = pending.get();
  EXPECT_EQ(r, Result::OK);
  EXPECT_EQ(m.bytes, (Bytes{1, 0x81, req[2], 1}));
  // The message without a tag and the one of version 2. The frame with the bad checksum is not in
  // this count.
  EXPECT_EQ(client->stats().badMessages, 2u);
  Message reply;
  const Bytes shortMsg = {1, 1};
  // Two bytes leave no room for a tag, which sits in the third.
  EXPECT_EQ(client->request(shortMsg.data(), shortMsg.size(), reply, 10), Result::INVALID);
}

TEST_F(HostClientTest, AVanishedEngineEndsWaitingAndLaterRequests) {
  connect();
  auto pending = ask({1, 1, 0, 0});
  // Makes sure the request is waiting for its reply before the engine goes away.
  takeRequest();
  device.vanish();
  EXPECT_EQ(pending.get().first, Result::DISCONNECTED);
  EXPECT_FALSE(client->connected());
  // The reader sees the end of file, unless a heartbeat found the peer gone first.
  EXPECT_TRUE(client->lostErrno() == 0 || client->lostErrno() == EPIPE) << client->lostErrno();
  Message reply;
  const Bytes msg = {1, 1, 0, 0};
  EXPECT_EQ(client->request(msg.data(), msg.size(), reply, LONG_MS), Result::DISCONNECTED);
  EXPECT_EQ(client->sendHeartbeat(), Result::DISCONNECTED);
}

TEST_F(HostClientTest, AfterTheEngineIsLostTheClientCarriesOnOverNewChannels) {
  connect();
  auto lostOne = ask({1, 1, 0, 0});
  const Bytes first = takeRequest();
  device.vanish();
  EXPECT_EQ(lostOne.get().first, Result::DISCONNECTED);
  ASSERT_FALSE(client->connected());
  // An attach-made client has no path to open again.
  EXPECT_EQ(client->reconnect(), Result::INVALID);

  FakeDevice restarted;
  client->reattach(restarted.takeReadFd(), restarted.takeWriteFd());
  EXPECT_TRUE(client->connected());
  Bytes beat;
  EXPECT_TRUE(restarted.nextHeartbeat(beat));
  auto answered = ask({1, 11, 0, 1});
  Bytes req;
  ASSERT_TRUE(restarted.nextRequest(req));
  EXPECT_NE(req[2], first[2]);  // the tag sequence goes on
  restarted.send({1, 0x8B, req[2], 1});
  const auto [r, reply] = answered.get();
  EXPECT_EQ(r, Result::OK);
  EXPECT_EQ(reply.bytes, (Bytes{1, 0x8B, req[2], 1}));
}

// The children listing against an engine played by the test: a new one
// answers in pages, an older one answers the paged form with
// INVALID_ACTION and is asked the one-reply form from then on.
TEST_F(HostClientTest, ChildrenComeInPagesOrFromAnOlderEngineInOneReply) {
  connect();
  host::EngineCalls calls(*client, LONG_MS);
  auto list = [&] {
    return std::async(std::launch::async, [&] {
      std::vector<uint16_t> ids;
      const host::Outcome o = calls.children(7, ids);
      return std::make_pair(o, ids);
    });
  };

  auto paged = list();
  Bytes req = takeRequest();
  EXPECT_EQ(req, (Bytes{1, 11, req[2], 9, 0, 7, 0, 0}));
  device.send({1, 0x8B, req[2], 9, 0, 3, 2, 0, 10, 0, 11});
  req = takeRequest();
  EXPECT_EQ(req, (Bytes{1, 11, req[2], 9, 0, 7, 0, 2})) << "asked again from the next index";
  device.send({1, 0x8B, req[2], 9, 0, 3, 1, 1, 0});
  auto [o, ids] = paged.get();
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(ids, (std::vector<uint16_t>{10, 11, 256}));

  auto older = list();
  req = takeRequest();
  device.send({1, 0xCB, req[2], 0, 24});  // INVALID_ACTION
  req = takeRequest();
  EXPECT_EQ(req, (Bytes{1, 11, req[2], 4, 0, 7}));
  device.send({1, 0x8B, req[2], 4, 1, 0, 12});
  std::tie(o, ids) = older.get();
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(ids, (std::vector<uint16_t>{12}));
  auto again = list();
  req = takeRequest();
  EXPECT_EQ(req[3], 4) << "the older engine is not asked the paged form again";
  device.send({1, 0x8B, req[2], 4, 0});
  EXPECT_TRUE(again.get().first.ok());

  // A page that gives nothing while children remain is a bad reply, not
  // a loop; other errors are passed on.
  host::EngineCalls fresh(*client, LONG_MS);
  auto stuck = std::async(std::launch::async, [&] {
    std::vector<uint16_t> got;
    return fresh.children(7, got);
  });
  req = takeRequest();
  device.send({1, 0x8B, req[2], 9, 0, 3, 0});
  EXPECT_TRUE(stuck.get().badReply);
  auto missing = std::async(std::launch::async, [&] {
    std::vector<uint16_t> got;
    return fresh.children(7, got);
  });
  req = takeRequest();
  device.send({1, 0xCB, req[2], 0, 1});
  EXPECT_EQ(missing.get().error, 1);
}

TEST(HostClientOpen, AMissingDeviceOrAPlainFileIsAConnectionFailure) {
  std::unique_ptr<HostClient> client;
  int err = 0;
  EXPECT_EQ(HostClient::open("/nonexistent/vyn", HostClient::Options{}, client, &err), Result::DISCONNECTED);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(client, nullptr);

  // A stopped engine leaves its device path behind as an empty file; the
  // client must not write into it.
  char path[] = "/tmp/vyn-plain-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file stays behind, empty; open() below gets it by its path.
  close(fd);
  EXPECT_EQ(HostClient::open(path, HostClient::Options{}, client, &err), Result::DISCONNECTED);
  EXPECT_EQ(err, ENODEV);
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  // Still empty, so not even a first heartbeat was written into it.
  EXPECT_EQ(st.st_size, 0);
  unlink(path);
}

}  // namespace
