/*
 * Gives a component its slot values, stores Buf values and walks the component tree. initSlotData
 * has to run before slots are accessed: it records the type, places the mark bytes behind the
 * values and fills in defaults through the virtual setToDefault. The Buf setters compare before
 * writing and hand a real change to slotChanged, which does the marking and notifying. Tree walks
 * follow ids that Sys::app resolves, so a step can fail.
 */
#include "core/Component.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/App.h"
#include "core/Buf.h"
#include "core/Log.h"
#include "core/Sys.h"

namespace core {

CovMonitor* Component::covMonitor_ = nullptr;
Component Component::NULL_COMP{Component::NullTag{}};

Component::Component() = default;

Component::Component(NullTag) { std::snprintf(name, sizeof name, "%s", "null"); }

// Slot data made by construct() lies in the component's own arena block and goes back with it;
// freeing it here would pass the heap a pointer into the middle of that block.
Component::~Component() {
  if (!flags.sharesAllocation()) ::operator delete(slotData);
}

void Component::invokeVoid(const Slot& s) {
  appLog().error("Subclass does not implement invokeVoid for %s", s.name);
}
void Component::invokeBool(const Slot& s, bool) {
  appLog().error("Subclass does not implement invokeBool for %s", s.name);
}
void Component::invokeInt(const Slot& s, int32_t) {
  appLog().error("Subclass does not implement invokeInt for %s", s.name);
}
void Component::invokeLong(const Slot& s, int64_t) {
  appLog().error("Subclass does not implement invokeLong for %s", s.name);
}
void Component::invokeFloat(const Slot& s, float) {
  appLog().error("Subclass does not implement invokeFloat for %s", s.name);
}
void Component::invokeDouble(const Slot& s, double) {
  appLog().error("Subclass does not implement invokeDouble for %s", s.name);
}
void Component::invokeBuf(const Slot& s, const buf_t*) {
  appLog().error("Subclass does not implement invokeBuf for %s", s.name);
}
void Component::invokeByte(const Slot& s, uint8_t) {
  appLog().error("Subclass does not implement invokeByte for %s", s.name);
}
void Component::invokeShort(const Slot& s, uint16_t) {
  appLog().error("Subclass does not implement invokeShort for %s", s.name);
}

// slotChanged calls this only when the type record's hasChangeHook() is true, so an override alone
// is not enough to be notified.
void Component::changed(const Slot&) {}
void Component::loaded() {}
void Component::start() {}
void Component::stop() {}
void Component::execute() {}
void Component::childEvent(int, Component&) {}
void Component::parentEvent(int, Component&) {}
void Component::linkEvent(int, Link*) {}
bool Component::acceptsLink(const Slot&) const { return true; }

// Writes straight into the block and calls neither slotChanged nor changed(), so no mark is set
// and no monitor told. Action slots hold no value and are skipped.
void Component::setToDefault(const Slot& s) {
  if (slotData == nullptr || s.isAction()) return;
  flags.noteChange();
  uint8_t* at = slotData + s.offset;
  switch (s.typeId()) {
    case VT_STATUS_BOOL: {
      writeStatus(at, Status::DEFAULT_NULL_BOOL_STATUS);
      return;
    }
    case VT_STATUS_INT: {
      writeStatus(at, Status::DEFAULT_NULL_INT_STATUS);
      return;
    }
    case VT_STATUS_FLOAT: {
      writeStatus(at, Status::DEFAULT_NULL_FLOAT_STATUS);
      return;
    }
    case VT_STATUS_DOUBLE: {
      writeStatus(at, Status::DEFAULT_NULL_DOUBLE_STATUS);
      return;
    }
    case VT_BUF: {
      buf_t* b = reinterpret_cast<buf_t*>(at);
      // The capacity comes from the slot, not from the block, which initSlotData has just zeroed;
      // later writes are cut to this max.
      b->max = s.length;
      b->used = 0;
      if (s.defaultValue == nullptr || s.length == 0) return;
      if (s.isString()) {
        // The text, at most length-1 characters; the used length counts
        // the characters, and the last data byte is always 0.
        const char* text = static_cast<const char*>(s.defaultValue);
        size_t n = std::strlen(text);
        // With length 8, the text "temperature" (11 characters) is cut to n = 7, leaving the
        // eighth byte for the NUL.
        if (n > static_cast<size_t>(s.length - 1)) n = s.length - 1;
        std::memcpy(b->data, text, n);
        b->data[n] = 0;
        b->data[s.length - 1] = 0;
        b->used = static_cast<uint16_t>(n);
      } else {
        // Copies the full slot length, so a byte default must supply at least that many bytes.
        std::memcpy(b->data, s.defaultValue, s.length);
        b->used = s.length;
      }
      return;
    }
    case VT_VOID:
      return;
    default: {
      const int width = s.type->size;
      // During initSlotData the block is already zero, so a slot without a default value starts at
      // zero.
      if (s.defaultValue != nullptr) {
        std::memcpy(at, s.defaultValue, width);
      }
      return;
    }
  }
}

// A later call resets the values but leaves the marks as they are, since they are bound only once.
// On failure slotData stays null.
bool Component::initSlotData() {
  const Type& t = type();
  typeRecord_ = &t;
  const int count = t.slotCount();
  const int size = t.slotSize();
  // Already set when construct() made the component; its block has the same layout, values first
  // and then one mark byte per slot.
  if (slotData == nullptr) {
    // One allocation: the slot-data block followed by the mark bytes.
    slotData = static_cast<uint8_t*>(::operator new(size + count, std::nothrow));
    if (slotData == nullptr) return false;
    std::memset(slotData + size, 0, count);
  }
  std::memset(slotData, 0, size);
  for (int i = 0; i < count; ++i) setToDefault(*t.slots()[i]);
  if (!flags.bound()) {
    flags.bind(slotData + size, count);
    for (int i = 0; i < count; ++i) {
      const Slot& s = *t.slots()[i];
      flags.setMark(i, (s.flags & (SLOT_FLAG_CONFIG | SLOT_FLAG_INPUT)) ? MARK_PERSISTENT : 0);
    }
  }
  return true;
}

void Component::markModsPending() { Sys::app.modsPending = true; }
void Component::markOrderDirty() { Sys::app.orderDirty = true; }

// Works out the end result first, so that storing the same text again neither writes nor notifies.
// With max 4, "abcdef" gives used = 4 and chars = 3; if the Buf already holds "abc" and a NUL with
// used 4, nothing changes.
bool Component::setBufText(const Slot& s, const char* text) {
  buf_t* b = getBuf(s);
  if (text == nullptr) text = "";
  // What Buf::copyFromStr would leave: the text and its NUL when they fit,
  // else max-1 characters and a NUL, used = max.
  const size_t len = std::strlen(text);
  const int max = b->max;
  if (max == 0) {
    return false;  // nothing can be stored, nothing changes
  }
  const bool fits = len + 1 <= static_cast<size_t>(max);
  const int used = fits ? static_cast<int>(len + 1) : max;
  const int chars = used - 1;
  if (b->used == used && std::memcmp(b->data, text, chars) == 0 && b->data[chars] == 0) return false;
  Buf::copyFromStr(b, text);
  slotChanged(s);
  return true;
}

bool Component::setBufBytes(const Slot& s, const uint8_t* bytes, int len) {
  buf_t* b = getBuf(s);
  if (len < 0 || bytes == nullptr) len = 0;
  if (len > b->max) len = b->max;
  // The len == 0 test comes before memcmp because bytes may be null then. Bytes beyond the used
  // length are not compared.
  if (b->used == len && (len == 0 || std::memcmp(b->data, bytes, len) == 0)) return false;
  std::memmove(b->data, bytes, len);
  b->used = static_cast<uint16_t>(len);
  slotChanged(s);
  return true;
}

Component* Component::findChildComponent(const char* childName) const {
  if (childName == nullptr) return nullptr;
  return findChildComponent(childName, static_cast<unsigned>(std::strlen(childName)));
}

// The name need not end with a NUL, so a caller can pass part of a longer string.
Component* Component::findChildComponent(const char* childName, unsigned len) const {
  if (childName == nullptr) return nullptr;
  for (uint16_t cid = firstChildId; cid != NO_ID;) {
    Component* child = Sys::app.lookup(cid);
    if (child == nullptr) return nullptr;
    // Both lengths must agree: "ro" with len 2 does not match a child called "room", although the
    // first two characters do.
    if (std::strlen(child->name) == len && std::strncmp(child->name, childName, len) == 0) return child;
    cid = child->nextSiblingId;
  }
  return nullptr;
}

int Component::path(Component** out, int capacity) const {
  // Count the depth first so that the chain is written top-down.
  int depth = 1;
  const Component* c = this;
  while (c->parentId != NO_ID) {
    const Component* parent = Sys::app.lookup(c->parentId);
    if (parent == nullptr) {
      appLog().error("Invalid path");
      return 0;
    }
    c = parent;
    // Stopping at capacity also ends the walk if the parent ids form a loop.
    if (++depth > capacity) return 0;
  }
  // Catches what the loop cannot: a component without a parent and a capacity of 0.
  if (depth > capacity || out == nullptr) return 0;
  c = this;
  for (int i = depth - 1; i >= 0; --i) {
    out[i] = const_cast<Component*>(c);
    // At i = 0 the component without a parent has been written, so there is no further id to look
    // up. For depth 3, out[2] is this component and out[0] the top.
    if (i > 0) c = Sys::app.lookup(c->parentId);
  }
  return depth;
}

bool Component::isNameLegal(const char* n) {
  if (n == nullptr || n[0] == 0) return false;
  size_t len = 0;
  for (; n[len] != 0; ++len) {
    if (n[len] == '.' || n[len] == ':' || len >= 32) return false;
  }
  return true;
}

bool Component::rename(const char* n) {
  if (!isNameLegal(n)) return false;
  std::snprintf(name, sizeof name, "%s", n);
  return true;
}

void Component::clearAllMods() {
  for (int i = 0; i < flags.len(); ++i) flags.clearMod(i);
}

}  // namespace core
