// The run-time type registry: slots, types and kits.
//
// Every record here is static const data, generated from the kit
// definitions and constant-initialised, so it exists before any code runs
// and never changes. Lookups never return a null pointer: they return
// Slot::NULL_SLOT, Type::NULL_TYPE or Kit::NULL_KIT. Any thread may read.
#pragma once

#include <cstdint>

#include "core/Values.h"

namespace core {

class Component;
struct Kit;
struct Type;

// Slot flag bits.
constexpr uint8_t SLOT_FLAG_ACTION = 0x01;
constexpr uint8_t SLOT_FLAG_CONFIG = 0x02;
constexpr uint8_t SLOT_FLAG_STRING = 0x04;
constexpr uint8_t SLOT_FLAG_OPERATOR = 0x08;
constexpr uint8_t SLOT_FLAG_INPUT = 0x10;

// One property or action of a type. Shared by the declaring type and all
// its subtypes; compared by identity.
struct Slot {
  uint8_t id;                // index in the type's slot table
  const char* name;          // unique within the type
  uint8_t flags;             // SLOT_FLAG_*
  const Type* type;          // one of the 13 value types
  uint16_t length;           // maximum length of a Buf slot, else 0
  uint16_t offset;           // place of the value in the slot-data block
  const void* defaultValue;  // a value of the slot's type, or nullptr
  // For a numeric slot whose setter clamps: {lowest, highest}, two values of
  // the slot's type, which every store through the generic setters (host
  // writes, links, loads) also applies; else nullptr.
  const void* clampRange = nullptr;

  static const Slot NULL_SLOT;

  bool isAction() const { return flags & SLOT_FLAG_ACTION; }
  bool isConfig() const { return flags & SLOT_FLAG_CONFIG; }
  bool isString() const { return flags & SLOT_FLAG_STRING; }
  bool isInput() const { return flags & SLOT_FLAG_INPUT; }
  // The slot's value type id (0..12; 255 for the null slot).
  inline uint8_t typeId() const;
  bool isNull() const { return this == &NULL_SLOT; }

  // Property filter: '*' all, 'c' config, 'r' not config, 'C' config and
  // operator, 'R' operator but not config, 'I' input; actions never match.
  bool matchProp(char filter) const;

  bool operator==(const Slot& o) const { return this == &o; }
};

using Factory = Component* (*)();

// A component class or a value type.
struct Type {
  // Traits derived at build time from the class.
  static constexpr uint8_t TRAIT_EXECUTES = 0x01;  // overrides execute()
  static constexpr uint8_t TRAIT_WORKS = 0x02;     // a service overriding work()
  // The class keeps the component base's empty changed(): slot changes
  // need not call it. (Types made without the generator leave it clear.)
  static constexpr uint8_t TRAIT_NO_CHANGE_HOOK = 0x04;
  // execute() is a function of the component's slots alone (no time, no
  // private state that slots do not show): while no slot has changed since
  // it last ran, running it again would change nothing, so the scan skips
  // it. Declared per type in its kit definition.
  static constexpr uint8_t TRAIT_PURE = 0x08;
  // An application holds at most one component of this exact type (the
  // App, the standard services): adding or loading a second is refused.
  // Declared per type in its kit definition.
  static constexpr uint8_t TRAIT_SINGLETON = 0x10;

  uint8_t id;                // unique in its kit; index in the kit's type table
  const char* name;          // unique in its kit
  const Kit* kitPtr;         // owning kit
  const Type* base;          // NULL_TYPE for roots
  int size;                  // value width, or the memory one instance takes
  const Slot* const* slotTable;  // base's slots first, then its own
  int16_t slotDataSize;      // bytes of an instance's slot-data block
  uint8_t slotCountValue;
  Factory factory;           // nullptr for value types
  uint8_t traits;

  static const Type NULL_TYPE;

  const Kit& kit() const { return *kitPtr; }
  const Slot* const* slots() const { return slotTable; }
  int slotCount() const { return slotCountValue; }
  int slotSize() const { return slotDataSize; }

  // The slot with that index, or NULL_SLOT.
  const Slot& slot(int index) const {
    if (index < 0 || index >= slotCountValue) return Slot::NULL_SLOT;
    return *slotTable[index];
  }
  // The first slot with exactly that name (case-sensitive), or NULL_SLOT.
  const Slot& findSlot(const char* name) const;
  // True when this type or one of its bases equals `other`.
  bool is(const Type& other) const;
  bool isNull() const { return this == &NULL_TYPE; }
  bool executes() const { return traits & TRAIT_EXECUTES; }
  bool works() const { return traits & TRAIT_WORKS; }
  bool hasChangeHook() const { return !(traits & TRAIT_NO_CHANGE_HOOK); }
  bool pure() const { return traits & TRAIT_PURE; }
  bool singleton() const { return traits & TRAIT_SINGLETON; }

  // A new, initialised instance (factory then initSlotData), or nullptr
  // when the type has no factory or memory runs out. The caller owns it.
  Component* addComponentInstance() const;

  // Equal when the ids are equal and the kits are the same kit object.
  bool operator==(const Type& o) const { return id == o.id && kitPtr == o.kitPtr; }
};

// A kit: a named, checksummed group of types.
struct Kit {
  uint8_t id;  // 0 for every kit, 255 for NULL_KIT
  const char* name;
  uint32_t checksum;
  const Type* const* typeTable;  // in id order
  uint8_t typeCount;

  static const Kit NULL_KIT;

  // The type with that id, or NULL_TYPE.
  const Type& type(int id) const;
  // The type with exactly that name, or NULL_TYPE.
  const Type& findType(const char* name) const;
  bool isNull() const { return this == &NULL_KIT; }

  bool operator==(const Kit& o) const { return this == &o; }
};

inline uint8_t Slot::typeId() const { return type->id; }

// The thirteen value types, types 0..12 of "core.sys".
extern const Type VALUE_TYPES[VT_COUNT];

}  // namespace core
