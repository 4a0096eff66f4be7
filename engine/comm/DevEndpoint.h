// The device endpoint's engine side: creating the device, serving it, and
// the handlers that turn the host's file operations into requests on the
// request queue and replies from the host's reply queue. Each handler
// works on the slot of the host process behind the request, through the
// host table's operations on that host's queues (HostTable.h).
//
// The handlers run on the serving thread ("ipc"), one at a time:
//   io_open / io_close_ocb  count opens (openCnt, and per host); the last
//                           close of an ending process frees its slot;
//   io_write                refused with EAGAIN while communication is not
//                           running; otherwise the bytes are cut into frames
//                           (the host's MsgBuff), 2048 bytes at a time; every valid
//                           frame counts as a sign of life (messageTime);
//                           heartbeats end here, every other message goes on
//                           the request queue (queueRequest), and the engine
//                           thread is woken (WorkSignal);
//   io_read                 answers the host's oldest reply (getReadMsgs:
//                           with more whole ones behind it, as many as fit
//                           the read, for a host that asked for several
//                           frames per read), cut to the read's size,
//                           EAGAIN for a non-blocking reader, or keeps the
//                           reader pending (recordPendingReader) until the
//                           engine queues a reply for the host (queueReply);
//                           a reply taken wakes the engine thread too;
//   io_unblock              answers an interrupted reader with EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/DeviceEndpoint.h"

namespace core {

// Bytes of one write taken into the frame decoder at a time.
constexpr int RCV_BUF_SIZE = 2048;

// Creates the queues and the device at `path`, served by the mounted-file
// endpoint. Must run as root, before the privileges are dropped. 0, or -1
// after logging why.
int createResource(const char* path);
// As above with the given endpoint (tests pass a FakeEndpoint).
int createResource(const char* path, std::unique_ptr<platform::DeviceEndpoint> endpoint);

// Serves the device on the calling thread for the life of the process.
// Returns 0 when the device was removed by stopVynDev(); otherwise (a
// failed receive, or the device removed from outside) writes "block
// error\n" to standard error and returns -1.
int startVynDev();
// Removes the device; a running startVynDev() returns.
void stopVynDev();
// Frees the endpoint and the queues and resets the shared state, so that
// createResource may run again. REQUIRES: startVynDev() is not running and
// the engine thread no longer uses the stack.
void destroyResource();

// The endpoint in use (null before createResource).
platform::DeviceEndpoint* deviceEndpoint();

// The handlers (serving thread); `process` is the host process behind the
// request (HostTable.h). io_open refuses (-EBUSY) a process beyond the
// table's hosts, as io_read and io_write do.
int io_open(int process);
void io_close_ocb(int process);
void io_read(int id, size_t size, bool nonBlocking, int process);
int io_write(const uint8_t* data, size_t len, int process);
void io_unblock(int id);

}  // namespace core
