// vynctl's check of an application file before a push, against the
// engine's own catalog and against none, and the enumeration lists and
// status names of the shared slot texts: any input must never crash,
// overrun or recurse without bound; a refusal always names its fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppFileCheck.h"
#include "Catalog.h"
#include "CatalogSource.h"
#include "SlotText.h"
#include "comm/CatalogData.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const host::Catalog& engineCatalog() {
  static const host::Catalog catalog = [] {
    host::Catalog c;
    std::string json, error;
    check(host::inflateCatalog(std::vector<uint8_t>(core::CATALOG_DATA, core::CATALOG_DATA + core::CATALOG_DATA_SIZE),
                               json, error));
    check(c.parse(json, error));
    return c;
  }();
  return catalog;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!vynctl::checkAppFile(text, &engineCatalog(), error)) check(!error.empty());
  error.clear();
  if (!vynctl::checkAppFile(text, nullptr, error)) check(!error.empty());

  vynctl::EnumRange range;
  if (vynctl::parseEnumRange(text, range)) {
    check(!range.empty());
    for (const vynctl::EnumEntry& e : range) check(!e.name.empty() && vynctl::findEnumName(range, e.name) != nullptr);
  } else {
    check(range.empty());
  }
  uint8_t bits = 0;
  error.clear();
  if (!vynctl::parseStatus(text, bits, error)) check(!error.empty());
  return 0;
}
