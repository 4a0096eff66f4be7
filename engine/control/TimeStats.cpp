/*
 * Follows an input's extremes and its mean over successive periods, taking a sample only in steady
 * state and when the input is valid. Scans that fail either test leave outputs and sums alone, and
 * a period's end is noticed only at the next valid sample.
 */
#include "control/TimeStats.h"

#include "base/SysUtil.h"
#include "core/App.h"
#include "core/Sys.h"

namespace control {

using core::Slot;
using core::Status::isValid;

namespace {
constexpr int64_t NS_PER_MS = 1'000'000;
}  // namespace

// ---- MinMaxOverTime ----------------------------------------------------------

void MinMaxOverTime::invokeVoid(const Slot& s) {
  if (&s == &SLOT_RESET) doReset();
  else Component::invokeVoid(s);
}

void MinMaxOverTime::start() { doReset(); }

// Only marks the request: the outputs keep their old values until execute() has a valid sample to
// restart both from.
void MinMaxOverTime::doReset() { resetPending_ = true; }

void MinMaxOverTime::execute() {
  if (!core::Sys::app.isSteadyState()) return;
  const core::status_double_t in = getIn();
  if (!isValid(in.status)) return;
  if (getR()) resetPending_ = true;
  const double v = in.value;
  if (resetPending_) {
    setMinOut({0, v});
    setMaxOut({0, v});
    resetPending_ = false;
  } else if (getMinOut().value > v) {
    setMinOut({0, v});
  } else if (getMaxOut().value < v) {
    setMaxOut({0, v});
  }
}

// ---- TimeAverage -------------------------------------------------------------

void TimeAverage::invokeVoid(const Slot& s) {
  if (&s == &SLOT_RESET) doReset();
  else Component::invokeVoid(s);
}

// Leaves periodEnd_ alone, so a reset in mid-period does not lengthen it; start() sets a new end
// itself.
void TimeAverage::doReset() {
  firstPeriod_ = true;
  count_ = 0;
  total_ = 0.0;
}

void TimeAverage::start() {
  doReset();
  periodEnd_ = SysUtil::ticks() + static_cast<int64_t>(getTime()) * NS_PER_MS;
}

void TimeAverage::closePeriod(int64_t now) {
  firstPeriod_ = false;
  count_ = 0;
  total_ = 0.0;
  periodEnd_ = now + static_cast<int64_t>(getTime()) * NS_PER_MS;
}

void TimeAverage::execute() {
  if (!core::Sys::app.isSteadyState()) return;
  const core::status_double_t in = getIn();
  if (!isValid(in.status)) return;
  ++count_;
  total_ += in.value;
  const int64_t now = SysUtil::ticks();
  // Until the first period closes, the running mean is published: samples 10, 20, 30 give 10, 15,
  // 20.
  if (firstPeriod_) {
    setOut({0, total_ / count_});
    if (periodEnd_ < now) closePeriod(now);
    return;
  }
  if (periodEnd_ >= now) return;
  setOut({0, total_ / count_});
  closePeriod(now);
}

}  // namespace control
