// Named, levelled loggers.
//
// A line is written when the logger's level admits its kind:
//   level 0: nothing; 1: errors; 2: + warnings; 3: + messages; 4 and above:
//   + traces.
// Each line reads "<LEVEL WORD> [<local asctime>][<logger name>] <text>",
// goes to standard output (while optionalConsole is true) followed by a line
// feed, and to the system log through PlatUtil::logSystem as literal text
// (a line already on standard output is not repeated on standard error
// when there is no system log).
// The caller's text is cut to 511 characters, the whole line to 1023.
//
// Thread safety: a logger belongs to the engine thread; lines written from
// other threads may interleave on standard output. Nothing is locked.
#pragma once

#include <cstdarg>

namespace core {

class Log final {
 public:
  // REQUIRES: name outlives the logger (it is not copied).
  explicit Log(const char* name, int level = 4) : name_(name), level_(level) {}

  // Each formats printf-style and returns whether the line was written.
  bool error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool isError() const { return level_ > 0; }
  bool isWarning() const { return level_ > 1; }
  bool isMessage() const { return level_ > 2; }
  bool isTrace() const { return level_ > 3; }

  const char* name() const { return name_; }
  // REQUIRES: name outlives the logger.
  void setName(const char* name) { name_ = name; }

  // Emits one line made of `levelWord` and `text` (taken as literal text)
  // and hands it to the system log at `systemLevel` (1 error .. 4 trace).
  // No level test is made here.
  void logSystem(const char* levelWord, const char* text, int systemLevel);

  // When true, every line is also written to standard output.
  static bool optionalConsole;

 private:
  bool writeLine(int minLevel, const char* levelWord, int systemLevel, const char* fmt,
                 va_list args) __attribute__((format(printf, 5, 0)));
  void emit(const char* levelWord, const char* text, int systemLevel);

  const char* name_;
  int level_;
};

// The "App" logger (level 4 until the App applies its logLevel slot).
Log& appLog();

}  // namespace core
