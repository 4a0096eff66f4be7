// The bus driver over the socket transport of OvrlWire.h.
#include "platform/BusDriver.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// One call and its answer on a connected socket. EIO when the peer goes or
// breaks the layout.
int call(int s, uint32_t cmd, void* data, uint32_t size) {
  uint8_t head[ovrl::HEADER_SIZE];
  ovrl::putU32(head, cmd);
  ovrl::putU32(head + 4, size);
  if (!ovrl::writeAll(s, head, sizeof(head)) ||
      (size > 0 && !ovrl::writeAll(s, static_cast<uint8_t*>(data), size)))
    return EIO;
  if (!ovrl::readAll(s, head, sizeof(head))) return EIO;
  int result = int(ovrl::getU32(head));
  uint32_t len = ovrl::getU32(head + 4);
  // The length comes from the peer, so it is checked before it bounds a read into the fixed
  // buffer.
  if (len > ovrl::MAX_DATA) return EIO;
  // The whole answer is read even when the caller wants less, or its tail would be taken for the
  // next answer's header. With size 4 and an answer of 10 bytes, 10 are read and 4 copied; a
  // shorter answer leaves the rest of data as it was.
  uint8_t buf[ovrl::MAX_DATA];
  if (len > 0 && !ovrl::readAll(s, buf, len)) return EIO;
  memcpy(data, buf, len < size ? len : size);
  return result;
}

class SocketBusDriver final : public BusDriver {
 public:
  int open(const char* path) override {
    if (path == nullptr) {
      errno = EINVAL;
      return -1;
    }
    // Held across the connect, so two opens cannot take the same slot. The slot is marked used
    // only once connected; a failed connect leaves it free and passes on connectTo's errno.
    std::lock_guard<std::mutex> g(tableMu_);
    for (int i = 0; i < MAX_DEVICES; ++i) {
      Device& d = devices_[i];
      if (d.inUse) continue;
      int s = connectTo(path);
      if (s < 0) return -1;
      d.inUse = true;
      d.path = path;
      d.sock = s;
      // The wait socket is made by the first wait, in waitCall().
      d.waitSock = -1;
      d.woken = false;
      return i;
    }
    errno = EMFILE;
    return -1;
  }

  void close(int fd) override {
    Device* d = device(fd);
    if (d == nullptr) return;
    // A blocked wait holds waitMu, so it must be broken off before that lock is taken. This also
    // comes before tableMu_, which device() locks itself and which is not recursive.
    wake(fd);
    std::lock_guard<std::mutex> g(tableMu_);
    std::lock_guard<std::mutex> c(d->callMu);
    std::lock_guard<std::mutex> w(d->waitMu);
    ::close(d->sock);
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
      // Waits use their own socket and lock, so a long one does not hold callMu against other
      // commands.
      r = waitCall(*d, cmd, data, size);
    } else {
      std::lock_guard<std::mutex> g(d->callMu);
      // A close() may have run between the device() lookup and this lock; sock is then -1.
      r = d->sock < 0 ? EBADF : call(d->sock, cmd, data, size);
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

 private:
  static constexpr int MAX_DEVICES = 8;
  struct Device {
    bool inUse = false;
    std::string path;
    int sock = -1;
    int waitSock = -1;
    bool woken = false;
    std::mutex callMu;   // one call at a time on sock
    std::mutex waitMu;   // one wait at a time on waitSock
    std::mutex wakeMu;   // woken and the waitSock seen by wake()
  };

  Device* device(int fd) {
    if (fd < 0 || fd >= MAX_DEVICES) return nullptr;
    std::lock_guard<std::mutex> g(tableMu_);
    return devices_[fd].inUse ? &devices_[fd] : nullptr;
  }

  int waitCall(Device& d, uint32_t cmd, void* data, uint32_t size) {
    std::lock_guard<std::mutex> w(d.waitMu);
    {
      std::lock_guard<std::mutex> g(d.wakeMu);
      if (d.woken) return ovrl::RESULT_INTERRUPTED;
      if (d.waitSock < 0) {
        d.waitSock = connectTo(d.path);
        if (d.waitSock < 0) return EIO;
      }
    }
    // Runs without wakeMu, otherwise wake() could not get in to end the wait.
    int r = call(d.waitSock, cmd, data, size);
    std::lock_guard<std::mutex> g(d.wakeMu);
    // A wait broken off by shutdown comes back as EIO; woken tells it from a lost connection, so
    // it is tested first.
    if (d.woken) return ovrl::RESULT_INTERRUPTED;
    if (r == EIO) {  // the connection broke: the next wait connects anew
      ::close(d.waitSock);
      d.waitSock = -1;
    }
    return r;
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
