// The App's application-file operations: loading the tree, the kits and the
// links from "app.vyn", and saving them durably.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "Kits_auto.h"
#include "core/App.h"

#include "core/ConfigProps.h"
#include "core/Err.h"
#include "core/JsonText.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModUtil.h"
#include "core/Service.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "core/VynParser.h"
#include "core/FileReplace.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

constexpr const char* APP_TMP = "app.tmp";
constexpr const char* APP_BAK = "app.bak";
constexpr const char* DEFAULT_APP_FILE = "app.vyn";
constexpr unsigned FILE_VERSION = 1;  // "0.1"

// Bytes of the application file taken from the stream at a time.
constexpr size_t READ_CHUNK = 16 * 1024;

// The application file's bytes for the reader: exactly `size` bytes of the
// stream, each also taken into the file's tag.
class FileSource final : public json::TextSource {
 public:
  FileSource(InStream& in, int size) : in_(in), left_(size) {}

  size_t read(char* buf, size_t cap) override {
    if (left_ <= 0 || failed_) return 0;
    const int want = cap < static_cast<size_t>(left_) ? static_cast<int>(cap) : left_;
    const int n = in_.readBytes(reinterpret_cast<unsigned char*>(buf), 0, want);
    if (n <= 0) {
      failed_ = true;  // a short read
      return 0;
    }
    left_ -= n;
    tagger_.add(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  bool failed() const override { return failed_; }
  ModUtil::AppFileTag tag() const { return tagger_.tag(); }

 private:
  InStream& in_;
  int left_;
  bool failed_ = false;
  ModUtil::AppFileTagger tagger_;
};

// The last type resolved by kit and type name; neighbours mostly share it.
struct LastType {
  bool valid = false;
  char kitName[CompsEntry::NAME_SIZE];
  char typeName[CompsEntry::NAME_SIZE];
  const Type* type;
};

// The type named by an entry: 0 and *type, or INVALID_KIT_ID / INVALID_TYPE_ID.
int resolveType(LastType& last, const CompsEntry& e, const Type** type) {
  if (last.valid && std::strcmp(last.kitName, e.kitName) == 0 && std::strcmp(last.typeName, e.typeName) == 0) {
    *type = last.type;
    return 0;
  }
  const Kit& kit = Sys::findKit(e.kitName);
  if (kit.isNull()) return Err::INVALID_KIT_ID;
  const Type& t = kit.findType(e.typeName);
  if (t.isNull()) return Err::INVALID_TYPE_ID;
  std::memcpy(last.kitName, e.kitName, sizeof last.kitName);
  std::memcpy(last.typeName, e.typeName, sizeof last.typeName);
  last.type = &t;
  last.valid = true;
  *type = &t;
  return 0;
}

void loadProps(Component& c, const ConfigProps* props) {
  for (const ConfigProps* p = props; p != nullptr; p = p->next) {
    const Slot& s = c.findSlot(p->name);
    if (!s.isNull()) c.loadProp(p, s);
  }
}

// Builds the App's tree and links while the file is read. An entry becomes
// a component when it closes, after its children: the component is made,
// named, given its properties and put in the table under its id, and its
// children get it as their parent. The checks are those of a load that
// walks the whole tree in file order, each entry checked (id, kit and type,
// the one App at the root) before its children and inserted after them;
// when several fail, the one that walk meets first is the fault: a check of
// an entry before its children outranks any fault inside them. After a
// fault nothing more is built. The App's own properties wait for the end
// of the file (see finish()), as the walk loads them after its subtree and
// after the schema checks. Links are loaded once the components are all
// there, as they come.
class AppLoader final : public VynSink {
 public:
  explicit AppLoader(App& app) : app_(app) {}
  ~AppLoader() { ConfigProps::freeList(appProps_); }

  void openComp() override {
    open_.emplace_back();
    open_.back().index = nextEntry_++;
  }

  bool closeComp(CompsEntry& e, bool atRoot) override {
    const Open& entry = open_.back();
    const int index = entry.index;
    Component* const firstChild = entry.firstChild;
    Component* const lastChild = entry.lastChild;
    ConfigPropsList props(e.props);
    e.props = nullptr;
    if (open_.size() > 1 && !open_[open_.size() - 2].hasFirstEntry) {
      Open& parent = open_[open_.size() - 2];
      parent.hasFirstEntry = true;
      parent.firstEntry = e;
    }
    const Type* found = nullptr;
    char text[sizeof why_];
    int rc = checkEntry(e, atRoot, appEntryLoaded_, &found, text);
    int at = index;
    if (rc == 0 && e.id == Component::NO_ID && entry.hasFirstEntry) {
      // The parent id handed to children is the entry's id, and 0xFFFF is
      // the top list's: the first child is checked as a top entry, beside
      // an App already taken, and cannot pass.
      const Type* childType = nullptr;
      rc = checkEntry(entry.firstEntry, true, true, &childType, text);
      at = index + 1;
    }
    open_.pop_back();
    if (rc != 0) {
      if (!faulted_ || faultEntry_ >= at) {
        setFault(rc, at);
        std::memcpy(why_, text, sizeof why_);
      }
      return true;
    }
    if (faulted_) return true;
    const Type& t = *found;
    const bool isApp = t == App::TYPE;
    Component* c;
    if (isApp) {
      appEntryLoaded_ = true;
      c = &app_;
    } else {
      c = t.addComponentInstance();
      if (c == nullptr) {
        setFault(Err::CANNOT_MALLOC, index);
        why_[0] = '\0';
        return true;
      }
    }
    // The name field keeps 31 characters.
    const size_t nameLen = strnlen(e.name, sizeof c->name - 1);
    std::memcpy(c->name, e.name, nameLen);
    c->name[nameLen] = '\0';
    // A child of a top entry, which can only be the App, has parent 0; a
    // deeper one learns its parent's id when the parent closes.
    c->parentId = atRoot ? Component::NO_ID : open_.size() == 1 ? 0 : Component::NO_ID;
    c->nextSiblingId = Component::NO_ID;
    c->firstChildId = firstChild != nullptr ? firstChild->id : Component::NO_ID;
    for (Component* k = firstChild; k != nullptr; k = k == lastChild ? nullptr : app_.lookup(k->nextSiblingId)) {
      k->parentId = static_cast<uint16_t>(e.id);
    }
    if (isApp) {
      appProps_ = props.release();
      appPropsEntry_ = index;
      return true;
    }
    loadProps(*c, props.get());
    // A second service of a type an application holds once is loaded all
    // the same, with a line saying so: refusing it would drop the whole
    // application. The service itself decides what a duplicate means (a
    // remote I/O service goes into fault); the others share their one
    // resource and the first one found by type is the one in use.
    if (app_.hasSingleton(t)) {
      appLog().error("component %d \"%s\" is a second %s::%s: an application should hold only one", e.id,
                     e.name, t.kit().name, t.name);
    }
    if (!insert(c, e.id)) {
      setFault(Err::CANNOT_INSERT, index);
      cut(why_, sizeof why_, "component %d \"%s\": id used twice or out of range", e.id, e.name);
      delete c;
      return true;
    }
    if (!atRoot) {
      Open& parent = open_.back();
      if (parent.lastChild != nullptr) {
        parent.lastChild->nextSiblingId = c->id;
      } else {
        parent.firstChild = c;
      }
      parent.lastChild = c;
    }
    return true;
  }

  void compsDone() override {
    compsDone_ = true;
    for (const LinkEntry& l : earlyLinks_) loadLink(l);
    earlyLinks_.clear();
    earlyLinks_.shrink_to_fit();
  }

  bool link(const LinkEntry& l) override {
    if (!compsDone_) {
      earlyLinks_.push_back(l);  // before "comps" in the text: kept for then
      return true;
    }
    loadLink(l);
    return true;
  }

  // After the text read and its schema passed: logs the line of a fault
  // that has one, loads the App's own properties when the walk would have
  // reached them, and fits the table to the highest id in the file. The
  // fault's code (0 when none) and, for loadFailed, its text in why().
  int finish(int maxCompId, int priorCapacity) {
    if (appProps_ != nullptr && (!faulted_ || faultEntry_ > appPropsEntry_)) loadProps(app_, appProps_);
    // The table as a load sized it beforehand: the highest id plus one.
    const int wanted = maxCompId < Component::NO_ID ? maxCompId + 1 : Component::NO_ID;
    app_.fitTable(wanted > priorCapacity ? wanted : priorCapacity);
    return faulted_ ? rc_ : 0;
  }
  const char* why() const { return why_; }

 private:
  struct Open {
    int index = 0;  // the entry's place in file order (depth first, as opened)
    Component* firstChild = nullptr;
    Component* lastChild = nullptr;
    bool hasFirstEntry = false;
    CompsEntry firstEntry{};  // the first child entry, whether it loaded or not
  };

  // What a load checks of an entry before its children; `appLoaded`: the
  // App entry came before. The reason goes to `text` (sizeof why_ bytes).
  int checkEntry(const CompsEntry& e, bool atRoot, bool appLoaded, const Type** found, char* text) {
    if (e.id < 0) {
      cut(text, sizeof why_, "component \"%s\": negative id %d", e.name, e.id);
      return Err::UNEXPECTED_EOF;
    }
    const int typeRc = resolveType(lastType_, e, found);
    if (typeRc == Err::INVALID_KIT_ID) {
      cut(text, sizeof why_, "component %d \"%s\": no kit \"%s\"", e.id, e.name, e.kitName);
      return typeRc;
    }
    if (typeRc != 0) {
      cut(text, sizeof why_, "component %d \"%s\": kit \"%s\" has no type \"%s\"", e.id, e.name, e.kitName,
          e.typeName);
      return typeRc;
    }
    // Only the top entry with id 0 is the App; it is never created.
    if (**found == App::TYPE) {
      if (e.id != 0 || !atRoot || appLoaded) {
        cut(text, sizeof why_, "component %d \"%s\": an App that is not the root", e.id, e.name);
        return Err::SUPPORT_ONE_APP;
      }
    } else if (atRoot) {
      // Beside the App a component would belong to no tree: nothing could
      // reach it and the next save would drop it but keep its links.
      cut(text, sizeof why_, "component %d \"%s\": beside the App, outside its tree", e.id, e.name);
      return Err::CANNOT_INSERT;
    }
    return 0;
  }

  // The texts are cut to their buffers, as the App's load failure is.
  static void cut(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(out, size, fmt, args);
    va_end(args);
  }
  void setFault(int rc, int entry) {
    faulted_ = true;
    rc_ = rc;
    faultEntry_ = entry;
  }

  // Ids are 16-bit and 0xFFFF means none: a larger id finds no place.
  bool insert(Component* c, int id) {
    if (id > 0 && id < Component::NO_ID && id >= app_.capacity()) {
      int grown = app_.capacity() * 2;
      if (grown <= id) grown = id + 1;
      if (grown > Component::NO_ID) grown = Component::NO_ID;
      if (!app_.reserveTable(grown)) return false;
    }
    return app_.insertAt(c, id);
  }

  void loadLink(const LinkEntry& l) {
    if (faulted_) return;
    if (int rc = app_.loadLink(l, why_, sizeof why_)) setFault(rc, std::numeric_limits<int>::max());
  }

  App& app_;
  std::vector<Open> open_;
  int nextEntry_ = 0;
  bool appEntryLoaded_ = false;
  LastType lastType_;
  ConfigProps* appProps_ = nullptr;
  int appPropsEntry_ = 0;
  bool compsDone_ = false;
  std::vector<LinkEntry> earlyLinks_;
  bool faulted_ = false;
  int rc_ = 0;
  int faultEntry_ = 0;  // the faulty entry's place, or int max for a link
  char why_[200] = {};
};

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

  // A mods file that does not load was set aside with its error line: the
  // application runs without those changes rather than not at all.
  ModUtil::loadMods();
  modsPending = false;
  return 0;
}

int App::loadApp(InStream& in, int size) {
  if (size < 0) return Err::CANNOT_OPEN_FILE;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[READ_CHUNK]);
  if (buffer == nullptr) return Err::CANNOT_MALLOC;

  // The App as a fresh root, before the components arrive.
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
  const int priorCapacity = capacity();
  if (!reserveTable(64)) return Err::CANNOT_MALLOC;
  setFrameworkVersion(FRAMEWORK_VERSION);

  // The text is read in pieces and never held whole: the components are
  // built while it is read.
  FileSource source(in, size);
  json::TextStream text(source, buffer.get(), READ_CHUNK);
  VynParser parser;
  AppLoader loader(*this);
  const bool read = parser.readVyn(text, loader);
  buffer.reset();
  if (text.failed()) return Err::CANNOT_OPEN_FILE;
  // The mods that may be applied next belong to this text.
  ModUtil::clearAppFileTag();
  if (!read) {
    loadFailed("%s", parser.failure());
    return Err::CANNOT_OPEN_FILE;
  }
  int rc = loadSchema(parser);
  if (rc != 0) return rc;
  rc = loader.finish(parser.maxCompId, priorCapacity);
  if (rc != 0) loadFailed("%s", loader.why());
  orderDirty = true;
  recountComponents();
  if (rc == 0) ModUtil::setAppFileTag(source.tag());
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

int App::loadLink(const LinkEntry& l, char* why, size_t whyLen) {
  Component& from = lookupRef(l.fromId);
  Component& to = lookupRef(l.toId);
  const Slot& fromSlot = from.findSlot(l.fromSlot);
  const Slot& toSlot = to.findSlot(l.toSlot);
  for (const Link* k = to.linksIn; k != nullptr; k = k->nextIn) {
    const bool same = k->fromComp == from.id && k->fromSlot == fromSlot.id && k->toSlot == toSlot.id;
    if (same || (!toSlot.isNull() && k->toSlot == toSlot.id)) {
      std::snprintf(why, whyLen, "link %d.%s -> %d.%s: that slot has a link already", l.fromId, l.fromSlot, l.toId,
                    l.toSlot);
      return Err::CANNOT_LOAD_LINK;
    }
  }
  if (!toSlot.isNull() && (to.flags.mark(toSlot.id) & MARK_LINKED)) {
    std::snprintf(why, whyLen, "link %d.%s -> %d.%s: that slot has a link already", l.fromId, l.fromSlot, l.toId,
                  l.toSlot);
    return Err::CANNOT_LOAD_LINK;
  }
  if (!toSlot.isNull() && !to.acceptsLink(toSlot)) {
    std::snprintf(why, whyLen, "link %d.%s -> %d.%s: that slot takes no link", l.fromId, l.fromSlot, l.toId, l.toSlot);
    return Err::CANNOT_LOAD_LINK;
  }

  Link* link = new (std::nothrow) Link();
  if (link == nullptr) {
    why[0] = '\0';
    return Err::CANNOT_MALLOC;
  }
  link->fromComp = from.id;
  link->fromSlot = fromSlot.id;
  link->toComp = to.id;
  link->toSlot = toSlot.id;
  if (!insertLink(link)) {
    std::snprintf(why, whyLen, "link %d.%s -> %d.%s: no such component", l.fromId, l.fromSlot, l.toId, l.toSlot);
    delete link;
    return Err::CANNOT_LOAD_LINK;
  }
  if (running) {
    to.linkEvent(1, link);
    from.linkEvent(1, link);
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

bool App::save() {
  const char* target = file.name()[0] != '\0' ? file.name() : DEFAULT_APP_FILE;
  FileReplace replace("save", APP_TMP, target, APP_BAK);
  if (!replace.open()) return false;
  // The text must be on the disk whole before it may replace the file.
  ModUtil::AppFileTag tag;
  if (!replace.finish(writeApp(*this, replace.out(), &tag) == 0)) return false;
  File tmp(APP_TMP);
  appLog().message("saved %d bytes", replace.store().size(tmp));

  // The previous file stays under its name until one rename replaces it.
  const FileReplace::Result result = replace.replace();
  if (result == FileReplace::Result::NOT_REPLACED) return false;
  // The file holds every change now: the marks go, and the mods files,
  // which name the old file, go too (a failed save keeps both, so the mods
  // still record the changes). Mods files left by a crash before their
  // removal name the old file and are not applied to the new one.
  ModUtil::setAppFileTag(tag);
  clearMods(*this);
  // A rename that is not known to be durable may still be lost with the
  // power: the mods files then still go with the old file.
  if (result == FileReplace::Result::NOT_DURABLE) return false;
  ModUtil::removeModsFiles();
  return true;
}

}  // namespace core
