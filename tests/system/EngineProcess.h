// Starts the real vynengine binary in a home of its own and watches it.
//
// Each EngineHome is a fresh temporary directory owned by "daemon" (the
// user the engine drops to) with its own device path inside it, so tests
// can run in parallel; it is made under $VYN_TEST_TMP when that is set
// (scripts/test.sh gives each run its own), else under /tmp. An EngineProcess runs the binary with its standard
// output and error on pipes; every wait has a deadline, so a hung engine
// fails the test instead of hanging it. A process still running when the
// object goes away is killed.
//
// REQUIRES: the test process runs as root (the engine refuses to start
// otherwise); see EngineHome::rootMissing().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace vyntest {

using std::chrono::milliseconds;

// Long enough for a sanitizer build on a loaded machine.
constexpr milliseconds DEADLINE{30000};

// The path of the engine binary under test: the build's, or a copy of it
// in a temporary folder when "daemon" cannot reach the build (a clone in a
// folder closed to others).
const char* enginePath();

// The ids of the user and group "daemon".
struct DaemonIds {
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
};
DaemonIds daemonIds();
// Whether that user may run the engine binary: not when a directory on its
// path is closed to others (a build under /root or a 0700 temporary folder).
bool engineRunnableBy(const DaemonIds& ids);

class EngineHome final {
 public:
  EngineHome();
  ~EngineHome();
  EngineHome(const EngineHome&) = delete;
  EngineHome& operator=(const EngineHome&) = delete;

  // Empty when the home is usable; otherwise why it is not.
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  // The engine's single-instance device path for this home (not created).
  std::string devicePath() const { return dir_ + "/vyn.dev"; }
  // "--home=<dir>".
  std::string homeOption() const { return "--home=" + dir_; }
  // The onboard I/O simulator's state file an engine of this home uses
  // (beside its device path; see EngineProcess::start).
  std::string ioPath() const { return dir_ + "/io.state"; }
  // Writes `text` as the file `name` of the home, owned by the user the
  // engine runs as (so that it may save over it). False when it cannot.
  bool writeFile(const std::string& name, const std::string& text) const;

  // Why the system tests cannot run here, or empty when they can.
  static std::string rootMissing();

 private:
  std::string dir_;
  std::string error_;
};

class EngineProcess final {
 public:
  EngineProcess() = default;
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts the engine with `args` after argv[0] and VYN_DEV=devicePath in
  // its environment, and VYN_IO naming "io.state" beside the device path
  // (or the path given to setIoPath). With runAs set, the child switches to that user and
  // group before the exec; otherwise it runs as root with the supplementary
  // group 0. With fifoPriority above 0 the child first switches to
  // SCHED_FIFO at that priority (exit code 125 when that is refused).
  // False (with error()) when it could not start, or while the process
  // of an earlier start still runs. After a start that followed an ended
  // one, the waits, the exit status and the kill at the end are the new
  // process's; out() and err() keep what both wrote.
  bool start(const std::vector<std::string>& args, const std::string& devicePath,
             const DaemonIds* runAs = nullptr, int fifoPriority = 0);

  // The onboard I/O state file for the next start (empty: beside the
  // device path).
  void setIoPath(const std::string& path) { ioPath_ = path; }

  // Reads until standard output contains `text`; false at the deadline or
  // when the process closed its output first.
  bool waitForOutput(const std::string& text, milliseconds timeout = DEADLINE);
  // Reads until standard output contains `text` at least `count` times;
  // false at the deadline or when the process closed its output first.
  bool waitForOutputCount(const std::string& text, size_t count, milliseconds timeout = DEADLINE);
  // How often standard output so far contains `text`, after taking in
  // what the pipes hold now (without waiting).
  size_t outputCount(const std::string& text);
  // Takes in whatever the pipes hold now, without waiting, so that a
  // talkative engine never blocks on a full pipe.
  void drainOutput();
  // Reads both pipes to their end and reaps the process; false at the
  // deadline (the process is then still running).
  bool waitForExit(milliseconds timeout = DEADLINE);

  // After waitForExit: whether it exited normally, and with which code.
  bool exitedNormally() const;
  int exitCode() const;
  // After waitForExit: whether a signal ended it (no handler ran).
  bool killedBySignal() const;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& error() const { return error_; }

  // Sends `sig` to the process.
  bool signal(int sig) const;

  // Runs `step` in the child of the next start() just before the switch of
  // user and the exec; a non-zero result ends the child with that code.
  void setBeforeExec(std::function<int()> step) { beforeExec_ = std::move(step); }

 private:
  // One poll round over the open pipes, at most `waitMs` long.
  void pump(int waitMs);
  bool pipesOpen() const { return outFd_ >= 0 || errFd_ >= 0; }
  void closePipes();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
  std::string error_;
  std::function<int()> beforeExec_;
  std::string ioPath_;
};

// Runs the tool `program` with `args` through the shell, `env` (variable
// assignments) before it; its output and error together go to `out`.
// Its exit code, or -1 when it could not run or ended by a signal.
int runTool(const std::string& program, const std::vector<std::string>& args, std::string* out,
            const std::string& env = "");

// "io.state" in the directory of `devicePath`.
std::string ioPathBeside(const std::string& devicePath);

// "<key>:" line of /proc/<pid>/status without the key, or empty.
std::string procStatusField(pid_t pid, const std::string& key);
// The ids of the process's threads (/proc/<pid>/task); procStatusField
// takes each of them for that thread's own status.
std::vector<pid_t> threadIds(pid_t pid);
// Whether `path` is a mount point in this process's namespace
// (/proc/self/mountinfo).
bool isMountPoint(const std::string& path);
// The names of the process's threads (/proc/<pid>/task/*/comm).
std::vector<std::string> threadNames(pid_t pid);
// Scheduling policy and real-time priority of each thread, with its name
// (/proc/<pid>/task/*/stat).
struct ThreadSched {
  std::string name;
  int policy = -1;
  int rtPriority = -1;
};
std::vector<ThreadSched> threadScheduling(pid_t pid);
// The process's working directory (/proc/<pid>/cwd).
std::string processCwd(pid_t pid);

// Removes the banner blocks at the front of `out` and returns how many
// there were; `rest` receives what follows them.
int stripBanners(const std::string& out, std::string* rest);

}  // namespace vyntest
