// Fleet simulation of vynbridge: N engines (each in a home of its own with
// its own device path), each with K numeric constants and its own bridge,
// all against one mosquitto broker on loopback, and one subscriber on
// "vyn/#" as the supervisory system. A writer per engine sets all K
// constants every period; each value written is the time of the write in
// microseconds of the steady clock, so the subscriber takes the end-to-end
// latency (write request sent -> engine -> change of value -> bridge ->
// broker -> subscriber) from the payload itself. Prints the messages per
// second received, the writes made, the messages lost (writes whose value
// never arrived) and the latency percentiles.
//
// Usage (as root; not part of the tests):
//   bridge_fleet [engines=50] [constants=20] [seconds=10] [period_ms=100]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "MqttBroker.h"

using namespace vyntest;
using Clock = std::chrono::steady_clock;

namespace {

// Ids 0 to 4 are taken in the application text by App, Service and its three children, so the
// constants start at 5. app() and writeAll() both count up from here and must keep agreeing.
constexpr uint16_t FIRST_CONST = 5;
constexpr uint8_t CONST_OUT = 2;
constexpr uint8_t T_SDOUBLE = 11;

// Writers and the evaluation in main() measure from this one origin, so a payload can be
// subtracted from an arrival time. Counting from program start also keeps the microseconds small
// enough for a double to hold exactly.
const Clock::time_point EPOCH = Clock::now();
int64_t nowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - EPOCH).count(); }

// Builds the application text each engine loads: with 20 constants, ids 5 to 24 named c0 to c19,
// the names the bridge's publish pattern picks out.
std::string app(int constants) {
  std::string text = R"({ "comps": [ { "children": [
    { "children": [
      { "children": [], "props": [], "id": 2, "name": "PlatformService", "type": { "kitName": "core.sys", "name": "PlatformService" } },
      { "children": [], "props": [], "id": 3, "name": "CommService", "type": { "kitName": "core.comm", "name": "CommService" } },
      { "children": [], "props": [], "id": 4, "name": "ModService", "type": { "kitName": "core.sys", "name": "ModService" } } ],
      "props": [], "id": 1, "name": "Service", "type": { "kitName": "core.sys", "name": "Folder" } })";
  for (int i = 0; i < constants; ++i) {
    // The comma comes first because the Service element always precedes the constants; the last
    // one therefore leaves no trailing comma.
    text += ",\n { \"children\": [], \"props\": [], \"id\": " + std::to_string(FIRST_CONST + i) + ", \"name\": \"c" +
            std::to_string(i) + "\", \"type\": { \"kitName\": \"control.constants\", \"name\": \"NumericConst\" } }";
  }
  text += R"( ], "props": [ { "name": "appName", "value": "fleet" } ],
    "id": 0, "name": "App", "type": { "kitName": "core.sys", "name": "App" } } ],
  "kits": [ { "checksum": 1193449747, "name": "core.sys" }, { "checksum": 3653002957, "name": "core.comm" },
    { "checksum": 3119265283, "name": "control.constants" } ],
  "links": [ ], "version": "0.1", "product": "Lumo 40", "vendor": "Corvane" }
)";
  return text;
}

// Builds one request that sets every constant to the same value: a 4-byte header, then 13 bytes
// per constant, so 200 constants make 2604 bytes. The count travels in a single byte, which
// main()'s limit of 200 respects.
std::vector<uint8_t> writeAll(int constants, double value) {
  std::vector<uint8_t> m{1, 2, 0, static_cast<uint8_t>(constants)};
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < constants; ++i) {
    const uint16_t id = static_cast<uint16_t>(FIRST_CONST + i);
    m.insert(m.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), CONST_OUT, T_SDOUBLE, 0});
    // Sends the most significant byte first, whatever the byte order of the host.
    for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(bits >> s));
  }
  return m;
}

// Reorders v but keeps its contents, so repeated calls on the same vector are fine. With 200
// values p50 takes index 100 of the sorted order; p100 would give index 200 and is clamped to 199,
// the maximum. An empty vector gives NaN.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return std::nan("");
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bridge_fleet: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int engines = argc > 1 ? std::atoi(argv[1]) : 50;
  const int constants = argc > 2 ? std::atoi(argv[2]) : 20;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int periodMs = argc > 4 ? std::atoi(argv[4]) : 100;
  // atoi turns text that is not a number into 0, which these lower bounds reject too.
  if (engines < 1 || constants < 1 || constants > 200 || seconds < 1 || periodMs < 1) {
    return fail("usage: bridge_fleet [engines=50] [constants=20 (1..200)] [seconds=10] [period_ms=100]");
  }
  if (const std::string why = EngineHome::rootMissing(); !why.empty()) return fail(why);
  if (MqttBroker::binary().empty()) return fail("mosquitto is not installed");

  EngineHome brokerHome;
  MqttBroker broker(brokerHome.dir());
  if (!broker.start()) return fail(broker.error());

  std::vector<std::unique_ptr<EngineHome>> homes;
  // Declared after homes, so the engine objects are destroyed before the homes they run in.
  std::vector<std::unique_ptr<EngineProcess>> procs;
  const DaemonIds ids = daemonIds();
  for (int e = 0; e < engines; ++e) {
    homes.push_back(std::make_unique<EngineHome>());
    const std::string path = homes.back()->dir() + "/app.vyn";
    std::ofstream(path) << app(constants);
    // The file was created by root, so it is handed to the daemon ids. The temporary stream above
    // is already closed by then, so the text is complete before the engine starts.
    if (chown(path.c_str(), ids.uid, ids.gid) != 0) return fail("chown " + path);
    procs.push_back(std::make_unique<EngineProcess>());
    if (!procs.back()->start({homes.back()->homeOption()}, homes.back()->devicePath())) return fail(procs.back()->error());
  }
  // Waiting only after all have been started lets the start-ups overlap.
  for (auto& p : procs) {
    if (!p->waitForOutput("-- run stand alone --")) return fail("an engine did not start:\n" + p->out());
  }

  // The supervisory side: every message of the fleet.
  int64_t measureFrom = INT64_MAX;
  // Subscribes before any bridge is forked, since both waits below count the bridges' first
  // messages.
  MqttSubscriber sub(broker.port(), "vyn/#");
  if (!sub.ok()) return fail("the subscriber cannot connect");

  std::vector<pid_t> bridges;
  for (int e = 0; e < engines; ++e) {
    const std::string conf = homes[static_cast<size_t>(e)]->dir() + "/bridge.conf";
    std::ofstream(conf) << "broker = 127.0.0.1\nport = " << broker.port() << "\ncontroller = c" << e
                        << "\ndevice = " << homes[static_cast<size_t>(e)]->devicePath() << "\npublish = App/c* out\n";
    const std::string log = homes[static_cast<size_t>(e)]->dir() + "/bridge.log";
    const std::string cache = homes[static_cast<size_t>(e)]->dir() + "/cache";
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      setenv("VYN_CACHE_DIR", cache.c_str(), 1);
      execl(VYN_BRIDGE_PATH, VYN_BRIDGE_PATH, conf.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit leaves without running the exit handlers or flushing
      // the stdio buffers inherited from the parent.
      _exit(127);
    }
    bridges.push_back(pid);
  }
  const auto online = [&](const std::vector<MqttMessage>& ms) {
    int n = 0;
    // The length test comes first because size() - 6 is unsigned and would wrap round for a
    // shorter topic.
    for (const MqttMessage& m : ms) n += m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0 &&
                                          m.payload == "online";
    return n >= engines;
  };
  if (!sub.waitFor(online, std::chrono::seconds(120))) return fail("not every bridge came online");
  // Every bridge has published its initial values once they all show.
  const auto initial = [&](const std::vector<MqttMessage>& ms) {
    // One state message and K values per engine: 50 engines with 20 constants need 50 x 21 = 1050
    // messages.
    return ms.size() >= static_cast<size_t>(engines) * static_cast<size_t>(constants + 1);
  };
  if (!sub.waitFor(initial, std::chrono::seconds(60))) return fail("the initial values did not all arrive");
  const size_t skip = sub.messages().size();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> writeErrors{0};
  // Taken before the first writer starts, so every measured payload is at least this large and
  // older values can be told apart by it.
  measureFrom = nowUs();
  std::vector<std::thread> writers;
  for (int e = 0; e < engines; ++e) {
    // e is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below.
    writers.emplace_back([&, e] {
      std::unique_ptr<host::HostClient> client;
      if (host::HostClient::open(homes[static_cast<size_t>(e)]->devicePath().c_str(), host::HostClient::Options{},
                                 client) != host::Result::OK) {
        // A writer that cannot open its engine counts one error and ends, so that engine gets no
        // writes at all.
        ++writeErrors;
        return;
      }
      auto next = Clock::now();
      while (!stop) {
        // The time is read once per request, so all K constants carry the same stamp, and building
        // the request counts towards the latency.
        const std::vector<uint8_t> m = writeAll(constants, static_cast<double>(nowUs()));
        host::Message reply;
        // A failed request adds one error whatever K is, while an accepted one adds K writes.
        if (client->request(m.data(), m.size(), reply, 5000) != host::Result::OK || reply.isError()) ++writeErrors;
        else writes += static_cast<uint64_t>(constants);
        // Deadlines advance by whole periods, so a 30 ms request in a 100 ms period leaves 70 ms
        // of sleep. After an overrun the sleep returns at once until the writer has caught up.
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
      }
    });
  }
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    for (auto& p : procs) p->drainOutput();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  // Read after the joins, because a writer sees stop only after its current request and sleep; the
  // rates divide by this real duration, not by the seconds asked for.
  const int64_t writesEnd = nowUs();
  // Let the last changes arrive (up to 5 s).
  const auto drainStart = Clock::now();
  size_t seen = 0;
  while (Clock::now() - drainStart < std::chrono::seconds(5)) {
    for (auto& p : procs) p->drainOutput();
    const size_t now = sub.messages().size();
    // Ends early once two looks in a row find the same count, but not within the first second.
    if (now == seen && Clock::now() - drainStart > std::chrono::seconds(1)) break;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::vector<MqttMessage> all = sub.messages();
  std::vector<double> latencies;
  uint64_t received = 0;
  for (size_t i = skip; i < all.size(); ++i) {
    const MqttMessage& m = all[i];
    const size_t at = m.payload.find("\"value\":");
    if (at == std::string::npos) continue;
    // The 8 skips the characters of "value": including quotes and colon; strtod then stops at the
    // end of the number.
    const double sent = std::strtod(m.payload.c_str() + at + 8, nullptr);
    // Drops initial values that arrived late, after skip was taken.
    if (sent < static_cast<double>(measureFrom)) continue;
    ++received;
    const double arrived =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(m.at - EPOCH).count());
    latencies.push_back((arrived - sent) / 1000.0);
  }
  const double secs = static_cast<double>(writesEnd - measureFrom) / 1e6;
  std::printf("fleet: %d engines x %d constants, all written every %d ms for %.1f s\n", engines, constants, periodMs,
              secs);
  std::printf("writes (slot values accepted by the engines): %llu, write errors: %llu\n",
              static_cast<unsigned long long>(writes.load()), static_cast<unsigned long long>(writeErrors.load()));
  // The difference is signed, so more messages than accepted writes would show as a negative
  // number instead of wrapping round.
  std::printf("messages received: %llu (%.0f per second), not received: %lld\n",
              static_cast<unsigned long long>(received), static_cast<double>(received) / secs,
              static_cast<long long>(writes.load()) - static_cast<long long>(received));
  std::printf("end-to-end latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 50),
              percentile(latencies, 90), percentile(latencies, 99), percentile(latencies, 100));
  // All bridges are signalled before any is waited for, so they shut down together, and they are
  // reaped before the engines and the broker are destroyed.
  for (pid_t pid : bridges) kill(pid, SIGTERM);
  for (pid_t pid : bridges) waitpid(pid, nullptr, 0);
  return 0;
}
