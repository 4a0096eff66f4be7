// The engine's side of a FakeDevice, for tests and fuzz targets that run
// the host tools against the engine's own request handlers in one process:
// while it runs, its thread is the engine thread, taking each request the
// host wrote to the device to the dispatcher and letting the change-of-value
// table report. The caller touches the application only before start() and
// after stop().
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "FakeDevice.h"
#include "comm/AppComm.h"
#include "comm/CommStack.h"
#include "comm/Cov.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"

namespace hosttest {

class EngineServer final : public core::CommStack {
 public:
  explicit EngineServer(FakeDevice& device) : device_(device) {}
  ~EngineServer() override { stop(); }

  void start() override {
    saved_ = core::comm;
    core::comm = this;
    thread_ = std::thread([this] { serve(); });
  }
  void stop() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    core::comm = saved_;
  }
  bool isCommActive() override { return true; }
  void sendMessage(core::MsgBuff& frame) override { device_.sendRaw(Bytes(frame.buf, frame.buf + frame.len)); }

  // Called on the engine thread after every request and every idle poll,
  // after the change-of-value table reported. Set before start().
  std::function<void()> onIdle;

 private:
  void serve() {
    while (!stopping_) {
      Bytes msg;
      if (device_.nextRequest(msg, 10)) {
        std::memcpy(request_.buf, msg.data(), msg.size());
        request_.len = static_cast<int>(msg.size());
        request_.state = core::MsgBuff::COMPLETE;
        request_.err = core::MsgBuff::ERR_NONE;
        core::appComm.receiveMessage(request_);
      }
      core::cov.work();
      if (onIdle) onIdle();
    }
  }

  FakeDevice& device_;
  core::MsgBuff request_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  core::CommStack* saved_ = nullptr;
};

}  // namespace hosttest
