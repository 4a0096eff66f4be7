/*
 * Converts slot values between the typed host::Value and the text a user reads or types, in both
 * directions. valueText turns a value into text by its type id; displayText adds the status bits
 * to that text, and jsonValue reuses it as a JSON fragment, quoting through jsonString, which
 * first repairs the bytes with validUtf8. parseValue goes the other way: it checks the text
 * against the range of the type and fills a fresh value or gives a reason. The functions keep no
 * state between calls.
 */
#include "ValueText.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "comm/WireValue.h"

namespace vynctl {

namespace {

struct StatusBit {
  uint8_t bit;
  const char* name;
};
// 0x08 and 0x80 have no entry, so statusNames prints them in hex.
constexpr StatusBit STATUS_BITS[] = {
    {0x01, "disabled"}, {0x02, "fault"}, {0x04, "down"}, {0x10, "stale"}, {0x20, "overridden"}, {0x40, "null"},
};

// to_chars without a precision gives the fewest digits that read back to the same F, so the
// argument's type matters: 0.1f gives "0.1", but widened to double it gives "0.10000000149011612".
template <class F>
std::string floatText(F f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code is not tested.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// Two digits per byte and no prefix: {0x0a, 0xff} gives "0aff", which parseHexBytes reads back.
std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string bufText(const std::vector<uint8_t>& bytes) {
  // Drops every zero byte at the end, not just one; zeros between other bytes stay.
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return std::string(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

// A decimal or 0x-hex integer in [lo, hi]; hex may also give the two's
// complement bits of a negative value up to hexMax.
bool parseInteger(const std::string& s, long long lo, long long hi, unsigned long long hexMax, long long& out) {
  if (s.empty()) return false;
  // A bare "0x" is too short for this test and goes on to the decimal branch, which refuses it at
  // the 'x'.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  errno = 0;
  char* end = nullptr;
  if (hex) {
    const unsigned long long v = std::strtoull(s.c_str() + 2, &end, 16);
    // Hex is held against hexMax alone; lo and hi apply to decimal only. errno catches a number
    // too big for 64 bits.
    if (errno != 0 || *end != 0 || end == s.c_str() + 2 || v > hexMax) return false;
    out = static_cast<long long>(v);
    return true;
  }
  // Base 10 is fixed, so a leading zero does not mean octal: "010" is ten.
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseBool(const std::string& s, int64_t& out) {
  static const char* yes[] = {"true", "on", "1", "yes"};
  static const char* no[] = {"false", "off", "0", "no"};
  for (const char* w : yes) {
    if (strcasecmp(s.c_str(), w) == 0) return out = 1, true;
  }
  for (const char* w : no) {
    if (strcasecmp(s.c_str(), w) == 0) return out = 0, true;
  }
  return false;
}

bool parseHexBytes(const std::string& s, std::vector<uint8_t>& out) {
  std::string h = s;
  // The prefix is optional, and an empty text or a bare "0x" succeeds with no bytes.
  if (h.size() >= 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h.erase(0, 2);
  if (h.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v;
    const auto r = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    // from_chars stops at the first character that is no digit, so the end pointer must be tested
    // too: "1g" would otherwise pass as 1.
    if (r.ec != std::errc() || r.ptr != h.data() + i + 2) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

// Walks the bits from the lowest, so 0x48 gives "0x08" and then "null".
std::vector<std::string> statusNames(uint8_t status) {
  std::vector<std::string> names;
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(1 << bit);
    if (!(status & mask)) continue;
    const char* name = nullptr;
    for (const StatusBit& b : STATUS_BITS) {
      if (b.bit == mask) name = b.name;
    }
    if (name != nullptr) {
      names.emplace_back(name);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", mask);
      names.emplace_back(hex);
    }
  }
  return names;
}

std::string statusText(uint8_t status) {
  if (status == 0) return "ok";
  std::string s;
  for (const std::string& n : statusNames(status)) {
    if (!s.empty()) s += ',';
    s += n;
  }
  return s;
}

std::string typeIdName(uint8_t typeId) {
  if (const char* name = core::wire::typeName(typeId)) return name;
  return std::to_string(typeId);
}

std::string valueText(const host::Value& v, bool isText) {
  switch (v.typeId) {
    case 0: return "";
    case 1:
    case 8: return v.i != 0 ? "true" : "false";
    case 2:
    case 3:
    case 4:
    case 5:
    case 9: return std::to_string(v.i);
    case 6:
    // The value is held as a double; narrowing it first lets floatText find the shortest form for
    // a float.
    case 10: return floatText(static_cast<float>(v.d));
    case 7:
    case 11: return floatText(v.d);
    case 12: return isText ? bufText(v.bytes) : hexText(v.bytes);
    default: return "?";
  }
}

std::string displayText(const host::Value& v, bool isText) {
  std::string s = valueText(v, isText);
  if (host::Value::isStatusType(v.typeId)) s += " {" + statusText(v.status) + "}";
  return s;
}

std::string validUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // The length of a well-formed sequence starting here, or 0.
    size_t len = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0xF5 only code points that are
    // too high, so they keep length 0, as a stray continuation byte does.
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > n) {
        len = 0;
      } else {
        for (size_t k = 1; k < len; ++k) {
          if ((p[i + k] & 0xC0) != 0x80) len = 0;
        }
      }
      // No overlong forms, surrogates or code points above U+10FFFF.
      if (len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0))) len = 0;
      // len is still set only if the whole sequence lies inside the string, so p[i + 1] can be
      // read. F0 8F would encode less than U+10000, and F4 90 starts at U+110000.
      if (len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90))) len = 0;
    }
    if (len == 0) {
      // A byte that starts no character: taken as the code point of its value.
      out += static_cast<char>(0xC0 | (c >> 6));
      // ASCII never gets here, so two bytes always suffice: 0xE9 gives 0xC3 and 0xA9.
      out += static_cast<char>(0x80 | (c & 0x3F));
      // Moves on by one byte only, so that the rest of a broken sequence is examined afresh and a
      // good character after it survives.
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string jsonString(const std::string& s) {
  const std::string text = validUtf8(s);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  // The length is passed along, so a NUL inside the text does not end the string.
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

std::string jsonValue(const host::Value& v, bool isText) {
  switch (v.typeId) {
    case 6:
    case 7:
    case 10:
    case 11: {
      const std::string t = valueText(v, isText);
      // JSON has no number for nan or infinity, so these become quoted strings.
      return std::isfinite(v.d) ? t : jsonString(t);
    }
    case 12: return jsonString(valueText(v, isText));
    case 0: return "null";
    default: return valueText(v, isText);
  }
}

bool parseValue(const std::string& text, uint8_t typeId, bool isText, int status, host::Value& out,
                std::string& error) {
  out = host::Value{};
  out.typeId = typeId;
  const bool statusType = host::Value::isStatusType(typeId);
  // Even a status of 0 is refused here; only a negative one means that none was given.
  if (status >= 0 && !statusType) {
    error = "--status applies to status values only; this slot is " + typeIdName(typeId);
    return false;
  }
  out.status = static_cast<uint8_t>(statusType && status > 0 ? status : 0);
  long long n;
  bool ok = false;
  switch (typeId) {
    case 1:
    case 8: ok = parseBool(text, out.i); break;
    case 2: ok = parseInteger(text, 0, 255, 0xFF, n); break;
    // Takes signed and unsigned notation alike, -32768 to 65535; the mask further down makes both
    // the same 16 bits, so -1 becomes 65535.
    case 3: ok = parseInteger(text, std::numeric_limits<int16_t>::min(), 0xFFFF, 0xFFFF, n); break;
    case 4:
    case 9:
      ok = parseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                        0xFFFFFFFFull, n);
      // Hex may have given the bits of a negative number: 0xFFFFFFFF arrives as 4294967295 and
      // becomes -1. Decimal input is already in range and does not change.
      if (ok) n = static_cast<int32_t>(static_cast<uint32_t>(n));
      break;
    case 5:
      ok = parseInteger(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                        std::numeric_limits<uint64_t>::max(), n);
      break;
    case 6:
    case 7:
    case 10:
    case 11: {
      char* end = nullptr;
      errno = 0;
      // end stays null for an empty text, so the next line tests for that before it looks at *end.
      const double d = text.empty() ? 0 : std::strtod(text.c_str(), &end);
      ok = !text.empty() && *end == 0 && errno != ERANGE;
      const bool single = typeId == 6 || typeId == 10;
      // 1e39 fits a double but not a float and is refused, while a typed "inf" is let through.
      if (ok && single && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) ok = false;
      out.d = single ? static_cast<double>(static_cast<float>(d)) : d;
      break;
    }
    case 12:
      if (isText) {
        out.bytes.assign(text.begin(), text.end());
        out.bytes.push_back(0);
        ok = true;
      } else {
        ok = parseHexBytes(text, out.bytes);
      }
      break;
    default:
      error = "a " + typeIdName(typeId) + " value cannot be given";
      return false;
  }
  if (!ok) {
    error = "not a " + typeIdName(typeId) + " value: " + text;
    if (typeId == 12 && !isText) error += " (give the bytes in hex)";
    return false;
  }
  if (typeId == 3) n &= 0xFFFF;  // a short travels and is stored unsigned
  // n is set by the integer cases only; the others have filled out themselves and must not read
  // it.
  if ((typeId >= 2 && typeId <= 5) || typeId == 9) out.i = n;
  return true;
}

}  // namespace vynctl
