/*
 * Formats printf-style text on the stack and passes it to the platform environment's log with a
 * syslog priority derived from the engine's level. logSystem hands the entry on regardless, while
 * logSystemCopy returns before formatting when no system log exists.
 */
#include "base/PlatUtil.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "platform/Env.h"

namespace {

int syslogPriority(int level) {
  if (level < 1) return LOG_CRIT;
  switch (level) {
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    case 3:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

}  // namespace

void PlatUtil::logSystem(int level, const char* fmt, ...) {
  char text[1024];
  // Starting with an empty string means a null fmt still logs an entry, with no text.
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
  }
  platform::env().systemLog(syslogPriority(level), text);
}

void PlatUtil::logSystemCopy(int level, const char* fmt, ...) {
  platform::Env& e = platform::env();
  if (!e.hasSystemLog()) return;
  char text[1024];
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
  }
  e.systemLog(syslogPriority(level), text);
}

bool PlatUtil::hasSystemLog() { return platform::env().hasSystemLog(); }
