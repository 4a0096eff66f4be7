// The App's application-file operations: loading the tree, the kits and the
// links from "app.vyn", and saving them durably.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Kits_auto.h"
#include "core/App.h"

#include <cstdarg>
#include <cstdio>
#include "core/ConfigProps.h"
#include "core/Err.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModUtil.h"
#include "core/Service.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "core/VynParser.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

constexpr const char* APP_TMP = "app.tmp";
constexpr const char* APP_BAK = "app.bak";
constexpr const char* DEFAULT_APP_FILE = "app.vyn";
constexpr unsigned FILE_VERSION = 1;  // "0.1"

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Set once the root entry of the App has been taken during one load: a
// second entry of the App type is refused like any other id used twice.
bool appEntryLoaded = false;

// The last type resolved by kit and type name; neighbours mostly share it.
struct LastType {
  bool valid = false;
  char kitName[CompsEntry::NAME_SIZE];
  char typeName[CompsEntry::NAME_SIZE];
  const Type* type;
} lastType;

// The type named by an entry: 0 and *type, or INVALID_KIT_ID / INVALID_TYPE_ID.
int resolveType(const CompsEntry& e, const Type** type) {
  if (lastType.valid && std::strcmp(lastType.kitName, e.kitName) == 0 &&
      std::strcmp(lastType.typeName, e.typeName) == 0) {
    *type = lastType.type;
    return 0;
  }
  const Kit& kit = Sys::findKit(e.kitName);
  if (kit.isNull()) return Err::INVALID_KIT_ID;
  const Type& t = kit.findType(e.typeName);
  if (t.isNull()) return Err::INVALID_TYPE_ID;
  std::memcpy(lastType.kitName, e.kitName, sizeof lastType.kitName);
  std::memcpy(lastType.typeName, e.typeName, sizeof lastType.typeName);
  lastType.type = &t;
  lastType.valid = true;
  *type = &t;
  return 0;
}

// Steps 1-5 of saveApp: the version, the kits, the tree and the links, then
// the text to `out`. 0 (and the text's tag), or -1 with nothing written.
int writeApp(App& app, OutStream& out, ModUtil::AppFileTag* tag) {
  VynParser parser;
  parser.setVersion(FILE_VERSION);
  parser.setProduct(PlatUtil::getPlatformId());
  parser.setVendor(PlatUtil::getVendor());
  app.saveSchema(parser);
  if (!parser.genCompsFromApp(&app)) return -1;
  // Links by target id; each target's links oldest first, so that loading
  // (which puts every link at the front of its target's list) rebuilds the
  // lists in their present order and the next save writes the same text.
  std::vector<const Link*> incoming;
  for (int id = 0; id < app.capacity(); ++id) {
    const Component* c = app.lookup(id);
    if (c == nullptr) continue;
    incoming.clear();
    for (const Link* l = c->linksIn; l != nullptr; l = l->nextIn) incoming.push_back(l);
    for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) {
      const Link* l = *it;
      const Slot& fromSlot = app.lookupRef(l->fromComp).findSlot(l->fromSlot);
      const Slot& toSlot = c->findSlot(l->toSlot);
      if (!parser.addLink(l->fromComp, l->toComp, fromSlot.name, toSlot.name)) return -1;
    }
  }
  if (!parser.saveVyn(out)) return -1;
  *tag = ModUtil::appFileTag(parser.text(), parser.textSize());
  return 0;
}

void clearMods(App& app) {
  for (int id = 0; id < app.capacity(); ++id) {
    Component* c = app.lookup(id);
    if (c != nullptr) c->clearAllMods();
  }
  app.modsPending = false;
}

}  // namespace

// ---- loading ----------------------------------------------------------------

void App::loadFailed(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(loadFailure_, sizeof loadFailure_, fmt, args);
  va_end(args);
}

int App::load() {
  loadFailure_[0] = '\0';
  const char* fname = file.name();
  if (std::strstr(fname, ".vyn") == nullptr) return Err::INVALID_APP_FILE;
  file.store = File::toStore(fname);
  FileStore* store = file.store;
  if (store == nullptr || !store->open(file, "r")) return Err::CANNOT_OPEN_FILE;

  loading = true;
  Flags::trackCov = false;
  fileIn.setFile(&file);
  int rc = loadApp(fileIn, store->size(file));
  loading = false;
  fileIn.close();
  store->close(file);
  // Tracking comes back also after a failure: the application that runs
  // instead must record its changes.
  Flags::trackCov = true;
  if (rc != 0) return rc;

  rc = ModUtil::loadMods();
  modsPending = false;
  return rc;
}

int App::loadApp(InStream& in, int size) {
  if (size < 0) return Err::CANNOT_OPEN_FILE;
  std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
  if (text == nullptr) return Err::CANNOT_MALLOC;
  auto* bytes = reinterpret_cast<unsigned char*>(text.get());
  int got = 0;
  while (got < size) {
    const int n = in.readBytes(bytes, got, size - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < size) return Err::CANNOT_OPEN_FILE;
  text.get()[size] = '\0';
  // The mods that may be applied next belong to this text (parsing changes it).
  const ModUtil::AppFileTag tag = ModUtil::appFileTag(text.get(), static_cast<size_t>(size));
  ModUtil::clearAppFileTag();

  VynParser parser;
  if (!parser.loadVynFromBuffer(text.get())) {
    loadFailed("%s", parser.failure());
    return Err::CANNOT_OPEN_FILE;
  }
  int rc = loadSchema(parser);
  if (rc != 0) return rc;

  resetRoot();
  firstChildId = NO_ID;
  if (slotData == nullptr && !initSlotData()) return Err::CANNOT_MALLOC;
  // The App outlives the runs: a slot that was a link target in an earlier
  // run and has no incoming link now must not count as linked.
  for (int i = 0; i < flags.len(); ++i) {
    bool linked = false;
    for (const Link* l = linksIn; l != nullptr && !linked; l = l->nextIn) linked = l->toSlot == i;
    if (!linked) flags.clearLinked(i);
  }
  // Ids are 16-bit and 0xFFFF means none: an entry with a larger id finds
  // no place in the table and is refused when it is reached.
  const int wanted = parser.maxCompId < NO_ID ? parser.maxCompId + 1 : NO_ID;
  if (!reserveTable(wanted)) return Err::CANNOT_MALLOC;
  setFrameworkVersion(FRAMEWORK_VERSION);

  appEntryLoaded = false;
  lastType.valid = false;
  uint16_t rootId = NO_ID;
  rc = loadComponents(parser.comps, NO_ID, &rootId);
  if (rc == 0) rc = loadLinks(parser);
  orderDirty = true;
  recountComponents();
  if (rc == 0) ModUtil::setAppFileTag(tag);
  return rc;
}

int App::loadSchema(VynParser& parser) {
  if (parser.getVersion() != FILE_VERSION) {
    loadFailed("version %s, not 0.1", parser.version);
    return Err::INVALID_VERSION;
  }
  if (std::strcmp(parser.getProduct(), PlatUtil::getPlatformId()) != 0) {
    appLog().error("Schema mismatch: product name is %s", parser.getProduct());
    loadFailed("product \"%s\" is not \"%s\"", parser.getProduct(), PlatUtil::getPlatformId());
    return Err::INVALID_SCHEMA;
  }
  if (std::strcmp(parser.getVendor(), PlatUtil::getVendor()) != 0) {
    appLog().error("Schema mismatch: vendor name is %s", parser.getVendor());
    loadFailed("vendor \"%s\" is not \"%s\"", parser.getVendor(), PlatUtil::getVendor());
    return Err::INVALID_SCHEMA;
  }
  if (parser.kitCount > NUM_KITS) {
    appLog().error("Schema mismatch (num kits): %d > %d", parser.kitCount, NUM_KITS);
    loadFailed("%d kits listed, the engine has %d", parser.kitCount, NUM_KITS);
    return Err::INVALID_SCHEMA;
  }
  for (const KitEntry* k = parser.kits; k != nullptr; k = k->next) {
    const Kit& kit = Sys::findKit(k->name);
    if (kit.isNull()) {
      appLog().error("Schema mismatch %s", k->name);
      loadFailed("kit \"%s\" is unknown to this engine", k->name);
      return Err::INVALID_SCHEMA;
    }
    if (kit.checksum != k->checksum) {
      appLog().warning("Schema mismatch for %s : app file checksum 0x%x != kits[] chksum 0x%x", k->name,
                       k->checksum, kit.checksum);
    }
  }
  return 0;
}

int App::loadComponents(CompsEntry* list, int parentId, uint16_t* firstId) {
  for (CompsEntry* e = list; e != nullptr; e = e->next) {
    if (e->id < 0) {
      loadFailed("component \"%s\": negative id %d", e->name, e->id);
      return Err::UNEXPECTED_EOF;
    }
    if (e == list && firstId != nullptr) *firstId = static_cast<uint16_t>(e->id);
    const Type* found = nullptr;
    const int typeRc = resolveType(*e, &found);
    if (typeRc != 0) {
      if (typeRc == Err::INVALID_KIT_ID) {
        loadFailed("component %d \"%s\": no kit \"%s\"", e->id, e->name, e->kitName);
      } else {
        loadFailed("component %d \"%s\": kit \"%s\" has no type \"%s\"", e->id, e->name, e->kitName, e->typeName);
      }
      return typeRc;
    }
    const Type& t = *found;

    // Only the root entry with id 0 is the App; it is never created.
    const bool isApp = t == App::TYPE;
    Component* c;
    if (isApp) {
      if (e->id != 0 || parentId != NO_ID || appEntryLoaded) {
        loadFailed("component %d \"%s\": an App that is not the root", e->id, e->name);
        return Err::SUPPORT_ONE_APP;
      }
      appEntryLoaded = true;
      c = this;
    } else if (parentId == NO_ID) {
      // Beside the App a component would belong to no tree: nothing could
      // reach it and the next save would drop it but keep its links.
      loadFailed("component %d \"%s\": beside the App, outside its tree", e->id, e->name);
      return Err::CANNOT_INSERT;
    } else {
      c = t.addComponentInstance();
      if (c == nullptr) return Err::CANNOT_MALLOC;
    }
    // The name field keeps 31 characters.
    const size_t nameLen = strnlen(e->name, sizeof c->name - 1);
    std::memcpy(c->name, e->name, nameLen);
    c->name[nameLen] = '\0';
    c->parentId = static_cast<uint16_t>(parentId);
    c->nextSiblingId = e->next != nullptr ? static_cast<uint16_t>(e->next->id) : NO_ID;
    c->firstChildId = NO_ID;
    if (e->children != nullptr) {
      uint16_t childId = NO_ID;
      const int rc = loadComponents(e->children, e->id, &childId);
      if (rc != 0) {
        if (!isApp) delete c;
        return rc;
      }
      c->firstChildId = childId;
    }
    for (const ConfigProps* p = e->props; p != nullptr; p = p->next) {
      const Slot& s = c->findSlot(p->name);
      if (!s.isNull()) c->loadProp(p, s);
    }
    if (isApp) continue;
    if (hasSingleton(t)) {
      appLog().error("Cannot load %s: the application already holds its one %s::%s", c->name, t.kit().name, t.name);
      loadFailed("component %d \"%s\": the application already holds its one %s::%s", e->id, e->name, t.kit().name,
                 t.name);
      delete c;
      return Err::CANNOT_INSERT;
    }
    if (!insertAt(c, e->id)) {
      loadFailed("component %d \"%s\": id used twice or out of range", e->id, e->name);
      delete c;
      return Err::CANNOT_INSERT;
    }
  }
  return 0;
}

int App::loadLinks(VynParser& parser) {
  for (const LinkEntry* l = parser.links; l != nullptr; l = l->next) {
    Component& from = lookupRef(l->fromId);
    Component& to = lookupRef(l->toId);
    const Slot& fromSlot = from.findSlot(l->fromSlot);
    const Slot& toSlot = to.findSlot(l->toSlot);
    for (const Link* k = to.linksIn; k != nullptr; k = k->nextIn) {
      const bool same = k->fromComp == from.id && k->fromSlot == fromSlot.id && k->toSlot == toSlot.id;
      if (same || (!toSlot.isNull() && k->toSlot == toSlot.id)) {
        loadFailed("link %d.%s -> %d.%s: that slot has a link already", l->fromId, l->fromSlot, l->toId, l->toSlot);
        return Err::CANNOT_LOAD_LINK;
      }
    }
    if (!toSlot.isNull() && (to.flags.mark(toSlot.id) & MARK_LINKED)) {
      loadFailed("link %d.%s -> %d.%s: that slot has a link already", l->fromId, l->fromSlot, l->toId, l->toSlot);
      return Err::CANNOT_LOAD_LINK;
    }
    if (!toSlot.isNull() && !to.acceptsLink(toSlot)) {
      loadFailed("link %d.%s -> %d.%s: that slot takes no link", l->fromId, l->fromSlot, l->toId, l->toSlot);
      return Err::CANNOT_LOAD_LINK;
    }

    Link* link = new (std::nothrow) Link();
    if (link == nullptr) return Err::CANNOT_MALLOC;
    link->fromComp = from.id;
    link->fromSlot = fromSlot.id;
    link->toComp = to.id;
    link->toSlot = toSlot.id;
    if (!insertLink(link)) {
      loadFailed("link %d.%s -> %d.%s: no such component", l->fromId, l->fromSlot, l->toId, l->toSlot);
      delete link;
      return Err::CANNOT_LOAD_LINK;
    }
    if (running) {
      to.linkEvent(1, link);
      from.linkEvent(1, link);
    }
  }
  return 0;
}

// ---- saving -----------------------------------------------------------------

void App::saveSchema(VynParser& parser) {
  const Kit* listed[NUM_KITS + 1];
  int count = 0;
  for (int id = 0; id < capacity(); ++id) {
    const Component* c = lookup(id);
    if (c == nullptr) continue;
    const Kit* kit = &c->type().kit();
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = listed[i] == kit;
    if (seen) continue;
    if (count < NUM_KITS + 1) listed[count++] = kit;
    parser.addKit(kit->name, kit->checksum);
  }
}

int App::saveApp(OutStream& out) {
  ModUtil::AppFileTag tag;
  if (writeApp(*this, out, &tag) != 0) return -1;
  clearMods(*this);
  return 0;
}

void App::save() {
  File tmp;
  tmp.setName(APP_TMP);
  tmp.store = File::toStore(APP_TMP);
  if (tmp.store == nullptr || !tmp.store->open(tmp, "w")) return;
  FileStore& store = *tmp.store;
  FileOutStream out(&tmp);
  // The text must be on the disk whole before it may replace the file.
  ModUtil::AppFileTag tag;
  const bool written = writeApp(*this, out, &tag) == 0 && store.sync(tmp);
  const bool closed = store.close(tmp);
  if (!written || !closed) {
    appLog().error("save failed");
    return;
  }
  appLog().message("saved %d bytes", store.size(tmp));

  // The previous file stays under its name until one rename replaces it.
  const char* target = file.name()[0] != '\0' ? file.name() : DEFAULT_APP_FILE;
  keepBackup(store, target, APP_BAK);
  if (!store.changeName(tmp, target)) {
    appLog().error("save failed");
    return;
  }
  store.syncFolder(tmp);
  // Only now does the file hold every change: the marks and the mods files
  // go (a failed save keeps both, so the mods still record the changes).
  // Mods files left by a crash before their removal name the old file.
  ModUtil::setAppFileTag(tag);
  clearMods(*this);
  ModUtil::removeModsFiles();
}

}  // namespace core
