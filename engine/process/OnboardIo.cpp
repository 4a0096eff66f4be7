#include "process/OnboardIo.h"

#include <memory>

#include "platform/IoLibrary.h"
#include "platform/SimIoState.h"

void installOnboardIo() {
  // Kept for the life of the process: the engine thread uses it until exit.
  static std::unique_ptr<platform::IoLibrary> library =
      platform::newSimulatedIo(platform::simio::defaultPath().c_str());
  platform::setIoLibrary(library.get());
}
