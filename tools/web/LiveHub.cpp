/*
 * Spreads the engine's value reports over the open streams. setWatched() keeps refs_, the number
 * of streams per slot, and turns its changes into subscribe and unsubscribe requests; pump() turns
 * incoming reports into texts in the queues of the streams that watch the slot, and take() empties
 * a queue for its reader. mu_ guards the streams, the counts and the online flag, and is released
 * before any request to the engine, so a slow answer does not stall the streams.
 */
#include "LiveHub.h"

#include <sys/random.h>

namespace vynweb {

namespace {

// 32 hex digits from the system's random source, or "" when it fails.
std::string randomId() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

}  // namespace

LiveHub::LiveHub(EngineLink& link, int refreshMs) : link_(link), refreshMs_(refreshMs), online_(link.online()) {
  // Started in the body, when every member the thread uses has been constructed.
  pump_ = std::thread([this] { pump(); });
  if (refreshMs_ > 0) refresher_ = std::thread([this] { refresh(); });
}

LiveHub::~LiveHub() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The pump does not wait on cv_; it sees stopping_ when its short wait or sleep ends.
  pump_.join();
  if (refresher_.joinable()) refresher_.join();
}

void LiveHub::refresh() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_for(lock, std::chrono::milliseconds(refreshMs_), [this] { return stopping_.load(); });
    if (stopping_) return;
    // resubscribeAll() takes mu_ itself and then waits for the engine.
    lock.unlock();
    resubscribeAll();
    lock.lock();
  }
}

std::string LiveHub::open() {
  const std::string id = randomId();
  std::lock_guard<std::mutex> lock(mu_);
  if (id.empty() || streams_.size() >= MAX_STREAMS || streams_.count(id) != 0) return "";
  streams_[id];
  return id;
}

void LiveHub::close(const std::string& stream) {
  host::Outcome ignored;
  uint16_t comp;
  // Emptying the set first gives up the stream's slot counts, so slots nobody else watches are
  // unsubscribed. Erasing the stream then wakes a waiting take(), which returns false.
  setWatched(stream, {}, ignored, comp);
  std::lock_guard<std::mutex> lock(mu_);
  streams_.erase(stream);
  cv_.notify_all();
}

// Needs sorted keys, as only neighbours are grouped: 0x501, 0x502, 0x703 become one request for
// component 5 with slots 1 and 2, and one for component 7 with slot 3. 250 slots of one component
// go out as 200 and 50. A refusal does not stop the later requests.
void LiveHub::reg(uint8_t regType, const std::vector<SlotKey>& keys, host::Outcome& refused, uint16_t& comp) {
  if (keys.empty()) return;
  const std::shared_ptr<EngineLink::Session> s = link_.session();
  if (s == nullptr) {
    // Offline: the reconnection subscribes what is watched then.
    return;
  }
  size_t i = 0;
  while (i < keys.size()) {
    const uint16_t c = static_cast<uint16_t>(keys[i] >> 8);
    std::vector<uint8_t> slots;
    // One request per component, at most 200 slots (the request's count
    // byte; 255 would mean every slot).
    for (; i < keys.size() && (keys[i] >> 8) == c && slots.size() < 200; ++i) {
      slots.push_back(static_cast<uint8_t>(keys[i]));
    }
    const host::Outcome o = s->calls->covRegister(regType, c, slots);
    if (!o.ok() && refused.ok()) {
      refused = o;
      comp = c;
    }
  }
}

bool LiveHub::setWatched(const std::string& stream, const std::set<SlotKey>& slots, host::Outcome& refused,
                         uint16_t& comp) {
  refused = host::Outcome{};
  comp = 0;
  std::vector<SlotKey> added, dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto at = streams_.find(stream);
    if (at == streams_.end()) return false;
    std::set<SlotKey>& old = at->second.watched;
    for (SlotKey k : slots) {
      if (old.count(k) == 0) {
        added.push_back(k);
        ++refs_[k];
      }
    }
    for (SlotKey k : old) {
      // The count is lowered only for slots this stream gives up. If two streams show a slot, the
      // first to leave takes it from 2 to 1 and the subscription stays; the second takes it to 0
      // and it is dropped.
      if (slots.count(k) == 0 && --refs_[k] == 0) {
        refs_.erase(k);
        dropped.push_back(k);
      }
    }
    old = slots;
  }
  // The sets' order groups the keys by component.
  reg(host::EngineCalls::COV_SUBSCRIBE, added, refused, comp);
  host::Outcome ignored;
  uint16_t ignoredComp;
  reg(host::EngineCalls::COV_UNSUBSCRIBE, dropped, ignored, ignoredComp);
  return true;
}

bool LiveHub::take(const std::string& stream, int timeoutMs, std::vector<std::string>& events, State& state) {
  std::unique_lock<std::mutex> lock(mu_);
  auto has = [&] {
    auto at = streams_.find(stream);
    return at == streams_.end() || !at->second.queue.empty() || at->second.stateDue;
  };
  // A timeout is no failure: take() then returns true with no events and UNCHANGED.
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), has);
  auto at = streams_.find(stream);
  if (at == streams_.end()) return false;
  // The swap hands the queue over without copying; whatever the caller's vector held lands in the
  // queue and is cleared next.
  events.swap(at->second.queue);
  at->second.queue.clear();
  state = !at->second.stateDue ? State::UNCHANGED : online_ ? State::ONLINE : State::OFFLINE;
  at->second.stateDue = false;
  return true;
}

void LiveHub::resubscribeAll() {
  std::vector<SlotKey> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the requests run without mu_; the map's order gives reg() the sorted keys it
    // needs.
    for (const auto& [k, n] : refs_) keys.push_back(k);
  }
  host::Outcome ignored;
  uint16_t comp;
  reg(host::EngineCalls::COV_SUBSCRIBE, keys, ignored, comp);
}

void LiveHub::setOnline(bool online) {
  // Comes before the lock because resubscribeAll() locks mu_, which is not recursive.
  if (online) resubscribeAll();
  std::lock_guard<std::mutex> lock(mu_);
  online_ = online;
  for (auto& [id, s] : streams_) s.stateDue = true;
  cv_.notify_all();
}

size_t LiveHub::subscribed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refs_.size();
}

void LiveHub::pump() {
  std::vector<host::PropValue> values;
  while (!stopping_) {
    const std::shared_ptr<EngineLink::Session> s = link_.session();
    if (s == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The limit of 100 ms lets the loop look again at stopping_ and at the link's current session.
    if (!s->client->waitForEvent(100)) {
      // A lost client answers at once: do not spin until the link notices.
      if (!s->client->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (const host::Message& m : s->client->drainEvents()) {
      if (!host::parseCovMessage(m, values)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      for (const host::PropValue& v : values) {
        const SlotKey k = slotKey(v.comp, v.slot);
        // A report can still arrive after the last stream has dropped the slot.
        if (refs_.count(k) == 0) continue;
        // Formatted once for all streams. This runs under mu_, so the formatter must not call hub
        // methods that lock it.
        const std::string text = format_ != nullptr ? format_(formatCtx_, v) : std::string();
        for (auto& [id, st] : streams_) {
          if (st.watched.count(k) == 0) continue;
          // A full queue keeps its older events and loses the new one.
          if (st.queue.size() >= MAX_QUEUED) {
            ++st.dropped;
            continue;
          }
          st.queue.push_back(text);
        }
      }
      cv_.notify_all();
    }
  }
}

}  // namespace vynweb
