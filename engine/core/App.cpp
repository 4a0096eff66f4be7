#include "core/App.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Service.h"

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

bool App::initApp(int capacity) {
  id = 0;
  parentId = NO_ID;
  nextSiblingId = NO_ID;
  std::snprintf(name, sizeof name, "%s", "App");
  steadyStateDeadline = UNSET_DEADLINE;
  if (slotData == nullptr && !initSlotData()) return false;
  if (capacity < 1) capacity = 1;
  if (capacity > capacity_) {
    auto** grown = new (std::nothrow) Component*[capacity]();
    if (grown == nullptr) return false;
    for (int i = 0; i < capacity_; ++i) grown[i] = components_[i];
    delete[] components_;
    components_ = grown;
    capacity_ = capacity;
  }
  components_[0] = this;
  setFrameworkVersion(FRAMEWORK_VERSION);
  return true;
}

void App::cleanupApp() {
  for (int i = 1; i < capacity_; ++i) {
    delete components_[i];
    components_[i] = nullptr;
  }
  delete[] components_;
  components_ = nullptr;
  capacity_ = 0;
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
  for (Service* s = services_; s != nullptr; s = s->nextService) {
    if (s->type().is(t)) return s;
  }
  return nullptr;
}

void App::recountComponents() {
  int n = 0;
  for (int i = 0; i < capacity_; ++i) n += components_[i] != nullptr;
  setComponentCount(n);
}

Component& App::add(Component& parent, const char* childName, const Type& t) {
  if (parent.isNull() || childName == nullptr) return NULL_COMP;
  if (parent.findChildComponent(childName) != nullptr) return NULL_COMP;
  int newId = -1;
  for (int i = 1; i < capacity_; ++i) {
    if (components_[i] == nullptr) {
      newId = i;
      break;
    }
  }
  if (newId < 0) {
    const int grownCapacity = capacity_ + 8;
    if (grownCapacity > NO_ID) return NULL_COMP;  // ids are 16-bit, 0xFFFF means none
    auto** grown = new (std::nothrow) Component*[grownCapacity]();
    if (grown == nullptr) return NULL_COMP;
    for (int i = 0; i < capacity_; ++i) grown[i] = components_[i];
    newId = capacity_ > 0 ? capacity_ : 1;
    delete[] components_;
    components_ = grown;
    capacity_ = grownCapacity;
    components_[0] = this;
  }
  Component* c = t.addComponentInstance();
  if (c == nullptr) return NULL_COMP;
  std::snprintf(c->name, sizeof c->name, "%s", childName);
  c->id = static_cast<uint16_t>(newId);
  components_[newId] = c;
  Service* service = t.is(Service::TYPE) ? static_cast<Service*>(c) : nullptr;
  if (service != nullptr) {
    service->nextService = services_;
    services_ = service;
  }
  c->parentId = parent.id;
  // Append at the end of the parent's child list.
  bool linked = false;
  if (parent.firstChildId == NO_ID) {
    parent.firstChildId = c->id;
    linked = true;
  } else {
    for (Component* sib = lookup(parent.firstChildId); sib != nullptr; sib = lookup(sib->nextSiblingId)) {
      if (sib->nextSiblingId == NO_ID) {
        sib->nextSiblingId = c->id;
        linked = true;
        break;
      }
    }
  }
  if (!linked) {
    components_[newId] = nullptr;
    if (service != nullptr) services_ = service->nextService;
    delete c;
    return NULL_COMP;
  }
  if (running) {
    parent.childEvent(1, *c);
    c->parentEvent(1, parent);
    c->loaded();
    c->start();
  }
  orderDirty = true;
  recountComponents();
  return *c;
}

void App::changed(const Slot& s) {
  if (&s == &SLOT_LOG_LEVEL) {
    appLog().setLevel(getLogLevel());
  } else if (&s == &SLOT_SCANS_LEVEL2 || &s == &SLOT_SCANS_LEVEL3 || &s == &SLOT_SCANS_LEVEL4) {
    orderDirty = true;
  } else if (&s == &SLOT_SCAN_DIAG_ENABLE) {
    for (int level = 1; level <= 4; ++level) {
      setScanTime(level, 0);
      setMaxScanTime(level, 0);
      setMinScanTime(level, 0);
    }
  }
}

}  // namespace core
