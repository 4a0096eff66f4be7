// Slot values as a person reads and types them, from what the engine's
// catalog says of the slot: status bits by name, enumerations by name,
// numbers with the slot's precision and unit, and whether the slot is one
// the host may write. Shared by vynctl, vynweb and vynbridge; the plain
// value texts are ValueText.h's.
//
// Shown forms (slotText):
//   an enumerated integer   "voltageIn (0)"; a value the range does not name: "7"
//   a status int slot       "down,stale (20)" (int slots the catalog marks as
//                           holding status bits), "ok (0)"
//   a bool with texts       "reverse (true)"
//   a float or double       in the slot's precision: "18.000"; not finite as "nan"
//   a unit                  after the number: "50 ms", "21.50 °C"
//   a status value          the above, then " {status}" as displayText does
//
// Enumerations come from the slot's "enumList" facet: an inline list
// "{name=value,...}", "::slot" naming a text slot of the same component
// whose value holds the list, or "|kind:Name", one of the host's own
// enumerations (log levels, months, week days). A list in a text slot is
// "name=value" items or bare names separated by commas, optionally in
// braces; a bare name takes the value after the one before it (the first 0):
// "off,heat,cool" is off=0, heat=1, cool=2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Catalog.h"
#include "HostProtocol.h"

namespace vynctl {

// ---- status bits ----------------------------------------------------------

// A status byte from "null", "fault,down", "ok" (0), a decimal or 0x-hex
// byte, or names and numbers mixed ("fault,0x08"). True, or false with a
// one-line reason naming the known names.
bool parseStatus(const std::string& text, uint8_t& out, std::string& error);
// "disabled (0x01), fault (0x02), down (0x04), stale (0x10), overridden (0x20),
// null (0x40)": the names parseStatus takes, for help texts.
std::string statusNameList();
// Whether the slot is an int that holds status bits (the catalog's host type
// "vyn:VynStatus").
bool holdsStatusBits(const host::CatalogSlot& slot);

// ---- enumerations -----------------------------------------------------------

struct EnumEntry {
  std::string name;
  int64_t value = 0;
};
using EnumRange = std::vector<EnumEntry>;

// Parses a list as described above; false (and `out` empty) for a text that
// is not one, such as an empty text or an item without a name.
bool parseEnumRange(const std::string& text, EnumRange& out);
// The name of the slot of the same component whose text holds this slot's
// enumeration ("enumRange" for "::enumRange"), or "" when it has none there.
std::string enumRangeSlot(const host::CatalogSlot& slot);
// The slot's enumeration: from its inline list or the host's own
// enumerations, or, for "::slot", parsed from `referencedText` (the value of
// that slot; nullptr when it is not known). False when the slot has none.
bool slotEnumRange(const host::CatalogSlot& slot, const std::string* referencedText, EnumRange& out);
// The entry of that name (exact, else ignoring case), or nullptr.
const EnumEntry* findEnumName(const EnumRange& range, const std::string& name);
// The first entry of that value, or nullptr.
const EnumEntry* findEnumValue(const EnumRange& range, int64_t value);
// "voltageIn (0), resistanceIn (2)".
std::string enumRangeText(const EnumRange& range);

// ---- what the host may write ------------------------------------------------

// True for a property the component sets itself or that the catalog marks as
// not for writing: "readonly", or "output" on a slot that is not also an
// input. Actions are not properties: false.
bool isReadOnlySlot(const host::CatalogSlot& slot);
// Why: "an output" / "read-only" (only meaningful when isReadOnlySlot).
std::string readOnlyWhy(const host::CatalogSlot& slot);

// ---- shown and typed values ---------------------------------------------------

// The unit as shown after a number ("millisecond" is "ms", "celsius" "°C"),
// or the catalog's text for one this does not know; "" for none.
std::string unitSymbol(const std::string& unit);

// The value as a person reads it (see above). `slot` may be nullptr (then
// displayText); `range` is the slot's enumeration or nullptr. `raw`: the
// value in full, as displayText shows it, without names, precision or unit.
std::string slotText(const host::Value& v, const host::CatalogSlot* slot, const EnumRange* range, bool raw);
// The enumeration's or the status bits' name for an integer value, as
// slotText puts it before the number; "" when none applies.
std::string valueName(const host::Value& v, const host::CatalogSlot* slot, const EnumRange* range);

// Parses a value the person typed for `slot`: as parseValue does, and also an
// enumeration name of `range` for an integer slot, the slot's trueText or
// falseText for a bool, and a number followed by the slot's unit symbol.
// `status` as parseValue. True, or false with a one-line reason (for an
// unknown name it lists the names).
bool parseSlotValue(const std::string& text, const host::CatalogSlot& slot, const EnumRange* range, int status,
                    host::Value& out, std::string& error);

}  // namespace vynctl
