// The application-file reader, the check of an uploaded file, and the
// whole load into the App. Any input
// must be refused or loaded without a crash, a leak or undefined
// behaviour; an input that loads must save to a text that loads again and
// saves to the same text. The load reads its stream in pieces: fed in
// pieces of a few bytes it must end exactly as fed all at once, and it
// must refuse a text for the same reason as the reader into lists.
#include <algorithm>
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

// A stream that hands over at most `piece` bytes per read, so that every
// token of the text may be cut between two reads.
class PieceIn final : public core::InStream {
 public:
  PieceIn(const std::string& text, size_t piece) : text_(text), piece_(piece) {}
  int read() override { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }
  int readBytes(unsigned char* dst, int off, int len) override {
    size_t n = std::min({text_.size() - pos_, static_cast<size_t>(len), piece_});
    if (n == 0) return -1;
    std::memcpy(dst + off, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  void close() override {}

 private:
  const std::string& text_;
  size_t piece_;
  size_t pos_ = 0;
};

// The load's outcome: its code, its reason and, when it loaded, the text
// it saves.
std::string loadOutcome(core::App& app, core::InStream& in, int size) {
  app.cleanupApp();
  app.initSlotData();
  const int rc = app.loadApp(in, size);
  std::string out = std::to_string(rc) + ":" + app.loadFailure();
  if (rc == 0) {
    StringOut saved;
    if (app.saveApp(saved) != 0) std::abort();
    out += "\n" + saved.text;
  }
  return out;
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
  std::string listFailure;
  bool listRead;
  {
    std::string text = input;
    core::VynParser parser;
    listRead = parser.loadVynFromBuffer(text.data());
    listFailure = parser.failure();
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
  // A text the reader into lists refuses is refused by the load for the
  // same reason, and one it reads is not refused as unreadable.
  if (!listRead && (loaded != core::Err::CANNOT_OPEN_FILE || listFailure != app.loadFailure())) std::abort();
  if (listRead && loaded == core::Err::CANNOT_OPEN_FILE) std::abort();
  {
    MemoryIn whole(input.data(), input.size());
    const std::string all = loadOutcome(app, whole, static_cast<int>(input.size()));
    PieceIn pieces(input, 1 + (size > 0 ? data[0] % 7 : 0));
    if (loadOutcome(app, pieces, static_cast<int>(input.size())) != all) std::abort();
    // A stream that ends early is a failed read, whatever the text.
    if (size > 0) {
      MemoryIn cut(input.data(), input.size() - 1);
      app.cleanupApp();
      app.initSlotData();
      if (app.loadApp(cut, static_cast<int>(input.size())) != core::Err::CANNOT_OPEN_FILE) std::abort();
    }
  }
  if (loadInto(app, input) != loaded) std::abort();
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
