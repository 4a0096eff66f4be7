#include "core/VynParser.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

void copyText(char* out, size_t size, const char* text) {
  const size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// "<id>.<slot>" into `out`; the length.
size_t linkEnd(char* out, int id, const char* slot) {
  char* p = std::to_chars(out, out + 12, id).ptr;
  *p++ = '.';
  const size_t n = strnlen(slot, VynParser::NAME_SIZE - 1);
  std::memcpy(p, slot, n);
  p[n] = '\0';
  return static_cast<size_t>(p + n - out);
}

// "<id>.<slot>": the id is the decimal number before the first '.', read
// as atoi would (saturated), the slot name everything after it (63
// characters kept). False without a '.'.
bool splitLinkEnd(const JsonValue& s, int* id, char* slot) {
  const char* text = s.GetString();
  const size_t len = s.GetStringLength();
  const char* dot = static_cast<const char*>(std::memchr(text, '.', len));
  if (dot == nullptr) return false;
  const char* p = text;
  while (p < dot && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
  bool negative = false;
  if (p < dot && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t v = 0;
  for (; p < dot && *p >= '0' && *p <= '9'; ++p) {
    if (v < std::numeric_limits<int>::max()) v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
  *id = static_cast<int>(v);
  size_t n = len - static_cast<size_t>(dot + 1 - text);
  if (n > static_cast<size_t>(VynParser::NAME_SIZE - 1)) n = VynParser::NAME_SIZE - 1;
  std::memcpy(slot, dot + 1, n);
  slot[n] = '\0';
  return true;
}

uint32_t toChecksum(const JsonValue& v) {
  if (v.IsDouble()) {
    const double d = v.GetDouble();
    if (!(d > 0)) return 0;
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(d);
  }
  return static_cast<uint32_t>(v.GetInt64());
}

}  // namespace

template <class T>
T* VynParser::allocEntry(const char* oomText) {
  T* e = static_cast<T*>(arena_.alloc(sizeof(T)));
  if (e == nullptr && oomText != nullptr) fail("%s", oomText);
  return e;
}

// ---- reading --------------------------------------------------------------

bool VynParser::loadVynFromBuffer(char* text) {
  if (text == nullptr) {
    fail("buffer is null");
    return false;
  }
  JsonDocument doc;
  json::ParseFailure where;
  if (!json::parse(text, doc, &where)) {
    fail("wrong value: no JSON at line %d, column %d: %s", where.line, where.column, where.reason);
    return false;
  }
  return processVynItems(doc);
}

void VynParser::fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(failure_, sizeof failure_, fmt, args);
  va_end(args);
  appLog().error("%s", failure_);
}

bool VynParser::processVynItems(const JsonValue& root) {
  const JsonValue* comps = json::member(root, "comps");
  if (comps == nullptr) {
    fail("comps: parser wrongly");
    return false;
  }
  if (!processComps(*comps)) return false;
  const JsonValue* kitList = json::member(root, "kits");
  if (kitList == nullptr) {
    fail("kits: parser wrongly");
    return false;
  }
  if (!processKits(*kitList)) return false;
  const JsonValue* linkList = json::member(root, "links");
  if (linkList == nullptr) {
    fail("links: parser wrongly");
    return false;
  }
  if (!processLinks(*linkList)) return false;
  const JsonValue* ver = json::member(root, "version");
  if (ver == nullptr || !ver->IsString()) {
    fail("version: parser wrongly");
    return false;
  }
  json::copyName(*ver, version, sizeof version);
  const JsonValue* prod = json::member(root, "product");
  if (prod != nullptr && prod->IsString()) {
    json::copyName(*prod, product, sizeof product);
  } else {
    setProduct(PlatUtil::getPlatformId());
    fail("error parsing product, set to %s", product);
  }
  const JsonValue* vend = json::member(root, "vendor");
  if (vend != nullptr && vend->IsString()) {
    json::copyName(*vend, vendor, sizeof vendor);
  } else {
    setVendor(PlatUtil::getVendor());
    fail("error parsing vendor, set to %s", vendor);
  }
  return true;
}

bool VynParser::processComps(const JsonValue& list) {
  if (!list.IsArray()) return true;
  CompsEntry** tail = &comps;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const JsonValue& item : list.GetArray()) {
    if (!processCompsItem(item, &tail, true, 1)) return false;
  }
  return true;
}

bool VynParser::processCompsItem(const JsonValue& item, CompsEntry*** tail, bool atRoot, int depth) {
  if (!item.IsObject() || depth > json::MAX_TREE_DEPTH) {
    fail(atRoot ? "comp item: parser wrongly" : "child item parsing failure");
    return false;
  }
  CompsEntry* entry = allocEntry<CompsEntry>("CompsEntry memory allocation failure");
  if (entry == nullptr) return false;
  **tail = entry;
  *tail = &entry->next;

  static const char* const kKeys[] = {"children", "props", "id", "name", "type"};
  const JsonValue* m[5];
  json::members(item, kKeys, 5, m);
  const JsonValue* children = m[0];
  const JsonValue* props = m[1];
  const JsonValue* id = m[2];
  const JsonValue* name = m[3];
  const JsonValue* type = m[4];

  if (children == nullptr) {
    fail("comps child: parser wrongly");
    return false;
  }
  if (!processCompsItemChild(*children, entry, depth)) return false;

  if (props == nullptr) {
    fail("comps config: parser wrongly");
    return false;
  }
  if (props->IsArray()) {
    ConfigProps** propTail = &entry->props;
    for (const JsonValue& p : props->GetArray()) {
      if (!processCompsItemProp(p, &propTail)) return false;
    }
  }

  if (id == nullptr || !id->IsNumber()) {
    fail("comps id: parser wrongly");
    return false;
  }
  entry->id = json::toInt(*id);
  if (entry->id > maxCompId) maxCompId = entry->id;

  if (name == nullptr || !name->IsString()) {
    fail("comps name: parser wrongly");
    return false;
  }
  json::copyName(*name, entry->name, sizeof entry->name);

  if (type == nullptr || !type->IsObject()) {
    fail("comps type: parser wrongly");
    return false;
  }
  return processCompsItemType(*type, entry);
}

bool VynParser::processCompsItemChild(const JsonValue& children, CompsEntry* entry, int depth) {
  if (!children.IsArray()) return true;
  CompsEntry** tail = &entry->children;
  for (const JsonValue& child : children.GetArray()) {
    if (!processCompsItem(child, &tail, false, depth + 1)) return false;
  }
  return true;
}

bool VynParser::processCompsItemProp(const JsonValue& prop, ConfigProps*** tail) {
  static const char* const kKeys[] = {"name", "value", "status"};
  const JsonValue* m[3];
  json::members(prop, kKeys, 3, m);
  if (m[0] == nullptr || !m[0]->IsString()) {
    fail("comps config: name parser wrongly");
    return false;
  }
  if (m[1] == nullptr) {
    fail("comps config: value parser wrongly");
    return false;
  }
  ConfigProps* p = ConfigProps::create();
  if (p == nullptr) {
    fail("ConfigProps memory allocation failure");
    return false;
  }
  if (!json::readProperty(*m[0], *m[1], m[2], true, p)) {
    fail("ConfigProps's strValue memory allocation failure");
    ConfigProps::freeList(p);
    return false;
  }
  **tail = p;
  *tail = &p->next;
  return true;
}

bool VynParser::processCompsItemType(const JsonValue& type, CompsEntry* entry) {
  static const char* const kKeys[] = {"kitName", "name"};
  const JsonValue* m[2];
  json::members(type, kKeys, 2, m);
  const JsonValue* kitName = m[0];
  if (kitName == nullptr || !kitName->IsString()) {
    fail("comps type: kit name parser wrongly");
    return false;
  }
  const JsonValue* typeName = m[1];
  if (typeName == nullptr || !typeName->IsString()) {
    fail("comps type: name parser wrongly");
    return false;
  }
  json::copyName(*kitName, entry->kitName, sizeof entry->kitName);
  json::copyName(*typeName, entry->typeName, sizeof entry->typeName);
  return true;
}

bool VynParser::processKits(const JsonValue& list) {
  if (!list.IsArray()) return true;
  for (const JsonValue& item : list.GetArray()) {
    if (!processKitsItem(item)) return false;
  }
  return true;
}

bool VynParser::processKitsItem(const JsonValue& item) {
  if (!item.IsObject()) {
    fail("kit item: parser wrongly");
    return false;
  }
  const JsonValue* checksum = json::member(item, "checksum");
  if (checksum == nullptr || !checksum->IsNumber()) {
    fail("kit checksum: parser wrongly");
    return false;
  }
  const JsonValue* name = json::member(item, "name");
  if (name == nullptr || !name->IsString()) {
    fail("kit name: parser wrongly");
    return false;
  }
  char kitName[NAME_SIZE];
  json::copyName(*name, kitName, sizeof kitName);
  return addKit(kitName, toChecksum(*checksum));
}

bool VynParser::processLinks(const JsonValue& list) {
  if (!list.IsArray()) return true;
  for (const JsonValue& item : list.GetArray()) {
    if (!processLinksItem(item)) return false;
  }
  return true;
}

bool VynParser::processLinksItem(const JsonValue& item) {
  if (!item.IsObject()) {
    fail("link item: parser wrongly");
    return false;
  }
  int fromId = 0;
  int toId = 0;
  char fromSlot[NAME_SIZE];
  char toSlot[NAME_SIZE];
  static const char* const kKeys[] = {"from", "to"};
  const JsonValue* m[2];
  json::members(item, kKeys, 2, m);
  const JsonValue* from = m[0];
  if (from == nullptr || !from->IsString()) {
    fail("link from: parser wrongly");
    return false;
  }
  if (!splitLinkEnd(*from, &fromId, fromSlot)) {
    fail("link from: wrong format");
    return false;
  }
  const JsonValue* to = m[1];
  if (to == nullptr || !to->IsString()) {
    fail("link to: parser wrongly");
    return false;
  }
  if (!splitLinkEnd(*to, &toId, toSlot)) {
    fail("link to: wrong format");
    return false;
  }
  return addLink(fromId, toId, fromSlot, toSlot);
}

// ---- building the lists -----------------------------------------------------

bool VynParser::genCompsFromApp(Component* app) {
  freeComps(comps);
  comps = nullptr;
  if (app == nullptr) return false;
  // Each component is visited at most once in a sound tree; the budget
  // ends a sibling chain that loops instead of ending.
  genBudget_ = Sys::app.capacity() + 1;
  genOutOfMemory_ = false;
  comps = genComps(app, 1);
  if (comps == nullptr && genOutOfMemory_) fail("Out of memory in genComps");
  return comps != nullptr;
}

CompsEntry* VynParser::genComps(Component* c, int depth) {
  if (c == nullptr || depth > json::MAX_TREE_DEPTH || genBudget_-- <= 0) return nullptr;
  auto* entry = allocEntry<CompsEntry>(nullptr);
  if (entry == nullptr) {
    genOutOfMemory_ = true;
    return nullptr;
  }
  entry->id = c->id;
  copyText(entry->name, sizeof entry->name, c->name);
  copyText(entry->typeName, sizeof entry->typeName, c->type().name);
  copyText(entry->kitName, sizeof entry->kitName, c->type().kit().name);
  entry->props = c->saveProps();
  CompsEntry** tail = &entry->children;
  for (uint16_t cid = c->firstChildId; cid != Component::NO_ID;) {
    Component* child = Sys::app.lookup(cid);
    if (child == nullptr) break;
    CompsEntry* childEntry = genComps(child, depth + 1);
    if (childEntry == nullptr) {
      freeComps(entry);
      return nullptr;
    }
    *tail = childEntry;
    tail = &childEntry->next;
    cid = child->nextSiblingId;
  }
  return entry;
}

bool VynParser::addKit(const char* name, uint32_t checksum) {
  KitEntry* k = allocEntry<KitEntry>("KitEntry memory allocation failure");
  if (k == nullptr) return false;
  k->checksum = checksum;
  copyText(k->name, sizeof k->name, name);
  *kitTail_ = k;
  kitTail_ = &k->next;
  ++kitCount;
  return true;
}

bool VynParser::addLink(int fromId, int toId, const char* fromSlot, const char* toSlot) {
  LinkEntry* l = allocEntry<LinkEntry>("LinkEntry memory allocation failure");
  if (l == nullptr) return false;
  l->fromId = fromId;
  l->toId = toId;
  copyText(l->fromSlot, sizeof l->fromSlot, fromSlot);
  copyText(l->toSlot, sizeof l->toSlot, toSlot);
  *linkTail_ = l;
  linkTail_ = &l->next;
  return true;
}

void VynParser::setVersion(unsigned v) {
  std::snprintf(version, sizeof version, "%d.%d", static_cast<int>(v >> 16), static_cast<int>(v & 0xFFFF));
}

unsigned VynParser::getVersion() const {
  const char* dot = std::strchr(version, '.');
  if (dot == nullptr) return 0;
  const unsigned long major = std::strtoul(version, nullptr, 10);
  const unsigned long minor = std::strtoul(dot + 1, nullptr, 10);
  return static_cast<unsigned>(major << 16) + static_cast<unsigned>(minor);
}

void VynParser::setProduct(const char* text) { copyText(product, sizeof product, text); }
void VynParser::setVendor(const char* text) { copyText(vendor, sizeof vendor, text); }

// ---- printing ---------------------------------------------------------------

bool VynParser::createVyn() {
  text_.clear();
  if (!text_.reserve(64 * 1024)) {
    fail("Unable create root node");
    return false;
  }
  json::Writer w(text_);
  w.startObject();
  w.key("comps");
  w.startArray();
  createComps(w, comps);
  w.endArray();
  if (text_.failed()) {
    fail("Unable create comps node");
    return false;
  }
  w.key("kits");
  w.startArray();
  for (const KitEntry* k = kits; k != nullptr; k = k->next) {
    w.startObject();
    w.key("checksum");
    w.integer(k->checksum);
    w.key("name");
    w.string(k->name);
    w.endObject();
  }
  w.endArray();
  if (text_.failed()) {
    fail("Unable create kits node");
    return false;
  }
  w.key("links");
  w.startArray();
  createLinks(w);
  w.endArray();
  if (text_.failed()) {
    fail("Unable create links node");
    return false;
  }
  w.key("version");
  w.string(version);
  w.key("product");
  w.string(product);
  w.key("vendor");
  w.string(vendor);
  w.endObject();
  text_.Put('\n');
  if (text_.failed()) {
    fail("Unable create root node");
    return false;
  }
  return true;
}

void VynParser::createComps(json::Writer& w, const CompsEntry* list) {
  for (const CompsEntry* e = list; e != nullptr; e = e->next) {
    w.startObject();
    w.key("children");
    w.startArray();
    createComps(w, e->children);
    w.endArray();
    w.key("props");
    w.startArray();
    createSlots(w, e->props);
    w.endArray();
    w.key("id");
    w.integer(e->id);
    w.key("name");
    w.string(e->name);
    w.key("type");
    w.startObject();
    w.key("kitName");
    w.string(e->kitName);
    w.key("name");
    w.string(e->typeName);
    w.endObject();
    w.endObject();
  }
}

void VynParser::createSlots(json::Writer& w, const ConfigProps* props) {
  for (const ConfigProps* p = props; p != nullptr; p = p->next) w.property(*p);
}

void VynParser::createLinks(json::Writer& w) {
  char end[16 + NAME_SIZE];
  for (const LinkEntry* l = links; l != nullptr; l = l->next) {
    w.startObject();
    w.key("from");
    w.string(end, linkEnd(end, l->fromId, l->fromSlot));
    w.key("to");
    w.string(end, linkEnd(end, l->toId, l->toSlot));
    w.endObject();
  }
}

bool VynParser::saveVyn(OutStream& out) {
  if (!createVyn()) return false;
  if (text_.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return out.writeBytes(reinterpret_cast<const unsigned char*>(text_.data()), 0,
                        static_cast<int>(text_.size()));
}

// ---- release ----------------------------------------------------------------

void VynParser::freeComps(CompsEntry* list) {
  // The entries live in the arena; only their property lists are theirs.
  for (; list != nullptr; list = list->next) {
    freeComps(list->children);
    ConfigProps::freeList(list->props);
    list->props = nullptr;
  }
}

void VynParser::release() {
  freeComps(comps);
  comps = nullptr;
  kits = nullptr;
  links = nullptr;
  arena_.release();
  kitTail_ = &kits;
  linkTail_ = &links;
  kitCount = 0;
  maxCompId = 0;
}

}  // namespace core
