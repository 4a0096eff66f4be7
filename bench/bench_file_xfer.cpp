// Time to move a 1 MB "app.vyn" through the file-transfer handlers, in
// 1500-byte chunks, each request and reply framed as on the device: the
// upload (which ends with the durable replacement of the file: fsync of the
// received file and of the folder) and the download.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/CatalogData.h"
#include "comm/AppComm.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/FileXfer.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace {

constexpr int FILE_SIZE = 1 << 20;
// The file does not divide evenly into chunks: 699 full ones carry 1,048,500 bytes and a 700th
// carries the last 76.
constexpr int CHUNK = 1500;

// Keeps the last reply frame so the benchmark can check it.
class LastReplyStack final : public core::CommStack {
 public:
  // Runs the outgoing frame back through a receiving MsgBuff, so reply and len hold the unescaped
  // message and the benchmarks can index its bytes directly. Each call overwrites the previous
  // reply, while bytes keeps a running total.
  void sendMessage(core::MsgBuff& frame) override {
    core::MsgBuff in;
    in.reset();
    in.rcvBytes(frame.buf, 0, frame.len);
    ok = in.state == core::MsgBuff::COMPLETE;
    std::memcpy(reply, in.buf, static_cast<size_t>(in.len));
    len = in.len;
    bytes += in.len;
  }
  uint8_t reply[core::MsgBuff::BUF_SIZE];
  int len = 0;
  bool ok = false;
  long long bytes = 0;
};

// A working directory of its own, the engine's stores, and an App with its
// communication service whose stack keeps the last reply.
class Setting {
 public:
  Setting() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
    char tmpl[] = "/tmp/vynxferbench.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    // The directory change comes before the stores are set up and before any transfer, so the
    // relative name app.vyn resolves inside the temporary directory. A failure here only clears
    // valid_; the rest of the constructor still runs, and the benchmarks must test valid() before
    // sending.
    if (dir_.empty() || chdir(dir_.c_str()) != 0) valid_ = false;
    core::Log::optionalConsole = false;
    core::FileStore::resetForTests();
    core::initFileStores(core::catalogFile());
    core::Sys::app.initApp(4);
    core::Sys::app.add(core::Sys::app, "CommService", core::CommService::TYPE);
    saved_ = core::comm;
    core::comm = &stack;
  }
  // The transfer is aborted first, while the App and this stack are still in place. The global
  // stack pointer must be put back because it points at a member of this object. The old working
  // directory is restored before the temporary one is deleted.
  ~Setting() {
    core::fileTrans.abortTransfer();
    core::comm = saved_;
    core::Sys::app.cleanupApp();
    core::FileStore::resetForTests();
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) std::perror("chdir");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool valid() const { return valid_; }

  // Hands one request to the dispatcher as a received frame would.
  void send(const uint8_t* msg, int n) {
    rec.reset();
    std::memcpy(rec.buf, msg, static_cast<size_t>(n));
    rec.len = n;
    // The callers read stack.reply as soon as this returns, so they rely on the reply being sent
    // within the call.
    core::appComm.receiveMessage(rec);
  }

  LastReplyStack stack;
  core::MsgBuff rec;

 private:
  std::string oldCwd_;
  std::string dir_;
  core::CommStack* saved_ = nullptr;
  bool valid_ = true;
};

// High byte first: 1500 is stored as 0x05, 0xDC.
void putU2(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Builds the request that opens a transfer and returns its length: 13 head bytes, the size in 4
// bytes with the high byte first, then the chunk size in 2. The upload passes dir 1 with the file
// size, the download dir 2 with size 0. A buffer of at least 19 bytes is needed.
int initMsg(uint8_t* b, int dir, int32_t size) {
  const uint8_t head[] = {1, 5, 1, 7, 'a', 'p', 'p', '.', 'v', 'y', 'n', static_cast<uint8_t>(dir), 9};
  std::memcpy(b, head, sizeof head);
  const uint32_t u = static_cast<uint32_t>(size);
  b[13] = static_cast<uint8_t>(u >> 24);
  b[14] = static_cast<uint8_t>(u >> 16);
  b[15] = static_cast<uint8_t>(u >> 8);
  b[16] = static_cast<uint8_t>(u);
  putU2(b + 17, CHUNK);
  return 19;
}

std::vector<uint8_t> content() {
  std::vector<uint8_t> data(FILE_SIZE);
  // Multiplying by 131 alone would repeat every 256 bytes; the shifted term adds one per 512, so
  // byte 0 is 0 but byte 512 is 1.
  for (int i = 0; i < FILE_SIZE; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return data;
}

void BM_Upload1MB(benchmark::State& state) {
  Setting setting;
  if (!setting.valid()) {
    state.SkipWithError("no working directory");
    return;
  }
  const std::vector<uint8_t> data = content();
  uint8_t msg[16 + CHUNK];
  for (auto _ : state) {
    setting.send(msg, initMsg(msg, 1, FILE_SIZE));
    // An accepted request is answered with its own code plus the high bit: 5 gives 0x85, and
    // likewise 6 gives 0x86 and 10 gives 0x8A below.
    if (setting.stack.reply[1] != 0x85) {
      state.SkipWithError("INIT refused");
      return;
    }
    unsigned seq = 0;
    for (int off = 0; off < FILE_SIZE; off += CHUNK) {
      const int n = FILE_SIZE - off < CHUNK ? FILE_SIZE - off : CHUNK;
      const uint8_t head[] = {1, 6, 2, 9};
      std::memcpy(msg, head, sizeof head);
      // Incremented before use, so the chunks are numbered 1 to 700, which fits the two bytes.
      putU2(msg + 4, ++seq);
      putU2(msg + 6, static_cast<unsigned>(n));
      std::memcpy(msg + 8, data.data() + off, static_cast<size_t>(n));
      setting.send(msg, 8 + n);
    }
    // The last reply says done.
    if (setting.stack.len != 7 || setting.stack.reply[1] != 0x86 || setting.stack.reply[6] != 1) {
      state.SkipWithError("upload did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_SIZE);
}
BENCHMARK(BM_Upload1MB)->Unit(benchmark::kMillisecond);

void BM_Download1MB(benchmark::State& state) {
  Setting setting;
  if (!setting.valid()) {
    state.SkipWithError("no working directory");
    return;
  }
  const std::vector<uint8_t> data = content();
  FILE* fp = std::fopen("app.vyn", "wb");
  if (fp == nullptr || std::fwrite(data.data(), 1, data.size(), fp) != data.size()) {
    state.SkipWithError("cannot write app.vyn");
    if (fp != nullptr) std::fclose(fp);
    return;
  }
  std::fclose(fp);
  uint8_t msg[32];
  for (auto _ : state) {
    setting.send(msg, initMsg(msg, 2, 0));
    if (setting.stack.reply[1] != 0x85) {
      state.SkipWithError("INIT refused");
      return;
    }
    long long got = 0;
    // The number of READs is not fixed: the loop runs until a reply has 1 in byte 6 or is refused.
    for (unsigned seq = 1;; ++seq) {
      const uint8_t head[] = {1, 10, 3, 9};
      std::memcpy(msg, head, sizeof head);
      putU2(msg + 4, seq);
      setting.send(msg, 6);
      const uint8_t* r = setting.stack.reply;
      if (setting.stack.len < 9 || r[1] != 0x8A) {
        state.SkipWithError("READ refused");
        return;
      }
      // Bytes 7 and 8 give the length of the data in this reply; the lengths must add up to
      // FILE_SIZE.
      got += (r[7] << 8) | r[8];
      if (r[6] == 1) break;
    }
    if (got != FILE_SIZE) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_SIZE);
}
BENCHMARK(BM_Download1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
