// A real mosquitto broker for the bridge's tests, on a free loopback port,
// with its configuration in a directory of the test's; and a subscriber on
// it (libmosquitto) that keeps every message it receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vyntest {

class MqttBroker final {
 public:
  // The mosquitto binary, or empty when it is not installed.
  static std::string binary();

  // Chooses the port; start() runs the broker.
  explicit MqttBroker(std::string dir);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Starts the broker (again, on the same port) and waits until it takes
  // connections. False with error() when it does not.
  bool start();
  // From the next start on, the listener speaks TLS with this certificate
  // and key (files the broker's user can read).
  void useTls(const std::string& certFile, const std::string& keyFile) {
    tlsCert_ = certFile;
    tlsKey_ = keyFile;
  }
  // Ends the broker (SIGTERM) and waits for it; it keeps nothing on disk.
  void stop();
  int port() const { return port_; }
  // What the broker logged so far: errors, warnings, connections and
  // disconnections, and every subscription ("<client id> <qos> <topic filter>").
  std::string log() const;
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
  std::string tlsCert_, tlsKey_;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at;  // when it arrived
};

class MqttSubscriber final {
 public:
  // Connects to the broker on loopback and subscribes to `filter`, with
  // the client id `clientId` (empty: one the library makes up).
  MqttSubscriber(int port, const std::string& filter, const std::string& clientId = "");
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  bool ok() const { return ok_; }
  // Waits until `done` holds over what was received (called under the
  // lock, at every message); false at the deadline.
  bool waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
               std::chrono::milliseconds timeout);
  // The payload last received on `topic`, or empty.
  std::string last(const std::string& topic);
  std::vector<MqttMessage> messages();
  // Publishes one message (QoS 1).
  bool publish(const std::string& topic, const std::string& payload, bool retain = false);

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void onConnect(mosquitto*, void* self, int rc);

  mosquitto* mosq_ = nullptr;
  std::string filter_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MqttMessage> messages_;
  std::map<std::string, std::string> last_;
  bool subscribed_ = false;
};

}  // namespace vyntest
