// Live values for the page's event streams: each stream names the slots
// its page shows; the hub keeps one change-of-value subscription per slot
// in the engine for all streams together, drops it when no stream shows
// the slot any more, and hands every report to the streams that show it.
//
// A stream's set is replaced as a whole (setWatched); slots new to the
// stream are subscribed again even when another stream already has them,
// since a repeated subscription makes the engine send the current values,
// which the new stream needs first. Reports are queued per stream as JSON
// event texts; a stream that does not read keeps at most MAX_QUEUED of
// them and counts what it dropped.
//
// Thread safety: every public operation may be called from any thread.
// The pump thread (started by the constructor) is the only reader of the
// client's engine-initiated messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostClient.h"
#include "HostProtocol.h"

namespace vynweb {

// A (component id, slot id) pair.
using SlotKey = uint32_t;
inline SlotKey slotKey(uint16_t comp, uint8_t slot) { return (static_cast<uint32_t>(comp) << 8) | slot; }

class LiveHub final {
 public:
  static constexpr size_t MAX_QUEUED = 20000;
  static constexpr size_t MAX_STREAMS = 64;
  static constexpr size_t MAX_WATCHED = 2000;  // per stream; the engine's table holds 2048 entries

  // Starts the pump thread. REQUIRES: client and calls outlive the hub;
  // setFormatter is called before the first stream opens.
  LiveHub(host::HostClient& client, host::EngineCalls& calls);
  ~LiveHub();

  // A new stream's id, or 0 when MAX_STREAMS are open.
  uint64_t open();
  void close(uint64_t stream);
  // Replaces what the stream shows. False for an unknown stream; an
  // engine refusal is reported in `error` (the set is kept either way, so
  // a later report still reaches the stream).
  bool setWatched(uint64_t stream, const std::set<SlotKey>& slots, std::string& error);
  // Waits up to timeoutMs for queued events of the stream and takes them.
  // False when the stream is unknown (closed).
  bool take(uint64_t stream, int timeoutMs, std::vector<std::string>& events);

  // How one reported value is written to the page (set before use).
  using Formatter = std::string (*)(void* ctx, const host::PropValue& v);
  void setFormatter(Formatter f, void* ctx) {
    format_ = f;
    formatCtx_ = ctx;
  }

  // Slots subscribed in the engine now (for tests and the status line).
  size_t subscribed() const;

 private:
  struct Stream {
    std::set<SlotKey> watched;
    std::vector<std::string> queue;
    uint64_t dropped = 0;
  };
  void pump();
  // Sends COV_REG of `regType` for the keys, grouped by component.
  std::string reg(uint8_t regType, const std::vector<SlotKey>& keys);

  host::HostClient& client_;
  host::EngineCalls& calls_;
  Formatter format_ = nullptr;
  void* formatCtx_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Stream> streams_;
  std::map<SlotKey, int> refs_;  // streams showing each slot
  uint64_t nextId_ = 1;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
};

}  // namespace vynweb
