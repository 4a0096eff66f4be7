// The communication stack: how the communication service reaches the host.
//
// The service holds no transport of its own; it starts, stops, polls and
// feeds whatever stack core::comm points to, only through these virtual
// operations. The base versions do nothing and return false, so a service
// with no real stack attached sees a host that never talks.
//
// Thread safety: engine thread only, unless an implementation says more.
#pragma once

namespace core {

struct MsgBuff;

class CommStack {
 public:
  CommStack() = default;
  CommStack(const CommStack&) = delete;
  CommStack& operator=(const CommStack&) = delete;
  virtual ~CommStack() = default;

  // Communication is running from now on: the host's writes are taken.
  virtual void start() {}
  // Communication stops: the host's writes are refused.
  virtual void stop() {}
  // Periodic upkeep.
  virtual void update() {}
  // Handles what the host sent; true when something was done.
  virtual bool work() { return false; }
  // Whether the host is connected and talking.
  virtual bool isCommActive() { return false; }
  // Sends one encoded frame (its first len bytes of buf) to the host.
  virtual void sendMessage(MsgBuff&) {}
};

}  // namespace core
