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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "MqttBroker.h"

namespace vyntest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int SLOTS = 1000;
constexpr int PER_FOLDER = 100;
constexpr uint16_t FIRST_CONST = 5;  // ids of the constants: 5 .. 5 + SLOTS - 1
constexpr uint8_t CONST_OUT = 2;
constexpr uint8_t T_SDOUBLE = 11;
constexpr int kTimeoutMs = 10000;
const std::string BASE = "vyn/ahu1/";

// SLOTS numeric constants "c0" .. in folders "f0" .. under the App, beside
// the services.
std::string constantsApp() {
  std::string text = R"({ "comps": [ { "children": [
    { "children": [
      { "children": [], "props": [], "id": 2, "name": "PlatformService",
        "type": { "kitName": "core.sys", "name": "PlatformService" } },
      { "children": [], "props": [], "id": 3, "name": "CommService",
        "type": { "kitName": "core.comm", "name": "CommService" } },
      { "children": [], "props": [], "id": 4, "name": "ModService",
        "type": { "kitName": "core.sys", "name": "ModService" } } ],
      "props": [], "id": 1, "name": "Service", "type": { "kitName": "core.sys", "name": "Folder" } })";
  // A component's children travel in one reply: ten folders of 100.
  for (int f = 0; f < SLOTS / PER_FOLDER; ++f) {
    text += ",\n    { \"children\": [";
    for (int i = f * PER_FOLDER; i < (f + 1) * PER_FOLDER; ++i) {
      text += std::string(i % PER_FOLDER ? "," : "") + "\n      { \"children\": [], \"props\": [], \"id\": " +
              std::to_string(FIRST_CONST + i) + ", \"name\": \"c" + std::to_string(i) +
              "\", \"type\": { \"kitName\": \"control.constants\", \"name\": \"NumericConst\" } }";
    }
    text += " ], \"props\": [], \"id\": " + std::to_string(FIRST_CONST + SLOTS + f) + ", \"name\": \"f" +
            std::to_string(f) + "\", \"type\": { \"kitName\": \"core.sys\", \"name\": \"Folder\" } }";
  }
  text += R"( ],
    "props": [ { "name": "appName", "value": "bridge" }, { "name": "scanPeriod", "value": 20 } ],
    "id": 0, "name": "App", "type": { "kitName": "core.sys", "name": "App" } } ],
  "kits": [ { "checksum": 1193449747, "name": "core.sys" }, { "checksum": 3653002957, "name": "core.comm" },
    { "checksum": 3119265283, "name": "control.constants" } ],
  "links": [ ],
  "version": "0.1", "product": "Lumo 40", "vendor": "Corvane"
}
)";
  return text;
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
    writeFile("app.vyn", constantsApp());
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out();
    const auto deadline = Clock::now() + DEADLINE;
    while (host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client_) !=
           host::Result::OK) {
      ASSERT_LT(Clock::now(), deadline) << "cannot open the device";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    calls_ = std::make_unique<host::EngineCalls>(*client_, kTimeoutMs);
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

  void writeFile(const std::string& name, const std::string& text) {
    const std::string path = home_.dir() + "/" + name;
    std::ofstream(path) << text;
    const DaemonIds ids = daemonIds();
    ASSERT_EQ(chown(path.c_str(), ids.uid, ids.gid), 0);
  }

  // Starts vynbridge with the lines `extra` after broker, port, controller
  // and device; its standard error goes to bridge.log.
  void startBridge(const std::string& extra) {
    const std::string conf = home_.dir() + "/bridge.conf";
    std::ofstream(conf) << "broker = 127.0.0.1\nport = " << broker_->port() << "\ncontroller = ahu1\ndevice = "
                        << home_.devicePath() << "\n"
                        << extra;
    bridgeLog_ = home_.dir() + "/bridge.log";
    const std::string cache = home_.dir() + "/cache";
    bridge_ = fork();
    if (bridge_ == 0) {
      FILE* f = std::freopen(bridgeLog_.c_str(), "a", stderr);
      (void)f;
      setenv("VYN_CACHE_DIR", cache.c_str(), 1);
      execl(VYN_BRIDGE_PATH, VYN_BRIDGE_PATH, conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(bridge_, 0);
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

  // Refusals, each answered with an error and the bridge still running.
  struct Refusal {
    std::string topic, payload, error;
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
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(sub.publish(r.topic, r.payload));
    EXPECT_TRUE(sub.waitFor(
        [&](const std::vector<MqttMessage>& ms) { return hasReply(ms, r.topic + "/reply", r.error); }, DEADLINE))
        << r.topic << " " << r.payload << ": last reply " << sub.last(r.topic + "/reply");
  }
  EXPECT_NE(sub.last(BASE + "App/f0/c1/meta/set/reply").find("\"ok\":false"), std::string::npos);
  ASSERT_TRUE(calls_->read(FIRST_CONST + 2, {CONST_OUT}, values).ok());
  EXPECT_NE(values[0].value.d, 1.0) << "a refused command changed the engine";
  EXPECT_TRUE(bridgeRunning());
}

TEST_F(BridgeTest, WithoutCommandPatternsNothingIsSubscribedAndTheLastWillSaysOfflineWhenKilled) {
  MqttSubscriber sub(broker_->port(), BASE + "state");
  ASSERT_TRUE(sub.ok());
  startBridge("publish = App/f0/c0 out\n");
  ASSERT_TRUE(sub.waitFor([](const std::vector<MqttMessage>& ms) { return hasReply(ms, BASE + "state", "online"); },
                          DEADLINE));
  // No command pattern: the bridge subscribes to nothing (its subscriptions
  // would come before its birth message).
  // (A subscription logs as "<time>: <client id> <qos> <filter>".)
  EXPECT_EQ(broker_->log().find(": vynbridge-ahu1 "), std::string::npos) << broker_->log();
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

// ---- the configuration and the command payload, without broker or engine ----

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
}

}  // namespace
}  // namespace vyntest
