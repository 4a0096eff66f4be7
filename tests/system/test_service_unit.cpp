// The systemd unit's commands, run as systemd would run them, with the
// real engine: the unit's start commands make /var/lib/vyn for "daemon"
// and start the engine there as root, and SIGTERM (what `systemctl stop`
// sends) ends it with an exit code the unit counts as success. The child
// gets a private, empty /var/lib, so the machine's own is never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "PrivateDev.h"

namespace vyntest {
namespace {

// The [Service] settings of the unit template, with the engine's path
// filled in as the install does. Repeated keys keep the last value.
std::map<std::string, std::string> unitSettings() {
  std::ifstream in(std::string(VYN_SOURCE_DIR) + "/engine/process/vynengine.service.in");
  std::map<std::string, std::string> settings;
  std::string line;
  bool service = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    const auto eq = line.find('=');
    if (!service || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    const auto at = value.find("@VYN_ENGINE_PATH@");
    if (at != std::string::npos) value.replace(at, 17, enginePath());
    settings[line.substr(0, eq)] = value;
  }
  return settings;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// In the child: a private empty /var/lib, then the unit's ExecStartPre.
int prepareAsTheUnitDoes(const std::vector<std::string>& pre) {
  if (unshare(CLONE_NEWNS) != 0) return PRIVATE_DEV_REFUSED;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return PRIVATE_DEV_REFUSED;
  if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return PRIVATE_DEV_REFUSED;
  const pid_t pid = fork();
  if (pid < 0) return 120;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& w : pre) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 121;
  return 0;
}

TEST(ServiceUnit, StartsTheEngineAsRootInVarLibVynOwnedByDaemonAndSigtermIsASuccess) {
  const std::string why = EngineHome::rootMissing();
  if (!why.empty()) GTEST_SKIP() << why;
  EngineHome home;
  ASSERT_EQ(home.error(), "");

  std::map<std::string, std::string> unit = unitSettings();
  EXPECT_EQ(unit.count("User"), 0u) << "the engine must start as root: it drops to \"daemon\" itself";
  EXPECT_EQ(unit["Restart"], "on-failure");
  EXPECT_EQ(unit["KillSignal"], "SIGTERM");
  const std::vector<std::string> start = words(unit["ExecStart"]);
  ASSERT_EQ(start, (std::vector<std::string>{enginePath(), "--home=/var/lib/vyn"}));
  const std::vector<std::string> pre = words(unit["ExecStartPre"]);
  ASSERT_FALSE(pre.empty());

  EngineProcess engine;
  engine.setBeforeExec([pre] { return prepareAsTheUnitDoes(pre); });
  ASSERT_TRUE(engine.start({start.begin() + 1, start.end()}, home.devicePath())) << engine.error();
  if (!engine.waitForOutput("Run default application")) {
    ASSERT_TRUE(engine.waitForExit());
    if (engine.exitCode() == PRIVATE_DEV_REFUSED) GTEST_SKIP() << "this machine refuses private mounts";
    FAIL() << "exit " << engine.exitCode() << "\n" << engine.out() << engine.err();
  }
  EXPECT_EQ(processCwd(engine.pid()), "/var/lib/vyn");
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(engine.pid()) + "/root/var/lib/vyn").c_str(), &st), 0);
  const DaemonIds ids = daemonIds();
  EXPECT_EQ(st.st_uid, ids.uid);
  EXPECT_EQ(st.st_gid, ids.gid);
  EXPECT_EQ(procStatusField(engine.pid(), "Uid").substr(0, std::to_string(ids.uid).size()), std::to_string(ids.uid));

  ASSERT_TRUE(engine.signal(SIGTERM));
  ASSERT_TRUE(engine.waitForExit());
  ASSERT_TRUE(engine.exitedNormally()) << "ended by a signal without its handler";
  const std::vector<std::string> success = words(unit["SuccessExitStatus"]);
  EXPECT_NE(std::find(success.begin(), success.end(), std::to_string(engine.exitCode())), success.end())
      << "exit code " << engine.exitCode() << " after SIGTERM is not declared a success";
}

}  // namespace
}  // namespace vyntest
