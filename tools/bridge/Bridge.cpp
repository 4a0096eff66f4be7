#include "Bridge.h"

#include <mosquitto.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "ValueText.h"
#include "comm/WireMsg.h"

namespace bridge {

namespace {

constexpr int QOS = 1;
// How often the report loop looks at the stop request while no report comes.
constexpr int POLL_MS = 200;
// Reconnection back-off: from 1 s, doubling, up to 30 s.
constexpr unsigned RECONNECT_MIN_S = 1;
constexpr unsigned RECONNECT_MAX_S = 30;
// Commands waiting for the command thread; more are refused.
constexpr size_t MAX_QUEUED_COMMANDS = 256;
constexpr int REQUEST_TIMEOUT_MS = 5000;
// Subscriptions that may fail (an engine busy with other hosts) before the
// bridge gives up.
constexpr int SUBSCRIBE_TRIES = 3;
// The unsubscription on the way out waits at most this long per request.
constexpr int UNSUBSCRIBE_WAIT_MS = 1000;

void log(const std::string& line) { std::cerr << "vynbridge: " << line << std::endl; }

std::string outcomeText(const host::Outcome& o) {
  if (o.result != host::Result::OK) return host::toString(o.result);
  if (o.error != 0) return core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error));
  return "a reply that does not parse";
}

}  // namespace

Bridge::Bridge(const BridgeConfig& config, host::HostClient& client, host::EngineCalls& calls, const SlotTable& table)
    : config_(config),
      client_(client),
      calls_(calls),
      table_(table),
      stateTopic_(config.prefix + "/" + config.controller + "/state"),
      base_(config.prefix + "/" + config.controller + "/"),
      latest_(table.published().size()),
      pending_(table.published().size(), false) {}

Bridge::~Bridge() {
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    cmdStop_ = true;
  }
  cmdCv_.notify_all();
  if (cmdThread_.joinable()) cmdThread_.join();
  if (mosq_ != nullptr) {
    if (loopStarted_) {
      mosquitto_publish(mosq_, nullptr, stateTopic_.c_str(), 7, "offline", QOS, true);
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
  }
  mosquitto_lib_cleanup();
}

std::string Bridge::timeNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string Bridge::valueMessage(const host::Value& v, const PublishedSlot& slot, const std::string& timeText) {
  std::string m = "{\"value\":" + vynctl::jsonValue(v, slot.isText);
  if (host::Value::isStatusType(v.typeId)) {
    m += ",\"status\":[";
    bool first = true;
    for (const std::string& name : vynctl::statusNames(v.status)) {
      m += (first ? "" : ",") + vynctl::jsonString(name);
      first = false;
    }
    m += "]";
  }
  if (!slot.unitJson.empty()) m += ",\"unit\":" + slot.unitJson;
  m += ",\"time\":\"" + timeText + "\"}";
  return m;
}

bool Bridge::start(std::string& error) {
  mosquitto_lib_init();
  const std::string id = "vynbridge-" + config_.controller;
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, onConnect);
  mosquitto_disconnect_callback_set(mosq_, onDisconnect);
  mosquitto_message_callback_set(mosq_, onMessage);
  mosquitto_reconnect_delay_set(mosq_, RECONNECT_MIN_S, RECONNECT_MAX_S, true);
  if (mosquitto_will_set(mosq_, stateTopic_.c_str(), 7, "offline", QOS, true) != MOSQ_ERR_SUCCESS) {
    error = "cannot set the last will on " + stateTopic_;
    return false;
  }
  if (!config_.user.empty()) {
    std::string password;
    if (!config_.passwordFile.empty() && !readPassword(config_.passwordFile, password, error)) return false;
    const int rc = mosquitto_username_pw_set(mosq_, config_.user.c_str(),
                                             config_.passwordFile.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("user: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (config_.tls()) {
    const int rc = mosquitto_tls_set(mosq_, config_.tlsCa.empty() ? nullptr : config_.tlsCa.c_str(), nullptr,
                                     config_.tlsCert.empty() ? nullptr : config_.tlsCert.c_str(),
                                     config_.tlsKey.empty() ? nullptr : config_.tlsKey.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("TLS files: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  const int rc = mosquitto_connect_async(mosq_, config_.broker.c_str(), config_.effectivePort(), config_.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The loop thread keeps trying with its back-off.
    log("cannot reach the broker " + config_.broker + ":" + std::to_string(config_.effectivePort()) + " (" +
        (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))) +
        "); trying again");
  }
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    error = "cannot start the MQTT network thread";
    return false;
  }
  loopStarted_ = true;
  if (!config_.command.empty()) cmdThread_ = std::thread([this] { commandLoop(); });
  return true;
}

void Bridge::onConnect(mosquitto* mosq, void* self, int rc) {
  auto* b = static_cast<Bridge*>(self);
  if (rc != 0) {
    log(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  log("connected to " + b->config_.broker + ":" + std::to_string(b->config_.effectivePort()));
  if (!b->config_.command.empty()) {
    for (int depth : b->table_.depths()) {
      std::string levels;
      for (int i = 0; i < depth; ++i) levels += "+/";
      for (const char* verb : {"set", "invoke"}) {
        const std::string topic = b->base_ + levels + verb;
        mosquitto_subscribe(mosq, nullptr, topic.c_str(), QOS);
      }
    }
  }
  b->publishAll();
}

void Bridge::onDisconnect(mosquitto*, void* self, int rc) {
  auto* b = static_cast<Bridge*>(self);
  std::lock_guard<std::mutex> lock(b->mu_);
  b->connected_ = false;
  if (rc != 0 && !b->lostLogged_) {
    log(std::string("lost the broker (") + mosquitto_strerror(rc) +
        "); reconnecting, keeping the newest value of each slot meanwhile");
    b->lostLogged_ = true;
  }
}

void Bridge::publishAll() {
  std::lock_guard<std::mutex> lock(mu_);
  connected_ = true;
  lostLogged_ = false;
  mosquitto_publish(mosq_, nullptr, stateTopic_.c_str(), 6, "online", QOS, true);
  for (size_t i = 0; i < latest_.size(); ++i) {
    if (!latest_[i].empty()) publishSlot(i);
    pending_[i] = false;
  }
  if (replaced_ != 0) {
    log(std::to_string(replaced_) +
        " changes were dropped while the broker was away (a newer value of the same slot replaced them)");
    replaced_ = 0;
  }
}

void Bridge::publishSlot(size_t i) {
  const std::string& topic = table_.published()[i].topic;
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(latest_[i].size()), latest_[i].data(), QOS,
                    true);
}

namespace {

// COV_REG items (component id, slot id; 255 for every readable slot) of the
// table's subscriptions, in requests of at most MAX_ITEMS items.
constexpr size_t MAX_COV_ITEMS = 255;

std::vector<std::vector<uint8_t>> covRequests(const SlotTable& table, uint8_t regType) {
  std::vector<std::vector<uint8_t>> requests;
  std::vector<uint8_t> items;
  size_t count = 0;
  auto flush = [&] {
    if (count == 0) return;
    std::vector<uint8_t> m{1, static_cast<uint8_t>(core::MsgType::COV_REG), 0, regType, static_cast<uint8_t>(count)};
    m.insert(m.end(), items.begin(), items.end());
    requests.push_back(std::move(m));
    items.clear();
    count = 0;
  };
  auto add = [&](uint16_t comp, uint8_t slot) {
    items.insert(items.end(), {static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot});
    if (++count == MAX_COV_ITEMS) flush();
  };
  for (const auto& [comp, slots] : table.subscriptions()) {
    if (slots.empty()) add(comp, core::wire::ALL_SLOTS);
    for (uint8_t slot : slots) add(comp, slot);
  }
  flush();
  return requests;
}

}  // namespace

// One request per 255 slots, one after the other: each subscription makes
// the engine send a full report at once, and requests in parallel would
// crowd those reports and the replies into the engine's small reply queue.
bool Bridge::subscribeEngine(std::string& error) {
  for (const std::vector<uint8_t>& m : covRequests(table_, host::EngineCalls::COV_SUBSCRIBE)) {
    host::Message reply;
    const host::Result r = client_.request(m.data(), m.size(), reply, REQUEST_TIMEOUT_MS);
    if (r != host::Result::OK || reply.isError()) {
      error = std::string("subscribing the slots: ") +
              (r != host::Result::OK ? host::toString(r)
                                     : core::MsgErrorToStr::errorToString(static_cast<unsigned>(reply.errorCode())));
      return false;
    }
  }
  return true;
}

void Bridge::unsubscribeEngine() {
  for (const std::vector<uint8_t>& m : covRequests(table_, host::EngineCalls::COV_UNSUBSCRIBE)) {
    host::Message reply;
    if (client_.request(m.data(), m.size(), reply, UNSUBSCRIBE_WAIT_MS) != host::Result::OK) return;
  }
}

int Bridge::run(const std::atomic<bool>& stop) {
  client_.drainEvents();
  std::string error;
  for (int attempt = 1; !subscribeEngine(error); ++attempt) {
    log(error + (attempt < SUBSCRIBE_TRIES ? "; trying again" : ""));
    if (attempt == SUBSCRIBE_TRIES || stop) {
      unsubscribeEngine();
      return 1;
    }
    error.clear();
  }
  log("publishing " + std::to_string(table_.published().size()) + " slots of " +
      std::to_string(table_.subscriptions().size()) + " components under " + base_);
  std::vector<host::PropValue> values;
  uint64_t droppedEvents = 0;
  int code = 0;
  while (!stop) {
    if (!client_.waitForEvent(POLL_MS)) {
      if (!client_.connected()) {
        log(std::string("lost the engine's device (") + std::strerror(client_.lostErrno()) + ")");
        code = 1;
        break;
      }
      continue;
    }
    const std::string now = timeNow();
    for (const host::Message& m : client_.drainEvents()) {
      if (!host::parseCovMessage(m, values)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      for (const host::PropValue& p : values) {
        const int i = table_.publishedIndex(p.comp, p.slot);
        if (i < 0) continue;
        latest_[i] = valueMessage(p.value, table_.published()[i], now);
        if (connected_) {
          publishSlot(static_cast<size_t>(i));
        } else {
          if (pending_[i]) ++replaced_;
          pending_[i] = true;
        }
      }
    }
    const uint64_t dropped = client_.stats().droppedEvents;
    if (dropped != droppedEvents) {
      log(std::to_string(dropped - droppedEvents) + " reports of the engine were lost (the bridge fell behind)");
      droppedEvents = dropped;
    }
  }
  if (code == 0) unsubscribeEngine();
  return code;
}

// ---- commands ------------------------------------------------------------------

void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* b = static_cast<Bridge*>(self);
  PendingCommand c;
  c.topic = m->topic != nullptr ? m->topic : "";
  if (m->payload != nullptr && m->payloadlen > 0) c.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  c.retained = m->retain;
  {
    std::lock_guard<std::mutex> lock(b->cmdMu_);
    if (b->commands_.size() >= MAX_QUEUED_COMMANDS) {
      if (b->commandsDropped_++ == 0) log("commands arrive faster than the engine takes them; refusing some");
      b->reply(c.topic, "", "too many commands waiting");
      return;
    }
    b->commands_.push_back(std::move(c));
  }
  b->cmdCv_.notify_one();
}

void Bridge::commandLoop() {
  for (;;) {
    PendingCommand c;
    {
      std::unique_lock<std::mutex> lock(cmdMu_);
      cmdCv_.wait(lock, [this] { return cmdStop_ || !commands_.empty(); });
      if (cmdStop_) return;
      c = std::move(commands_.front());
      commands_.pop_front();
    }
    handleCommand(c.topic, c.payload, c.retained);
  }
}

void Bridge::reply(const std::string& topic, const std::string& idJson, const std::string& error) {
  std::string m = std::string("{\"ok\":") + (error.empty() ? "true" : "false");
  if (!idJson.empty()) m += ",\"id\":" + idJson;
  if (!error.empty()) m += ",\"error\":" + vynctl::jsonString(error);
  m += "}";
  const std::string replyTopic = topic + "/reply";
  mosquitto_publish(mosq_, nullptr, replyTopic.c_str(), static_cast<int>(m.size()), m.data(), QOS, false);
  if (!error.empty()) log("refused the command on " + vynctl::validUtf8(topic) + ": " + error);
}

void Bridge::handleCommand(const std::string& topic, const std::string& payload, bool retained) {
  if (topic.compare(0, base_.size(), base_) != 0 || table_.isPublishedTopic(topic)) return;
  const size_t verbAt = topic.rfind('/');
  const std::string verb = topic.substr(verbAt + 1);
  const bool invoke = verb == "invoke";
  if (!invoke && verb != "set") return;
  const std::string key = topic.substr(base_.size(), verbAt - base_.size());

  const CommandSlot* slot = table_.commandSlot(key);
  Command cmd;
  std::string error;
  if (slot != nullptr && slot->allowed && slot->readOnly.empty()) {
    if (!parseCommandPayload(payload, slot->target, cmd, error)) {
      reply(topic, cmd.idJson, error);
      return;
    }
  }
  if (retained) return reply(topic, cmd.idJson, "a retained command is not taken (publish it without retain)");
  if (slot == nullptr) return reply(topic, cmd.idJson, "no slot " + key + " in the application");
  if (!slot->allowed) return reply(topic, cmd.idJson, "commands to " + key + " are not allowed by the configuration");
  if (!slot->readOnly.empty()) {
    return reply(topic, cmd.idJson,
                 key + " is " + slot->readOnly + (slot->readOnly == "an output" ? ": the component sets it itself" : "") +
                     ", so it takes no command");
  }
  if (invoke != slot->isAction) {
    return reply(topic, cmd.idJson,
                 invoke ? key + " is not an action; use /set" : key + " is an action; use /invoke");
  }
  const host::Outcome o = invoke ? calls_.invoke(slot->comp, slot->slot, cmd.value)
                                 : calls_.write(slot->comp, slot->slot, cmd.value);
  if (!o.ok()) return reply(topic, cmd.idJson, "the engine answered " + outcomeText(o));
  reply(topic, cmd.idJson, "");
}

}  // namespace bridge
