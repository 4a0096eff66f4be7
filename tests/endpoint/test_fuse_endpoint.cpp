// The device endpoint as a real mounted file: each test mounts it in a
// temporary directory and plays the host with plain open/read/write from
// threads (or child processes) of its own.
//
// REQUIRES root and a usable /dev/fuse; otherwise every test skips and says
// why. A test never holds an open of the device when it unmounts it, and
// waits for the kernel's asynchronous release of a closed open with a
// deadline, so a fault fails the test instead of hanging it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/DevEndpoint.h"
#include "comm/HostTable.h"
#include "comm/MsgBuff.h"
#include "base/MsgQ.h"
#include "comm/QnxIpcStack.h"
#include "platform/DeviceEndpoint.h"

namespace {

using Bytes = std::vector<uint8_t>;

// How long something the kernel or another process does may take before
// the test gives up on it. Not a speed requirement: only a bound on hanging.
constexpr std::chrono::seconds DEADLINE{20};

// Why these tests cannot run here, or empty when they can.
std::string fuseMissing() {
  if (geteuid() != 0) return "not root: mounting the endpoint needs root";
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse is not usable: ") + std::strerror(errno);
  close(fd);
  return "";
}

#define SKIP_WITHOUT_FUSE()                                   \
  do {                                                        \
    const std::string why = fuseMissing();                    \
    if (!why.empty()) GTEST_SKIP() << why;                    \
  } while (0)

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + DEADLINE;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// An open file descriptor, closed when it goes away.
struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd;
};

// A fresh temporary directory that any user may enter.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vyn_ep_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      dir = tmpl;
      chmod(tmpl, 0755);
    }
  }
  ~TempDir() {
    for (const std::string& f : files) unlink(f.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
  std::string file(const std::string& name) {
    files.push_back(dir + "/" + name);
    return files.back();
  }
  std::string dir;
  std::vector<std::string> files;
};

Bytes frameOf(const Bytes& msg) {
  auto f = std::make_unique<core::MsgBuff>();
  EXPECT_EQ(0, f->toLinkMessage(msg.data(), static_cast<int>(msg.size())));
  return Bytes(f->buf, f->buf + f->len);
}

const Bytes HEARTBEAT = {0x01, 0x3D, 0x05};

std::vector<Bytes> takeRequests() {
  std::vector<Bytes> out;
  auto rec = std::make_unique<core::MsgBuff>();
  while (msgQ_receive(core::mqAppComm, rec.get(), static_cast<int>(sizeof *rec), MSGQ_NOWAIT) >= 0) {
    out.emplace_back(rec->buf, rec->buf + rec->len);
  }
  return out;
}

// Whether `path` is listed as a mount point of this process's namespace.
bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Fields: id parent major:minor root mountpoint ...
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    const size_t end = line.find(' ', pos + 1);
    if (line.substr(pos + 1, end - pos - 1) == path) return true;
  }
  return false;
}

void noteSignal(int) {}

// One engine's endpoint, mounted and served by a thread of the test.
class FuseEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FUSE();
    ASSERT_FALSE(home.dir.empty());
    path = home.file("vyn");
    ASSERT_EQ(0, platform::checkSingleInstance(path.c_str()));
    ASSERT_EQ(0, core::createResource(path.c_str()));
    created = true;
    server = std::thread([this] { served = core::startVynDev(); });
    core::nsStack.start();
  }

  void TearDown() override {
    if (!created) return;
    for (auto& f : opens) f->reset();
    if (server.joinable()) {
      core::stopVynDev();
      server.join();
      EXPECT_EQ(0, served) << "the serving loop failed";
    }
    core::destroyResource();
    EXPECT_FALSE(mounted(path));
  }

  // Opens the device; the open is closed at the latest before the endpoint
  // goes away.
  Fd* openDevice(int flags = O_RDWR) {
    opens.push_back(std::make_unique<Fd>(open(path.c_str(), flags | O_CLOEXEC)));
    EXPECT_GE(opens.back()->fd, 0) << std::strerror(errno);
    return opens.back().get();
  }

  static void sendReply(const Bytes& msg) {
    static core::MsgBuff f;
    ASSERT_EQ(0, f.toLinkMessage(msg.data(), static_cast<int>(msg.size())));
    core::nsStack.sendMessage(f);
  }

  TempDir home;
  std::string path;
  bool created = false;
  std::thread server;
  std::atomic<int> served{-2};
  std::vector<std::unique_ptr<Fd>> opens;
};

TEST_F(FuseEndpoint, OpensAreCountedAndWrittenFramesReachTheRequestQueue) {
  Fd* w = openDevice(O_WRONLY);
  Fd* r = openDevice(O_RDONLY);
  EXPECT_EQ(2, core::openCnt.load());

  const Bytes req = {0x01, 0x01, 0x07, 0x00, 0x02};
  const Bytes bytes = [&] {
    Bytes b = frameOf(HEARTBEAT);
    const Bytes f = frameOf(req);
    b.insert(b.end(), f.begin(), f.end());
    return b;
  }();
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(w->fd, bytes.data(), bytes.size()));
  const std::vector<Bytes> got = takeRequests();
  ASSERT_EQ(1u, got.size()) << "the heartbeat stays in the endpoint";
  EXPECT_EQ(req, got[0]);
  EXPECT_TRUE(core::nsStack.isCommActive());

  r->reset();
  EXPECT_TRUE(eventually([] { return core::openCnt.load() == 1; })) << core::openCnt.load();
  EXPECT_FALSE(core::nsStack.isCommActive());

  core::nsStack.stop();
  errno = 0;
  EXPECT_EQ(-1, write(w->fd, bytes.data(), bytes.size()));
  EXPECT_EQ(EAGAIN, errno) << "writes are refused while communication is stopped";
}

TEST_F(FuseEndpoint, AWriteOf5000BytesIsTakenWhole) {
  Fd* w = openDevice();
  // Two frames of about 3000 and 1500 bytes, one across each 2048-byte
  // boundary of the write, then padding outside frames up to 5000 bytes.
  Bytes first = {0x01, 0x06, 0x01};
  first.resize(3000, 0x55);
  Bytes second = {0x01, 0x06, 0x02};
  second.resize(1500, 0x66);
  Bytes all = frameOf(first);
  const Bytes tail = frameOf(second);
  all.insert(all.end(), tail.begin(), tail.end());
  ASSERT_GT(all.size(), 4096u);
  all.resize(5000, 0x00);
  EXPECT_EQ(5000, write(w->fd, all.data(), all.size()));
  const std::vector<Bytes> got = takeRequests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(first, got[0]);
  EXPECT_EQ(second, got[1]);
}

TEST_F(FuseEndpoint, ABlockingReadIsAnsweredFromTheEngineThread) {
  Fd* r = openDevice();
  Bytes got(4124);
  ssize_t n = -2;
  std::thread reader([&] { n = read(r->fd, got.data(), got.size()); });
  const bool pending = eventually([] { return core::peekPendingThreadId(core::hostSlot(0)) != -1; });
  if (pending) sendReply({0x01, 0x81, 0x07, 0x00});
  reader.join();  // an unanswered reader would hang here, so check first
  ASSERT_TRUE(pending) << "the read never reached the endpoint";
  const Bytes expect = frameOf({0x01, 0x81, 0x07, 0x00});
  ASSERT_EQ(static_cast<ssize_t>(expect.size()), n) << std::strerror(errno);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(expect, got);

  // A reply already queued is read at once; a short buffer gets its start.
  sendReply({0x01, 0x82, 0x08, 0x01, 0x02});
  uint8_t four[4];
  EXPECT_EQ(4, read(r->fd, four, sizeof four));
  EXPECT_EQ(0x7F, four[0]);
  EXPECT_EQ(0x82, four[2]);
}

TEST_F(FuseEndpoint, ANonBlockingReadOfNothingIsEagain) {
  Fd* nb = openDevice(O_RDWR | O_NONBLOCK);
  uint8_t buf[64];
  errno = 0;
  EXPECT_EQ(-1, read(nb->fd, buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);

  // The flag counts per read: set on an open made blocking.
  Fd* b = openDevice();
  ASSERT_EQ(0, fcntl(b->fd, F_SETFL, O_NONBLOCK));
  errno = 0;
  EXPECT_EQ(-1, read(b->fd, buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(-1, core::peekPendingThreadId(core::hostSlot(0)));
}

TEST_F(FuseEndpoint, ASignalToABlockedReaderEndsItsReadWithEintr) {
  struct sigaction sa {};
  sa.sa_handler = noteSignal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

  Fd* r = openDevice();
  uint8_t buf[4124];
  ssize_t n = -2;
  int err = 0;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    n = read(r->fd, buf, sizeof buf);
    err = errno;
    done = true;
  });
  const bool pending = eventually([] { return core::peekPendingThreadId(core::hostSlot(0)) != -1; });
  // Signal until the read ends: one signal may land just before the read
  // sleeps.
  const bool ended = pending && eventually([&] {
    pthread_kill(reader.native_handle(), SIGUSR1);
    return done.load();
  });
  if (!ended) sendReply({0x01, 0x81, 0x01});  // frees the reader
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(ended) << "the reader was not interrupted";
  EXPECT_EQ(-1, n);
  EXPECT_EQ(EINTR, err);

  // The reply meant for the interrupted reader waits for the next read.
  sendReply({0x01, 0x81, 0x02});
  Fd* nb = openDevice(O_RDWR | O_NONBLOCK);
  const Bytes expect = frameOf({0x01, 0x81, 0x02});
  ASSERT_EQ(static_cast<ssize_t>(expect.size()), read(nb->fd, buf, sizeof buf));
  EXPECT_EQ(expect, Bytes(buf, buf + expect.size()));
}

// Opens `path` as nobody:nogroup, with `group` as its one supplementary
// group when not -1, and writes a heartbeat. 0, or 2: cannot become nobody,
// 3: open refused, 4: write refused.
int heartbeatAsNobody(const std::string& path, gid_t group) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int groups = group == static_cast<gid_t>(-1) ? 0 : 1;
    if (setgroups(groups, &group) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) _exit(3);
    const Bytes hb = frameOf(HEARTBEAT);
    if (write(fd, hb.data(), hb.size()) != static_cast<ssize_t>(hb.size())) _exit(4);
    close(fd);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Root and the group "vyn" may use the device; another user only when
// VYN_DEV_MODE opens it to everyone. The file made for the mount goes with
// the endpoint.
TEST(FuseEndpointAccess, RootAndTheDeviceGroupUnlessTheModeOpensItToEveryone) {
  SKIP_WITHOUT_FUSE();
  group* vyn = getgrnam(platform::DEVICE_GROUP);
  const gid_t none = static_cast<gid_t>(-1);
  struct Case {
    const char* mode;  // VYN_DEV_MODE, or null
    bool inGroup;      // nobody is a member of "vyn"
    unsigned expectMode;
    int expectExit;
  };
  const Case cases[] = {{nullptr, false, 0660, 3}, {nullptr, true, 0660, 0}, {"0666", false, 0666, 0}, {"600", true, 0600, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode != nullptr ? c.mode : "default") + (c.inGroup ? " in the group" : ""));
    if (c.inGroup && vyn == nullptr) {
      std::printf("no group \"vyn\" on this machine (sh scripts/setup.sh makes it): the member case is left out\n");
      continue;
    }
    TempDir home;
    const std::string path = home.dir + "/vyn";
    if (c.mode != nullptr) setenv("VYN_DEV_MODE", c.mode, 1);
    const int created = core::createResource(path.c_str());
    unsetenv("VYN_DEV_MODE");
    ASSERT_EQ(0, created);
    std::thread server([] { core::startVynDev(); });
    core::nsStack.start();
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.expectMode, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(vyn != nullptr ? vyn->gr_gid : getgid(), st.st_gid);
    EXPECT_EQ(c.expectExit, heartbeatAsNobody(path, c.inGroup ? vyn->gr_gid : none))
        << "2: cannot become nobody, 3: open refused, 4: write refused";
    core::nsStack.stop();
    core::stopVynDev();
    server.join();
    core::destroyResource();
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the file made for the mount is left";
  }
  setenv("VYN_DEV_MODE", "0777", 1);
  TempDir home;
  EXPECT_EQ(-1, core::createResource((home.dir + "/vyn").c_str())) << "execute bits are no device mode";
  unsetenv("VYN_DEV_MODE");
  core::destroyResource();
}

TEST_F(FuseEndpoint, TheDeviceIsAFileAndALiveOneIsRefused) {
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st)) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0660u, st.st_mode & 07777);
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(1, platform::checkSingleInstance(path.c_str()));
}

TEST_F(FuseEndpoint, ADeviceRemovedFromOutsideEndsServingAsAFailure) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(0, umount2(path.c_str(), MNT_DETACH)) << std::strerror(errno);
  server.join();
  EXPECT_EQ("block error\n", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(-1, served);
}

TEST(FuseEndpointPath, WhatADeadEngineLeftBehindIsReclaimed) {
  SKIP_WITHOUT_FUSE();
  TempDir home;
  ASSERT_FALSE(home.dir.empty());

  const std::string none = home.file("none");
  EXPECT_EQ(0, platform::checkSingleInstance(none.c_str())) << "missing";

  const std::string empty = home.file("empty");
  { Fd created(open(empty.c_str(), O_CREAT | O_WRONLY, 0666)); }
  EXPECT_EQ(0, platform::checkSingleInstance(empty.c_str())) << "empty file";

  const std::string full = home.file("full");
  {
    Fd f(open(full.c_str(), O_CREAT | O_WRONLY, 0666));
    ASSERT_EQ(1, write(f.fd, "x", 1));
  }
  EXPECT_EQ(1, platform::checkSingleInstance(full.c_str())) << "a file with content is not ours";
  EXPECT_EQ(1, platform::checkSingleInstance(home.dir.c_str())) << "a directory";

  // A mount whose server has gone: mounted on a connection that is then
  // closed without ever being served.
  const std::string stale = home.file("stale");
  { Fd created(open(stale.c_str(), O_CREAT | O_WRONLY, 0666)); }
  {
    Fd dev(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    ASSERT_GE(dev.fd, 0);
    const std::string opts = "fd=" + std::to_string(dev.fd) + ",rootmode=100000,user_id=0,group_id=0";
    ASSERT_EQ(0, mount("vyn", stale.c_str(), "fuse.vyn", MS_NOSUID | MS_NODEV, opts.c_str())) << std::strerror(errno);
  }
  struct stat st {};
  ASSERT_EQ(-1, stat(stale.c_str(), &st));
  ASSERT_EQ(ENOTCONN, errno);
  EXPECT_EQ(0, platform::checkSingleInstance(stale.c_str())) << "stale mount";
  EXPECT_FALSE(mounted(stale));
  EXPECT_EQ(0, stat(stale.c_str(), &st));
}

// An engine process killed outright leaves no live mount: its mount is
// gone, or at worst stale, and the next check reclaims the path.
TEST(FuseEndpointPath, AKilledEngineLeavesNoLiveMount) {
  SKIP_WITHOUT_FUSE();
  TempDir home;
  ASSERT_FALSE(home.dir.empty());
  const std::string path = home.file("vyn");

  // A middle process adopts every orphan of the engine (the unmount helper
  // among them), so it can wait for all of them to finish.
  const pid_t lab = fork();
  ASSERT_GE(lab, 0);
  if (lab == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
    int ready[2];
    if (pipe(ready) != 0) _exit(11);
    const pid_t engine = fork();
    if (engine < 0) _exit(12);
    if (engine == 0) {
      close(ready[0]);
      if (core::createResource(path.c_str()) != 0) _exit(13);
      std::thread([] { core::startVynDev(); }).detach();
      const char one = '1';
      if (write(ready[1], &one, 1) != 1) _exit(14);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) _exit(15);
    if (platform::checkSingleInstance(path.c_str()) != 1) _exit(16);
    kill(engine, SIGKILL);
    // Reap the engine and every orphan it left.
    int status = 0;
    while (waitpid(-1, &status, 0) > 0) {
    }
    if (errno != ECHILD) _exit(17);
    if (mounted(path)) _exit(18);
    if (platform::checkSingleInstance(path.c_str()) != 0) _exit(19);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(lab, waitpid(lab, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "13: mount failed, 16: the endpoint was not live, "
                                       "18: still mounted after the process ended, 19: not reclaimed";
  EXPECT_FALSE(mounted(path));
}

}  // namespace
