// The protocol engine in this process against the real ovrlsim program
// over the socket transport: modules answer, follow the control
// interface offline and back, and an XB-34 is online only as a whole. The
// clock runs 20 times faster than real time, so keep-alives (5 s) pass
// in 250 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/DriverProxy.h"
#include "support/ScaledEnv.h"
#include "platform/FakeEnv.h"
#include "xelo/VynXelo.h"

using namespace corvane;

namespace {

// These six bytes are the binary form of uid=0102030405A6 in the trunk.conf that SetUp writes.
// UID_B pairs with 1112131415B6 in the same way, so a change here needs one there too.
unsigned char UID_A[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xA6};
unsigned char UID_B[6] = {0x11, 0x12, 0x13, 0x14, 0x15, 0xB6};

// A module's online flag, read under its record's mutex.
bool moduleOnline(int row) {
  RankedGuard g(VynXelo::ioDev[row].lock);
  return VynXelo::ioDev[row].online;
}

// The 30 s limit is real time from steady_clock, not the scaled engine clock. The condition is
// tried once more after the deadline, so a change during the last pause still counts.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Runs ovrlsim with args; its exit code, and its standard output in *out.
int ovrlsim(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  // The child closes both pipe ends after dup2, which leaves its standard output as the one write
  // end it holds. Standard error isn't redirected.
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(OVRLSIM_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OVRLSIM_PATH, argv.data());
    // Reached if execv fails. _exit skips the exit handlers and stdio buffers copied from the test
    // process, and 127 is none of the codes the tests expect.
    _exit(127);
  }
  // The parent must give up its write end, or the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the output has been read to its end; the other way round, a child that
  // fills the pipe would block and never exit.
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OvrlsimTrunk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovrlsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The path ends in ovrl1 because VYN_OVRL below is the pattern "ovrl%d": with 1 put in, both
    // name the same device.
    device = dir + "/ovrl1";
    std::ofstream(dir + "/trunk.conf")
        << "# one XB-16 and one XB-34 with addresses given\n"
           "xb16 name=a uid=0102030405A6 version=2.3 address=1\n"
           "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5 address=2 address2=3\n";
    server = fork();
    if (server == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(OVRLSIM_PATH, OVRLSIM_PATH, "--device", device.c_str(), "serve",
            (dir + "/trunk.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The control file shows that the server is up. If exec failed it never appears, and SetUp
    // fails after the 30 s of eventually.
    struct stat st;
    ASSERT_TRUE(eventually([&] { return stat((device + ".ctl").c_str(), &st) == 0; }));
    setenv("VYN_OVRL", (dir + "/ovrl%d").c_str(), 1);
  }
  void TearDown() override {
    VynXelo::stop();
    unsetenv("VYN_OVRL");
    // gtest runs TearDown even when SetUp failed, so server may still be -1. Passed on to kill, -1
    // would signal every process the test is allowed to reach.
    if (server > 0) {
      ovrlsim({"--device", device, "stop"});
      int status;
      // WNOHANG keeps a server that ignores "stop" from hanging the test; after 30 s it is killed
      // and reaped.
      if (!eventually([&] { return waitpid(server, &status, WNOHANG) == server; })) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
      }
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  int control(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--device", device});
    return ovrlsim(args, out);
  }
  // Takes the device number that mapDev returned (1 or 2), whereas moduleOnline takes a record row
  // counted from 0. The XB-34 is device 2 but rows 1 and 2.
  bool deviceOk(int devIndex) {
    bool ok = false;
    return VynXelo::getDeviceStatus(devIndex, &ok) == 0 && ok;
  }
  // The order of the inserts fixes the rows 0, 1 and 2 that the tests use later, and the addresses
  // repeat those in trunk.conf.
  void startAndMap() {
    signed char port[] = "ttyS1";
    ASSERT_EQ(VynXelo::start(port, 115200, 1, true), 0);
    ASSERT_EQ(VynXelo::insertIoDev(UID_A, 1, MODULE_XB16), 0);
    ASSERT_EQ(VynXelo::insertIoDev(UID_B, 2, MODULE_XB34_PRIMARY), 1);
    ASSERT_EQ(VynXelo::insertIoDev(UID_B, 3, MODULE_XB34_SECONDARY), 2);
    DevMatchInfo_t a{1, 255, {}, 0, 0, 0, 0}, b{2, 3, {}, 0, 0, 0, 0};
    memcpy(a.uid, UID_A, 6);
    memcpy(b.uid, UID_B, 6);
    ASSERT_EQ(VynXelo::mapDev(XELO16, &a), 1);
    ASSERT_EQ(VynXelo::mapDev(XELO34, &b), 2);
    unsigned char modesA[8] = {5, 3, 1, 1, 1, 1, 1, 2};
    // The first eight modes go to the primary half and the last eight to the secondary, which is
    // why the module at address 3 shows eight 3s.
    unsigned char modesB[16] = {5, 5, 5, 5, 5, 5, 5, 5, 3, 3, 3, 3, 3, 3, 3, 3};
    ASSERT_EQ(VynXelo::setUiMode(1, modesA), 0);
    ASSERT_EQ(VynXelo::setUiMode(2, modesB), 0);
  }
  std::string show(const char* name) {
    std::string out;
    EXPECT_EQ(control({"--json", "show", name}, &out), 0);
    return out;
  }

  // env must be declared before scoped, which takes its address: members are built in this order
  // and destroyed in reverse.
  ScaledEnv env{20};
  platform::ScopedEnv scoped{&env};
  std::string dir, device;
  pid_t server = -1;
};

TEST_F(OvrlsimTrunk, ModulesAnswerAndExchangeTheirIo) {
  startAndMap();
  EXPECT_EQ(VynXelo::readBuildInfoReq(1), 0);
  EXPECT_EQ(VynXelo::ioDev[0].versionMajor, 2);
  ASSERT_TRUE(eventually([&] { return deviceOk(1) && deviceOk(2); }));
  ASSERT_EQ(control({"set-input", "a", "1", "4095"}), 0);
  ASSERT_EQ(control({"set-input", "b", "9", "2048"}), 0);
  ASSERT_EQ(control({"set-digital", "a", "8", "1"}), 0);
  float v = 0;
  bool on = false;
  ASSERT_TRUE(eventually([&] { return VynXelo::read(1, 1, &v) == 0 && v == 10.0f; })) << v;
  ASSERT_TRUE(eventually([&] { return VynXelo::read(2, 9, &v) == 0 && v > 9.9f; })) << v;
  ASSERT_TRUE(eventually([&] { return VynXelo::read(1, 8, &on) == 0 && on; }));
  ASSERT_EQ(VynXelo::write(2, 6, true), 0);
  // An input of 4095 read back as 10.0 above, so 12.5 lies beyond the range and the output is
  // expected to stop at 4095.
  ASSERT_EQ(VynXelo::write(1, 4, 12.5f), 0);
  ASSERT_TRUE(eventually([&] {
    // "do" is a bit mask. Output 6 of the XB-34 is the first of the secondary half, so it shows
    // there as 1.
    return show("b").find("\"type\":12,\"address\":3,\"online\":true,\"polled\":true,"
                          "\"version\":\"1.5\",\"modes\":[3,3,3,3,3,3,3,3],\"do\":1") !=
               std::string::npos &&
           show("a").find("\"ao\":[0,0,0,4095]") != std::string::npos;
  })) << show("b") << show("a");
}

TEST_F(OvrlsimTrunk, ModuleTakenOfflineGoesOfflineAndComesBackReconfigured) {
  startAndMap();
  ASSERT_TRUE(eventually([&] { return deviceOk(1); }));
  // Written before the module goes away, so that there is an output value to see restored: output
  // 2 is bit 1, hence "do":2.
  ASSERT_EQ(VynXelo::write(1, 2, true), 0);
  ASSERT_TRUE(eventually([&] { return show("a").find("\"do\":2,") != std::string::npos; }));
  ASSERT_EQ(control({"offline", "a"}), 0);
  ASSERT_TRUE(eventually([&] { return !deviceOk(1); }));
  float v;
  EXPECT_EQ(VynXelo::read(1, 1, &v), -1);
  EXPECT_TRUE(deviceOk(2));
  // Back as after a restart: the engine sends modes and outputs again.
  ASSERT_EQ(control({"online", "a"}), 0);
  // The test writes nothing after the return, so modes and output can only come from what the
  // engine kept. The list equals modesA in startAndMap.
  ASSERT_TRUE(eventually([&] {
    return deviceOk(1) && show("a").find("\"modes\":[5,3,1,1,1,1,1,2],\"do\":2,") !=
                              std::string::npos;
  })) << show("a");
}

TEST_F(OvrlsimTrunk, Xb34WithOneHalfAnsweringStaysOffline) {
  startAndMap();
  ASSERT_TRUE(eventually([&] { return deviceOk(2); }));
  ASSERT_EQ(control({"offline", "b"}), 0);
  // Both rows must be seen offline first, or a flag left over from before could blur the checks
  // that follow.
  ASSERT_TRUE(eventually([&] { return !moduleOnline(1) && !moduleOnline(2); }));
  ASSERT_EQ(control({"online", "b", "primary"}), 0);
  // Two keep-alives (10 s of engine time, 0.5 s here): still offline.
  int64_t until = env.monotonicNs() + 10'500'000'000LL;
  // The wait runs on the scaled clock: 10.5 s of engine time divided by 20 is 525 ms.
  ASSERT_TRUE(eventually([&] { return env.monotonicNs() > until; }));
  // Row 1 is the primary half, which does answer by now; it still may not count as online without
  // its partner.
  EXPECT_FALSE(moduleOnline(1));
  EXPECT_FALSE(moduleOnline(2));
  EXPECT_FALSE(deviceOk(2));
  ASSERT_EQ(control({"online", "b", "secondary"}), 0);
  ASSERT_TRUE(eventually([&] { return deviceOk(2); }));
}

// The engine through a driver that misbehaves (a proxy in front of
// ovrlsim at the engine's device path): answers sent twice change nothing;
// a silent driver, one that answers garbage, and one that went away each
// take the modules offline with the reason told; when the driver answers
// again, or a new one listens on the same path, the engine finds it and
// its modules, and reports come again even where the driver swallowed a
// status wait; and stopping never waits on a silent driver for long.
TEST_F(OvrlsimTrunk, MisbehavingDriverIsToldAndARestartedOneIsFoundAgain) {
  testing_support::DriverProxy proxy(dir + "/proxy1", device);
  ASSERT_TRUE(proxy.start());
  setenv("VYN_OVRL", (dir + "/proxy%d").c_str(), 1);
  startAndMap();
  ASSERT_TRUE(eventually([&] { return deviceOk(1); }));
  char cause[100] = "";
  auto input = [&](int raw, float volts) {
    EXPECT_EQ(control({"set-input", "a", "1", std::to_string(raw)}), 0);
    float v = -1;
    return eventually([&] { return VynXelo::read(1, 1, &v) == 0 && v > volts - 0.01f && v < volts + 0.01f; });
  };
  auto lostWith = [&](const std::string& why) {
    return eventually([&] {
      return VynXelo::driverFault(cause, sizeof cause) && std::string(cause).find(why) != std::string::npos &&
             !deviceOk(1);
    });
  };
  auto back = [&] { return eventually([&] { return !VynXelo::driverLost() && deviceOk(1); }); };
  ASSERT_TRUE(input(4095, 10.0f));

  proxy.mode = testing_support::DriverProxy::EXTRA;
  const int before = proxy.calls.load();
  ASSERT_TRUE(eventually([&] { return proxy.calls.load() > before + 20; }));
  EXPECT_TRUE(input(2048, 5.0012f)) << "answers stay in step";
  EXPECT_FALSE(VynXelo::driverLost());
  EXPECT_TRUE(deviceOk(1));

  struct Trouble {
    const char* name;
    std::function<void()> make;
    const char* cause;
    bool restart;  // a new driver on the same path, else the same one answering again
  } troubles[] = {
      {"silent", [&] { proxy.mode = testing_support::DriverProxy::SILENT; }, "Bus driver does not answer", false},
      {"garbage", [&] { proxy.mode = testing_support::DriverProxy::GARBAGE; }, "Bus driver answers out of form", false},
      {"gone", [&] { proxy.stop(); }, "Bus driver is not running", true},
  };
  int raw = 4095;
  for (const Trouble& t : troubles) {
    SCOPED_TRACE(t.name);
    t.make();
    ASSERT_TRUE(lostWith(t.cause)) << cause;
    // A report falls due meanwhile: a wait taken before the trouble answers
    // it, and the engine's next wait meets the misbehaving driver.
    EXPECT_EQ(control({"set-input", "a", "1", "1000"}), 0);
    float v = 0;
    EXPECT_EQ(VynXelo::read(1, 1, &v), -1) << "nothing read while the driver is lost";
    EXPECT_TRUE(VynXelo::isRunning());
    proxy.mode = testing_support::DriverProxy::FORWARD;
    if (t.restart) {
      ASSERT_TRUE(proxy.start());
    }
    ASSERT_TRUE(back()) << cause;
    raw = raw == 4095 ? 2048 : 4095;
    EXPECT_TRUE(input(raw, raw == 4095 ? 10.0f : 5.0012f));
  }

  proxy.mode = testing_support::DriverProxy::SILENT;
  ASSERT_TRUE(lostWith("does not answer"));
  const auto started = std::chrono::steady_clock::now();
  VynXelo::stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "stop waited on the driver";
}

// Needs just the server from SetUp, not the engine. The exit codes expected are 1 for an unknown
// module, 2 for a bad value, command or configuration, and 3 where no server listens.
TEST_F(OvrlsimTrunk, ControlInterfaceRefusesBadCommands) {
  std::string out;
  EXPECT_EQ(control({"offline", "nobody"}), 1);
  EXPECT_EQ(control({"set-input", "a", "1", "5000"}), 2);
  EXPECT_EQ(control({"--json", "frobnicate"}, &out), 2);
  EXPECT_NE(out.find("\"error\""), std::string::npos);
  EXPECT_EQ(ovrlsim({"--device", dir + "/none", "list"}), 3);
  EXPECT_EQ(ovrlsim({"--help"}, &out), 0);
  EXPECT_NE(out.find("usage: ovrlsim"), std::string::npos);
  std::ofstream(dir + "/bad.conf") << "xb16 name=x uid=12\n";
  // ovrlsim() waits for the program to end, so this call returns only because the two-digit uid is
  // refused before serving starts.
  EXPECT_EQ(ovrlsim({"--device", dir + "/other", "serve", dir + "/bad.conf"}), 2);
  EXPECT_EQ(control({"add", "xb16", "name=c", "uid=0A0B0C0D0E0F", "address=5"}), 0);
  EXPECT_EQ(control({"list"}, &out), 0);
  EXPECT_NE(out.find("c type 10 uid 0A0B0C0D0E0F address 5"), std::string::npos) << out;
  EXPECT_EQ(control({"remove", "c"}), 0);
}

}  // namespace
