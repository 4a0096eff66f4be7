// The remote I/O path through the bus-driver layer to ovrlsim.
//
// ovrlsim's trunk and socket server run in a thread of this program; the
// engine reaches them through the platform layer's socket transport, as
// it reaches the real program.
//
//   LayerRequest        one ping request through ResApi (no spacing):
//                       the layer's own cost per request.
//   SpacedRequests/N    one ping per iteration through VynXelo's request
//                       path, round-robin over N modules on the real
//                       clock; the counter "bound" is the spacing's limit
//                       (N modules x 20 requests/s), "rate" the measured
//                       rate.
//   InputLatency        one input change sent over ovrlsim's control
//                       socket (as `ovrlsim set-input` does) until the
//                       engine's read returns the new value, with the
//                       engine's threads running.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Control.h"
#include "Server.h"
#include "Trunk.h"
#include "platform/OvrlWire.h"
#include "xelo/ResApi.h"
#include "xelo/VynXelo.h"

using namespace corvane;

namespace {

struct SimProcess {
  SimProcess() {
    char tmpl[] = "/tmp/bench-xelo-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string conf;
    for (int i = 1; i <= 16; ++i) {
      char line[96];
      snprintf(line, sizeof(line), "xb16 name=m%d uid=0000000000%02X address=%d\n", i, i, i);
      conf += line;
    }
    if (!trunk.configure(conf).empty()) abort();
    if (!server.listen(dir + "/ovrl1").empty()) abort();
    thread = std::thread([this] { server.run(); });
    setenv("VYN_OVRL", (dir + "/ovrl%d").c_str(), 1);
  }
  ~SimProcess() {
    server.requestStop();
    thread.join();
    rmdir(dir.c_str());
  }
  std::string dir;
  ovrlsim::Trunk trunk;
  ovrlsim::Server server{trunk};
  std::thread thread;
};

SimProcess& sim() {
  static SimProcess s;
  return s;
}

void uidOf(int i, unsigned char uid[6]) {
  memset(uid, 0, 6);
  uid[5] = uint8_t(i);
}

signed char PORT[] = "ttyS1";

void LayerRequest(benchmark::State& state) {
  sim();
  if (VynXelo::startWithoutThreads(PORT, 115200, 1, true) != 0) abort();
  unsigned char uid[6];
  uidOf(1, uid);
  signed char req[11] = {1, 9, 3, 0};
  for (int i = 0; i < 6; ++i) req[4 + i] = static_cast<signed char>(uid[5 - i]);
  req[10] = 10;
  signed char reply[250];
  long answered = 0;
  for (auto _ : state) {
    if (ResApi::sendRequest(req, 11, reply, sizeof(reply)) == 0 && reply[3] == 0) ++answered;
    benchmark::DoNotOptimize(reply);
  }
  if (answered != long(state.iterations())) state.SkipWithError("a module did not answer");
  state.counters["rate"] = benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
  VynXelo::stop();
}
BENCHMARK(LayerRequest)->UseRealTime();

void SpacedRequests(benchmark::State& state) {
  sim();
  int n = int(state.range(0));
  if (VynXelo::startWithoutThreads(PORT, 115200, 1, true) != 0) abort();
  unsigned char uids[16][6];
  for (int i = 0; i < 16; ++i) uidOf(i + 1, uids[i]);
  long answered = 0;
  int next = 0;
  for (auto _ : state) {
    if (VynXelo::pingReq(uint8_t(next + 1), uids[next], MODULE_XB16) == 0) ++answered;
    next = (next + 1) % n;
  }
  if (answered != long(state.iterations())) state.SkipWithError("a module did not answer");
  state.counters["rate"] = benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
  state.counters["bound"] = n * 1000.0 / double(VynXelo::SPACING_MS);
  VynXelo::stop();
}
BENCHMARK(SpacedRequests)->Arg(1)->Iterations(41)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SpacedRequests)->Arg(16)->Iterations(641)->UseRealTime()->Unit(benchmark::kMillisecond);

bool control(const std::string& path, const std::vector<std::string>& args) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(s);
    return false;
  }
  std::string req = ovrlsim::encodeRequest(args);
  send(s, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t got = recv(s, buf, sizeof(buf), 0);
  close(s);
  return got > 0 && buf[0] == '0';
}

void InputLatency(benchmark::State& state) {
  SimProcess& s = sim();
  if (VynXelo::start(PORT, 115200, 1, true) != 0) abort();
  unsigned char uid[6];
  uidOf(1, uid);
  VynXelo::insertIoDev(uid, 1, MODULE_XB16);
  DevMatchInfo_t info{1, 255, {}, 0, 0, 0, 0};
  memcpy(info.uid, uid, 6);
  if (VynXelo::mapDev(XELO16, &info) != 1) abort();
  unsigned char modes[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  VynXelo::setUiMode(1, modes);
  float v = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (VynXelo::read(1, 1, &v) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string ctl = s.dir + "/ovrl1.ctl";
  int raw = 0;
  for (auto _ : state) {
    raw = raw == 4095 ? 1000 : 4095;
    float want = float(raw * 10.0 / 4095.0);
    if (!control(ctl, {"set-input", "m1", "1", std::to_string(raw)})) {
      state.SkipWithError("control failed");
      break;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(VynXelo::read(1, 1, &v) == 0 && v == want)) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the engine never saw the value");
        break;
      }
    }
  }
  VynXelo::stop();
}
BENCHMARK(InputLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
