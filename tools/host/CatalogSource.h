// Where a host tool gets the engine's type catalog: from the disk cache
// when it holds the catalog of the engine's kits (asked with one
// COMPONENT_QUERY of the kits and their checksums), else fetched from the
// engine ("&catalog.json" read with FILE_TRANS_INIT and FILE_TRANS_READ,
// then inflated with zlib) and kept on disk by the kit checksums it holds.
// An engine that cannot tell its kits (it answers that query with
// INVALID_ACTION) has its catalog fetched on every run.
//
// Disk cache (a directory; "" keeps nothing): "catalog-<key>.json" holds
// an inflated catalog, <key> being Catalog::kitKey() of its kits and
// checksums, so engines of different versions never share an entry;
// "device-<hash of the device path>" names the key last fetched from that
// device. Both are written to a temporary file and renamed, so a reader
// never sees half a file. Completion reads the cache only (it must not
// start a transfer at every key press); a command always asks the engine
// at least for its kits.
//
// An engine busy with another host's transfer answers SESSION_IN_PROGRESS
// until that session ends or expires (2 s after its last message); the
// fetch asks again until the request time-out has passed.
//
// Not thread-safe: one per command run, used by one thread (prefetch()
// works on a thread of its own, which get() and the destructor wait for).
#pragma once

#include <memory>
#include <string>
#include <thread>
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
  // Starts what get() does on a thread of its own, so that it overlaps the
  // caller's first requests; get() then waits for it.
  void prefetch();
  ~CatalogSource();
  CatalogSource(const CatalogSource&) = delete;
  CatalogSource& operator=(const CatalogSource&) = delete;

  // The catalog last fetched from `device`, from the cache alone; false
  // when there is none.
  static bool loadCached(const std::string& cacheDir, const std::string& device, Catalog& out);

 private:
  // Does what get() describes, once.
  void obtain();
  // The cached catalog of the engine's kits, when the cache holds it.
  bool fromCache();
  Outcome fetch(std::vector<uint8_t>& bytes);
  void store(const std::string& json, const Catalog& catalog);

  EngineCalls& calls_;
  std::string cacheDir_;
  std::string device_;
  int timeoutMs_;
  bool tried_ = false;
  std::thread prefetch_;
  std::unique_ptr<Catalog> catalog_;
  Outcome outcome_;
  std::string error_;
};

}  // namespace host
