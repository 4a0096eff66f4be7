// Storage faults during a save of the application file and a write of the
// mods file: every step failed in turn through a store that injects the
// error. The host's INVOKE of save is answered with an error, each failed
// step is logged with its file and error, and no acknowledged change is
// lost: the files still load to the changed application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "comm/CommService.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "support/AppWorkDir.h"
#include "support/CapturingStack.h"
#include "support/FaultyFileStore.h"
#include "support/Files.h"

namespace {

using core::Component;
using testing_support::Bytes;
using testing_support::exists;
using testing_support::FaultyFileStore;
using testing_support::readFile;
using Op = FaultyFileStore::Op;

constexpr int64_t SECOND = 1'000'000'000LL;

class StorageFaultsTest : public testing_support::AppWorkDir {
 protected:
  void SetUp() override {
    AppWorkDir::SetUp();
    if (HasFatalFailure()) return;
    core::FileStore::resetForTests();
    core::FileStore::insert(&store);
    core::FileStore::insert(&core::memfs);
    core::ModUtil::resetWriteFailure();
    addComponents();
    app.modsPending = false;
  }
  void TearDown() override {
    core::ModUtil::resetWriteFailure();
    AppWorkDir::TearDown();
  }

  // The host's INVOKE of the App's save action, tag 9: its reply.
  Bytes invokeSave() { return host.request({0x01, 0x07, 0x09, 0x00, 0x00, core::App::SLOT_SAVE.id, 0x00}); }

  bool logged(const std::string& line) const {
    for (const auto& e : fake.logEntries()) {
      const size_t at = e.text.find("][App] ");
      if (at != std::string::npos && e.text.compare(at + 7, std::string::npos, line) == 0) return true;
    }
    return false;
  }
  int severeLines() const {
    int n = 0;
    for (const auto& e : fake.logEntries()) n += e.text.rfind("SEVERE", 0) == 0;
    return n;
  }

  // The communication service, which replies to the host, and the folder F.
  void addComponents() {
    ASSERT_FALSE(app.add(app, "CommService", core::CommService::TYPE).isNull());
    f = &app.add(app, "F", core::Folder::TYPE);
  }
  int meta() const { return f->getInt(Component::SLOT_META); }
  // Loads the files as a restart would; the meta of "F" then.
  int metaAfterRestart() {
    app.cleanupApp();
    EXPECT_EQ(app.load(), 0);
    f = &app.findComponent("F");
    return f->isNull() ? -1 : meta();
  }

  FaultyFileStore store;
  testing_support::CapturingStack host;
  Component* f = nullptr;
};

struct Step {
  const char* name;
  Op op;
  const char* file;
  int err;
  const char* line;  // the logged line, before ": <the error's text>"
};

// Each step of a save, failed in turn. app.vyn holds meta 2, app.bak the
// file before (meta 1), mod.vyn the acknowledged change to 3.
TEST_F(StorageFaultsTest, EveryFailedStepOfASaveIsAnsweredAsAnErrorAndLosesNothing) {
  const Step steps[] = {
      {"open", Op::OPEN_WRITE, "app.tmp", EACCES, "save failed: open 'app.tmp'"},
      {"write", Op::WRITE, "app.tmp", ENOSPC, "save failed: write 'app.tmp'"},
      {"fsync", Op::SYNC, "app.tmp", EIO, "save failed: fsync 'app.tmp'"},
      {"close", Op::CLOSE, "app.tmp", ENOSPC, "save failed: close 'app.tmp'"},
      {"link", Op::LINK, "app.vyn", EIO, "backup of app.vyn failed: link 'app.bak.new'"},
      {"backup rename", Op::RENAME, "app.bak.new", EIO, "backup of app.vyn failed: rename to 'app.bak'"},
      {"rename", Op::RENAME, "app.tmp", EIO, "save failed: rename to 'app.vyn'"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    app.cleanupApp();
    ASSERT_TRUE(app.initApp(10));
    addComponents();
    f->setInt(Component::SLOT_META, 1);
    ASSERT_TRUE(app.save());
    const std::string before = readFile("app.vyn");
    f->setInt(Component::SLOT_META, 2);
    ASSERT_TRUE(app.save());
    const std::string saved = readFile("app.vyn");
    f->setInt(Component::SLOT_META, 3);
    ASSERT_EQ(core::ModUtil::saveMods(), 0);
    const std::string mods = readFile("mod.vyn");

    store.inject(step.op, step.file, step.err);
    fake.clearLog();
    EXPECT_EQ(invokeSave(), (Bytes{0x01, 0xC7, 0x09, 0x00, 16})) << "OPERATION_FAILED";
    EXPECT_GE(store.hits, 1);
    EXPECT_TRUE(logged(std::string(step.line) + ": " + std::strerror(step.err)));
    EXPECT_EQ(readFile("app.vyn"), saved);
    // The backup was made just before the rename that failed: then it is
    // already the file's copy.
    EXPECT_EQ(readFile("app.bak"), std::strcmp(step.name, "rename") == 0 ? saved : before);
    EXPECT_EQ(readFile("mod.vyn"), mods);
    EXPECT_FALSE(exists("app.bak.new"));
    EXPECT_TRUE(app.modsPending);
    EXPECT_NE(f->flags.mark(0) & core::MARK_MODIFIED, 0) << "the change is still a mod";
    store.clear();
    EXPECT_EQ(metaAfterRestart(), 3) << "the acknowledged change survives a restart";

    EXPECT_EQ(invokeSave(), (Bytes{0x01, 0x87, 0x09})) << "the next save, on a sound disk";
    EXPECT_EQ(readFile("app.bak"), saved);
    EXPECT_FALSE(exists("mod.vyn"));
    EXPECT_EQ(metaAfterRestart(), 3);
  }
}

// When the folder's sync fails after the rename, the new file is in place
// but may not stay there after a power cut: the host hears of it, and the
// mods files, which go with the old file, are kept.
TEST_F(StorageFaultsTest, AFolderSyncThatFailsAfterTheRenameIsAnsweredAsAnErrorAndKeepsTheModsFile) {
  f->setInt(Component::SLOT_META, 2);
  ASSERT_TRUE(app.save());
  f->setInt(Component::SLOT_META, 3);
  ASSERT_EQ(core::ModUtil::saveMods(), 0);
  const std::string mods = readFile("mod.vyn");
  store.inject(Op::SYNC_FOLDER, "app.vyn", EIO);
  fake.clearLog();
  EXPECT_EQ(invokeSave(), (Bytes{0x01, 0xC7, 0x09, 0x00, 16}));
  EXPECT_TRUE(logged(std::string("save failed: fsync of the folder of 'app.vyn': ") + std::strerror(EIO)));
  EXPECT_EQ(readFile("mod.vyn"), mods);
  store.clear();
  EXPECT_EQ(metaAfterRestart(), 3);
}

// The new file is in place when the mods files are removed: a removal that
// fails is told, the save is done, and the mods file left behind names the
// old file, so it is not applied over the new one.
TEST_F(StorageFaultsTest, AModsFileThatCannotBeRemovedAfterASaveIsToldAndNotAppliedAgain) {
  ASSERT_TRUE(app.save());
  f->setInt(Component::SLOT_META, 3);
  ASSERT_EQ(core::ModUtil::saveMods(), 0);
  f->setInt(Component::SLOT_META, 4);
  store.inject(Op::REMOVE, "mod.vyn", EIO);
  fake.clearLog();
  EXPECT_EQ(invokeSave(), (Bytes{0x01, 0x87, 0x09}));
  EXPECT_TRUE(logged(std::string("removal of the mods files failed: unlink 'mod.vyn': ") + std::strerror(EIO)));
  EXPECT_TRUE(exists("mod.vyn"));
  store.clear();
  EXPECT_EQ(metaAfterRestart(), 4) << "the 3 of the mods file left behind is not applied";
}

// A quit ends the application even when its save fails: the changes not
// yet in the mods file are written there, so the next start has them.
TEST_F(StorageFaultsTest, AQuitWhoseSaveFailsWritesThePendingChangesToTheModsFile) {
  app.add(app, "Mods", core::ModService::TYPE);
  ASSERT_TRUE(app.save());
  f->setInt(Component::SLOT_META, 3);
  ASSERT_FALSE(exists("mod.vyn"));
  store.inject(Op::SYNC, "app.tmp", EIO);
  EXPECT_EQ(host.request({0x01, 0x07, 0x09, 0x00, 0x00, core::App::SLOT_QUIT.id, 0x00}),
            (Bytes{0x01, 0xC7, 0x09, 0x00, 16}));
  EXPECT_FALSE(app.running);
  EXPECT_NE(readFile("mod.vyn").find("\"value\": 3"), std::string::npos);
  store.clear();
  EXPECT_EQ(metaAfterRestart(), 3);
}

// Each step of a mods write, failed in turn: "mod.vyn" and "mod.bak" stay
// as they were, the change stays pending and is written at the next
// interval once the disk is sound.
TEST_F(StorageFaultsTest, EveryFailedStepOfAModsWriteKeepsTheFilesAndTheChangePending) {
  const Step steps[] = {
      {"open", Op::OPEN_WRITE, "mod.tmp", EACCES, "mods write failed: open 'mod.tmp'"},
      {"write", Op::WRITE, "mod.tmp", ENOSPC, "mods write failed: write 'mod.tmp'"},
      {"fsync", Op::SYNC, "mod.tmp", EIO, "mods write failed: fsync 'mod.tmp'"},
      {"close", Op::CLOSE, "mod.tmp", EIO, "mods write failed: close 'mod.tmp'"},
      {"link", Op::LINK, "mod.vyn", EIO, "backup of mod.vyn failed: link 'mod.bak.new'"},
      {"backup rename", Op::RENAME, "mod.bak.new", EIO, "backup of mod.vyn failed: rename to 'mod.bak'"},
      {"rename", Op::RENAME, "mod.tmp", ENOSPC, "mods write failed: rename to 'mod.vyn'"},
      {"folder sync", Op::SYNC_FOLDER, "mod.vyn", EIO, "mods write failed: fsync of the folder of 'mod.vyn'"},
  };
  auto* mods = static_cast<core::ModService*>(&app.add(app, "Mods", core::ModService::TYPE));
  mods->start();
  ASSERT_TRUE(app.save());
  int value = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    f->setInt(Component::SLOT_META, ++value);
    ASSERT_EQ(core::ModUtil::saveMods(), 0);
    f->setInt(Component::SLOT_META, ++value);
    ASSERT_EQ(core::ModUtil::saveMods(), 0);
    const std::string current = readFile("mod.vyn");
    const std::string backup = readFile("mod.bak");
    f->setInt(Component::SLOT_META, ++value);  // acknowledged to the host
    ASSERT_TRUE(app.modsPending);

    store.inject(step.op, step.file, step.err);
    fake.clearLog();
    fake.advance(5 * SECOND);
    mods->work();
    EXPECT_GE(store.hits, 1);
    EXPECT_TRUE(logged(std::string(step.line) + ": " + std::strerror(step.err)));
    const std::string code = step.op == Op::OPEN_WRITE ? "CANNOT_OPEN_FILE" : "MOD_FILE_ERROR";
    EXPECT_TRUE(logged("mod.vyn could not be written (" + code +
                       "): the changes stay pending and are written again every 5 s"));
    EXPECT_TRUE(app.modsPending);
    if (step.op != Op::SYNC_FOLDER) {
      EXPECT_EQ(readFile("mod.vyn"), current);
      EXPECT_EQ(readFile("mod.bak"), std::strcmp(step.name, "rename") == 0 ? current : backup);
    }
    EXPECT_FALSE(exists("mod.bak.new"));

    // Retried at the next interval; a failure that lasts is not told again.
    const int told = severeLines();
    fake.advance(5 * SECOND);
    mods->work();
    EXPECT_GE(store.hits, 2);
    EXPECT_EQ(severeLines(), told);
    EXPECT_TRUE(app.modsPending);

    store.clear();
    fake.advance(5 * SECOND);
    mods->work();
    EXPECT_FALSE(app.modsPending);
    EXPECT_TRUE(logged("mod.vyn written again"));
    EXPECT_EQ(metaAfterRestart(), value);
    mods = static_cast<core::ModService*>(&app.findComponent("Mods"));
    ASSERT_FALSE(mods->isNull());
    mods->start();
  }
}

// A failure of the store itself that lasts ("mod.tmp" is a folder, so it
// cannot be created) is told at the first write only, the store's own line
// included, however often the write is tried again.
TEST_F(StorageFaultsTest, AModsWriteThatKeepsFailingIsToldOnce) {
  auto* mods = static_cast<core::ModService*>(&app.add(app, "Mods", core::ModService::TYPE));
  mods->start();
  ASSERT_EQ(mkdir("mod.tmp", 0777), 0);
  f->setInt(Component::SLOT_META, 4);
  fake.clearLog();
  fake.advance(5 * SECOND);
  mods->work();
  EXPECT_TRUE(logged("'mod.tmp' is not a regular file\n"));
  EXPECT_TRUE(logged("mods write failed: open 'mod.tmp': Is a directory"));
  const int told = severeLines();
  EXPECT_GE(told, 2);
  for (int i = 0; i < 3; ++i) {
    fake.advance(5 * SECOND);
    mods->work();
  }
  EXPECT_EQ(severeLines(), told);
  EXPECT_TRUE(app.modsPending);
  ASSERT_EQ(rmdir("mod.tmp"), 0);
  fake.advance(5 * SECOND);
  mods->work();
  EXPECT_FALSE(app.modsPending);
  EXPECT_TRUE(logged("mod.vyn written again"));
}

}  // namespace
