// vynctl from the outside: the real vynctl binary against the real engine.
// An application is built from nothing with add and link, its values are
// watched as they change, it is saved, pulled back byte for byte, changed,
// pushed and restarted into, and the engine is seen running the new file.
//
// Values are changed while a watch runs by WRITE requests that the test
// frames itself and writes to the device without ever reading it: their
// acknowledgements go to the test process, the reports to the watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "comm/MsgBuff.h"

extern char** environ;

namespace vyntest {
namespace {

using Clock = std::chrono::steady_clock;

// The default application holds ids 0 to 4; the test adds 5, 6 and 7.
constexpr uint16_t PLANT_A = 6;
constexpr uint8_t META = 0;
constexpr uint8_t APP_SCAN_PERIOD = 5;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Where vynctl keeps its catalogs for the engine whose device is `device`.
std::string cacheDirOf(const std::string& device) { return device.substr(0, device.rfind('/')) + "/vynctl-cache"; }

// One run of the vynctl binary with VYN_DEV set, its output on pipes.
class Vynctl final {
 public:
  Vynctl() = default;
  ~Vynctl() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeFd(outFd_);
    closeFd(errFd_);
  }
  Vynctl(const Vynctl&) = delete;
  Vynctl& operator=(const Vynctl&) = delete;

  bool start(const std::vector<std::string>& args, const std::string& device) {
    std::vector<std::string> argStore = {VYN_CTL_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VYN_DEV=", 8) != 0 && std::strncmp(*e, "VYN_CACHE_DIR=", 14) != 0) {
        envStore.emplace_back(*e);
      }
    }
    envStore.push_back("VYN_DEV=" + device);
    // The catalog cache of each engine home is its own, not the user's.
    envStore.push_back("VYN_CACHE_DIR=" + cacheDirOf(device));
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Reads until standard output holds `text` `count` times; false at the
  // deadline or when the output ended first.
  bool waitForOutput(const std::string& text, size_t count = 1, milliseconds timeout = DEADLINE) {
    const auto deadline = Clock::now() + timeout;
    while (occurrences(text) < count) {
      if (outFd_ < 0 || Clock::now() >= deadline) return false;
      pump(deadline);
    }
    return true;
  }
  // Reads both pipes to their end and reaps the process; false at the
  // deadline.
  bool waitForExit(milliseconds timeout = DEADLINE) {
    const auto deadline = Clock::now() + timeout;
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (Clock::now() >= deadline) return false;
      pump(deadline);
    }
    int status = 0;
    while (!reaped_) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        killed_ = WIFSIGNALED(status);
      } else if (Clock::now() >= deadline) {
        return false;
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    return true;
  }
  bool signal(int sig) const { return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0; }
  pid_t pid() const { return pid_; }

  int code() const { return code_; }
  // Whether a signal ended it (no handler of its own ran).
  bool killed() const { return killed_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  size_t occurrences(const std::string& text) const {
    size_t n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++n;
    return n;
  }
  void pump(Clock::time_point deadline) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
    readSome(fds[0], outFd_, out_);
    readSome(fds[1], errFd_, err_);
  }
  static void readSome(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  bool killed_ = false;
  std::string out_;
  std::string err_;
};

class VynctlSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("Run default application")) << engine_.out();
    // The device is there once a command gets through.
    const auto deadline = Clock::now() + DEADLINE;
    while (ctl({"read", ".", "scanPeriod"}).code != 0) {
      ASSERT_LT(Clock::now(), deadline) << "the engine's device never answered";
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  // Runs vynctl to its end.
  Result ctl(const std::vector<std::string>& args) {
    Vynctl v;
    if (!v.start(args, home_.devicePath())) return {-1, "", "cannot start " VYN_CTL_PATH};
    if (!v.waitForExit()) return {-2, v.out(), v.err() + " (vynctl did not end)"};
    return {v.code(), v.out(), v.err()};
  }
  // Runs vynctl and expects it to succeed with exactly `out`.
  void expectCtl(const std::vector<std::string>& args, const std::string& out) {
    const Result r = ctl(args);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(r.code, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.out, out) << line;
  }
  // Runs `args` until they succeed: while the engine restarts its
  // application it refuses requests for a moment.
  Result ctlWhenReady(const std::vector<std::string>& args) {
    const auto deadline = Clock::now() + DEADLINE;
    Result r = ctl(args);
    while (r.code != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      r = ctl(args);
    }
    return r;
  }

  // Writes an int slot with a WRITE request of the test's own, sent
  // without reading the device (see the file comment).
  void rawWriteInt(uint16_t comp, uint8_t slot, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    const uint8_t msg[] = {1, 2, 0x5A, 1, static_cast<uint8_t>(comp >> 8), static_cast<uint8_t>(comp), slot, 4,
                           static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v)};
    core::MsgBuff frame;
    ASSERT_EQ(frame.toLinkMessage(msg, sizeof msg), 0);
    const int fd = ::open(home_.devicePath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, frame.buf, static_cast<size_t>(frame.len)), frame.len) << std::strerror(errno);
    ::close(fd);
  }

  std::string homeFile(const char* name) const { return home_.dir() + "/" + name; }

  EngineHome home_;
  EngineProcess engine_;
};

const std::string kDefaultTree =
    "App (0) core.sys::App\n"
    "  Service (1) core.sys::Folder\n"
    "    PlatformService (2) core.sys::PlatformService\n"
    "    CommService (3) core.comm::CommService\n"
    "    ModService (4) core.sys::ModService\n";

TEST_F(VynctlSystemTest, BuildsWatchesSavesPullsPushesAndRestartsIntoAnApplication) {
  // ---- build from nothing ----
  expectCtl({"tree"}, kDefaultTree);
  expectCtl({"add", ".", "Plant", "core.sys::Folder"}, "added Plant (id 5, core.sys::Folder)\n");
  expectCtl({"add", "Plant", "a", "core.sys::Folder"}, "added Plant/a (id 6, core.sys::Folder)\n");
  expectCtl({"add", "Plant", "b", "core.sys::Folder"}, "added Plant/b (id 7, core.sys::Folder)\n");
  expectCtl({"link", "Plant/a", "meta", "Plant/b", "meta"}, "linked Plant/a meta -> Plant/b meta\n");
  expectCtl({"tree", "Plant"}, "Plant (5) core.sys::Folder\n  a (6) core.sys::Folder\n  b (7) core.sys::Folder\n");
  // The link by path and slot name, from either end and from the folder.
  expectCtl({"links"}, "Plant/a meta -> Plant/b meta\n");
  expectCtl({"links", "Plant/a"}, "Plant/a meta -> Plant/b meta\n");
  expectCtl({"links", "Plant/b"}, "Plant/a meta -> Plant/b meta\n");
  expectCtl({"links", "Service"}, "");
  expectCtl({"tree", "Plant", "--links"},
            "Plant (5) core.sys::Folder\n  a (6) core.sys::Folder\n    meta -> Plant/b meta\n"
            "  b (7) core.sys::Folder\n    meta <- Plant/a meta\n");

  // ---- watch the linked pair change, then stop the watch as Ctrl-C would ----
  {
    Vynctl watch;
    ASSERT_TRUE(watch.start({"watch", "Plant/b", "meta"}, home_.devicePath()));
    ASSERT_TRUE(watch.waitForOutput("meta = 1\n")) << watch.out() << watch.err();  // the first report: the default
    for (int v : {10, 20, 30}) {
      rawWriteInt(PLANT_A, META, v);
      ASSERT_TRUE(watch.waitForOutput("meta = " + std::to_string(v) + "\n")) << watch.out() << watch.err();
    }
    ASSERT_TRUE(watch.signal(SIGINT));
    ASSERT_TRUE(watch.waitForExit());
    EXPECT_EQ(watch.code(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "meta = 1\nmeta = 10\nmeta = 20\nmeta = 30\n");
    EXPECT_EQ(watch.err(), "");
  }
  // The App's own slot, watched in JSON while it is written.
  {
    Vynctl watch;
    ASSERT_TRUE(watch.start({"--json", "watch", ".", "scanPeriod", "--count", "2"}, home_.devicePath()));
    ASSERT_TRUE(watch.waitForOutput("\"value\":50}]}\n")) << watch.out() << watch.err();
    rawWriteInt(0, APP_SCAN_PERIOD, 120);
    ASSERT_TRUE(watch.waitForExit());
    EXPECT_EQ(watch.code(), 0) << watch.err();
    const std::string report = "{\"command\":\"watch\",\"comp\":0,\"type\":\"core.sys::App\",\"values\":[{\"slot\":5,"
                               "\"name\":\"scanPeriod\",\"type\":\"int\",\"value\":";
    EXPECT_EQ(watch.out(), report + "50}]}\n" + report + "120}]}\n");
  }

  // ---- save, and the file holds what was built ----
  expectCtl({"invoke", ".", "save"}, "save: invoked\n");
  const std::string saved = readFile(homeFile("app.vyn"));
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(saved.c_str()).HasParseError()) << saved;
  const rapidjson::Value& root = doc["comps"][0];
  long long period = -1;
  for (const rapidjson::Value& p : root["props"].GetArray()) {
    if (std::string(p["name"].GetString()) == "scanPeriod") period = p["value"].GetInt64();
  }
  EXPECT_EQ(period, 120) << "the written period is saved";
  std::string plant;
  for (const rapidjson::Value& c : root["children"].GetArray()) {
    if (std::string(c["name"].GetString()) != "Plant") continue;
    plant = std::to_string(c["id"].GetInt()) + ":";
    for (const rapidjson::Value& child : c["children"].GetArray()) {
      plant += std::string(" ") + child["name"].GetString() + "=" + std::to_string(child["id"].GetInt()) + "/" +
               child["type"]["kitName"].GetString() + "::" + child["type"]["name"].GetString();
    }
  }
  EXPECT_EQ(plant, "5: a=6/core.sys::Folder b=7/core.sys::Folder") << saved;
  ASSERT_EQ(doc["links"].Size(), 1u) << saved;
  EXPECT_STREQ(doc["links"][0]["from"].GetString(), "6.meta");
  EXPECT_STREQ(doc["links"][0]["to"].GetString(), "7.meta");

  // ---- pull it back byte for byte ----
  const std::string pulled = home_.dir() + "/pulled.vyn";  // beside the engine's files, owned by root
  Result r = ctl({"pull", pulled});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pulled app.vyn: " + std::to_string(saved.size()) + " bytes into " + pulled + "\n");
  EXPECT_TRUE(readFile(pulled) == saved) << "pulled " << readFile(pulled).size() << " of " << saved.size() << " bytes";

  // ---- change it, push it, restart into it ----
  rapidjson::Document changed;
  ASSERT_FALSE(changed.Parse(readFile(pulled).c_str()).HasParseError());
  for (rapidjson::Value& c : changed["comps"][0]["children"].GetArray()) {
    if (std::string(c["name"].GetString()) != "Plant") continue;
    for (rapidjson::Value& child : c["children"].GetArray()) {
      if (child["id"].GetInt() == PLANT_A) child["name"].SetString("pushed");
    }
  }
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  changed.Accept(writer);
  const std::string pushedText = text.GetString();
  const std::string toPush = home_.dir() + "/topush.vyn";
  writeFile(toPush, pushedText);
  r = ctl({"--json", "push", toPush});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"command\":\"push\",\"file\":\"" + toPush + "\",\"to\":\"app.vyn\",\"bytes\":" +
                       std::to_string(pushedText.size()) + "}\n");
  EXPECT_TRUE(readFile(homeFile("app.vyn")) == pushedText) << "the engine's file is the pushed one";
  EXPECT_TRUE(readFile(homeFile("app.bak")) == saved) << "and the saved one is its backup";
  // A push alone does not change the running application.
  expectCtl({"tree", "Plant"}, "Plant (5) core.sys::Folder\n  a (6) core.sys::Folder\n  b (7) core.sys::Folder\n");

  expectCtl({"invoke", ".", "restart"}, "restart: invoked\n");
  r = ctlWhenReady({"tree"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kDefaultTree +
                       "  Plant (5) core.sys::Folder\n"
                       "    pushed (6) core.sys::Folder\n"
                       "    b (7) core.sys::Folder\n");
  // The new run has the saved link and period: a value written into
  // "pushed" reaches b at the next scan.
  expectCtl({"read", ".", "scanPeriod"}, "scanPeriod = 120 ms\n");
  expectCtl({"write", "Plant/pushed", "meta", "77"}, "meta = 77\n");
  const auto deadline = Clock::now() + DEADLINE;
  while ((r = ctl({"read", "Plant/b", "meta"})).out != "meta = 77\n" && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(r.out, "meta = 77\n") << r.err;
}

// Another vynctl that reads while a watch runs takes nothing of the
// watch's: the watch goes on reporting.
TEST_F(VynctlSystemTest, AWatchKeepsReportingAfterAnotherCommandReadTheDevice) {
  Vynctl watch;
  ASSERT_TRUE(watch.start({"watch", ".", "scanPeriod"}, home_.devicePath()));
  ASSERT_TRUE(watch.waitForOutput("scanPeriod = 50 ms\n")) << watch.out() << watch.err();
  // Its replies may go to the watch; only what it does to the watch counts.
  ctl({"--timeout", "0.5", "read", ".", "minSleepTime"});
  rawWriteInt(0, APP_SCAN_PERIOD, 150);
  EXPECT_TRUE(watch.waitForOutput("scanPeriod = 150 ms\n", 1, milliseconds(5000))) << watch.out() << watch.err();
  ASSERT_TRUE(watch.signal(SIGTERM));
  ASSERT_TRUE(watch.waitForExit());
  EXPECT_EQ(watch.code(), 0) << watch.err();
}


// An expression block built from the command line: added, given its
// expression as text, fed, read; a syntax error leaves it alone; a fault
// of the values shows in its status; the program survives a save and a
// restart.
TEST_F(VynctlSystemTest, AnExpressionBlockComputesWhatItWasGivenAsText) {
  // Reads until the output is `want` (the block computes at its next scan).
  auto readUntil = [this](const std::vector<std::string>& args, const std::string& want) {
    const auto deadline = Clock::now() + DEADLINE;
    Result r = ctl(args);
    while (r.out != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      r = ctl(args);
    }
    return r;
  };
  expectCtl({"add", ".", "Calc", "control.math::ExprMath"}, "added Calc (id 5, control.math::ExprMath)\n");
  const std::string text = "out1 = (in1 + in2) / 2; out2 = in1 > in2 ? in1 : in2";
  expectCtl({"expr", "Calc", text}, "expr = " + text + "\nopCodes = 101120400223501011351011295100\n");
  expectCtl({"write", "Calc", "in1", "7"}, "in1 = 7 {ok}\n");
  expectCtl({"write", "Calc", "in2", "3"}, "in2 = 3 {ok}\n");
  Result r = readUntil({"read", "Calc", "out1", "out2", "status"}, "out1 = 5 {ok}\nout2 = 7 {ok}\nstatus = ok (0)\n");
  EXPECT_EQ(r.out, "out1 = 5 {ok}\nout2 = 7 {ok}\nstatus = ok (0)\n") << r.err;
  expectCtl({"write", "Calc", "in2", "11"}, "in2 = 11 {ok}\n");
  r = readUntil({"read", "Calc", "out1", "out2"}, "out1 = 9 {ok}\nout2 = 11 {ok}\n");
  EXPECT_EQ(r.out, "out1 = 9 {ok}\nout2 = 11 {ok}\n") << r.err;

  // A syntax error is refused before anything is written.
  r = ctl({"expr", "Calc", "out1 = in1 +"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vynctl: syntax error at column 13: expected an operand", 0), 0u) << r.err;
  expectCtl({"read", "Calc", "expr"}, "expr = " + text + "\n");

  // A new program nulls the outputs before it runs; a fault of the values
  // is the block's status, and the output it stopped before stays null.
  expectCtl({"expr", "Calc", "sqrt(in1 - 10)"}, "expr = sqrt(in1 - 10)\nopCodes = 10400a21275000\n");
  const std::string faulted = "out1 = 0 {null}\nout2 = 0 {null}\nstatus = fault (2)\nfaultCause = Square root of negative value\n";
  r = readUntil({"read", "Calc", "out1", "out2", "status", "faultCause"}, faulted);
  EXPECT_EQ(r.out, faulted) << r.err;

  // Saved and run again: the program and its text come back.
  expectCtl({"invoke", ".", "save"}, "save: invoked\n");
  EXPECT_NE(readFile(homeFile("app.vyn")).find("sqrt(in1 - 10)"), std::string::npos);
  expectCtl({"invoke", ".", "restart"}, "restart: invoked\n");
  r = ctlWhenReady({"read", "Calc", "expr"});
  EXPECT_EQ(r.out, "expr = sqrt(in1 - 10)\n") << r.err;
  expectCtl({"write", "Calc", "in1", "26"}, "in1 = 26 {ok}\n");
  r = readUntil({"read", "Calc", "out1", "status"}, "out1 = 4 {ok}\nstatus = ok (0)\n");
  EXPECT_EQ(r.out, "out1 = 4 {ok}\nstatus = ok (0)\n") << r.err;
}

// The README's "First application" walk-through, line by line: each
// "$ vynctl ..." line is run and its output must be the lines below it.
// Reads, watches and the commands after a restart are run again until
// they show what the README shows (the scan and the restart take a moment).
TEST_F(VynctlSystemTest, TheReadmesFirstApplicationRunsAsWritten) {
  std::istringstream readme(readFile(VYN_SOURCE_DIR "/README.md"));
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<Step> steps;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) inSection = line == "### First application";
    if (!inSection) continue;
    // The block ends at the first line of text after it.
    if (!steps.empty() && !line.empty() && line.rfind("    ", 0) != 0) break;
    if (line.rfind("    $ vynctl ", 0) == 0) {
      Step s;
      std::istringstream words(line.substr(13));
      for (std::string w; words >> w;) s.args.push_back(w);
      steps.push_back(s);
    } else if (line.rfind("    ", 0) == 0 && !steps.empty()) {
      steps.back().out += line.substr(4) + "\n";
    }
  }
  ASSERT_GE(steps.size(), 10u) << "the walk-through is missing from the README";
  bool restarted = false;
  for (const Step& s : steps) {
    std::string line = "vynctl";
    for (const std::string& a : s.args) line += " " + a;
    const bool again = restarted || s.args[0] == "read" || s.args[0] == "watch" || s.args[0] == "tree";
    const auto deadline = Clock::now() + DEADLINE;
    Result r = ctl(s.args);
    while (again && (r.code != 0 || r.out != s.out) && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      r = ctl(s.args);
    }
    EXPECT_EQ(r.code, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << line;
    if (s.args.size() >= 3 && s.args[0] == "invoke" && s.args[2] == "restart") restarted = true;
  }
  EXPECT_TRUE(restarted) << "the walk-through restarts the application";
}

// What a person meets first: the engine's kits and types, the version, a
// short usage error, valid UTF-8 in JSON, precise local failures, and the
// catalog kept beside the engine's home.
TEST_F(VynctlSystemTest, TypesDescribeVersionAndFailuresAsAPersonMeetsThem) {
  Result r = ctl({"types", "control.math"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("control.math (Math)\n  control.math::AbsValue\n  control.math::Add\n", 0), 0u) << r.out;
  r = ctl({"describe", "core.sys::App"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n    5 scanPeriod           int            config default=50 unit=millisecond min=5 "
                       "max=10000\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   30 quit                 void           output action confirmRequired\n"),
            std::string::npos)
      << r.out;
  // What a type and each slot are for, under them.
  r = ctl({"describe", "control.points::NumericWritable"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("control.points::NumericWritable\n  Writable numeric point: out is the first valid level", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("   25 set                  double         output action defaultParam=fallback\n"
                       "        Writes the fallback (used while no level is valid).\n"),
            std::string::npos)
      << r.out;
  r = ctl({"--json", "describe", "control.hvac::Tstat"});
  EXPECT_NE(r.out.find("\"doc\":\"On/off thermostat: calls for heat or cooling outside sp +- diff/2"), std::string::npos)
      << r.out;
  r = ctl({"describe", "control.math::Nope"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "vynctl: kit control.math has no type Nope (vynctl types control.math lists them)\n");

  // The catalog came from the engine and is kept by its kits' checksums.
  bool cachedCatalog = false, devicePointer = false;
  for (const auto& e : std::filesystem::directory_iterator(cacheDirOf(home_.devicePath()))) {
    const std::string name = e.path().filename().string();
    cachedCatalog = cachedCatalog || (name.rfind("catalog-", 0) == 0 && e.file_size() > 10000);
    devicePointer = devicePointer || name.rfind("device-", 0) == 0;
  }
  EXPECT_TRUE(cachedCatalog && devicePointer);

  r = ctl({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("vynctl ", 0), 0u) << r.out;
  // Asked for, the usage is the output: on standard output, exit code 0.
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"-h"}, {"read", "--help"}}) {
    r = ctl(help);
    EXPECT_EQ(r.code, 0) << help[0];
    EXPECT_NE(r.out.find("usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << help[0];
  }
  r = ctl({"frob"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vynctl: unknown command frob (see vynctl --help)\n") << "one line, not the whole usage";
  r = ctl({"read"});
  EXPECT_EQ(r.err, "vynctl: read needs a component and at most 255 slots (see vynctl read --help)\n");

  // Text in JSON is UTF-8 as it was written, and the output parses.
  expectCtl({"write", ".", "appName", "\xC3\xBCn\xC3\xAF"}, "appName = \xC3\xBCn\xC3\xAF\n");
  r = ctl({"--json", "read", ".", "appName"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"value\":\"\xC3\xBCn\xC3\xAF\""), std::string::npos) << r.out;
  rapidjson::Document doc;
  EXPECT_FALSE(doc.Parse(r.out.c_str()).HasParseError());

  // Names the engine would cut, actions and slots that are not there.
  r = ctl({"add", ".", "abcdefghijklmnopqrstuvwxyz0123456", "core.sys::Folder"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("at most 31 characters"), std::string::npos) << r.err;
  expectCtl({"tree"}, kDefaultTree);
  r = ctl({"invoke", ".", "nope"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no action nope in core.sys::App"), std::string::npos) << r.err;
  r = ctl({"read", ".", "5", "200"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("core.sys::App has no slot 200"), std::string::npos) << r.err;
  r = ctl({"add", ".", "Service", "core.sys::Folder"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(". already has a child Service (id 1)"), std::string::npos) << r.err;

  // Local files: a directory and FIFOs without their other end.
  r = ctl({"push", home_.dir()});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("it is a directory"), std::string::npos) << r.err;
  const std::string fifo = home_.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  r = ctl({"--timeout", "0.3", "push", fifo});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("nothing moved within 0.3 s"), std::string::npos) << r.err;
  r = ctl({"--dev", fifo, "read", "."});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("is not the engine's device"), std::string::npos) << r.err;
}

// Names where a person types and reads numbers, the catalog's read-only
// facts, and links that vynctl refuses with the reason before asking.
TEST_F(VynctlSystemTest, NamesReadOnlySlotsAndLinkReasonsAsAPersonMeetsThem) {
  expectCtl({"add", ".", "AI", "corvane.io::AnalogInput"}, "added AI (id 5, corvane.io::AnalogInput)\n");
  expectCtl({"read", "AI", "mode", "status"}, "mode = voltageIn (0)\nstatus = fault (2)\n");
  expectCtl({"write", "AI", "mode", "resistanceIn"}, "mode = resistanceIn (2)\n");
  // A point whose terminal is not set yet is no error: nothing is logged at
  // its start (the add) nor at its restart (the change of mode).
  EXPECT_EQ(engine_.outputCount("Unable to start"), 0u) << engine_.out();
  expectCtl({"read", "AI", "mode", "--raw"}, "mode = 2\n");
  Result r = ctl({"write", "AI", "mode", "currentIn"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("it takes voltageIn (0), resistanceIn (2)"), std::string::npos) << r.err;

  // Status by name; an enumeration from the point's own list.
  expectCtl({"add", ".", "P", "control.points::NumericWritable"}, "added P (id 6, control.points::NumericWritable)\n");
  expectCtl({"write", "P", "in10", "21.5", "--status", "null"}, "in10 = 21.5 {null}\n");
  expectCtl({"write", "P", "in10", "3", "--status", "fault,down"}, "in10 = 3 {fault,down}\n");
  expectCtl({"add", ".", "E", "control.points::EnumWritable"}, "added E (id 7, control.points::EnumWritable)\n");
  expectCtl({"write", "E", "enumRange", "off,heat,cool"}, "enumRange = off,heat,cool\n");
  expectCtl({"write", "E", "in10", "heat"}, "in10 = heat (1) {ok}\n");
  expectCtl({"read", "E", "in10"}, "in10 = heat (1) {ok}\n");
  // An action's argument takes the names of the slot it sets.
  expectCtl({"invoke", "E", "manualSet", "cool"}, "manualSet: invoked\n");
  {
    const auto deadline = Clock::now() + DEADLINE;
    Result in8 = ctl({"read", "E", "in8"});
    while (in8.out != "in8 = cool (2) {ok}\n" && Clock::now() < deadline) in8 = ctl({"read", "E", "in8"});
    EXPECT_EQ(in8.out, "in8 = cool (2) {ok}\n") << in8.err;
  }
  r = ctl({"--json", "read", "E", "in10"});
  EXPECT_NE(r.out.find("\"value\":1,\"status\":0,\"statusBits\":[],\"valueName\":\"heat\""), std::string::npos)
      << r.out;

  // Read-only and output slots are refused unless forced.
  r = ctl({"write", ".", "frameworkVersion", "hacked"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "vynctl: frameworkVersion of core.sys::App is read-only, so it is not written (--force writes it "
                   "anyway)\n");
  r = ctl({"write", "P", "out", "5"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("out of control.points::NumericWritable is an output: the component sets it itself"),
            std::string::npos)
      << r.err;
  r = ctl({"write", "P", "out", "5", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  expectCtl({"add", ".", "K", "control.constants::NumericConst"}, "added K (id 8, control.constants::NumericConst)\n");
  r = ctl({"write", "K", "out", "5"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("out of control.constants::NumericConst is read-only, so it is not written (its action set sets "
                       "it: vynctl invoke K set <value>; --force writes it anyway)"),
            std::string::npos)
      << r.err;

  // Links: the reason is known before asking.
  expectCtl({"add", ".", "Q", "control.points::NumericWritable"}, "added Q (id 9, control.points::NumericWritable)\n");
  expectCtl({"link", "P", "out", "Q", "in12"}, "linked P out -> Q in12\n");
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string reason;
  };
  const Refusal refusals[] = {
      {{"link", "P", "out", "Q", "in12"}, 1, "the link P out -> Q in12 exists already"},
      {{"link", "E", "out", "Q", "in12"}, 1, "in12 of Q is linked already, from P out"},
      {{"link", "Q", "out", "P", "out"}, 3, "out of P (control.points::NumericWritable) is an output"},
      {{"link", "Q", "out", "P", "in8"}, 3, "in8 of P (control.points::NumericWritable) is an output"},
      {{"link", "Q", "out", "P", "set"}, 3, "set of P is an action"},
      {{"link", "Q", "out", "E", "in12"}, 3, "no statusDouble value converts to statusInt"},
      {{"link", "Q", "out", "Nope", "in12"}, 1, "there is no component Nope"},
      {{"link", "Q", "nope", "P", "in12"}, 3, "no slot nope in control.points::NumericWritable"},
      {{"add", ".", "App2", "core.sys::App"}, 1, "an application holds at most one core.sys::App"},
  };
  for (const Refusal& f : refusals) {
    r = ctl(f.args);
    std::string line;
    for (const std::string& a : f.args) line += a + " ";
    EXPECT_EQ(r.code, f.code) << line << r.err;
    EXPECT_NE(r.err.find(f.reason), std::string::npos) << line << r.err;
  }
}

// A frozen engine holds the open of its device: --timeout bounds it, and
// Ctrl-C ends a watch that waits for it.
// Stops the engine and waits until every one of its threads is stopped:
// until then a thread may still take a request from the device, and a
// taken request keeps its sender in the kernel until the engine answers
// (even a SIGKILL waits for it), which would leave the test waiting for a
// vynctl that cannot end.
void freeze(EngineProcess& engine) {
  ASSERT_TRUE(engine.signal(SIGSTOP));
  const auto deadline = Clock::now() + DEADLINE;
  auto stopped = [&] {
    for (pid_t t : threadIds(engine.pid())) {
      if (procStatusField(t, "State").rfind('T', 0) != 0) return false;
    }
    return true;
  };
  while (!stopped()) {
    ASSERT_LT(Clock::now(), deadline) << "the engine's threads did not stop";
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST_F(VynctlSystemTest, AFrozenEngineTimesOutAndCtrlCEndsAWaitingWatch) {
  // A running watch whose engine freezes: the first Ctrl-C asks it to
  // unsubscribe (which would wait for the engine), the second ends it.
  // The kernel keeps the process until the engine answers the read it
  // has taken (as it would for SIGKILL), so it ends once the engine runs.
  Vynctl running;
  ASSERT_TRUE(running.start({"--timeout", "600", "watch", ".", "scanPeriod"}, home_.devicePath()));
  ASSERT_TRUE(running.waitForOutput("scanPeriod = 50 ms\n")) << running.out() << running.err();
  ASSERT_NO_FATAL_FAILURE(freeze(engine_));
  ASSERT_TRUE(running.signal(SIGINT));
  // Two signals sent at once would merge into one: the second goes once
  // the first has been taken (no longer pending), as a person's would.
  const auto taken = Clock::now() + DEADLINE;
  while ((std::stoull(procStatusField(running.pid(), "ShdPnd"), nullptr, 16) & (1u << (SIGINT - 1))) != 0) {
    ASSERT_LT(Clock::now(), taken) << "the watch never took the first Ctrl-C";
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(running.signal(SIGINT));
  ASSERT_TRUE(engine_.signal(SIGCONT));
  ASSERT_TRUE(running.waitForExit(milliseconds(10000))) << "two Ctrl-Cs did not end the watch";
  EXPECT_EQ(running.code(), 130) << "the second Ctrl-C ended it, not the unsubscription: " << running.err();
  EXPECT_FALSE(running.killed()) << "its own handler ended it";

  ASSERT_NO_FATAL_FAILURE(freeze(engine_));
  struct Resume {
    EngineProcess& e;
    ~Resume() { e.signal(SIGCONT); }
  } resume{engine_};
  Result r = ctl({"--timeout", "0.5", "read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("did not open within 0.5 s"), std::string::npos) << r.err;

  Vynctl watch;
  ASSERT_TRUE(watch.start({"--timeout", "600", "watch", ".", "scanPeriod"}, home_.devicePath()));
  // The open runs on a thread of its own, started after the signal
  // handlers: once there are two threads, the watch waits in the open.
  const auto deadline = Clock::now() + DEADLINE;
  while (threadNames(watch.pid()).size() < 2) {
    ASSERT_LT(Clock::now(), deadline) << "the watch never reached the open";
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(watch.signal(SIGINT));
  ASSERT_TRUE(watch.waitForExit(milliseconds(10000))) << "Ctrl-C did not end the watch";
  EXPECT_EQ(watch.code(), 130) << watch.err();
  EXPECT_FALSE(watch.killed());
  EXPECT_EQ(watch.err(), "vynctl: interrupted\n");

  ASSERT_TRUE(engine_.signal(SIGCONT));
  r = ctlWhenReady({"read", ".", "scanPeriod"});
  EXPECT_EQ(r.out, "scanPeriod = 50 ms\n") << r.err;
}

// The installed completion asks the running engine for paths and slots.
TEST_F(VynctlSystemTest, BashCompletionOffersPathsAndSlotNames) {
  const std::string bin = VYN_CTL_PATH;
  auto complete = [&](const std::string& line) {
    const std::string cmd = "VYN_DEV='" + home_.devicePath() + "' VYN_CACHE_DIR='" + cacheDirOf(home_.devicePath()) +
                            "' PATH='" + bin.substr(0, bin.rfind('/')) + ":'\"$PATH\" bash -c '"
                            "source " VYN_SOURCE_DIR "/tools/host/vynctl.bash; COMP_LINE=\"$0\"; "
                            "COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; "
                            "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vynctl; echo \"${COMPREPLY[*]}\"' '" +
                            line + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  };
  EXPECT_EQ(complete("vynctl read Service/P"), "Service/PlatformService\n");
  EXPECT_EQ(complete("vynctl read . scanP"), "scanPeriod\n");
  EXPECT_EQ(complete("vynctl link Service/ModService ena"), "enable\n");
  EXPECT_EQ(complete("vynctl add . x core.sys::F"), "Folder\n") << "after the colons, as bash replaces";
  EXPECT_EQ(complete("vynctl write . x 1 --status fault,do"), "fault,down\n") << "the names before stay";
  EXPECT_EQ(complete("vynctl write . x 1 --f"), "--force\n");
}

// A folder of 2,000 children, more than one reply can list, is listed
// whole by vynctl's listings. The folder is built over a client of the
// test's own. The engine answers requests between scans, so each listing
// of 2,000 components takes some seconds: one tree run with values and
// links, and one links run, cover every listing's use of the pages.
TEST_F(VynctlSystemTest, AFolderOfTwoThousandChildrenIsListedWholeSlow) {
  constexpr int CHILDREN = 2000;
  std::unique_ptr<host::HostClient> client;
  ASSERT_EQ(host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client), host::Result::OK);
  host::EngineCalls calls(*client, 5000);
  uint16_t big = 0;
  ASSERT_TRUE(calls.addComponent(".", "Big", "core.sys::Folder", big).ok());
  std::vector<uint16_t> ids(CHILDREN);
  std::vector<host::Outcome> added(CHILDREN);
  host::inFlight(CHILDREN, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    added[i] = calls.addComponent("Big", "k" + std::to_string(i), "core.sys::Folder", ids[i]);
  });
  for (int i = 0; i < CHILDREN; ++i) ASSERT_TRUE(added[i].ok()) << i << " error " << added[i].error;
  ASSERT_TRUE(calls.link(true, "Big/k0", "meta", "Big/k1", "meta").ok());
  ASSERT_TRUE(calls.link(true, "Big/k1998", "meta", "Big/k1999", "meta").ok());
  // The adds ran side by side, so the child list is in the order they
  // arrived: every child once, in the order the engine lists them.
  std::vector<uint16_t> listed;
  ASSERT_TRUE(calls.children(big, listed).ok());
  std::vector<uint16_t> sortedIds = ids, sortedListed = listed;
  std::sort(sortedIds.begin(), sortedIds.end());
  std::sort(sortedListed.begin(), sortedListed.end());
  ASSERT_EQ(sortedListed, sortedIds);
  client.reset();

  // Every child's values as vynctl prints them, one line each.
  const Result values = ctl({"read", "Big/k0"});
  ASSERT_EQ(values.code, 0) << values.err;
  std::string valueLines;
  for (size_t at = 0; at < values.out.size();) {
    const size_t nl = values.out.find('\n', at);
    valueLines += "    ." + values.out.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  std::string full = "Big (" + std::to_string(big) + ") core.sys::Folder\n";
  for (size_t at = 0; at < valueLines.size();) {
    const size_t nl = valueLines.find('\n', at);
    full += valueLines.substr(at + 2, nl - 1 - at);  // the folder's own, two less indented
    at = nl + 1;
  }
  for (uint16_t id : listed) {
    const size_t i = static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    full += "  k" + std::to_string(i) + " (" + std::to_string(id) + ") core.sys::Folder\n" + valueLines;
    if (i == 1) full += "    meta <- Big/k0 meta\n";
    if (i == 1999) full += "    meta <- Big/k1998 meta\n";
    if (i == 0) full += "    meta -> Big/k1 meta\n";
    if (i == 1998) full += "    meta -> Big/k1999 meta\n";
  }
  expectCtl({"tree", "Big", "--values", "--links"}, full);
  expectCtl({"links", "Big"}, "Big/k0 meta -> Big/k1 meta\nBig/k1998 meta -> Big/k1999 meta\n");
}

// The catalog kept on disk is used without a transfer while it is the
// catalog of the engine's kits: a slot renamed in the kept copy is known by
// its new name, which only the kept copy holds. A kept copy whose kits
// differ from the engine's is fetched anew and replaced.
TEST_F(VynctlSystemTest, TheKeptCatalogIsUsedWhileTheEnginesKitsMatchIt) {
  // SetUp's first command kept the catalog.
  std::string kept;
  for (const auto& e : std::filesystem::directory_iterator(cacheDirOf(home_.devicePath()))) {
    if (e.path().filename().string().rfind("catalog-", 0) == 0) kept = e.path().string();
  }
  ASSERT_NE(kept, "");
  const std::string original = readFile(kept);
  std::string renamed = original;
  const size_t slot = renamed.find("\"scanPeriod\"");
  ASSERT_NE(slot, std::string::npos);
  renamed.replace(slot, 12, "\"keptPeriod\"");
  writeFile(kept, renamed);
  expectCtl({"read", ".", "keptPeriod"}, "keptPeriod = 50 ms\n");
  const Result tree = ctl({"tree", ".", "--values"});
  EXPECT_EQ(tree.code, 0) << tree.err;
  EXPECT_NE(tree.out.find("  .keptPeriod = 50 ms\n"), std::string::npos) << tree.out;

  // A kit's checksum changed in the kept copy: it is not this engine's
  // catalog any more, so the engine's is fetched and kept in its place.
  std::string otherKits = renamed;
  const size_t checksum = otherKits.find("\"checksum\" : ");
  ASSERT_NE(checksum, std::string::npos);
  otherKits.insert(checksum + 13, "1");
  writeFile(kept, otherKits);
  expectCtl({"read", ".", "scanPeriod"}, "scanPeriod = 50 ms\n");
  EXPECT_EQ(readFile(kept), original);
  const Result r = ctl({"read", ".", "keptPeriod"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
}

// What export writes rebuilds the application: the lines applied to a
// fresh engine, and the application file pushed to it and restarted into,
// each export the same text again.
TEST_F(VynctlSystemTest, AnExportRebuildsTheApplicationInAFreshEngine) {
  const std::string commands = homeFile("build.txt");
  writeFile(commands,
            "# a small plant\n"
            "add . Plant core.sys::Folder\n"
            "add Plant t control.constants::NumericConst\n"
            "add Plant 'sum 1' control.math::Add\n"
            "add Plant bad control.constants::NumericConst\n"
            "add Plant/t sub core.sys::Folder\n"
            "write Plant/t out 21.5 --force\n"
            "write Plant/bad out 7 --status 2 --force\n"
            "write . scanPeriod 100\n"
            "link Plant/t out 'Plant/sum 1' in1\n"
            "link . scanPeriod 'Plant/sum 1' in2\n"
            "link Plant/bad out 'Plant/sum 1' in3\n");
  const Result built = ctl({"apply", commands});
  ASSERT_EQ(built.code, 0) << built.err;
  const Result lines = ctl({"export"});
  ASSERT_EQ(lines.code, 0) << lines.err;
  EXPECT_NE(lines.out.find("add Plant 'sum 1' control.math::Add\n"), std::string::npos) << lines.out;
  EXPECT_NE(lines.out.find("write --force --status 2 Plant/bad out 7\n"), std::string::npos) << lines.out;
  EXPECT_NE(lines.out.find("link . scanPeriod 'Plant/sum 1' in2\n"), std::string::npos) << lines.out;
  const Result file = ctl({"export", "--app"});
  ASSERT_EQ(file.code, 0) << file.err;

  EngineHome freshHome;
  ASSERT_EQ(freshHome.error(), "");
  EngineProcess fresh;
  ASSERT_TRUE(fresh.start({freshHome.homeOption()}, freshHome.devicePath())) << fresh.error();
  auto on = [&](const std::vector<std::string>& args) {
    Vynctl v;
    if (!v.start(args, freshHome.devicePath())) return Result{-1, "", "cannot start vynctl"};
    if (!v.waitForExit()) return Result{-2, v.out(), v.err()};
    return Result{v.code(), v.out(), v.err()};
  };
  auto whenReady = [&](const std::vector<std::string>& args) {
    const auto deadline = Clock::now() + DEADLINE;
    Result r = on(args);
    while (r.code != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      r = on(args);
    }
    return r;
  };
  ASSERT_EQ(whenReady({"read", ".", "scanPeriod"}).code, 0) << "the fresh engine never answered";

  const std::string exported = freshHome.dir() + "/exported.txt";
  writeFile(exported, lines.out);
  const Result replayed = on({"apply", exported});
  ASSERT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_EQ(on({"export"}).out, lines.out);

  // The application file: pushed, restarted into, the same again. Plant
  // goes first, so that only the pushed file can bring it back.
  ASSERT_EQ(on({"rm", "Plant"}).code, 0);
  ASSERT_EQ(on({"write", ".", "scanPeriod", "50"}).code, 0);
  const std::string appFile = freshHome.dir() + "/exported.vyn";
  writeFile(appFile, file.out);
  const Result pushed = on({"push", appFile});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_EQ(on({"invoke", ".", "restart"}).code, 0);
  ASSERT_EQ(whenReady({"read", "Plant/sum 1", "out"}).code, 0);
  EXPECT_EQ(on({"export"}).out, lines.out);
  EXPECT_EQ(on({"export", "--app"}).out, file.out);
}

// A host client outlives the engine: once the engine is gone its requests
// end DISCONNECTED, and after the engine started again on the same device
// reconnect() carries on with the same client.
TEST_F(VynctlSystemTest, AHostClientGetsSeveralRepliesPerReadOnceTheEngineTookItsAsking) {
  std::unique_ptr<host::HostClient> client;
  ASSERT_EQ(host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client), host::Result::OK);
  const auto deadline = Clock::now() + DEADLINE;
  while (client->stats().hostOptions == 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(core::wire::HOST_OPT_FRAMES_PER_READ, client->stats().hostOptions);
  // Many READs in flight: every one answered with the period, in fewer
  // reads than replies.
  host::EngineCalls calls(*client, 5000);
  const host::Stats before = client->stats();
  constexpr size_t N = 400;
  std::vector<int> periods(N, 0);
  host::inFlight(N, host::REQUESTS_IN_FLIGHT, [&](size_t i) {
    std::vector<host::PropValue> values;
    if (calls.read(0, {APP_SCAN_PERIOD}, values).ok() && values.size() == 1) periods[i] = values[0].value.i;
  });
  EXPECT_EQ(N, static_cast<size_t>(std::count(periods.begin(), periods.end(), 50)));
  const host::Stats after = client->stats();
  EXPECT_EQ(N, after.framesRead - before.framesRead);
  EXPECT_LT(after.reads - before.reads, N);
  EXPECT_EQ(0u, after.strayReplies);
}

TEST_F(VynctlSystemTest, AHostClientReconnectsToARestartedEngine) {
  std::unique_ptr<host::HostClient> client;
  ASSERT_EQ(host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client), host::Result::OK);
  host::EngineCalls calls(*client, 5000);
  std::vector<host::PropValue> values;
  ASSERT_TRUE(calls.read(0, {APP_SCAN_PERIOD}, values).ok());

  ASSERT_TRUE(engine_.signal(SIGTERM));
  ASSERT_TRUE(engine_.waitForExit());
  const auto lostBy = Clock::now() + DEADLINE;
  while (client->connected() && Clock::now() < lostBy) calls.read(0, {APP_SCAN_PERIOD}, values);
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(calls.read(0, {APP_SCAN_PERIOD}, values).result, host::Result::DISCONNECTED);
  int err = 0;
  EXPECT_EQ(client->reconnect(&err), host::Result::DISCONNECTED) << "no engine serves the device";

  ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
  const auto deadline = Clock::now() + DEADLINE;
  bool answered = false;
  while (!answered && Clock::now() < deadline) {
    if (client->connected() || client->reconnect(&err) == host::Result::OK) {
      answered = calls.read(0, {APP_SCAN_PERIOD}, values).ok();
    }
    if (!answered) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(answered) << "errno " << err;
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value.i, 50);
}

}  // namespace
}  // namespace vyntest
