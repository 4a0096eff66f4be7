// vynbacnet on loopback: the real engine (started here in a home of its own,
// as root) with 1,000 NumericWritable points, the real vynbacnet beside it,
// and BACnet/IP datagrams sent from this process.
//
//   BM_ReadPropertyRoundTrip    one ReadProperty of a Present_Value at a
//                               time: p50 and p99 of the round trip (vynbacnet
//                               answers reads from the engine's reports)
//   BM_WritePropertyRoundTrip   one WriteProperty at priority 16 at a time:
//                               the round trip includes the engine's reply to
//                               the write vynbacnet makes
//   BM_ReadPropertyMultiple100  one ReadPropertyMultiple of 100 properties (5
//                               of each of 20 objects); checks all 100 came
//                               back as values
//   BM_CovLatency1000           1,000 subscribed objects change at once (the
//                               fallback of every point written through the
//                               host protocol); per object the time from the
//                               write leaving this process to its
//                               notification arriving with the new value:
//                               p50, p99
//   BM_MemoryPerObject          vynbacnet's resident memory with the 1,000
//                               objects less that of a vynbacnet exposing
//                               none, per object
//
// Needs root; as any other user it says so and exits with 0.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BacnetCodec.h"
#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "Percentiles.h"
#include "SkippedHere.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int OBJECTS = 1000;
constexpr int TIMEOUT_MS = 5000;
constexpr uint16_t DEVICE_PORT = 47871;
constexpr uint16_t CLIENT_PORT = 47872;
constexpr uint8_t FALLBACK_SLOT = 20;
constexpr uint8_t OUT_SLOT = 3;

std::unique_ptr<host::HostClient> client;
std::vector<uint16_t> pointIds;  // component ids of the points
int sock = -1;
uint8_t invokeId = 0;
pid_t bacnetPid = -1;
pid_t emptyPid = -1;

using vynbench::percentile;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

uint32_t instanceOf(uint16_t comp) { return static_cast<uint32_t>(comp) * 64 + OUT_SLOT; }

void sendTo(const Bytes& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DEVICE_PORT);
  to.sin_addr.s_addr = htonl(0x7F000001);
  sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// One datagram, or empty after timeoutMs.
Bytes receive(int timeoutMs) {
  pollfd p{sock, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  Bytes b(2048);
  const ssize_t n = recv(sock, b.data(), b.size(), 0);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// A confirmed request; its APDU answer with the same invoke id (other
// datagrams, such as notifications, are skipped), or empty.
Bytes request(uint8_t service, const bacnet::Writer& body) {
  bacnet::Writer w;
  bacnet::beginFrame(w, bacnet::BVLC_ORIGINAL_UNICAST, nullptr, true);
  const uint8_t id = ++invokeId;
  w.u8(0x00);
  w.u8(0x05);
  w.u8(id);
  w.u8(service);
  w.raw(body.bytes().data(), body.size());
  bacnet::finishBvlc(w);
  sendTo(w.bytes());
  const auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
  while (Clock::now() < deadline) {
    Bytes b = receive(TIMEOUT_MS);
    if (b.size() >= 9 && b[6] >> 4 != 1 && b[7] == id) return Bytes(b.begin() + 6, b.end());
  }
  return {};
}

bool writeFallbacks(double value, std::vector<Clock::time_point>& sentAt) {
  // WRITE entries: component (2), slot (1), type 11, status, double (8).
  constexpr size_t PER_MESSAGE = 150;
  for (size_t at = 0; at < pointIds.size(); at += PER_MESSAGE) {
    const size_t n = std::min(PER_MESSAGE, pointIds.size() - at);
    Bytes m = {1, 2, 0, static_cast<uint8_t>(n)};
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    for (size_t i = at; i < at + n; ++i) {
      m.insert(m.end(), {static_cast<uint8_t>(pointIds[i] >> 8), static_cast<uint8_t>(pointIds[i]), FALLBACK_SLOT, 11,
                         0});
      for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(bits >> s));
    }
    const auto t0 = Clock::now();
    for (size_t i = at; i < at + n; ++i) sentAt[i] = t0;
    host::Message reply;
    if (client->request(m.data(), m.size(), reply, TIMEOUT_MS) != host::Result::OK || reply.isError()) return false;
  }
  return true;
}

// The monitored instance and Present_Value of an unconfirmed COV
// notification; false for anything else.
bool parseNotification(const Bytes& b, uint32_t& instance, float& value) {
  if (b.size() < 8 || b[6] != 0x10 || b[7] != 2) return false;
  bacnet::Reader r(b.data() + 8, b.size() - 8);
  uint32_t pid = 0, dev = 0, oid = 0, left = 0, prop = 0;
  if (!r.contextUnsigned(0, pid) || !r.contextObjectId(1, dev) || !r.contextObjectId(2, oid) ||
      !r.contextUnsigned(3, left) || !r.opening(4) || !r.contextEnumerated(0, prop) || prop != 85 || !r.opening(2))
    return false;
  bacnet::AppValue v;
  if (!bacnet::readAppValue(r, v) || v.tag != bacnet::TAG_REAL) return false;
  instance = bacnet::objectInstance(oid);
  value = static_cast<float>(v.real);
  return true;
}

bacnet::Writer readPvBody(uint32_t instance) {
  bacnet::Writer b;
  b.contextObjectId(0, bacnet::objectId(2, instance));
  b.contextEnumerated(1, 85);
  return b;
}

void BM_ReadPropertyRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  const bacnet::Writer body = readPvBody(instanceOf(pointIds[0]));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Bytes a = request(12, body);
    if (a.empty() || a[0] != 0x30) {
      state.SkipWithError("no ReadProperty ack");
      return;
    }
    ms.push_back(msSince(t0));
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_ReadPropertyRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WritePropertyRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  float value = 0;
  for (auto _ : state) {
    bacnet::Writer body = readPvBody(instanceOf(pointIds[1]));
    body.opening(3);
    body.appReal(value += 1);
    body.closing(3);
    body.contextUnsigned(4, 16);
    const auto t0 = Clock::now();
    const Bytes a = request(15, body);
    if (a.size() != 3 || a[0] != 0x20) {
      state.SkipWithError("no WriteProperty ack");
      return;
    }
    ms.push_back(msSince(t0));
  }
  // Released again, so the point follows its fallback in the COV case.
  bacnet::Writer release = readPvBody(instanceOf(pointIds[1]));
  release.opening(3);
  release.appNull();
  release.closing(3);
  release.contextUnsigned(4, 16);
  if (request(15, release).size() != 3) state.SkipWithError("the release was refused");
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_WritePropertyRoundTrip)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// 20 objects x 5 properties (Present_Value, Status_Flags, Event_State,
// Out_Of_Service, Units): 100 values fit one 1476-byte reply, 100 Present_Values
// of 100 objects would not.
void BM_ReadPropertyMultiple100(benchmark::State& state) {
  constexpr uint32_t PROPS[] = {85, 111, 36, 81, 117};
  bacnet::Writer body;
  for (size_t i = 0; i < 20; ++i) {
    body.contextObjectId(0, bacnet::objectId(2, instanceOf(pointIds[i])));
    body.opening(1);
    for (uint32_t p : PROPS) body.contextEnumerated(0, p);
    body.closing(1);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Bytes a = request(14, body);
    ms.push_back(msSince(t0));
    // 100 results, each a value (opening tag 4), none an error.
    int values = 0;
    if (a.size() > 3 && a[0] == 0x30) {
      bacnet::Reader r(a.data() + 3, a.size() - 3);
      uint32_t oid = 0, prop = 0;
      while (!r.atEnd() && r.contextObjectId(0, oid) && r.opening(1)) {
        while (r.nextIsContext(2) && r.contextEnumerated(2, prop) && r.nextIsOpening(4) && r.skipValue()) ++values;
        if (!r.closing(1)) break;
      }
    }
    if (values != 100) {
      state.SkipWithError("ReadPropertyMultiple did not return 100 values");
      return;
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_ReadPropertyMultiple100)->Iterations(500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CovLatency1000(benchmark::State& state) {
  // Unconfirmed subscriptions of every point, without a time limit.
  for (size_t i = 0; i < pointIds.size(); ++i) {
    bacnet::Writer b;
    b.contextUnsigned(0, static_cast<uint32_t>(i + 1));
    b.contextObjectId(1, bacnet::objectId(2, instanceOf(pointIds[i])));
    b.contextBoolean(2, false);
    b.contextUnsigned(3, 0);
    const Bytes a = request(5, b);
    if (a.size() != 3 || a[0] != 0x20) {
      state.SkipWithError("SubscribeCOV refused");
      return;
    }
  }
  while (!receive(300).empty()) {
  }  // the first notifications
  std::vector<double> ms;
  std::vector<Clock::time_point> sentAt(pointIds.size());
  double value = 1000;
  for (auto _ : state) {
    value += 1;
    if (!writeFallbacks(value, sentAt)) {
      state.SkipWithError("WRITE failed");
      return;
    }
    size_t got = 0;
    std::vector<bool> seen(pointIds.size(), false);
    while (got < pointIds.size()) {
      const Bytes b = receive(TIMEOUT_MS);
      if (b.empty()) {
        const std::string why = std::to_string(pointIds.size() - got) + " notifications missing";
        state.SkipWithError(why.c_str());
        return;
      }
      uint32_t instance = 0;
      float pv = 0;
      if (!parseNotification(b, instance, pv) || pv != static_cast<float>(value)) continue;
      const size_t i = instance / 64 - pointIds[0];
      if (i >= pointIds.size() || seen[i]) continue;
      seen[i] = true;
      ++got;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[i]).count());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["notifications"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_CovLatency1000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_MemoryPerObject(benchmark::State& state) {
  long full = 0, empty = 0;
  for (auto _ : state) {
    full = rssKb(bacnetPid);
    empty = rssKb(emptyPid);
  }
  if (full < 0 || empty < 0) state.SkipWithError("no resident size");
  state.counters["rss_kB"] = static_cast<double>(full);
  state.counters["rss_empty_kB"] = static_cast<double>(empty);
  state.counters["bytes_per_object"] = static_cast<double>(full - empty) * 1024.0 / OBJECTS;
}
BENCHMARK(BM_MemoryPerObject)->Iterations(1);

pid_t startBacnet(const std::string& dir, const std::string& name, const std::string& config) {
  const std::string conf = dir + "/" + name + ".conf";
  std::ofstream(conf) << config;
  const std::string log = dir + "/" + name + ".log";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the benchmark, whatever happens to it
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    execl(VYN_BACNET_PATH, "vynbacnet", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + vyntest::DEADLINE * 4;
  while (Clock::now() < deadline) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("serving the application") != std::string::npos) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // it ended: the log says why
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::fprintf(stderr, "bench_bacnet: %s did not start:\n%s", name.c_str(), text.str().c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_bacnet")) return 0;
  vyntest::EngineHome home;
  vyntest::EngineProcess engine;
  if (!home.error().empty() || !engine.start({home.homeOption()}, home.devicePath()) ||
      !engine.waitForOutput("[App] starting\n")) {
    std::fprintf(stderr, "bench_bacnet: the engine did not start\n");
    return 1;
  }
  int openErrno = 0;
  if (host::HostClient::open(home.devicePath().c_str(), host::HostClient::Options{}, client, &openErrno) !=
      host::Result::OK) {
    std::fprintf(stderr, "bench_bacnet: cannot open the device: errno %d\n", openErrno);
    return 1;
  }
  host::EngineCalls calls(*client, TIMEOUT_MS);
  uint16_t id = 0;
  // Ten folders of 100 points: the engine lists at most a few hundred
  // children of one component.
  for (auto deadline = Clock::now() + vyntest::DEADLINE; !calls.addComponent(".", "P0", "core.sys::Folder", id).ok();) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_bacnet: the engine does not take components\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int f = 1; f < OBJECTS / 100; ++f) calls.addComponent(".", "P" + std::to_string(f), "core.sys::Folder", id);
  for (int i = 0; i < OBJECTS; ++i) {
    const std::string folder = "P" + std::to_string(i / 100);
    if (!calls.addComponent(folder, "p" + std::to_string(i), "control.points::NumericWritable", id).ok()) {
      std::fprintf(stderr, "bench_bacnet: adding point %d failed\n", i);
      return 1;
    }
    pointIds.push_back(id);
  }
  for (size_t i = 1; i < pointIds.size(); ++i) {
    if (pointIds[i] != pointIds[0] + i) {
      std::fprintf(stderr, "bench_bacnet: the points' ids are not consecutive\n");
      return 1;
    }
  }
  std::fprintf(stderr, "bench_bacnet: %d points added\n", OBJECTS);
  const std::string common = "instance = 9001\nbind = 127.0.0.1\nbroadcast = 127.255.255.255\nrescan = 0\ndevice = " +
                             home.devicePath() + "\n";
  bacnetPid = startBacnet(home.dir(), "full",
                          common + "port = " + std::to_string(DEVICE_PORT) + "\nexpose = */P*/* out\ncommand = */P*/* out\n");
  emptyPid = startBacnet(home.dir(), "empty", common + "port = " + std::to_string(DEVICE_PORT + 2) + "\nexpose = none none\n");
  int code = 0;
  if (bacnetPid > 0 && emptyPid > 0) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    // 1,000 notifications arrive at once: room for them all (the default
    // buffer holds a few hundred datagrams).
    const int buffer = 16 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(CLIENT_PORT);
    me.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
      std::perror("bench_bacnet: bind");
      code = 1;
    } else {
      // vynbacnet subscribes the points after reading the tree: wait for a value.
      const bacnet::Writer body = readPvBody(instanceOf(pointIds.back()));
      for (auto deadline = Clock::now() + vyntest::DEADLINE; Clock::now() < deadline;) {
        const Bytes a = request(12, body);
        if (!a.empty() && a[0] == 0x30) break;
      }
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  } else {
    code = 1;
  }
  for (pid_t p : {bacnetPid, emptyPid}) {
    if (p > 0) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  client.reset();
  return code;
}
