// The number rules. The first 8 bytes, as a double, must be written in
// the form "%1.15g" or "%1.17g" gives and read back to the same bits (an
// integral value as an integer of the same value). The rest, as a JSON
// text, must parse or be refused without harm; a number it holds must be
// a double exactly when its text has '.', 'e' or 'E'.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/JsonText.h"

namespace json = core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, 8);
    char text[json::NUMBER_BUF_SIZE];
    const int n = json::formatDouble(v, text);
    if (v == 0.0 || !std::isfinite(v)) {
      if (std::strcmp(text, v == 0.0 ? "0" : "null") != 0) std::abort();
    } else {
      char want[64];
      std::snprintf(want, sizeof want, "%1.15g", v);
      if (std::strtod(want, nullptr) != v) std::snprintf(want, sizeof want, "%1.17g", v);
      if (std::strcmp(text, want) != 0) std::abort();
      json::Number back;
      if (!json::readNumber(text, static_cast<size_t>(n), &back)) std::abort();
      const double got = back.isDouble ? back.d : static_cast<double>(back.i);
      if (got != v) std::abort();
    }
  }
  std::string rest(reinterpret_cast<const char*>(data) + (size >= 8 ? 8 : 0), size >= 8 ? size - 8 : size);
  rest.resize(std::strlen(rest.c_str()));  // the parser stops at a NUL
  std::string copy = rest;
  core::JsonDocument doc;
  if (json::parse(copy.data(), doc) && doc.IsNumber()) {
    const bool doubleText = rest.find_first_of(".eE") != std::string::npos;
    if (doc.IsDouble() != doubleText) std::abort();
  }
  return 0;
}
