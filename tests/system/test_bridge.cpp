// vynbridge against a real mosquitto broker and the real engine: every
// change of 1,000 slots reaches the broker as the slot's retained value; a
// broker that restarts without its retained store gets every value back;
// commands reach the engine and are answered, and refused when the
// configuration does not allow them or their payload is malformed or of the
// wrong type; the last will says "offline" when the bridge is killed. Also
// the configuration's and the command payload's refusals.
//
// Every wait has a deadline and polls the broker's messages; no test sleeps
// for a fixed time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "CommandPayload.h"
#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "MqttBroker.h"
#include "support/AppFileText.h"

namespace vyntest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int SLOTS = 1000;
constexpr int PER_FOLDER = 100;
constexpr uint16_t FIRST_CONST = 5;  // ids of the constants: 5 .. 5 + SLOTS - 1
constexpr uint8_t CONST_OUT = 2;
constexpr uint8_t APP_SCAN_PERIOD_SLOT = 5;
constexpr uint8_t T_SDOUBLE = 11;
constexpr int kTimeoutMs = 10000;
const std::string BASE = "vyn/ahu1/";

// `slots` numeric constants "c0" .. in folders "f0" .. of 100 under the
// App, beside the services.
std::string constantsApp(int slots = SLOTS) {
  using testing_support::comp;
  std::vector<std::string> children = {testing_support::servicesFolder()};
  // A component's children travel in one reply: ten folders of 100.
  for (int f = 0; f * PER_FOLDER < slots; ++f) {
    std::string constants;
    for (int i = f * PER_FOLDER; i < std::min(slots, (f + 1) * PER_FOLDER); ++i) {
      constants += std::string(i % PER_FOLDER ? "," : "") + "\n      " +
                   comp(FIRST_CONST + i, "c" + std::to_string(i), "control.constants", "NumericConst");
    }
    children.push_back(comp(FIRST_CONST + slots + f, "f" + std::to_string(f), "core.sys", "Folder", "", constants));
  }
  return testing_support::appFileText(children, testing_support::appProps("bridge", 20), {"control.constants"});
}

void putDouble(Bytes& m, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(bits >> s));
}

// The number after "value": in a published message, or NaN.
double publishedValue(const std::string& payload) {
  const size_t at = payload.find("\"value\":");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(payload.c_str() + at + 8, nullptr);
}

std::string constPath(int i) { return "App/f" + std::to_string(i / PER_FOLDER) + "/c" + std::to_string(i); }
std::string constTopic(int i) { return BASE + constPath(i) + "/out"; }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    if (MqttBroker::binary().empty()) {
      GTEST_SKIP() << "mosquitto is not installed (sh scripts/setup.sh installs it): the bridge tests need a real broker";
    }
    ASSERT_TRUE(home_.error().empty()) << home_.error();
    broker_ = std::make_unique<MqttBroker>(home_.dir());
    ASSERT_TRUE(broker_->start()) << broker_->error();
    writeFile("app.vyn", constantsApp(appSlots_));
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out();
    openClient();
  }

  // Opens the test's own client of the engine (again).
  void openClient() {
    calls_.reset();
    client_.reset();
    const auto deadline = Clock::now() + DEADLINE;
    while (host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client_) !=
           host::Result::OK) {
      ASSERT_LT(Clock::now(), deadline) << "cannot open the device";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    calls_ = std::make_unique<host::EngineCalls>(*client_, kTimeoutMs);
    // The device opens before the engine takes requests (its communication
    // service starts with the application): a test that edits the
    // application itself waits for that.
    std::vector<host::PropValue> probe;
    while (!calls_->read(host::EngineCalls::APP_ID, {APP_SCAN_PERIOD_SLOT}, probe).ok()) {
      ASSERT_LT(Clock::now(), deadline) << "the engine takes no requests";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string bridgeLog() const {
    std::ifstream in(bridgeLog_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until the bridge's log holds `what` at least `times` times.
  bool waitForLog(const std::string& what, size_t times = 1) {
    const auto deadline = Clock::now() + DEADLINE;
    while (count(bridgeLog(), what) < times) {
      if (Clock::now() > deadline || !bridgeRunning()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Sets the constant `i`'s output through the test's own client.
  void writeConst(int i, double v) {
    host::Value value;
    value.typeId = T_SDOUBLE;
    value.d = v;
    ASSERT_TRUE(calls_->write(static_cast<uint16_t>(FIRST_CONST + i), CONST_OUT, value).ok());
  }

  void TearDown() override {
    stopBridge(SIGKILL);
    if (!bridgeLog_.empty()) {
      std::ifstream in(bridgeLog_);
      std::string line;
      while (std::getline(in, line)) std::cout << "  bridge: " << line << "\n";
    }
    if (HasFailure() && broker_ != nullptr) std::cout << "  broker log:\n" << broker_->log();
  }

  void writeFile(const std::string& name, const std::string& text) { ASSERT_TRUE(home_.writeFile(name, text)); }

  // Starts vynbridge with the lines `extra` after broker, port, controller
  // and device; its standard error goes to bridge.log.
  void startBridge(const std::string& extra) {
    bridgeLog_ = home_.dir() + "/bridge.log";
    bridge_ = spawnBridge(extra, "bridge");
    ASSERT_GT(bridge_, 0);
  }

  // Starts a vynbridge with <name>.conf, its standard error in <name>.log.
  pid_t spawnBridge(const std::string& extra, const std::string& name) {
    const std::string conf = home_.dir() + "/" + name + ".conf";
    std::ofstream(conf) << "broker = 127.0.0.1\nport = " << broker_->port() << "\ncontroller = ahu1\ndevice = "
                        << home_.devicePath() << "\n"
                        << extra;
    const std::string log = home_.dir() + "/" + name + ".log";
    const std::string cache = home_.dir() + "/cache";
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      setenv("VYN_CACHE_DIR", cache.c_str(), 1);
      execl(VYN_BRIDGE_PATH, VYN_BRIDGE_PATH, conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  void stopBridge(int sig) {
    if (bridge_ <= 0) return;
    kill(bridge_, sig);
    waitpid(bridge_, &bridgeStatus_, 0);
    bridge_ = -1;
  }

  bool bridgeRunning() {
    return bridge_ > 0 && waitpid(bridge_, &bridgeStatus_, WNOHANG) == 0;
  }

  // Sets constant i to base + i for every constant, in WRITE requests of
  // 100 values.
  void writeAll(double base) {
    constexpr int PER_MSG = 100;
    for (int first = 0; first < SLOTS; first += PER_MSG) {
      Bytes m{1, 2, 0, static_cast<uint8_t>(PER_MSG)};
      for (int i = first; i < first + PER_MSG; ++i) {
        const uint16_t id = static_cast<uint16_t>(FIRST_CONST + i);
        m.insert(m.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), CONST_OUT, T_SDOUBLE, 0});
        putDouble(m, base + i);
      }
      host::Message reply;
      ASSERT_EQ(client_->request(m.data(), m.size(), reply, kTimeoutMs), host::Result::OK);
      ASSERT_FALSE(reply.isError()) << "WRITE error " << reply.errorCode();
    }
  }

  // Waits until every constant's topic holds base + i; the misses at the
  // deadline fail the test.
  void expectAllPublished(MqttSubscriber& sub, double base) {
    std::vector<int> misses;
    const auto deadline = Clock::now() + DEADLINE;
    do {
      misses.clear();
      for (int i = 0; i < SLOTS; ++i) {
        if (publishedValue(sub.last(constTopic(i))) != base + i) misses.push_back(i);
      }
      if (misses.empty()) return;
      sub.waitFor([](const std::vector<MqttMessage>&) { return false; }, std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    ADD_FAILURE() << misses.size() << " of " << SLOTS << " slots lack the value " << base << " + i, first c"
                  << misses.front() << ": \"" << sub.last(constTopic(misses.front())) << "\"";
  }

  static bool hasReply(const std::vector<MqttMessage>& ms, const std::string& topic, const std::string& text) {
    for (const MqttMessage& m : ms) {
      if (m.topic == topic && m.payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

  int appSlots_ = SLOTS;
  EngineHome home_;
  EngineProcess engine_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<host::HostClient> client_;
  std::unique_ptr<host::EngineCalls> calls_;
  pid_t bridge_ = -1;
  int bridgeStatus_ = 0;
  std::string bridgeLog_;
};

TEST_F(BridgeTest, ThousandChangingSlotsArePublishedWithoutLossAndSurviveABrokerRestart) {
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  startBridge("publish = App/f*/c* out\n");
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "state", "online"); },
                          DEADLINE));
  // Three rounds of changes, each to every slot, at the rate the engine reports them.
  for (double base : {1000.0, 2000.0, 3000.0}) {
    writeAll(base);
    expectAllPublished(sub, base);
  }
  const std::string sample = sub.last(constTopic(7));
  EXPECT_NE(sample.find("\"status\":[]"), std::string::npos) << sample;
  EXPECT_NE(sample.find("\"time\":\""), std::string::npos) << sample;
  EXPECT_EQ(sub.last(BASE + constPath(7) + "/meta"), "") << "only the pattern's slots are published";

  // The broker goes away (and keeps no retained store); changes meanwhile
  // are kept, newest per slot; the restarted broker gets every value.
  broker_->stop();
  writeAll(4000.0);
  writeAll(5000.0);
  ASSERT_TRUE(broker_->start()) << broker_->error();
  MqttSubscriber fresh(broker_->port(), "vyn/#");
  ASSERT_TRUE(fresh.ok());
  expectAllPublished(fresh, 5000.0);
  EXPECT_EQ(fresh.last(BASE + "state"), "online");
  EXPECT_TRUE(bridgeRunning());
}

TEST_F(BridgeTest, CommandsReachTheEngineAndRefusalsAreAnswered) {
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  startBridge("publish = App/f0/c1 *\npublish = App/f0/c2 out\ncommand = App/f0/c1 *\n");
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "state", "online"); },
                          DEADLINE));
  // The command topics are subscribed at the tree's depths ("App/f0/c1/out": four levels).
  EXPECT_NE(broker_->log().find("vynbridge-ahu1 1 vyn/ahu1/+/+/+/+/set"), std::string::npos) << broker_->log();
  EXPECT_NE(broker_->log().find("vynbridge-ahu1 1 vyn/ahu1/+/+/+/+/invoke"), std::string::npos);
  // An invoke of the constant's set action: the engine's value changes and
  // is published; the reply carries the request's id.
  const std::string invoke = BASE + "App/f0/c1/set/invoke";
  ASSERT_TRUE(sub.publish(invoke, R"({"value": 21.5, "id": "r1"})"));
  ASSERT_TRUE(sub.waitFor([&](const std::vector<MqttMessage>& ms) { return hasReply(ms, invoke + "/reply", "r1"); },
                          DEADLINE));
  EXPECT_EQ(sub.last(invoke + "/reply"), R"({"ok":true,"id":"r1"})");
  ASSERT_TRUE(sub.waitFor(
      [&](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "App/f0/c1/out", "\"value\":21.5"); },
      DEADLINE));
  std::vector<host::PropValue> values;
  ASSERT_TRUE(calls_->read(FIRST_CONST + 1, {CONST_OUT}, values).ok());
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.d, 21.5);

  // A write of a value slot: its new value is published and the command
  // answered (in either order: the report and the reply take their own
  // ways through the bridge).
  const std::string setMeta = BASE + "App/f0/c1/meta/set";
  ASSERT_TRUE(sub.publish(setMeta, R"({"value": 42, "id": 2})"));
  ASSERT_TRUE(sub.waitFor(
      [&](const std::vector<MqttMessage>& ms) {
        return hasReply(ms, BASE + "App/f0/c1/meta", "\"value\":42") && hasReply(ms, setMeta + "/reply", "\"id\":2");
      },
      DEADLINE));
  EXPECT_EQ(sub.last(setMeta + "/reply"), R"({"ok":true,"id":2})");

  // Refusals, each answered with an error and the bridge still running:
  // among them a payload nested 200,000 deep (once a stack overflow), an
  // id too long to echo, and a retained command published live (MQTT 5
  // keeps its retain flag for the bridge).
  const std::string deep = "{\"id\": \"d1\", \"value\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::string longId(100000, 'x');
  struct Refusal {
    std::string topic, payload, error;
    bool retain = false;
  };
  const std::vector<Refusal> refusals = {
      {BASE + "App/f0/c2/set/invoke", R"({"value": 1, "id": "n1"})", "not allowed by the configuration"},
      {BASE + "App/f0/c1/meta/set", R"({"value": 4, "id": "m1")", "not JSON"},
      {BASE + "App/f0/c1/meta/set", R"({"value": "warm", "id": "w1"})", "a string where a int value is expected"},
      {BASE + "App/f0/c1/set/set", R"({"value": 1, "id": "a1"})", "is an action; use /invoke"},
      {BASE + "App/nothing/out/set", R"({"value": 1, "id": "x1"})", "no slot App/nothing/out"},
      // The catalog's read-only facts hold whatever the patterns allow.
      {BASE + "App/f0/c1/out/set", R"({"value": 1, "id": "o1"})",
       "App/f0/c1/out is read-only, so it takes no command"},
      {BASE + "App/f0/c1/meta/set", deep, "the value must be a number"},
      {BASE + "App/f0/c1/meta/set", "{\"value\": 5, \"id\": \"" + longId + "\"}", "is longer than 256 bytes"},
      {BASE + "App/f0/c1/meta/set", R"({"value": 77, "id": "r77"})", "a retained command is not taken", true},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(sub.publish(r.topic, r.payload, r.retain));
    EXPECT_TRUE(sub.waitFor(
        [&](const std::vector<MqttMessage>& ms) { return hasReply(ms, r.topic + "/reply", r.error); }, DEADLINE))
        << r.topic << " " << r.payload.substr(0, 80) << ": last reply " << sub.last(r.topic + "/reply").substr(0, 200);
    ASSERT_TRUE(bridgeRunning()) << "the bridge ended on " << r.payload.substr(0, 80);
  }
  EXPECT_NE(sub.last(BASE + "App/f0/c1/meta/set/reply").find("\"ok\":false"), std::string::npos);
  for (const MqttMessage& m : sub.messages()) {
    if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/reply") == 0) {
      EXPECT_LT(m.payload.size(), 1000u) << "a reply echoed a long id on " << m.topic;
    }
  }
  ASSERT_TRUE(calls_->read(FIRST_CONST + 2, {CONST_OUT}, values).ok());
  EXPECT_NE(values[0].value.d, 1.0) << "a refused command changed the engine";
  ASSERT_TRUE(calls_->read(FIRST_CONST + 1, {0}, values).ok());
  EXPECT_EQ(values[0].value.i, 42) << "a refused command changed the engine";
  sub.publish(BASE + "App/f0/c1/meta/set", "", true);  // takes the retained command off the broker
  EXPECT_TRUE(bridgeRunning());
}

TEST_F(BridgeTest, WithoutCommandPatternsNothingIsSubscribedAndTheLastWillSaysOfflineWhenKilled) {
  MqttSubscriber sub(broker_->port(), BASE + "state");
  ASSERT_TRUE(sub.ok());
  startBridge("publish = App/f0/c0 out\n");
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "state", "online"); },
                          DEADLINE));
  // No command pattern: the bridge subscribes to no command topic, only to
  // the topic of the bridges' tokens (its subscriptions come before its
  // state message). A subscription logs as "<time>: <client id> <qos> <filter>".
  const std::string brokerLog = broker_->log();
  EXPECT_NE(brokerLog.find(": vynbridge-ahu1 1 vyn/ahu1/bridge\n"), std::string::npos) << brokerLog;
  EXPECT_EQ(count(brokerLog, ": vynbridge-ahu1 "), 1u) << brokerLog;
  stopBridge(SIGKILL);
  ASSERT_TRUE(sub.waitFor(
      [](const std::vector<MqttMessage>& ms) { return !ms.empty() && ms.back().payload == "offline"; }, DEADLINE));
  // Retained: a subscriber that comes later still reads it.
  MqttSubscriber later(broker_->port(), BASE + "state");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later.waitFor(
      [](const std::vector<MqttMessage>& ms) { return !ms.empty() && ms.back().payload == "offline" && ms.back().retained; },
      DEADLINE));
}

// A few constants, a short back-off and a short engine check: the tests of
// reconnecting and of the tree's changes.
class SmallBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    appSlots_ = 20;
    BridgeTest::SetUp();
  }
  static constexpr const char* FAST = "backoff = 0.1 0.4\nengine_check = 0.5\n";

  // The payload last received on `topic` in `ms` (waitFor's predicates
  // run under the subscriber's lock and cannot call its last()).
  static std::string lastIn(const std::vector<MqttMessage>& ms, const std::string& topic) {
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
      if (it->topic == topic) return it->payload;
    }
    return "";
  }
  bool waitForValue(MqttSubscriber& sub, const std::string& topic, double v) {
    return sub.waitFor([&](const std::vector<MqttMessage>& ms) { return publishedValue(lastIn(ms, topic)) == v; },
                       DEADLINE);
  }
  // Whether the broker holds a retained message on `topic`: a fresh
  // subscriber gets the retained messages at its subscription, before a
  // message that it publishes itself afterwards.
  bool retainedOn(const std::string& topic) {
    MqttSubscriber probe(broker_->port(), BASE + "#");
    EXPECT_TRUE(probe.ok());
    probe.publish(BASE + "probe-marker", "m");
    EXPECT_TRUE(probe.waitFor([](const std::vector<MqttMessage>& ms) { return !lastIn(ms, BASE + "probe-marker").empty(); },
                              DEADLINE));
    return !probe.last(topic).empty();
  }
};

TEST_F(SmallBridgeTest, BrokerDownAtStartIsReachedOnceItIsUpAndTheFailureIsLoggedOnce) {
  broker_->stop();
  startBridge(std::string(FAST) + "publish = App/f0/c* out\n");
  ASSERT_TRUE(waitForLog("Connection refused")) << bridgeLog();
  // Several tries at 0.1 to 0.4 s go by; the reason is logged once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(bridgeLog(), "Connection refused"), 1u) << bridgeLog();
  ASSERT_TRUE(broker_->start()) << broker_->error();
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "state", "online"); },
                          DEADLINE))
      << bridgeLog();
  writeConst(3, 33.5);
  EXPECT_TRUE(waitForValue(sub, constTopic(3), 33.5));
}

// Makes a CA ("<name>.pem", "<name>.key") in `dir`, or signs the broker's
// certificate for 127.0.0.1 ("server.pem", key "server.key") with it.
bool makeCa(const std::string& dir, const std::string& name, std::string& out) {
  return runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"},
                 &out) == 0;
}
bool signServer(const std::string& dir, const std::string& ca, std::string& out) {
  std::ofstream(dir + "/san.cnf") << "subjectAltName=IP:127.0.0.1\n";
  if (runTool("openssl", {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                          dir + "/server.key", "-out", dir + "/server.csr"},
              &out) != 0) {
    return false;
  }
  if (runTool("openssl", {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                          dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.cnf",
                          "-out", dir + "/server.pem"},
              &out) != 0) {
    return false;
  }
  // The broker reads them as its own user.
  return chmod((dir + "/server.key").c_str(), 0644) == 0 && chmod((dir + "/server.pem").c_str(), 0644) == 0;
}

TEST_F(SmallBridgeTest, ABrokerCertificateThatFailsVerificationIsLoggedAndTriedAgain) {
  // A folder of its own that the broker's user can enter (the engine's
  // home is closed to it).
  char tmpl[] = "/tmp/vynbridge-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(chmod(tmpl, 0755), 0);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { runTool("rm", {"-rf", dir}, nullptr); }
  } cleanup{dir};
  std::string out;
  ASSERT_TRUE(makeCa(dir, "trusted", out)) << out;
  ASSERT_TRUE(makeCa(dir, "other", out)) << out;
  ASSERT_TRUE(signServer(dir, "other", out)) << out;
  broker_->stop();
  broker_->useTls(dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(broker_->start()) << broker_->error();
  // (A short keep-alive: an attempt that the broker's restart leaves
  // unanswered is given up after it.)
  startBridge(std::string(FAST) + "keepalive = 5\ntls_ca = " + dir + "/trusted.pem\npublish = App/f0/c1 out\n");
  ASSERT_TRUE(waitForLog("certificate verify failed")) << bridgeLog();
  // The broker gets a certificate the bridge trusts: the bridge connects
  // at its next try, having logged the failure once.
  broker_->stop();
  ASSERT_TRUE(signServer(dir, "trusted", out)) << out;
  ASSERT_TRUE(broker_->start()) << broker_->error();
  EXPECT_TRUE(waitForLog("connected to")) << bridgeLog();
  EXPECT_EQ(count(bridgeLog(), "certificate verify failed"), 1u) << bridgeLog();
}

TEST_F(SmallBridgeTest, ASecondBridgeOfTheSameControllerNameIsNamedInTheLog) {
  startBridge(std::string(FAST) + "publish = App/f0/c1 out\n");
  ASSERT_TRUE(waitForLog("publishing 1 slots")) << bridgeLog();
  // A second bridge with the same controller name: the broker hands the
  // one client id's session back and forth; both say why.
  const pid_t twin = spawnBridge(std::string(FAST) + "publish = App/f0/c2 out\n", "twin");
  ASSERT_GT(twin, 0);
  const std::string said = "two bridges use the controller name \"ahu1\"";
  EXPECT_TRUE(waitForLog(said)) << bridgeLog();
  std::ifstream in(home_.dir() + "/twin.log");
  const std::string twinLog((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kill(twin, SIGKILL);
  waitpid(twin, nullptr, 0);
  EXPECT_EQ(count(bridgeLog(), said), 1u) << "said once\n" << bridgeLog();
  std::cout << "  twin: " << twinLog;
  EXPECT_TRUE(bridgeRunning());
}

TEST_F(SmallBridgeTest, AnEngineThatRestartsWithAnotherTreeIsFollowedAndOfflineMeanwhile) {
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  startBridge(std::string(FAST) + "publish = App/f0/c* out\n");
  writeConst(1, 11);
  writeConst(2, 12);
  ASSERT_TRUE(waitForValue(sub, constTopic(2), 12)) << bridgeLog();

  // The engine ends; its next start has c2 renamed to "c2b".
  calls_.reset();
  client_.reset();
  ASSERT_TRUE(engine_.signal(SIGTERM));
  ASSERT_TRUE(engine_.waitForExit());
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return lastIn(ms, BASE + "state") == "offline"; },
                          DEADLINE))
      << bridgeLog();
  EXPECT_TRUE(waitForLog("lost the engine's device")) << bridgeLog();
  std::string app = constantsApp(appSlots_);
  const std::string from = "\"name\": \"c2\"";
  ASSERT_NE(app.find(from), std::string::npos);
  app.replace(app.find(from), from.size(), "\"name\": \"c2b\"");
  writeFile("app.vyn", app);
  EngineProcess again;
  ASSERT_TRUE(again.start({home_.homeOption()}, home_.devicePath())) << again.error();
  ASSERT_TRUE(again.waitForOutput("-- run stand alone --")) << again.out();
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return lastIn(ms, BASE + "state") == "online"; },
                          DEADLINE))
      << bridgeLog();
  EXPECT_TRUE(waitForLog("the engine is back")) << bridgeLog();
  // Subscribed again: changes are published; the renamed slot is on its
  // new topic and its old retained topic is cleared.
  openClient();
  writeConst(1, 21);
  writeConst(2, 22);
  EXPECT_TRUE(waitForValue(sub, constTopic(1), 21)) << bridgeLog();
  EXPECT_TRUE(waitForValue(sub, BASE + "App/f0/c2b/out", 22)) << bridgeLog();
  EXPECT_FALSE(retainedOn(constTopic(2))) << "the old topic of the renamed slot still holds a value";
  EXPECT_TRUE(retainedOn(constTopic(1)));
  calls_.reset();
  client_.reset();
  again.signal(SIGTERM);
  again.waitForExit();
}

TEST_F(SmallBridgeTest, ApplicationRestartsAndEditsAreFollowed) {
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  startBridge(std::string(FAST) + "publish = App/f0/* out\n");
  writeConst(4, 4);
  ASSERT_TRUE(waitForValue(sub, constTopic(4), 4)) << bridgeLog();

  // The application restarts inside the engine, which drops every
  // subscription: the bridge renews its own.
  ASSERT_TRUE(calls_->invoke(host::EngineCalls::APP_ID, 31, host::Value{}).ok());
  openClient();
  const auto deadline = Clock::now() + DEADLINE;
  for (double v = 100; publishedValue(sub.last(constTopic(4))) < 100; ++v) {
    ASSERT_LT(Clock::now(), deadline) << "no value is published after the application's restart\n" << bridgeLog();
    writeConst(4, v);
    sub.waitFor([](const std::vector<MqttMessage>&) { return false; }, std::chrono::milliseconds(100));
  }

  // Edits: an added component that matches is published, a renamed one
  // moves to its new topic, a removed one's topic is cleared.
  uint16_t id = 0;
  ASSERT_TRUE(calls_->addComponent("f0", "extra", "control.constants::NumericConst", id).ok());
  host::Value v;
  v.typeId = T_SDOUBLE;
  v.d = 7.25;
  ASSERT_TRUE(calls_->write(id, CONST_OUT, v).ok());
  EXPECT_TRUE(waitForValue(sub, BASE + "App/f0/extra/out", 7.25)) << bridgeLog();
  uint16_t renamed = 0;
  ASSERT_TRUE(calls_->renameComponent("f0/c5", "c5b", renamed).ok());
  writeConst(6, 6);
  ASSERT_TRUE(waitForValue(sub, constTopic(6), 6));
  EXPECT_TRUE(sub.waitFor([&](const std::vector<MqttMessage>& ms) { return !lastIn(ms, BASE + "App/f0/c5b/out").empty(); },
                          DEADLINE))
      << bridgeLog();
  uint16_t removed = 0;
  ASSERT_TRUE(calls_->removeComponent("f0/c7", removed).ok());
  EXPECT_TRUE(sub.waitFor(
      [&](const std::vector<MqttMessage>& ms) {
        bool c5 = false, c7 = false;
        for (const MqttMessage& m : ms) {
          if (m.payload.empty() && m.topic == constTopic(5)) c5 = true;
          if (m.payload.empty() && m.topic == constTopic(7)) c7 = true;
        }
        return c5 && c7;
      },
      DEADLINE))
      << "the topics of the renamed and the removed component are not cleared\n" << bridgeLog();
  EXPECT_FALSE(retainedOn(constTopic(7)));
  EXPECT_TRUE(retainedOn(BASE + "App/f0/c5b/out"));
  EXPECT_NE(bridgeLog().find("the application changed"), std::string::npos) << bridgeLog();
}

TEST_F(SmallBridgeTest, AnEngineWhoseApplicationQuitIsOffline) {
  MqttSubscriber sub(broker_->port(), BASE + "state");
  ASSERT_TRUE(sub.ok());
  startBridge(std::string(FAST) + "publish = App/f0/c1 out\n");
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return lastIn(ms, BASE + "state") == "online"; },
                          DEADLINE));
  // The engine keeps its device but answers nothing more.
  ASSERT_TRUE(calls_->invoke(host::EngineCalls::APP_ID, 30, host::Value{}).ok());
  EXPECT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return lastIn(ms, BASE + "state") == "offline"; },
                          DEADLINE))
      << bridgeLog();
  EXPECT_TRUE(bridgeRunning());
}

TEST_F(SmallBridgeTest, WithMqtt311CommandsWorkAndAStoredRetainedCommandIsRefused) {
  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  const std::string set = BASE + "App/f0/c1/meta/set";
  ASSERT_TRUE(sub.publish(set, R"({"value": 77, "id": "stored"})", true));
  startBridge(std::string(FAST) + "mqtt = 3.1.1\npublish = App/f0/c1 meta\ncommand = App/f0/c1 meta\n");
  ASSERT_TRUE(waitForLog("(MQTT 3.1.1)")) << bridgeLog();
  // The broker hands the stored command over with its retain flag.
  EXPECT_TRUE(sub.waitFor(
      [&](const std::vector<MqttMessage>& ms) { return hasReply(ms, set + "/reply", "a retained command is not taken"); },
      DEADLINE))
      << bridgeLog();
  ASSERT_TRUE(sub.publish(set, "", true));  // off the broker
  ASSERT_TRUE(sub.publish(set, R"({"value": 9, "id": "live"})"));
  EXPECT_TRUE(sub.waitFor([&](const std::vector<MqttMessage>& ms) { return hasReply(ms, set + "/reply", R"({"ok":true,"id":"live"})"); },
                          DEADLINE))
      << bridgeLog();
  std::vector<host::PropValue> values;
  ASSERT_TRUE(calls_->read(FIRST_CONST + 1, {0}, values).ok());
  EXPECT_EQ(values[0].value.i, 9);
}

// ---- the program's own refusals, without broker or engine ----

TEST(BridgeProgramTest, HelpGoesToStandardOutputAndAMissingFileIsNamed) {
  char dir[] = "/tmp/vynbridge-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/bridge.conf";
  std::ofstream(conf) << "broker = 127.0.0.1\ncontroller = a\npublish = * *\ntls_ca = " << dir << "/no-ca.pem\n";
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"--help", 0, "usage: vynbridge <configuration file>", ""},
      {"", 2, "", "usage: vynbridge"},
      {"'" + conf + "'", 2, "", std::string("tls_ca ") + dir + "/no-ca.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string errFile = std::string(dir) + "/err";
    FILE* p = popen(("'" VYN_BRIDGE_PATH "' " + c.args + " 2>'" + errFile + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.args << ": " << status;
    EXPECT_NE(out.find(c.out), std::string::npos) << c.args << ": " << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.args << ": " << err;
    if (c.out.empty()) {
      EXPECT_EQ(out, "") << c.args;
    }
  }
  std::remove((std::string(dir) + "/err").c_str());
  std::remove(conf.c_str());
  rmdir(dir);
}

// ---- the configuration and the command payload, without broker or engine ----

// A folder of 2,000 constants (more children than one reply of the
// engine's children query holds) is read whole: every child's slot is
// published under its own path.
TEST_F(SmallBridgeTest, AFolderOfTwoThousandChildrenIsPublishedWhole) {
  constexpr int CHILDREN = 2000;
  uint16_t big = 0;
  const host::Outcome folder = calls_->addComponent(".", "Big", "core.sys::Folder", big);
  ASSERT_TRUE(folder.ok()) << host::toString(folder.result) << " error " << folder.error;
  std::vector<uint16_t> ids(CHILDREN);
  std::vector<host::Outcome> added(CHILDREN);
  host::inFlight(CHILDREN, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    added[i] = calls_->addComponent("Big", "k" + std::to_string(i), "control.constants::NumericConst", ids[i]);
  });
  for (int i = 0; i < CHILDREN; ++i) ASSERT_TRUE(added[i].ok()) << i << " error " << added[i].error;

  MqttSubscriber sub(broker_->port(), "vyn/#");
  ASSERT_TRUE(sub.ok());
  startBridge("publish = App/Big/k* out\n");
  std::set<std::string> topics;
  size_t looked = 0;
  const bool all = sub.waitFor(
      [&](const std::vector<MqttMessage>& ms) {
        for (; looked < ms.size(); ++looked) {
          if (ms[looked].topic.rfind(BASE + "App/Big/k", 0) == 0) topics.insert(ms[looked].topic);
        }
        return topics.size() == CHILDREN && hasReply(ms, BASE + "state", "online");
      },
      DEADLINE);
  EXPECT_TRUE(all) << topics.size() << " of " << CHILDREN << " topics";
  for (int i : {0, 255, 256, 1999}) {
    EXPECT_EQ(topics.count(BASE + "App/Big/k" + std::to_string(i) + "/out"), 1u) << i;
  }
  EXPECT_TRUE(bridgeRunning());
}

TEST(BridgeConfigTest, RefusesBadConfigurationsWithTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"controller = a\npublish = * *\n", "no broker"},
      {"broker = h\npublish = * *\n", "no controller"},
      {"broker = h\ncontroller = a\n", "nothing to publish"},
      {"broker = h\ncontroller = a\npublish = *\n", "line 3: publish takes two patterns"},
      {"broker = h\ncontroller = a/b\n", "line 2: the controller's name must be one topic level"},
      {"broker = h\nport = 70000\n", "line 2: port must be a number from 1 to 65535"},
      {"broker = h\npassword = secret\n", "line 2: a password is not taken from the configuration"},
      {"broker = h\nflavour = mint\n", "line 2: unknown key \"flavour\""},
      {"broker = h\nbroker\n", "line 2: expected \"key = value\""},
      {"broker = h\ncontroller = a\npublish = * *\npassword_file = /p\n", "password_file needs user"},
      {"broker = h\ncontroller = a\npublish = * *\ntls_cert = c\n", "tls_cert and tls_key go together"},
      {"broker = h\nprefix = a/#\n", "line 2: the prefix must be a topic"},
      {"broker = h\ncontroller = a\nbroker = g\n", "line 3: \"broker\" is given again (first on line 1)"},
      {"broker = h\nbackoff = 5 1\n", "line 2: backoff takes two numbers"},
      {"broker = h\nmqtt = 4\n", "line 2: mqtt must be 5 or 3.1.1"},
  };
  for (const Case& c : cases) {
    bridge::BridgeConfig config;
    std::string error;
    EXPECT_FALSE(bridge::parseConfig(c.text, config, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
  bridge::BridgeConfig config;
  std::string error;
  ASSERT_TRUE(bridge::parseConfig("# three lines\nbroker = h\ncontroller = ahu1\npublish = App/* out\n", config, error))
      << error;
  EXPECT_EQ(config.effectivePort(), 1883);
  EXPECT_EQ(config.prefix, "vyn");
  EXPECT_TRUE(config.publishes("App/room", "out"));
  EXPECT_FALSE(config.publishes("App/room", "meta"));
  EXPECT_TRUE(config.command.empty());
  // Patterns repeat; every other key is given once.
  ASSERT_TRUE(bridge::parseConfig("broker = h\ncontroller = a\npublish = A x\npublish = B y\nbackoff = 0.1 2\n", config, error))
      << error;
  EXPECT_EQ(config.publish.size(), 2u);
  EXPECT_EQ(config.backoffMinMs, 100);
  EXPECT_EQ(config.backoffMaxMs, 2000);
}

TEST(BridgeCommandPayloadTest, TakesValuesOfTheSlotsTypeAndRefusesTheRest) {
  struct Case {
    const char* payload;
    uint8_t typeId;
    bool ok;
    const char* errorOrId;
  };
  const Case cases[] = {
      {"21.5", 11, true, ""},
      {R"({"value": 3, "id": "a"})", 4, true, "\"a\""},
      {R"({"value": 3, "status": 2, "id": 9})", 9, true, "9"},
      {"true", 1, true, ""},
      {"", 0, true, ""},
      {"{}", 0, true, ""},
      {"1", 0, false, "takes no argument"},
      {"", 4, false, "empty payload"},
      {"{", 4, false, "not JSON"},
      {"3.5", 4, false, ""},
      {"4294967296", 4, false, ""},
      {"\"warm\"", 7, false, "a string where"},
      {"true", 4, false, "true or false where"},
      {"[1]", 4, false, "must be a number"},
      {R"({"value": 1, "colour": 2})", 4, false, "unknown member"},
      {R"({"value": 1, "status": 300})", 9, false, "status"},
      // Status by the names the bridge publishes, as a list or joined.
      {R"({"value": 3, "status": ["fault", "down"], "id": 1})", 9, true, "1"},
      {R"({"value": 3, "status": "null", "id": 2})", 9, true, "2"},
      {R"({"value": 3, "status": []})", 9, true, ""},
      {R"({"value": 3, "status": "broken"})", 9, false, "null (0x40)"},
      {R"({"value": 3, "status": [1]})", 9, false, "holds status names"},
      {R"({"id": "z"})", 4, false, "no value"},
  };
  for (const Case& c : cases) {
    bridge::CommandTarget t;
    t.typeId = c.typeId;
    bridge::Command cmd;
    std::string error;
    EXPECT_EQ(bridge::parseCommandPayload(c.payload, t, cmd, error), c.ok) << c.payload << " -> " << error;
    if (c.ok) EXPECT_EQ(cmd.idJson, c.errorOrId) << c.payload;
    else EXPECT_NE(error.find(c.errorOrId), std::string::npos) << c.payload << " -> " << error;
  }
  {
    // The status reaches the value; an enumerated slot takes its names.
    bridge::CommandTarget t;
    t.typeId = 9;
    bridge::Command cmd;
    std::string error;
    ASSERT_TRUE(bridge::parseCommandPayload(R"({"value": 3, "status": ["fault", "down"]})", t, cmd, error)) << error;
    EXPECT_EQ(cmd.value.status, 0x06);
    ASSERT_TRUE(vynctl::parseEnumRange("off,heat,cool", t.names));
    ASSERT_TRUE(bridge::parseCommandPayload(R"({"value": "heat", "status": "overridden"})", t, cmd, error)) << error;
    EXPECT_EQ(cmd.value.i, 1);
    EXPECT_EQ(cmd.value.status, 0x20);
    EXPECT_TRUE(bridge::parseCommandPayload("2", t, cmd, error)) << "the number still goes: " << error;
    EXPECT_FALSE(bridge::parseCommandPayload("\"warm\"", t, cmd, error));
    EXPECT_NE(error.find("off (0), heat (1), cool (2)"), std::string::npos) << error;
  }
  bridge::CommandTarget text;
  text.typeId = 12;
  text.isText = true;
  text.length = 4;
  bridge::Command cmd;
  std::string error;
  EXPECT_TRUE(bridge::parseCommandPayload("\"abc\"", text, cmd, error)) << error;
  EXPECT_FALSE(bridge::parseCommandPayload("\"abcdef\"", text, cmd, error));

  // Nesting of any depth is refused as a value, not by the stack; an id
  // too long to echo is refused and not kept.
  bridge::CommandTarget number;
  number.typeId = 11;
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_FALSE(bridge::parseCommandPayload(deep, number, cmd, error));
  EXPECT_NE(error.find("must be a number"), std::string::npos) << error;
  EXPECT_FALSE(bridge::parseCommandPayload(std::string(1000000, '{'), number, cmd, error));
  EXPECT_FALSE(bridge::parseCommandPayload("{\"value\": 1, \"id\": \"" + std::string(300, 'i') + "\"}", number, cmd, error));
  EXPECT_NE(error.find("longer than 256"), std::string::npos) << error;
  EXPECT_EQ(cmd.idJson, "");
  EXPECT_TRUE(bridge::parseCommandPayload("{\"value\": 1, \"id\": \"" + std::string(250, 'i') + "\"}", number, cmd, error));
}

}  // namespace
}  // namespace vyntest
