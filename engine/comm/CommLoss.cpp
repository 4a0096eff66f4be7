/*
 * Compares the service's view of the host with the block's output on every scan and changes the
 * output when they disagree, waiting out the configured delay before reporting a loss.
 */
#include "comm/CommLoss.h"

#include "comm/CommService.h"
#include "core/App.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

namespace core {

void CommLoss::start() {
  service_ = static_cast<CommService*>(Sys::app.lookupService(CommService::TYPE));
  if (service_ == nullptr) App::appLog().error("CommLoss: Could not find CommService.");
  deadline_ = 0;
  wasActive_ = false;
}

void CommLoss::execute() {
  if (service_ == nullptr) return;
  const bool active = service_->isCommActive();
  const bool lost = getCommLoss();
  // A controller that starts without a host reports no loss.
  if (!active && !wasActive_) return;
  wasActive_ = true;
  // The output is already right, so a running delay is cancelled and the next loss waits its full
  // time.
  if (active != lost) {
    deadline_ = 0;
    return;
  }
  if (active) {
    setCommLoss(false);  // communication restored
    deadline_ = 0;
    return;
  }
  const int delay = getCommLossDelay();
  if (delay > 0) {
    const int64_t now = SysUtil::ticks();
    if (deadline_ <= 0) {
      deadline_ = now + static_cast<int64_t>(delay) * 1'000'000'000LL;
      return;
    }
    if (now < deadline_) return;
  }
  // Reached at once when the delay is zero or negative.
  setCommLoss(true);
}

}  // namespace core
