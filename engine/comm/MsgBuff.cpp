#include "comm/MsgBuff.h"

#include <cstdio>

#include "base/PlatUtil.h"

namespace core {

void MsgBuff::debugOut() const {
  // Three characters a byte; a dump longer than the text area is cut and
  // marked with "...".
  char text[4112];
  int pos = std::snprintf(text, sizeof text, "len=%d:", len);
  for (int i = 0; i < len && pos < static_cast<int>(sizeof text) - 8; ++i) {
    pos += std::snprintf(text + pos, sizeof text - pos, "%02x ", buf[i]);
  }
  if (pos >= static_cast<int>(sizeof text) - 8 && len > 0) std::snprintf(text + pos, sizeof text - pos, "...");
  PlatUtil::logSystem(4, "%s", text);
}

}  // namespace core
