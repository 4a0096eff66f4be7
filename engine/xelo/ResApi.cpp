#include "xelo/ResApi.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/BusDriver.h"
#include "platform/OvrlWire.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloLog.h"

namespace corvane {

namespace ovrl = platform::ovrl;

// Negative means that no device is open.
int ResApi::comFd = -1;
// DRIVER is the highest rank: this lock may be taken while record locks are held, but no ranked
// lock may be taken while holding it.
RankedMutex ResApi::lock(LockRank::DRIVER);

// The pattern is expanded by hand, not used as a printf format, so other percent signs are copied
// as they stand. Only the first "%d" is replaced: trunk 3 turns "/dev/ovrl%d" into "/dev/ovrl3".
// The result is cut to cap - 1 characters and terminated, so cap must be at least 1.
void ResApi::devicePath(unsigned char trunk, char* out, int cap) {
  const char* pattern = getenv("VYN_OVRL");
  if (pattern == nullptr || pattern[0] == '\0') pattern = "/dev/ovrl%d";
  char number[8];
  snprintf(number, sizeof(number), "%d", int(trunk));
  int n = 0;
  bool replaced = false;
  for (const char* p = pattern; *p != '\0' && n < cap - 1; ++p) {
    if (!replaced && p[0] == '%' && p[1] == 'd') {
      for (const char* d = number; *d != '\0' && n < cap - 1; ++d) out[n++] = *d;
      replaced = true;
      ++p;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
}

int ResApi::open(unsigned char trunk) {
  // A device already open is kept, whatever trunk is asked for; changing trunk needs close()
  // first.
  if (comFd >= 0) return 0;
  char path[256];
  devicePath(trunk, path, sizeof(path));
  int fd = platform::busDriver().open(path);
  if (fd < 0) {
    xeloLog().error("ResApi::open(): open() failed");
    return -1;
  }
  comFd = fd;
  return 0;
}

void ResApi::close() {
  if (comFd >= 0) platform::busDriver().close(comFd);
  comFd = -1;
}

int ResApi::getComFd() { return comFd; }

void ResApi::wakeWaiter() {
  if (comFd >= 0) platform::busDriver().wake(comFd);
}

void ResApi::renewWait() {
  if (comFd >= 0) platform::busDriver().renewWait(comFd);
}

bool ResApi::exchangeFailed(int result) {
  switch (result) {
    case ETIMEDOUT: case EPROTO: case ECONNREFUSED: case ECONNRESET: case ENOENT: case EPIPE:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

// One command through the driver; a failed exchange is noted. While the
// driver is lost, only the probe asks it (every other command would wait
// out its time-out in vain).
static int command(uint32_t cmd, void* data, uint32_t size, bool evenWhenLost = false) {
  if (!evenWhenLost && VynXelo::driverLost()) {
    errno = ENOTCONN;
    return ENOTCONN;
  }
  int r = platform::busDriver().devctl(ResApi::comFd, cmd, data, size);
  int err = errno;
  if (r != 0 && ResApi::exchangeFailed(r)) VynXelo::noteDriverLost(r);
  errno = err;
  return r;
}

static int sendParam(signed char* name, unsigned int value, bool evenWhenLost) {
  unsigned char block[ovrl::PARAM_SIZE] = {};
  strncpy(reinterpret_cast<char*>(block), reinterpret_cast<const char*>(name),
          ovrl::PARAM_NAME - 1);
  ovrl::putU32(block + ovrl::PARAM_NAME, value);
  return command(ovrl::CMD_SET_PARAM, block, sizeof(block), evenWhenLost);
}

int ResApi::setParam(signed char* name, unsigned int value) {
  if (name == nullptr) return -1;
  if (sendParam(name, value, false) != 0) {
    xeloLog().error("ResApi::setParam(): devctl() failed with errno (%d)", errno);
    return -1;
  }
  return 0;
}

int ResApi::probe(signed char* name, unsigned int value) {
  if (name == nullptr) return -1;
  return sendParam(name, value, true) == 0 ? 0 : -1;
}

static int pollCommand(uint32_t cmd, int addr) {
  unsigned char block[ovrl::POLL_SIZE];
  ovrl::putU32(block, uint32_t(addr));
  return command(cmd, block, sizeof(block));
}

int ResApi::enable(int addr) {
  if (pollCommand(ovrl::CMD_ENABLE_POLL, addr) != 0) {
    xeloLog().error("ResApi::enable(): devctl() for dev (%d) failed with errno (%d)", addr, errno);
    return -1;
  }
  return 0;
}

int ResApi::disable(int addr) {
  if (pollCommand(ovrl::CMD_DISABLE_POLL, addr) != 0) {
    xeloLog().error("ResApi::disable(): devctl() for dev (%d) failed with errno (%d)", addr,
                    errno);
    return -1;
  }
  return 0;
}

int ResApi::sendRequest(signed char* req, int reqLen, signed char* reply, int cap) {
  if (req == nullptr || reply == nullptr || reqLen <= 0 || cap <= 0 || reqLen > ovrl::MSG_MAX) {
    xeloLog().error("ResApi::sendRequest(): invalid parameter");
    return -1;
  }
  unsigned char block[ovrl::MSG_BLOCK_SIZE] = {};
  block[0] = static_cast<unsigned char>(reqLen);
  memcpy(block + 1, req, size_t(reqLen));
  if (lock.lock() != 0) {
    xeloLog().error("ResApi::sendRequest() Failed to acquire lock.");
    return -1;
  }
  int r = command(ovrl::CMD_SEND_REQUEST, block, sizeof(block));
  int err = errno;
  lock.unlock();
  if (r != 0) {
    xeloLog().error("ResApi::sendRequest(): devctl() failed with errno (%d)", err);
    return -1;
  }
  int len = block[0];
  if (len > cap) {
    xeloLog().error("ResApi::sendRequest(): reply buffer (%d) too small for reply (%d)", cap, len);
    return -1;
  }
  memcpy(reply, block + 1, size_t(len));
  // Nothing of an earlier reply, or of the stack, passes for this one.
  if (len < cap) memset(reply + len, 0, size_t(cap - len));
  return 0;
}

int ResApi::discover() {
  if (lock.lock() != 0) {
    xeloLog().error("ResApi::discover() Failed to acquire lock.");
    return -1;
  }
  OVRL_CTL_DISCOVER_TAG table{};
  int r = command(ovrl::CMD_DISCOVER, &table, sizeof(table));
  if (r != 0) xeloLog().error("ResApi::discover(): discover returns with (%d)", r);
  lock.unlock();
  VynXelo::processDiscoverResponse(&table, r);
  return 0;
}

int ResApi::waitForStatusChange(unsigned char* buf, int cap) {
  if (buf == nullptr || cap <= 0) {
    xeloLog().error("ResApi::waitForStatusChange(): invalid parameter");
    return -1;
  }
  unsigned char block[ovrl::MSG_BLOCK_SIZE] = {};
  int r = platform::busDriver().devctl(comFd, ovrl::CMD_WAIT_STATUS, block, sizeof(block));
  if (r != 0) {
    xeloLog().trace("ResApi::waitForStatusChange(): devctl() returns (%d)", r);
    if (r == ovrl::RESULT_INTERRUPTED) return -2;
    VynXelo::noteDriverLost(r);
    return -3;
  }
  int len = block[0];
  if (len > cap) {
    xeloLog().error("ResApi::waitForStatusChange(): reply buffer (%d) too small for reply (%d)",
                    cap, len);
    return -4;
  }
  memcpy(buf, block + 1, size_t(len));
  return 0;
}

}  // namespace corvane
