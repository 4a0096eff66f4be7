/*
 * Keeps the ids of started points and, as points come and go, compares them pairwise and reports
 * each result through duplicate(). Ids are resolved to components anew on each pass.
 */
#include "io/IoInUseUtil.h"

#include <algorithm>

#include "core/App.h"
#include "core/Sys.h"

namespace corvane {

namespace {
constexpr size_t INITIAL_ROOM = 64;
}

IoInUseUtil::IoInUseUtil() {
  ids_.reserve(INITIAL_ROOM);
  flagged_.reserve(INITIAL_ROOM);
}

core::Component& IoInUseUtil::getCompFromId(int id) { return core::Sys::app.lookupRef(id); }

void IoInUseUtil::started(int id) {
  if (getCompFromId(id).isNull()) return;
  if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
  check();
}

void IoInUseUtil::stopped(int id) {
  if (getCompFromId(id).isNull()) return;
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return;
  ids_.erase(it);
  if (!ids_.empty()) check();
}

void IoInUseUtil::check() {
  flagged_.clear();
  for (size_t i = 0; i < ids_.size(); ++i) {
    const int a = ids_[i];
    // With ids 7, 9, 12 and a terminal shared by 7 and 12, the first round flags both and lists
    // 12. Without this skip, 12 would find no later partner and be cleared.
    if (std::find(flagged_.begin(), flagged_.end(), a) != flagged_.end()) continue;
    core::Component& ca = getCompFromId(a);
    if (ca.isNull()) continue;
    bool matched = false;
    for (size_t j = i + 1; j < ids_.size(); ++j) {
      core::Component& cb = getCompFromId(ids_[j]);
      if (cb.isNull() || !isDuplicated(ca, cb)) continue;
      duplicate(ca, true);
      duplicate(cb, true);
      flagged_.push_back(ids_[j]);
      matched = true;
    }
    if (!matched) duplicate(ca, false);
  }
}

}  // namespace corvane
