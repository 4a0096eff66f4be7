// The engine process from the outside: start-up, options, the single
// instance, the drop to "daemon", the default application and the exit on
// a fatal signal. Every test starts the real binary in its own home.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "EngineProcess.h"

namespace vyntest {
namespace {

const std::string kStandAlone = "-- run stand alone --\n";
const std::string kCannotLoad = "Cannot load app : CANNOT_OPEN_FILE";
const std::string kNotRoot = "vynengine: must be started as root (it drops to the user \"daemon\" itself)\n";
const std::string kDefaultApp = "Run default application";

std::string usageText() {
  return std::string("usage:\n") + "  " + enginePath() +
         " [options]\n"
         "  runs the application \"app.vyn\" of the working directory, or the default\n"
         "  application when there is none; other arguments are ignored\n"
         "options:\n"
         "  --?            print this text\n"
         "  --ver          print the version (also --version)\n"
         "  --home=d       run in directory d (the application's files are kept there)\n"
         "environment:\n"
         "  VYN_DEV        the device file the host opens (default /dev/vyn)\n"
         "  VYN_DEV_MODE   the device's mode in octal (default 0660: root and the group \"vyn\";\n"
         "                 0666 lets every local user command the engine)\n"
         "  VYN_IO         the onboard I/O simulator's state file (default /run/vyn-io.state,\n"
         "                 or vyn-io.state in the working directory when /run is closed)\n"
         "  VYN_OVRL       the remote-I/O driver's socket, %d for the trunk (default /dev/ovrl%d)\n";
}

// The engine's own lines for a person on standard error ("vynengine: ..."),
// leaving out the copies of system-log entries that go there too when the
// machine has no system log.
std::string reasons(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size() - 1;
    if (err.compare(at, 11, "vynengine: ") == 0) out += err.substr(at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(home_.error(), "");
  }

  // Starts the engine with `args` (the token HOME becomes --home=<home>).
  void startEngine(std::vector<std::string> args, const DaemonIds* runAs = nullptr, int fifoPriority = 0) {
    for (auto& a : args) {
      if (a == "HOME") a = home_.homeOption();
    }
    ASSERT_TRUE(engine_.start(args, home_.devicePath(), runAs, fifoPriority)) << engine_.error();
  }

  void expectExit(int code) {
    ASSERT_TRUE(engine_.waitForExit()) << "engine did not exit; stdout:\n" << engine_.out();
    EXPECT_TRUE(engine_.exitedNormally()) << "ended by a signal";
    EXPECT_EQ(engine_.exitCode(), code) << "stdout:\n" << engine_.out() << "stderr:\n" << engine_.err();
  }

  // Starts the engine in its home and waits until the default application
  // is being set up.
  void startDefaultApplication() {
    startEngine({"HOME"});
    ASSERT_TRUE(engine_.waitForOutput(kDefaultApp)) << "stdout:\n" << engine_.out();
  }

  EngineHome home_;
  EngineProcess engine_;
};

// ---- options ------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  int banners;  // the start-up banner, plus one for "--ver"
  bool usage;
  std::string reason;  // the line on standard error
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public EngineTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, EndsTheProcessWithItsOutputAndCode) {
  const OptionCase& c = GetParam();
  startEngine(c.args);
  expectExit(c.exitCode);
  std::string rest;
  EXPECT_EQ(stripBanners(engine_.out(), &rest), c.banners) << engine_.out();
  EXPECT_EQ(rest, c.usage ? usageText() : "");
  EXPECT_EQ(reasons(engine_.err()), c.reason) << engine_.err();
  // The options are looked at before the device is made.
  EXPECT_NE(access(home_.devicePath().c_str(), F_OK), 0) << "a file is left at the device path";
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{"Version", {"--ver"}, 0, 2, false, ""},
        OptionCase{"LongVersion", {"--version"}, 0, 2, false, ""},
        OptionCase{"Usage", {"--?"}, 0, 1, true, ""},
        OptionCase{"EmptyHome", {"--home="}, 1, 1, true, "vynengine: --home= needs a directory\n"},
        OptionCase{"MissingHome", {"--home=/nonexistent/vyn-home"}, 1, 1, true,
                   "vynengine: --home=/nonexistent/vyn-home: No such file or directory\n"},
        OptionCase{"HomeIsAFile", {"--home=/etc/passwd"}, 1, 1, true, "vynengine: --home=/etc/passwd: Not a directory\n"},
        OptionCase{"UnknownLongOption", {"--bogus"}, 1, 1, true, "vynengine: unknown option --bogus\n"},
        OptionCase{"UnknownShortOption", {"-x"}, 1, 1, true, "vynengine: unknown option -x\n"},
        OptionCase{"BareDash", {"-"}, 1, 1, true, "vynengine: unknown option -\n"},
        // The first option that ends the process is the last one looked at.
        OptionCase{"BadOptionBeforeVersion", {"--bogus", "--ver"}, 1, 1, true, "vynengine: unknown option --bogus\n"},
        OptionCase{"UsageBeforeVersion", {"--?", "--ver"}, 0, 1, true, ""},
        OptionCase{"HomeThenVersion", {"HOME", "--ver"}, 0, 2, false, ""},
        OptionCase{"PositionalArgumentsSkipped", {"other.vyn", "more", "--ver"}, 0, 2, false, ""}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// ---- refusals before the engine thread --------------------------------------

TEST_F(EngineTest, SecondInstanceExitsAfterBannerWhileDevicePathExists) {
  std::ofstream(home_.devicePath()).put('x');
  startEngine({"HOME"});
  expectExit(1);
  std::string rest;
  EXPECT_EQ(stripBanners(engine_.out(), &rest), 1);
  EXPECT_EQ(rest, "") << "a second instance must start nothing";
  EXPECT_EQ(reasons(engine_.err()), "vynengine: " + home_.devicePath() +
                                        " is in use: another engine serves it (or remove what is there; "
                                        "VYN_DEV chooses another device path)\n");
}

TEST_F(EngineTest, RefusesToStartWithoutRoot) {
  const DaemonIds ids = daemonIds();
  if (!ids.found) GTEST_SKIP() << "there is no user \"daemon\" to start the engine as";
  if (!engineRunnableBy(ids)) {
    GTEST_SKIP() << "the user \"daemon\" cannot reach " << enginePath()
                 << " (a directory on its path is closed to others)";
  }
  startEngine({"HOME"}, &ids);
  expectExit(1);
  std::string rest;
  EXPECT_EQ(stripBanners(engine_.out(), &rest), 1);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(reasons(engine_.err()), kNotRoot) << engine_.err();
  EXPECT_NE(access(home_.devicePath().c_str(), F_OK), 0) << "a file is left at the device path";
}

// A home that root may enter but "daemon" may not, and an onboard I/O
// library that fails to start, end the start-up before a device exists.
TEST_F(EngineTest, RefusalsLeaveNothingAtTheDevicePath) {
  const std::string closed = home_.dir() + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  startEngine({"--home=" + closed});
  expectExit(1);
  EXPECT_EQ(reasons(engine_.err()), "vynengine: --home=" + closed + ": Permission denied\n");
  EXPECT_NE(access(home_.devicePath().c_str(), F_OK), 0) << "a file is left at the device path";

  std::string out;
  ASSERT_EQ(runTool(VYN_VYNIO_PATH, {"fail", "io", "start"}, &out, "VYN_IO='" + home_.ioPath() + "'"), 0) << out;
  EngineProcess second;
  ASSERT_TRUE(second.start({home_.homeOption()}, home_.devicePath())) << second.error();
  ASSERT_TRUE(second.waitForExit());
  EXPECT_EQ(second.exitCode(), 1) << second.err();
  EXPECT_NE(access(home_.devicePath().c_str(), F_OK), 0) << "a file is left at the device path";
  ASSERT_EQ(runTool(VYN_VYNIO_PATH, {"clear", "io", "start"}, &out, "VYN_IO='" + home_.ioPath() + "'"), 0) << out;

  // A device mode that is not one: refused when the device is made.
  setenv("VYN_DEV_MODE", "0777", 1);
  EngineProcess third;
  const bool started = third.start({home_.homeOption()}, home_.devicePath());
  unsetenv("VYN_DEV_MODE");
  ASSERT_TRUE(started) << third.error();
  ASSERT_TRUE(third.waitForExit());
  EXPECT_EQ(third.exitCode(), 1);
  EXPECT_EQ(reasons(third.err()),
            "vynengine: VYN_DEV_MODE=0777 is not a mode of read and write bits in octal (0660, 0666)\n");
  EXPECT_NE(access(home_.devicePath().c_str(), F_OK), 0) << "a file is left at the device path";
}

// ---- a running engine ---------------------------------------------------------

TEST_F(EngineTest, RunsDefaultApplicationAsDaemonInItsHome) {
  // A positional file name is skipped, and several homes are applied in turn.
  startEngine({"other.vyn", "--home=/", "HOME"});
  ASSERT_TRUE(engine_.waitForOutput(kDefaultApp)) << "stdout:\n" << engine_.out();

  const std::string& out = engine_.out();
  std::string rest;
  EXPECT_EQ(stripBanners(out, &rest), 1);
  EXPECT_EQ(rest.rfind(kStandAlone, 0), 0u) << rest;
  // A first start is no fault: it says so at message level, with no error.
  const auto loadLine = out.find(kCannotLoad + " (no \"app.vyn\" in " + home_.dir() + ": the default application runs)");
  ASSERT_NE(loadLine, std::string::npos) << out;
  EXPECT_EQ(out.rfind("MESSAGE [", loadLine), out.rfind('\n', loadLine) + 1) << "a message line of the App log";
  EXPECT_EQ(out.find("SEVERE"), std::string::npos) << out;
  EXPECT_EQ(reasons(engine_.err()), "");

  const DaemonIds ids = daemonIds();
  const std::string uid = std::to_string(ids.uid);
  const std::string gid = std::to_string(ids.gid);
  EXPECT_EQ(procStatusField(engine_.pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(procStatusField(engine_.pid(), "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(procStatusField(engine_.pid(), "Groups"), "") << "supplementary groups must be cleared";
  EXPECT_EQ(processCwd(engine_.pid()), home_.dir());

  // The default application keeps the engine thread running: a failed run
  // would end it after "Cannot run application".
  EXPECT_FALSE(engine_.waitForOutput("Cannot run application", milliseconds(500))) << engine_.out();
  std::vector<std::string> names = threadNames(engine_.pid());
  std::sort(names.begin(), names.end());
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer starts a thread of its own, named after its creator.
  names.erase(std::unique(names.begin(), names.end()), names.end());
#endif
  EXPECT_EQ(names, (std::vector<std::string>{"engine", "ipc"}));
  EXPECT_TRUE(engine_.running());
}

// A FIFO under the application's name would hold the engine thread in its
// open for ever: it is refused with a log line like an unreadable file,
// and the default application runs.
TEST_F(EngineTest, FifoAsApplicationFileIsRefusedAndTheDefaultApplicationRuns) {
  const std::string fifo = home_.dir() + "/app.vyn";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  startEngine({"HOME"});
  ASSERT_TRUE(engine_.waitForOutput(kDefaultApp)) << "stdout:\n" << engine_.out();
  EXPECT_NE(engine_.out().find("'app.vyn' is not a regular file"), std::string::npos) << engine_.out();
  EXPECT_NE(engine_.out().find(kCannotLoad), std::string::npos) << engine_.out();
  EXPECT_TRUE(engine_.running());
}

// After the drop every thread holds no capability, may gain none by exec
// (no-new-privileges) and has an empty bounding set; the endpoint's mount
// still goes away when the engine ends.
TEST_F(EngineTest, EveryThreadRunsWithoutAnyPrivilegeAndTheMountGoesAtExit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread starts before main and keeps its bounding set";
#endif
  startDefaultApplication();
  const std::vector<pid_t> tids = threadIds(engine_.pid());
  ASSERT_GE(tids.size(), 2u) << "ipc and engine";
  for (pid_t tid : tids) {
    SCOPED_TRACE("thread " + std::to_string(tid));
    for (const char* key : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(procStatusField(tid, key), "0000000000000000") << key;
    }
    EXPECT_EQ(procStatusField(tid, "NoNewPrivs"), "1");
  }
  EXPECT_TRUE(isMountPoint(home_.devicePath()));

  ASSERT_TRUE(engine_.signal(SIGKILL));
  ASSERT_TRUE(engine_.waitForExit());
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (isMountPoint(home_.devicePath()) && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);
  EXPECT_FALSE(isMountPoint(home_.devicePath())) << "the mount outlived the engine";
}

// Opens `path` for reading and writing as nobody:nogroup, with `group` as
// its one supplementary group when it is not -1: 0, or the open's errno.
int openAsNobody(const std::string& path, gid_t group) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int groups = group == static_cast<gid_t>(-1) ? 0 : 1;
    if (setgroups(groups, &group) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(255);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The device is root's and the group "vyn"'s (mode 0660): another user is
// refused, a member of the group is not, and VYN_DEV_MODE=0666 gives the
// old device that every local user may command.
TEST_F(EngineTest, TheDeviceIsForRootAndTheGroupVynUnlessVynDevModeOpensIt) {
  ASSERT_EQ(chmod(home_.dir().c_str(), 0711), 0) << "nobody must reach the device's directory";
  const group* vyn = getgrnam("vyn");
  const gid_t none = static_cast<gid_t>(-1);
  struct Case {
    const char* mode;
    bool member;
    unsigned expectMode;
    int expectOpen;
  };
  for (const Case& c : {Case{nullptr, false, 0660, EACCES}, Case{nullptr, true, 0660, 0}, Case{"0666", false, 0666, 0}}) {
    SCOPED_TRACE(std::string(c.mode != nullptr ? c.mode : "default mode") + (c.member ? ", a member" : ""));
    if (c.member && vyn == nullptr) {
      std::printf("no group \"vyn\" here (sh scripts/setup.sh makes it): the member's case is left out\n");
      continue;
    }
    if (c.mode != nullptr) setenv("VYN_DEV_MODE", c.mode, 1);
    EngineProcess engine;
    const bool started = engine.start({home_.homeOption()}, home_.devicePath());
    unsetenv("VYN_DEV_MODE");
    ASSERT_TRUE(started) << engine.error();
    ASSERT_TRUE(engine.waitForOutput(kDefaultApp)) << engine.out() << engine.err();
    struct stat st {};
    ASSERT_EQ(stat(home_.devicePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expectMode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, vyn != nullptr ? vyn->gr_gid : 0u);
    EXPECT_EQ(openAsNobody(home_.devicePath(), c.member ? vyn->gr_gid : none), c.expectOpen);
    if (c.expectOpen == EACCES && access("/usr/bin/setpriv", X_OK) == 0) {
      // vynctl, refused, says how to join (when nobody can run this build's vynctl).
      std::string out;
      const int rc = runTool("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", VYN_CTL_PATH, "--timeout", "5",
                              "read", ".", "scanPeriod"},
                             &out, "VYN_DEV='" + home_.devicePath() + "' VYN_CACHE_DIR='" + home_.dir() + "/cache'");
      if (out.find("Permission denied") != std::string::npos && out.find("vynctl:") != std::string::npos) {
        EXPECT_EQ(rc, 4) << out;  // the connection could not be made
        EXPECT_NE(out.find("the device is for root and the group \"vyn\": sudo usermod -aG vyn $USER"),
                  std::string::npos)
            << out;
      } else {
        std::printf("nobody cannot run %s here: %s", VYN_CTL_PATH, out.c_str());
      }
    }
    ASSERT_TRUE(engine.signal(SIGTERM));
    ASSERT_TRUE(engine.waitForExit());
  }
}

// Under a policy that has priority 29 both threads take it and keep the
// policy. (Under SCHED_OTHER, which has only 0, the other tests show that
// start-up goes on.)
TEST_F(EngineTest, BothThreadsRunAtPriority29KeepingTheirPolicy) {
  startEngine({"HOME"}, nullptr, 10);
  if (!engine_.waitForOutput(kDefaultApp)) {
    ASSERT_TRUE(engine_.waitForExit());
    if (engine_.exitCode() == 125) GTEST_SKIP() << "SCHED_FIFO is refused on this machine";
    FAIL() << "stdout:\n" << engine_.out();
  }
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts a thread of its own in the engine";
#endif
  std::vector<ThreadSched> threads = threadScheduling(engine_.pid());
  ASSERT_EQ(threads.size(), 2u);
  for (const ThreadSched& t : threads) {
    EXPECT_EQ(t.policy, SCHED_FIFO) << t.name;
    EXPECT_EQ(t.rtPriority, 29) << t.name;
  }
}

// ---- fatal signals ------------------------------------------------------------

struct SignalCase {
  const char* name;
  int sig;
  const char* line;  // the standard-error line up to the component id
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class FatalSignalTest : public EngineTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(FatalSignalTest, ExitsWithSignalNumberNamingExecutingComponent) {
  const SignalCase& c = GetParam();
  startDefaultApplication();
  ASSERT_TRUE(engine_.signal(c.sig));
  expectExit(c.sig);

  const std::string& err = engine_.err();
  const std::string prefix = c.line;
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  const std::string id = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << "id text: " << id;
  // The default application holds ids 0 to 4; 65535 means nothing was
  // processed yet.
  const long value = std::stol(id);
  EXPECT_TRUE(value <= 4 || value == 65535) << value;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FatalSignalTest,
    ::testing::Values(
        SignalCase{"Segv", SIGSEGV, "VYN exit: signal 11[Segmentation fault]. Current component executing id: "},
        SignalCase{"Fpe", SIGFPE, "VYN exit due to: division by zero. Current component executing id: "},
        SignalCase{"Abort", SIGABRT,
                   "VYN exit due to: abort() is called due to heap overflow, double free or assert. "
                   "Current component executing id: "},
        SignalCase{"Quit", SIGQUIT, "VYN exit: signal 3[Quit]. Current component executing id: "},
        SignalCase{"RealTime", 36, "VYN exit: signal 36[Real-time signal 2]. Current component executing id: "}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Waits until no signal sent to the whole process is pending any more.
bool noSignalPending(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    const std::string pending = procStatusField(pid, "ShdPnd");
    if (pending.empty()) return false;  // the process is gone
    if (pending.find_first_not_of('0') == std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

// Signals whose default is to be ignored must not end the engine. Each is
// sent alone and seen taken before the next, so a handler for it would have
// ended the process with its number before SIGTERM arrives.
TEST_F(EngineTest, WindowChangeContinueAndChildDoNotEndTheEngine) {
  startDefaultApplication();
  for (int sig : {SIGWINCH, SIGCONT, SIGCHLD, SIGURG}) {
    ASSERT_TRUE(engine_.signal(sig)) << sig;
    ASSERT_TRUE(noSignalPending(engine_.pid())) << "engine ended on signal " << sig;
  }
  ASSERT_TRUE(engine_.signal(SIGTERM));
  expectExit(SIGTERM);
  EXPECT_NE(engine_.err().find("\nVYN exit: signal 15[Terminated]"), std::string::npos) << engine_.err();
}

}  // namespace
}  // namespace vyntest
