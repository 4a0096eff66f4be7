// vynctl types and describe: the kits, types and slots of the engine's
// type catalog.
#include <cstdio>

#include "CtlRunner.h"
#include "KitDocs.h"
#include "ValueText.h"

namespace vynctl::detail {

namespace {

// The facets shown as a slot's flags, in this order.
constexpr const char* FLAG_FACETS[] = {"config", "input", "output", "readonly", "action", "operator",
                                       "summary", "hidden", "confirmRequired"};
// The facets shown as name=value after the flags.
constexpr const char* VALUE_FACETS[] = {"unit", "min", "max", "precision", "enumList", "trueText", "falseText",
                                        "defaultParam"};

// A facet's JSON text as a person reads it: strings without their quotes.
std::string plain(const std::string& json) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one. Only the outer pair goes, so "kPa" in quotes becomes kPa, a number such as 10 passes
  // unchanged, and escape sequences inside a string stay as they are.
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') return json.substr(1, json.size() - 2);
  return json;
}

// Each facet's value is already JSON text, so it goes in raw; adding it as a string would quote it
// a second time.
std::string facetsJson(const std::vector<std::pair<std::string, std::string>>& facets) {
  JsonObject j;
  for (const auto& f : facets) j.raw(f.first.c_str(), f.second);
  return j.text();
}

}  // namespace

// Returns 0 with `catalog` set, or else the exit code of a failure already reported, which the
// caller passes on at once. The catalog stays with `catalog_`, so callers only borrow the pointer.
int Runner::needCatalog(const host::Catalog*& catalog) {
  host::Outcome o;
  std::string error;
  catalog = catalog_.get(o, error);
  if (catalog != nullptr) return 0;
  // A missing catalog has two causes. Either the outcome records a failed transfer, or the outcome
  // is clean and `error` alone says why there is no catalog.
  if (o.result != host::Result::OK || o.error != 0) {
    return failed(o, "the type catalog's transfer",
                  {{core::MsgErr::ILLEGAL_FILE, "this engine serves no type catalog"},
                   {core::MsgErr::CAN_NOT_OPEN_FILE, "the engine cannot open its type catalog"}});
  }
  return fail(EXIT_CONNECTION, "BAD_CATALOG", error);
}

int Runner::types() {
  const host::Catalog* catalog;
  if (int r = needCatalog(catalog)) return r;
  std::vector<const host::CatalogKit*> kits;
  for (const host::CatalogKit& k : catalog->kits()) {
    // An empty kit argument selects every kit. The list holds pointers into the catalog, not
    // copies.
    if (args_.kit.empty() || k.name == args_.kit) kits.push_back(&k);
  }
  if (kits.empty()) {
    return fail(EXIT_USAGE, "UNKNOWN_KIT", "the engine has no kit " + args_.kit + " (vynctl types lists its kits)");
  }
  if (args_.json) {
    std::string list = "[";
    for (const host::CatalogKit* k : kits) {
      std::string names = "[";
      // The text starts as "[", so a size above 1 means an element is already there and a comma
      // must come first. The closing bracket is added when the list is handed over.
      for (const host::CatalogType& t : k->types) names += (names.size() > 1 ? "," : "") + jsonString(t.name);
      JsonObject j;
      j.str("kit", k->name).str("displayName", k->displayName).num("checksum", k->checksum);
      j.raw("types", names + "]");
      list += (list.size() > 1 ? "," : "") + j.text();
    }
    JsonObject j;
    j.str("command", "types").raw("kits", list + "]");
    out_ << j.text() << "\n";
    return EXIT_OK;
  }
  for (const host::CatalogKit* k : kits) {
    out_ << k->name << " (" << k->displayName << ")\n";
    for (const host::CatalogType& t : k->types) out_ << "  " << t.qualified << "\n";
  }
  return EXIT_OK;
}

int Runner::describe() {
  const host::Catalog* catalog;
  if (int r = needCatalog(catalog)) return r;
  const host::CatalogType* type = catalog->findType(args_.typeName);
  if (type == nullptr) {
    // Splits the name only to word the error: core.sys::Nope gives kit core.sys and type Nope, and
    // the kit lookup then decides which of the two is reported as unknown.
    const size_t sep = args_.typeName.find("::");
    const std::string kit = args_.typeName.substr(0, sep);
    return fail(EXIT_USAGE, "UNKNOWN_TYPE",
                catalog->findKit(kit) == nullptr
                    ? "the engine has no kit " + kit + " (vynctl types lists its kits)"
                    : "kit " + kit + " has no type " + args_.typeName.substr(sep + 2) + " (vynctl types " + kit +
                          " lists them)");
  }
  if (args_.json) {
    std::string slots = "[";
    for (const host::CatalogSlot& s : type->slots) {
      JsonObject j;
      j.num("id", s.id).str("name", s.name).str("slotType", s.slotType).str("valueType", typeIdName(s.typeId));
      // A negative length means the slot has none; the key is then left out, as are an empty
      // default and an empty doc.
      if (s.length >= 0) j.num("length", s.length);
      if (!s.defaultJson.empty()) j.raw("default", s.defaultJson);
      j.raw("facets", facetsJson(s.facets));
      const std::string doc = kitDoc(type->qualified, s.name);
      if (!doc.empty()) j.str("doc", doc);
      slots += (slots.size() > 1 ? "," : "") + j.text();
    }
    JsonObject j;
    j.str("command", "describe").str("type", type->qualified).raw("facets", facetsJson(type->facets));
    const std::string doc = kitDoc(type->qualified);
    if (!doc.empty()) j.str("doc", doc);
    j.raw("slots", slots + "]");
    out_ << j.text() << "\n";
    return EXIT_OK;
  }
  out_ << type->qualified;
  // A facet that is true prints as its bare name, any other as name=value.
  for (const auto& f : type->facets) out_ << " " << f.first << (f.second == "true" ? "" : "=" + plain(f.second));
  out_ << "\n";
  // Taken before the loop because the loop's own `type` string hides the catalog pointer.
  const std::string qualified = type->qualified;
  const std::string typeDoc = kitDoc(qualified);
  if (!typeDoc.empty()) out_ << "  " << typeDoc << "\n";
  for (const host::CatalogSlot& s : type->slots) {
    std::string type = s.slotType;
    if (s.length >= 0) type += "[" + std::to_string(s.length) + "]";
    char head[96];
    // The widths are minimums: a longer name or type pushes the rest of its line to the right, and
    // snprintf cuts the head at 95 characters.
    std::snprintf(head, sizeof head, "  %3d %-20s %-14s", s.id, s.name.c_str(), type.c_str());
    std::string line = head;
    for (const char* f : FLAG_FACETS) {
      // A flag whose facet is false prints nothing, just like one that is absent.
      if (s.facet(f) == "true") line += std::string(" ") + f;
    }
    // The default keeps its JSON quotes, unlike the facets below, so an empty string still shows
    // as "".
    if (!s.defaultJson.empty()) line += " default=" + s.defaultJson;
    for (const char* f : VALUE_FACETS) {
      const std::string v = s.facet(f);
      if (!v.empty()) line += std::string(" ") + f + "=" + plain(v);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out_ << line << "\n";
    // What the slot is for, under its name.
    const std::string doc = kitDoc(qualified, s.name);
    if (!doc.empty()) out_ << "        " << doc << "\n";
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
