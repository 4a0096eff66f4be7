// The base of every remote I/O point: a child of an Xelo16Device or
// Xelo34Device that names one terminal of that device by pointIndex (1 to
// 64). Points never talk to the bus: they read the values the protocol
// engine stores and store the values it sends, by the engine's index of
// their parent device.
//
// A point is uninitialised until its device is mapped and the engine runs;
// an uninitialised point tries again every scan (initPoint without
// logging). It registers with its device's in-use registry when it
// initialises and leaves it when it stops; a terminal shared with another
// point of the same device is a conflict and puts both in fault until it
// ends. Down follows the device (propagateStatus); engine refusals show as
// stale; configuration errors (bad index, parent not a device) as fault.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "core/Component.h"

namespace corvane {

class XeloDevice;

class XeloPoint : public core::Component {
#include "corvane.xelo/XeloPoint_slots_auto.h"

 public:
  // Status bits.
  static constexpr int DISABLED = 0x01;
  static constexpr int FAULT = 0x02;
  static constexpr int DOWN = 0x04;
  static constexpr int STALE = 0x10;
  static constexpr int OVERRIDDEN = 0x20;

  static constexpr int MIN_POINT_INDEX = 1;
  static constexpr int MAX_POINT_INDEX = 64;
  static constexpr uint8_t NO_DEVICE = 255;

  // getDeviceAddress results besides 0.
  static constexpr int DEVICE_NOT_IN_SERVICE = -3;
  static constexpr int PARENT_NOT_A_DEVICE = 254;
  static constexpr int NO_PARENT = 255;

  // The component as a point, or nullptr.
  static XeloPoint* from(core::Component& c);

  // Stores the index clamped to 1..64.
  bool setPointIndex(int32_t v);

  void start() override;
  // Leaves the parent device's registry.
  void stop() override;
  void changed(const core::Slot& s) override;

  // Called by the device at its stop for its output points.
  virtual void stopPoint() {}

  // Status steps, each storing only a real change. "Live" means neither
  // disabled nor fault.
  void setStale();        // live: add stale
  void clearStale();
  void setFault();        // exactly fault, unless fault is set
  void clearFault();      // exactly 0 when fault is set
  void setDown();         // live: add down
  void clearDown();
  void setOverridden();   // not overridden and live: add overridden, remove stale
  void clearOverridden();
  void setDisabled();     // exactly disabled, unless disabled is set
  void clearDisabled();

  // Resolves the parent device: the status becomes exactly down while the
  // device is unmapped or down, else exactly 0; the device index is
  // refreshed. 0, DEVICE_NOT_IN_SERVICE for an unmapped device, or
  // PARENT_NOT_A_DEVICE / NO_PARENT (then fault).
  int getDeviceAddress(core::Component& parent);
  // The common initialisation: outputs reset, registry, index check,
  // device resolution, and the type's own steps once initialised.
  void initPoint(bool log);
  // Takes the parent device's new status (a change of it).
  void propagateStatus(int deviceStatus);

  bool isInitialized() const { return initialized_; }
  uint8_t deviceIndex() const { return deviceIndex_; }
  bool conflict() const { return conflict_; }
  bool conflictChanged() const { return conflictChanged_; }
  // The registry's report of a changed conflict.
  void setConflict(bool conflict) {
    conflict_ = conflict;
    conflictChanged_ = true;
  }

  // The parent as a device, or nullptr.
  XeloDevice* parentDevice() const;

 protected:
  static bool live(int status) { return (status & (DISABLED | FAULT)) == 0; }

  // The top of every execution; false when it ends there (uninitialised,
  // fault, down or overridden).
  bool executePrologue();

  // Whether pointIndex names a terminal of this type on `device`.
  virtual bool indexValid(const XeloDevice& /*device*/) const { return false; }
  // Step 1 of the initialisation: the output values go to 0 (the counter
  // waits for its own step).
  virtual void resetOutputs() {}
  // The type's steps once the point is initialised.
  virtual void onInitialized() {}
  // Before the uninitialised retry of each execution.
  virtual void beforeRetry() {}
  // Copies the status into the status part of every status-valued output.
  void copyStatusToOutputs();

  uint8_t deviceIndex_ = NO_DEVICE;

 private:
  bool initialized_ = false;
  bool conflict_ = false;
  bool conflictChanged_ = false;
  // The device whose registry holds the point (NO_ID: none).
  uint16_t registeredWith_ = NO_ID;
};

}  // namespace corvane
