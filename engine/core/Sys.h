// The static registry and the process-wide objects of the engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Type.h"

namespace core {

class App;
class StdOutStream;

struct Sys {
  // One run of the application file `fileName`: load (falling back to the
  // default application), start, scan until quit or restart, stop, clean
  // up. 0 after quit, Err::RESTART after restart, else the error code.
  static int run(const char* fileName);

  // One service of the default application: its name, its type and the
  // presentation value the host's tools expect on it.
  struct DefaultService {
    const char* name;
    const Type* type;
    int32_t meta;
  };
  // The services the default application holds in its folder "Service", in
  // order. The program sets them once, before the first run; the table must
  // live for the life of the process. Without them the default application
  // is the App and an empty folder.
  static void setDefaultServices(const DefaultService* services, int count);

  // The first kit of KITS with exactly that name, or Kit::NULL_KIT.
  static const Kit& findKit(const char* name);
  // "kit::Type" (for example "core.sys::Folder"), or Type::NULL_TYPE.
  static const Type& findType(const char* qualifiedName);
  // Index of the kit in KITS, or 255 for nullptr or a kit not in the table.
  static int getKitIndex(const Kit* kit);

  // The one App, reused by every run. Engine thread only.
  static App& app;
  // The standard-output stream.
  static StdOutStream& out;
  // Tick count taken when the last run began.
  static int64_t bootTime;

  // The process is asked to stop: the signal number that asked, 0 while
  // nobody has. A running application ends after the scan in progress,
  // with its pending mods written at once (stopOutcome tells how that
  // went), and no new run begins. Set from a signal handler; any thread.
  static std::atomic<int> stopSignal;
  static bool stopRequested() { return stopSignal.load(std::memory_order_relaxed) != 0; }
  enum class PendingChanges { NONE, WRITTEN, FAILED };
  // What became of the pending mods when a run ended for a stop; the
  // Err code of a failed write in stopWriteError. Engine thread.
  static PendingChanges stopOutcome;
  static int stopWriteError;
};

}  // namespace core
