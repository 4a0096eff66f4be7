// Bounded message queues between threads.
//
// A queue is one heap block allocated at creation: a header followed by
// `count` elements, each holding one message of at most the element data
// size (the size asked for, rounded up to a multiple of 4). Sending and
// receiving copy bytes into and out of those elements and never allocate.
//
// Block layout:
//
//   header:  int count | int dataSize | int queued
//            element* freeHead | element* msgHead | element* msgTail
//            mutex | notEmpty condition | notFull condition
//   element: element* next | int len | dataSize bytes of data
//
// Free elements are kept on a list in address order at creation; a sent
// message takes the first free element and a received one returns its
// element to the front of the free list.
//
// Arguments:
//   wait: MSGQ_NOWAIT (2) fails with EAGAIN when the queue is full (send) or
//         empty (receive); MSGQ_WAIT (4) waits once on the queue's condition.
//   pos:  MSGQ_TAIL (1) appends (first in, first out); MSGQ_HEAD (0) puts the
//         message first, so that it is received next.
//
// Results are errno values (0 = done) unless stated otherwise; failures
// change nothing. Thread safety: every operation holds the queue's own mutex
// for its whole duration, so any thread may call any operation, except that
// msgQ_delete requires that nobody else uses the queue any more.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MSGQ_HEAD = 0,
  MSGQ_TAIL = 1,
  MSGQ_NOWAIT = 2,
  MSGQ_WAIT = 4,
};

typedef struct msgQ_s* MsgQ;

// A queue of `count` elements of `size` data bytes each. Null when count
// is not positive, size is negative, the block does not fit in memory, or
// the mutex or a condition cannot be made. The caller owns the queue and
// frees it with msgQ_delete.
MsgQ msgQ_create(int count, int size);

// Destroys the conditions and the mutex and frees the block. 0, EINVAL for a
// null handle, or the error of locking the mutex (then nothing is freed).
// REQUIRES: no thread waits on or uses the queue.
int msgQ_delete(MsgQ q);

// Queues the len bytes at src at `pos`. EINVAL when q or src is null, len is
// negative or larger than the element data size, pos is not 0 or 1, or wait
// is not 2 or 4; EAGAIN when no element is free and wait is 2; EFAULT when a
// waiting sender wakes and still finds no free element; or the error of the
// mutex or condition.
int msgQ_send(MsgQ q, const void* src, int len, int wait, unsigned pos);

// As msgQ_send with the message made of a's alen bytes followed by b's
// blen bytes. b may be null only when blen is 0; alen + blen must fit.
int msgQ_send2(MsgQ q, const void* a, int alen, const void* b, int blen, int wait, unsigned pos);

// Takes the first message: copies the smaller of len and the message's
// length to dst (the rest of a longer message is lost) and returns the
// number of bytes copied. -1 with errno on failure: EINVAL (null q or dst,
// negative len, bad wait mode), EAGAIN (empty and wait is 2), EFAULT (woke
// and still empty), or the error of the mutex or condition.
int msgQ_receive(MsgQ q, void* dst, int len, int wait);

// 0 and the number of queued messages in *count; EINVAL for a null q or
// count, or the mutex error.
int msgQ_peek(MsgQ q, int* count);

// Walks the queued messages from first to last; in every message long
// enough to hold both [matchOffset, matchOffset + matchLen) and
// [writeOffset, writeOffset + srcLen) whose bytes at matchOffset equal
// match, copies src over the bytes at writeOffset. Returns the number of
// messages changed, or -1 with errno: EINVAL for a null q, a negative
// offset or length, or a null match or src with a positive length; the
// mutex error.
int msgQ_modifyInPlace(MsgQ q, int matchOffset, const void* match, int matchLen, int writeOffset,
                       const void* src, int srcLen);

#ifdef __cplusplus
}
#endif
