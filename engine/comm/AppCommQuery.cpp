// COMPONENT_QUERY: one question about a component or a type.
//
// Request payload: a query byte (low 7 bits: the kind; bit 7: the subject
// is named by text), then
//   kinds 0..5, 8, 9, bit 7 clear: the component id (2 bytes)
//   kinds 0..5, 8, 9, bit 7 set:   a path string (1..255 bytes): child names
//                               from the App, separated by '.' (a 0 byte
//                               also ends a name), each of at most 32
//                               characters
//   kinds 6, 7 (bit 7 must be set): a qualified type name string
//   kind 8 then: the index of the first outgoing link wanted (2)
//   kind 9 then: the index of the first child wanted (2)
//   kinds 10, 11: nothing more (bit 7 clear)
// Response (type 0x8B): the kind byte, then
//   0 qualified type name (string)   1 name (string)
//   2 path from the App, names joined by '.' (string)
//   3 id (2)   4 child count (1) and child ids (2 each)   5 parent id (2)
//   6 the type's instance size (2)   7 id of the first component of the type
//   8 the links: in count (1), in x (source id 2, source slot 1, target
//     slot 1); out total (2), out count (1), out x (target id 2, source
//     slot 1, target slot 1) from the index asked for, as many as fit
//   9 the children a page at a time: child total (2), count (1), then the
//     ids (2 each) of the children from the index asked for, in child-list
//     order, as many as fit (at most 255); kind 4 cannot count more than
//     255, so a host lists a larger folder with this one
//   10 the engine's kits: count (1), then per kit its name (string) and
//     checksum (4), in the registry's order; a host that keeps the type
//     catalog of these kits need not transfer it again
//   11 why this host's last upload of the application file was refused
//     as a file that would not load (the reply to it says only
//     ILLEGAL_FILE): the load's error name (string) and its reason
//     (string, at most 199 bytes), both empty when this host has no
//     refused upload since it began its last one
#include <cstring>

#include "Kits_auto.h"
#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/FileXfer.h"
#include "core/App.h"
#include "core/Link.h"
#include "core/Sys.h"

namespace core {

namespace {

constexpr uint8_t BY_TEXT = 0x80;
constexpr uint8_t KIND_MASK = 0x7F;
constexpr int LAST_COMPONENT_KIND = 5;
constexpr int LINKS_KIND = 8;
constexpr int CHILD_PAGE_KIND = 9;
constexpr int KITS_KIND = 10;
constexpr int REFUSAL_KIND = 11;
constexpr int LAST_KIND = 11;
constexpr int SEGMENT_MAX = 32;
constexpr int TYPE_NAME_SIZE = 98;
constexpr int PATH_MAX_COMPONENTS = 12;
constexpr int STRING_MAX = 255;

// Reads a string into `out` (capacity `size`, terminated): 0, or
// INVALID_STRING_LEN when it is longer than size - 1 bytes (size bytes are
// taken only when the last one is 0), or INVALID_MSG_FORMAT when the bytes
// run out.
int readString(AppMsg& msg, char* out, int size) {
  uint8_t n;
  if (msg.readU1(n)) return MsgErr::INVALID_MSG_FORMAT;
  if (n > size) return MsgErr::INVALID_STRING_LEN;
  if (msg.readBytes(reinterpret_cast<uint8_t*>(out), n)) return MsgErr::INVALID_MSG_FORMAT;
  if (n == size) {
    if (out[size - 1] != 0) return MsgErr::INVALID_STRING_LEN;
  } else {
    out[n] = 0;
  }
  return 0;
}

// Walks a '.'-separated path from the App: 0 and the component, or an error.
int findByPath(AppMsg& msg, Component*& found) {
  uint8_t len;
  if (msg.readU1(len) || len == 0 || len > msg.remaining()) return MsgErr::INVALID_MSG_FORMAT;
  uint8_t path[STRING_MAX];
  msg.readBytes(path, len);
  Component* c = &Sys::app;
  int pos = 0;
  while (pos < len) {
    char segment[SEGMENT_MAX + 1];
    int n = 0;
    for (; pos < len && path[pos] != '.' && path[pos] != 0; ++pos) {
      if (n == SEGMENT_MAX) return MsgErr::INVALID_STRING_LEN;
      segment[n++] = static_cast<char>(path[pos]);
    }
    segment[n] = 0;
    ++pos;  // past the separator
    c = c->findChildComponent(segment);
    if (c == nullptr) return MsgErr::UNKNOWN_COMPONENT;
  }
  found = c;
  return 0;
}

// A string of at most 255 bytes: a length byte and the bytes.
int writeString(AppMsgOut& out, const char* text, int len) {
  if (len > STRING_MAX || !out.fits(1 + len)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  out.writeU1(static_cast<uint8_t>(len));
  out.writeBytes(reinterpret_cast<const uint8_t*>(text), len);
  return 0;
}

int writeTypeName(AppMsgOut& out, const Type& t) {
  const char* kit = t.kit().name;
  const int kitLen = static_cast<int>(std::strlen(kit));
  const int typeLen = static_cast<int>(std::strlen(t.name));
  const int len = kitLen + 2 + typeLen;
  if (len > STRING_MAX || !out.fits(1 + len)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  out.writeU1(static_cast<uint8_t>(len));
  out.writeBytes(reinterpret_cast<const uint8_t*>(kit), kitLen);
  out.writeBytes(reinterpret_cast<const uint8_t*>("::"), 2);
  out.writeBytes(reinterpret_cast<const uint8_t*>(t.name), typeLen);
  return 0;
}

// The names from the App down to `c`, joined by '.'. The length byte
// cannot express more than 255 bytes, so a longer path does not fit.
int writePath(AppMsgOut& out, const Component& c) {
  Component* chain[PATH_MAX_COMPONENTS];
  const int depth = c.path(chain, PATH_MAX_COMPONENTS);
  if (depth == 0) return MsgErr::PATH_TOO_DEEP;
  char text[PATH_MAX_COMPONENTS * Component::NAME_SIZE];
  int len = 0;
  for (int i = 0; i < depth; ++i) {
    if (i > 0) text[len++] = '.';
    const int n = static_cast<int>(std::strlen(chain[i]->name));
    std::memcpy(text + len, chain[i]->name, n);
    len += n;
  }
  return writeString(out, text, len);
}

// The count byte and the ids of c's children in child-list order. More
// than 255 children cannot be counted in one byte: that answer does not
// fit either.
int writeChildren(AppMsgOut& out, const Component& c) {
  const int countAt = out.pos();
  if (out.writeU1(0)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  int count = 0;
  for (uint16_t id = c.firstChildId; id != Component::NO_ID;) {
    const Component* child = Sys::app.lookup(id);
    if (child == nullptr) break;
    if (count == STRING_MAX || out.writeU2(id)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
    ++count;
    id = child->nextSiblingId;
  }
  const int end = out.pos();
  out.setPos(countAt);
  out.writeU1(static_cast<uint8_t>(count));
  out.setPos(end);
  return 0;
}

// The number of c's children, then the ids of those from index `start`
// on, as many as the response and the count byte hold. The host asks
// again from the next index while it has fewer than the total.
int writeChildPage(AppMsgOut& out, const Component& c, int start) {
  const int totalAt = out.pos();
  if (out.writeU2(0) || out.writeU1(0)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  int total = 0;
  int sent = 0;
  for (uint16_t id = c.firstChildId; id != Component::NO_ID;) {
    const Component* child = Sys::app.lookup(id);
    if (child == nullptr) break;
    if (total >= start && sent < STRING_MAX && out.fits(2)) {
      out.writeU2(id);
      ++sent;
    }
    ++total;
    id = child->nextSiblingId;
  }
  const int end = out.pos();
  out.setPos(totalAt);
  out.writeU2(static_cast<uint16_t>(total));
  out.writeU1(static_cast<uint8_t>(sent));
  out.setPos(end);
  return 0;
}

// The count of kits, then each kit's name and checksum.
int writeKits(AppMsgOut& out) {
  if (out.writeU1(static_cast<uint8_t>(NUM_KITS))) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  for (const Kit* kit : KITS) {
    if (int r = writeString(out, kit->name, static_cast<int>(std::strlen(kit->name)))) return r;
    if (out.writeU4(kit->checksum)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  }
  return 0;
}

// The error name and the reason of `asker`'s last refused upload, or two
// empty strings.
int writeRefusal(AppMsgOut& out, uint16_t asker) {
  const char* code = "";
  const char* why = "";
  fileTrans.refusalOf(asker, code, why);
  if (int r = writeString(out, code, static_cast<int>(std::strlen(code)))) return r;
  return writeString(out, why, static_cast<int>(std::strlen(why)));
}

// The links into `c` (at most one per slot, so the count byte holds them),
// then the links out of it from index `start` on, as many as fit; the
// total tells the host whether to ask again from a later index. Links out
// are found in the lists of their targets, in id order, so the order holds
// while the application is not edited.
int writeLinks(AppMsgOut& out, const Component& c, int start) {
  const int countAt = out.pos();
  if (out.writeU1(0)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  int count = 0;
  for (const Link* l = c.linksIn; l != nullptr; l = l->nextIn) {
    if (count == STRING_MAX || !out.fits(4)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
    out.writeU2(l->fromComp);
    out.writeU1(l->fromSlot);
    out.writeU1(l->toSlot);
    ++count;
  }
  int end = out.pos();
  out.setPos(countAt);
  out.writeU1(static_cast<uint8_t>(count));
  out.setPos(end);

  const int totalAt = out.pos();
  if (out.writeU2(0) || out.writeU1(0)) return MsgErr::EXCEEDED_MAX_MSG_SZ;
  int total = 0;
  int sent = 0;
  const int maxId = Sys::app.maxId();
  for (int id = 0; id <= maxId; ++id) {
    const Component* to = Sys::app.lookup(id);
    if (to == nullptr) continue;
    for (const Link* l = to->linksIn; l != nullptr; l = l->nextIn) {
      if (l->fromComp != c.id) continue;
      if (total >= start && sent < STRING_MAX && out.fits(4)) {
        out.writeU2(l->toComp);
        out.writeU1(l->fromSlot);
        out.writeU1(l->toSlot);
        ++sent;
      }
      ++total;
    }
  }
  end = out.pos();
  out.setPos(totalAt);
  out.writeU2(static_cast<uint16_t>(total));
  out.writeU1(static_cast<uint8_t>(sent));
  out.setPos(end);
  return 0;
}

}  // namespace

int AppComm::processCompQuery(AppMsg& msg) {
  CommService::commLog().message("AppComm::processCompQuery");
  uint8_t query;
  if (msg.readU1(query)) return MsgErr::INVALID_MSG_FORMAT;
  const int kind = query & KIND_MASK;
  if (kind > LAST_KIND) return MsgErr::INVALID_ACTION;

  Component* comp = nullptr;
  const Type* type = nullptr;
  if (kind == KITS_KIND || kind == REFUSAL_KIND) {
    if (query & BY_TEXT) return MsgErr::INVALID_MSG_FORMAT;
  } else if (kind <= LAST_COMPONENT_KIND || kind == LINKS_KIND || kind == CHILD_PAGE_KIND) {
    if (query & BY_TEXT) {
      if (int r = findByPath(msg, comp)) return r;
    } else {
      uint16_t id;
      if (msg.readU2(id)) return MsgErr::INVALID_MSG_FORMAT;
      comp = Sys::app.lookup(id);
      if (comp == nullptr) return MsgErr::INVALID_OBJECT_ID;
    }
  } else {
    if (!(query & BY_TEXT)) return MsgErr::INVALID_MSG_FORMAT;
    char name[TYPE_NAME_SIZE];
    if (int r = readString(msg, name, TYPE_NAME_SIZE)) return r;
    type = &Sys::findType(name);
    if (type->isNull()) return MsgErr::UNSUPPORTED_TYPE;
  }

  // Kinds 8 and 9 ask from an index on.
  uint16_t start = 0;
  if ((kind == LINKS_KIND || kind == CHILD_PAGE_KIND) && msg.readU2(start)) return MsgErr::INVALID_MSG_FORMAT;

  AppMsgOut out;
  out.initResponse(msg);
  out.writeU1(static_cast<uint8_t>(kind));
  int r = 0;
  switch (kind) {
    case 0: r = writeTypeName(out, comp->type()); break;
    case 1: r = writeString(out, comp->name, static_cast<int>(std::strlen(comp->name))); break;
    case 2: r = writePath(out, *comp); break;
    case 3: out.writeU2(comp->id); break;
    case 4: r = writeChildren(out, *comp); break;
    case 5: out.writeU2(comp->parentId); break;
    case 6: out.writeU2(static_cast<uint16_t>(type->size)); break;
    case 7: {
      const Component& first = Sys::app.findComponent(*type);
      if (first.isNull()) return MsgErr::UNFOUND_TYPE;
      out.writeU2(first.id);
      break;
    }
    case LINKS_KIND: r = writeLinks(out, *comp, start); break;
    case CHILD_PAGE_KIND: r = writeChildPage(out, *comp, start); break;
    case KITS_KIND: r = writeKits(out); break;
    case REFUSAL_KIND: r = writeRefusal(out, msg.host); break;
  }
  if (r != 0) return r;
  sendResponse(out);
  return 0;
}

}  // namespace core
