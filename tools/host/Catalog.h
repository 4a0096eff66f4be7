// The engine's type catalog as the host tools read it: every kit, every
// type that can be instantiated and each type's slots in slot-id order,
// with their value types, defaults, lengths and presentation facets.
//
// The engine serves the catalog as the file "&catalog.json" (zlib-
// compressed JSON, fetched by CatalogSource); a tool takes every kit, type
// and slot name from it, so it works with an engine of another version.
// Shape of the JSON (keys in this order):
//
//   { "catalogSchemaVersion": "1.0", "catalogMetaData": {...},
//     "kits": [ { "kitName": "core.sys", "checksum": 1193449747,
//                 "kitDisplayName": "Sys",
//                 "types": [ { "type": { "name": "App" }, "facets": {...},
//                              "slots": [ { "name": "meta", "slotType": "int",
//                                           "facets": { "config": true },
//                                           "default": 1 }, ... ] } ] } ],
//     "defaultApp": {...} }
//
// A slot's id is its index in "slots". "slotType" is one of void, bool,
// byte, short, int, long, float, double, statusBool, statusInt,
// statusFloat, statusDouble, string, buf (string and buf are value type
// 12; "length" is their capacity). An action has the facets "action" and
// "output"; its "slotType" is its argument's type.
//
// A Catalog is immutable once parsed; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct CatalogSlot {
  uint8_t id = 0;
  std::string name;
  std::string slotType;  // as the catalog names it ("statusFloat", "string", ...)
  uint8_t typeId = 0;    // the wire's value type id
  bool isText = false;   // a Buf slot holding text
  bool isAction = false;
  int length = -1;       // string and buf slots: the capacity in bytes
  std::string defaultJson;  // the default as JSON text; empty when there is none
  // Facets in catalog order: key and the value as JSON text.
  std::vector<std::pair<std::string, std::string>> facets;

  bool hasFacet(const std::string& key) const;
  // The facet's JSON text, or empty.
  std::string facet(const std::string& key) const;
};

struct CatalogType {
  std::string kit;
  std::string name;
  std::string qualified;  // "kit::name"
  std::vector<std::pair<std::string, std::string>> facets;
  std::vector<CatalogSlot> slots;

  // The slot with this id, or nullptr.
  const CatalogSlot* slot(uint8_t id) const;
  // The slot with this name, or nullptr.
  const CatalogSlot* findSlot(const std::string& name) const;
};

struct CatalogKit {
  std::string name;
  std::string displayName;
  uint32_t checksum = 0;
  std::vector<CatalogType> types;
};

// A kit as the engine names it: its name and checksum.
struct KitChecksum {
  std::string name;
  uint32_t checksum = 0;
};

// The name of a set of kits with their checksums (16 hex digits), in any
// order: Catalog::kitKey() of a catalog of exactly these kits.
std::string kitKeyOf(const std::vector<KitChecksum>& kits);

class Catalog final {
 public:
  // Parses the inflated JSON text. True, or false with a one-line reason;
  // a failed parse leaves the catalog empty.
  bool parse(const std::string& json, std::string& error);

  const std::vector<CatalogKit>& kits() const { return kits_; }
  // The kit of that name, or nullptr.
  const CatalogKit* findKit(const std::string& name) const;
  // The type named "kit::Type", or nullptr.
  const CatalogType* findType(const std::string& qualified) const;
  // A name for the set of kits and their checksums: equal for two engines
  // whose kits are the same (16 hex digits).
  std::string kitKey() const;

 private:
  std::vector<CatalogKit> kits_;
};

// The wire's value type id of a catalog "slotType", and whether it holds
// text; false for an unknown name.
bool slotTypeId(const std::string& slotType, uint8_t& typeId, bool& isText);

}  // namespace host
