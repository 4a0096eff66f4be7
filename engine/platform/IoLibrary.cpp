/*
 * Holds one process-wide library pointer and, while it is null, hands out a fallback that returns
 * -1 from every operation, so callers need no null check.
 */
#include "platform/IoLibrary.h"

#include <atomic>
#include <new>

namespace platform {

namespace {

class NoIoLibrary final : public IoLibrary {
 public:
  int start() override { return -1; }
  int startAnalog(int, int) override { return -1; }
  int startDigital(int, int) override { return -1; }
  int stopAnalog(int) override { return -1; }
  int stopDigital(int) override { return -1; }
  int readFloat(int, float*) override { return -1; }
  int readBool(int, bool*) override { return -1; }
  int readCount(int, long long*) override { return -1; }
  int writeFloat(int, float) override { return -1; }
  int writeBool(int, bool) override { return -1; }
  int writeCount(int, long long) override { return -1; }
};

std::atomic<IoLibrary*> current{nullptr};

IoLibrary& noLibrary() {
  // Built by placement new and never destroyed, so a call during program exit still finds a live
  // object.
  alignas(NoIoLibrary) static unsigned char storage[sizeof(NoIoLibrary)];
  static IoLibrary* const instance = new (storage) NoIoLibrary();
  return *instance;
}

}  // namespace

IoLibrary& ioLibrary() {
  IoLibrary* lib = current.load(std::memory_order_acquire);
  return lib != nullptr ? *lib : noLibrary();
}

// Pairs with the acquire load in ioLibrary(): a thread that sees the pointer also sees the
// library's earlier set-up.
void setIoLibrary(IoLibrary* lib) { current.store(lib, std::memory_order_release); }

}  // namespace platform
