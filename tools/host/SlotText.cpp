#include "SlotText.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <rapidjson/document.h>

#include "ValueText.h"

namespace vynctl {

namespace {

struct StatusName {
  uint8_t bit;
  const char* name;
};
constexpr StatusName STATUS_NAMES[] = {
    {0x01, "disabled"}, {0x02, "fault"}, {0x04, "down"}, {0x10, "stale"}, {0x20, "overridden"}, {0x40, "null"},
};

struct HostEnum {
  const char* facet;
  const char* list;
};
// The host's own enumerations that slots refer to by "|kind:Name".
constexpr HostEnum HOST_ENUMS[] = {
    {"|vyn:VynLogLevelEnum", "none,error,warning,message,trace"},
    {"|brel:Month", "january,february,march,april,may,june,july,august,september,october,november,december"},
    {"|brel:Weekday", "sunday,monday,tuesday,wednesday,thursday,friday,saturday"},
};

struct Unit {
  const char* name;
  const char* symbol;
};
constexpr Unit UNITS[] = {
    {"millisecond", "ms"}, {"second", "s"},          {"minute", "min"},        {"nanosecond", "ns"},
    {"per second", "/s"},  {"per minute", "/min"},   {"celsius", "\xC2\xB0" "C"}, {"fahrenheit", "\xC2\xB0" "F"},
    {"percent", "%"},      {"hour", "h"},
};

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// A facet's JSON text as its value: a string without quotes and escapes,
// anything else as it stands.
std::string facetText(const host::CatalogSlot& slot, const char* key) {
  const std::string json = slot.facet(key);
  if (json.empty() || json[0] != '"') return json;
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  if (d.HasParseError() || !d.IsString()) return "";
  return std::string(d.GetString(), d.GetStringLength());
}

bool parseInt64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const long long v = hex ? static_cast<long long>(std::strtoull(s.c_str() + 2, &end, 16))
                          : std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != 0) return false;
  out = v;
  return true;
}

bool isIntegerType(uint8_t typeId) { return (typeId >= 2 && typeId <= 5) || typeId == 9; }
bool isBoolType(uint8_t typeId) { return typeId == 1 || typeId == 8; }
bool isFloatType(uint8_t typeId) { return typeId == 6 || typeId == 7 || typeId == 10 || typeId == 11; }

}  // namespace

// ---- status bits ----------------------------------------------------------

bool parseStatus(const std::string& text, uint8_t& out, std::string& error) {
  unsigned bits = 0;
  size_t start = 0;
  const std::string t = trim(text);
  if (t.empty()) {
    error = "--status takes status names (" + statusNameList() + ", ok) or a status byte (0..255): it is empty";
    return false;
  }
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string::npos) comma = t.size();
    const std::string word = trim(t.substr(start, comma - start));
    start = comma + 1;
    int64_t n = 0;
    bool known = false;
    for (const StatusName& s : STATUS_NAMES) {
      if (strcasecmp(word.c_str(), s.name) == 0) {
        bits |= s.bit;
        known = true;
      }
    }
    if (known) continue;
    if (strcasecmp(word.c_str(), "ok") == 0) continue;
    if (parseInt64(word, n) && n >= 0 && n <= 255) {
      bits |= static_cast<unsigned>(n);
      continue;
    }
    error = "--status takes status names (" + statusNameList() + ", ok; several joined by ',') or a status byte "
            "(0..255): " + (word.empty() ? text : word);
    return false;
  }
  out = static_cast<uint8_t>(bits);
  return true;
}

std::string statusNameList() {
  std::string s;
  for (const StatusName& n : STATUS_NAMES) {
    char item[40];
    std::snprintf(item, sizeof item, "%s%s (0x%02x)", s.empty() ? "" : ", ", n.name, n.bit);
    s += item;
  }
  return s;
}

bool holdsStatusBits(const host::CatalogSlot& slot) {
  return isIntegerType(slot.typeId) && facetText(slot, "halvostType") == "vyn:VynStatus";
}

// ---- enumerations -----------------------------------------------------------

bool parseEnumRange(const std::string& text, EnumRange& out) {
  out.clear();
  std::string t = trim(text);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  if (trim(t).empty()) return false;
  int64_t next = 0;
  // False after an entry at the largest value: no entry can follow it
  // without a value of its own.
  bool nextExists = true;
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string::npos) comma = t.size();
    const std::string item = trim(t.substr(start, comma - start));
    start = comma + 1;
    EnumEntry e;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (!nextExists) {
        out.clear();
        return false;
      }
      e.name = item;
      e.value = next;
    } else {
      e.name = trim(item.substr(0, eq));
      if (!parseInt64(trim(item.substr(eq + 1)), e.value)) {
        out.clear();
        return false;
      }
    }
    if (e.name.empty()) {
      out.clear();
      return false;
    }
    nextExists = e.value < std::numeric_limits<int64_t>::max();
    if (nextExists) next = e.value + 1;
    out.push_back(std::move(e));
  }
  return true;
}

std::string enumRangeSlot(const host::CatalogSlot& slot) {
  const std::string list = facetText(slot, "enumList");
  return list.size() > 2 && list.compare(0, 2, "::") == 0 ? list.substr(2) : "";
}

bool slotEnumRange(const host::CatalogSlot& slot, const std::string* referencedText, EnumRange& out) {
  out.clear();
  const std::string list = facetText(slot, "enumList");
  if (list.empty()) return false;
  if (list.compare(0, 2, "::") == 0) return referencedText != nullptr && parseEnumRange(*referencedText, out);
  if (list[0] == '|') {
    for (const HostEnum& h : HOST_ENUMS) {
      if (list == h.facet) return parseEnumRange(h.list, out);
    }
    return false;
  }
  return parseEnumRange(list, out);
}

const EnumEntry* findEnumName(const EnumRange& range, const std::string& name) {
  for (const EnumEntry& e : range) {
    if (e.name == name) return &e;
  }
  for (const EnumEntry& e : range) {
    if (strcasecmp(e.name.c_str(), name.c_str()) == 0) return &e;
  }
  return nullptr;
}

const EnumEntry* findEnumValue(const EnumRange& range, int64_t value) {
  for (const EnumEntry& e : range) {
    if (e.value == value) return &e;
  }
  return nullptr;
}

std::string enumRangeText(const EnumRange& range) {
  std::string s;
  for (const EnumEntry& e : range) s += (s.empty() ? "" : ", ") + e.name + " (" + std::to_string(e.value) + ")";
  return s;
}

// ---- what the host may write ------------------------------------------------

bool isReadOnlySlot(const host::CatalogSlot& slot) {
  if (slot.isAction) return false;
  return slot.facet("readonly") == "true" || (slot.facet("output") == "true" && slot.facet("input") != "true");
}

std::string readOnlyWhy(const host::CatalogSlot& slot) {
  return slot.facet("output") == "true" && slot.facet("input") != "true" ? "an output" : "read-only";
}

// ---- shown and typed values ---------------------------------------------------

std::string unitSymbol(const std::string& unit) {
  for (const Unit& u : UNITS) {
    if (unit == u.name) return u.symbol;
  }
  return unit;
}

std::string valueName(const host::Value& v, const host::CatalogSlot* slot, const EnumRange* range) {
  if (slot == nullptr || !isIntegerType(v.typeId)) return "";
  if (range != nullptr) {
    const EnumEntry* e = findEnumValue(*range, v.i);
    return e != nullptr ? e->name : "";
  }
  if (holdsStatusBits(*slot) && v.i >= 0 && v.i <= 255) return statusText(static_cast<uint8_t>(v.i));
  return "";
}

std::string slotText(const host::Value& v, const host::CatalogSlot* slot, const EnumRange* range, bool raw) {
  if (raw || slot == nullptr) return displayText(v, slot != nullptr && slot->isText);
  std::string s;
  if (isIntegerType(v.typeId)) {
    const std::string name = valueName(v, slot, range);
    s = name.empty() ? std::to_string(v.i) : name + " (" + std::to_string(v.i) + ")";
  } else if (isBoolType(v.typeId)) {
    const std::string word = facetText(*slot, v.i != 0 ? "trueText" : "falseText");
    s = valueText(v, false);
    if (!word.empty()) s = word + " (" + s + ")";
  } else if (isFloatType(v.typeId)) {
    const std::string precision = slot->facet("precision");
    int64_t digits = -1;
    if (!precision.empty() && parseInt64(precision, digits) && digits >= 0 && digits <= 17 && std::isfinite(v.d) &&
        std::fabs(v.d) < 1e15) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), v.d);
      s = buf;
    } else {
      s = valueText(v, false);
    }
  } else {
    s = valueText(v, slot->isText);
  }
  const std::string unit = unitSymbol(facetText(*slot, "unit"));
  if (!unit.empty() && (isIntegerType(v.typeId) || isFloatType(v.typeId)) && valueName(v, slot, range).empty()) {
    s += " " + unit;
  }
  if (host::Value::isStatusType(v.typeId)) s += " {" + statusText(v.status) + "}";
  return s;
}

bool parseSlotValue(const std::string& text, const host::CatalogSlot& slot, const EnumRange* range, int status,
                    host::Value& out, std::string& error) {
  std::string typed = text;
  if (isIntegerType(slot.typeId) && range != nullptr) {
    int64_t n;
    if (!parseInt64(trim(text), n)) {
      const EnumEntry* e = findEnumName(*range, trim(text));
      if (e == nullptr) {
        error = "not a name of " + slot.name + ": " + text + " (it takes " + enumRangeText(*range) + ")";
        return false;
      }
      typed = std::to_string(e->value);
    }
  } else if (isBoolType(slot.typeId)) {
    const std::string t = facetText(slot, "trueText");
    const std::string f = facetText(slot, "falseText");
    if (!t.empty() && strcasecmp(trim(text).c_str(), t.c_str()) == 0) typed = "true";
    if (!f.empty() && strcasecmp(trim(text).c_str(), f.c_str()) == 0) typed = "false";
  } else if (isIntegerType(slot.typeId) || isFloatType(slot.typeId)) {
    // "50 ms" or "50ms" as well as "50", when the unit is the slot's own.
    const std::string unit = unitSymbol(facetText(slot, "unit"));
    const std::string t = trim(text);
    if (!unit.empty() && t.size() > unit.size() && t.compare(t.size() - unit.size(), unit.size(), unit) == 0) {
      typed = trim(t.substr(0, t.size() - unit.size()));
    }
  }
  return parseValue(typed, slot.typeId, slot.isText, status, out, error);
}

}  // namespace vynctl
