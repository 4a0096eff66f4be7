// vynengine: for now the engine's main job is to show its type registry,
// the kits, types and slot tables it was built with.
#include <cstdio>
#include <cstring>

#include "Kits_auto.h"
#include "core/Type.h"

namespace {

const char* valueTypeName(const core::Slot& s) {
  if (s.typeId() == core::VT_BUF) return s.isString() ? "string" : "buf";
  return s.type->name;
}

void printFlags(uint8_t f) {
  static const struct {
    uint8_t bit;
    const char* word;
  } kWords[] = {{core::SLOT_FLAG_ACTION, "action"},
                {core::SLOT_FLAG_CONFIG, "config"},
                {core::SLOT_FLAG_OPERATOR, "operator"},
                {core::SLOT_FLAG_INPUT, "input"}};
  for (const auto& w : kWords) {
    if (f & w.bit) std::printf(" %s", w.word);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("VYN Framework: %s  Platform %s\n", "0.0.26", "4.15.0.1");
  std::printf("\nbuildDate: %s %s\n", __DATE__, __TIME__);
  const bool slots = !(argc > 1 && std::strcmp(argv[1], "--kits") == 0);
  for (int k = 0; k < core::NUM_KITS; ++k) {
    const core::Kit& kit = *core::KITS[k];
    std::printf("\nkit %2d %-20s checksum %10u  %d types\n", k, kit.name, kit.checksum, kit.typeCount);
    if (!slots) continue;
    for (int t = 0; t < kit.typeCount; ++t) {
      const core::Type& type = kit.type(t);
      if (type.factory == nullptr) {
        std::printf("  %3d %s (value, %d bytes)\n", type.id, type.name, type.size);
        continue;
      }
      std::printf("  %3d %s : %s  (%d slots, slot data %d bytes, instance %d bytes)\n", type.id, type.name,
                  type.base->name, type.slotCount(), type.slotSize(), type.size);
      for (int i = 0; i < type.slotCount(); ++i) {
        const core::Slot& s = type.slot(i);
        std::printf("      %3d %-20s %-13s", s.id, s.name, valueTypeName(s));
        if (s.length) std::printf(" len %-4d", s.length);
        printFlags(s.flags);
        std::printf("\n");
      }
    }
  }
  return 0;
}
