/*
 * Defines the process-wide engine objects and finds kits and types by scanning the KITS table. A
 * failed lookup gives the null kit, the null type or index 255, not a null pointer.
 */
#include "core/Sys.h"

#include <cstring>

#include "Kits_auto.h"
#include "core/App.h"
#include "core/Streams.h"

namespace core {

namespace {
App& theApp() {
  static App app;
  return app;
}
}  // namespace

App& Sys::app = theApp();
StdOutStream& Sys::out = stdOut();
int64_t Sys::bootTime = 0;
std::atomic<int> Sys::stopSignal{0};
Sys::PendingChanges Sys::stopOutcome = Sys::PendingChanges::NONE;
int Sys::stopWriteError = 0;

const Kit& Sys::findKit(const char* name) {
  if (name == nullptr) return Kit::NULL_KIT;
  for (const Kit* kit : KITS) {
    if (std::strcmp(kit->name, name) == 0) return *kit;
  }
  return Kit::NULL_KIT;
}

const Type& Sys::findType(const char* qualifiedName) {
  if (qualifiedName == nullptr) return Type::NULL_TYPE;
  const char* colon = std::strchr(qualifiedName, ':');
  if (colon == nullptr || colon[1] != ':') return Type::NULL_TYPE;
  const size_t kitLen = static_cast<size_t>(colon - qualifiedName);
  for (const Kit* kit : KITS) {
    // The length test keeps a longer kit name from matching by its start: for "core.sys::Folder"
    // kitLen is 8, and a kit "core.sys2" would pass strncmp alone.
    if (std::strlen(kit->name) == kitLen && std::strncmp(kit->name, qualifiedName, kitLen) == 0) {
      return kit->findType(colon + 2);
    }
  }
  return Type::NULL_TYPE;
}

int Sys::getKitIndex(const Kit* kit) {
  if (kit == nullptr) return 255;
  for (int i = 0; i < NUM_KITS; ++i) {
    if (KITS[i] == kit) return i;
  }
  return 255;
}

}  // namespace core
