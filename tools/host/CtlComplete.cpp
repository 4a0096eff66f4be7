// vynctl __complete: what the shell's completion offers, one per line.
//
//   comp <prefix>          child paths under the prefix's parent ("Serv" ->
//                          "Service", "Service/Pl" -> "Service/PlatformService")
//   slot <comp> <prefix>   the slot names of that component's type
//   type <prefix>          qualified type names (kit::Type)
//   kit <prefix>           kit names
//
// Slot, type and kit names come from the catalog last fetched from the
// device (kept on disk) and from the engine only when there is none, so a
// key press costs no file transfer. Nothing is printed on failure.
#include "CtlRunner.h"

namespace vynctl::detail {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

const host::Catalog* Runner::completionCatalog(host::Catalog& cached) {
  if (host::CatalogSource::loadCached(args_.cacheDir, args_.device, cached)) return &cached;
  host::Outcome o;
  std::string error;
  return catalog_.get(o, error);
}

int Runner::complete() {
  const std::vector<std::string>& w = args_.words;
  const std::string& what = w[0];
  const std::string& prefix = w.back();
  std::vector<std::string> found;
  if (what == "comp" && w.size() == 2) {
    const size_t slash = prefix.rfind('/');
    const std::string parentText = slash == std::string::npos ? "" : prefix.substr(0, slash);
    uint16_t parent = host::EngineCalls::APP_ID;
    if (!parentText.empty() && parentText != "/") {
      CompRef ref;
      std::string error;
      if (!parseCompRef(parentText, ref, error)) return EXIT_USAGE;
      if (!ref.byId && !calls_.componentId(ref.wirePath, parent).ok()) return EXIT_ERROR_REPLY;
      if (ref.byId) parent = ref.id;
    }
    std::vector<uint16_t> children;
    if (!calls_.children(parent, children).ok()) return EXIT_ERROR_REPLY;
    const std::string head = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
    for (uint16_t child : children) {
      std::string name;
      if (!calls_.name(child, name).ok()) continue;
      const std::string path = head + name;
      if (startsWith(path, prefix)) found.push_back(path);
    }
  } else if (what == "slot" && w.size() == 3) {
    CompRef ref;
    std::string error;
    if (!parseCompRef(w[1], ref, error)) return EXIT_USAGE;
    uint16_t id = ref.id;
    if (!ref.byId && !calls_.componentId(ref.wirePath, id).ok()) return EXIT_ERROR_REPLY;
    std::string typeName;
    if (!calls_.typeName(id, typeName).ok()) return EXIT_ERROR_REPLY;
    host::Catalog cached;
    const host::Catalog* catalog = completionCatalog(cached);
    const host::CatalogType* type = catalog != nullptr ? catalog->findType(typeName) : nullptr;
    if (type == nullptr) return EXIT_USAGE;
    for (const host::CatalogSlot& s : type->slots) {
      if (startsWith(s.name, prefix)) found.push_back(s.name);
    }
  } else if ((what == "type" || what == "kit") && w.size() == 2) {
    host::Catalog cached;
    const host::Catalog* catalog = completionCatalog(cached);
    if (catalog == nullptr) return EXIT_CONNECTION;
    for (const host::CatalogKit& k : catalog->kits()) {
      if (what == "kit" && startsWith(k.name, prefix)) found.push_back(k.name);
      if (what != "type") continue;
      for (const host::CatalogType& t : k.types) {
        if (startsWith(t.qualified, prefix)) found.push_back(t.qualified);
      }
    }
  } else {
    return EXIT_USAGE;
  }
  for (const std::string& f : found) out_ << f << "\n";
  return EXIT_OK;
}

}  // namespace vynctl::detail
