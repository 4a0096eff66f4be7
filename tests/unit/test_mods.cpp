// The mods file: what is written, when the mods service writes it, how it
// is restored after a load, and its files on save and on failure.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "comm/CommLoss.h"
#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Err.h"
#include "core/Flags.h"
#include "core/JsonText.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"
#include "support/AllTypesComponent.h"
#include "support/Files.h"
#include "support/AppWorkDir.h"

namespace {

using testing_support::exists;
using testing_support::writeFile;
using testing_support::readFile;

using core::App;
using core::Component;
using core::Err;
using core::ModUtil;
using testing_support::AllTypesComponent;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

constexpr int64_t SECOND = 1'000'000'000LL;

// The App in a fresh working directory (AppWorkDir) holds folders A (id 1) with B (id 2) beneath it, and C (id 3).
class ModsTest : public testing_support::AppWorkDir {
 protected:
  void SetUp() override {
    AppWorkDir::SetUp();
    if (HasFatalFailure()) return;
    a = &app.add(app, "A", core::Folder::TYPE);
    b = &app.add(*a, "B", core::Folder::TYPE);
    c = &app.add(app, "C", core::Folder::TYPE);
    ASSERT_EQ(b->id, 2);
    app.modsPending = false;
  }

  static int meta(const Component* x) { return x->getInt(Component::SLOT_META); }

  Component* a = nullptr;
  Component* b = nullptr;
  Component* c = nullptr;
};

TEST_F(ModsTest, ServiceWritesNoSoonerThanMaxUpdateTimeAfterStartOrLastWrite) {
  auto& mods = static_cast<core::ModService&>(app.add(app, "ModService", core::ModService::TYPE));
  ASSERT_EQ(mods.getMaxUpdateTime(), 5);
  mods.start();
  const int64_t t0 = fake.monotonicNs();
  app.modsPending = false;

  fake.advance(2 * SECOND);
  a->setInt(Component::SLOT_META, 5);  // a host WRITE 2 s after the start
  ASSERT_TRUE(app.modsPending);
  fake.setMonotonicNs(t0 + 5 * SECOND - 1);
  EXPECT_FALSE(mods.work());
  EXPECT_FALSE(exists("mod.vyn")) << "4.999 s after the start";
  fake.setMonotonicNs(t0 + 5 * SECOND);
  EXPECT_FALSE(mods.work());
  ASSERT_TRUE(exists("mod.vyn")) << "5 s after the start";
  EXPECT_FALSE(app.modsPending);
  const std::string first = readFile("mod.vyn");
  EXPECT_NE(first.find("\"value\": 5"), std::string::npos);

  fake.advance(SECOND);
  a->setInt(Component::SLOT_META, 6);  // a second WRITE 1 s later
  fake.setMonotonicNs(t0 + 10 * SECOND - 1);
  mods.work();
  EXPECT_EQ(readFile("mod.vyn"), first);
  fake.setMonotonicNs(t0 + 10 * SECOND);
  mods.work();
  EXPECT_NE(readFile("mod.vyn").find("\"value\": 6"), std::string::npos) << "5 s after the first write";
  EXPECT_EQ(readFile("mod.bak"), first);

  // Disabled, or nothing pending: no write however long it waits.
  std::remove("mod.vyn");
  mods.setEnable(false);
  a->setInt(Component::SLOT_META, 7);
  fake.advance(60 * SECOND);
  mods.work();
  EXPECT_FALSE(exists("mod.vyn"));
  mods.setEnable(true);
  app.modsPending = false;
  mods.work();
  EXPECT_FALSE(exists("mod.vyn"));
}

TEST_F(ModsTest, MaxUpdateTimeIsAtLeastOneSecond) {
  auto& mods = static_cast<core::ModService&>(app.add(app, "ModService", core::ModService::TYPE));
  for (int v : {0, -5}) {
    mods.setMaxUpdateTime(v);
    EXPECT_EQ(mods.getMaxUpdateTime(), 1) << v;
  }
}

// Every value kind, written from a component with one slot of each type
// and restored into the same component after its values were reset.
TEST_F(ModsTest, EveryKindRoundTripsThroughTheFile) {
  auto* t = static_cast<AllTypesComponent*>(testing_support::ALL_TYPES_TYPE.addComponentInstance());
  ASSERT_TRUE(app.insertAt(t, 7));
  std::snprintf(t->name, sizeof t->name, "%s", "T");
  using S = AllTypesSlots;
  t->setBool(allTypesSlot(S::B), false);
  t->setByte(allTypesSlot(S::BY), 255);
  t->setShort(allTypesSlot(S::SH), 65535 - 1);
  t->setInt(allTypesSlot(S::I), -123456);
  t->setLong(allTypesSlot(S::L), -(1LL << 60));
  t->setFloat(allTypesSlot(S::F), 0.1f);
  t->setDouble(allTypesSlot(S::D), 1.0 / 3.0);
  t->setStatusBool(allTypesSlot(S::SB), {0x40, true});
  t->setStatusInt(allTypesSlot(S::SI), {0x02, -9});
  t->setStatusFloat(allTypesSlot(S::SF), {0x10, 50.0f});
  t->setBufText(allTypesSlot(S::TEXT), "a\"b\n");
  const uint8_t bytes[] = {0xDE, 0xAD};
  t->setBufBytes(allTypesSlot(S::BYTES), bytes, 2);
  ASSERT_EQ(ModUtil::saveMods(), 0);

  auto* saved = static_cast<AllTypesComponent*>(testing_support::ALL_TYPES_TYPE.addComponentInstance());
  std::memcpy(saved->slotData, t->slotData, testing_support::ALL_TYPES_TYPE.slotSize());
  t->initSlotData();
  ASSERT_NE(std::memcmp(saved->slotData, t->slotData, testing_support::ALL_TYPES_TYPE.slotSize()), 0);
  ASSERT_EQ(ModUtil::loadMods(), 0);
  for (int i = 0; i < S::ACT; ++i) {
    const core::Slot& s = allTypesSlot(i);
    if (s.typeId() == core::VT_BUF) {
      // A text comes back as its characters (the used length then counts
      // no NUL); bytes come back with their length.
      const core::buf_t* x = t->getBuf(s);
      const core::buf_t* y = saved->getBuf(s);
      if (s.isString()) {
        EXPECT_STREQ(reinterpret_cast<const char*>(x->data), reinterpret_cast<const char*>(y->data));
      } else {
        EXPECT_EQ(x->used, y->used) << s.name;
        EXPECT_EQ(std::memcmp(x->data, y->data, x->used), 0) << s.name;
      }
    } else {
      EXPECT_EQ(std::memcmp(t->slotData + s.offset, saved->slotData + s.offset, s.type->size), 0) << s.name;
    }
  }
  delete saved;
}

TEST_F(ModsTest, OnlyModifiedUnlinkedPersistentSlotsAreWritten) {
  auto* t = static_cast<AllTypesComponent*>(testing_support::ALL_TYPES_TYPE.addComponentInstance());
  ASSERT_TRUE(app.insertAt(t, 7));
  const core::Slot& in = allTypesSlot(AllTypesSlots::IN_D);
  t->setStatusDouble(in, {0, 4.5});           // changed before the link exists
  t->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0, 1.5});  // not persistent
  ASSERT_NE(app.addLink(*a, Component::SLOT_META, *t, in), nullptr);
  c->setInt(Component::SLOT_META, 11);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  const std::string text = readFile("mod.vyn");
  EXPECT_EQ(text.find("inD"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"sd\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\": 11"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"name\": \"A\""), std::string::npos) << "A has nothing modified";

  app.clearAllMods();
  for (Component* x : {a, b, c, static_cast<Component*>(t)}) x->clearAllMods();
  ASSERT_EQ(ModUtil::saveMods(), 0);
  EXPECT_EQ(readFile("mod.vyn"), "{\n\t\"comps\": []\n}\n") << "nothing modified still writes a file";
}

TEST_F(ModsTest, LoadRestoresNestedComponentsAndTheAppAndSkipsUnknowns) {
  writeFile("mod.vyn", R"({"comps": [
      {"props": [{"name": "scanPeriod", "value": 200}], "id": 0, "name": "App"},
      {"props": [{"name": "meta", "value": 21}, {"name": "nope", "value": 1}], "id": 2, "name": "B"},
      {"props": [{"name": "meta", "value": 31}], "id": 9, "name": "C"},
      {"props": [{"name": "meta", "value": 41}], "id": 1, "name": "Renamed"},
      {"props": [{"name": "meta", "value": 51}], "id": 8, "name": "Gone"}]})");
  ASSERT_EQ(ModUtil::loadMods(), 0);
  EXPECT_EQ(app.getScanPeriod(), 200);
  EXPECT_EQ(meta(b), 21) << "a nested component, matched by id and name";
  EXPECT_EQ(meta(c), 31) << "a stale id, matched by the name as a path";
  EXPECT_EQ(meta(a), 1) << "an id whose component has another name is not applied to it";
  EXPECT_TRUE(app.modsPending) << "restored values are changes";
}

TEST_F(ModsTest, BackupIsReadWhenTheModsFileIsMissing) {
  a->setInt(Component::SLOT_META, 70);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  a->setInt(Component::SLOT_META, 80);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  ASSERT_TRUE(exists("mod.bak"));
  std::remove("mod.vyn");
  a->setInt(Component::SLOT_META, 1);
  ASSERT_EQ(ModUtil::loadMods(), 0);
  EXPECT_EQ(meta(a), 70);
  std::remove("mod.bak");
  a->setInt(Component::SLOT_META, 1);
  EXPECT_EQ(ModUtil::loadMods(), 0) << "no mods file at all is normal";
  EXPECT_EQ(meta(a), 1);
}

TEST_F(ModsTest, NegativeIdStopsTheLoadAfterTheEntriesBeforeIt) {
  writeFile("mod.vyn", R"({"comps": [
      {"props": [{"name": "meta", "value": 7}], "id": 1, "name": "A"},
      {"props": [{"name": "meta", "value": 8}], "id": -1, "name": "B"},
      {"props": [{"name": "meta", "value": 9}], "id": 3, "name": "C"}]})");
  EXPECT_EQ(ModUtil::loadMods(), Err::UNEXPECTED_EOF);
  EXPECT_EQ(meta(a), 7);
  EXPECT_EQ(meta(b), 1);
  EXPECT_EQ(meta(c), 1);
}

// A corrupt file applies nothing: the whole text is parsed first.
TEST_F(ModsTest, CorruptModsFilesApplyNothing) {
  const std::string good = R"({"props": [{"name": "meta", "value": 7}], "id": 1, "name": "A"})";
  const struct {
    std::string text;
    const char* line;
  } cases[] = {
      {"{\"comps\": [" + good, "wrong value"},
      {"", "wrong value"},
      {R"({"other": []})", "comps: parser wrongly"},
      {"{\"comps\": [" + good + R"(, {"id": 2, "name": "B"}]})", "comps config: parser wrongly"},
      {"{\"comps\": [" + good + R"(, {"props": [], "name": "B"}]})", "comps id: parser wrongly"},
      {"{\"comps\": [" + good + R"(, {"props": [], "id": 2}]})", "comps name: parser wrongly"},
      {"{\"comps\": [" + good + R"(, {"props": [{"value": 1}], "id": 2, "name": "B"}]})",
       "comps config: name parser wrongly"},
      {"{\"comps\": [" + good + R"(, {"props": [{"name": "meta"}], "id": 2, "name": "B"}]})",
       "comps config: value parser wrongly"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    writeFile("mod.vyn", k.text);
    fake.clearLog();
    EXPECT_EQ(ModUtil::loadMods(), Err::CANNOT_OPEN_FILE);
    EXPECT_EQ(meta(a), 1);
    bool found = false;
    for (const auto& e : fake.logEntries()) found |= e.text.find(std::string("][App] ") + k.line) != std::string::npos;
    EXPECT_TRUE(found) << k.line;
  }
}

// Regression: one mods file that did not load made the whole load fail,
// and the default application ran instead of the building's. The
// application file loads, and the bad file is set aside with a line that
// says why; only the changes it held are lost.
class BadModsFileTest : public ModsTest {
 protected:
  void SetUp() override {
    ModsTest::SetUp();
    if (HasFatalFailure()) return;
    c->setInt(Component::SLOT_META, 5);
    ASSERT_TRUE(app.save());
  }
  // Loads app.vyn with the mods file in place as a restart would.
  void expectSetAside(const std::string& why) {
    app.cleanupApp();
    fake.clearLog();
    ASSERT_EQ(app.load(), 0) << "the application file still loads";
    EXPECT_EQ(meta(&app.findComponent("C")), 5);
    EXPECT_FALSE(std::filesystem::is_symlink("mod.vyn") || exists("mod.vyn")) << "set aside";
    EXPECT_TRUE(std::filesystem::is_symlink("mod.bad") || exists("mod.bad"));
    bool told = false;
    for (const auto& e : fake.logEntries()) {
      told |= e.text.rfind("SEVERE", 0) == 0 &&
              e.text.find("][App] mod.vyn does not load (" + why +
                          "): set aside as mod.bad; the changes it held are lost") != std::string::npos;
    }
    EXPECT_TRUE(told) << why;
  }
};

TEST_F(BadModsFileTest, EmptyFile) {
  writeFile("mod.vyn", "");
  expectSetAside("wrong value");
  EXPECT_EQ(readFile("mod.bad"), "");
}

TEST_F(BadModsFileTest, HalfWrittenFile) {
  writeFile("mod.vyn", R"({"comps": [{"props": [{"name": "meta", "value": 7}], "id": 3, "na)");
  expectSetAside("wrong value");
  EXPECT_EQ(meta(&app.findComponent("C")), 5) << "nothing of it is applied";
}

TEST_F(BadModsFileTest, Garbage) {
  static const char bytes[] = "\x89PNG\r\n\x1a\n\0\xff garbage";
  writeFile("mod.vyn", std::string(bytes, sizeof bytes - 1));
  expectSetAside("wrong value");
}

TEST_F(BadModsFileTest, AnObjectWithoutComps) {
  writeFile("mod.vyn", R"({"x":[]})");
  expectSetAside("comps: parser wrongly");
}

TEST_F(BadModsFileTest, AnEntryWithANegativeId) {
  writeFile("mod.vyn", R"({"comps": [{"props": [{"name": "meta", "value": 8}], "id": -1, "name": "C"}]})");
  expectSetAside("an entry with a negative id");
}

TEST_F(BadModsFileTest, ASymbolicLinkToText) {
  writeFile("notes.txt", "just some text\n");
  ASSERT_EQ(symlink("notes.txt", "mod.vyn"), 0);
  expectSetAside("wrong value");
  EXPECT_EQ(readFile("notes.txt"), "just some text\n") << "the text it pointed to is left alone";
}

// When nothing of the bad file was applied, the previous mods file is:
// it holds the changes up to the write before.
TEST_F(BadModsFileTest, ThePreviousModsFileIsAppliedInstead) {
  c->setInt(Component::SLOT_META, 6);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  c->setInt(Component::SLOT_META, 7);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  ASSERT_TRUE(exists("mod.bak"));
  writeFile("mod.vyn", "{\"comps\": [");
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("C")), 6);
  EXPECT_TRUE(exists("mod.bad"));
}

TEST_F(ModsTest, AppLoadAppliesModsAndSaveRemovesTheModsFiles) {
  app.save();
  ASSERT_TRUE(exists("app.vyn"));
  b->setInt(Component::SLOT_META, 22);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  b->setInt(Component::SLOT_META, 23);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  ASSERT_TRUE(exists("mod.bak"));

  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  Component& b2 = app.findComponent("A/B");
  EXPECT_EQ(meta(&b2), 23);
  EXPECT_FALSE(app.modsPending) << "restoring is no reason to rewrite at once";
  EXPECT_NE(b2.flags.mark(0) & core::MARK_MODIFIED, 0) << "and is written again with the next mods";

  app.save();
  EXPECT_FALSE(exists("mod.vyn"));
  EXPECT_FALSE(exists("mod.bak"));
  EXPECT_EQ(b2.flags.mark(0) & core::MARK_MODIFIED, 0);
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 23) << "the saved file holds the change";
}

// A crash after the application file was replaced but before the mods
// files were removed leaves mods of the previous file: they must not undo
// what the new file holds.
TEST_F(ModsTest, ModsOfAnotherApplicationFileAreNotApplied) {
  app.save();
  b->setInt(Component::SLOT_META, 5);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  const std::string stale = readFile("mod.vyn");
  EXPECT_NE(stale.find("\"app\": "), std::string::npos);
  b->setInt(Component::SLOT_META, 6);
  app.save();
  writeFile("mod.vyn", stale);  // as if the removal never happened

  app.cleanupApp();
  fake.clearLog();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 6);
  bool warned = false;
  for (const auto& e : fake.logEntries()) {
    warned |= e.text.find("mod.vyn belongs to another application file and is not applied") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  // Mods written after this load belong to it; a file without a tag is
  // applied whatever the application file.
  app.findComponent("A/B").setInt(Component::SLOT_META, 7);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 7);
  writeFile("mod.vyn", R"({"comps": [{"props": [{"name": "meta", "value": 8}], "id": 2, "name": "B"}]})");
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 8);
}

TEST_F(ModsTest, FailedWritesNeverReplaceTheModsFile) {
  a->setInt(Component::SLOT_META, 5);
  ASSERT_EQ(ModUtil::saveMods(), 0);
  const std::string saved = readFile("mod.vyn");
  a->setInt(Component::SLOT_META, 6);
  ASSERT_EQ(mkdir("mod.tmp", 0777), 0);
  EXPECT_EQ(ModUtil::saveMods(), Err::CANNOT_OPEN_FILE);
  EXPECT_EQ(readFile("mod.vyn"), saved);
  EXPECT_FALSE(exists("mod.bak"));
  ASSERT_EQ(rmdir("mod.tmp"), 0);

  // A full disk: the text cannot be flushed, so "mod.tmp" never replaces
  // the file and the backup stays as it was.
  {
    testing_support::FullDisk full;
    EXPECT_EQ(ModUtil::saveMods(), Err::MOD_FILE_ERROR);
  }
  EXPECT_EQ(readFile("mod.vyn"), saved);
  EXPECT_FALSE(exists("mod.bak"));
}

// The "app" key is computed from the file's bytes in a fixed order: the
// value below is what every machine gives (and what a little-endian one
// always gave, so its mods files keep their key).
TEST_F(ModsTest, AppKeyIsTheSameOnEveryMachine) {
  const std::string text =
      R"({"comps": [], "kits": [], "links": [], "version": "0.1", "product": "Lumo 40"})";
  ASSERT_EQ(text.size(), 78u);  // two 32-byte blocks of words and a tail
  EXPECT_EQ(ModUtil::appFileTag(text.data(), text.size()).key, 0x7e922b0001576b51ull);
}

// Each 8-byte word of the blocks the hash takes as words, byte-reversed:
// hashing that in the fixed order gives what the hash of the original
// text gave on a big-endian machine, which took its words in its own order.
std::string wordsReversed(std::string text) {
  for (size_t k = 0; k + 32 <= text.size(); k += 32) {
    for (size_t w = k; w < k + 32; w += 8) std::reverse(text.begin() + w, text.begin() + w + 8);
  }
  return text;
}

// A controller of the other byte order wrote its mods with the key of its
// own word order: they still belong to the same application file.
TEST_F(ModsTest, ModsKeyedOnABigEndianControllerStillApply) {
  app.save();
  const std::string appText = readFile("app.vyn");
  ASSERT_GE(appText.size(), 64u);
  const std::string reversed = wordsReversed(appText);
  const uint64_t bigEndianKey = core::json::hashText(reversed.data(), reversed.size()) >> 1;
  ASSERT_NE(bigEndianKey, ModUtil::appFileTag(appText.data(), appText.size()).key);
  const auto modsKeyed = [](uint64_t key, int value) {
    return R"({"comps": [{"props": [{"name": "meta", "value": )" + std::to_string(value) +
           R"(}], "id": 2, "name": "B"}], "app": )" + std::to_string(key) + "}";
  };
  writeFile("mod.vyn", modsKeyed(bigEndianKey, 9));
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 9);
  // Any other key still names another file.
  writeFile("mod.vyn", modsKeyed(bigEndianKey ^ 1, 10));
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(meta(&app.findComponent("A/B")), 1);
}

}  // namespace
