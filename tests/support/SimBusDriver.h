// The bus driver in-process: every command goes straight to a simulated
// trunk (tools/ovrlsim). Counts the commands and can fail them (one
// command or all), or fail the module messages of one type.
#pragma once

#include <atomic>
#include <string>

#include "Trunk.h"
#include "platform/BusDriver.h"
#include "platform/OvrlWire.h"

class SimBusDriver final : public platform::BusDriver {
 public:
  explicit SimBusDriver(ovrlsim::Trunk& trunk) : trunk_(trunk) {}

  int open(const char* path) override {
    lastPath = path;
    if (failOpen) {
      errno = ENOENT;
      return -1;
    }
    ++opens;
    trunk_.unwake();
    return 3;
  }
  void close(int) override { ++closes; }
  int devctl(int fd, uint32_t cmd, void* data, uint32_t size) override {
    int r;
    if (fd != 3) r = EBADF;
    else if (failAll.load() || failCommand.load() == cmd) r = failResult.load();
    else if (cmd == platform::ovrl::CMD_SEND_REQUEST && failMsgType.load() != 0 &&
             static_cast<uint8_t*>(data)[1 + 2] == failMsgType.load())
      r = failResult.load();
    else r = trunk_.devctl(cmd, static_cast<uint8_t*>(data), size);
    if (cmd == platform::ovrl::CMD_SEND_REQUEST) ++requests;
    if (cmd == platform::ovrl::CMD_DISCOVER) ++discovers;
    if (cmd == platform::ovrl::CMD_ENABLE_POLL) ++enables;
    if (cmd == platform::ovrl::CMD_DISABLE_POLL) ++disables;
    errno = r;
    return r;
  }
  void wake(int) override { trunk_.wake(); }

  std::string lastPath;
  bool failOpen = false;
  std::atomic<uint32_t> failCommand{0};
  std::atomic<bool> failAll{false};  // every command, as a driver that went silent
  std::atomic<int> failResult{EIO};
  std::atomic<int> failMsgType{0};  // a module message type 1..255; 0 none
  std::atomic<int> opens{0}, closes{0}, requests{0}, discovers{0}, enables{0}, disables{0};

 private:
  ovrlsim::Trunk& trunk_;
};
