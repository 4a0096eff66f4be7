// vynbridge's run: the engine's change-of-value reports published to an
// MQTT broker, and commands from the broker carried to the engine.
//
// Publishing: every published slot is subscribed with COV_REG; each report
// becomes a retained JSON message (QoS 1) on the slot's topic:
//   {"value":21.5,"status":["fault"],"unit":"second","time":"2026-12-21T06:50:18.123Z"}
// ("status" for status types only, [] when none is set; "unit" when the
// catalog names one). The latest message of every slot is kept; while the
// broker is away nothing is sent, and on every (re)connect the birth
// message ("online", retained, on <prefix>/<controller>/state) is followed
// by the latest message of every slot, so a broker that restarted without
// its retained store gets them all back. Changes that a newer value of the
// same slot replaced while the broker was away are counted and logged once
// at the reconnection. The last will is "offline" on the same topic.
//
// Commands: with command patterns configured, "<prefix>/<controller>/+/.../set"
// and ".../invoke" are subscribed at each depth the tree has. A command
// names a slot (set) or an action (invoke) by its topic; it is carried out
// only when a command pattern allows it, and its result is published (not
// retained) on the command's topic followed by "/reply":
//   {"ok":true,"id":...}   or   {"ok":false,"id":...,"error":"..."}
// A retained command is refused (it would run again at every connection).
//
// Threads: the caller's thread runs the report loop; libmosquitto's loop
// thread does the network and the reconnections (back-off from 1 s up to
// 30 s); a command thread carries out commands one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "SlotTable.h"

struct mosquitto;
struct mosquitto_message;

namespace bridge {

class Bridge final {
 public:
  // REQUIRES: client, calls and table outlive the bridge.
  Bridge(const BridgeConfig& config, host::HostClient& client, host::EngineCalls& calls, const SlotTable& table);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sets up the MQTT client and starts connecting. True, or false with a
  // reason (bad TLS files, an unreadable password file, ...).
  bool start(std::string& error);
  // Subscribes the slots and publishes their reports until `stop` is set or
  // the engine is gone. 0 after a stop, 1 when the engine was lost or the
  // subscription failed.
  int run(const std::atomic<bool>& stop);

  // The JSON message of one value.
  static std::string valueMessage(const host::Value& v, const PublishedSlot& slot, const std::string& timeText);
  // Now in UTC as 2026-12-21T06:50:18.123Z.
  static std::string timeNow();

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);

  void publishAll();
  void publishSlot(size_t index);
  void commandLoop();
  void handleCommand(const std::string& topic, const std::string& payload, bool retained);
  void reply(const std::string& topic, const std::string& idJson, const std::string& error);
  bool subscribeEngine(std::string& error);
  void unsubscribeEngine();

  const BridgeConfig& config_;
  host::HostClient& client_;
  host::EngineCalls& calls_;
  const SlotTable& table_;
  std::string stateTopic_;
  std::string base_;  // <prefix>/<controller>/
  mosquitto* mosq_ = nullptr;
  bool loopStarted_ = false;

  std::mutex mu_;  // guards latest_, replaced_, connected_ transitions with publishing
  std::vector<std::string> latest_;  // per published slot: its latest message, empty before the first report
  std::vector<bool> pending_;        // changed while the broker was away
  uint64_t replaced_ = 0;            // pending changes replaced by a newer value of the same slot
  bool connected_ = false;
  std::atomic<bool> reconnected_{false};
  bool lostLogged_ = false;

  std::mutex cmdMu_;
  std::condition_variable cmdCv_;
  struct PendingCommand {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  std::deque<PendingCommand> commands_;
  uint64_t commandsDropped_ = 0;
  bool cmdStop_ = false;
  std::thread cmdThread_;
};

}  // namespace bridge
