/*
 * Turns the catalog's JSON into plain kits, types and slots and answers lookups by name or id.
 * Catalog::parse() builds the whole list aside and puts it in place only once every entry has
 * passed, with the small JSON helpers giving nullptr for a missing or mistyped member. Lookups are
 * linear searches that return pointers into the catalog's own vectors, so these pointers end with
 * the catalog or its next parse(). kitKey() condenses the kits' names and checksums into a short
 * text.
 */
#include "Catalog.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

struct SlotTypeName {
  const char* name;
  uint8_t typeId;
  bool isText;
};
// The names are unique but the ids are not: "string" and "buf" share 12 and only isText tells them
// apart, so the table is searched by name.
constexpr SlotTypeName SLOT_TYPES[] = {
    {"void", 0, false},         {"bool", 1, false},        {"byte", 2, false},        {"short", 3, false},
    {"int", 4, false},          {"long", 5, false},        {"float", 6, false},       {"double", 7, false},
    {"statusBool", 8, false},   {"statusInt", 9, false},   {"statusFloat", 10, false}, {"statusDouble", 11, false},
    {"string", 12, true},       {"buf", 12, false},
};

// Strings keep their quotes and escapes, so the text of any value has at least one character; an
// empty string gives two quotes.
std::string jsonText(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

// `obj` must be an object, as FindMember() requires. parse() calls this only after a named member
// was found in the same value. Absent or mistyped facets give an empty list.
std::vector<std::pair<std::string, std::string>> facetsOf(const rapidjson::Value& obj) {
  std::vector<std::pair<std::string, std::string>> out;
  auto f = obj.FindMember("facets");
  if (f == obj.MemberEnd() || !f->value.IsObject()) return out;
  for (const auto& m : f->value.GetObject()) out.emplace_back(m.name.GetString(), jsonText(m.value));
  return out;
}

// Accepts any kind of value, so parse() can ask for members of entries it has not checked;
// whatever is not an object has none.
const rapidjson::Value* member(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto m = obj.FindMember(key);
  return m == obj.MemberEnd() ? nullptr : &m->value;
}

const char* stringMember(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = member(obj, key);
  return v != nullptr && v->IsString() ? v->GetString() : nullptr;
}

// The first match wins if a key is repeated.
std::string facetOf(const std::vector<std::pair<std::string, std::string>>& facets, const std::string& key) {
  for (const auto& f : facets) {
    if (f.first == key) return f.second;
  }
  return "";
}

}  // namespace

// On an unknown name both outputs keep their values.
bool slotTypeId(const std::string& slotType, uint8_t& typeId, bool& isText) {
  for (const SlotTypeName& t : SLOT_TYPES) {
    if (slotType == t.name) {
      typeId = t.typeId;
      isText = t.isText;
      return true;
    }
  }
  return false;
}

// Tests presence, not truth: a facet whose value is false has the text "false" and still counts.
// This works because jsonText() gives no empty text for a value.
bool CatalogSlot::hasFacet(const std::string& key) const { return !facet(key).empty(); }
std::string CatalogSlot::facet(const std::string& key) const { return facetOf(facets, key); }

// Indexing by id is right because parse() gives each slot its position in the list as its id.
const CatalogSlot* CatalogType::slot(uint8_t id) const { return id < slots.size() ? &slots[id] : nullptr; }

const CatalogSlot* CatalogType::findSlot(const std::string& n) const {
  for (const CatalogSlot& s : slots) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

// Clearing first is what leaves the catalog empty after a failure. It also ends every pointer
// handed out earlier, even when the new parse fails.
bool Catalog::parse(const std::string& json, std::string& error) {
  kits_.clear();
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError()) {
    error = std::string("the catalog is not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) +
            " at offset " + std::to_string(doc.GetErrorOffset());
    return false;
  }
  const rapidjson::Value* kits = member(doc, "kits");
  if (kits == nullptr || !kits->IsArray()) {
    error = "the catalog has no \"kits\" list";
    return false;
  }
  std::vector<CatalogKit> out;
  for (const rapidjson::Value& k : kits->GetArray()) {
    CatalogKit kit;
    const char* name = stringMember(k, "kitName");
    const rapidjson::Value* checksum = member(k, "checksum");
    const rapidjson::Value* types = member(k, "types");
    if (name == nullptr || checksum == nullptr || !checksum->IsUint() || types == nullptr || !types->IsArray()) {
      error = "a kit of the catalog lacks its name, checksum or types";
      return false;
    }
    // "kit::Type" must split back into its kit and type, so neither name
    // may hold a ':'.
    if (name[0] == '\0' || std::strchr(name, ':') != nullptr) {
      error = "a kit of the catalog has an empty name or one holding ':'";
      return false;
    }
    kit.name = name;
    kit.checksum = checksum->GetUint();
    if (const char* display = stringMember(k, "kitDisplayName")) kit.displayName = display;
    for (const rapidjson::Value& t : types->GetArray()) {
      CatalogType type;
      const rapidjson::Value* head = member(t, "type");
      const char* typeName = head != nullptr ? stringMember(*head, "name") : nullptr;
      const rapidjson::Value* slots = member(t, "slots");
      // At most 255 slots, so the ids run from 0 to 254 and fit the uint8_t they are cast to
      // below.
      if (typeName == nullptr || slots == nullptr || !slots->IsArray() || slots->Size() > 255) {
        error = "a type of kit " + kit.name + " lacks its name or slots";
        return false;
      }
      if (typeName[0] == '\0' || std::strchr(typeName, ':') != nullptr) {
        error = "a type of kit " + kit.name + " has an empty name or one holding ':'";
        return false;
      }
      type.kit = kit.name;
      type.name = typeName;
      type.qualified = kit.name + "::" + type.name;
      type.facets = facetsOf(t);
      for (const rapidjson::Value& s : slots->GetArray()) {
        CatalogSlot slot;
        const char* slotName = stringMember(s, "name");
        const char* slotType = stringMember(s, "slotType");
        if (slotName == nullptr || slotType == nullptr || !slotTypeId(slotType, slot.typeId, slot.isText)) {
          error = "a slot of " + type.qualified + " lacks its name or has an unknown slotType";
          return false;
        }
        // Taken before the push_back, so the size is the index this slot is about to get: 0 for
        // the first.
        slot.id = static_cast<uint8_t>(type.slots.size());
        slot.name = slotName;
        slot.slotType = slotType;
        slot.facets = facetsOf(s);
        slot.isAction = slot.hasFacet("action");
        if (const rapidjson::Value* d = member(s, "default")) slot.defaultJson = jsonText(*d);
        // Without an integer "length" the slot keeps its initial -1.
        if (const rapidjson::Value* len = member(s, "length"); len != nullptr && len->IsInt()) {
          slot.length = len->GetInt();
        }
        type.slots.push_back(std::move(slot));
      }
      kit.types.push_back(std::move(type));
    }
    out.push_back(std::move(kit));
  }
  kits_ = std::move(out);
  return true;
}

const CatalogKit* Catalog::findKit(const std::string& name) const {
  for (const CatalogKit& k : kits_) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const CatalogType* Catalog::findType(const std::string& qualified) const {
  // Splits at the first "::": in "core.sys::App" it is at 8, so the kit is the first 8 characters
  // and the type starts at 10. A name without "::" finds nothing.
  const size_t sep = qualified.find("::");
  if (sep == std::string::npos) return nullptr;
  const CatalogKit* kit = findKit(qualified.substr(0, sep));
  if (kit == nullptr) return nullptr;
  const std::string name = qualified.substr(sep + 2);
  for (const CatalogType& t : kit->types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string Catalog::kitKey() const {
  std::vector<KitChecksum> kits;
  for (const CatalogKit& k : kits_) kits.push_back({k.name, k.checksum});
  return kitKeyOf(kits);
}

// Each kit becomes a text such as "core.sys=1193449747;", and sorting these makes the key
// independent of the order given. The ';' keeps one kit's checksum apart from the next kit's name.
std::string kitKeyOf(const std::vector<KitChecksum>& kits) {
  std::vector<std::string> parts;
  for (const KitChecksum& k : kits) parts.push_back(k.name + "=" + std::to_string(k.checksum) + ";");
  std::sort(parts.begin(), parts.end());
  // FNV-1a, 64 bits: a file name, not a security measure.
  uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string& p : parts) {
    // Unsigned, because a negative char would be sign-extended and flip the upper bits of the hash
    // as well.
    for (unsigned char c : p) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  }
  // Sixteen digits and the terminating zero; the format pads with leading zeros, so the length is
  // constant. An empty list of kits gives the starting value, "cbf29ce484222325".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace host
