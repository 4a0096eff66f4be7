// Where a host tool gets the engine's type catalog: fetched from the
// engine once per run ("&catalog.json" read with FILE_TRANS_INIT and
// FILE_TRANS_READ, then inflated with zlib) and kept on disk by the kit
// checksums it holds.
//
// Disk cache (a directory; "" keeps nothing): "catalog-<key>.json" holds
// an inflated catalog, <key> being Catalog::kitKey() of its kits and
// checksums, so engines of different versions never share an entry;
// "device-<hash of the device path>" names the key last fetched from that
// device. Both are written to a temporary file and renamed, so a reader
// never sees half a file. Completion reads the cache only (it must not
// start a transfer at every key press); a command always asks the engine.
//
// An engine busy with another host's transfer answers SESSION_IN_PROGRESS
// until that session ends or expires (2 s after its last message); the
// fetch asks again until the request time-out has passed.
//
// Not thread-safe: one per command run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Catalog.h"
#include "HostProtocol.h"

namespace host {

// Inflates a zlib stream (at most 64 MB of text). True, or false with a
// one-line reason.
bool inflateCatalog(const std::vector<uint8_t>& compressed, std::string& json, std::string& error);

// $VYN_CACHE_DIR, else $XDG_CACHE_HOME/vynctl, else $HOME/.cache/vynctl,
// else "" (no cache).
std::string defaultCacheDir();

class CatalogSource final {
 public:
  // REQUIRES: calls outlives this object.
  CatalogSource(EngineCalls& calls, std::string cacheDir, std::string device, int timeoutMs)
      : calls_(calls), cacheDir_(std::move(cacheDir)), device_(std::move(device)), timeoutMs_(timeoutMs) {}

  // The engine's catalog, fetched on the first call; later calls return
  // the same one (or the same failure). nullptr when there is none, with
  // the exchange's outcome in `o` (o.ok() when the exchange went well but
  // the bytes were not a catalog) and a one-line reason in `error`.
  const Catalog* get(Outcome& o, std::string& error);

  // The catalog last fetched from `device`, from the cache alone; false
  // when there is none.
  static bool loadCached(const std::string& cacheDir, const std::string& device, Catalog& out);

 private:
  Outcome fetch(std::vector<uint8_t>& bytes);
  void store(const std::string& json, const Catalog& catalog);

  EngineCalls& calls_;
  std::string cacheDir_;
  std::string device_;
  int timeoutMs_;
  bool tried_ = false;
  std::unique_ptr<Catalog> catalog_;
  Outcome outcome_;
  std::string error_;
};

}  // namespace host
