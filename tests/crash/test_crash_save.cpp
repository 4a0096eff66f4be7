// A process that saves the application file and the mods file in a loop is
// killed with SIGKILL at random moments, many times over. After every kill
// both files load completely, each holding either the previous or the new
// generation, never a mix and never a truncated text.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "comm/CatalogData.h"
#include "core/App.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace {

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Starts the saver in `dir` from generation `first`; returns its pid once
// it reports that the saves begin, or -1.
pid_t startSaver(const std::string& dir, long first, bool once) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const std::string gen = std::to_string(first);
    execl(VYN_CRASH_SAVER, "crash_saver", dir.c_str(), gen.c_str(), once ? "once" : nullptr, nullptr);
    _exit(127);
  }
  close(fds[1]);
  char ready = 0;
  const bool ok = pid > 0 && read(fds[0], &ready, 1) == 1 && ready == 'r';
  close(fds[0]);
  return ok ? pid : -1;
}

int metaOf(core::App& app, const char* path) {
  const core::Component& c = app.findComponent(path);
  return c.isNull() ? -1 : c.getInt(core::Component::SLOT_META);
}

TEST(CrashSafety, KilledSavesAlwaysLeaveCompleteFiles) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char tmpl[] = "/tmp/vyncrash.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(chdir(dir.c_str()), 0);
  core::FileStore::resetForTests();
  core::initFileStores(core::catalogFile());
  core::Log::optionalConsole = false;
  core::appLog().setLevel(1);
  core::Link::initFunctions();
  core::App& app = core::Sys::app;

  // A first complete generation to fall back on.
  const pid_t first = startSaver(dir, 1, true);
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delayUs(0, 12000);
  constexpr int kKills = 120;
  int midWrite = 0;
  int newer = 0;
  long base = 1000;
  int lastGen = 1;
  for (int round = 0; round < kKills; ++round, base += 100000) {
    SCOPED_TRACE(round);
    const pid_t pid = startSaver(dir, base, false);
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delayUs(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own: " << status;
    if (exists("app.tmp") || exists("mod.tmp")) ++midWrite;
    std::remove("app.tmp");
    std::remove("mod.tmp");

    app.cleanupApp();
    ASSERT_TRUE(app.initSlotData());
    app.setFileName("app.vyn");
    ASSERT_EQ(app.load(), 0) << "app.vyn did not load completely";
    ASSERT_FALSE(exists("mod.bad")) << "mod.vyn did not load completely and was set aside";
    const int gen = metaOf(app, "F0");
    // Once a save replaced a file, the backup of the one before is there
    // at every moment after, whenever the kill came.
    if (lastGen > 1) {
      EXPECT_TRUE(exists("app.bak")) << "killed while the backup was replaced";
    }
    ASSERT_GE(gen, lastGen) << "an older generation came back";
    if (gen > lastGen) ++newer;
    lastGen = gen;
    for (int i = 1; i < 200; ++i) {
      const std::string name = "F" + std::to_string(i);
      ASSERT_EQ(metaOf(app, name.c_str()), gen) << name << ": a mix of two generations";
    }
    const int modded = metaOf(app, "Gen");
    EXPECT_TRUE(modded == gen || modded == gen - 1 || modded == 1) << modded << " with generation " << gen;
    const core::Component& f0 = app.findComponent("F0");
    const core::Component& f1 = app.findComponent("F1");
    EXPECT_NE(app.lookupLink(f0.id, 0, f1.id, 1), nullptr);
  }
  app.cleanupApp();
  std::printf("kills: %d, of them during a write: %d, newer generation loaded after %d\n", kKills, midWrite,
              newer);
  EXPECT_GT(midWrite, 0) << "no kill landed inside a save: the test proves nothing";
  EXPECT_GT(newer, 0);

  core::FileStore::resetForTests();
  ASSERT_EQ(chdir(cwd), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
