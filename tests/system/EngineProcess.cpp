#include "EngineProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace vyntest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as "wait forever". Fractions are cut
// off, so 0.4 ms left already counts as the deadline.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Counts matches that do not overlap: "aa" is found once in "aaa" and twice in "aaaa". An empty
// needle must return early, since the search position would never advance.
size_t countOf(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// A file that cannot be opened gives an empty string, not an error. Callers rely on this when a
// process or thread ends while its /proc entries are being read.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the tests make their temporary folders: $VYN_TEST_TMP (the test
// command gives each run its own, to find what a run left behind), else /tmp.
std::string tempBase() {
  const char* base = std::getenv("VYN_TEST_TMP");
  return base != nullptr && base[0] == '/' ? base : "/tmp";
}

// Whether "daemon" may run the program at `path`.
bool runnableByDaemon(const std::string& path) {
  const DaemonIds ids = daemonIds();
  if (!ids.found) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) _exit(2);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The copy of the engine binary made for "daemon", removed at exit.
std::string engineCopyDir;
void removeEngineCopy() {
  std::error_code ec;
  if (!engineCopyDir.empty()) std::filesystem::remove_all(engineCopyDir, ec);
}

// The build's engine when "daemon" may run it; otherwise (a build under
// a folder closed to others, such as root's home) a copy of it in a
// temporary folder that "daemon" may enter, so that the tests that start
// the engine as that user run there too. The build's path when no copy
// can be made.
std::string reachableEngine() {
  const std::string built = VYN_ENGINE_PATH;
  if (geteuid() != 0 || runnableByDaemon(built)) return built;
  std::string templ = tempBase() + "/vyn-engine-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), 0755) != 0) return built;
  engineCopyDir = templ;
  std::atexit(removeEngineCopy);
  const std::string copy = templ + "/vynengine";
  std::error_code ec;
  std::filesystem::copy_file(built, copy, ec);
  if (ec || chmod(copy.c_str(), 0755) != 0) return built;
  return copy;
}

}  // namespace

const char* enginePath() {
  static const std::string path = reachableEngine();
  return path.c_str();
}

// found is set last, so it is true only when both the user and the group exist; uid alone may be
// filled in when it is false. buf can serve both lookups because only the numeric id is kept from
// the first.
DaemonIds daemonIds() {
  DaemonIds ids;
  passwd pw{};
  passwd* pwFound = nullptr;
  char buf[1024];
  if (getpwnam_r("daemon", &pw, buf, sizeof(buf), &pwFound) != 0 || pwFound == nullptr) return ids;
  ids.uid = pwFound->pw_uid;
  group gr{};
  group* grFound = nullptr;
  if (getgrnam_r("daemon", &gr, buf, sizeof(buf), &grFound) != 0 || grFound == nullptr) return ids;
  ids.gid = grFound->gr_gid;
  ids.found = true;
  return ids;
}

bool engineRunnableBy(const DaemonIds& ids) {
  const char* path = enginePath();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) _exit(2);
    _exit(access(path, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the reason the system tests cannot run here, or an empty string when they can; the
// fixture skips the test with that text.
std::string EngineHome::rootMissing() {
  if (geteuid() != 0) {
    return "the engine starts as root and drops to \"daemon\"; run the system tests as root";
  }
  if (!daemonIds().found) return "there is no user and group \"daemon\" on this machine";
  return "";
}

EngineHome::EngineHome() {
  std::string templ = tempBase() + "/vynsys-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = templ;
  DaemonIds ids = daemonIds();
  if (!ids.found || chown(dir_.c_str(), ids.uid, ids.gid) != 0) {
    error_ = "cannot give " + dir_ + " to daemon";
  }
}

bool EngineHome::writeFile(const std::string& name, const std::string& text) const {
  const std::string path = dir_ + "/" + name;
  {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) return false;
  }
  const DaemonIds ids = daemonIds();
  return ids.found && chown(path.c_str(), ids.uid, ids.gid) == 0;
}

EngineHome::~EngineHome() {
  if (dir_.empty()) return;
  // The device file stays a mount point until the mount helper of the
  // ended engine has removed the mount, which happens a moment after the
  // engine is gone; until then it cannot be removed (EBUSY). A mount whose
  // engine has ended is taken away here rather than waited for.
  if (isMountPoint(devicePath())) umount2(devicePath().c_str(), MNT_DETACH);
  std::error_code ec;
  for (int i = 0; i < 200; ++i) {
    std::filesystem::remove_all(dir_, ec);
    if (!ec) return;
    poll(nullptr, 0, 10);
  }
}

// "/tmp/x/dev" gives "/tmp/x/io.state"; a path without a slash gives "./io.state".
std::string ioPathBeside(const std::string& devicePath) {
  const size_t slash = devicePath.rfind('/');
  return (slash == std::string::npos ? std::string(".") : devicePath.substr(0, slash)) + "/io.state";
}

EngineProcess::~EngineProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  closePipes();
}

bool EngineProcess::start(const std::vector<std::string>& args, const std::string& devicePath,
                          const DaemonIds* runAs, int fifoPriority) {
  if (running()) {
    error_ = "the engine of this object still runs (pid " + std::to_string(pid_) + ")";
    return false;
  }
  // A restart: the new process is the one to watch, reap and kill.
  closePipes();
  reaped_ = false;
  status_ = 0;
  // Everything the child needs is built before the fork.
  std::vector<std::string> argStore;
  argStore.push_back(enginePath());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VYN_DEV=", 8) != 0 && std::strncmp(*e, "VYN_IO=", 7) != 0) envStore.emplace_back(*e);
  }
  envStore.push_back("VYN_DEV=" + devicePath);
  envStore.push_back("VYN_IO=" + (ioPath_.empty() ? ioPathBeside(devicePath) : ioPath_));
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return false;
  }
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (fifoPriority > 0) {
      sched_param param{};
      param.sched_priority = fifoPriority;
      if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) _exit(125);
    }
    if (beforeExec_) {
      const int rc = beforeExec_();
      if (rc != 0) _exit(rc);
    }
    if (runAs != nullptr) {
      if (setgroups(0, nullptr) != 0 || setgid(runAs->gid) != 0 || setuid(runAs->uid) != 0) _exit(126);
    } else {
      // Start with a supplementary group, as from a root login, so the
      // engine's clearing of them shows.
      const gid_t rootGroup = 0;
      if (setgroups(1, &rootGroup) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  return true;
}

// Waits at most waitMs for either pipe, then reads up to 4096 bytes from each that is ready. A
// hang-up also sets revents, so the read returns 0 and the descriptor becomes -1, which the wait
// methods take as closed.
void EngineProcess::pump(int waitMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, static_cast<nfds_t>(n), waitMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    bool isOut = fds[i].fd == outFd_;
    if (got <= 0) {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
      continue;
    }
    (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
  }
}

// Searches everything since the start, so text that arrived earlier matches at once, even with a
// zero timeout. Only stdout is searched, and its closing ends the wait early.
bool EngineProcess::waitForOutput(const std::string& text, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || remainingMs(deadline) == 0) return false;
    pump(remainingMs(deadline));
  }
  return true;
}

// The count is a running total over all stdout so far, not the number of new occurrences.
bool EngineProcess::waitForOutputCount(const std::string& text, size_t count, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (countOf(out_, text) < count) {
    if (outFd_ < 0 || remainingMs(deadline) == 0) return false;
    pump(remainingMs(deadline));
  }
  return true;
}

size_t EngineProcess::outputCount(const std::string& text) {
  drainOutput();
  return countOf(out_, text);
}

void EngineProcess::drainOutput() {
  // Each round reads at most one block per pipe; stop when a round finds
  // nothing new.
  for (;;) {
    const size_t before = out_.size() + err_.size();
    pump(0);
    if (out_.size() + err_.size() == before) return;
  }
}

// Emptying the pipes first keeps the engine from blocking on a full one while it shuts down. End
// of file comes only when every holder of the write ends has gone, including processes the engine
// started. After a timeout it can be called again.
bool EngineProcess::waitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pipesOpen()) {
    if (remainingMs(deadline) == 0) return false;
    pump(remainingMs(deadline));
  }
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 || remainingMs(deadline) == 0) return false;
    // The pipes are closed, so the process is ending; look again shortly.
    poll(nullptr, 0, 10);
  }
  return true;
}

bool EngineProcess::exitedNormally() const { return reaped_ && WIFEXITED(status_); }
// -1 stands both for a process not yet reaped and for one ended by a signal.
int EngineProcess::exitCode() const { return exitedNormally() ? WEXITSTATUS(status_) : -1; }
bool EngineProcess::killedBySignal() const { return reaped_ && WIFSIGNALED(status_); }

bool EngineProcess::signal(int sig) const { return running() && kill(pid_, sig) == 0; }

void EngineProcess::closePipes() {
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  outFd_ = errFd_ = -1;
}

// env is put unquoted before the program so that the shell reads NAME=value as an assignment. The
// output holds stdout and stderr together; -1 means that the shell could not be started or did not
// exit normally.
int runTool(const std::string& program, const std::vector<std::string>& args, std::string* out,
            const std::string& env) {
  std::string cmd = env + " '" + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int status = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For key "Uid" the line "Uid:\t0\t0\t0\t0" gives "0\t0\t0\t0": only the outer blanks go. A
// missing process or key gives an empty string.
std::string procStatusField(pid_t pid, const std::string& key) {
  std::istringstream in(readWhole("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  const std::string prefix = key + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return "";
}

std::vector<pid_t> threadIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Looks in the mount namespace of the calling process. The path must be spelled as the kernel
// lists it, absolute and without a trailing slash.
bool isMountPoint(const std::string& path) {
  std::istringstream in(readWhole("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // Fields: id parent major:minor root mountpoint ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// A thread that ends between the listing and the read adds an empty name.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(taskDir, ec)) {
    std::string name = readWhole(entry.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::vector<ThreadSched> threadScheduling(pid_t pid) {
  std::vector<ThreadSched> threads;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(taskDir, ec)) {
    ThreadSched t;
    t.name = readWhole(entry.path().string() + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    // The fields after the parenthesised name start with field 3 (state);
    // rt_priority is field 40 and policy field 41.
    const std::string stat = readWhole(entry.path().string() + "/stat");
    // The last parenthesis is the one to find, because a thread name may itself contain spaces and
    // parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // Index 0 holds field 3, so fields 40 and 41 are at 37 and 38, which needs 39 entries. A
    // thread that has already ended is left out.
    if (fields.size() < 39) continue;
    t.rtPriority = std::stoi(fields[40 - 3]);
    t.policy = std::stoi(fields[41 - 3]);
    threads.push_back(t);
  }
  return threads;
}

std::string processCwd(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  return ec ? "" : p.string();
}

// Removes banners only from the front, one after another, and returns how many there were; a
// banner after other text stays in rest.
int stripBanners(const std::string& out, std::string* rest) {
  static const std::regex banner(
      "VYN Framework: 0\\.0\\.26  Platform 4\\.15\\.0\\.1\n"
      "\nbuildDate: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  int count = 0;
  std::string s = out;
  std::smatch m;
  while (std::regex_search(s, m, banner, std::regex_constants::match_continuous)) {
    // The match refers into s, so the suffix is copied out before s is replaced.
    s = m.suffix().str();
    ++count;
  }
  *rest = s;
  return count;
}

}  // namespace vyntest
