/*
 * Passes byte messages between threads by moving fixed-size elements between two singly linked
 * lists, one free and one queued, carved from a single block. A send pops a free element, fills
 * it, links it at either end of the message list and signals notEmpty; a receive unlinks the first
 * message, copies it out, pushes the element back on the free list and signals notFull. Once
 * msgQ_create has returned, the lists, the tail pointer and the queued count are touched only
 * under the queue's mutex.
 */
#include "base/MsgQ.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The same next field serves both lists, because an element is never on the free list and the
// message list at once.
struct Elem {
  Elem* next;
  int len;
  // dataSize bytes of data follow, at dataOffset() from the element.
};

// The data area starts at the first pointer-aligned offset after the
// element's fields, so elements can be laid out back to back.
constexpr size_t kAlign = alignof(std::max_align_t);
// Integer division drops the remainder: roundUp(5, 4) is (5 + 3) / 4 * 4 = 8. The caller must keep
// n + a - 1 from wrapping.
constexpr size_t roundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
constexpr size_t kElemHead = roundUp(sizeof(Elem), alignof(void*));

uint8_t* dataOf(Elem* e) { return reinterpret_cast<uint8_t*>(e) + kElemHead; }

}  // namespace

struct msgQ_s {
  int count;
  int dataSize;
  int queued;
  Elem* freeHead;
  Elem* msgHead;
  Elem* msgTail;
  pthread_mutex_t mutex;
  pthread_cond_t notEmpty;
  pthread_cond_t notFull;
};

namespace {

// Rounding the header to the strictest alignment, together with a stride that is a multiple of it,
// keeps every element aligned inside the calloc block.
constexpr size_t kHead = roundUp(sizeof(msgQ_s), kAlign);

bool validWait(int wait) { return wait == MSGQ_NOWAIT || wait == MSGQ_WAIT; }
bool validPos(unsigned pos) { return pos == MSGQ_HEAD || pos == MSGQ_TAIL; }

// Takes a free element, waiting once when asked to. 0 with *out set, or an
// errno value. REQUIRES: q->mutex held.
int takeFree(MsgQ q, int wait, Elem** out) {
  if (q->freeHead == nullptr) {
    if (wait == MSGQ_NOWAIT) return EAGAIN;
    // The wait releases the mutex while it sleeps, which lets a receiver return an element, and
    // holds it again on return.
    int rc = pthread_cond_wait(&q->notFull, &q->mutex);
    if (rc != 0) return rc;
    if (q->freeHead == nullptr) return EFAULT;
  }
  Elem* e = q->freeHead;
  q->freeHead = e->next;
  *out = e;
  return 0;
}

// Links a filled element into the message list. REQUIRES: q->mutex held.
void link(MsgQ q, Elem* e, unsigned pos) {
  if (pos == MSGQ_HEAD) {
    e->next = q->msgHead;
    q->msgHead = e;
    // A null tail means the list was empty, so this message is also the last one.
    if (q->msgTail == nullptr) q->msgTail = e;
  } else {
    e->next = nullptr;
    if (q->msgTail != nullptr) {
      q->msgTail->next = e;
    } else {
      q->msgHead = e;
    }
    q->msgTail = e;
  }
  ++q->queued;
}

}  // namespace

extern "C" {

MsgQ msgQ_create(int count, int size) {
  // The upper bound keeps the rounded size within an int: 2147483644 is already a multiple of 4,
  // while one more would round to 2147483648.
  if (count <= 0 || size < 0 || size > INT32_MAX - 3) return nullptr;
  const size_t dataSize = roundUp(static_cast<size_t>(size), 4);
  // For size 10, dataSize is 12; with a 16-byte element head and 16-byte alignment, 28 rounds up
  // to a stride of 32.
  const size_t stride = roundUp(kElemHead + dataSize, kAlign);
  // Dividing the space left instead of multiplying by count keeps the check itself from
  // overflowing.
  if (stride > (SIZE_MAX - kHead) / static_cast<size_t>(count)) return nullptr;
  void* block = std::calloc(1, kHead + stride * static_cast<size_t>(count));
  if (block == nullptr) return nullptr;

  MsgQ q = static_cast<MsgQ>(block);
  if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
    std::free(block);
    return nullptr;
  }
  if (pthread_cond_init(&q->notEmpty, nullptr) != 0) {
    pthread_mutex_destroy(&q->mutex);
    std::free(block);
    return nullptr;
  }
  if (pthread_cond_init(&q->notFull, nullptr) != 0) {
    pthread_cond_destroy(&q->notEmpty);
    pthread_mutex_destroy(&q->mutex);
    std::free(block);
    return nullptr;
  }
  q->count = count;
  q->dataSize = static_cast<int>(dataSize);
  q->queued = 0;
  q->msgHead = q->msgTail = nullptr;

  uint8_t* first = static_cast<uint8_t*>(block) + kHead;
  Elem* prev = nullptr;
  // Linking from the last element to the first leaves freeHead at element 0. With count 3, element
  // 2 gets null, 1 points to 2, and 0 points to 1.
  for (int i = count - 1; i >= 0; --i) {
    Elem* e = reinterpret_cast<Elem*>(first + stride * static_cast<size_t>(i));
    e->next = prev;
    e->len = 0;
    prev = e;
  }
  q->freeHead = prev;
  return q;
}

int msgQ_delete(MsgQ q) {
  if (q == nullptr) return EINVAL;
  // A mutex error is reported here while the block is still intact. The mutex is then unlocked
  // because destroying a locked one is undefined.
  int rc = pthread_mutex_lock(&q->mutex);
  if (rc != 0) return rc;
  pthread_mutex_unlock(&q->mutex);
  pthread_cond_destroy(&q->notFull);
  pthread_cond_destroy(&q->notEmpty);
  pthread_mutex_destroy(&q->mutex);
  std::free(q);
  return 0;
}

int msgQ_send(MsgQ q, const void* src, int len, int wait, unsigned pos) {
  if (src == nullptr) return EINVAL;
  return msgQ_send2(q, src, len, nullptr, 0, wait, pos);
}

// Both lengths are checked before locking. Once alen is known to fit, blen is compared with the
// room left, which avoids overflow in alen + blen: with dataSize 12 and alen 8, blen may be at
// most 4.
int msgQ_send2(MsgQ q, const void* a, int alen, const void* b, int blen, int wait, unsigned pos) {
  if (q == nullptr || a == nullptr || alen < 0 || blen < 0 || (b == nullptr && blen != 0)) return EINVAL;
  if (!validWait(wait) || !validPos(pos)) return EINVAL;
  // q->dataSize never changes after creation, so it may be read unlocked.
  if (alen > q->dataSize || blen > q->dataSize - alen) return EINVAL;

  int rc = pthread_mutex_lock(&q->mutex);
  if (rc != 0) return rc;
  Elem* e = nullptr;
  rc = takeFree(q, wait, &e);
  if (rc == 0) {
    std::memcpy(dataOf(e), a, static_cast<size_t>(alen));
    if (blen > 0) std::memcpy(dataOf(e) + alen, b, static_cast<size_t>(blen));
    e->len = alen + blen;
    link(q, e, pos);
    pthread_cond_signal(&q->notEmpty);
  }
  pthread_mutex_unlock(&q->mutex);
  return rc;
}

int msgQ_receive(MsgQ q, void* dst, int len, int wait) {
  if (q == nullptr || dst == nullptr || len < 0 || !validWait(wait)) {
    errno = EINVAL;
    return -1;
  }
  int rc = pthread_mutex_lock(&q->mutex);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (q->msgHead == nullptr) {
    if (wait == MSGQ_NOWAIT) {
      rc = EAGAIN;
    } else {
      rc = pthread_cond_wait(&q->notEmpty, &q->mutex);
      if (rc == 0 && q->msgHead == nullptr) rc = EFAULT;
    }
    if (rc != 0) {
      pthread_mutex_unlock(&q->mutex);
      errno = rc;
      return -1;
    }
  }
  Elem* e = q->msgHead;
  q->msgHead = e->next;
  // Without this reset, the next append would write through a tail that points to an element on
  // the free list.
  if (q->msgHead == nullptr) q->msgTail = nullptr;
  --q->queued;
  const int n = e->len < len ? e->len : len;
  std::memcpy(dst, dataOf(e), static_cast<size_t>(n));
  // The element is freed only after the copy, since a sender may overwrite it as soon as the mutex
  // is released.
  e->next = q->freeHead;
  q->freeHead = e;
  pthread_cond_signal(&q->notFull);
  pthread_mutex_unlock(&q->mutex);
  return n;
}

int msgQ_peek(MsgQ q, int* count) {
  if (q == nullptr || count == nullptr) return EINVAL;
  int rc = pthread_mutex_lock(&q->mutex);
  if (rc != 0) return rc;
  *count = q->queued;
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

int msgQ_modifyInPlace(MsgQ q, int matchOffset, const void* match, int matchLen, int writeOffset,
                       const void* src, int srcLen) {
  if (q == nullptr || matchOffset < 0 || matchLen < 0 || writeOffset < 0 || srcLen < 0 ||
      (match == nullptr && matchLen > 0) || (src == nullptr && srcLen > 0)) {
    errno = EINVAL;
    return -1;
  }
  // 64-bit ends, so offsets near INT_MAX cannot wrap.
  const int64_t matchEnd = static_cast<int64_t>(matchOffset) + matchLen;
  const int64_t writeEnd = static_cast<int64_t>(writeOffset) + srcLen;
  int rc = pthread_mutex_lock(&q->mutex);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int changed = 0;
  for (Elem* e = q->msgHead; e != nullptr; e = e->next) {
    // Both ranges must lie inside the message's own length, not just the element: matching bytes 0
    // to 1 and writing bytes 4 to 7 needs a length of at least 8.
    if (e->len < matchEnd || e->len < writeEnd) continue;
    uint8_t* d = dataOf(e);
    // With matchLen 0 every long enough message matches; with srcLen 0 the matches are counted and
    // nothing is written.
    if (matchLen > 0 && std::memcmp(d + matchOffset, match, static_cast<size_t>(matchLen)) != 0) continue;
    if (srcLen > 0) std::memmove(d + writeOffset, src, static_cast<size_t>(srcLen));
    ++changed;
  }
  pthread_mutex_unlock(&q->mutex);
  return changed;
}

}  // extern "C"
