/*
 * Manages the table that maps component ids to components, with the App itself at entry 0, and
 * applies changed settings. initApp() has to succeed before insertAt() can store anything;
 * cleanupApp() frees what was stored and leaves an App that can be set up again. The capacity, the
 * occupied count, the lowest possibly free id and the service list describe the same table and
 * have to change together with it. Running out of memory is reported as false.
 */
#include "core/App.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Link.h"
#include "core/Service.h"
#include "base/PlatUtil.h"

namespace core {

namespace {
const Slot* const kScanTime[4] = {&App::SLOT_SCAN_TIME1, &App::SLOT_SCAN_TIME2, &App::SLOT_SCAN_TIME3,
                                  &App::SLOT_SCAN_TIME4};
const Slot* const kMaxScanTime[4] = {&App::SLOT_MAX_SCAN_TIME1, &App::SLOT_MAX_SCAN_TIME2,
                                     &App::SLOT_MAX_SCAN_TIME3, &App::SLOT_MAX_SCAN_TIME4};
const Slot* const kMinScanTime[4] = {&App::SLOT_MIN_SCAN_TIME1, &App::SLOT_MIN_SCAN_TIME2,
                                     &App::SLOT_MIN_SCAN_TIME3, &App::SLOT_MIN_SCAN_TIME4};
bool levelOk(int level) { return level >= 1 && level <= 4; }
}  // namespace

App::App() { std::snprintf(name, sizeof name, "%s", "App"); }

// On an App that was never set up the capacity is 0 and the table null, so the clean-up finds no
// component to delete.
App::~App() {
  cleanupApp();
}

const Slot& App::SLOT_SCAN_TIME1_AT(int level) { return *kScanTime[levelOk(level) ? level - 1 : 0]; }
const Slot& App::SLOT_MAX_SCAN_TIME_AT(int level) { return *kMaxScanTime[levelOk(level) ? level - 1 : 0]; }
const Slot& App::SLOT_MIN_SCAN_TIME_AT(int level) { return *kMinScanTime[levelOk(level) ? level - 1 : 0]; }

void App::setScanTime(int level, float v) {
  if (levelOk(level)) setFloat(*kScanTime[level - 1], v);
}
void App::setMaxScanTime(int level, float v) {
  if (levelOk(level)) setFloat(*kMaxScanTime[level - 1], v);
}
void App::setMinScanTime(int level, float v) {
  if (levelOk(level)) setFloat(*kMinScanTime[level - 1], v);
}

// Resets identity and timing only; components, child list and links stay until cleanupApp()
// removes them.
void App::resetRoot() {
  id = 0;
  parentId = NO_ID;
  nextSiblingId = NO_ID;
  std::snprintf(name, sizeof name, "%s", "App");
  steadyStateDeadline = UNSET_DEADLINE;
  scanStartTicks = prevScanStartTicks = executeEndTicks = freeTimeEndTicks = 0;
}

bool App::initApp(int capacity) {
  resetRoot();
  // Slot memory is allocated only while there is none, and has to exist before the framework
  // version is written to its slot.
  if (slotData == nullptr && !initSlotData()) return false;
  if (!reserveTable(capacity < 1 ? 1 : capacity)) return false;
  components_[0] = this;
  setFrameworkVersion(FRAMEWORK_VERSION);
  return true;
}

bool App::reserveTable(int capacity) {
  if (capacity > NO_ID) return false;  // ids are 16-bit and 0xFFFF means none
  if (capacity <= capacity_) return true;
  // The parentheses set the new entries to null, which marks them free. The old table is given up
  // only after this allocation succeeded, so a failure changes nothing; after success a TableView
  // taken earlier points to freed memory.
  auto** grown = new (std::nothrow) Component*[capacity]();
  if (grown == nullptr) return false;
  for (int i = 0; i < capacity_; ++i) grown[i] = components_[i];
  delete[] components_;
  components_ = grown;
  capacity_ = capacity;
  components_[0] = this;
  return true;
}

bool App::fitTable(int capacity) {
  if (capacity < 1) capacity = 1;
  if (capacity > NO_ID) return false;
  if (capacity == capacity_) return true;
  // Shrinking may not drop a component: with 40 as the highest id, a capacity of 41 fits and 40 is
  // refused.
  for (int i = capacity; i < capacity_; ++i) {
    if (components_[i] != nullptr) return false;
  }
  auto** fitted = new (std::nothrow) Component*[capacity]();
  if (fitted == nullptr) return false;
  const int kept = capacity < capacity_ ? capacity : capacity_;
  for (int i = 0; i < kept; ++i) fitted[i] = components_[i];
  delete[] components_;
  components_ = fitted;
  capacity_ = capacity;
  components_[0] = this;
  // Otherwise a later growth would create empty entries below freeFrom_, and add() would never
  // look at them.
  if (freeFrom_ > capacity_) freeFrom_ = capacity_;
  return true;
}

// On success the table owns the component and cleanupApp() deletes it; on false it stays with the
// caller. Parent and child links are left to the caller. freeFrom_ need not move, since filling an
// entry cannot make it wrong.
bool App::insertAt(Component* c, int compId) {
  if (c == nullptr || compId <= 0 || compId >= capacity_ || components_[compId] != nullptr) return false;
  c->id = static_cast<uint16_t>(compId);
  components_[compId] = c;
  ++occupied_;
  if (c->type().is(Service::TYPE)) {
    auto* service = static_cast<Service*>(c);
    service->nextService = services_;
    services_ = service;
  }
  return true;
}

void App::cleanupApp() {
  // Goes by table entry, not through the tree, and calls neither stop() nor any event. Entry 0 is
  // skipped because the App does not delete itself.
  for (int i = 1; i < capacity_; ++i) {
    Component* c = components_[i];
    if (c == nullptr) continue;
    // Every link stands in its target's incoming list exactly once.
    for (Link* l = c->linksIn; l != nullptr;) {
      Link* next = l->nextIn;
      delete l;
      l = next;
    }
    delete c;
    components_[i] = nullptr;
  }
  occupied_ = 1;
  // Links into the App itself.
  for (Link* l = linksIn; l != nullptr;) {
    Link* next = l->nextIn;
    delete l;
    l = next;
  }
  linksIn = nullptr;
  // The App outlives its links, so its slots must not stay marked as linked; unlike removeLink(),
  // this leaves their values alone.
  for (int i = 0; i < flags.len(); ++i) flags.clearLinked(i);
  delete[] components_;
  components_ = nullptr;
  capacity_ = 0;
  freeFrom_ = 1;
  // The services were deleted with the table entries, so the list must not be followed any more.
  services_ = nullptr;
  firstChildId = NO_ID;
  running = false;
  steadyState = false;
  if (slotData != nullptr) setComponentCount(1);
}

int App::maxId() const {
  for (int i = capacity_ - 1; i > 0; --i) {
    if (components_[i] != nullptr) return i;
  }
  return 0;
}

Service* App::lookupService(const Type& t) const {
  // insertAt() adds at the front, so of several matching services the one inserted last is found.
  for (Service* s = services_; s != nullptr; s = s->nextService) {
    if (s->type().is(t)) return s;
  }
  return nullptr;
}

void App::recountComponents() {
  // The count of occupied entries is kept as entries are filled and
  // emptied, so that adding a component costs no walk over the table.
  setComponentCount(occupied_);
}

void App::changed(const Slot& s) {
  if (&s == &SLOT_LOG_LEVEL) {
    appLog().setLevel(getLogLevel());
  } else if (&s == &SLOT_SCAN_PERIOD) {
    // The setter admits 5 ms, the platform cannot scan that fast; raising
    // the value passes through here once more and stops.
    if (getScanPeriod() < PlatUtil::getMinScanPeriod()) {
      // The nested changed() call finds the value at the minimum and logs nothing, so the warning
      // below appears once and shows the raised period.
      setScanPeriod(PlatUtil::getMinScanPeriod());
      appLog().warning("Attempt to set scanPeriod less than permitted for this platform, instead set to %dms",
                       getScanPeriod());
    }
  } else if (&s == &SLOT_MIN_SLEEP_TIME) {
    if (getMinSleepTime() < PlatUtil::getMinSleepTime()) {
      setMinSleepTime(PlatUtil::getMinSleepTime());
      appLog().warning("Attempt to set minSleepTime less than permitted for this platform, instead set to %dms",
                       getMinSleepTime());
    }
  } else if (&s == &SLOT_SCANS_LEVEL2 || &s == &SLOT_SCANS_LEVEL3 || &s == &SLOT_SCANS_LEVEL4) {
    validateScans();
    orderDirty = true;
  } else if (&s == &SLOT_SCAN_DIAG_ENABLE) {
    // Runs whether the diagnosis was switched on or off.
    resetExecuteTimes();
  }
}

}  // namespace core
