// vynbridge's start on a 10,000-component application, against the real
// engine and a real mosquitto (started here, as root, in a home of their
// own). The application: 40 folders of 250 control.util::Ramp blocks under
// the App, beside the services (10,045 components); each Ramp's out
// changes every 50 ms. The bridge publishes the out of the 1,000 Ramps in
// folders F0 .. F3.
//
//   BM_StartFloor  the work the bridge's start asks of the engine, done by
//                  this process over its own client: the tree walk (name,
//                  type and children of every component, with the
//                  argument's number of requests in flight: 1, 4 and
//                  host::REQUESTS_IN_FLIGHT) and the change-of-
//                  value subscription of the 1,000 slots, until a report of
//                  every one of them has arrived; then unsubscribed.
//   BM_Start       the vynbridge process, from its start until the broker
//                  has "online" on the bridge's state topic and a retained
//                  message on every one of the 1,000 slots' topics (each
//                  iteration uses a controller name of its own, so that no
//                  retained message of an earlier run counts). The bridge
//                  is stopped between iterations, untimed. Target <= 2 s.
//
// The counters give the median (p50_ms) and the 99th percentile.
// VYN_BENCH_VYNBRIDGE names another vynbridge binary (for a figure of an
// earlier build). Needs root and mosquitto; otherwise it says so and
// exits with 0.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "MqttBroker.h"
#include "Percentiles.h"
#include "RampApp.h"
#include "SkippedHere.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT_MS = 5000;
constexpr int FOLDERS = vynbench::RAMP_FOLDERS;
constexpr int PER_FOLDER = vynbench::RAMPS_PER_FOLDER;
constexpr int PUBLISHED_FOLDERS = 4;
constexpr int PUBLISHED = PUBLISHED_FOLDERS * PER_FOLDER;
constexpr int COMPONENTS = vynbench::RAMP_APP_COMPONENTS;
using vynbench::rampId;
constexpr uint8_t RAMP_OUT = 7;

std::string bridgePath;
std::string device;
std::string homeDir;
std::unique_ptr<vyntest::MqttBroker> broker;
std::unique_ptr<host::HostClient> client;
std::unique_ptr<host::EngineCalls> calls;

using vynbench::reportPercentiles;

void BM_StartFloor(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    size_t seen = 0;
    bool ok = true;
    std::vector<uint16_t> level{0};
    while (!level.empty() && ok) {
      std::vector<std::string> names(level.size()), types(level.size());
      std::vector<std::vector<uint16_t>> kids(level.size());
      std::vector<host::Outcome> outcomes(level.size() * 3);
      host::inFlight(outcomes.size(), static_cast<int>(state.range(0)), [&](size_t i) {
        const size_t k = i / 3;
        switch (i % 3) {
          case 0: outcomes[i] = calls->name(level[k], names[k]); break;
          case 1: outcomes[i] = calls->typeName(level[k], types[k]); break;
          default: outcomes[i] = calls->children(level[k], kids[k]); break;
        }
      });
      ok = std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); });
      seen += level.size();
      std::vector<uint16_t> next;
      for (const auto& k : kids) next.insert(next.end(), k.begin(), k.end());
      level = std::move(next);
    }
    // The subscription, one request per component as COV_REG items of
    // single slots, 250 components a request, until every slot reported.
    client->drainEvents();
    std::set<uint16_t> reported;
    for (int f = 0; f < PUBLISHED_FOLDERS && ok; ++f) {
      std::vector<uint8_t> m{1, static_cast<uint8_t>(core::MsgType::COV_REG), 0, host::EngineCalls::COV_SUBSCRIBE,
                             static_cast<uint8_t>(PER_FOLDER)};
      for (int b = 0; b < PER_FOLDER; ++b) {
        const uint16_t id = rampId(f, b);
        m.insert(m.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), RAMP_OUT});
      }
      host::Message reply;
      ok = client->request(m.data(), m.size(), reply, TIMEOUT_MS) == host::Result::OK && !reply.isError();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<host::PropValue> values;
    while (ok && reported.size() < PUBLISHED && Clock::now() < deadline) {
      client->waitForEvent(100);
      for (const host::Message& m : client->drainEvents()) {
        if (!host::parseCovMessage(m, values)) continue;
        for (const host::PropValue& p : values) {
          if (p.slot == RAMP_OUT) reported.insert(p.comp);
        }
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Untimed: the subscriptions go again.
    state.PauseTiming();
    std::vector<uint8_t> clear{1, static_cast<uint8_t>(core::MsgType::COV_REG), 0, 4, 0};
    host::Message reply;
    client->request(clear.data(), clear.size(), reply, TIMEOUT_MS);
    client->drainEvents();
    state.ResumeTiming();
    if (!ok || seen != COMPONENTS || reported.size() != PUBLISHED) {
      state.SkipWithError(("the walk saw " + std::to_string(seen) + " components, " +
                           std::to_string(reported.size()) + " slots reported").c_str());
      return;
    }
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_StartFloor)->Arg(1)->Arg(4)->Arg(host::REQUESTS_IN_FLIGHT)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Start(benchmark::State& state) {
  std::vector<double> ms;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string controller = "b" + std::to_string(run++);
    const std::string base = "vyn/" + controller + "/";
    vyntest::MqttSubscriber sub(broker->port(), base + "#");
    const std::string conf = homeDir + "/bridge-" + controller + ".conf";
    std::ofstream(conf) << "broker = 127.0.0.1\nport = " << broker->port() << "\ncontroller = " << controller
                        << "\ndevice = " << device << "\npublish = App/F[0-" << (PUBLISHED_FOLDERS - 1)
                        << "]/r* out\n";
    const std::string log = homeDir + "/bridge-" + controller + ".log";
    const std::string cache = homeDir + "/bridge-cache";
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      setenv("VYN_CACHE_DIR", cache.c_str(), 1);
      execl(bridgePath.c_str(), bridgePath.c_str(), conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::set<std::string> topics;
    bool online = false;
    size_t looked = 0;
    const bool done = sub.ok() && sub.waitFor(
                                      [&](const std::vector<vyntest::MqttMessage>& ms) {
                                        for (; looked < ms.size(); ++looked) {
                                          const vyntest::MqttMessage& m = ms[looked];
                                          if (m.topic == base + "state") {
                                            online = m.payload == "online";
                                          } else if (m.topic.size() > 4 &&
                                                     m.topic.compare(m.topic.size() - 4, 4, "/out") == 0 &&
                                                     m.payload.find("\"value\":") != std::string::npos) {
                                            topics.insert(m.topic);
                                          }
                                        }
                                        return online && topics.size() == PUBLISHED;
                                      },
                                      std::chrono::seconds(30));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    state.ResumeTiming();
    if (!done || !exitedWell) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      state.SkipWithError(("the bridge did not come online with every slot (" + std::to_string(topics.size()) +
                           " topics, online " + (online ? "yes" : "no") + ", exit " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " + text.substr(0, 300))
                              .c_str());
      return;
    }
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_Start)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_vynbridge_start",
                            vyntest::MqttBroker::binary().empty() ? "mosquitto is not installed" : ""))
    return 0;
  const char* other = std::getenv("VYN_BENCH_VYNBRIDGE");
  bridgePath = other != nullptr && other[0] != '\0' ? other : VYN_BRIDGE_PATH;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_vynbridge_start: %s\n", home.error().c_str());
    return 1;
  }
  homeDir = home.dir();
  device = home.devicePath();
  if (!home.writeFile("app.vyn", vynbench::rampAppText())) {
    std::fprintf(stderr, "bench_vynbridge_start: cannot hand the application to \"daemon\"\n");
    return 1;
  }
  broker = std::make_unique<vyntest::MqttBroker>(homeDir);
  if (!broker->start()) {
    std::fprintf(stderr, "bench_vynbridge_start: the broker: %s\n", broker->error().c_str());
    return 1;
  }
  vyntest::EngineProcess eng;
  if (!eng.start({home.homeOption()}, device) || !eng.waitForOutput("-- run stand alone --")) {
    std::fprintf(stderr, "bench_vynbridge_start: the engine did not start (%s)\n%s", eng.error().c_str(),
                 eng.out().c_str());
    return 1;
  }
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  while (host::HostClient::open(device.c_str(), host::HostClient::Options{}, client) != host::Result::OK) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_vynbridge_start: cannot open the device\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  calls = std::make_unique<host::EngineCalls>(*client, TIMEOUT_MS);
  uint16_t last = 0;
  host::Outcome o;
  while (!(o = calls->componentId("F39.r249", last)).ok() || last != rampId(FOLDERS - 1, PER_FOLDER - 1)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_vynbridge_start: the application of %d components did not load (%s, error %d, id %d)\n%s",
                   COMPONENTS, host::toString(o.result), static_cast<int>(o.error), last, eng.out().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  calls.reset();
  client.reset();
  broker->stop();
  return 0;
}
