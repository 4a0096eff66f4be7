// What each type and slot of the kits is for: one line each, in our own
// words, from the kit definitions (their "doc" texts). The table is
// generated at build time (KitDocs_auto.cpp) and lives on the host side
// only; the catalog the engine serves carries no descriptions. A type or
// slot that an engine of another version has and this table lacks simply
// has no description.
#pragma once

#include <string>

namespace vynctl {

struct KitDoc {
  const char* type;  // "kit::Type"
  const char* slot;  // the slot's name, "" for the type itself
  const char* text;
};

// Sorted by type, then slot name.
extern const KitDoc KIT_DOCS[];
extern const int KIT_DOCS_COUNT;

// The description of the type ("kit::Type") or, with a slot name, of its
// slot; "" when there is none.
std::string kitDoc(const std::string& type, const std::string& slot = "");

}  // namespace vynctl
