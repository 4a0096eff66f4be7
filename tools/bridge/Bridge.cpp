#include "Bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <unordered_map>

#include "InFlight.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace bridge {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int QOS = 1;
// How long one turn of a loop waits before it looks at its stop flag.
constexpr int POLL_MS = 200;
// Commands waiting for the command thread; more are refused.
constexpr size_t MAX_QUEUED_COMMANDS = 256;
constexpr int REQUEST_TIMEOUT_MS = 5000;
// Requests in flight while the component tree is read. Fewer than the
// host library's width: on a large application, whose scans take much of
// each period, the engine answers no faster with more, and the walk of
// 10,000 components took a quarter longer with eight in flight than with
// four (bench_vynbridge_start).
constexpr int PARALLEL_REQUESTS = std::min(4, host::REQUESTS_IN_FLIGHT);
// The reader's read is issued anew at this period, so the bridge stays the
// device's waiting reader while other hosts come and go.
constexpr int REREAD_MS = 200;
// Engine-initiated messages kept between two turns of the report loop.
constexpr size_t MAX_EVENTS = 16384;
// The unsubscription on the way out waits at most this long per request.
constexpr int UNSUBSCRIBE_WAIT_MS = 1000;
// The longest wait for the broker's answer to a connection.
constexpr int CONNACK_WAIT_MS = 10000;
// How long the way out waits for the "offline" message to leave.
constexpr int CLOSE_WAIT_MS = 2000;
// The engine's answer to a request naming a component it does not have.
constexpr int UNKNOWN_COMPONENT = 1;

void log(const std::string& line) { std::cerr << "vynbridge: " << line << std::endl; }

// Meant for outcomes that are not ok. The transport result comes first, because without a reply
// there is no engine error to look at; if both are clear, the reply could not be parsed.
std::string outcomeText(const host::Outcome& o) {
  if (o.result != host::Result::OK) return host::toString(o.result);
  if (o.error != 0) return core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error));
  return "a reply that does not parse";
}

std::string controllerClientId(const BridgeConfig& c) { return "vynbridge-" + c.controller; }

}  // namespace

Bridge::Bridge(const BridgeConfig& config)
    : config_(config),
      stateTopic_(config.prefix + "/" + config.controller + "/state"),
      base_(config.prefix + "/" + config.controller + "/"),
      useV5_(config.mqtt5),
      tokenTopic_(base_ + "bridge") {
  uint8_t bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ static_cast<uint64_t>(getpid());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  char hex[17];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  token_ = hex;
}

Bridge::~Bridge() {
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    cmdStop_ = true;
  }
  cmdCv_.notify_all();
  if (cmdThread_.joinable()) cmdThread_.join();
  if (mosq_ != nullptr) {
    if (netThread_.joinable()) {
      closing_ = true;
      bool graceful = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (connected_) {
          mosquitto_publish(mosq_, nullptr, stateTopic_.c_str(), 7, "offline", QOS, true);
          mosquitto_disconnect(mosq_);
          graceful = true;
        }
      }
      const auto until = Clock::now() + milliseconds(CLOSE_WAIT_MS);
      while (graceful && !netDone_ && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
      netStop_ = true;
      netThread_.join();
    }
    mosquitto_destroy(mosq_);
  }
  mosquitto_lib_cleanup();
}

std::string Bridge::timeNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string Bridge::valuePart(const host::Value& v, const PublishedSlot& slot) {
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
  return m;
}

// ---- the broker ------------------------------------------------------------------

bool Bridge::start(std::string& error) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(controllerClientId(config_).c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  // The bridge's own network thread drives the client, and other threads
  // publish: the library must lock its queues.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, useV5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(mosq_, onConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, onDisconnect);
  mosquitto_message_callback_set(mosq_, onMessage);
  mosquitto_log_callback_set(mosq_, onLog);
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
    if (!checkFiles(config_, error)) return false;
    const int rc = mosquitto_tls_set(mosq_, config_.tlsCa.empty() ? nullptr : config_.tlsCa.c_str(), nullptr,
                                     config_.tlsCert.empty() ? nullptr : config_.tlsCert.c_str(),
                                     config_.tlsKey.empty() ? nullptr : config_.tlsKey.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("TLS files (tls_ca, tls_cert, tls_key): ") + mosquitto_strerror(rc);
      return false;
    }
  }
  netThread_ = std::thread([this] { networkLoop(); });
  if (!config_.command.empty()) cmdThread_ = std::thread([this] { commandLoop(); });
  return true;
}

// Connects, runs the connection until it ends and connects again after the
// back-off, whatever ended it: a refused or failed TCP connection, a TLS
// handshake that fails verification, a CONNACK refusal, a lost connection.
// Each reason is logged once until a connection works again.
void Bridge::networkLoop() {
  host::Backoff backoff(milliseconds(config_.backoffMinMs), milliseconds(config_.backoffMaxMs));
  const std::string where = config_.broker + ":" + std::to_string(config_.effectivePort());
  std::set<std::string> logged;  // the reasons logged since the last connection that worked
  while (!netStop_ && !closing_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessionWorked_ = false;
      takenOver_ = false;
      protocolRefused_ = false;
      connectRefusal_.clear();
      libError_.clear();
    }
    errno = 0;
    int rc = mosquitto_connect(mosq_, config_.broker.c_str(), config_.effectivePort(), config_.keepalive);
    int err = errno;
    bool unanswered = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      // A connection that the broker does not answer (no CONNACK) is given
      // up after the keep-alive or CONNACK_WAIT_MS, whichever is shorter.
      const auto deadline = Clock::now() + std::min(milliseconds(CONNACK_WAIT_MS), milliseconds(config_.keepalive * 1000));
      do {
        rc = mosquitto_loop(mosq_, POLL_MS, 1);
        if (rc == MOSQ_ERR_SUCCESS && Clock::now() > deadline) {
          std::lock_guard<std::mutex> lock(mu_);
          unanswered = !sessionWorked_;
        }
      } while (rc == MOSQ_ERR_SUCCESS && !unanswered && !netStop_);
      err = errno;
      if (unanswered) mosquitto_disconnect(mosq_);
    }
    if (netStop_ || closing_) break;
    bool worked, takenOver, protocolRefused;
    auto twinSeen = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return twinSeen_;
    };
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connected_ = false;
      worked = sessionWorked_;
      takenOver = takenOver_;
      protocolRefused = protocolRefused_;
      if (unanswered) {
        reason = "no answer to the connection within " + std::to_string(std::min(CONNACK_WAIT_MS, config_.keepalive * 1000) / 1000) + " s";
      } else if (takenOver) {
        reason = "the broker gave this bridge's session to another client with the id " + controllerClientId(config_) +
                 ": two bridges use the controller name \"" + config_.controller + "\"; each needs a name of its own";
      } else if (!connectRefusal_.empty()) {
        reason = "the broker refused the connection: " + connectRefusal_;
      } else if (rc == MOSQ_ERR_ERRNO) {
        reason = err != 0 ? std::strerror(err) : "the connection failed";
      } else if (rc == MOSQ_ERR_EAI) {
        reason = "the broker's name " + config_.broker + " does not resolve";
      } else {
        reason = mosquitto_strerror(rc);
      }
      if (!libError_.empty() && !takenOver && connectRefusal_.empty()) reason += " (" + libError_ + ")";
    }
    if (protocolRefused && useV5_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        useV5_ = false;
      }
      mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      log("the broker " + where + " does not speak MQTT 5: using MQTT 3.1.1, with which a retained command "
          "that arrives live cannot be told from a fresh one");
      continue;
    }
    if (worked && !takenOver && !twinSeen()) {
      // A connection that worked starts the back-off anew; one that another
      // client took over does not, so two bridges of one name slow down.
      backoff.reset();
      log("lost the broker " + where + " (" + reason + "); reconnecting, keeping the newest value of each slot meanwhile");
      logged.clear();
    } else if (logged.insert(reason).second) {
      log((worked ? "lost the broker " + where + ": " : "cannot connect to the broker " + where + ": ") + reason +
          "; trying again");
    }
    host::sleepUnlessStopped(backoff.next(), netStop_);
  }
  netDone_ = true;
}

void Bridge::onLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* b = static_cast<Bridge*>(self);
  std::lock_guard<std::mutex> lock(b->mu_);
  b->libError_ = text;
}

void Bridge::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* b = static_cast<Bridge*>(self);
  std::lock_guard<std::mutex> lock(b->mu_);
  if (rc != 0) {
    b->protocolRefused_ = rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION;
    b->connectRefusal_ = b->useV5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    return;
  }
  b->sessionWorked_ = true;
  b->connected_ = true;
  log("connected to " + b->config_.broker + ":" + std::to_string(b->config_.effectivePort()) +
      (b->useV5_ ? " (MQTT 5)" : " (MQTT 3.1.1)"));
  ++b->connections_;
  // The retained tokens the subscription brings come before this
  // connection's own, which replaces them.
  mosquitto_subscribe(b->mosq_, nullptr, b->tokenTopic_.c_str(), QOS);
  b->publishTopic(b->tokenTopic_, b->token_);
  b->subscribedDepths_.clear();
  b->subscribeCommands();
  b->publishAll();
}

void Bridge::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* b = static_cast<Bridge*>(self);
  std::lock_guard<std::mutex> lock(b->mu_);
  b->connected_ = false;
  if (b->useV5_ && rc == MQTT_RC_SESSION_TAKEN_OVER) b->takenOver_ = true;
}

void Bridge::subscribeCommands() {
  if (config_.command.empty() || !connected_ || table_ == nullptr) return;
  for (int depth : table_->depths()) {
    if (!subscribedDepths_.insert(depth).second) continue;
    std::string levels;
    for (int i = 0; i < depth; ++i) levels += "+/";
    for (const char* verb : {"set", "invoke"}) {
      const std::string topic = base_ + levels + verb;
      // With MQTT 5 the broker keeps the retain flag of a command it
      // forwards live, so that a retained command is always told apart.
      if (useV5_) {
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), QOS, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
      } else {
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), QOS);
      }
    }
  }
}

void Bridge::publishState() {
  const char* state = engineUp_ ? "online" : "offline";
  mosquitto_publish(mosq_, nullptr, stateTopic_.c_str(), static_cast<int>(std::strlen(state)), state, QOS, true);
}

void Bridge::publishTopic(const std::string& topic, const std::string& payload) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, true);
}

// REQUIRES: mu_ held.
void Bridge::publishAll() {
  publishState();
  for (const std::string& topic : toClear_) publishTopic(topic, "");
  toClear_.clear();
  for (auto& [topic, l] : latest_) {
    publishTopic(topic, l.message);
    l.pending = false;
  }
  if (replaced_ != 0) {
    log(std::to_string(replaced_) +
        " changes were dropped while the broker was away (a newer value of the same slot replaced them)");
    replaced_ = 0;
  }
}

// ---- the engine ------------------------------------------------------------------

namespace {

// COV_REG items (component id, slot id; 255 for every readable slot) of the
// table's subscriptions and of the App's slot `extraAppSlot` (when >= 0),
// in requests of at most MAX_COV_ITEMS items.
constexpr size_t MAX_COV_ITEMS = 255;

std::vector<std::vector<uint8_t>> covRequests(const SlotTable& table, uint8_t regType, int extraAppSlot) {
  std::map<uint16_t, std::vector<uint8_t>> subs = table.subscriptions();
  if (extraAppSlot >= 0) {
    auto it = subs.find(host::EngineCalls::APP_ID);
    if (it == subs.end()) {
      subs[host::EngineCalls::APP_ID] = {static_cast<uint8_t>(extraAppSlot)};
    } else if (!it->second.empty()) {
      it->second.push_back(static_cast<uint8_t>(extraAppSlot));
    }
  }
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
  for (const auto& [comp, slots] : subs) {
    if (slots.empty()) add(comp, core::wire::ALL_SLOTS);
    for (uint8_t slot : slots) add(comp, slot);
  }
  flush();
  return requests;
}

// Whether two reads of the tree found the same components under the same
// paths and types.
bool sameTree(const SlotTable& a, const SlotTable& b) {
  const auto& x = a.components();
  const auto& y = b.components();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].id != y[i].id || x[i].path != y[i].path || x[i].typeName != y[i].typeName) return false;
  }
  return true;
}

std::string treeChange(const SlotTable& before, const SlotTable& after) {
  std::unordered_map<uint16_t, const ComponentInfo*> old;
  for (const ComponentInfo& c : before.components()) old[c.id] = &c;
  size_t added = 0, changed = 0;
  for (const ComponentInfo& c : after.components()) {
    const auto it = old.find(c.id);
    if (it == old.end()) {
      ++added;
      continue;
    }
    if (it->second->path != c.path || it->second->typeName != c.typeName) ++changed;
    old.erase(it);
  }
  return std::to_string(added) + " components added, " + std::to_string(old.size()) + " removed, " +
         std::to_string(changed) + " renamed or replaced";
}

}  // namespace

bool Bridge::readTable(EngineSession& s, std::shared_ptr<SlotTable>& out, std::string& error) {
  auto t = std::make_shared<SlotTable>();
  if (!t->discover(*s.calls, *s.catalog, PARALLEL_REQUESTS, error)) return false;
  t->build(config_, t->components());
  countSlot_ = -1;
  for (const ComponentInfo& c : t->components()) {
    if (c.id != host::EngineCalls::APP_ID || c.type == nullptr) continue;
    for (const host::CatalogSlot& slot : c.type->slots) {
      if (slot.name == "componentCount" && !slot.isAction) countSlot_ = slot.id;
    }
  }
  out = std::move(t);
  return true;
}

// Takes `table` as the tree from now on: the retained topics of slots it
// no longer publishes are cleared (at once, or at the next connection), and
// command topics are subscribed at its depths.
void Bridge::useTable(std::shared_ptr<const SlotTable> table) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = latest_.begin(); it != latest_.end();) {
    if (table->isPublishedTopic(it->first)) {
      ++it;
      continue;
    }
    if (connected_) publishTopic(it->first, "");
    else toClear_.insert(it->first);
    it = latest_.erase(it);
  }
  for (const PublishedSlot& p : table->published()) toClear_.erase(p.topic);
  table_ = std::move(table);
  subscribeCommands();
}

// One request per 255 slots, one after the other: each subscription makes
// the engine send a full report at once, and requests in parallel would
// crowd those reports and the replies into the engine's small reply queue.
bool Bridge::subscribeEngine(EngineSession& s, const SlotTable& table, std::string& error, bool* componentGone) {
  for (const std::vector<uint8_t>& m : covRequests(table, host::EngineCalls::COV_SUBSCRIBE, countSlot_)) {
    host::Message reply;
    const host::Result r = s.client->request(m.data(), m.size(), reply, REQUEST_TIMEOUT_MS);
    if (r != host::Result::OK || reply.isError()) {
      if (componentGone != nullptr) *componentGone = r == host::Result::OK && reply.errorCode() == UNKNOWN_COMPONENT;
      error = std::string("subscribing the slots: ") +
              (r != host::Result::OK ? host::toString(r)
                                     : core::MsgErrorToStr::errorToString(static_cast<unsigned>(reply.errorCode())));
      return false;
    }
  }
  return true;
}

void Bridge::unsubscribeEngine(EngineSession& s, const SlotTable& table) {
  for (const std::vector<uint8_t>& m : covRequests(table, host::EngineCalls::COV_UNSUBSCRIBE, countSlot_)) {
    host::Message reply;
    if (s.client->request(m.data(), m.size(), reply, UNSUBSCRIBE_WAIT_MS) != host::Result::OK) return;
  }
}

EngineLink::Step Bridge::setUpSession(EngineSession& s, bool first, std::string& error) {
  std::shared_ptr<SlotTable> table;
  if (!readTable(s, table, error)) return EngineLink::Step::RETRY;
  if (table->published().empty() && first) {
    error = "no slot of the application matches a publish pattern";
    log(error);
    return EngineLink::Step::GIVE_UP;
  }
  s.client->drainEvents();
  knownCount_ = -1;
  useTable(table);
  if (!subscribeEngine(s, *table, error, nullptr)) return EngineLink::Step::RETRY;
  log(std::string(first ? "" : "the engine is back: ") + "publishing " + std::to_string(table->published().size()) +
      " slots of " + std::to_string(table->subscriptions().size()) + " components under " + base_);
  return EngineLink::Step::DONE;
}

bool Bridge::engineUp() {
  std::lock_guard<std::mutex> lock(mu_);
  return engineUp_;
}

void Bridge::setEngineUp(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  engineUp_ = up;
  if (connected_) publishState();
}

void Bridge::takeReports(EngineSession& s) {
  std::vector<host::PropValue> values;
  const std::string now = timeNow();
  for (const host::Message& m : s.client->drainEvents()) {
    if (!host::parseCovMessage(m, values)) continue;
    std::lock_guard<std::mutex> lock(mu_);
    for (const host::PropValue& p : values) {
      if (p.comp == host::EngineCalls::APP_ID && p.slot == countSlot_) {
        if (knownCount_ >= 0 && p.value.i != knownCount_) checkNow_ = true;
        knownCount_ = p.value.i;
      }
      const int i = table_->publishedIndex(p.comp, p.slot);
      if (i < 0) continue;
      const PublishedSlot& slot = table_->published()[i];
      std::string value = valuePart(p.value, slot);
      Latest& l = latest_[slot.topic];
      // A renewed subscription reports every slot again: only what
      // differs from the last published value goes out.
      if (l.value == value) continue;
      l.value = std::move(value);
      l.message = l.value + ",\"time\":\"" + now + "\"}";
      if (connected_) {
        publishTopic(slot.topic, l.message);
      } else {
        if (l.pending) ++replaced_;
        l.pending = true;
      }
    }
  }
}

// Reads the tree again, takes it when it changed and renews the
// subscriptions; an application restarted inside the engine left the
// bridge with none.
void Bridge::check(EngineSession& s) {
  std::shared_ptr<SlotTable> table;
  std::string error;
  if (!readTable(s, table, error)) {
    // An engine that keeps its device but does not answer (its application
    // quit) is as good as away.
    if (s.client->connected() && engineUp()) {
      log(error + "; \"offline\" on " + stateTopic_ + " until the engine answers again");
      setEngineUp(false);
    }
    return;
  }
  if (!engineUp()) {
    log("the engine answers again");
    setEngineUp(true);
  }
  if (!sameTree(*table_, *table)) {
    log("the application changed: " + treeChange(*table_, *table) + "; publishing " +
        std::to_string(table->published().size()) + " slots");
    useTable(table);
  }
  bool gone = false;
  if (!subscribeEngine(s, *table_, error, &gone)) {
    // A component removed between the read and the subscription: read
    // the tree again at once.
    if (gone) checkNow_ = true;
    else if (s.client->connected()) log(error + "; trying again at the next check");
  }
}

int Bridge::run(const std::atomic<bool>& stop) {
  host::HostClient::Options options;
  options.rereadMs = REREAD_MS;
  options.maxEvents = MAX_EVENTS;
  EngineLink link(config_.device, options, REQUEST_TIMEOUT_MS,
                  host::Backoff(milliseconds(config_.backoffMinMs), milliseconds(config_.backoffMaxMs)), log);
  bool first = true;
  log("reading the catalog and the component tree of " + config_.device);
  while (!stop) {
    bool gaveUp = false;
    std::shared_ptr<EngineSession> s = link.connect(stop, [&](EngineSession& es, std::string& error) {
      const EngineLink::Step step = setUpSession(es, first, error);
      gaveUp = step == EngineLink::Step::GIVE_UP;
      return step;
    });
    if (s == nullptr) return gaveUp ? 2 : 0;
    first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_ = s;
    }
    setEngineUp(true);
    uint64_t droppedEvents = s->client->stats().droppedEvents;
    auto nextCheck = Clock::now() + milliseconds(config_.engineCheckMs);
    while (!stop) {
      if (s->client->waitForEvent(POLL_MS)) takeReports(*s);
      if (!s->client->connected()) break;
      if (checkNow_ || Clock::now() >= nextCheck) {
        checkNow_ = false;
        check(*s);
        nextCheck = Clock::now() + milliseconds(config_.engineCheckMs);
      }
      const uint64_t dropped = s->client->stats().droppedEvents;
      if (dropped != droppedEvents) {
        log(std::to_string(dropped - droppedEvents) + " reports of the engine were lost (the bridge fell behind)");
        droppedEvents = dropped;
      }
    }
    if (stop) {
      if (s->client->connected()) unsubscribeEngine(*s, *table_);
      break;
    }
    log(std::string("lost the engine's device (") +
        (s->client->lostErrno() == 0 ? std::string("the engine closed it") : std::strerror(s->client->lostErrno())) +
        "); \"offline\" on " + stateTopic_ + " until it is back");
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_.reset();
    }
    setEngineUp(false);
  }
  return 0;
}

// ---- commands ------------------------------------------------------------------

void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* b = static_cast<Bridge*>(self);
  PendingCommand c;
  c.topic = m->topic != nullptr ? m->topic : "";
  if (m->payload != nullptr && m->payloadlen > 0) c.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  c.retained = m->retain;
  if (c.topic == b->tokenTopic_) {
    std::lock_guard<std::mutex> lock(b->mu_);
    // A retained token at the first connection may be this bridge's
    // own from its last run; after that, and live, another one's.
    if (c.payload.empty() || c.payload == b->token_ || (c.retained && b->connections_ < 2)) return;
    if (!b->twinSeen_) {
      log("another bridge connects with the controller name \"" + b->config_.controller + "\" (client id " +
          controllerClientId(b->config_) + "): two bridges use the controller name \"" + b->config_.controller +
          "\", and the broker hands the session from one to the other; each needs a name of its own");
    }
    b->twinSeen_ = true;
    return;
  }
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
      // A stop goes before waiting commands: what is still queued is not carried out.
      if (cmdStop_) return;
      c = std::move(commands_.front());
      commands_.pop_front();
    }
    // Called without the lock, so that the network thread can go on queueing while the engine
    // takes its time.
    handleCommand(c.topic, c.payload, c.retained);
  }
}

// An empty error means success. idJson is inserted unquoted, so it must be JSON already: id 7
// gives {"ok":true,"id":7}. Replies are not retained, as they concern only the command just sent.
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
  std::shared_ptr<const SlotTable> table;
  std::shared_ptr<EngineSession> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    table = table_;
    session = session_;
  }
  if (topic.compare(0, base_.size(), base_) != 0) return;
  if (table != nullptr && table->isPublishedTopic(topic)) return;
  const size_t verbAt = topic.rfind('/');
  const std::string verb = topic.substr(verbAt + 1);
  const bool invoke = verb == "invoke";
  if (!invoke && verb != "set") return;
  const std::string key = topic.substr(base_.size(), verbAt - base_.size());

  const CommandSlot* slot = table != nullptr ? table->commandSlot(key) : nullptr;
  Command cmd;
  std::string error;
  if (slot != nullptr && slot->allowed && slot->readOnly.empty()) {
    if (!parseCommandPayload(payload, slot->target, cmd, error)) {
      reply(topic, cmd.idJson, error);
      return;
    }
  }
  if (retained) return reply(topic, cmd.idJson, "a retained command is not taken (publish it without retain)");
  if (session == nullptr) return reply(topic, cmd.idJson, "the engine is away; the bridge is reconnecting");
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
  const host::Outcome o = invoke ? session->calls->invoke(slot->comp, slot->slot, cmd.value)
                                 : session->calls->write(slot->comp, slot->slot, cmd.value);
  if (!o.ok()) return reply(topic, cmd.idJson, "the engine answered " + outcomeText(o));
  reply(topic, cmd.idJson, "");
}

}  // namespace bridge
