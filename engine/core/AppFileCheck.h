// Checks an application file's text as loading it would, without touching
// the running application: used to refuse a file before it may replace
// "app.vyn".
//
// The checks are those of App::load: the JSON and its required keys, the
// version, product, vendor and kits, every component's kit and type, the
// one App at the root, ids that are not negative and not used twice, and
// links whose ends exist and whose target slot has one link at most; and,
// as starting it needs, a platform service.
// Engine thread only (it logs through the App log like a load).
#pragma once

#include <cstddef>

namespace core {

// 0 when `text` (NUL-terminated) would load; otherwise
// the Err code the load would fail with and, in `why` (whyLen bytes), what
// is wrong, naming the line and column or the component.
int checkAppFile(char* text, char* why, size_t whyLen);

}  // namespace core
