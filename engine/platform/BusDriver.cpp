// The bus driver over the socket transport of OvrlWire.h.
#include "platform/BusDriver.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/OvrlWire.h"

namespace platform {
namespace {

// Gives a connected stream socket for the path, or -1 with errno saying why.
int connectTo(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for its terminating NUL, which the copy below includes: with Linux's
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may overwrite errno, so connect's reason is kept and put back for the caller.
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}

// The longest a call waits for its answer (and for its bytes to leave):
// the simulator answers at once, a driver on the controller within a few
// bus turns. A wait for a status change has no such bound: it lasts until
// a report comes or wake() ends it.
constexpr int CALL_TIMEOUT_MS = 2000;

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Waits until s is ready for `events` before the deadline (-1: none).
// 0 ready, else ETIMEDOUT or the error.
int ready(int s, short events, int64_t deadlineMs) {
  for (;;) {
    int wait = -1;
    if (deadlineMs >= 0) {
      const int64_t left = deadlineMs - nowMs();
      if (left <= 0) return ETIMEDOUT;
      wait = int(left);
    }
    pollfd p{s, events, 0};
    const int n = ::poll(&p, 1, wait);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Sends or receives exactly n bytes before the deadline: 0, ETIMEDOUT, or
// ECONNRESET when the peer went away or the socket failed.
int sendAll(int s, const uint8_t* p, size_t n, int64_t deadlineMs) {
  while (n > 0) {
    if (int r = ready(s, POLLOUT, deadlineMs); r != 0) return r;
    const ssize_t w = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return ECONNRESET;
    p += w;
    n -= size_t(w);
  }
  return 0;
}
int receiveAll(int s, uint8_t* p, size_t n, int64_t deadlineMs) {
  while (n > 0) {
    if (int r = ready(s, POLLIN, deadlineMs); r != 0) return r;
    const ssize_t got = ::recv(s, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ECONNRESET;
    p += got;
    n -= size_t(got);
  }
  return 0;
}

// Whether the connection has something to read before a call was sent:
// an answer nobody asked for, or the end of a driver that went away.
bool outOfStep(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One call and its answer on a connected socket, bounded in time unless
// deadlineMs is -1. The driver's result, or a failure of the exchange:
// ETIMEDOUT (no answer in time), ECONNRESET (the connection broke), EPROTO
// (an answer whose layout does not fit the call). After a failure of the
// exchange the connection is out of step and must be dropped.
int call(int s, uint32_t cmd, void* data, uint32_t size, int64_t deadlineMs, bool* broken) {
  *broken = true;
  uint8_t head[ovrl::HEADER_SIZE];
  ovrl::putU32(head, cmd);
  ovrl::putU32(head + 4, size);
  if (int r = sendAll(s, head, sizeof(head), deadlineMs); r != 0) return r;
  if (size > 0) {
    if (int r = sendAll(s, static_cast<uint8_t*>(data), size, deadlineMs); r != 0) return r;
  }
  if (int r = receiveAll(s, head, sizeof(head), deadlineMs); r != 0) return r;
  const int result = int(ovrl::getU32(head));
  const uint32_t len = ovrl::getU32(head + 4);
  // Every answer carries the call's data block, as long as it was.
  if (len != size) return EPROTO;
  uint8_t buf[ovrl::MAX_DATA];
  if (len > 0) {
    if (int r = receiveAll(s, buf, len, deadlineMs); r != 0) return r;
  }
  *broken = false;
  memcpy(data, buf, len);
  return result;
}

class SocketBusDriver final : public BusDriver {
 public:
  int open(const char* path) override {
    if (path == nullptr) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> g(tableMu_);
    for (int i = 0; i < MAX_DEVICES; ++i) {
      Device& d = devices_[i];
      if (d.inUse) continue;
      int s = connectTo(path);
      if (s < 0) return -1;
      d.inUse = true;
      d.path = path;
      d.sock = s;
      d.waitSock = -1;
      d.woken = false;
      d.renew = false;
      return i;
    }
    errno = EMFILE;
    return -1;
  }

  void close(int fd) override {
    Device* d = device(fd);
    if (d == nullptr) return;
    wake(fd);
    std::lock_guard<std::mutex> g(tableMu_);
    std::lock_guard<std::mutex> c(d->callMu);
    std::lock_guard<std::mutex> w(d->waitMu);
    std::lock_guard<std::mutex> k(d->wakeMu);
    if (d->sock >= 0) ::close(d->sock);
    if (d->waitSock >= 0) ::close(d->waitSock);
    d->sock = d->waitSock = -1;
    d->inUse = false;
  }

  int devctl(int fd, uint32_t cmd, void* data, uint32_t size) override {
    Device* d = device(fd);
    int r;
    if (d == nullptr || (data == nullptr && size > 0) || size > ovrl::MAX_DATA) {
      r = EBADF;
    } else if (cmd == ovrl::CMD_WAIT_STATUS) {
      r = waitCall(*d, cmd, data, size);
    } else {
      std::lock_guard<std::mutex> g(d->callMu);
      r = callOnce(*d, cmd, data, size);
    }
    errno = r;
    return r;
  }

  void wake(int fd) override {
    Device* d = device(fd);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> g(d->wakeMu);
    // Stays set until open() reuses the slot, so a wait that starts later is interrupted too.
    d->woken = true;
    int s = d->waitSock;
    // Shutdown makes the blocked read fail while the descriptor stays open for waitCall() or
    // close() to close.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
  }

  void renewWait(int fd) override {
    Device* d = device(fd);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> g(d->wakeMu);
    d->renew = true;
    if (d->waitSock >= 0) ::shutdown(d->waitSock, SHUT_RDWR);
  }

 private:
  static constexpr int MAX_DEVICES = 8;
  struct Device {
    bool inUse = false;
    std::string path;
    int sock = -1;
    int waitSock = -1;
    bool woken = false;
    bool renew = false;  // renewWait(): the wait's connection is to be made anew
    std::mutex callMu;   // one call at a time on sock
    std::mutex waitMu;   // one wait at a time on waitSock
    std::mutex wakeMu;   // woken and the waitSock seen by wake()
  };

  Device* device(int fd) {
    if (fd < 0 || fd >= MAX_DEVICES) return nullptr;
    std::lock_guard<std::mutex> g(tableMu_);
    return devices_[fd].inUse ? &devices_[fd] : nullptr;
  }

  // A call on the device's connection, made anew first when the last one
  // broke, when the driver went away or restarted (its end is waiting to be
  // read), or when it holds an answer nobody asked for: a driver that
  // answers out of turn is never believed for the call after.
  int callOnce(Device& d, uint32_t cmd, void* data, uint32_t size) {
    if (d.sock >= 0 && outOfStep(d.sock)) {
      ::close(d.sock);
      d.sock = -1;
    }
    if (d.sock < 0) {
      d.sock = connectTo(d.path);
      if (d.sock < 0) return errno != 0 ? errno : EIO;
    }
    bool broken = false;
    const int r = call(d.sock, cmd, data, size, nowMs() + CALL_TIMEOUT_MS, &broken);
    if (broken) {
      ::close(d.sock);
      d.sock = -1;
    }
    return r;
  }

  // A wait on its own connection, made anew when renewWait() asked for it,
  // when the last one broke, or when it holds an answer nobody asked for (a
  // driver that answered a wait twice).
  int waitCall(Device& d, uint32_t cmd, void* data, uint32_t size) {
    std::lock_guard<std::mutex> w(d.waitMu);
    {
      std::lock_guard<std::mutex> g(d.wakeMu);
      if (d.woken) return ovrl::RESULT_INTERRUPTED;
      if (d.waitSock >= 0 && (d.renew || outOfStep(d.waitSock))) dropWaitSock(d);
      d.renew = false;
      if (d.waitSock < 0) {
        d.waitSock = connectTo(d.path);
        if (d.waitSock < 0) return errno != 0 ? errno : ECONNREFUSED;
      }
    }
    bool broken = false;
    int r = call(d.waitSock, cmd, data, size, -1, &broken);
    std::lock_guard<std::mutex> g(d.wakeMu);
    if (d.woken) return ovrl::RESULT_INTERRUPTED;
    if (broken && d.renew) {  // broken off by renewWait(): not the driver's failure
      dropWaitSock(d);
      d.renew = false;
      return ovrl::RESULT_INTERRUPTED;
    }
    if (broken) dropWaitSock(d);  // the next wait connects anew
    return r;
  }

  static void dropWaitSock(Device& d) {
    ::close(d.waitSock);
    d.waitSock = -1;
  }

  std::mutex tableMu_;
  Device devices_[MAX_DEVICES];
};

// Null stands for the default driver.
std::atomic<BusDriver*> installed{nullptr};

}  // namespace

BusDriver& defaultBusDriver() {
  static SocketBusDriver driver;
  return driver;
}

BusDriver& busDriver() {
  BusDriver* d = installed.load(std::memory_order_acquire);
  return d != nullptr ? *d : defaultBusDriver();
}

// The release store pairs with the acquire load in busDriver(): a thread that sees the new pointer
// also sees the driver as set up before the call.
void setBusDriver(BusDriver* d) { installed.store(d, std::memory_order_release); }

}  // namespace platform
