// vynbridge's run: the engine's change-of-value reports published to an
// MQTT broker, and commands from the broker carried to the engine.
//
// Publishing: every published slot is subscribed with COV_REG; each report
// becomes a retained JSON message (QoS 1) on the slot's topic:
//   {"value":21.5,"status":["fault"],"unit":"second","time":"2026-12-21T06:50:18.123Z"}
// ("status" for status types only, [] when none is set; "unit" when the
// catalog names one). The latest message of every slot is kept; while the
// broker is away nothing is sent, and on every (re)connect the state
// message (retained, on <prefix>/<controller>/state) is followed by the
// latest message of every slot, so a broker that restarted without its
// retained store gets them all back. Changes that a newer value of the
// same slot replaced while the broker was away are counted and logged once
// at the reconnection. The last will is "offline" on the state topic.
//
// The state says "online" while the bridge reaches both the broker and the
// engine, and "offline" while the engine is away or does not answer a
// look at its tree (its application quit): the bridge then opens the
// device again with its back-off, reads the tree anew and subscribes again.
// Every engine_check period it reads the tree again and renews its
// subscriptions (an application restart inside the engine drops them
// without a word to the hosts; renewing makes the engine report every slot
// again, and only values that differ from the last published go out); a
// change of the App's componentCount reads the tree at once. Components
// that appear and match a pattern are published; the retained topics of
// slots that are no longer published (their component removed or renamed)
// are cleared with an empty retained message.
//
// Commands: with command patterns configured, "<prefix>/<controller>/+/.../set"
// and ".../invoke" are subscribed at each depth the tree has. A command
// names a slot (set) or an action (invoke) by its topic; it is carried out
// only when a command pattern allows it, and its result is published (not
// retained) on the command's topic followed by "/reply":
//   {"ok":true,"id":...}   or   {"ok":false,"id":...,"error":"..."}
// A retained command is refused (it would run again at every connection).
// With MQTT 5 the command topics are subscribed with "retain as
// published", so a retained command is told apart even when it arrives
// live; MQTT 3.1.1 clears the flag on live delivery and only a command the
// broker had stored is refused.
//
// Two bridges must not share a controller name: each publishes a random
// token on <prefix>/<controller>/bridge, and a token that is not its own
// makes it say so in the log (the broker gives the session of the shared
// client id to one and the other in turn).
//
// Threads: the caller's thread runs the engine loop (reports, the periodic
// check, reconnecting to the engine); a network thread of the bridge's own
// drives libmosquitto and reconnects to the broker with the back-off; a
// command thread carries out commands one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "EngineLink.h"
#include "HostProtocol.h"
#include "SlotTable.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace bridge {

class Bridge final {
 public:
  explicit Bridge(const BridgeConfig& config);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sets up the MQTT client and starts connecting. True, or false with a
  // reason (a TLS file that cannot be read, ...).
  bool start(std::string& error);
  // Connects to the engine and publishes its reports until `stop` is set.
  // 0 after a stop, 2 when no slot matches a publish pattern at the first
  // connection.
  int run(const std::atomic<bool>& stop);

  // The JSON message of one value without its time: {"value":...[,"status":..][,"unit":..]
  static std::string valuePart(const host::Value& v, const PublishedSlot& slot);
  // Now in UTC as 2026-12-21T06:50:18.123Z.
  static std::string timeNow();

 private:
  // ---- broker
  static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
  static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void onLog(mosquitto*, void* self, int level, const char* text);
  void networkLoop();
  void subscribeCommands();  // REQUIRES: mu_ held
  void publishAll();
  void publishState();  // REQUIRES: mu_ held
  void publishTopic(const std::string& topic, const std::string& payload);

  // ---- engine
  EngineLink::Step setUpSession(EngineSession& s, bool first, std::string& error);
  bool readTable(EngineSession& s, std::shared_ptr<SlotTable>& out, std::string& error);
  void useTable(std::shared_ptr<const SlotTable> table);
  bool subscribeEngine(EngineSession& s, const SlotTable& table, std::string& error, bool* componentGone);
  void unsubscribeEngine(EngineSession& s, const SlotTable& table);
  void takeReports(EngineSession& s);
  void check(EngineSession& s);
  void setEngineUp(bool up);
  bool engineUp();

  // ---- commands
  void commandLoop();
  void handleCommand(const std::string& topic, const std::string& payload, bool retained);
  void reply(const std::string& topic, const std::string& idJson, const std::string& error);

  const BridgeConfig& config_;
  const std::string stateTopic_;
  const std::string base_;  // <prefix>/<controller>/
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> netStop_{false};  // ends the network thread at once
  std::atomic<bool> closing_{false};  // the network thread ends when its connection does
  std::atomic<bool> netDone_{false};
  std::thread netThread_;

  std::mutex mu_;  // guards everything below up to the command queue
  struct Latest {
    std::string message;  // the whole message, time included
    std::string value;    // valuePart of it, to tell a repeated report
    bool pending = false;  // changed while the broker was away
  };
  std::map<std::string, Latest> latest_;       // by topic, the published slots that were reported
  std::set<std::string> toClear_;              // topics to clear at the next connection
  std::shared_ptr<const SlotTable> table_;     // the tree as last read
  std::shared_ptr<EngineSession> session_;     // null while the engine is away
  std::set<int> subscribedDepths_;             // command topic depths subscribed in this connection
  uint64_t replaced_ = 0;  // pending changes replaced by a newer value of the same slot
  bool connected_ = false;
  bool engineUp_ = false;
  bool sessionWorked_ = false;     // this connection got its CONNACK
  bool takenOver_ = false;         // this connection ended by a takeover
  bool protocolRefused_ = false;   // the broker refused this connection's protocol version
  std::string connectRefusal_;     // why the broker refused this connection
  std::string libError_;           // libmosquitto's last error line (OpenSSL's reasons)
  bool useV5_ = true;
  // Two bridges of one controller name share the client id, and the broker
  // hands the session from one to the other without a word that both
  // protocols carry. Each bridge therefore publishes a random token of its
  // own, retained, on <prefix>/<controller>/bridge at every connection: a
  // token of another one, live, or retained at a later connection than the
  // first, names the twin.
  std::string token_;
  std::string tokenTopic_;
  uint64_t connections_ = 0;
  bool twinSeen_ = false;

  // ---- engine loop state (its thread only)
  int countSlot_ = -1;         // the App's componentCount slot id, -1 when unknown
  int64_t knownCount_ = -1;    // its last reported value
  bool checkNow_ = false;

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
