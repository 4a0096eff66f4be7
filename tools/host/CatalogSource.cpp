/*
 * Gets the engine's type catalog for one command, from disk or over the wire, and leaves it in
 * catalog_, or the failure in outcome_ and error_. obtain() tries fromCache() first; on a miss it
 * runs fetch(), inflateCatalog(), the parse and store() in that order, so text that does not parse
 * is not stored. get() and prefetch() share tried_, which makes obtain() run once per object. What
 * obtain() writes has no lock: get() joins the worker thread before it reads the results. A cache
 * that cannot be read or written raises no error and costs a transfer.
 */
#include "CatalogSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "comm/WireMsg.h"
#include "StopSignals.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_INFLATED = 64u << 20;
// The compressed catalog is some kilobytes; more than this is not one.
constexpr int32_t MAX_COMPRESSED = 16 << 20;
constexpr auto BUSY_RETRY_PAUSE = std::chrono::milliseconds(100);

// 64-bit FNV-1a over the bytes, the product wrapping modulo 2^64. The result names files in the
// cache, so a change here orphans the device pointers already written.
std::string hexHash(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string devicePointer(const std::string& dir, const std::string& device) {
  // Made absolute by text alone: a look at the device itself would wait
  // for an engine that does not answer.
  std::string path = device;
  char cwd[PATH_MAX];
  // "dev/x" used from /home/u becomes "/home/u/dev/x", so both spellings share one hash; ".." and
  // symbolic links stay unresolved.
  if (!path.empty() && path[0] != '/' && ::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  return dir + "/device-" + hexHash(path);
}

std::string catalogPath(const std::string& dir, const std::string& key) { return dir + "/catalog-" + key + ".json"; }

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

// Writes `text` to `path` through a temporary file; false on any failure.
bool writeReplacing(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  // The temporary file lies beside its target, which keeps the rename within one file system,
  // where it replaces the old file in one step.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // close() stands first so that the descriptor is released after a failed write too.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool makeDirs(const std::string& dir) {
  // "/a/b" makes "/a" at 2 and "/a/b" at 4; starting at 1 skips the root slash.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool inflateCatalog(const std::vector<uint8_t>& compressed, std::string& json, std::string& error) {
  json.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    error = "zlib cannot start";
    return false;
  }
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  char chunk[16384];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    json.append(chunk, sizeof chunk - z.avail_out);
    if (json.size() > MAX_INFLATED) {
      r = Z_MEM_ERROR;
      break;
    }
    // Input used up with output room left means inflate has handed over all it can. A full chunk
    // is different: zlib may still hold output, so the loop goes on even with no input left.
    if (r == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      r = Z_BUF_ERROR;  // the stream ends early
      break;
    }
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) {
    error = "the catalog is not a complete zlib stream";
    json.clear();
    return false;
  }
  return true;
}

std::string defaultCacheDir() {
  // Set but empty still counts and turns the cache off, while a relative path in either fallback
  // is passed over.
  if (const char* d = std::getenv("VYN_CACHE_DIR"); d != nullptr) return d;
  if (const char* d = std::getenv("XDG_CACHE_HOME"); d != nullptr && d[0] == '/') return std::string(d) + "/vynctl";
  if (const char* d = std::getenv("HOME"); d != nullptr && d[0] == '/') return std::string(d) + "/.cache/vynctl";
  return "";
}

Outcome CatalogSource::fetch(std::vector<uint8_t>& bytes) {
  std::random_device rd;
  const uint8_t sessionId = static_cast<uint8_t>(1 + rd() % 255);
  TransferSession session;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  Outcome o;
  for (;;) {
    o = calls_.transferInit(core::wire::CATALOG_FILE, EngineCalls::FROM_CONTROLLER, sessionId, 0,
                            EngineCalls::MAX_CHUNK, session);
    // The clock is read after the request, so one goes out even with a time-out of 0.
    if (o.result != Result::OK || o.error != core::MsgErr::SESSION_IN_PROGRESS || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(BUSY_RETRY_PAUSE);
  }
  if (!o.ok()) return o;
  if (session.size < 0 || session.size > MAX_COMPRESSED) {
    o.badReply = true;
    return o;
  }
  bytes.reserve(static_cast<size_t>(session.size));
  bool last = false;
  // A transfer that ends short of session.size passes here; inflateCatalog() is left to judge
  // whether the stream is complete.
  for (uint16_t seq = 1; !last; ++seq) {
    const size_t before = bytes.size();
    o = calls_.transferRead(sessionId, seq, bytes, last);
    if (!o.ok()) return o;
    // An empty chunk that is not the last would never end the transfer.
    if (bytes.size() > static_cast<size_t>(session.size) || (!last && bytes.size() == before)) {
      o.badReply = true;
      return o;
    }
  }
  return o;
}

void CatalogSource::store(const std::string& json, const Catalog& catalog) {
  if (cacheDir_.empty() || !makeDirs(cacheDir_)) return;
  const std::string key = catalog.kitKey();
  const std::string path = catalogPath(cacheDir_, key);
  std::string cached;
  // The catalog is written before the pointer that names it; the other order would let a reader
  // meet a key with no file yet.
  if (!readWhole(path, cached) || cached != json) writeReplacing(path, json);
  const std::string pointer = devicePointer(cacheDir_, device_);
  std::string old;
  if (!readWhole(pointer, old) || old != key) writeReplacing(pointer, key);
}

CatalogSource::~CatalogSource() {
  // Destroying a joinable std::thread ends the process, and the worker still uses this object's
  // members.
  if (prefetch_.joinable()) prefetch_.join();
}

void CatalogSource::prefetch() {
  if (tried_ || prefetch_.joinable()) return;
  tried_ = true;
  StopSignalsBlocked blocked;
  prefetch_ = std::thread([this] { obtain(); });
}

bool CatalogSource::fromCache() {
  if (cacheDir_.empty()) return false;
  std::vector<KitChecksum> kits;
  if (!calls_.kits(kits).ok() || kits.empty()) return false;
  const std::string key = kitKeyOf(kits);
  std::string json, error;
  auto c = std::make_unique<Catalog>();
  // The parsed catalog must yield the key it is filed under, so a damaged or misplaced entry
  // counts as a miss and is fetched again.
  if (!readWhole(catalogPath(cacheDir_, key), json) || !c->parse(json, error) || c->kitKey() != key) return false;
  const std::string pointer = devicePointer(cacheDir_, device_);
  std::string old;
  if (!readWhole(pointer, old) || old != key) writeReplacing(pointer, key);
  catalog_ = std::move(c);
  return true;
}

void CatalogSource::obtain() {
  if (fromCache()) return;
  std::vector<uint8_t> bytes;
  outcome_ = fetch(bytes);
  std::string json;
  if (outcome_.ok()) {
    auto c = std::make_unique<Catalog>();
    if (!inflateCatalog(bytes, json, error_) || !c->parse(json, error_)) {
      error_ = "the engine's catalog cannot be read: " + error_;
    } else {
      store(json, *c);
      catalog_ = std::move(c);
    }
  } else {
    error_ = "the engine's type catalog cannot be fetched";
  }
}

const Catalog* CatalogSource::get(Outcome& o, std::string& error) {
  if (prefetch_.joinable()) prefetch_.join();
  if (!tried_) {
    tried_ = true;
    obtain();
  }
  o = outcome_;
  error = error_;
  return catalog_.get();
}

bool CatalogSource::loadCached(const std::string& cacheDir, const std::string& device, Catalog& out) {
  if (cacheDir.empty()) return false;
  std::string key, json, error;
  // The key is file content that becomes part of a path: requiring 16 lower-case hex digits keeps
  // a '/' or ".." from leading out of the cache directory.
  if (!readWhole(devicePointer(cacheDir, device), key) || key.size() != 16) return false;
  if (key.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return readWhole(catalogPath(cacheDir, key), json) && out.parse(json, error);
}

}  // namespace host
