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
// A stream is named by an unguessable id (128 bits from the system's
// random source), so only the page that opened it can change what it
// shows.
//
// The engine's state: every stream learns whether the engine is online
// when it opens and whenever that changes (setOnline, called by the
// engine link). After a reconnection every watched slot is subscribed on
// the new connection. An application restarted inside a running engine
// keeps the connection but forgets its subscriptions, so the hub also
// subscribes every watched slot again every refreshMs (the engine then
// sends their current values, which the pages show unchanged).
//
// Thread safety: every public operation may be called from any thread.
// The pump thread (started by the constructor) is the only reader of the
// clients' engine-initiated messages; the refresh thread subscribes again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EngineLink.h"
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
  static constexpr int DEFAULT_REFRESH_MS = 3000;

  // What take() found besides values.
  enum class State { UNCHANGED, ONLINE, OFFLINE };

  // Starts the pump thread. REQUIRES: link outlives the hub; setFormatter
  // is called before the first stream opens.
  explicit LiveHub(EngineLink& link, int refreshMs = DEFAULT_REFRESH_MS);
  ~LiveHub();

  // A new stream's id, or "" when MAX_STREAMS are open.
  std::string open();
  void close(const std::string& stream);
  // Replaces what the stream shows. False for an unknown stream; an
  // engine refusal is reported in `refused` (the set is kept either way,
  // so a later report still reaches the stream) with the component it
  // concerned in `comp`.
  bool setWatched(const std::string& stream, const std::set<SlotKey>& slots, host::Outcome& refused, uint16_t& comp);
  // Waits up to timeoutMs for queued events or a change of the engine's
  // state and takes them. False when the stream is unknown (closed).
  bool take(const std::string& stream, int timeoutMs, std::vector<std::string>& events, State& state);

  // The engine went offline (false) or is back (true): tells every
  // stream; when back, subscribes every watched slot again.
  void setOnline(bool online);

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
    bool stateDue = true;  // the engine's state is still to be told
  };
  void pump();
  // Every refreshMs: subscribes every watched slot again (its own thread,
  // so that the pump never waits for the engine's answers).
  void refresh();
  // Sends COV_REG of `regType` for the keys (sorted), grouped by
  // component; the first refusal in `refused` and its component in `comp`.
  void reg(uint8_t regType, const std::vector<SlotKey>& keys, host::Outcome& refused, uint16_t& comp);
  void resubscribeAll();

  EngineLink& link_;
  const int refreshMs_;
  Formatter format_ = nullptr;
  void* formatCtx_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Stream> streams_;
  std::map<SlotKey, int> refs_;  // streams showing each slot
  bool online_ = true;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
  std::thread refresher_;
};

}  // namespace vynweb
