// The device endpoint: one named file through which a host process on the
// same machine talks to the engine with plain open/read/write.
//
// The endpoint turns the host's file operations into calls of a
// DeviceHandler on one serving thread, one call at a time. A read need not
// be answered inside onRead(): the handler may keep its id and answer it
// later, from any thread, with reply() or replyError(). Every other call is
// answered by the handler's return.
//
// Implementations: newFuseEndpoint() (FuseEndpoint.cpp) mounts a regular
// file in the file system; FakeEndpoint (FakeEndpoint.h) drives a handler
// from a test without any OS support.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What the engine does with the host's requests. Every call comes from the
// endpoint's serving thread, never two at once.
//
// `process` names the host process behind a call: the process id (thread
// group id) of the thread that made the request, so that every thread of
// one host program, over any number of opens, is the same process.
class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;

  // A new open of the device by `process`. 0 to grant it, or a negative
  // errno value that the opener receives (then no onClose follows).
  virtual int onOpen(int process) = 0;
  // The last reference to an open went away; `process` is the one that
  // made the open (the last holder may be another one that inherited it).
  virtual void onClose(int process) = 0;
  // `process` reads at most `size` bytes. `id` (positive) names this read
  // until it is answered; answer it now or later with reply()/replyError(),
  // or leave it unanswered: the reader stays blocked until a reply, or
  // until a signal interrupts it (onInterrupt).
  virtual void onRead(int id, size_t size, bool nonBlocking, int process) = 0;
  // `process` writes `len` bytes. Returns the number of bytes taken, or a
  // negative errno value that the writer receives.
  virtual int onWrite(const uint8_t* data, size_t len, int process) = 0;
  // The unanswered read `id` was interrupted by a signal to its reader.
  // The reader stays blocked until the handler answers it.
  virtual void onInterrupt(int id) = 0;
};

class DeviceEndpoint {
 public:
  DeviceEndpoint() = default;
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;
  virtual ~DeviceEndpoint() = default;

  // Creates the device at `path` (with the owner and mode of deviceAccess())
  // and routes its requests to `handler`, which must outlive the
  // endpoint. 0, or a negative errno value. Called once.
  virtual int attach(const char* path, DeviceHandler* handler) = 0;

  // Serves requests on the calling thread until the device is removed
  // (0) or receiving a request fails (-1).
  virtual int serve() = 0;

  // Answers the read `id` with n bytes; a reader that asked for fewer
  // receives the first bytes only. 0, or -ENOENT when `id` is not an
  // unanswered read (already answered, or never issued), or another
  // negative errno value when the reply could not be delivered. Any thread.
  virtual int reply(int id, const void* data, size_t n) = 0;
  // Answers the read `id` with the error `err` (a positive errno value).
  // Results as reply(). Any thread.
  virtual int replyError(int id, int err) = 0;

  // Removes the device and makes serve() return. Any thread; the endpoint
  // must then not be used except to be destroyed after serve() returned.
  virtual void detach() = 0;
};

// The endpoint as a mounted file (libfuse). The mount is made by attach()
// and requires root; it is removed when the process ends, however it ends.
std::unique_ptr<DeviceEndpoint> newFuseEndpoint();

// The group whose members may use the device besides root.
constexpr const char* DEVICE_GROUP = "vyn";

// Who may open the device: read and write for root and the group
// DEVICE_GROUP (mode 0660), or the mode that the environment variable
// VYN_DEV_MODE gives in octal (0666 opens the device to every local user,
// for a host that cannot join the group). Only read and write bits are
// accepted; anything else leaves `valid` false. Without the group the
// device keeps the engine's own group (root's).
struct DeviceAccess {
  unsigned mode = 0660;
  gid_t group = 0;
  bool groupFound = false;
  bool valid = true;
};
DeviceAccess deviceAccess();

// Decides whether `path` is free for a new endpoint:
//   0: the path does not exist, or holds what a dead engine left behind
//      (an empty regular file, or a mount whose server has gone, which is
//      unmounted here);
//   1: anything else, notably the live endpoint of another engine.
int checkSingleInstance(const char* path);

// After a failed attach() of the mounted-file endpoint: why, as one line
// for a person (a VYN_DEV_MODE that is not a mode, the FUSE device "/dev/fuse" missing or closed to this
// process, the directory of `path` missing, or the mount refused).
std::string endpointProblem(const char* path);

// The process (thread group) of the thread `tid`, from /proc/<tid>/status;
// -1 when the thread does not exist (any more).
int processOfThread(int tid);

// Whether `pid` is a process that still runs: false once it is gone, a
// zombie, or ending (its files are being closed by its exit).
bool processRunning(int pid);

}  // namespace platform
