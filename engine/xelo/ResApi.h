// Access to the remote-I/O bus-controller driver of one trunk.
//
// Static only. The device is "/dev/ovrl%d" with the trunk number, or the
// pattern in the environment variable VYN_OVRL (its first "%d" becomes the
// trunk number; nothing else in it is interpreted). Every failure is
// logged once to the remote I/O log and returned; nothing retries. A
// failure of the exchange with the driver itself (no answer in time, a
// broken or refused connection, an answer out of form) is also handed to
// VynXelo::noteDriverLost.
//
// Threads: sendRequest from the command and engine threads, discover from
// the command thread, waitForStatusChange only from the receive thread;
// open, setParam, enable, disable and close from the engine and command
// threads. `lock` makes sendRequest and discover one bus exchange at a
// time; the wait takes no lock and never delays the others.
#pragma once

#include <pthread.h>

#include "xelo/LockOrder.h"

namespace corvane {

struct OVRL_CTL_DISCOVER_TAG;

class ResApi final {
 public:
  ResApi() = delete;

  // 0 (also when already open, whatever the trunk), -1 when the device
  // cannot be opened.
  static int open(unsigned char trunk);
  static void close();
  static int getComFd();
  // 0, or -1 for a null name or a failed command. The name is cut to 31
  // characters.
  static int setParam(signed char* name, unsigned int value);
  // Polling of one module (address 1..16) or of all (-1). 0 or -1.
  static int enable(int addr);
  static int disable(int addr);
  // Sends `req` (reqLen bytes) and copies the module's reply (without its
  // length byte) into `reply`. 0, or -1 on a bad argument, a driver failure
  // or a reply longer than `cap`.
  static int sendRequest(signed char* req, int reqLen, signed char* reply, int cap);
  // One discover pass; the table and the driver's result go to
  // VynXelo::processDiscoverResponse on this thread. 0, or -1 when the lock
  // cannot be taken.
  static int discover();
  // Blocks for the next report. 0 with the report in buf; -1 bad argument;
  // -2 transient (wait again); -3 the driver is unusable; -4 the report
  // does not fit.
  static int waitForStatusChange(unsigned char* buf, int cap);
  // setParam without its log line: whether the driver answers again.
  static int probe(signed char* name, unsigned int value);
  // Whether a driver result says the exchange with the driver failed, not
  // the command.
  static bool exchangeFailed(int result);

  // Breaks a blocked waitForStatusChange off (it returns -2), and every
  // later one until the device is closed: used when the engine stops.
  static void wakeWaiter();
  // Starts the next waitForStatusChange on a new connection to the driver
  // (a blocked one returns -2): for a driver found again after it was lost.
  static void renewWait();

  // The device path for a trunk: the pattern with "%d" replaced.
  static void devicePath(unsigned char trunk, char* out, int cap);

  static int comFd;
  static RankedMutex lock;
};

}  // namespace corvane
