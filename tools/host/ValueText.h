// Slot values as vynctl prints and accepts them.
//
// Printed forms: bool true/false; integers in decimal (short and byte
// unsigned, as the engine stores them); float and double in the shortest
// form that reads back to the same value, "nan", "inf", "-inf"; text Buf
// slots as their text (a trailing NUL is not shown), other Buf slots as
// lower-case hex. A status value is followed by its status bits in braces:
// "21.5 {ok}", "0 {fault,stale}"; unnamed bits appear in hex ("0x08").
//
// Status bits: 0x01 disabled, 0x02 fault, 0x04 down, 0x10 stale,
// 0x20 overridden, 0x40 null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostProtocol.h"

namespace vynctl {

// The names of the set status bits in bit order; unnamed bits in hex.
std::vector<std::string> statusNames(uint8_t status);
// "ok" for 0, else statusNames joined by ','.
std::string statusText(uint8_t status);

// The value alone (no status). `isText`: the slot holds text.
std::string valueText(const host::Value& v, bool isText);
// The value, and for status types " {status}".
std::string displayText(const host::Value& v, bool isText);
// A JSON fragment for the value: a number, true/false, a string; floats
// that are not finite are the strings "nan", "inf", "-inf".
std::string jsonValue(const host::Value& v, bool isText);
// `s` as a JSON string literal, quotes included, in UTF-8 (written by
// rapidjson). Bytes that are not well-formed UTF-8 are taken as the code
// points of their values (0xE9 is "é"), so the output is always valid.
std::string jsonString(const std::string& s);
// `s` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by the character of the same code point.
std::string validUtf8(const std::string& s);

// Parses `text` as a value of value type `typeId` for a slot (`isText`:
// a text Buf slot, whose text is sent with its terminating NUL). `status`
// (0..255, or -1 for none) is the status byte of a status type; it is
// refused for other types. True, or false with a one-line reason.
bool parseValue(const std::string& text, uint8_t typeId, bool isText, int status, host::Value& out,
                std::string& error);

// The value type's name ("int", "status_float", ...), or its number.
std::string typeIdName(uint8_t typeId);

}  // namespace vynctl
