// The bounded message queue: argument checks, ordering, capacity, the two
// wait modes and in-place modification.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/MsgQ.h"

namespace {

// Every queue made through this deleter also checks that msgQ_delete returns 0 when the test ends,
// even with messages still queued. A null Queue skips the check, because unique_ptr does not call
// its deleter on null.
struct QueueDeleter {
  void operator()(msgQ_s* q) const { EXPECT_EQ(0, msgQ_delete(q)); }
};
using Queue = std::unique_ptr<msgQ_s, QueueDeleter>;

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
// creation the test therefore runs on with a null queue.
Queue makeQueue(int count, int size) {
  MsgQ q = msgQ_create(count, size);
  EXPECT_NE(nullptr, q);
  return Queue(q);
}

// Sends the characters without a terminating NUL and never blocks, so a full queue shows up as
// EAGAIN.
int sendText(MsgQ q, const std::string& s, unsigned pos = MSGQ_TAIL) {
  return msgQ_send(q, s.data(), static_cast<int>(s.size()), MSGQ_NOWAIT, pos);
}

// The next message as text; "<errno N>" when the receive fails.
std::string receiveText(MsgQ q, int len = 64) {
  // The receive length must stay within these 256 bytes. The text is built from the returned
  // count, since messages carry no NUL.
  char buf[256];
  const int n = msgQ_receive(q, buf, len, MSGQ_NOWAIT);
  if (n < 0) return "<errno " + std::to_string(errno) + ">";
  return std::string(buf, static_cast<size_t>(n));
}

int queued(MsgQ q) {
  // Starting at -1 keeps a failed peek from looking like an empty queue.
  int n = -1;
  EXPECT_EQ(0, msgQ_peek(q, &n));
  return n;
}

TEST(MsgQ, CreateRefusesImpossibleShapes) {
  EXPECT_EQ(nullptr, msgQ_create(0, 16));
  EXPECT_EQ(nullptr, msgQ_create(-1, 16));
  EXPECT_EQ(nullptr, msgQ_create(4, -1));
  EXPECT_EQ(EINVAL, msgQ_delete(nullptr));
}

TEST(MsgQ, ElementSizeIsRoundedUpToAMultipleOfFour) {
  // A size of 5 becomes 8, so 8 bytes fit and 9 are refused although a second element is still
  // free.
  Queue q = makeQueue(2, 5);
  char bytes[9] = {};
  EXPECT_EQ(0, msgQ_send(q.get(), bytes, 8, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(EINVAL, msgQ_send(q.get(), bytes, 9, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(1, queued(q.get()));
}

// Each row breaks one rule on an empty queue, so EINVAL cannot come from a lack of room. A null
// source is refused even with length 0, and 9 is the first length beyond the 8-byte element.
TEST(MsgQ, SendRejectsBadArguments) {
  Queue q = makeQueue(2, 8);
  const char data[16] = {};
  struct Case {
    const char* what;
    MsgQ q;
    const void* src;
    int len;
    int wait;
    unsigned pos;
  } cases[] = {
      {"null queue", nullptr, data, 1, MSGQ_NOWAIT, MSGQ_TAIL},
      {"null source", q.get(), nullptr, 0, MSGQ_NOWAIT, MSGQ_TAIL},
      {"negative length", q.get(), data, -1, MSGQ_NOWAIT, MSGQ_TAIL},
      {"longer than an element", q.get(), data, 9, MSGQ_NOWAIT, MSGQ_TAIL},
      {"position 2", q.get(), data, 1, MSGQ_NOWAIT, 2},
      {"wait mode 0", q.get(), data, 1, 0, MSGQ_TAIL},
      {"wait mode 3", q.get(), data, 1, 3, MSGQ_TAIL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EINVAL, msgQ_send(c.q, c.src, c.len, c.wait, c.pos)) << c.what;
  }
  EXPECT_EQ(0, queued(q.get()));
}

TEST(MsgQ, ReceiveAndPeekRejectBadArguments) {
  Queue q = makeQueue(2, 8);
  // With a message waiting, a refusal must come from the arguments and not from an empty queue.
  ASSERT_EQ(0, sendText(q.get(), "abc"));
  char buf[8];
  struct Case {
    const char* what;
    MsgQ q;
    void* dst;
    int len;
    int wait;
  } cases[] = {
      {"null queue", nullptr, buf, 8, MSGQ_NOWAIT},
      {"null destination", q.get(), nullptr, 8, MSGQ_NOWAIT},
      {"negative length", q.get(), buf, -1, MSGQ_NOWAIT},
      {"wait mode 1", q.get(), buf, 8, 1},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that an EINVAL left by the row before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(-1, msgQ_receive(c.q, c.dst, c.len, c.wait)) << c.what;
    EXPECT_EQ(EINVAL, errno) << c.what;
  }
  int n = 0;
  EXPECT_EQ(EINVAL, msgQ_peek(nullptr, &n));
  EXPECT_EQ(EINVAL, msgQ_peek(q.get(), nullptr));
  EXPECT_EQ(1, queued(q.get())) << "a refused receive takes nothing";
}

TEST(MsgQ, TailIsFirstInFirstOutAndHeadIsReceivedNext) {
  Queue q = makeQueue(4, 8);
  ASSERT_EQ(0, sendText(q.get(), "a"));
  ASSERT_EQ(0, sendText(q.get(), "b"));
  // Goes ahead of "a" and "b", while "c" still joins the end: urgent, a, b, c.
  ASSERT_EQ(0, sendText(q.get(), "urgent", MSGQ_HEAD));
  ASSERT_EQ(0, sendText(q.get(), "c"));
  EXPECT_EQ(4, queued(q.get()));
  EXPECT_EQ("urgent", receiveText(q.get()));
  EXPECT_EQ("a", receiveText(q.get()));
  // Head insertion into a queue that has become empty and refilled.
  EXPECT_EQ("b", receiveText(q.get()));
  EXPECT_EQ("c", receiveText(q.get()));
  // On an empty queue the head insertion must also set the tail, or "y" would not follow "x".
  ASSERT_EQ(0, sendText(q.get(), "x", MSGQ_HEAD));
  ASSERT_EQ(0, sendText(q.get(), "y"));
  EXPECT_EQ("x", receiveText(q.get()));
  EXPECT_EQ("y", receiveText(q.get()));
  EXPECT_EQ("<errno " + std::to_string(EAGAIN) + ">", receiveText(q.get()));
}

TEST(MsgQ, TheThirtyThirdRequestIsLostAndTheFirstThirtyTwoKeepTheirOrder) {
  Queue q = makeQueue(32, 4124);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(0, sendText(q.get(), "m" + std::to_string(i))) << i;
  EXPECT_EQ(EAGAIN, sendText(q.get(), "m32"));
  // A head send displaces nothing when the queue is full; it fails like a tail send.
  EXPECT_EQ(EAGAIN, sendText(q.get(), "m32", MSGQ_HEAD));
  EXPECT_EQ(32, queued(q.get()));
  for (int i = 0; i < 32; ++i) EXPECT_EQ("m" + std::to_string(i), receiveText(q.get()));
  EXPECT_EQ(0, queued(q.get()));
  // Every element is free again.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(0, sendText(q.get(), "again")) << i;
}

TEST(MsgQ, ReceiveIntoASmallerBufferLosesTheRestOfTheMessage) {
  Queue q = makeQueue(2, 16);
  ASSERT_EQ(0, sendText(q.get(), "0123456789"));
  ASSERT_EQ(0, sendText(q.get(), "next"));
  // Four of the ten bytes are returned and the other six are dropped with the element, so the next
  // receive starts at "next".
  EXPECT_EQ("0123", receiveText(q.get(), 4));
  EXPECT_EQ("next", receiveText(q.get()));
  // A zero-length message and a zero-length receive.
  ASSERT_EQ(0, msgQ_send(q.get(), "", 0, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ("", receiveText(q.get()));
}

TEST(MsgQ, SendTwoConcatenatesItsPieces) {
  Queue q = makeQueue(2, 8);
  // The limit applies to the sum of the pieces: 4 + 4 just fills the 8-byte element, while 5 + 4
  // below is refused although each piece would fit alone.
  EXPECT_EQ(0, msgQ_send2(q.get(), "head", 4, "tail", 4, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(0, msgQ_send2(q.get(), "only", 4, nullptr, 0, MSGQ_NOWAIT, MSGQ_HEAD));
  // The queue is already full here, yet bad arguments give EINVAL: they are checked before room
  // is. Only the valid call further down reports EAGAIN.
  EXPECT_EQ(EINVAL, msgQ_send2(q.get(), "a", 1, nullptr, 1, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(EINVAL, msgQ_send2(q.get(), "abcde", 5, "abcd", 4, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(EINVAL, msgQ_send2(q.get(), "a", 1, "b", -1, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ(EAGAIN, msgQ_send2(q.get(), "a", 1, "b", 1, MSGQ_NOWAIT, MSGQ_TAIL));
  EXPECT_EQ("only", receiveText(q.get()));
  EXPECT_EQ("headtail", receiveText(q.get()));
}

TEST(MsgQ, ModifyInPlaceRewritesEveryMatchingMessageLongEnough) {
  Queue q = makeQueue(8, 16);
  ASSERT_EQ(0, sendText(q.get(), "A1xxxx"));
  ASSERT_EQ(0, sendText(q.get(), "B1xxxx"));
  ASSERT_EQ(0, sendText(q.get(), "A1x"));  // matches, too short for the write
  ASSERT_EQ(0, sendText(q.get(), "A1yyyy"));
  // Matches "A1" at offset 0 and writes two bytes at offset 3, so a message needs at least 5
  // bytes. "A1xxxx" becomes "A1xZZx", the 3-byte "A1x" stays untouched, and the result counts the
  // two messages rewritten.
  EXPECT_EQ(2, msgQ_modifyInPlace(q.get(), 0, "A1", 2, 3, "ZZ", 2));
  EXPECT_EQ("A1xZZx", receiveText(q.get()));
  EXPECT_EQ("B1xxxx", receiveText(q.get()));
  EXPECT_EQ("A1x", receiveText(q.get()));
  EXPECT_EQ("A1yZZy", receiveText(q.get()));
  EXPECT_EQ(0, msgQ_modifyInPlace(q.get(), 0, "A1", 2, 0, "Q", 1)) << "empty queue";

  errno = 0;
  // Errors return -1 with errno set, because 0 is a valid count of rewritten messages.
  EXPECT_EQ(-1, msgQ_modifyInPlace(nullptr, 0, "A", 1, 0, "B", 1));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, msgQ_modifyInPlace(q.get(), -1, "A", 1, 0, "B", 1));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, msgQ_modifyInPlace(q.get(), 0, "A", 1, 0, nullptr, 1));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MsgQ, AWaitingReceiverGetsTheNextMessage) {
  Queue q = makeQueue(2, 8);
  std::string got;
  // The test passes whether the thread blocks first or finds the message already there. errno is
  // per thread, so it has to be read inside the lambda.
  std::thread receiver([&] {
    char buf[8];
    const int n = msgQ_receive(q.get(), buf, sizeof buf, MSGQ_WAIT);
    got = n < 0 ? "<errno " + std::to_string(errno) + ">" : std::string(buf, static_cast<size_t>(n));
  });
  ASSERT_EQ(0, sendText(q.get(), "wake"));
  // The join must come before "got" is read, since the other thread writes it.
  receiver.join();
  EXPECT_EQ("wake", got);
}

TEST(MsgQ, AWaitingSenderGetsTheNextFreeElement) {
  Queue q = makeQueue(1, 8);
  // Fills the only element, so the sender cannot finish until "first" is taken.
  ASSERT_EQ(0, sendText(q.get(), "first"));
  int rc = -1;
  std::thread sender([&] { rc = msgQ_send(q.get(), "second", 6, MSGQ_WAIT, MSGQ_TAIL); });
  EXPECT_EQ("first", receiveText(q.get()));
  // Joining first guarantees that "second" is queued, as the receive below does not wait.
  sender.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("second", receiveText(q.get()));
}

}  // namespace
