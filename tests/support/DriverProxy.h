// A bus driver that misbehaves on demand: a proxy at its own socket path in
// front of the real driver (ovrlsim), speaking the socket transport of
// platform/OvrlWire.h. Each connection to the proxy gets one connection to
// the driver; every call is read whole and then, as `mode` says when the
// call arrives:
//   FORWARD  passed to the driver, its answer passed back;
//   SILENT   swallowed: no answer ever;
//   GARBAGE  answered with a header whose size fits no call and junk bytes;
//   EXTRA    passed on, and its answer sent back twice.
// stop() is the driver going away (the path removed, every connection
// closed); start() again is a driver restarted on the same path.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/OvrlWire.h"

namespace testing_support {

class DriverProxy final {
 public:
  enum Mode { FORWARD, SILENT, GARBAGE, EXTRA };

  DriverProxy(std::string path, std::string driverPath) : path_(std::move(path)), driver_(std::move(driverPath)) {}
  ~DriverProxy() { stop(); }
  DriverProxy(const DriverProxy&) = delete;
  DriverProxy& operator=(const DriverProxy&) = delete;

  // Listens at the path (readable and writable by every user, as the
  // driver's device). False when that fails.
  bool start() {
    stop();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    ::unlink(path_.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 8) != 0 || ::chmod(path_.c_str(), 0666) != 0)
      return false;
    running_ = true;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  // Removes the path and closes the listener and every connection.
  void stop() {
    if (!running_.exchange(false)) return;
    ::unlink(path_.c_str());
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : relays_) t.join();
    relays_.clear();
    ::close(listener_);
    listener_ = -1;
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : open_) ::close(fd);
    open_.clear();
  }

  std::atomic<Mode> mode{FORWARD};
  // Calls received, whatever the mode.
  std::atomic<int> calls{0};

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }

  void acceptLoop() {
    while (running_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int engine = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (engine < 0) continue;
      const int driver = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = address(driver_);
      if (driver < 0 || ::connect(driver, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(engine);
        if (driver >= 0) ::close(driver);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        open_.push_back(engine);
        open_.push_back(driver);
      }
      relays_.emplace_back([this, engine, driver] { relay(engine, driver); });
    }
  }

  void relay(int engine, int driver) {
    namespace ovrl = platform::ovrl;
    uint8_t head[ovrl::HEADER_SIZE];
    std::vector<uint8_t> data(ovrl::MAX_DATA);
    while (running_ && ovrl::readAll(engine, head, sizeof(head))) {
      const uint32_t size = ovrl::getU32(head + 4);
      if (size > ovrl::MAX_DATA || (size > 0 && !ovrl::readAll(engine, data.data(), size))) break;
      ++calls;
      const Mode m = mode.load();
      if (m == SILENT) continue;
      if (m == GARBAGE) {
        uint8_t junk[ovrl::HEADER_SIZE + 16];
        std::memset(junk, 0xA5, sizeof(junk));
        ovrl::putU32(junk + 4, size + 16);
        if (!ovrl::writeAll(engine, junk, sizeof(junk))) break;
        continue;
      }
      uint8_t answer[ovrl::HEADER_SIZE];
      if (!ovrl::writeAll(driver, head, sizeof(head)) || (size > 0 && !ovrl::writeAll(driver, data.data(), size)) ||
          !answerComing(engine, driver) || !ovrl::readAll(driver, answer, sizeof(answer)))
        break;
      const uint32_t len = ovrl::getU32(answer + 4);
      if (len > ovrl::MAX_DATA || (len > 0 && !ovrl::readAll(driver, data.data(), len))) break;
      bool sent = true;
      for (int i = 0; i < (m == EXTRA ? 2 : 1) && sent; ++i)
        sent = ovrl::writeAll(engine, answer, sizeof(answer)) && (len == 0 || ovrl::writeAll(engine, data.data(), len));
      if (!sent) break;
    }
    // Either end gone: the other sees it go too, as it would a driver's or
    // an engine's connection that closed.
    ::shutdown(engine, SHUT_RDWR);
    ::shutdown(driver, SHUT_RDWR);
  }

  // Waits until the driver's answer is there; false when the engine hung
  // up first (a wait it gave up), so that the driver does not hand a
  // report to a caller that is gone.
  static bool answerComing(int engine, int driver) {
    for (;;) {
      pollfd p[2] = {{driver, POLLIN, 0}, {engine, POLLRDHUP, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[0].revents != 0) return true;
      if (p[1].revents != 0) return false;
    }
  }

  std::string path_;
  std::string driver_;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::list<std::thread> relays_;
  std::mutex mu_;
  std::vector<int> open_;
};

}  // namespace testing_support
