#include "core/ModUtil.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Err.h"
#include "core/JsonText.h"
#include "core/Log.h"
#include "core/ModParser.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "core/FileStore.h"

namespace core {

namespace {

// The tag of the application file the App holds, when one does.
bool haveAppTag = false;
ModUtil::AppFileTag currentAppTag;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// A File named `name` in the store lookup() gives for it.
bool bind(File& f, const char* name) {
  if (!f.setName(name)) return false;
  f.store = File::toStore(name);
  return f.store != nullptr;
}

bool exists(File& f) { return f.store != nullptr && f.store->size(f) >= 0; }

void removeIfExists(const char* name) {
  File f;
  if (bind(f, name) && exists(f)) f.store->removeFile(f);
}

}  // namespace

int ModUtil::loadMods() {
  File f;
  if (!bind(f, MOD_VYN) || !exists(f)) {
    if (!bind(f, MOD_BAK) || !exists(f)) return 0;
  }
  FileStore& store = *f.store;
  const int size = store.size(f);
  if (size < 0 || !store.open(f, "r")) return Err::CANNOT_OPEN_FILE;
  std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
  if (text == nullptr) {
    store.close(f);
    return Err::CANNOT_OPEN_FILE;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(text.get());
  int got = 0;
  while (got < size) {
    const int n = store.readBytes(f, bytes, got, size - got);
    if (n <= 0) break;
    got += n;
  }
  store.close(f);
  if (got < size) return Err::CANNOT_OPEN_FILE;
  text.get()[size] = '\0';

  ModParser parser;
  if (!parser.loadMod(text.get())) return Err::CANNOT_OPEN_FILE;
  if (parser.hasAppTag && haveAppTag && parser.appTag != currentAppTag.key &&
      parser.appTag != currentAppTag.bigEndianKey) {
    appLog().warning("%s belongs to another application file and is not applied", f.name());
    return 0;
  }
  return loadComps(parser.comps);
}

int ModUtil::loadComps(ModEntry* list) {
  App& app = Sys::app;
  for (ModEntry* e = list; e != nullptr; e = e->next) {
    if (e->id < 0) return Err::UNEXPECTED_EOF;
    // The component written under this id, when it is still the same one;
    // else the name as a path, the way older files are matched.
    Component* c = app.lookup(e->id);
    if (c == nullptr || std::strcmp(c->name, e->name) != 0) {
      Component& byPath = app.findComponent(e->name);
      c = byPath.isNull() ? nullptr : &byPath;
    }
    if (c == nullptr) continue;
    for (const ConfigProps* p = e->props; p != nullptr; p = p->next) {
      const Slot& s = c->findSlot(p->name);
      if (!s.isNull()) c->loadProp(p, s);
    }
  }
  return 0;
}

int ModUtil::saveMods() {
  File tmp;
  if (!bind(tmp, MOD_TMP) || !tmp.store->open(tmp, "w")) return Err::CANNOT_OPEN_FILE;
  FileStore& store = *tmp.store;
  ModParser parser;
  parser.hasAppTag = haveAppTag;
  parser.appTag = currentAppTag.key;
  if (!parser.genModFromApp()) {
    store.close(tmp);
    return Err::CANNOT_MALLOC;
  }
  FileOutStream out(&tmp);
  const bool written = parser.saveMod(out);
  const bool synced = written && store.sync(tmp);
  const bool closed = store.close(tmp);
  // A text that did not reach the disk whole never replaces the mods file.
  if (!written || !synced || !closed) return Err::MOD_FILE_ERROR;
  shuffleFiles();
  if (!store.changeName(tmp, MOD_VYN)) {
    appLog().error("ModUtil::saveMods() failed - unable to rename mod file\n");
    return Err::MOD_FILE_ERROR;
  }
  store.syncFolder(tmp);
  return 0;
}

void ModUtil::setAppFileTag(const AppFileTag& tag) {
  haveAppTag = true;
  currentAppTag = tag;
}

void ModUtil::clearAppFileTag() {
  haveAppTag = false;
  currentAppTag = AppFileTag{};
}

ModUtil::AppFileTag ModUtil::appFileTag(const char* text, size_t size) {
  AppFileTagger tagger;
  tagger.add(text, size);
  return tagger.tag();
}

ModUtil::AppFileTag ModUtil::AppFileTagger::tag() const {
  // The top bit is dropped so that the key is a positive JSON integer.
  return {little_.value() >> 1, big_.value() >> 1};
}

void ModUtil::shuffleFiles() {
  FileStore* store = File::toStore(MOD_VYN);
  if (store != nullptr) keepBackup(*store, MOD_VYN, MOD_BAK);
}

void ModUtil::removeModsFiles() {
  removeIfExists(MOD_BAK);
  removeIfExists(MOD_VYN);
  File f;
  if (bind(f, MOD_VYN)) f.store->syncFolder(f);
}

}  // namespace core
