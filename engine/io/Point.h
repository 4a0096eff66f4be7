// The base of every onboard I/O point: a component bound to one terminal
// of the controller, named by pointType (terminal class) and pointIndex
// (terminal number, 1 to 64), with the status bits every point shows.
//
// Start registers the point in the in-use registry (Point::inUseUtil); a
// point that shares its terminal with another goes to fault and does no
// I/O, and recovers by itself at its next execution once the conflict has
// ended. Subtypes supply the channel's start and stop and their execution,
// which begins with executePrologue().
//
// Engine thread only.
#pragma once

#include <cstdint>
#include <limits>  // the generated clamps of the point types

#include "core/Component.h"
#include "io/OnBoardIoInUseUtil.h"

namespace corvane {

class Point : public core::Component {
#include "corvane.io/Point_slots_auto.h"

 public:
  // Status bits.
  static constexpr int DISABLED = 0x01;
  static constexpr int FAULT = 0x02;
  static constexpr int DOWN = 0x04;
  static constexpr int STALE = 0x10;
  static constexpr int OVERRIDDEN = 0x20;
  static constexpr int DOWN_STALE = DOWN | STALE;

  static constexpr int MIN_POINT_INDEX = 1;
  static constexpr int MAX_POINT_INDEX = 64;

  // The registry of every started onboard point of the process.
  static OnBoardIoInUseUtil inUseUtil;

  // Stores the index clamped to 1..64.
  bool setPointIndex(int32_t v);

  // (pointType << 8) | pointIndex.
  int channel() const { return (getPointType() << 8) | getPointIndex(); }

  // Registers the point and starts its channel: status becomes exactly
  // stale on success, exactly fault on a conflict, a failed start or a
  // terminal not set yet (index 0: no channel is started, nothing logged).
  void start() override;
  // Unregisters the point and, unless in fault, stops its channel.
  void stop() override;
  // status: copied into the status part of every status-valued output;
  // pointIndex: clamped, and a started point starts again.
  void changed(const core::Slot& s) override;

  bool conflict() const { return conflict_; }
  bool conflictChanged() const { return conflictChanged_; }
  // The registry's report of a changed conflict.
  void setConflict(bool conflict) {
    conflict_ = conflict;
    conflictChanged_ = true;
  }

 protected:
  // The type's channel start through the onboard I/O library, logging the
  // type's message on failure; the library's result.
  virtual int startChannel() { return -1; }
  virtual void stopChannel() {}
  // Run at every start after the registry step, before the channel starts.
  virtual void beforeStart(bool /*inConflict*/) {}

  // The top of every execution: applies a changed conflict (fault, or a
  // restart once it ended). False when the execution ends here (fault or
  // overridden).
  bool executePrologue() {
    if (conflictChanged_) applyConflictChange();
    return (getStatus() & (FAULT | OVERRIDDEN)) == 0;
  }
  // Neither disabled nor fault.
  static bool live(int status) { return (status & (DISABLED | FAULT)) == 0; }
  // The override's status step: unless disabled or fault, overridden is
  // added and stale removed.
  void overrideStatus();
  bool started() const { return started_; }

 private:
  void applyConflictChange();

  bool conflict_ = false;
  bool conflictChanged_ = false;
  bool started_ = false;
};

// Sets the status part of every output slot of a status kind of the point
// `c` to `status`: a point's outputs carry the point's status. Shared by
// the onboard and the remote points.
void copyStatusToOutputs(core::Component& c, uint8_t status);

}  // namespace corvane
