/*
 * Shares one set of engine subscriptions among many page streams. setWatched compares a stream's
 * new slots with its old ones, counts in refs_ how many streams show each slot, and then sends the
 * subscribe and unsubscribe requests. The pump thread turns reports into text and queues them for
 * the streams that watch the slot, where take collects them. mu_ guards streams_ and refs_ and is
 * released before a request goes to the engine.
 */
#include "LiveHub.h"

#include <chrono>

namespace vynweb {

LiveHub::LiveHub(host::HostClient& client, host::EngineCalls& calls) : client_(client), calls_(calls) {
  pump_ = std::thread([this] { pump(); });
}

LiveHub::~LiveHub() {
  stopping_ = true;
  pump_.join();
}

uint64_t LiveHub::open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (streams_.size() >= MAX_STREAMS) return 0;
  const uint64_t id = nextId_++;
  streams_[id];
  return id;
}

void LiveHub::close(uint64_t stream) {
  std::string ignored;
  // Giving up the slots first lowers their counts; erasing alone would leave them subscribed.
  // setWatched locks mu_ itself, so the lock comes after it.
  setWatched(stream, {}, ignored);
  std::lock_guard<std::mutex> lock(mu_);
  streams_.erase(stream);
  cv_.notify_all();
}

std::string LiveHub::reg(uint8_t regType, const std::vector<SlotKey>& keys) {
  std::string error;
  size_t i = 0;
  while (i < keys.size()) {
    const uint16_t comp = static_cast<uint16_t>(keys[i] >> 8);
    std::vector<uint8_t> slots;
    // One request per component, at most 200 slots (the request's count
    // byte; 255 would mean every slot).
    for (; i < keys.size() && (keys[i] >> 8) == comp && slots.size() < 200; ++i) {
      slots.push_back(static_cast<uint8_t>(keys[i]));
    }
    const host::Outcome o = calls_.covRegister(regType, comp, slots);
    if (!o.ok() && error.empty()) {
      error = o.error != 0 ? std::string(core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error)))
                           : std::string(host::toString(o.result));
      error += " for component " + std::to_string(comp);
    }
  }
  return error;
}

bool LiveHub::setWatched(uint64_t stream, const std::set<SlotKey>& slots, std::string& error) {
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
      // Another stream's interest keeps the subscription: a count going from 2 to 1 stays, from 1
      // to 0 is dropped.
      if (slots.count(k) == 0 && --refs_[k] == 0) {
        refs_.erase(k);
        dropped.push_back(k);
      }
    }
    old = slots;
  }
  // The map's order groups the keys by component.
  error = reg(host::EngineCalls::COV_SUBSCRIBE, added);
  const std::string e = reg(host::EngineCalls::COV_UNSUBSCRIBE, dropped);
  if (error.empty()) error = e;
  return true;
}

bool LiveHub::take(uint64_t stream, int timeoutMs, std::vector<std::string>& events) {
  std::unique_lock<std::mutex> lock(mu_);
  auto has = [&] {
    auto at = streams_.find(stream);
    return at == streams_.end() || !at->second.queue.empty();
  };
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), has);
  auto at = streams_.find(stream);
  if (at == streams_.end()) return false;
  // The caller's old contents land in the queue and are cleared there. After a timeout `events` is
  // empty and the result still true.
  events.swap(at->second.queue);
  at->second.queue.clear();
  return true;
}

size_t LiveHub::subscribed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refs_.size();
}

void LiveHub::pump() {
  std::vector<host::PropValue> values;
  while (!stopping_) {
    if (!client_.waitForEvent(100)) continue;
    for (const host::Message& m : client_.drainEvents()) {
      if (!host::parseCovMessage(m, values)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      for (const host::PropValue& v : values) {
        const SlotKey k = slotKey(v.comp, v.slot);
        if (refs_.count(k) == 0) continue;
        // Called with mu_ held, so a formatter must not call back into the hub.
        const std::string text = format_ != nullptr ? format_(formatCtx_, v) : std::string();
        for (auto& [id, s] : streams_) {
          if (s.watched.count(k) == 0) continue;
          // A full queue loses the new report, not its oldest one.
          if (s.queue.size() >= MAX_QUEUED) {
            ++s.dropped;
            continue;
          }
          s.queue.push_back(text);
        }
      }
      cv_.notify_all();
    }
  }
}

}  // namespace vynweb
