// The store list, the POSIX store (in a fresh temporary working directory)
// and the memory store with the catalog.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/CatalogData.h"
#include "core/Log.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace {

using core::File;
using core::FileStore;
using core::memfs;
using core::sysfs;

// stat follows symbolic links, so this asks whether the target exists and a dangling link counts
// as missing. Tests that need the link itself call lstat.
bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The mode is read only when stat succeeded; after a failure `st` holds no valid value.
bool isDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Goes through stdio and not through the store under test, so a mistake in the store cannot hide
// in the preparation. A failed assertion leaves only this helper, not the test.
void writeFile(const char* name, const std::string& content) {
  FILE* fp = fopen(name, "wb");
  ASSERT_NE(fp, nullptr) << name;
  fwrite(content.data(), 1, content.size(), fp);
  fclose(fp);
}

std::string readFile(const char* name) {
  std::string out;
  FILE* fp = fopen(name, "rb");
  // The marker keeps a missing file apart from an empty one, which gives "".
  if (fp == nullptr) return "<missing>";
  // Must be an int: in a char, the byte 0xFF could not be told from EOF.
  int c;
  while ((c = fgetc(fp)) != EOF) out.push_back(static_cast<char>(c));
  fclose(fp);
  return out;
}

// Runs each test in a new empty working directory with sysfs and memfs
// registered, and records the App log through the fake Env.
class FileStoreTest : public ::testing::Test {
 protected:
  // The new directory is entered before the stores are used, so relative names stay inside it. The
  // list is emptied before registration because stores that are already in it would be refused.
  // Level 4 lets TRACE lines reach the fake log, which one of the tests relies on.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    oldCwd_ = cwd;
    char tmpl[] = "/tmp/vynfs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    FileStore::resetForTests();
    core::initFileStores(core::catalogFile());
    savedLevel_ = core::appLog().level();
    core::appLog().setLevel(4);
    savedConsole_ = core::Log::optionalConsole;
    core::Log::optionalConsole = false;
  }

  void TearDown() override {
    core::Log::optionalConsole = savedConsole_;
    core::appLog().setLevel(savedLevel_);
    FileStore::resetForTests();
    // Leaves the directory before deleting it, so the process is never left in a folder that is
    // gone.
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  // The texts of the App-log lines so far; each must be an error line.
  std::vector<std::string> appErrors() const {
    std::vector<std::string> out;
    for (const auto& e : fake.logEntries()) {
      EXPECT_EQ(e.priority, LOG_ERR) << e.text;
      // rfind with position 0 is a test for the start of the text. The 7 below is the length of
      // "][App] ", so only the message remains, including a final newline if it has one. A TRACE
      // line would fail these checks, so tests that expect one read the log entries directly.
      EXPECT_EQ(e.text.rfind("SEVERE [", 0), 0u) << e.text;
      size_t at = e.text.find("][App] ");
      EXPECT_NE(at, std::string::npos) << e.text;
      if (at != std::string::npos) out.push_back(e.text.substr(at + 7));
    }
    return out;
  }

  bool dirIsEmpty() const { return std::filesystem::is_empty(dir_); }

  platform::FakeEnv fake;
  // Destroyed before `fake` because it is declared after it, so the registered environment never
  // dangles.
  platform::ScopedEnv scoped{&fake};

 private:
  std::string oldCwd_;
  std::string dir_;
  int savedLevel_ = 4;
  bool savedConsole_ = true;
};

// ---- store list -------------------------------------------------------------

TEST_F(FileStoreTest, LookupPicksTheStoreByName) {
  EXPECT_EQ(File::toStore("app.vyn"), &sysfs);
  EXPECT_EQ(File::toStore("&catalog.json"), &memfs);
  // One letter less and the name goes to the default store: the memory store takes the catalog's
  // full name, not a prefix of it.
  EXPECT_EQ(File::toStore("&catalog.jso"), &sysfs);
  EXPECT_EQ(File::toStore(nullptr), nullptr);
  File catalog("&catalog.json");
  EXPECT_EQ(catalog.store, &memfs);
  EXPECT_STREQ(catalog.name(), "&catalog.json");
}

TEST_F(FileStoreTest, InsertRefusesNullAndDuplicates) {
  // insert reports a refusal by returning false. Both stores are already registered by SetUp, so
  // the two calls after this one are duplicates.
  EXPECT_FALSE(FileStore::insert(nullptr));
  EXPECT_FALSE(FileStore::insert(&sysfs));
  EXPECT_FALSE(FileStore::insert(&memfs));
  // The list is unchanged (a duplicate would have made it a cycle).
  EXPECT_EQ(FileStore::lookup("&catalog.json"), &memfs);
  EXPECT_EQ(FileStore::lookup("app.vyn"), &sysfs);
}

TEST_F(FileStoreTest, FirstStoreIsTheDefaultAndIsNeverAskedToAccept) {
  FileStore::resetForTests();
  EXPECT_EQ(FileStore::lookup("app.vyn"), nullptr);
  ASSERT_TRUE(FileStore::insert(&memfs));
  // The memory store does not know "app.vyn", yet it gets the name because it is first. In the
  // second half the POSIX store gets "&catalog.json" for the same reason, so the order of
  // insertion decides the default.
  EXPECT_EQ(FileStore::lookup("app.vyn"), &memfs);
  EXPECT_EQ(FileStore::lookup("&catalog.json"), &memfs);
  FileStore::resetForTests();
  ASSERT_TRUE(FileStore::insert(&sysfs));
  EXPECT_EQ(FileStore::lookup("&catalog.json"), &sysfs);
}

// ---- memory store ---------------------------------------------------------------

TEST_F(FileStoreTest, MemoryStoreServesTheCompressedCatalog) {
  File f("&catalog.json");
  ASSERT_TRUE(f.store->open(f, "r"));
  ASSERT_EQ(f.store->size(f), core::CATALOG_DATA_SIZE);
  // The buffer has 16 bytes more than the catalog, so the read asks for too much and must return
  // the real length. A further read at the end returns -1, not 0.
  std::vector<unsigned char> data(core::CATALOG_DATA_SIZE + 16, 0);
  ASSERT_EQ(f.store->readBytes(f, data.data(), 0, static_cast<int>(data.size())),
            core::CATALOG_DATA_SIZE);
  EXPECT_EQ(f.store->tell(f), core::CATALOG_DATA_SIZE);
  EXPECT_EQ(f.store->readBytes(f, data.data(), 0, 1), -1);
  EXPECT_EQ(f.store->read(f), -1);

  // The bytes served are one zlib stream holding the catalog's JSON text.
  std::vector<char> text(1 << 22, 0);
  uLongf textLen = static_cast<uLongf>(text.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &textLen, data.data(),
                       static_cast<uLong>(core::CATALOG_DATA_SIZE)),
            Z_OK);
  EXPECT_EQ(std::string(text.data(), textLen).rfind("{\n  \"catalogSchemaVersion\" : \"1.0\"", 0), 0u);

  // The position just behind the last byte is a valid target, where the next read returns -1. One
  // further is refused, as is a negative position.
  EXPECT_TRUE(f.store->seek(f, core::CATALOG_DATA_SIZE));
  EXPECT_FALSE(f.store->seek(f, core::CATALOG_DATA_SIZE + 1));
  EXPECT_FALSE(f.store->seek(f, -1));
  ASSERT_TRUE(f.store->seek(f, 0));
  // 0x78 is the usual first byte of a zlib stream, so this also shows that the seek went back to
  // the beginning.
  EXPECT_EQ(f.store->read(f), 0x78);
  EXPECT_TRUE(f.store->flush(f));
  EXPECT_TRUE(f.store->close(f));
  EXPECT_EQ(f.store->read(f), -1) << "read after close";
  EXPECT_TRUE(appErrors().empty());
}

TEST_F(FileStoreTest, MemoryStoreIsReadOnly) {
  File f("&catalog.json");
  // Only the exact mode "r" is accepted; even "rb" is refused. The refusals write no log line,
  // unlike the open of an unknown name.
  EXPECT_FALSE(f.store->open(f, "w"));
  EXPECT_FALSE(f.store->open(f, "m"));
  EXPECT_FALSE(f.store->open(f, "rb"));
  EXPECT_FALSE(f.store->open(f, nullptr));
  EXPECT_TRUE(appErrors().empty());
  ASSERT_TRUE(f.store->open(f, "r"));
  // The file is open from here on, so the refusals below come from the store being read-only and
  // not from a closed file. A refused rename must leave the File's name unchanged.
  unsigned char byte = 1;
  EXPECT_FALSE(f.store->write(f, byte));
  EXPECT_FALSE(f.store->writeBytes(f, &byte, 0, 1));
  EXPECT_FALSE(f.store->removeFile(f));
  EXPECT_FALSE(f.store->changeName(f, "x.json"));
  EXPECT_STREQ(f.name(), "&catalog.json");
  f.store->close(f);
}

TEST_F(FileStoreTest, MemoryStoreLogsAnOpenOfAnotherName) {
  // This name belongs to the default store, so memfs is called directly and not through `f.store`.
  // getIndex returns -1 for a name that is not in its table.
  File f("other.json");
  EXPECT_EQ(memfs.size(f), -1);
  EXPECT_EQ(memfs.getIndex("other.json"), -1);
  EXPECT_EQ(memfs.getIndex("&catalog.json"), 0);
  EXPECT_FALSE(memfs.open(f, "r"));
  EXPECT_EQ(appErrors(), std::vector<std::string>{"open 'other.json' failed"});
  EXPECT_EQ(memfs.read(f), -1);
}

TEST_F(FileStoreTest, MemoryReadBytesKeepsToItsBounds) {
  File f("&catalog.json");
  ASSERT_TRUE(f.store->open(f, "r"));
  unsigned char buf[8] = {};
  EXPECT_EQ(memfs.readBytes(f, nullptr, 0, 1), -1);
  EXPECT_EQ(memfs.readBytes(f, buf, -1, 1), -1);
  EXPECT_EQ(memfs.readBytes(f, buf, 0, -1), -1);
  EXPECT_EQ(memfs.tell(f), 0) << "a refused read must not move";
  // A count of zero is valid and returns 0, while bad arguments and the end of the data return -1.
  EXPECT_EQ(memfs.readBytes(f, buf, 0, 0), 0);
  // The offset applies to the destination: bytes 5 to 7 are filled from the start of the catalog,
  // and byte 4 keeps its zero.
  EXPECT_EQ(memfs.readBytes(f, buf, 5, 3), 3);
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], core::CATALOG_DATA[0]);
  EXPECT_EQ(buf[7], core::CATALOG_DATA[2]);
  // Near the end it copies only what is left.
  ASSERT_TRUE(memfs.seek(f, core::CATALOG_DATA_SIZE - 2));
  unsigned char tail[8];
  // Eight bytes are requested with two left. The filler 0xEE in tail[2] proves that nothing was
  // written behind the two copied bytes.
  memset(tail, 0xEE, sizeof(tail));
  EXPECT_EQ(memfs.readBytes(f, tail, 0, 8), 2);
  EXPECT_EQ(tail[1], core::CATALOG_DATA[core::CATALOG_DATA_SIZE - 1]);
  EXPECT_EQ(tail[2], 0xEE);
  memfs.close(f);
}

// ---- POSIX store ----------------------------------------------------------------

TEST_F(FileStoreTest, OpenForWriteCreatesThenTruncates) {
  File f("app.vyn");
  ASSERT_EQ(f.store, &sysfs);
  ASSERT_TRUE(f.store->open(f, "w"));
  const unsigned char hello[] = "hello";
  EXPECT_TRUE(f.store->writeBytes(f, hello, 0, 5));
  EXPECT_TRUE(f.store->close(f));
  // close clears the handle, which is what allows the same File to be opened again below. size
  // works on the closed file because it goes by name.
  EXPECT_EQ(f.handle, nullptr);
  EXPECT_EQ(sysfs.size(f), 5);
  ASSERT_TRUE(f.store->open(f, "w"));
  EXPECT_TRUE(f.store->close(f));
  EXPECT_EQ(sysfs.size(f), 0);
  EXPECT_EQ(readFile("app.vyn"), "");
  EXPECT_TRUE(appErrors().empty());
}

TEST_F(FileStoreTest, ThirteenCharacterNameIsRefusedForWriteButTriedForRead) {
  const char* name = "abcdefghi.vyn";  // 13 characters
  File f(name);
  EXPECT_FALSE(sysfs.open(f, "w"));
  EXPECT_FALSE(sysfs.open(f, "m"));
  EXPECT_TRUE(dirIsEmpty());
  EXPECT_TRUE(appErrors().empty());

  // A file that is not there is a trace line, not an error: the caller
  // decides what a missing file means.
  EXPECT_FALSE(sysfs.open(f, "r"));
  // Exactly one line is expected here, which also shows that the two refused opens for writing
  // above logged nothing.
  const auto entries = fake.logEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text.rfind("TRACE [", 0), 0u) << entries[0].text;
  EXPECT_NE(entries[0].text.find("fopen('abcdefghi.vyn', 'rb') failed, errno=2 (No such file or directory)"),
            std::string::npos);
  writeFile(name, "xy");
  ASSERT_TRUE(sysfs.open(f, "r"));
  EXPECT_EQ(sysfs.read(f), 'x');
  sysfs.close(f);
}

TEST_F(FileStoreTest, BadModesAndWriteNamesAreRefusedWithoutLog) {
  File f("app.vyn");
  // The whole mode string has to match, so "rw" and "wb" fail although they begin with a valid
  // letter. The cast gives the null pointer the type the list needs to be deduced as `const
  // char*`.
  for (const char* mode : {static_cast<const char*>(nullptr), "", "rw", "x", "R", "wb"}) {
    EXPECT_FALSE(sysfs.open(f, mode)) << (mode ? mode : "null");
  }
  for (const char* name : {"app vyn", "app*.vyn", "a:b", "~x", "app.vyn\n"}) {
    File bad(name);
    EXPECT_FALSE(sysfs.open(bad, "w")) << name;
  }
  EXPECT_TRUE(dirIsEmpty());
  EXPECT_TRUE(appErrors().empty());
  // Every allowed character class together.
  File ok("aZ9-._\\b");
  EXPECT_TRUE(sysfs.open(ok, "w"));
  sysfs.close(ok);
}

TEST_F(FileStoreTest, FolderIsCreatedFirstAndAnExistingFolderFailsTheOpen) {
  File f("cfg/app.vyn");
  ASSERT_TRUE(sysfs.open(f, "w"));
  EXPECT_TRUE(sysfs.write(f, 'k'));
  sysfs.close(f);
  EXPECT_TRUE(isDir("cfg"));
  EXPECT_EQ(readFile("cfg/app.vyn"), "k");
  EXPECT_TRUE(appErrors().empty());

  // Opening for writing tries to create the folder each time, and mkdir reports 17 for one that
  // exists. The open stops there, before the file is touched, so the "k" survives. Code that wants
  // to rewrite a file in a folder has to expect this result.
  EXPECT_FALSE(sysfs.open(f, "w"));
  EXPECT_EQ(appErrors(), std::vector<std::string>{"mkdir('cfg') failed, errno=17 (File exists)\n"});
  EXPECT_EQ(readFile("cfg/app.vyn"), "k") << "the failed open must not truncate";

  File nested("a/b/c.vyn");
  ASSERT_TRUE(sysfs.open(nested, "w"));
  sysfs.close(nested);
  EXPECT_TRUE(isDir("a/b"));
  EXPECT_TRUE(exists("a/b/c.vyn"));
}

TEST_F(FileStoreTest, AppendModeKeepsContentAndReads) {
  writeFile("mod.vyn", "ab");
  File f("mod.vyn");
  // Mode "m" keeps the existing "ab" and adds the "c" behind it. Flushing and seeking between the
  // write and the read is required by stdio for a stream used in both directions.
  ASSERT_TRUE(sysfs.open(f, "m"));
  EXPECT_TRUE(sysfs.write(f, 'c'));
  EXPECT_TRUE(sysfs.flush(f));
  ASSERT_TRUE(sysfs.seek(f, 0));
  EXPECT_EQ(sysfs.read(f), 'a');
  sysfs.close(f);
  EXPECT_EQ(readFile("mod.vyn"), "abc");
}

TEST_F(FileStoreTest, ReadSeekTellAndBounds) {
  unsigned char src[14];
  for (int i = 0; i < 14; ++i) src[i] = static_cast<unsigned char>(100 + i);
  File f("data.bin");
  ASSERT_TRUE(sysfs.open(f, "w"));
  // Offset 2 and count 10 select the values 102 to 111, so a byte at file position p has the value
  // 102 + p. The three refused writes below must add nothing, which the size of 10 confirms.
  EXPECT_TRUE(sysfs.writeBytes(f, src, 2, 10));  // 102..111
  EXPECT_EQ(sysfs.tell(f), 10);
  EXPECT_FALSE(sysfs.writeBytes(f, nullptr, 0, 1));
  EXPECT_FALSE(sysfs.writeBytes(f, src, -1, 1));
  EXPECT_FALSE(sysfs.writeBytes(f, src, 0, -1));
  sysfs.close(f);
  EXPECT_EQ(sysfs.size(f), 10);

  ASSERT_TRUE(sysfs.open(f, "r"));
  EXPECT_FALSE(sysfs.open(f, "r")) << "an open File must be closed first";
  EXPECT_EQ(sysfs.read(f), 102);
  EXPECT_EQ(sysfs.tell(f), 1);
  ASSERT_TRUE(sysfs.seek(f, 5));
  // The refused seek must not move the position: the next read still returns 107, the byte at
  // position 5.
  EXPECT_FALSE(sysfs.seek(f, -1));
  EXPECT_EQ(sysfs.read(f), 107);
  unsigned char dst[8];
  memset(dst, 0, sizeof(dst));
  // Reads positions 6 to 8 into dst[3] to dst[5], giving 108, 109 and 110. One byte is then left,
  // so the later request for eight returns 1 with the value 111, and the one after it returns -1.
  EXPECT_EQ(sysfs.readBytes(f, dst, 3, 3), 3);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 108);
  EXPECT_EQ(dst[5], 110);
  EXPECT_EQ(sysfs.readBytes(f, dst, 0, 0), 0);
  EXPECT_EQ(sysfs.readBytes(f, nullptr, 0, 4), -1);
  EXPECT_EQ(sysfs.readBytes(f, dst, -1, 4), -1);
  EXPECT_EQ(sysfs.readBytes(f, dst, 0, -4), -1);
  EXPECT_EQ(sysfs.readBytes(f, dst, 0, 8), 1) << "short read at the end";
  EXPECT_EQ(dst[0], 111);
  EXPECT_EQ(sysfs.readBytes(f, dst, 0, 8), -1);
  EXPECT_EQ(sysfs.read(f), -1);
  EXPECT_TRUE(sysfs.close(f));
  EXPECT_TRUE(appErrors().empty());
}

TEST_F(FileStoreTest, OperationsOnAClosedFileFail) {
  writeFile("app.vyn", "z");
  File f("app.vyn");
  unsigned char b[1];
  // The file exists with one byte, so these failures come from the missing handle and not from a
  // missing file.
  EXPECT_EQ(sysfs.read(f), -1);
  EXPECT_EQ(sysfs.readBytes(f, b, 0, 1), -1);
  EXPECT_FALSE(sysfs.write(f, 1));
  EXPECT_FALSE(sysfs.writeBytes(f, b, 0, 1));
  EXPECT_EQ(sysfs.tell(f), -1);
  EXPECT_FALSE(sysfs.seek(f, 0));
  EXPECT_FALSE(sysfs.flush(f));
  EXPECT_FALSE(sysfs.close(f));
  EXPECT_EQ(sysfs.size(f), 1) << "size works by name";
  File missing("none.vyn");
  EXPECT_EQ(sysfs.size(missing), -1);
}

TEST_F(FileStoreTest, RenameAndRemove) {
  writeFile("app.tmp", "new");
  writeFile("app.vyn", "old");
  File f("app.tmp");
  // The rename replaces the existing target, and the File takes the new name, so the removal
  // further down acts on "app.vyn". When a rename fails, the File keeps its old name.
  ASSERT_TRUE(sysfs.changeName(f, "app.vyn"));
  EXPECT_STREQ(f.name(), "app.vyn");
  EXPECT_FALSE(exists("app.tmp"));
  EXPECT_EQ(readFile("app.vyn"), "new");
  EXPECT_TRUE(appErrors().empty());

  File missing("nope.vyn");
  EXPECT_FALSE(sysfs.changeName(missing, "x.vyn"));
  EXPECT_STREQ(missing.name(), "nope.vyn");
  EXPECT_EQ(appErrors(),
            std::vector<std::string>{"Failed to rename file from nope.vyn to x.vyn.  Errno =2\n"});
  // appErrors returns all lines so far, so the rename message has to go before the removal is
  // checked.
  fake.clearLog();

  ASSERT_TRUE(sysfs.removeFile(f));
  EXPECT_FALSE(exists("app.vyn"));
  EXPECT_FALSE(sysfs.removeFile(f));
  EXPECT_EQ(appErrors(), std::vector<std::string>{"Cannot remove file\n"});
}

// A name planted in the working directory must never carry a write
// somewhere else: a symbolic link (to a file or to nowhere) or a second
// hard link under a temporary name is replaced by a new file of its own.
TEST_F(FileStoreTest, WriteCreatesAFreshFileAndNeverWritesThroughALink) {
  const struct {
    // Lambdas without captures convert to these function pointers. Each one creates its entry
    // under a name that must be free, which is why the loop unlinks the name at the end.
    const char* what;
    void (*plant)(const char* name);
  } plantings[] = {
      {"symbolic link to a file", [](const char* n) { ASSERT_EQ(symlink("victim", n), 0); }},
      {"dangling symbolic link", [](const char* n) { ASSERT_EQ(symlink("nowhere", n), 0); }},
      {"hard link", [](const char* n) { ASSERT_EQ(link("victim", n), 0); }},
      {"stale file", [](const char* n) { writeFile(n, "stale content"); }},
  };
  for (const char* name : {"app.xfr", "app.tmp", "mod.tmp"}) {
    for (const auto& p : plantings) {
      SCOPED_TRACE(std::string(name) + ": " + p.what);
      writeFile("victim", "keep");
      p.plant(name);
      File f(name);
      ASSERT_TRUE(sysfs.open(f, "w"));
      EXPECT_TRUE(sysfs.writeBytes(f, reinterpret_cast<const unsigned char*>("new"), 0, 3));
      EXPECT_TRUE(sysfs.close(f));
      EXPECT_EQ(readFile("victim"), "keep");
      // If the open had followed the dangling link, a file "nowhere" would exist now.
      EXPECT_FALSE(exists("nowhere"));
      struct stat st;
      // lstat examines the name itself: a surviving link would not be a regular file. The link
      // count of 1 shows that the new file no longer shares its storage with "victim".
      ASSERT_EQ(lstat(name, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(readFile(name), "new");
      unlink(name);
    }
  }
  EXPECT_TRUE(appErrors().empty());
}

// A FIFO without a writer would hold an open for reading for ever; a
// device or a directory is no file of the engine either. Each is refused
// at once with a log line, looks like a missing file to size(), and is
// left where it is.
TEST_F(FileStoreTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const struct {
    const char* what;
    void (*make)(const char* name);
  } kinds[] = {
      {"FIFO", [](const char* n) { ASSERT_EQ(mkfifo(n, 0666), 0); }},
      {"directory", [](const char* n) { ASSERT_EQ(mkdir(n, 0777), 0); }},
      {"device", [](const char* n) { ASSERT_EQ(symlink("/dev/null", n), 0); }},
  };
  alarm(20);  // a blocking open ends the test instead of hanging it
  for (const char* name : {"app.vyn", "mod.vyn", "app.tmp"}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(name) + ": " + k.what);
      k.make(name);
      const std::string line = std::string("'") + name + "' is not a regular file\n";
      File f(name);
      // Asking for the size logs the same line as a failed open, so the log is cleared between the
      // steps to check each on its own.
      EXPECT_EQ(sysfs.size(f), -1);
      EXPECT_EQ(appErrors(), std::vector<std::string>{line});
      fake.clearLog();
      EXPECT_FALSE(sysfs.open(f, "r"));
      EXPECT_EQ(f.handle, nullptr);
      EXPECT_EQ(appErrors(), std::vector<std::string>{line});
      fake.clearLog();
      EXPECT_FALSE(sysfs.open(f, "m"));
      fake.clearLog();
      // A symbolic link is replaced; what stands under the name itself is not.
      if (std::strcmp(k.what, "device") != 0) {
        // The device case is left out because its name is a symbolic link, which an open for
        // writing replaces with a new file. A FIFO or a directory must be refused and must still
        // be there afterwards.
        EXPECT_FALSE(sysfs.open(f, "w"));
        EXPECT_EQ(appErrors(), std::vector<std::string>{line});
        EXPECT_TRUE(exists(name));
        fake.clearLog();
      }
      std::filesystem::remove(name);
    }
  }
  alarm(0);
}

TEST(File, NameIsCopiedAndBounded) {
  std::string longest(File::MAX_NAME_LEN, 'n');
  File f;
  EXPECT_TRUE(f.setName(longest.c_str()));
  EXPECT_EQ(std::string(f.name()), longest);
  // One character over the limit is refused, not shortened, and the File is left with an empty
  // name instead of the previous one.
  EXPECT_FALSE(f.setName((longest + "n").c_str()));
  EXPECT_STREQ(f.name(), "");
  EXPECT_FALSE(f.setName(nullptr));
  char buf[8] = "abc";
  f.setName(buf);
  // Changing the caller's buffer afterwards must not show in the File, so callers may pass names
  // from temporary storage.
  buf[0] = 'X';
  EXPECT_STREQ(f.name(), "abc");
}

}  // namespace
