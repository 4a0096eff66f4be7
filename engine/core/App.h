// The root component of every application and the owner of a run: the
// component table, the service list and the application-wide settings.
// There is one App, core::Sys::app, reused by every run. Engine thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/Component.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/FileStore.h"

namespace core {

class InStream;
class OutStream;
class PlatformService;
class Service;
class VynParser;

// An id that the fatal-signal handlers read from whatever thread takes the
// signal, without a lock: loads and stores are relaxed atomics (plain moves
// on the target), so that unlocked read is well-defined.
class SignalVisibleId {
 public:
  explicit SignalVisibleId(uint16_t v) : v_(v) {}
  SignalVisibleId& operator=(uint16_t v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  operator uint16_t() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint16_t> v_;
};
struct CompsEntry;
struct LinkEntry;
struct Link;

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
  // A view of the component table for a loop that adds and removes no
  // components (the scan): lookups without reloading the table.
  struct TableView {
    Component* const* table;
    int capacity;
    Component* lookup(int compId) const {
      return compId >= 0 && compId < capacity ? table[compId] : nullptr;
    }
  };
  TableView tableView() const { return {components_, capacity_}; }
  // The first service whose type is (or derives from) `t`, or nullptr.
  Service* lookupService(const Type& t) const;
  Service* services() const { return services_; }

  // ---- editing (AppEdit.cpp) ---------------------------------------------
  // "." is the App; otherwise child names separated by '/', from the App.
  // NULL_COMP when a step does not resolve.
  Component& findComponent(const char* path) const;
  // The first component in id order whose type is exactly `t`, or NULL_COMP.
  Component& findComponent(const Type& t) const;
  // True when `t` is a singleton type and the application already holds
  // a component of it.
  bool hasSingleton(const Type& t) const;
  // Adds a new component of type `t` named `childName` under `parent`;
  // the new component, or NULL_COMP (also for a second component of a
  // singleton type). The caller checks the name's legality.
  Component& add(Component& parent, const char* childName, const Type& t);
  // Removes the component with its subtree and every link into or out of
  // a removed component. False for NULL_COMP, a stale component or the App.
  bool removeComp(Component& c);
  // A new link from from.fromSlot to to.toSlot, or nullptr when the target
  // slot already has an incoming link, refuses links (acceptsLink) or an end
  // does not resolve.
  Link* addLink(Component& from, const Slot& fromSlot, Component& to, const Slot& toSlot);
  // Puts a link into the lists of its ends and marks the target slot
  // linked; false (nothing changed) when either end does not resolve.
  bool insertLink(Link* link);
  // Removes every link whose source is that component id.
  void removeLinksFrom(int compId);
  Link* lookupLink(int fromId, int fromSlotId, int toId, int toSlotId) const;
  // Takes the link out of its ends' lists, puts the target slot back to its
  // default and frees the link; true when both ends resolved.
  bool removeLink(Link* link);

  // ---- table (App.cpp) ---------------------------------------------------
  // Grows the table to at least `capacity` entries (new entries empty).
  bool reserveTable(int capacity);
  // Gives the table exactly `capacity` entries (at least 1), growing or
  // shrinking it; false, with the table unchanged, when an entry from
  // there on is used or memory runs out.
  bool fitTable(int capacity);
  // Stores `c` under `id` when the entry is inside the table and empty;
  // services also enter the service list (at its front).
  bool insertAt(Component* c, int compId);
  void recountComponents();

  // ---- application file (AppFile.cpp) -----------------------------------
  // Loads the application file named by setFileName, then the mods file.
  // An Err code of the application file, 0 on success; a mods file that
  // does not load is set aside (ModUtil::loadMods) and fails nothing.
  int load();
  // Writes the application file durably (temporary file, fsync, backup,
  // atomic rename) and removes the mods files. False when the new file did
  // not reach the disk (each failed step is logged): the marks and the mods
  // files then stay, so the changes are still recorded; when only the
  // folder's sync after the rename failed, the marks go but the mods files
  // stay.
  bool save();
  // Reads the application file's `size` bytes from `in` and builds the
  // tree and the links while it reads (the text is never held whole).
  int loadApp(InStream& in, int size);
  int saveApp(OutStream& out);
  int loadSchema(VynParser& parser);
  // Loads one link of the file: 0, or an Err code with the reason in `why`.
  int loadLink(const LinkEntry& link, char* why, size_t whyLen);
  void saveSchema(VynParser& parser);
  bool setFileName(const char* fileName) { return file.setName(fileName); }
  // Why the last load failed, naming the line and column or the component
  // ("" when it did not fail, or failed only to open the file).
  const char* loadFailure() const { return loadFailure_; }
  const char* fileName() const { return file.name(); }

  // Makes the App a fresh root: id 0, no parent, name "App", the
  // steady-state deadline unset, the scan timestamps cleared (App.cpp).
  void resetRoot();

  // ---- lifecycle and scans (AppRun.cpp) ----------------------------------
  int startApp();
  void stopApp();
  // Runs scans until running is cleared; returns exitCode.
  int runApp();
  void calcExecuteTimes(int level, float ms);
  void validateScans();
  void resetExecuteTimes();
  // Whether the application has settled (see timeToSteadyState).
  bool isSteadyState();
  void start() override;
  void invokeVoid(const Slot& s) override;
  virtual void doSave();
  virtual void doQuit();
  // Whether the last action invoked on the App failed (a save that did not
  // reach the disk); clears the record. The host's INVOKE is answered with
  // an error then.
  bool takeActionFailure() {
    const bool failed = actionFailed_;
    actionFailed_ = false;
    return failed;
  }
  virtual void doRestart();
  virtual void reboot();
  virtual void doPause();
  virtual void doResume();
  virtual void doScanOnce();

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

  SignalVisibleId executingCompId{NO_ID};
  PlatformService* platformService = nullptr;
  int64_t scanStartTicks = 0;
  int64_t prevScanStartTicks = 0;
  int64_t executeEndTicks = 0;
  int64_t freeTimeEndTicks = 0;
  File file;
  FileInStream fileIn;
  FileOutStream fileOut;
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
  // One round of every working service's work(); whether any did something.
  bool workServices();
  // Waits to `deadline`, answering host requests that arrive meanwhile
  // (raises of WorkSignal after `seen`).
  void listenUntil(int64_t deadline, uint32_t seen);
  void loadFailed(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  char loadFailure_[200] = {};
  bool actionFailed_ = false;

  static const Slot& SLOT_SCAN_TIME1_AT(int level);
  static const Slot& SLOT_MAX_SCAN_TIME_AT(int level);
  static const Slot& SLOT_MIN_SCAN_TIME_AT(int level);

  // Entries are filled by insertAt and emptied by clearEntry only.
  void clearEntry(int compId) {
    if (components_[compId] != nullptr) --occupied_;
    components_[compId] = nullptr;
    if (compId < freeFrom_) freeFrom_ = compId;
  }

  Component** components_ = nullptr;
  int capacity_ = 0;
  int occupied_ = 1;  // entry 0, the App
  // Every entry from 1 below this id is occupied: where add() starts to
  // look for the lowest free id, so that adding is not quadratic.
  int freeFrom_ = 1;
  Service* services_ = nullptr;
};

}  // namespace core
