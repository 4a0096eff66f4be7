// Uploads that cannot break the application, and loads that say why they
// failed, with the real engine and the real vynctl: a pushed file that
// would not load is refused and replaces nothing (the next restart still
// runs the good application, no backup is made of it, and vynctl prints
// the engine's reason), and an application
// file that does not load names the line and column, or the component, on
// the engine's "Cannot load app" line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "support/LoadableApp.h"

extern char** environ;

namespace vyntest {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct CtlResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs vynctl with VYN_DEV set to its end (its output in files, so no
// pipe can fill).
CtlResult vynctl(const std::vector<std::string>& args, const std::string& device, const std::string& scratch) {
  std::vector<std::string> argStore = {VYN_CTL_PATH};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VYN_DEV=", 8) != 0) envStore.emplace_back(*e);
  }
  envStore.push_back("VYN_DEV=" + device);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = scratch + ".out", errPath = scratch + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  CtlResult r;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  const auto deadline = Clock::now() + DEADLINE;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = "vynctl did not end";
      return r;
    }
    poll(nullptr, 0, 10);
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

class UploadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
  }
  void startEngine() {
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("[App] starting\n")) << engine_.out();
    const auto deadline = Clock::now() + DEADLINE;
    while (ctl({"read", ".", "scanPeriod"}).code != 0) {
      ASSERT_LT(Clock::now(), deadline) << "the engine's device never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  CtlResult ctl(const std::vector<std::string>& args) {
    return vynctl(args, home_.devicePath(), home_.dir() + "/ctl");
  }
  std::string file(const char* name) const { return home_.dir() + "/" + name; }

  EngineHome home_;
  EngineProcess engine_;
};

TEST_F(UploadCheckTest, APushThatWouldNotLoadIsRefusedAndTheGoodFileKeepsRunning) {
  // The good application: the default tree with a period of 120 ms.
  std::string good = testing_support::loadableApp(0);
  good.replace(good.rfind("\"props\": []"), 11, "\"props\": [{\"name\": \"scanPeriod\", \"value\": 120}]");
  writeFile(file("app.vyn"), good);
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(ctl({"read", ".", "scanPeriod"}).out, "scanPeriod = 120 ms\n");

  // vynctl prints the engine's reason after the refusal.
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"nine bytes that are no JSON", "not json\n", "wrong value: no JSON at line 1"},
      {"an application of an unknown type",
       std::string(good).replace(good.find("\"Folder\""), 8, "\"Flder\""),
       "component 1 \"Service\": kit \"core.sys\" has no type \"Flder\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file("bad.vyn"), c.text);
    // --force: past vynctl's own check, to the engine's.
    const CtlResult r = ctl({"push", "--force", file("bad.vyn")});
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("ILLEGAL_FILE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("the engine would not load the file as its application: ") + c.reason),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(readFile(file("app.vyn")) == good) << "the good file was replaced";
    EXPECT_FALSE(std::filesystem::exists(file("app.bak"))) << "a refused upload made a backup";
  }
  // The engine's log says why.
  engine_.drainOutput();
  EXPECT_NE(engine_.out().find("app.vyn refused, it would not load (CANNOT_OPEN_FILE): wrong value: no JSON at line 1"),
            std::string::npos)
      << engine_.out();

  // The next run is still the good application.
  EXPECT_EQ(ctl({"invoke", ".", "restart"}).code, 0);
  CtlResult r;
  const auto deadline = Clock::now() + DEADLINE;
  while ((r = ctl({"read", ".", "scanPeriod"})).out != "scanPeriod = 120 ms\n" && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.out, "scanPeriod = 120 ms\n") << r.err;
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
}

// vynctl names the fault of a file the engine would refuse, before it sends
// anything: the syntax with line and column, kits and types, the tree and
// the links.
TEST_F(UploadCheckTest, VynctlNamesTheFaultOfAFileBeforeSendingIt) {
  const std::string good = testing_support::loadableApp(0);
  writeFile(file("app.vyn"), good);
  ASSERT_NO_FATAL_FAILURE(startEngine());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string links = "\"links\": []";
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"no JSON", "{\n  \"comps\": [\n    {\"id\" 0}]}\n",
       "line 3, column 11: JSON syntax: Missing a colon after a name of object member."},
      {"an unknown type", with("\"Folder\"", "\"Flder\""),
       "component 1 (Service): kit core.sys has no type Flder that can be added"},
      {"an unknown kit", with("\"kitName\": \"core.comm\"", "\"kitName\": \"core.nope\""),
       "component 3 (Service/CommService): the engine has no kit core.nope"},
      {"an id used twice", with("\"id\": 3,", "\"id\": 2,"),
       "component 2 (Service/CommService): id 2 is Service/PlatformService's already"},
      {"a second App", with("\"name\": \"Folder\"", "\"name\": \"App\""),
       "component 1 (Service): an application holds one App, the root"},
      {"a link from nowhere", with(links, "\"links\": [{\"from\": \"9.out\", \"to\": \"0.meta\"}]"),
       "link from \"9.out\": there is no component 9"},
      {"a link to a slot that is not there", with(links, "\"links\": [{\"from\": \"1.meta\", \"to\": \"4.nope\"}]"),
       "link to \"4.nope\": core.sys::ModService (Service/ModService) has no slot nope"},
      {"a link without its dot", with(links, "\"links\": [{\"from\": \"1meta\", \"to\": \"4.meta\"}]"),
       "link from \"1meta\" is not <component id>.<slot name>"},
      {"two links into one slot",
       with(links, "\"links\": [{\"from\": \"1.meta\", \"to\": \"4.meta\"}, {\"from\": \"2.meta\", \"to\": \"4.meta\"}]"),
       "two links go into Service/ModService meta (from Service meta and from Service/PlatformService meta)"},
      {"no version", with(", \"version\": \"0.1\"", ""), "the key \"version\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file("bad.vyn"), c.text);
    const CtlResult r = ctl({"push", file("bad.vyn")});
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(file("bad.vyn") + ": " + c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
  }
  EXPECT_EQ(engine_.outputCount("refused"), 0u) << "nothing reached the engine: " << engine_.out();
  // The good file passes the check and goes.
  writeFile(file("good.vyn"), good);
  const CtlResult r = ctl({"push", file("good.vyn")});
  EXPECT_EQ(r.code, 0) << r.err;
}

// What a file put in place by hand does at start: the load fails, the
// line says why, and the default application runs.
TEST_F(UploadCheckTest, AFailedLoadNamesTheLineAndColumnOrTheComponent) {
  const std::string good = testing_support::loadableApp(0);
  const struct {
    const char* what;
    std::string text;
    const char* line;
  } cases[] = {
      {"no JSON", "{\n  \"comps\": [\n    {\"id\" 0}]}\n",
       "Cannot load app : CANNOT_OPEN_FILE: wrong value: no JSON at line 3, column 11: "
       "Missing a colon after a name of object member."},
      {"an unknown type", std::string(good).replace(good.find("\"Folder\""), 8, "\"Flder\""),
       "Cannot load app : INVALID_TYPE_ID: component 1 \"Service\": kit \"core.sys\" has no type \"Flder\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHome home;
    ASSERT_EQ(home.error(), "");
    writeFile(home.dir() + "/app.vyn", c.text);
    EngineProcess engine;
    ASSERT_TRUE(engine.start({home.homeOption()}, home.devicePath())) << engine.error();
    ASSERT_TRUE(engine.waitForOutput("Run default application")) << engine.out();
    EXPECT_NE(engine.out().find(c.line), std::string::npos) << engine.out();
  }
}

}  // namespace
}  // namespace vyntest
