// The I/O in-use registry: the identifiers of every started I/O point, in
// the order they first started, and the conflicts among them (two points
// naming the same terminal).
//
// The registry keeps identifiers, not pointers: each use looks the
// component up in the running application and skips an identifier that no
// longer names a component. What makes a component an I/O point, and when
// two of them name the same terminal, is left to the flavour (onboard
// points, remote-module points), through the four virtual operations.
//
// Engine thread only; no lock.
#pragma once

#include <vector>

#include "core/Component.h"

namespace corvane {

class IoInUseUtil {
 public:
  // Status bit of a component that is not an I/O point of this flavour.
  static constexpr int FAULT = 0x02;

  IoInUseUtil();
  virtual ~IoInUseUtil() = default;
  IoInUseUtil(const IoInUseUtil&) = delete;
  IoInUseUtil& operator=(const IoInUseUtil&) = delete;

  // The component's status if it is a point of this flavour, else FAULT.
  virtual int getStatus(core::Component& c) = 0;
  // Sets the status of a point of this flavour; anything else is left.
  virtual void setStatus(core::Component& c, int status) = 0;
  // Stores `duplicated` in the point's conflict flag and raises its
  // conflict-changed flag, when the value differs from the flag.
  virtual void duplicate(core::Component& c, bool duplicated) = 0;
  // True when both are points of this flavour naming the same terminal.
  virtual bool isDuplicated(core::Component& a, core::Component& b) = 0;

  // Registers a started point (once) and recomputes every conflict. An
  // identifier that names no component is ignored.
  void started(int id);
  // Unregisters a stopped point (its first entry) and recomputes the
  // conflicts of the rest. An identifier that names no component, or one
  // not registered, changes nothing.
  void stopped(int id);
  // Recomputes every conflict: every point that shares a terminal with
  // another is flagged; a point flagged as the later member of a pair is
  // not cleared in the same pass.
  void check();
  // The component with that identifier in the running application, or
  // the null component.
  core::Component& getCompFromId(int id);

  // The registered identifiers, in order of first start.
  const std::vector<int>& ids() const { return ids_; }
  // Empties the registry (between tests; a run's stop empties it anyway).
  void clear() { ids_.clear(); }

 private:
  std::vector<int> ids_;
  std::vector<int> flagged_;  // check()'s list of flagged later members
};

}  // namespace corvane
