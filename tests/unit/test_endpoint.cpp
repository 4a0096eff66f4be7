// The device endpoint's handlers and the communication stack, driven
// through a fake endpoint: framing of the host's writes into the request
// queue, replies and pending readers, open counting and the activity rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommService.h"
#include "comm/DevEndpoint.h"
#include "comm/HostTable.h"
#include "comm/MsgBuff.h"
#include "base/MsgQ.h"
#include "comm/QnxIpcStack.h"
#include "comm/WireMsg.h"
#include "core/Log.h"
#include "platform/FakeEndpoint.h"
#include "platform/FakeEnv.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::FakeEndpoint;
using platform::FakeEnv;

constexpr int64_t SECOND = 1'000'000'000LL;

// The frame of one message, as the host sends it.
Bytes frameOf(const Bytes& msg) {
  auto f = std::make_unique<core::MsgBuff>();
  EXPECT_EQ(0, f->toLinkMessage(msg.data(), static_cast<int>(msg.size())));
  return Bytes(f->buf, f->buf + f->len);
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// A read request of a given type and tag.
Bytes request(uint8_t type, uint8_t tag, const Bytes& body = {}) {
  Bytes m = {0x01, type, tag};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

const Bytes HEARTBEAT = {0x01, 0x3D, 0x05};

int queued(MsgQ q) {
  int n = -1;
  EXPECT_EQ(0, msgQ_peek(q, &n));
  return n;
}

// The messages of every request on the request queue, oldest first; the
// queue is empty afterwards.
std::vector<Bytes> takeRequests() {
  std::vector<Bytes> out;
  auto rec = std::make_unique<core::MsgBuff>();
  while (msgQ_receive(core::mqAppComm, rec.get(), static_cast<int>(sizeof *rec), MSGQ_NOWAIT) >= 0) {
    EXPECT_EQ(core::MsgBuff::COMPLETE, rec->state);
    out.emplace_back(rec->buf, rec->buf + rec->len);
  }
  return out;
}

bool logged(const FakeEnv& env, const std::string& text) {
  for (const auto& e : env.logEntries()) {
    if (e.text == text) return true;
  }
  return false;
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetCommState();  // whatever an earlier test's application left
    auto fake = std::make_unique<FakeEndpoint>();
    dev = fake.get();
    ASSERT_EQ(0, core::createResource("/dev/vyn", std::move(fake)));
    ASSERT_TRUE(dev->attached());
    EXPECT_EQ("/dev/vyn", dev->path());
  }
  void TearDown() override { core::destroyResource(); }

  // A started stack and a host holding its usual two opens.
  void connect() {
    core::nsStack.start();
    dev->open();
    dev->open();
  }
  // The frame of msg as the engine sends it.
  static core::MsgBuff& reply(const Bytes& msg) {
    static core::MsgBuff f;
    EXPECT_EQ(0, f.toLinkMessage(msg.data(), static_cast<int>(msg.size())));
    return f;
  }

  FakeEnv env;
  platform::ScopedEnv scoped{&env};
  FakeEndpoint* dev = nullptr;
};

TEST_F(Endpoint, AWriteWhileStoppedIsRefusedWithEagainAndTakesNothing) {
  const Bytes f = frameOf(request(1, 7));
  EXPECT_EQ(-EAGAIN, dev->write(f));
  core::nsStack.start();
  core::nsStack.stop();
  EXPECT_EQ(-EAGAIN, dev->write(f));
  EXPECT_EQ(core::MESSAGE_TIME_NEVER, core::messageTime.load());
  EXPECT_TRUE(takeRequests().empty());
  // The decoder kept nothing of the refused bytes.
  core::nsStack.start();
  EXPECT_EQ(3, dev->write(Bytes(f.end() - 3, f.end())));
  EXPECT_TRUE(takeRequests().empty());
}

TEST_F(Endpoint, TwoFramesInOneWriteAreQueuedInOrder) {
  core::nsStack.start();
  const Bytes both = concat(frameOf(request(1, 1, {0x00, 0x05})), frameOf(request(2, 2, {0x7E, 0x2E})));
  EXPECT_EQ(static_cast<int>(both.size()), dev->write(both));
  const std::vector<Bytes> got = takeRequests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(request(1, 1, {0x00, 0x05}), got[0]);
  EXPECT_EQ(request(2, 2, {0x7E, 0x2E}), got[1]);
}

TEST_F(Endpoint, AFrameSplitAcrossWritesIsQueuedWhenItsEndArrives) {
  core::nsStack.start();
  // 0x7F in the message is sent as 0x2E 0x80: the frame is
  // 7F 01 02 09 2E 80 41 cs cs 7E, so cutting after 4 bytes ends the first
  // write right after the escape byte.
  const Bytes msg = request(2, 9, {0x7F, 0x41});
  const Bytes f = frameOf(msg);
  ASSERT_EQ(0x2E, f[4]);
  for (size_t cut : {size_t{1}, size_t{4}, size_t{5}, f.size() - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    EXPECT_EQ(static_cast<int>(cut), dev->write(Bytes(f.begin(), f.begin() + static_cast<long>(cut))));
    EXPECT_EQ(0, queued(core::mqAppComm));
    EXPECT_EQ(static_cast<int>(f.size() - cut), dev->write(Bytes(f.begin() + static_cast<long>(cut), f.end())));
    const std::vector<Bytes> got = takeRequests();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(msg, got[0]);
  }
}

TEST_F(Endpoint, AHeartbeatCountsAsLifeButNeverReachesTheRequestQueue) {
  core::nsStack.start();
  env.advance(5 * SECOND);
  const int64_t now = env.monotonicNs();
  EXPECT_EQ(7, dev->write(frameOf(HEARTBEAT)));
  EXPECT_EQ(now, core::messageTime.load());
  EXPECT_TRUE(takeRequests().empty());

  // Any other valid frame counts too; a corrupt one does not.
  env.advance(SECOND);
  Bytes bad = frameOf(request(1, 3));
  bad[bad.size() - 2] ^= 0x01;  // checksum low byte
  dev->write(bad);
  EXPECT_EQ(now, core::messageTime.load());
  dev->write(frameOf(request(1, 3)));
  EXPECT_EQ(now + SECOND, core::messageTime.load());
  EXPECT_EQ(1u, takeRequests().size());
}

TEST_F(Endpoint, AWriteLongerThanTheStagingAreaIsTakenInPieces) {
  core::nsStack.start();
  // 5000 bytes: a 3000-byte request, a heartbeat and a request that
  // straddle both 2048-byte boundaries, padded with bytes outside frames.
  Bytes big = request(6, 1);
  big.resize(3000, 0x55);
  const Bytes small = request(1, 2, {0x01, 0x02});
  Bytes all = concat(concat(frameOf(big), frameOf(HEARTBEAT)), frameOf(small));
  all.resize(5000, 0x00);
  EXPECT_EQ(5000, dev->write(all));
  const std::vector<Bytes> got = takeRequests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(big, got[0]);
  EXPECT_EQ(small, got[1]);
}

TEST_F(Endpoint, TheThirtyThirdUnconsumedRequestIsLostAndLogged) {
  core::nsStack.start();
  Bytes all;
  for (int i = 0; i < 33; ++i) all = concat(all, frameOf(request(1, static_cast<uint8_t>(i))));
  EXPECT_EQ(static_cast<int>(all.size()), dev->write(all));
  const std::vector<Bytes> got = takeRequests();
  ASSERT_EQ(32u, got.size());
  EXPECT_EQ(request(1, 31), got.back());
  EXPECT_TRUE(logged(env, "msgq send err=" + std::to_string(EAGAIN)));
}

TEST_F(Endpoint, OpensAndClosesAreCounted) {
  dev->open();
  dev->open();
  dev->open();
  EXPECT_EQ(3, core::openCnt.load());
  dev->close();
  EXPECT_EQ(2, core::openCnt.load());
}

TEST_F(Endpoint, CommIsActiveWithTwoOpensAndAFrameWithinThirtySeconds) {
  core::QnxIpcStack& s = core::nsStack;
  EXPECT_FALSE(s.isCommActive()) << "not started";
  core::nsStack.start();
  dev->open();
  dev->write(frameOf(HEARTBEAT));
  EXPECT_FALSE(s.isCommActive()) << "one open is never active";
  dev->open();
  EXPECT_TRUE(s.isCommActive());

  env.advance(30 * SECOND);
  EXPECT_TRUE(s.isCommActive()) << "exactly 30 s after the last frame";
  env.advance(1);
  EXPECT_FALSE(s.isCommActive()) << "30 s and 1 ns";
  dev->write(frameOf(HEARTBEAT));
  EXPECT_TRUE(s.isCommActive()) << "a heartbeat revives it";

  // Heartbeats every 29 s keep it active.
  for (int i = 0; i < 5; ++i) {
    env.advance(29 * SECOND);
    ASSERT_TRUE(s.isCommActive()) << i;
    dev->write(frameOf(HEARTBEAT));
  }
  dev->close();
  EXPECT_FALSE(s.isCommActive()) << "back to one open";
  dev->open();
  core::nsStack.stop();
  EXPECT_FALSE(s.isCommActive()) << "stopped";
}

TEST_F(Endpoint, TwoOpensWithoutAnyFrameAreNotActive) {
  connect();
  EXPECT_FALSE(core::nsStack.isCommActive());
}

TEST_F(Endpoint, ANonBlockingReadOfAnEmptyQueueIsEagain) {
  connect();
  const int id = dev->read(4124, true);
  const FakeEndpoint::Answer a = dev->answer(id);
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(EAGAIN, a.err);
  EXPECT_EQ(-1, core::peekPendingThreadId(core::hostSlot(0)));
}

TEST_F(Endpoint, AReadTakesTheOldestReplyAndAShortBufferGetsItsFirstBytes) {
  connect();
  core::nsStack.sendMessage(reply(request(0x81, 1, {0x10})));
  core::nsStack.sendMessage(reply(request(0x82, 2)));
  const Bytes first = frameOf(request(0x81, 1, {0x10}));
  const int a = dev->read(4124, true);
  EXPECT_EQ(first, dev->answer(a).data);
  const Bytes second = frameOf(request(0x82, 2));
  const int b = dev->read(3);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 3), dev->answer(b).data);
  EXPECT_EQ(0, queued(core::hostSlot(0).replies)) << "the rest of a frame read short is gone";
  // A read of nothing is answered at once and takes nothing.
  core::nsStack.sendMessage(reply(request(0x81, 3)));
  const int c = dev->read(0);
  EXPECT_TRUE(dev->answer(c).answered);
  EXPECT_TRUE(dev->answer(c).data.empty());
  EXPECT_EQ(1, queued(core::hostSlot(0).replies));
}

TEST_F(Endpoint, ABlockingReadIsAnsweredWhenTheEngineSendsTheNextReply) {
  connect();
  const int id = dev->read();
  EXPECT_FALSE(dev->answer(id).answered);
  EXPECT_EQ(id, core::peekPendingThreadId(core::hostSlot(0)));

  core::nsStack.sendMessage(reply(request(0x81, 4)));
  const FakeEndpoint::Answer a = dev->answer(id);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(0, a.err);
  EXPECT_EQ(frameOf(request(0x81, 4)), a.data);
  EXPECT_EQ(-1, core::peekPendingThreadId(core::hostSlot(0)));
  EXPECT_EQ(0, queued(core::hostSlot(0).replies));
}

TEST_F(Endpoint, CheckingForABlockedClientWithoutAReplyKeepsTheReaderWaiting) {
  connect();
  const int id = dev->read();
  core::check_for_blocked_client(core::hostSlot(0));
  EXPECT_FALSE(dev->answer(id).answered);
  EXPECT_EQ(id, core::peekPendingThreadId(core::hostSlot(0)));
  core::nsStack.sendMessage(reply(request(0x81, 5)));
  EXPECT_TRUE(dev->answer(id).answered);
}

TEST_F(Endpoint, AnInterruptedReadGetsEintrAndTheNextReplyWaitsForTheNextReader) {
  connect();
  const int id = dev->read();
  dev->interrupt(id);
  EXPECT_EQ(EINTR, dev->answer(id).err);
  EXPECT_EQ(id, core::peekPendingThreadId(core::hostSlot(0))) << "the interrupt leaves the reader recorded";

  core::nsStack.sendMessage(reply(request(0x81, 6)));
  core::nsStack.sendMessage(reply(request(0x81, 7)));
  EXPECT_TRUE(logged(env, "Pending MsgReply failed \n"));
  EXPECT_EQ(-1, core::peekPendingThreadId(core::hostSlot(0)));
  ASSERT_EQ(2, queued(core::hostSlot(0).replies));
  const int next = dev->read(4124, true);
  EXPECT_EQ(frameOf(request(0x81, 6)), dev->answer(next).data) << "the undelivered reply is still first";
}

TEST_F(Endpoint, RepliesAreQueuedOnlyWhileTheDeviceIsOpenAndTheEleventhIsLost) {
  core::nsStack.start();
  core::nsStack.sendMessage(reply(request(0x81, 1)));
  EXPECT_EQ(0, queued(core::hostSlot(0).replies)) << "nobody holds the device open";

  dev->open();
  for (int i = 0; i < 11; ++i) core::nsStack.sendMessage(reply(request(0x81, static_cast<uint8_t>(i))));
  EXPECT_EQ(10, queued(core::hostSlot(0).replies));
  EXPECT_TRUE(logged(env, "msgq send err=" + std::to_string(EAGAIN)));
  // Replies still drain after the stack stopped.
  core::nsStack.stop();
  for (int i = 0; i < 10; ++i) {
    const int id = dev->read(4124, true);
    EXPECT_EQ(frameOf(request(0x81, static_cast<uint8_t>(i))), dev->answer(id).data) << i;
  }
}

// A blocking read in two steps: the reader finds the reply queue empty, the
// engine then queues a reply and finds no reader recorded, and only then is
// the reader recorded. The reply must still reach it.
TEST_F(Endpoint, AReplyQueuedBetweenFindingTheQueueEmptyAndRecordingTheReaderReachesIt) {
  connect();
  static uint8_t area[sizeof(core::MsgBuff)];
  ASSERT_LT(core::getReadMsg(core::hostSlot(0), area, sizeof area), 0);
  core::nsStack.sendMessage(reply(request(0x81, 8)));
  ASSERT_EQ(1, queued(core::hostSlot(0).replies));
  const int n = core::recordPendingReader(core::hostSlot(0), 77, area, sizeof area);
  ASSERT_GE(n, 0) << "reader left waiting while a reply is queued";
  EXPECT_EQ(frameOf(request(0x81, 8)), Bytes(area, area + n));
  EXPECT_EQ(-1, core::peekPendingThreadId(core::hostSlot(0)));
  EXPECT_EQ(0, queued(core::hostSlot(0).replies));
}

// The same meeting with real threads, at whatever point they happen to
// meet: afterwards no reader may wait while a reply is queued.
TEST_F(Endpoint, ConcurrentReadersAndRepliesNeverLeaveAReaderWaiting) {
  connect();
  core::MsgBuff& frame = reply(request(0x81, 9));
  for (int i = 0; i < 300; ++i) {
    std::atomic<int> ready{0};
    int id = 0;
    std::thread reader([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      id = dev->read();
    });
    std::thread engine([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      core::nsStack.sendMessage(frame);
    });
    reader.join();
    engine.join();
    ASSERT_TRUE(dev->answer(id).answered) << "iteration " << i;
    ASSERT_EQ(0, queued(core::hostSlot(0).replies)) << "iteration " << i;
  }
}

// Two host processes writing at once: each one's half frame waits in its
// own decoder, each request carries its sender, and a reply sent to one
// host reaches only that host's reader.
TEST_F(Endpoint, TwoHostProcessesKeepTheirFramesAndTheirRepliesApart) {
  constexpr int A = FakeEndpoint::HOST_PROCESS + 1;
  constexpr int B = FakeEndpoint::HOST_PROCESS + 2;
  core::nsStack.start();
  ASSERT_EQ(0, dev->open(A));
  ASSERT_EQ(0, dev->open(B));
  const Bytes fa = frameOf(request(1, 0xA1));
  const Bytes fb = frameOf(request(1, 0xB1));
  dev->write(Bytes(fa.begin(), fa.begin() + 3), A);
  dev->write(Bytes(fb.begin(), fb.begin() + 4), B);
  dev->write(Bytes(fa.begin() + 3, fa.end()), A);
  dev->write(Bytes(fb.begin() + 4, fb.end()), B);
  auto rec = std::make_unique<core::MsgBuff>();
  std::vector<uint16_t> senders;
  while (msgQ_receive(core::mqAppComm, rec.get(), static_cast<int>(sizeof *rec), MSGQ_NOWAIT) >= 0) {
    senders.push_back(rec->host);
    EXPECT_EQ(rec->buf[2], senders.size() == 1 ? 0xA1 : 0xB1);
  }
  ASSERT_EQ(2u, senders.size());
  EXPECT_NE(senders[0], senders[1]);

  const int readA = dev->read(4124, false, A);
  const int readB = dev->read(4124, false, B);
  core::nsStack.sendMessageTo(reply(request(0x81, 0xB1)), senders[1]);
  EXPECT_FALSE(dev->answer(readA).answered) << "A read B's reply";
  EXPECT_EQ(frameOf(request(0x81, 0xB1)), dev->answer(readB).data);
  core::nsStack.sendMessageTo(reply(request(0x81, 0xA1)), senders[0]);
  EXPECT_EQ(frameOf(request(0x81, 0xA1)), dev->answer(readA).data);

  // A host that has gone gets nothing more, and its slot serves the next.
  dev->close(B);
  core::nsStack.sendMessageTo(reply(request(0x81, 0xB2)), senders[1]);
  const int again = dev->read(4124, true, B);
  EXPECT_EQ(EAGAIN, dev->answer(again).err) << "a new process of that id starts empty";
  EXPECT_EQ(senders[1], core::nsStack.takeGoneHost());
}

TEST_F(Endpoint, AHostThatAskedForSeveralFramesPerReadTakesAsManyWholeRepliesAsFitOthersOne) {
  constexpr int A = FakeEndpoint::HOST_PROCESS + 1;  // asks for several frames per read
  constexpr int B = FakeEndpoint::HOST_PROCESS + 2;  // never asks
  core::nsStack.start();
  ASSERT_EQ(0, dev->open(A));
  ASSERT_EQ(0, dev->open(B));
  const core::HostRef refA = core::findHost(A)->ref.load();
  EXPECT_EQ(core::wire::HOST_OPT_FRAMES_PER_READ, core::setHostOptions(refA, 0xFF)) << "only the bits it knows";

  const Bytes r1 = frameOf(request(0x81, 1, {0x10}));
  const Bytes r2 = frameOf(request(0x82, 2));
  const Bytes r3 = frameOf(request(0x8B, 3, {4, 0}));
  const auto sendThree = [&] {
    core::nsStack.sendMessage(reply(request(0x81, 1, {0x10})));
    core::nsStack.sendMessage(reply(request(0x82, 2)));
    core::nsStack.sendMessage(reply(request(0x8B, 3, {4, 0})));
  };
  sendThree();
  const size_t big = 32 * 1024;
  EXPECT_EQ(concat(concat(r1, r2), r3), dev->answer(dev->read(big, true, A)).data);
  EXPECT_EQ(0, queued(core::findHost(A)->replies));
  for (const Bytes& one : {r1, r2, r3}) EXPECT_EQ(one, dev->answer(dev->read(big, true, B)).data);

  // A read with less room left after the first frame than the largest
  // frame takes would need gets that frame alone: none is ever cut.
  sendThree();
  const size_t tight = r1.size() + core::QUEUE_ELEMENT_SIZE - 3;
  EXPECT_EQ(r1, dev->answer(dev->read(tight, true, A)).data);
  EXPECT_EQ(concat(r2, r3), dev->answer(dev->read(r2.size() + core::QUEUE_ELEMENT_SIZE + r3.size(), true, A)).data);

  // Asking for nothing goes back to one frame per read; so does the next
  // process in the slot of one that asked.
  sendThree();
  core::setHostOptions(refA, 0);
  EXPECT_EQ(r1, dev->answer(dev->read(big, true, A)).data);
  core::setHostOptions(refA, core::wire::HOST_OPT_FRAMES_PER_READ);
  dev->close(A);
  ASSERT_EQ(0, dev->open(A));
  ASSERT_NE(refA, core::findHost(A)->ref.load());
  sendThree();
  EXPECT_EQ(r1, dev->answer(dev->read(big, true, A)).data);
}

TEST_F(Endpoint, StartCapturesTheWorkingDirectoryOnce) {
  char cwd[1025];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  core::nsStack.start();
  EXPECT_STREQ(cwd, core::currPath);
  std::strcpy(core::currPath, "/elsewhere");
  core::nsStack.start();
  EXPECT_STREQ("/elsewhere", core::currPath) << "a second start changes nothing";
}

// A request the dispatcher drops without replying (too short for a header).
const Bytes STUB_REQUEST = {0x01};

TEST_F(Endpoint, WorkHandsAtMostThreeRequestsToTheDispatcher) {
  connect();
  Bytes four;
  for (int i = 0; i < 4; ++i) four = concat(four, frameOf(STUB_REQUEST));
  dev->write(four);
  ASSERT_EQ(4, queued(core::mqAppComm));
  EXPECT_TRUE(core::nsStack.work());
  EXPECT_EQ(1, queued(core::mqAppComm));
  EXPECT_TRUE(core::nsStack.work());
  EXPECT_EQ(0, queued(core::mqAppComm));
  EXPECT_FALSE(core::nsStack.work());

  // Requests wait while the host is inactive.
  dev->write(frameOf(STUB_REQUEST));
  dev->close();
  std::strcpy(core::currPath, "/tmp");
  EXPECT_FALSE(core::nsStack.work());
  EXPECT_EQ(1, queued(core::mqAppComm));
}

using EndpointDeathTest = Endpoint;

// The stack's work call ends the process with exit code 0 when it decides
// the engine must end, so it runs in a child process: one that returns
// exits with another code. The communication log is sent to standard error
// there, where the death test reads it.
constexpr int RETURNED = 7;
void workInChild() {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  core::Log::optionalConsole = true;
  core::CommService::commLog().setLevel(4);
  core::nsStack.work();
  std::fflush(stdout);
  std::exit(RETURNED);
}
#define EXPECT_WORK_RETURNS() EXPECT_EXIT(workInChild(), ::testing::ExitedWithCode(RETURNED), "")
#define EXPECT_WORK_ENDS_PROCESS(text) EXPECT_EXIT(workInChild(), ::testing::ExitedWithCode(0), text)

TEST_F(EndpointDeathTest, ASilentHostNeverLooksUpAWorkingDirectoryOfFourCharacters) {
  core::nsStack.start();
  std::strcpy(core::currPath, "/nx4");  // does not exist
  EXPECT_WORK_RETURNS();
  std::strcpy(core::currPath, "/nx45");
  EXPECT_WORK_ENDS_PROCESS("exit because stat /nx45 failed, errno = 2");
}

TEST_F(EndpointDeathTest, ASilentHostEndsTheProcessWhenTheWorkingDirectoryIsGone) {
  char dir[] = "/tmp/vyn_cwd_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/plain";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);

  core::nsStack.start();
  std::strcpy(core::currPath, dir);
  EXPECT_WORK_RETURNS();

  std::snprintf(core::currPath, sizeof core::currPath, "%s", file.c_str());
  EXPECT_WORK_ENDS_PROCESS("exit because " + file + " does not exist");
  std::remove(file.c_str());
  rmdir(dir);
  std::snprintf(core::currPath, sizeof core::currPath, "%s", dir);
  EXPECT_WORK_ENDS_PROCESS("exit because stat " + std::string(dir) + " failed");
}

TEST_F(EndpointDeathTest, AnActiveHostIsNeverWatched) {
  connect();
  dev->write(frameOf(HEARTBEAT));
  std::strcpy(core::currPath, "/nx45");
  EXPECT_WORK_RETURNS();
}

}  // namespace
