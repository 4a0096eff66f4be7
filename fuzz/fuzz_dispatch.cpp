// The request dispatcher and every handler behind it, on a small live
// application. Any message must be answered or dropped without a crash, a
// leak or a read outside the message (the bytes after it are poisoned);
// every reply must be one well-formed frame carrying the request's tag.
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/CatalogData.h"
#include "comm/AppComm.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModService.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "platform/Env.h"
#include "base/PlatUtil.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class QuietEnv final : public platform::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(&platform::defaultEnv()) {}
  void systemLog(int, const char*) override {}
  void sleepNs(int64_t) override {}
};
QuietEnv quietEnv;

// Checks each reply and counts them.
class CheckingStack final : public core::CommStack {
 public:
  void sendMessage(core::MsgBuff& frame) override {
    core::MsgBuff in;
    in.reset();
    int at = 0;
    int frames = 0;
    while (at < frame.len) {
      at = in.rcvBytes(frame.buf, at, frame.len);
      if (in.state == core::MsgBuff::COMPLETE && in.err == 0) {
        ++frames;
        check(in.len >= 3 && in.len <= 2048);
        check(in.buf[0] == 1);
        if (expectTag >= 0 && (in.buf[1] & 0x80)) check(in.buf[2] == expectTag);
        in.reset();
      }
    }
    check(frames == 1);
    ++replies;
  }
  int expectTag = -1;
  int replies = 0;
};
CheckingStack stack;

void buildApp() {
  core::App& app = core::Sys::app;
  app.cleanupApp();
  app.initSlotData();
  app.initApp(10);
  core::Component& service = app.add(app, "Service", core::Folder::TYPE);
  app.add(service, "PlatformService", core::PlatformService::TYPE);
  app.add(service, "CommService", core::CommService::TYPE);
  app.add(service, "ModService", core::ModService::TYPE);
  app.add(app, "f", core::Folder::TYPE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setEnv(&quietEnv);
  core::Log::optionalConsole = false;
  core::appLog().setLevel(0);
  core::CommService::commLog().setLevel(0);
  // File transfer works in the working directory: use a fresh one.
  char dir[] = "/tmp/vyn-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  core::initFileStores(core::catalogFile());
  core::Link::initFunctions();
  core::comm = &stack;
  buildApp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > core::MsgBuff::BUF_SIZE) return 0;
  static int runs = 0;
  // Edits accumulate; start from the same application now and then.
  if (++runs % 64 == 0) buildApp();
  static core::MsgBuff rec;
  rec.reset();
  std::memcpy(rec.buf, data, size);
  rec.len = static_cast<int>(size);
  stack.expectTag = size >= 3 ? data[2] : -1;
  const int before = stack.replies;
  ASAN_POISON_MEMORY_REGION(rec.buf + size, core::MsgBuff::BUF_SIZE - size);
  core::appComm.receiveMessage(rec);
  ASAN_UNPOISON_MEMORY_REGION(rec.buf + size, core::MsgBuff::BUF_SIZE - size);
  // One reply at most for a request; none for an undecodable header.
  check(stack.replies - before <= 1);
  if (size < 3 || data[0] != 1) check(stack.replies == before);
  return 0;
}
