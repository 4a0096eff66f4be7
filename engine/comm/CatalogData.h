// The type catalog as the engine carries it: one zlib stream (RFC 1950) of
// the catalog's JSON text, served read-only by the memory file store as
// "&catalog.json". The engine never inflates or parses it.
#pragma once

#include "core/FileStore.h"

namespace core {

extern const unsigned char CATALOG_DATA[];
// Compressed length of CATALOG_DATA in bytes.
extern const int CATALOG_DATA_SIZE;
// Version of the catalog's layout; no engine code reads it.
inline constexpr int CATALOG_FORMAT = 1;

// The catalog as the memory file store's file "&catalog.json".
inline MemFile catalogFile() { return {"&catalog.json", CATALOG_DATA, CATALOG_DATA_SIZE}; }

}  // namespace core
