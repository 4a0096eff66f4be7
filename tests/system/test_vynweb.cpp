// vynweb from the outside: the real vynweb binary against the real engine,
// spoken to over raw sockets as hostile and ordinary clients would: Host
// headers that do not name the listener, posts from another site's page,
// streams of other pages, idle, half-sent and trickling connections,
// more event streams than allowed, an engine that stops, comes back and
// restarts its application, the listen address and the token file's
// rights, and HTTPS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"

namespace vyntest {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP connection to 127.0.0.1:port from the loopback address `from`
// (another address of 127/8 stands for another client); -1 on failure.
int connectFrom(int port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Reads until `want` is in what came, the peer closes, or timeoutMs pass.
std::string readUntil(int fd, const std::string& want, int timeoutMs) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closed the connection within timeoutMs (what it sent
// before is skipped).
bool closedWithin(int fd, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string head, body;
};

Answer parseAnswer(const std::string& raw) {
  Answer a;
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return a;
  a.status = std::atoi(raw.c_str() + 9);
  const size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

// One request on a connection of its own (Connection: close).
Answer request(int port, const std::string& method, const std::string& path, const std::string& host,
               const std::string& extraHeaders = "", const std::string& body = "", const char* from = "127.0.0.1",
               int timeoutMs = 5000) {
  const int fd = connectFrom(port, from);
  if (fd < 0) return {};
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  r += extraHeaders + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, r);
  std::string raw;
  char buf[4096];
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return parseAnswer(raw);
}

// An event stream held open: its connection and what came so far.
struct EventStream {
  int fd = -1;
  std::string seen;
  ~EventStream() {
    if (fd >= 0) close(fd);
  }
  bool open(int port, const std::string& host, const char* from = "127.0.0.1") {
    fd = connectFrom(port, from);
    return fd >= 0 && sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  bool waitFor(const std::string& text, int timeoutMs = 10000) {
    if (seen.find(text) != std::string::npos) return true;
    seen += readUntil(fd, text, timeoutMs);
    return seen.find(text) != std::string::npos;
  }
  // The stream id of the "stream" event.
  std::string id() {
    if (!waitFor("event: stream\ndata: {\"id\":\"")) return "";
    const size_t at = seen.find("{\"id\":\"") + 7;
    return seen.substr(at, seen.find('"', at) - at);
  }
};

// vynweb run with `args`, its output and error in a file of the home.
class WebProcess final {
 public:
  ~WebProcess() { stop(); }
  bool start(const std::vector<std::string>& args, const std::string& device, const std::string& log) {
    log_ = log;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("VYN_DEV", device.c_str(), 1);
      setenv("VYN_CACHE_DIR", (log + ".cache").c_str(), 1);
      std::vector<std::string> store = {VYN_WEB_PATH};
      store.insert(store.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : store) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VYN_WEB_PATH, argv.data());
      _exit(127);
    }
    return true;
  }
  // Waits for the "serving" line and takes the port from it.
  bool waitServing() {
    const auto end = Clock::now() + DEADLINE;
    while (Clock::now() < end) {
      const std::string text = readFile(log_);
      const size_t at = text.find("vynweb: serving ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        const size_t colon = text.find(':', text.find("//", at) + 2);
        port_ = std::atoi(text.c_str() + colon + 1);
        const size_t tok = text.find("token for writes and invokes: ");
        if (tok != std::string::npos) token_ = text.substr(tok + 30, 32);
        return true;
      }
      if (exited(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool waitLog(const std::string& text) {
    const auto end = Clock::now() + DEADLINE;
    while (Clock::now() < end) {
      if (readFile(log_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether it exited within timeoutMs; its exit code in code_.
  bool exited(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
      }
      if (pid_ <= 0) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!exited(5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  int code() const { return code_; }
  const std::string& token() const { return token_; }
  std::string log() const { return readFile(log_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
  int port_ = 0;
  int code_ = -1;
  std::string token_;
};

class VynwebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
    startEngine();
  }
  void startEngine() {
    engine_ = std::make_unique<EngineProcess>();
    ASSERT_TRUE(engine_->start({home_.homeOption()}, home_.devicePath())) << engine_->error();
    ASSERT_TRUE(engine_->waitForOutput("Run default application")) << engine_->out();
    const auto end = Clock::now() + DEADLINE;
    std::string out;
    while (ctl({"read", ".", "scanPeriod"}, &out) != 0) {
      ASSERT_LT(Clock::now(), end) << "the engine never answered: " << out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> all = {"--timeout", "5"};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(VYN_CTL_PATH, all, out, "VYN_DEV='" + home_.devicePath() + "' VYN_CACHE_DIR='" + home_.dir() + "/ctl-cache'");
  }
  void startWeb(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web_.start(args, home_.devicePath(), home_.dir() + "/web.log"));
    ASSERT_TRUE(web_.waitServing()) << web_.log();
  }
  Answer get(const std::string& path) { return request(web_.port(), "GET", path, web_.host()); }

  EngineHome home_;
  std::unique_ptr<EngineProcess> engine_;
  WebProcess web_;
};

TEST_F(VynwebTest, OnlyHostHeadersThatNameTheListenerAreAnswered) {
  startWeb({"--allow-host", "plant.example"});
  const std::string port = std::to_string(web_.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"attacker.example", 403},
      {"attacker.example:" + port, 403},
      {"plant.example.attacker.example:" + port, 403},
      {"127.0.0.1:" + port + "@attacker.example", 403},
      {"127.0.0.1:1", 403},
      {"", 403},
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"plant.example:" + port, 200},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/api/children?id=0", "/api/read?id=0"}) {
      EXPECT_EQ(request(web_.port(), "GET", path, c.host).status, c.status) << "Host: " << c.host << " " << path;
    }
  }
  EventStream foreign;
  ASSERT_TRUE(foreign.open(web_.port(), "attacker.example:" + port));
  EXPECT_TRUE(foreign.waitFor("HTTP/1.1 403", 3000)) << foreign.seen;
  EXPECT_EQ(foreign.seen.find("event:"), std::string::npos);
}

TEST_F(VynwebTest, AStreamIsChangedOnlyByItsOwnPageAndForeignPostsAreRefused) {
  startWeb();
  EventStream page;
  ASSERT_TRUE(page.open(web_.port(), web_.host()));
  const std::string id = page.id();
  ASSERT_EQ(id.size(), 32u) << page.seen;
  EventStream second;
  ASSERT_TRUE(second.open(web_.port(), web_.host()));
  EXPECT_NE(second.id(), id) << "stream ids are not sequential";

  const std::string own = "Origin: http://" + web_.host() + "\r\n";
  const std::string evil = "Origin: http://attacker.example\r\nContent-Type: text/plain\r\n";
  const std::string watch = "{\"stream\":\"" + id + "\",\"slots\":[[0,5]]}";
  // The page shows scanPeriod; a foreign post cannot take it away, token or not.
  Answer a = request(web_.port(), "POST", "/api/watch", web_.host(), own, watch);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"subscribed\":1"), std::string::npos) << a.body;
  ASSERT_TRUE(page.waitFor("\"c\":0,\"s\":5,\"v\":50")) << page.seen;
  const std::string empty = "{\"stream\":\"" + id + "\",\"slots\":[]}";
  EXPECT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), evil, empty).status, 403);
  EXPECT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), evil + "X-Vyn-Token: " + web_.token() + "\r\n", empty)
                .status,
            403);
  EXPECT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), "Sec-Fetch-Site: cross-site\r\n", empty).status, 403);
  // A guessed stream id names nothing.
  EXPECT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), "", "{\"stream\":1,\"slots\":[]}").status, 400);
  EXPECT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), "",
                    "{\"stream\":\"" + std::string(32, '0') + "\",\"slots\":[]}")
                .status,
            404);
  // A write with the token but from another site's page changes nothing.
  const std::string write = "{\"id\":0,\"slot\":5,\"value\":\"77\"}";
  EXPECT_EQ(request(web_.port(), "POST", "/api/write", web_.host(), evil + "X-Vyn-Token: " + web_.token() + "\r\n", write)
                .status,
            403);
  std::string out;
  ASSERT_EQ(ctl({"read", ".", "scanPeriod"}, &out), 0);
  EXPECT_EQ(out, "scanPeriod = 50 ms\n");
  // The page still gets its values.
  ASSERT_EQ(ctl({"write", ".", "scanPeriod", "61"}), 0);
  EXPECT_TRUE(page.waitFor("\"c\":0,\"s\":5,\"v\":61")) << page.seen;
  // Its own page's write goes through.
  a = request(web_.port(), "POST", "/api/write", web_.host(), own + "X-Vyn-Token: " + web_.token() + "\r\n", write);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(VynwebTest, WatchingAnUnknownComponentOrSlotIsTheCallersMistake) {
  startWeb();
  EventStream page;
  ASSERT_TRUE(page.open(web_.port(), web_.host()));
  const std::string id = page.id();
  for (const char* slots : {"[[999,1]]", "[[0,5],[0,200]]"}) {
    const Answer a = request(web_.port(), "POST", "/api/watch", web_.host(), "",
                             "{\"stream\":\"" + id + "\",\"slots\":" + slots + "}");
    EXPECT_EQ(a.status, 404) << slots << " " << a.body;
  }
}

TEST_F(VynwebTest, IdleSlowAndSurplusConnectionsHoldNobodyUp) {
  startWeb({"--idle-timeout", "1", "--request-timeout", "1", "--max-per-client", "20"});
  // 200 connections that never finish their request, from ten addresses
  // (20 each, as many as one may hold).
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 10);
    const int fd = connectFrom(web_.port(), from.c_str());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) sendAll(fd, "GET /api/read?id=0 HTTP/1.1\r\nHost: " + web_.host() + "\r\n");
    held.push_back(fd);
  }
  // A client that trickles its header in, a line every 200 ms.
  const int slow = connectFrom(web_.port(), "127.0.2.1");
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET / HTTP/1.1\r\n");
  // Event streams beyond the limits: each gets an answer at once, a
  // stream or a 503.
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i % 10);
    streams.push_back(std::make_unique<EventStream>());
    ASSERT_TRUE(streams.back()->open(web_.port(), web_.host(), from.c_str()));
  }
  int open = 0, refused = 0;
  for (auto& s : streams) {
    s->seen = readUntil(s->fd, "\n\n", 3000);
    if (s->seen.find("event: stream") != std::string::npos) ++open;
    if (s->seen.find("HTTP/1.1 503") != std::string::npos) ++refused;
  }
  EXPECT_EQ(open + refused, 200) << open << " streams, " << refused << " refused";
  EXPECT_EQ(open, 64);
  // A read of another client is answered meanwhile.
  const Answer a = request(web_.port(), "GET", "/api/read?id=0", web_.host(), "", "", "127.0.4.1", 3000);
  EXPECT_EQ(a.status, 200) << a.head;
  // The trickling client is cut off at its deadline although it keeps sending.
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    if (!sendAll(slow, "X-Pad: " + std::to_string(i) + "\r\n")) break;
    cut = closedWithin(slow, 200);
  }
  EXPECT_TRUE(cut || !sendAll(slow, "X-Pad: end\r\n")) << "a trickled request outlived its deadline";
  // The idle and half-sent ones are gone too.
  EXPECT_TRUE(closedWithin(held[0], 3000));
  EXPECT_TRUE(closedWithin(held[1], 3000));
  for (int fd : held) close(fd);
  close(slow);
}

TEST_F(VynwebTest, ConnectionsBeyondAnAddressesShareAreAnsweredAtOnce) {
  startWeb({"--max-per-client", "5"});
  // Eight idle connections of one address: three of them (whichever the
  // server took last) get a 503 at once, the others wait for a request.
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(connectFrom(web_.port(), "127.0.5.1"));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<std::string> got(fds.size());
  auto refused = [&] {
    int n = 0;
    for (const std::string& g : got) n += g.rfind("HTTP/1.1 503", 0) == 0 ? 1 : 0;
    return n;
  };
  // Until three are answered, then a little longer for a fourth.
  const auto end = Clock::now() + DEADLINE;
  auto settle = Clock::time_point::max();
  while (Clock::now() < std::min(end, settle)) {
    for (size_t i = 0; i < fds.size(); ++i) got[i] += readUntil(fds[i], "\r\n\r\n", 10);
    if (refused() >= 3 && settle == Clock::time_point::max()) settle = Clock::now() + std::chrono::milliseconds(300);
  }
  EXPECT_EQ(refused(), 3);
  for (const std::string& g : got) {
    if (g.rfind("HTTP/1.1 503", 0) == 0) {
      EXPECT_NE(g.find("frame-ancestors 'none'"), std::string::npos) << g;
    }
  }
  // Another address is served meanwhile.
  EXPECT_EQ(request(web_.port(), "GET", "/", web_.host(), "", "", "127.0.5.2").status, 200);
  for (int fd : fds) close(fd);
}

TEST_F(VynwebTest, TheStreamFollowsTheEngineAcrossRestartsAndKeepsItsSubscriptions) {
  startWeb();
  EventStream page;
  ASSERT_TRUE(page.open(web_.port(), web_.host()));
  const std::string id = page.id();
  ASSERT_TRUE(page.waitFor("event: engine\ndata: {\"online\":true}")) << page.seen;
  ASSERT_EQ(request(web_.port(), "POST", "/api/watch", web_.host(), "", "{\"stream\":\"" + id + "\",\"slots\":[[0,5]]}")
                .status,
            200);
  ASSERT_TRUE(page.waitFor("\"v\":50")) << page.seen;

  // The engine stops: the stream says so at once, calls answer 503.
  ASSERT_TRUE(engine_->signal(SIGTERM));
  ASSERT_TRUE(engine_->waitForExit());
  EXPECT_TRUE(page.waitFor("event: engine\ndata: {\"online\":false}", 3000)) << page.seen;
  EXPECT_EQ(get("/api/read?id=0").status, 503);
  EXPECT_TRUE(web_.waitLog("vynweb: lost the engine")) << web_.log();

  // It is back: "live" again, and what the page watched reaches it.
  page.seen.clear();
  startEngine();
  EXPECT_TRUE(page.waitFor("event: engine\ndata: {\"online\":true}")) << page.seen;
  EXPECT_TRUE(web_.waitLog("vynweb: reconnected to the engine")) << web_.log();
  EXPECT_EQ(get("/api/read?id=0").status, 200);
  ASSERT_EQ(ctl({"write", ".", "scanPeriod", "62"}), 0);
  EXPECT_TRUE(page.waitFor("\"c\":0,\"s\":5,\"v\":62")) << page.seen;

  // The application restarts inside the engine, which forgets the
  // subscriptions; vynweb subscribes them again.
  std::string out;
  ASSERT_EQ(ctl({"invoke", ".", "restart"}, &out), 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the restart runs between scans
  ASSERT_EQ(ctl({"write", ".", "scanPeriod", "63"}), 0);
  EXPECT_TRUE(page.waitFor("\"c\":0,\"s\":5,\"v\":63")) << page.seen;
}

// A folder of 2,000 children (more than one reply of the engine's children
// query holds) is listed whole in the tree, and its wiring sheet, asked at
// the same time, has every child and the links between them; the App's
// listing counts its children.
TEST_F(VynwebTest, AFolderOfTwoThousandChildrenIsListedWholeWithItsWiring) {
  constexpr int CHILDREN = 2000;
  std::string lines = "add . Big core.sys::Folder\n";
  for (int i = 0; i < CHILDREN; ++i) lines += "add Big k" + std::to_string(i) + " core.sys::Folder\n";
  lines += "link Big/k0 meta Big/k1 meta\nlink Big/k1998 meta Big/k1999 meta\n";
  const std::string file = home_.dir() + "/big.txt";
  std::ofstream(file) << lines;
  std::string out;
  ASSERT_EQ(ctl({"apply", file}, &out), 0) << out.substr(0, 500);
  startWeb();

  const Answer app = request(web_.port(), "GET", "/api/children?id=0", web_.host(), "", "", "127.0.0.1", 20000);
  ASSERT_EQ(app.status, 200) << app.body;
  const size_t at = app.body.find("\"name\":\"Big\"");
  ASSERT_NE(at, std::string::npos) << app.body;
  EXPECT_NE(app.body.find("\"children\":2000}", at), std::string::npos) << app.body.substr(at, 100);
  const size_t idAt = app.body.rfind("{\"id\":", at);
  const std::string big = std::to_string(std::atoi(app.body.c_str() + idAt + 6));

  // The tree's listing and the wiring sheet side by side, as the page asks
  // them: together they must not ask more at once than the engine answers.
  auto sheetAsked = std::async(std::launch::async, [&] {
    return request(web_.port(), "GET", "/api/sheet?id=" + big, web_.host(), "", "", "127.0.0.1", 20000);
  });
  const Answer kids = request(web_.port(), "GET", "/api/children?id=" + big, web_.host(), "", "", "127.0.0.1", 20000);
  const Answer sheet = sheetAsked.get();
  ASSERT_EQ(kids.status, 200) << kids.body.substr(0, 300);
  ASSERT_EQ(sheet.status, 200) << sheet.body.substr(0, 300);
  std::vector<int> missing;
  for (int i = 0; i < CHILDREN; ++i) {
    const std::string entry = "\"name\":\"k" + std::to_string(i) + "\",\"type\":\"core.sys::Folder\"";
    if (kids.body.find(entry) == std::string::npos || sheet.body.find(entry) == std::string::npos) missing.push_back(i);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " children missing, first k" << missing.front();
  size_t entries = 0;
  for (size_t p = kids.body.find("\"name\":\"k"); p != std::string::npos; p = kids.body.find("\"name\":\"k", p + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<size_t>(CHILDREN)) << "every child once";
  const size_t linksAt = sheet.body.find("\"links\":[");
  ASSERT_NE(linksAt, std::string::npos);
  EXPECT_NE(sheet.body.find("\"fromPath\":\"k0\",\"fromSlot\":\"meta\"", linksAt), std::string::npos);
  EXPECT_NE(sheet.body.find("\"fromPath\":\"k1998\",\"fromSlot\":\"meta\"", linksAt), std::string::npos);
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM.
bool writeCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  bool ok = key != nullptr && x != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    ok = X509_sign(x, key, EVP_sha256()) > 0;
  }
  FILE* c = ok ? fopen(certPath.c_str(), "w") : nullptr;
  FILE* k = ok ? fopen(keyPath.c_str(), "w") : nullptr;
  ok = c != nullptr && k != nullptr && PEM_write_X509(c, x) == 1 &&
       PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) fclose(c);
  if (k != nullptr) fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(VynwebTest, BeyondLoopbackOnlyWithTlsOrInWordsAndTheTokenFileMustBeTheOwners) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  const std::string tokenFile = home_.dir() + "/token";
  std::ofstream(tokenFile) << "0123456789abcdef0123\n";
  chmod(tokenFile.c_str(), 0666);
  const Case refused[] = {
      {"any IPv4 address in plain HTTP", {"--listen", "0.0.0.0:0"}, "--insecure-http"},
      {"any IPv6 address in plain HTTP", {"--listen", "[::]:0"}, "--insecure-http"},
      {"a token file others can write", {"--listen", "127.0.0.1:0", "--token-file", tokenFile}, "other users"},
      {"a key without its certificate", {"--listen", "127.0.0.1:0", "--tls-key", tokenFile}, "--tls-cert"},
  };
  for (const Case& c : refused) {
    WebProcess w;
    ASSERT_TRUE(w.start(c.args, home_.devicePath(), home_.dir() + "/refused.log"));
    ASSERT_TRUE(w.exited(10000)) << c.what;
    EXPECT_NE(w.code(), 0) << c.what;
    EXPECT_NE(w.log().find(c.says), std::string::npos) << c.what << ": " << w.log();
  }
  {
    WebProcess w;
    ASSERT_TRUE(w.start({"--listen", "0.0.0.0:0", "--insecure-http"}, home_.devicePath(), home_.dir() + "/insecure.log"));
    ASSERT_TRUE(w.waitServing()) << w.log();
    EXPECT_NE(w.log().find("warning: plain HTTP beyond loopback"), std::string::npos) << w.log();
    // On any address the Host may be the address the client connected to.
    const std::string port = std::to_string(w.port());
    EXPECT_EQ(request(w.port(), "GET", "/api/info", "127.0.0.1:" + port).status, 200);
    EXPECT_EQ(request(w.port(), "GET", "/api/info", "attacker.example:" + port).status, 403);
  }
  // --help goes to standard output and exits 0.
  std::string out;
  EXPECT_EQ(runTool(VYN_WEB_PATH, {"--help"}, &out, ""), 0);
  EXPECT_NE(out.find("usage: vynweb"), std::string::npos);

  // HTTPS with a certificate and key.
  const std::string cert = home_.dir() + "/cert.pem", key = home_.dir() + "/key.pem";
  ASSERT_TRUE(writeCertificate(cert, key));
  startWeb({"--tls-cert", cert, "--tls-key", key});
  EXPECT_NE(web_.log().find("serving https://"), std::string::npos) << web_.log();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = connectFrom(web_.port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1) << "the handshake with the served certificate";
  const std::string req = "GET /api/info HTTP/1.1\r\nHost: " + web_.host() + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  std::string raw;
  char buf[4096];
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(parseAnswer(raw).status, 200) << raw;
  EXPECT_NE(raw.find("\"tokenRequired\":true"), std::string::npos);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  // Plain HTTP to the TLS port gets nothing served.
  EXPECT_EQ(get("/api/info").status, 0);
}

}  // namespace
}  // namespace vyntest
