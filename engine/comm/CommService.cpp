#include "comm/CommService.h"

#include "comm/Cov.h"
#include "comm/FileXfer.h"
#include "comm/HostMistakes.h"
#include "comm/QnxIpcStack.h"
#include "base/SysUtil.h"

namespace core {

void CommService::start() {
  commLog().setLevel(getLogLevel());
  commLog().trace("CommService::start");
  // A new run must not report for the components of an old one.
  cov.freeAll();
  cov.install();
  if (comm != nullptr) comm->start();
}

void CommService::stop() {
  commLog().trace("CommService::stop");
  if (comm != nullptr) comm->stop();
  cov.uninstall();
  hostMistakes().flushAll(commLog(), SysUtil::ticks());
}

bool CommService::work() {
  if (comm != nullptr) {
    for (uint16_t gone = comm->takeGoneHost(); gone != 0; gone = comm->takeGoneHost()) {
      cov.hostGone(gone);
      fileTrans.hostGone(gone);
    }
  }
  const bool handled = comm != nullptr && comm->work();
  fileTrans.dropAbandonedUpload();
  hostMistakes().flush(commLog(), SysUtil::ticks());
  const bool reported = cov.work();
  // No pause after busy work: the endpoint serves the host on a thread of
  // its own, and the scan loop waits for the host's next request instead
  // of polling for it.
  return handled || reported;
}

bool CommService::isCommActive() const { return comm != nullptr && comm->isCommActive(); }

void CommService::sendMessage(MsgBuff& frame, uint16_t host) {
  if (comm == nullptr) return;
  if (host == 0) {
    comm->sendMessage(frame);
  } else {
    comm->sendMessageTo(frame, host);
  }
}

bool CommService::isHostGone(uint16_t host) const { return comm != nullptr && comm->isHostGone(host); }

// True without a stack, so reports do not stay pending for room that never comes.
bool CommService::hasRoomFor(uint16_t host) const { return comm == nullptr || comm->hasRoomFor(host); }

void CommService::changed(const Slot& s) {
  if (&s == &SLOT_LOG_LEVEL) commLog().setLevel(getLogLevel());
}

Log& CommService::commLog() {
  static Log log("Comm", 4);
  return log;
}

}  // namespace core
