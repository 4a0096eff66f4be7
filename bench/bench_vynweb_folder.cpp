// vynweb showing a folder of 250 blocks, measured over HTTP against the
// real engine and the real vynweb (both started here, as root, each in a
// home of its own). The engine runs an application of 10,000 Ramp blocks
// whose outputs change every 50 ms (bench/RampApp.h), so that its scans
// take the share of each period a large application's do; the benchmark
// adds the folder "Big" of 250 control.math::Add blocks to it, each
// block's out linked into the next one's in1 (249 links).
//
//   BM_FolderFloor  the engine questions vynweb asks for that folder (the
//                   children; each child's name, type and child count for
//                   the tree; each child's name, type and links for the
//                   wiring sheet; the folder's own type, name, path,
//                   links and values) asked by this process over its own
//                   client with the argument's number in flight (1, 4 and
//                   host::REQUESTS_IN_FLIGHT, vynweb's width): the
//                   engine's pace for that work.
//   BM_Folder       the page's calls when a person opens and selects the
//                   folder, as the page makes them: /api/children,
//                   /api/comp and /api/read at once, then /api/sheet;
//                   timed from the first request to the last answer.
//                   Every answer is checked: 250 children, the folder's
//                   values, 250 nodes and 249 links on the sheet.
//                   Target <= 300 ms.
//
// The counters give the median (p50_ms) and the 99th percentile.
// VYN_BENCH_VYNWEB names another vynweb binary (for a figure of an earlier
// build). Needs root; as any other user it says so and exits with 0.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "Percentiles.h"
#include "RampApp.h"
#include "SkippedHere.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT_MS = 5000;
constexpr int BLOCKS = 250;

std::unique_ptr<host::HostClient> client;
std::unique_ptr<host::EngineCalls> calls;
uint16_t folderId = 0;
int webPort = 0;

using vynbench::reportPercentiles;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// One GET over a connection of its own; the status code (or -1) and the body.
int httpGet(const std::string& path, std::string& body) {
  body.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(webPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return -1;
  body = raw.substr(headEnd + 4);
  return std::atoi(raw.c_str() + 9);
}

void BM_FolderFloor(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<uint16_t> ids;
    bool ok = calls->children(folderId, ids).ok() && ids.size() == BLOCKS;
    // The folder itself: type, name, path, links, values.
    std::string fType, fName, fPath;
    std::vector<host::LinkEnd> fIn, fOut;
    std::vector<host::PropValue> fValues;
    std::vector<std::string> names(ids.size() * 2), types(ids.size() * 2);
    std::vector<std::vector<uint16_t>> kids(ids.size());
    std::vector<std::vector<host::LinkEnd>> in(ids.size()), out(ids.size());
    const size_t n = ids.size() * 6 + 5;
    std::vector<host::Outcome> outcomes(n);
    host::inFlight(n, static_cast<int>(state.range(0)), [&](size_t i) {
      if (i >= ids.size() * 6) {
        switch (i - ids.size() * 6) {
          case 0: outcomes[i] = calls->typeName(folderId, fType); break;
          case 1: outcomes[i] = calls->name(folderId, fName); break;
          case 2: outcomes[i] = calls->path(folderId, fPath); break;
          case 3: outcomes[i] = calls->links(folderId, fIn, fOut); break;
          default: outcomes[i] = calls->read(folderId, {}, fValues); break;
        }
        return;
      }
      const size_t k = i / 6;
      switch (i % 6) {
        case 0: outcomes[i] = calls->name(ids[k], names[k * 2]); break;
        case 1: outcomes[i] = calls->typeName(ids[k], types[k * 2]); break;
        case 2: outcomes[i] = calls->children(ids[k], kids[k]); break;
        case 3: outcomes[i] = calls->name(ids[k], names[k * 2 + 1]); break;
        case 4: outcomes[i] = calls->typeName(ids[k], types[k * 2 + 1]); break;
        default: outcomes[i] = calls->links(ids[k], in[k], out[k]); break;
      }
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    size_t links = 0;
    for (const auto& l : in) links += l.size();
    ok = ok && std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); }) &&
         links == BLOCKS - 1 && !fValues.empty() && types[0] == "control.math::Add";
    if (!ok) {
      state.SkipWithError("a question about the folder failed");
      return;
    }
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_FolderFloor)->Arg(1)->Arg(4)->Arg(host::REQUESTS_IN_FLIGHT)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Folder(benchmark::State& state) {
  std::vector<double> ms;
  const std::string id = std::to_string(folderId);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string children, comp, read, sheet;
    auto get = [](const std::string& path, std::string* body) { return httpGet(path, *body); };
    // The tree's listing and the selection's two calls go at once, as the
    // page's fetches do; the sheet follows the selection.
    auto c = std::async(std::launch::async, get, "/api/children?id=" + id, &children);
    auto v = std::async(std::launch::async, get, "/api/read?id=" + id, &read);
    const int compCode = httpGet("/api/comp?id=" + id, comp);
    const int readCode = v.get();
    const int sheetCode = httpGet("/api/sheet?id=" + id, sheet);
    const int childrenCode = c.get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const bool ok = childrenCode == 200 && compCode == 200 && readCode == 200 && sheetCode == 200 &&
                    count(children, "\"name\":\"a") == BLOCKS && comp.find("\"path\":\"Big\"") != std::string::npos &&
                    count(read, "\"s\":") >= 1 && count(sheet, "\"type\":\"control.math::Add\"") == BLOCKS &&
                    count(sheet, "\"fromSlot\":\"out\"") == BLOCKS - 1;
    if (!ok) {
      state.SkipWithError(("an API call failed: " + std::to_string(childrenCode) + " " + std::to_string(compCode) +
                           " " + std::to_string(readCode) + " " + std::to_string(sheetCode) + " " +
                           sheet.substr(0, 200)).c_str());
      return;
    }
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_Folder)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// "Big" with its blocks, each out linked into the next one's in1.
bool buildFolder() {
  if (!calls->addComponent(".", "Big", "core.sys::Folder", folderId).ok()) return false;
  std::vector<uint16_t> ids(BLOCKS);
  std::vector<host::Outcome> outcomes(BLOCKS);
  host::inFlight(BLOCKS, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    outcomes[i] = calls->addComponent("Big", "a" + std::to_string(i), "control.math::Add", ids[i]);
  });
  if (!std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); })) return false;
  outcomes.resize(BLOCKS - 1);
  host::inFlight(BLOCKS - 1, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    outcomes[i] = calls->link(true, "Big/a" + std::to_string(i), "out", "Big/a" + std::to_string(i + 1), "in1");
  });
  return std::all_of(outcomes.begin(), outcomes.end(), [](const host::Outcome& o) { return o.ok(); });
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (vynbench::skippedHere("bench_vynweb_folder")) return 0;
  const char* other = std::getenv("VYN_BENCH_VYNWEB");
  const std::string webPath = other != nullptr && other[0] != '\0' ? other : VYN_WEB_PATH;
  vyntest::EngineHome home;
  if (!home.error().empty()) {
    std::fprintf(stderr, "bench_vynweb_folder: %s\n", home.error().c_str());
    return 1;
  }
  const std::string device = home.devicePath();
  if (!home.writeFile("app.vyn", vynbench::rampAppText())) {
    std::fprintf(stderr, "bench_vynweb_folder: cannot hand the application to \"daemon\"\n");
    return 1;
  }
  vyntest::EngineProcess eng;
  if (!eng.start({home.homeOption()}, device) || !eng.waitForOutput("-- run stand alone --")) {
    std::fprintf(stderr, "bench_vynweb_folder: the engine did not start (%s)\n%s", eng.error().c_str(),
                 eng.out().c_str());
    return 1;
  }
  int openErrno = 0;
  if (host::HostClient::open(device.c_str(), host::HostClient::Options{}, client, &openErrno) != host::Result::OK) {
    std::fprintf(stderr, "bench_vynweb_folder: cannot open the device: errno %d\n", openErrno);
    return 1;
  }
  calls = std::make_unique<host::EngineCalls>(*client, TIMEOUT_MS);
  std::vector<host::PropValue> values;
  const auto deadline = Clock::now() + vyntest::DEADLINE;
  uint16_t lastRamp = 0;
  while (!calls->read(0, {}, values).ok() || !calls->componentId("F39.r249", lastRamp).ok()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_vynweb_folder: the engine does not answer\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!buildFolder()) {
    std::fprintf(stderr, "bench_vynweb_folder: the folder of %d blocks cannot be built\n", BLOCKS);
    return 1;
  }

  const std::string log = home.dir() + "/web.log";
  const pid_t web = fork();
  if (web == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("VYN_DEV", device.c_str(), 1);
    setenv("VYN_CACHE_DIR", (home.dir() + "/web-cache").c_str(), 1);
    execl(webPath.c_str(), webPath.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto webDeadline = Clock::now() + vyntest::DEADLINE;
  for (;;) {
    const std::string text = readText(log);
    const size_t at = text.find("vynweb: serving http://127.0.0.1:");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      webPort = std::atoi(text.c_str() + at + std::strlen("vynweb: serving http://127.0.0.1:"));
      break;
    }
    if (Clock::now() > webDeadline || waitpid(web, nullptr, WNOHANG) == web) {
      std::fprintf(stderr, "bench_vynweb_folder: %s did not start:\n%s", webPath.c_str(), text.c_str());
      kill(web, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // vynweb answers once its catalog is loaded.
  std::string body;
  while (httpGet("/api/info", body) != 200 || body.find("\"catalog\":true") == std::string::npos) {
    if (Clock::now() > webDeadline) {
      std::fprintf(stderr, "bench_vynweb_folder: vynweb has no catalog: %s\n", body.c_str());
      kill(web, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(web, SIGTERM);
  waitpid(web, nullptr, 0);
  calls.reset();
  client.reset();
  return 0;
}
