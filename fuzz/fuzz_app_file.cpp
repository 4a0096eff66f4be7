// The application-file reader, the check of an uploaded file, and the
// whole load into the App. Any input
// must be refused or loaded without a crash, a leak or undefined
// behaviour; an input that loads must save to a text that loads again and
// saves to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/App.h"
#include "core/AppFileCheck.h"
#include "core/Err.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "platform/Env.h"
#include "core/VynParser.h"
#include "support/MemoryStreams.h"

namespace {

using testing_support::MemoryIn;
using testing_support::StringOut;

int loadInto(core::App& app, const std::string& text) {
  app.cleanupApp();
  app.initSlotData();
  MemoryIn in(text.data(), text.size());
  return app.loadApp(in, static_cast<int>(text.size()));
}

}  // namespace

namespace {
// Log lines (a loaded logLevel may switch them on) go nowhere.
class QuietEnv final : public platform::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(&platform::defaultEnv()) {}
  void systemLog(int, const char*) override {}
};
QuietEnv quietEnv;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setEnv(&quietEnv);
  core::Log::optionalConsole = false;
  core::appLog().setLevel(0);
  core::Link::initFunctions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::string text = input;
    core::VynParser parser;
    parser.loadVynFromBuffer(text.data());
  }
  // The check an upload gets agrees with the load: what it accepts loads,
  // and what loads it refuses only for want of a platform service.
  std::string checked = input;
  char why[200];
  const int check = core::checkAppFile(checked.data(), why, sizeof why);
  core::App& app = core::Sys::app;
  const int loaded = loadInto(app, input);
  if (check == 0 && loaded != 0) std::abort();
  if (loaded == 0 && check != 0 && check != core::Err::NO_PLATFORM_SERVICE) std::abort();
  if (loaded == 0) {
    StringOut first;
    if (app.saveApp(first) != 0) std::abort();
    if (loadInto(app, first.text) != 0) std::abort();
    StringOut second;
    if (app.saveApp(second) != 0 || second.text != first.text) std::abort();
  }
  app.cleanupApp();
  return 0;
}
