// The communication stack: how the communication service reaches the host.
//
// The service holds no transport of its own; it starts, stops, polls and
// feeds whatever stack core::comm points to, only through these virtual
// operations. The base versions do nothing and return false, so a service
// with no real stack attached sees a host that never talks.
//
// Thread safety: engine thread only, unless an implementation says more.
#pragma once

#include <cstdint>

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
  // Sends one encoded frame (its first len bytes of buf) to every host.
  virtual void sendMessage(MsgBuff&) {}
  // Sends one encoded frame to the host process `host` (a HostRef,
  // HostTable.h): the one whose request it answers or whose subscription
  // it reports. A stack with one host sends it like any other.
  virtual void sendMessageTo(MsgBuff& frame, uint16_t) { sendMessage(frame); }
  // Whether `host` can take an unasked-for message now without pushing out
  // a reply to one of its requests.
  virtual bool hasRoomFor(uint16_t) { return true; }
  // The next host process that has gone (its subscriptions and transfers
  // are to be dropped), or 0 when none.
  virtual uint16_t takeGoneHost() { return 0; }
  // Whether the host process `host` has gone (nothing sent to it arrives).
  virtual bool isHostGone(uint16_t) { return false; }
};

}  // namespace core
