/*
 * Defines the null kit, type and slot, and the lookups that return them when nothing matches.
 * Names are found by linear scans with exact comparison, subtype tests walk the base chain, and
 * new component instances come from the type's factory.
 */
#include "core/Type.h"

#include <cstring>

#include "core/Component.h"

namespace core {

constinit const Kit Kit::NULL_KIT{255, "NULL_KIT", 0xFFFFFFFFu, nullptr, 0};
// The null type is its own base, so a walk along base must stop at isNull(), not at a null
// pointer.
constinit const Type Type::NULL_TYPE{255, "NULL_TYPE", &Kit::NULL_KIT, &Type::NULL_TYPE, 0, nullptr, 0, 0, nullptr, 0};
constinit const Slot Slot::NULL_SLOT{255, "null", 0, &Type::NULL_TYPE, 0, 0, nullptr};

bool Slot::matchProp(char filter) const {
  if (flags & SLOT_FLAG_ACTION) return false;
  switch (filter) {
    case '*': return true;
    case 'c': return flags & SLOT_FLAG_CONFIG;
    case 'r': return !(flags & SLOT_FLAG_CONFIG);
    case 'C': return (flags & SLOT_FLAG_CONFIG) && (flags & SLOT_FLAG_OPERATOR);
    case 'R': return !(flags & SLOT_FLAG_CONFIG) && (flags & SLOT_FLAG_OPERATOR);
    case 'I': return flags & SLOT_FLAG_INPUT;
    default: return false;
  }
}

const Slot& Type::findSlot(const char* name) const {
  if (name == nullptr) return Slot::NULL_SLOT;
  for (int i = 0; i < slotCountValue; ++i) {
    if (std::strcmp(slotTable[i]->name, name) == 0) return *slotTable[i];
  }
  return Slot::NULL_SLOT;
}

bool Type::is(const Type& other) const {
  // The loop ends before comparing the null type, so is(NULL_TYPE) is false even for the null type
  // itself.
  for (const Type* t = this; !t->isNull(); t = t->base) {
    if (*t == other) return true;
  }
  return false;
}

Component* Type::addComponentInstance() const {
  if (factory == nullptr) return nullptr;
  Component* c = factory();
  if (c == nullptr) return nullptr;
  // An instance whose slot data cannot be set up is deleted here, so the caller gets a ready
  // component or nullptr.
  if (!c->initSlotData()) {
    delete c;
    return nullptr;
  }
  return c;
}

const Type& Kit::type(int id) const {
  if (id < 0 || id >= typeCount) return Type::NULL_TYPE;
  return *typeTable[id];
}

const Type& Kit::findType(const char* name) const {
  if (name == nullptr) return Type::NULL_TYPE;
  for (int i = 0; i < typeCount; ++i) {
    // A reserved id holds the null type, which no name finds.
    if (!typeTable[i]->isNull() && std::strcmp(typeTable[i]->name, name) == 0) return *typeTable[i];
  }
  return Type::NULL_TYPE;
}

}  // namespace core
