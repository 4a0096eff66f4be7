// The application's service that owns the host communication stack.
//
// It starts and stops the stack (core::comm) with the application, gives it
// the scan's free time to handle host requests, and is the path through
// which every reply reaches the host. The log "Comm" follows logLevel.
// Engine thread only.
#pragma once

#include "core/Log.h"
#include "core/Service.h"

namespace core {

struct MsgBuff;

class CommService final : public Service {
#include "core.comm/CommService_slots_auto.h"

 public:
  // Applies logLevel to the "Comm" log, traces "CommService::start",
  // frees every change-of-value subscription and makes the table the
  // change monitor, and starts the stack: the host's writes are taken from
  // now on.
  void start() override;
  // Traces "CommService::stop", stops the stack and the change monitor.
  void stop() override;
  // Forgets the subscriptions and the file transfer of host processes
  // that have gone, lets the stack handle up to three requests, then the
  // change-of-value table send up to five COV messages; true when either
  // did something. It never sleeps: the scan loop waits for the host's
  // next request (WorkSignal) for the rest of the period.
  bool work() override;
  void changed(const Slot& s) override;

  // Whether the host holds the device and talks (the stack's view).
  bool isCommActive() const;
  // Hands an encoded frame to the stack for the host process `host` (a
  // HostRef, HostTable.h), or for every host when it is 0.
  void sendMessage(MsgBuff& frame, uint16_t host = 0);
  // Whether `host` can take a change-of-value report now (the stack's
  // view).
  bool hasRoomFor(uint16_t host) const;
  // Whether the host process `host` has gone.
  bool isHostGone(uint16_t host) const;

  // The "Comm" log; its level follows logLevel.
  static Log& commLog();
};

}  // namespace core
