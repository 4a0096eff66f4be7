// The root component of every application and the owner of a run: the
// component table, the service list and the application-wide settings.
// There is one App, core::Sys::app, reused by every run. Engine thread only.
#pragma once

#include <cstdint>
#include <limits>

#include "core/Component.h"
#include "core/Log.h"

namespace core {

class Service;

class App final : public Component {
#include "core.sys/App_slots_auto.h"

 public:
  static constexpr const char* FRAMEWORK_VERSION = "0.0.26";
  static constexpr int64_t UNSET_DEADLINE = std::numeric_limits<int64_t>::max();

  App();
  ~App() override;

  // Sets the App up as an empty root with a table of at least `capacity`
  // entries. False when the table cannot be allocated.
  bool initApp(int capacity);
  // Destroys every component but the App and empties the table.
  void cleanupApp();

  // The component with that id, or nullptr / NULL_COMP.
  Component* lookup(int compId) const {
    return compId >= 0 && compId < capacity_ ? components_[compId] : nullptr;
  }
  Component& lookupRef(int compId) const {
    Component* c = lookup(compId);
    return c != nullptr ? *c : Component::NULL_COMP;
  }
  // Highest occupied id; 0 when only the App or nothing.
  int maxId() const;
  int capacity() const { return capacity_; }
  // The first service whose type is (or derives from) `t`, or nullptr.
  Service* lookupService(const Type& t) const;
  Service* services() const { return services_; }

  // Adds a new component of type `t` named `childName` under `parent`;
  // the new component, or NULL_COMP.
  Component& add(Component& parent, const char* childName, const Type& t);

  // Scan-time statistics of levels 1..4; other levels are ignored (the
  // getters read level 1).
  float getScanTime(int level) const { return getFloat(SLOT_SCAN_TIME1_AT(level)); }
  float getMaxScanTime(int level) const { return getFloat(SLOT_MAX_SCAN_TIME_AT(level)); }
  float getMinScanTime(int level) const { return getFloat(SLOT_MIN_SCAN_TIME_AT(level)); }
  void setScanTime(int level, float v);
  void setMaxScanTime(int level, float v);
  void setMinScanTime(int level, float v);

  void changed(const Slot& s) override;

  // The "App" log.
  static Log& appLog() { return core::appLog(); }

  uint16_t executingCompId = NO_ID;
  int64_t steadyStateDeadline = UNSET_DEADLINE;
  bool running = false;
  bool loading = false;
  uint8_t exitCode = 0;
  bool steadyState = false;
  bool orderDirty = true;
  bool modsPending = false;
  bool paused = false;
  bool scanOnceRequested = false;

 private:
  static const Slot& SLOT_SCAN_TIME1_AT(int level);
  static const Slot& SLOT_MAX_SCAN_TIME_AT(int level);
  static const Slot& SLOT_MIN_SCAN_TIME_AT(int level);
  void recountComponents();

  Component** components_ = nullptr;
  int capacity_ = 0;
  Service* services_ = nullptr;
};

}  // namespace core
