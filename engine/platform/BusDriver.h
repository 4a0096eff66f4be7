// The remote-I/O bus-controller driver as the engine reaches it: a device
// opened by path and driven by commands that each carry a command word, a
// data block and its size and give back one result, as the controller's
// devctl does. Changing only this layer reaches the real driver.
//
// The default implementation (BusDriver.cpp) speaks the socket transport of
// OvrlWire.h to a simulator serving the device path. Tests install another
// one with setBusDriver().
//
// Thread safety: every operation may be called from any thread. Calls on
// one device never interleave; a blocked CMD_WAIT_STATUS never delays the
// other commands; wake() breaks a blocked wait off (it then returns
// ovrl::RESULT_INTERRUPTED).
//
// The socket implementation bounds every call but the wait in time and
// tells failures of the exchange apart from the driver's own results:
// ETIMEDOUT (no answer in time), ECONNRESET (the connection broke),
// EPROTO (an answer whose layout fits no call), ECONNREFUSED or ENOENT
// (nothing listens at the path). A handle outlives its connections: the
// next call after a failure, or after the driver went away or answered
// out of turn, connects anew.
#pragma once

#include <cstdint>

namespace platform {

class BusDriver {
 public:
  BusDriver() = default;
  BusDriver(const BusDriver&) = delete;
  BusDriver& operator=(const BusDriver&) = delete;
  virtual ~BusDriver() = default;

  // A device handle (>= 0), or -1 with errno set.
  virtual int open(const char* path) = 0;
  virtual void close(int fd) = 0;
  // Issues one command; `data` holds `size` bytes, read and/or overwritten
  // as the command's direction says. 0 on success, else the driver's
  // result (an errno value, or ovrl::RESULT_INTERRUPTED), with errno set to
  // it.
  virtual int devctl(int fd, uint32_t cmd, void* data, uint32_t size) = 0;
  // Ends a CMD_WAIT_STATUS that blocks on fd now or starts later, until the
  // device is closed.
  virtual void wake(int fd) = 0;
  // Drops the wait's connection, so that the next CMD_WAIT_STATUS starts on
  // a new one; a wait blocked now returns ovrl::RESULT_INTERRUPTED. For a
  // driver found again after it was lost: a wait it took while it
  // misbehaved may never be answered. Nothing to do where a wait has no
  // connection of its own.
  virtual void renewWait(int /*fd*/) {}
};

// The socket implementation; lives for the life of the process.
BusDriver& defaultBusDriver();
// The one last given to setBusDriver(), else defaultBusDriver().
BusDriver& busDriver();
// nullptr restores the default. The caller keeps ownership.
void setBusDriver(BusDriver* d);

}  // namespace platform
