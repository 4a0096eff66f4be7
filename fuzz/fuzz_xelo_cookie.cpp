// The remote I/O service's cookie line ("<digit>,<port>"), given as fgets
// leaves it: at most 34 characters, NUL-terminated. A line is taken exactly
// when its second character is a comma; the trunk is 0..9 and the port the
// rest of the line, at most 32 characters, always terminated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xelo/XeloService.h"

using corvane::XeloService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char line[XeloService::COOKIE_MAX_LINE + 1];
  const size_t n = size < XeloService::COOKIE_MAX_LINE ? size : XeloService::COOKIE_MAX_LINE;
  std::memcpy(line, data, n);
  line[n] = '\0';
  int trunk = -1;
  char port[XeloService::MAX_PORT_NAME + 1];
  std::memset(port, 'x', sizeof port);
  const bool ok = XeloService::parseCookieLine(line, &trunk, port);
  if (ok != (std::strlen(line) >= 2 && line[1] == ',')) std::abort();
  if (!ok) return 0;
  if (trunk < 0 || trunk > 9) std::abort();
  const size_t len = strnlen(port, sizeof port);
  if (len == sizeof port) std::abort();  // not terminated
  const size_t want = std::min<size_t>(std::strlen(line + 2), XeloService::MAX_PORT_NAME);
  if (len != want || std::strncmp(port, line + 2, len) != 0) std::abort();
  return 0;
}
