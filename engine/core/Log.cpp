/*
 * Turns printf-style calls into single log lines. The four level methods differ only in threshold,
 * word and system level; they all pass their arguments to writeLine(), which tests the level and
 * formats the text. logSystem() then checks the length and emit() adds stamp and name and sends
 * the line out. A caller entering at logSystem() skips the level test.
 */
#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Streams.h"
#include "base/PlatUtil.h"
#include "base/SysUtil.h"

namespace core {

bool Log::optionalConsole = true;

namespace {

constexpr int TEXT_BUF_SIZE = 512;
constexpr int LINE_BUF_SIZE = 1024;
constexpr size_t LINE_LIMIT = 1024;

}  // namespace

bool Log::error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool written = writeLine(1, "SEVERE", 1, fmt, args);
  va_end(args);
  return written;
}

bool Log::warning(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool written = writeLine(2, "WARNING", 2, fmt, args);
  va_end(args);
  return written;
}

bool Log::message(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool written = writeLine(3, "MESSAGE", 3, fmt, args);
  va_end(args);
  return written;
}

bool Log::trace(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool written = writeLine(4, "TRACE", 4, fmt, args);
  va_end(args);
  return written;
}

bool Log::writeLine(int minLevel, const char* levelWord, int systemLevel, const char* fmt,
                    va_list args) {
  // Tested before formatting, so a suppressed line costs no vsnprintf. Level 2 lets errors (1) and
  // warnings (2) through and stops messages (3).
  if (level_ < minLevel) return false;
  char text[TEXT_BUF_SIZE];
  text[0] = '\0';
  if (fmt != nullptr) vsnprintf(text, sizeof(text), fmt, args);
  logSystem(levelWord, text, systemLevel);
  return true;
}

// Text from writeLine() has at most 511 characters, so with a name under 500 characters only a
// direct call can reach the length notice.
void Log::logSystem(const char* levelWord, const char* text, int systemLevel) {
  if (levelWord == nullptr) levelWord = "";
  if (text == nullptr) text = "";
  const char* name = name_ != nullptr ? name_ : "";
  // A line this long is cut; say so first. The notice itself is emitted
  // without this test, so a very long logger name cannot make it recurse.
  if (strlen(levelWord) + strlen(name) + strlen(text) > LINE_LIMIT + 2) {
    emit("SEVERE", "log message exceed the length limit!", 1);
  }
  emit(levelWord, text, systemLevel);
}

void Log::emit(const char* levelWord, const char* text, int systemLevel) {
  char stamp[64] = {};
  SysUtil::getAcsTime(stamp);
  char line[LINE_BUF_SIZE];
  snprintf(line, sizeof(line), "%s [%s][%s] %s", levelWord, stamp, name_ != nullptr ? name_ : "",
           text);
  if (optionalConsole) {
    stdOut().print(line).nl();
    PlatUtil::logSystemCopy(systemLevel, "%s", line);
  } else {
    // The finished line goes through "%s" because a percent sign in it would otherwise be read as
    // a conversion.
    PlatUtil::logSystem(systemLevel, "%s", line);
  }
}

Log& appLog() {
  static Log log("App", 4);
  return log;
}

}  // namespace core
