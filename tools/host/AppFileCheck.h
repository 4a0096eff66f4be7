// A check of an application file before it is sent to the engine, so that a
// file the engine would refuse is named with its fault: the JSON syntax
// (with line and column), the layout the engine's loader requires, the kits
// and types against the engine's catalog, the component tree (one App, id
// 0, at the root; ids unique and in range) and the links (both ends exist,
// their slots are the types' own, a target slot takes one link).
//
// The engine remains the judge: a file that passes may still be refused
// (a product or vendor of another platform, a store that is full).
#pragma once

#include <string>

#include "Catalog.h"

namespace vynctl {

// True when `text` passes; else false with one line naming the fault, e.g.
// "line 3, column 14: JSON syntax: a comma or '}' is missing after an
// object member" or "component 7 (Plant/pid): kit control.nope is not
// among the engine's kits". `catalog` may be nullptr: then only the syntax,
// the layout, the tree and the link texts are checked.
bool checkAppFile(const std::string& text, const host::Catalog* catalog, std::string& error);

}  // namespace vynctl
