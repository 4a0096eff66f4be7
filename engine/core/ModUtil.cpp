#include "core/ModUtil.h"

#include <cerrno>
#include <cstdio>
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
#include "core/FileReplace.h"
#include "core/FileStore.h"

namespace core {

namespace {

// The tag of the application file the App holds, when one does.
bool haveAppTag = false;
ModUtil::AppFileTag currentAppTag;

// Whether the last write of the mods file failed.
bool lastWriteFailed = false;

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

}  // namespace

int ModUtil::loadMods() {
  File f;
  if (!bind(f, MOD_VYN) || !exists(f)) {
    if (!bind(f, MOD_BAK) || !exists(f)) return 0;
  }
  const char* why = nullptr;
  int rc = loadModsFile(f, &why);
  if (rc == 0) return 0;
  // A journal that does not load costs the changes it holds, never the
  // application: it is set aside for a look, and the previous one is tried
  // when nothing of the bad one was applied.
  const bool wasCurrent = std::strcmp(f.name(), MOD_VYN) == 0;
  char name[File::MAX_NAME_LEN + 1];
  std::snprintf(name, sizeof name, "%s", f.name());
  if (f.store->changeName(f, MOD_BAD)) {
    appLog().error("%s does not load (%s): set aside as %s; the changes it held are lost", name, why, MOD_BAD);
    f.store->syncFolder(f);
  } else {
    appLog().error("%s does not load (%s) and cannot be set aside as %s; the changes it held are lost", name, why,
                   MOD_BAD);
  }
  if (wasCurrent && rc == Err::CANNOT_OPEN_FILE) {
    File previous;
    if (bind(previous, MOD_BAK) && exists(previous)) {
      const char* previousWhy = nullptr;
      if (loadModsFile(previous, &previousWhy) == 0) {
        appLog().message("%s applied instead", MOD_BAK);
      } else {
        appLog().error("%s does not load either (%s)", MOD_BAK, previousWhy);
      }
    }
  }
  return rc;
}

int ModUtil::loadModsFile(File& f, const char** why) {
  *why = "cannot be read";
  FileStore& store = *f.store;
  const int size = store.size(f);
  if (size < 0 || !store.open(f, "r")) return Err::CANNOT_OPEN_FILE;
  std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
  if (text == nullptr) {
    store.close(f);
    *why = "out of memory";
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
  if (!parser.loadMod(text.get())) {
    *why = parser.failure != nullptr ? parser.failure : "does not parse";
    return Err::CANNOT_OPEN_FILE;
  }
  if (parser.hasAppTag && haveAppTag && parser.appTag != currentAppTag.key &&
      parser.appTag != currentAppTag.bigEndianKey) {
    appLog().warning("%s belongs to another application file and is not applied", f.name());
    return 0;
  }
  const int rc = loadComps(parser.comps);
  if (rc == Err::UNEXPECTED_EOF) *why = "an entry with a negative id";
  return rc;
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
  FileReplace replace("mods write", MOD_TMP, MOD_VYN, MOD_BAK);
  // A write that keeps failing is told once, at its first failure.
  replace.setQuiet(lastWriteFailed);
  const int rc = writeMods(replace);
  if (rc == 0 && lastWriteFailed) appLog().message("%s written again", MOD_VYN);
  lastWriteFailed = rc != 0;
  return rc;
}

int ModUtil::writeMods(FileReplace& replace) {
  if (!replace.open()) return Err::CANNOT_OPEN_FILE;
  ModParser parser;
  parser.hasAppTag = haveAppTag;
  parser.appTag = currentAppTag.key;
  if (!parser.genModFromApp()) {
    replace.finish(false);
    return Err::CANNOT_MALLOC;
  }
  // A text that did not reach the disk whole never replaces the mods file.
  if (!replace.finish(parser.saveMod(replace.out()))) return Err::MOD_FILE_ERROR;
  switch (replace.replace()) {
    case FileReplace::Result::REPLACED:
      return 0;
    case FileReplace::Result::NOT_REPLACED:
      if (!lastWriteFailed) appLog().error("ModUtil::saveMods() failed - unable to rename mod file\n");
      return Err::MOD_FILE_ERROR;
    case FileReplace::Result::NOT_DURABLE:
      break;
  }
  return Err::MOD_FILE_ERROR;
}

void ModUtil::setAppFileTag(const AppFileTag& tag) {
  haveAppTag = true;
  currentAppTag = tag;
}

void ModUtil::resetWriteFailure() { lastWriteFailed = false; }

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
  // Files left behind name the old application file and are not applied
  // to the new one; a failure is only told.
  for (const char* name : {MOD_BAK, MOD_VYN}) {
    File f;
    if (!bind(f, name) || !exists(f)) continue;
    errno = 0;
    if (!f.store->removeFile(f)) logFileStepFailure("removal of the mods files", "unlink", name, errno);
  }
  File f;
  errno = 0;
  if (bind(f, MOD_VYN) && !f.store->syncFolder(f)) {
    logFileStepFailure("removal of the mods files", "fsync of the folder of", MOD_VYN, errno);
  }
}

}  // namespace core
