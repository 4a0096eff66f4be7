// A test component with one slot of every value type (and a byte Buf and a
// text Buf), built on hand-made registry records so that the component base
// can be exercised for each type without adding a type to a real kit.
#pragma once

#include <cstdint>

#include "core/Component.h"
#include "core/Type.h"

namespace testing_support {

struct AllTypesSlots {
  enum : uint8_t {
    META,
    EXE_PARAM,
    B,
    BY,
    SH,
    I,
    L,
    F,
    D,
    SB,
    SI,
    SF,
    SD,
    TEXT,
    BYTES,
    IN_D,
    ACT,
    COUNT
  };
};

extern const core::Type ALL_TYPES_TYPE;
const core::Slot& allTypesSlot(int id);

class AllTypesComponent final : public core::Component {
 public:
  const core::Type& type() const override { return ALL_TYPES_TYPE; }
  void changed(const core::Slot& s) override {
    ++changes;
    lastChanged = s.id;
  }
  static core::Component* create() { return new AllTypesComponent(); }

  int changes = 0;
  int lastChanged = -1;
};

}  // namespace testing_support
