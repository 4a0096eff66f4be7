#include "MqttBroker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace vyntest {

namespace {

using Clock = std::chrono::steady_clock;

// Binds to port 0, so the kernel picks an unused port, and reads the choice back with getsockname.
// The socket is closed again for the broker to bind that port; 0 means that no port was found.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Probes with one real connection, closed at once; a refused connection means the broker does not
// listen yet.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct LibInit {
  LibInit() { mosquitto_lib_init(); }
};

}  // namespace

std::string MqttBroker::binary() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

MqttBroker::MqttBroker(std::string dir) : dir_(std::move(dir)), port_(freePort()) {}

MqttBroker::~MqttBroker() { stop(); }

bool MqttBroker::start() {
  const std::string conf = dir_ + "/mosquitto.conf";
  {
    std::ofstream out(conf);
    // The tests' subscribers must see every change of bursts of thousands of
    // slots (a round of new values right after the first full report), even
    // when a loaded machine makes them slow to acknowledge: above its default
    // of 1,000 queued messages per client the broker would drop the newest.
    out << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "max_queued_messages 100000\n";
    if (!tlsCert_.empty()) out << "certfile " << tlsCert_ << "\nkeyfile " << tlsKey_ << "\n";
    out << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n";
  }
  const std::string bin = binary();
  pid_ = fork();
  if (pid_ == 0) {
    const std::string log = dir_ + "/mosquitto.log";
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "mosquitto ended at once; see " + dir_ + "/mosquitto.log";
      return false;
    }
    if (Clock::now() > deadline) {
      error_ = "mosquitto does not take connections on port " + std::to_string(port_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string MqttBroker::log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MqttBroker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

MqttSubscriber::MqttSubscriber(int port, const std::string& filter, const std::string& clientId) : filter_(filter) {
  static LibInit init;
  mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
  if (mosq_ == nullptr) return;
  mosquitto_message_callback_set(mosq_, onMessage);
  mosquitto_connect_callback_set(mosq_, onConnect);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return;
  std::unique_lock<std::mutex> lock(mu_);
  ok_ = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

MqttSubscriber::~MqttSubscriber() {
  if (mosq_ == nullptr) return;
  // The network thread must have ended before the client and this object's members go away, since
  // its callbacks use both.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void MqttSubscriber::onConnect(mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<MqttSubscriber*>(self);
  if (rc != 0) return;
  // Subscribing here rather than in the constructor repeats it after each reconnect, as a clean
  // session leaves the broker no subscription to restore.
  mosquitto_subscribe(mosq, nullptr, s->filter_.c_str(), 1);
  std::lock_guard<std::mutex> lock(s->mu_);
  s->subscribed_ = true;
  s->cv_.notify_all();
}

void MqttSubscriber::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<MqttSubscriber*>(self);
  MqttMessage msg;
  msg.topic = m->topic;
  // The payload has a length and no terminating NUL. An empty one stays "", which last() also
  // returns for a topic never seen.
  if (m->payloadlen > 0) msg.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  msg.retained = m->retain;
  msg.at = Clock::now();
  std::lock_guard<std::mutex> lock(s->mu_);
  // Copies topic and payload before the move below empties them.
  s->last_[msg.topic] = msg.payload;
  s->messages_.push_back(std::move(msg));
  s->cv_.notify_all();
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // `done` is tested first against what has already arrived. It runs with mu_ held, so calling
  // last() or messages() from it would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::string MqttSubscriber::last(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = last_.find(topic);
  return it == last_.end() ? "" : it->second;
}

std::vector<MqttMessage> MqttSubscriber::messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

bool MqttSubscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
  // True means that the library took the message, not that the broker has acknowledged it.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                           retain) == MOSQ_ERR_SUCCESS;
}

}  // namespace vyntest
