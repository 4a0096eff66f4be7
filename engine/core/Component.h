// The base of everything that lives in an application.
//
// A component owns its slot-data block (the values of all slots of its
// type, laid out by the generated slot table) and its per-slot marks. The
// App owns components and links and sets the tree ids. Everything here runs
// on the engine thread; nothing allocates or throws on the slot-change path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/ComponentArena.h"
#include "core/CovMonitor.h"
#include "core/Flags.h"
#include "core/Type.h"
#include "core/Values.h"

namespace core {

struct ConfigProps;
struct Link;

class Component {
#include "core.sys/Component_slots_auto.h"

 public:
  static constexpr uint16_t NO_ID = 0xFFFF;
  static constexpr int NAME_SIZE = 32;  // 31 characters and the NUL

  // Returned by every lookup that finds nothing: id 0xFFFF, name "null",
  // no slot data. Never modify it.
  static Component NULL_COMP;

  Component();
  virtual ~Component();

  // Makes a T in one block of the component arena that also holds its
  // slot-data block and marks (TYPE.size bytes), or nullptr when memory
  // runs out. The generated factories use it; initSlotData() then fills the
  // block.
  template <class T>
  static Component* construct() {
    const Type& t = T::TYPE;
    void* memory = ComponentArena::allocate(sizeof(T) + t.slotSize() + t.slotCount());
    if (memory == nullptr) return nullptr;
    T* c = ::new (memory) T();
    c->slotData = static_cast<uint8_t*>(memory) + sizeof(T);
    std::memset(c->slotData, 0, t.slotSize() + t.slotCount());
    c->flags.setSharesAllocation();
    return c;
  }
  // Every component lives in the component arena: those made by
  // construct() in one block with their slot data, every other one through
  // a plain new, which takes its block from the arena too.
  static void* operator new(std::size_t size) {
    void* p = ComponentArena::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ComponentArena::allocate(size);
  }
  static void operator delete(void* p) noexcept { ComponentArena::release(p); }
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // ---- hooks -------------------------------------------------------------
  // Actions; the defaults log that the class does not implement them.
  virtual void invokeVoid(const Slot& s);
  virtual void invokeBool(const Slot& s, bool v);
  virtual void invokeInt(const Slot& s, int32_t v);
  virtual void invokeLong(const Slot& s, int64_t v);
  virtual void invokeFloat(const Slot& s, float v);
  virtual void invokeDouble(const Slot& s, double v);
  virtual void invokeBuf(const Slot& s, const buf_t* v);
  virtual void invokeByte(const Slot& s, uint8_t v);
  virtual void invokeShort(const Slot& s, uint16_t v);
  // Called after any slot of this component changed.
  virtual void changed(const Slot& s);
  // Puts one slot back to its default without any notification.
  virtual void setToDefault(const Slot& s);
  virtual void loaded();
  virtual void start();
  virtual void stop();
  // Called once per scan of the component's level; the scan engine skips
  // types that do not override it.
  virtual void execute();
  virtual void childEvent(int event, Component& child);
  virtual void parentEvent(int event, Component& parent);
  virtual void linkEvent(int event, Link* link);
  // Whether a link may end at slot `s` of this component; the App refuses
  // a link (from the host or from a loaded file) into a slot that does not
  // accept one. Every slot accepts by default.
  virtual bool acceptsLink(const Slot& s) const;
  // Allocates (once) and fills the slot-data block with the defaults and
  // creates the marks. False when memory runs out.
  virtual bool initSlotData();

  // The component's type as recorded by initSlotData: the same record as
  // type() without a virtual call, for the scan's hot paths. Only for
  // components whose slot data exists.
  const Type& typeRecord() const { return *typeRecord_; }

  // ---- change notification ---------------------------------------------
  // Tells the change-of-value monitor, marks the slot changed (and the App's
  // mods pending when it is persistent and unlinked), flags the execution
  // order dirty for exeParam, then calls changed(s).
  void slotChanged(const Slot& s) {
    flags.noteChange();
    if (covMonitor_ != nullptr) covMonitor_->changed(id, s.id);
    if (flags.slotChanged(s)) markModsPending();
    if (&s == &SLOT_EXE_PARAM) markOrderDirty();
    if (typeRecord_->hasChangeHook()) changed(s);
  }
  static void setCovMonitor(CovMonitor* monitor) { covMonitor_ = monitor; }
  static CovMonitor* covMonitor() { return covMonitor_; }

  // ---- tree and names ----------------------------------------------------
  const Slot& findSlot(const char* name) const { return type().findSlot(name); }
  const Slot& findSlot(unsigned char slotId) const { return type().slot(slotId); }
  // The child with exactly that name (or the first `len` characters of
  // `name`), or nullptr.
  Component* findChildComponent(const char* name) const;
  Component* findChildComponent(const char* name, unsigned len) const;
  // Fills `out` with the chain from the App down to this component and
  // returns its length; 0 when it does not fit or a parent does not resolve.
  int path(Component** out, int capacity) const;
  // Present, no '.' or ':', at most 32 characters.
  static bool isNameLegal(const char* name);
  // Stores a legal name (its first 31 characters); false for an illegal one.
  bool rename(const char* name);
  const char* getName() const { return name; }

  // ---- property records (ConfigProps.cpp) --------------------------------
  // Whether the slot holds its starting value: its default, all zero bytes
  // without one, null for a status slot, at most the default text for a Buf.
  bool isDefaultValue(const Slot& s) const;
  // Records for the application file / the mods file, in slot order; the
  // caller frees them with ConfigProps::freeList.
  ConfigProps* saveProps() const;
  ConfigProps* saveMods() const;
  void saveProp(ConfigProps* p, const Slot& s) const;
  // Applies a record; stores and notifies only when the value differs
  // (Buf slots always notify).
  void loadProp(const ConfigProps* p, const Slot& s);
  void clearAllMods();

  // ---- typed slot access -------------------------------------------------
  // The slot must belong to this component's type and have the value type
  // the accessor names. Setters store and notify only on a real change
  // (NaN equals NaN) and return whether they did.
  bool getBool(const Slot& s) const { return load<uint8_t>(s) != 0; }
  uint8_t getByte(const Slot& s) const { return load<uint8_t>(s); }
  uint16_t getShort(const Slot& s) const { return load<uint16_t>(s); }
  int32_t getInt(const Slot& s) const { return load<int32_t>(s); }
  int64_t getLong(const Slot& s) const { return load<int64_t>(s); }
  float getFloat(const Slot& s) const { return load<float>(s); }
  double getDouble(const Slot& s) const { return load<double>(s); }
  status_bool_t getStatusBool(const Slot& s) const { return load<status_bool_t>(s); }
  status_int_t getStatusInt(const Slot& s) const { return load<status_int_t>(s); }
  status_float_t getStatusFloat(const Slot& s) const { return load<status_float_t>(s); }
  status_double_t getStatusDouble(const Slot& s) const { return load<status_double_t>(s); }
  buf_t* getBuf(const Slot& s) const { return reinterpret_cast<buf_t*>(slotData + s.offset); }

  bool setBool(const Slot& s, bool v) { return store<uint8_t>(s, v ? 1 : 0); }
  bool setByte(const Slot& s, uint8_t v) { return store(s, v); }
  bool setShort(const Slot& s, uint16_t v) { return store(s, v); }
  bool setInt(const Slot& s, int32_t v) { return store(s, v); }
  bool setLong(const Slot& s, int64_t v) { return store(s, v); }
  bool setFloat(const Slot& s, float v) { return store(s, v); }
  bool setDouble(const Slot& s, double v) { return store(s, v); }
  bool setStatusBool(const Slot& s, const status_bool_t& v) { return storeStatus(s, v); }
  bool setStatusInt(const Slot& s, const status_int_t& v) { return storeStatus(s, v); }
  bool setStatusFloat(const Slot& s, const status_float_t& v) { return storeStatus(s, v); }
  bool setStatusDouble(const Slot& s, const status_double_t& v) { return storeStatus(s, v); }
  // Text Buf: stores the text as Buf::copyFromStr would (cut to fit).
  bool setBufText(const Slot& s, const char* text);
  // Byte Buf: stores min(len, max) bytes.
  bool setBufBytes(const Slot& s, const uint8_t* bytes, int len);
  // Any Buf: copies the used bytes of `src` (cut to the slot's maximum).
  bool setBuf(const Slot& s, const buf_t* src) { return setBufBytes(s, src->data, src->used); }

  // ---- slot access by offset -----------------------------------------------
  // For the generated accessors of a class's own slots and for the scan's
  // links, which know the slot's id and offset in advance and never name
  // exeParam: they skip the generic accessors' lookups and checks. A store
  // notes the change (monitor, marks, mods pending) and returns whether it
  // stored; calling changed() is left to the caller. `Persistent` says
  // whether the slot is config or input (only such a slot's change can be
  // a modification). storeCarried* serve the links of the scan, which route
  // only into components whose type keeps the base's changed() and into
  // slots without a clamp.
  template <class T>
  T slotAt(uint16_t offset) const {
    T v;
    std::memcpy(&v, slotData + offset, sizeof v);
    return v;
  }
  template <bool Persistent, class T>
  bool storeAt(uint8_t slotId, uint16_t offset, const T& v) {
    if (!writeIfDifferent(offset, v)) return false;
    noteChangeAt<Persistent>(slotId);
    return true;
  }
  template <bool Persistent, class T>
  bool storeStatusAt(uint8_t slotId, uint16_t offset, const T& v) {
    if (!writeStatusIfDifferent(offset, v)) return false;
    noteChangeAt<Persistent>(slotId);
    return true;
  }
  // A link's target slot is marked linked, so a value a link carries is
  // never a modification of the application, and the change marks are read
  // only to find modifications (of config and input slots not linked):
  // a carried change leaves the marks alone.
  template <class T>
  void storeCarried(uint8_t slotId, uint16_t offset, const T& v) {
    if (writeIfDifferent(offset, v)) noteCarriedChange(slotId);
  }
  template <class T>
  void storeCarriedStatus(uint8_t slotId, uint16_t offset, const T& v) {
    if (writeStatusIfDifferent(offset, v)) noteCarriedChange(slotId);
  }
  void noteCarriedChange(uint8_t slotId) {
    flags.noteChange();
    if (covMonitor_ != nullptr) covMonitor_->changed(id, slotId);
  }
  template <bool Persistent>
  void noteChangeAt(uint8_t slotId) {
    flags.noteChange();
    if (covMonitor_ != nullptr) covMonitor_->changed(id, slotId);
    // A slot that is neither config nor input is never a modification,
    // the one thing the change marks are read for.
    if constexpr (Persistent) {
      if (flags.ownSlotChanged(slotId)) markModsPending();
    }
  }

  // Equal when ids and parent ids are equal (how lookups are compared
  // with NULL_COMP).
  bool operator==(const Component& o) const { return id == o.id && parentId == o.parentId; }
  bool isNull() const { return this == &NULL_COMP; }

  // ---- fields ------------------------------------------------------------
  uint16_t id = NO_ID;
  char name[NAME_SIZE] = {};
  uint16_t parentId = NO_ID;
  uint16_t firstChildId = NO_ID;
  uint16_t nextSiblingId = NO_ID;
  Link* linksIn = nullptr;   // links ending here, newest first
  uint8_t* slotData = nullptr;
  Flags flags;

 private:
  struct NullTag {};
  explicit Component(NullTag);

  template <class T>
  T load(const Slot& s) const {
    T v;
    std::memcpy(&v, slotData + s.offset, sizeof v);
    return v;
  }
  template <class T>
  bool store(const Slot& s, T v) {
    if (s.clampRange != nullptr) {
      const T* range = static_cast<const T*>(s.clampRange);
      if (v < range[0]) v = range[0];
      if (v > range[1]) v = range[1];
    }
    if (!writeIfDifferent(s.offset, v)) return false;
    slotChanged(s);
    return true;
  }
  template <class T>
  bool storeStatus(const Slot& s, const T& v) {
    if (!writeStatusIfDifferent(s.offset, v)) return false;
    slotChanged(s);
    return true;
  }
  // Store v at `offset` unless the stored value is the same (NaN equal to
  // NaN; for a status value, status and value); true when they stored.
  template <class T>
  bool writeIfDifferent(uint16_t offset, const T& v) {
    T old;
    std::memcpy(&old, slotData + offset, sizeof old);
    if (same(old, v)) return false;
    std::memcpy(slotData + offset, &v, sizeof v);
    return true;
  }
  template <class T>
  bool writeStatusIfDifferent(uint16_t offset, const T& v) {
    T old;
    std::memcpy(&old, slotData + offset, sizeof old);
    if (old.status == v.status && same(old.value, v.value)) return false;
    writeStatus(slotData + offset, v);
    return true;
  }

 protected:
  // Writes a status value with zeroed padding, so that the stored bytes
  // compare equal exactly when the values do.
  template <class T>
  static void writeStatus(uint8_t* at, const T& v) {
    uint8_t bytes[sizeof(T)] = {};
    bytes[offsetof(T, status)] = v.status;
    std::memcpy(bytes + offsetof(T, value), &v.value, sizeof v.value);
    std::memcpy(at, bytes, sizeof bytes);
  }


 private:
  template <class T>
  static bool same(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      return sameValue(a, b);
    } else {
      return a == b;
    }
  }

  // Set the App's mods-pending and execution-order-dirty flags.
  static void markModsPending();
  static void markOrderDirty();

  static CovMonitor* covMonitor_;
  const Type* typeRecord_ = &Type::NULL_TYPE;
};

}  // namespace core
