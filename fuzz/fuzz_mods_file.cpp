// The mods-file reader and the restoring of its entries into a small
// application: any input is refused or applied without a crash, a leak or
// undefined behaviour.
#include <cstdint>
#include <string>

#include "comm/CommLoss.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModParser.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "platform/Env.h"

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
  core::ModService::modLog().setLevel(0);
  core::Link::initFunctions();
  core::App& app = core::Sys::app;
  app.initSlotData();
  app.initApp(8);
  core::Component& a = app.add(app, "A", core::Folder::TYPE);
  app.add(a, "B", core::CommLoss::TYPE);
  app.add(app, "ModService", core::ModService::TYPE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  core::ModParser parser;
  if (parser.loadMod(text.data())) core::ModUtil::loadComps(parser.comps);
  return 0;
}
