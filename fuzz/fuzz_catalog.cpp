// The host tools' reader of the engine's type catalog: the bytes the engine
// serves as "&catalog.json" are inflated and parsed. Any input, compressed
// (starting with a zlib header) or plain JSON, must never crash or overrun;
// a catalog that parses has every slot at its own id, value types the wire
// knows and a 16-digit kit key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Catalog.h"
#include "CatalogSource.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string json;
  std::string error;
  if (size >= 2 && data[0] == 0x78) {
    if (!host::inflateCatalog(std::vector<uint8_t>(data, data + size), json, error)) return 0;
  } else {
    json.assign(reinterpret_cast<const char*>(data), size);
  }
  host::Catalog catalog;
  if (!catalog.parse(json, error)) {
    check(catalog.kits().empty() && !error.empty());
    return 0;
  }
  check(catalog.kitKey().size() == 16);
  for (const host::CatalogKit& k : catalog.kits()) {
    for (const host::CatalogType& t : k.types) {
      check(catalog.findType(t.qualified) != nullptr);
      check(t.slots.size() <= 255);
      for (size_t i = 0; i < t.slots.size(); ++i) {
        check(t.slots[i].id == i && t.slot(static_cast<uint8_t>(i)) == &t.slots[i]);
        check(t.slots[i].typeId <= 12);
      }
    }
  }
  return 0;
}
