// Platform identity, limits, file-store registration and the system log.
//
// Every operation may be called from any thread.
#pragma once

#include <cstdint>

class PlatUtil final {
 public:
  PlatUtil() = delete;

  // The fixed log code that identifies this engine's entries in the
  // controller's system log. syslog(3) has no field for it, so it is kept
  // here and not written.
  static constexpr uint32_t LOG_CODE = 0x01902B67;

  // Formats into a 1024-byte buffer (at most 1023 characters, longer text is
  // cut) and writes the result to the system log as literal text. Levels:
  // 1 error, 2 warning, 3 message, 4 and above trace; below 1 is critical.
  // Without a system log the entry goes to standard error instead.
  static void logSystem(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The same for a text the caller has already written to the console or
  // to standard error: without a system log it is dropped, not repeated.
  static void logSystemCopy(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Whether a system log takes entries now.
  static bool hasSystemLog();

  // "Lumo 40": the product name application files must carry.
  static const char* getPlatformId() { return "Lumo 40"; }
  // "Corvane": the vendor name application files must carry.
  static const char* getVendor() { return "Corvane"; }
  // Shortest scan period in milliseconds.
  static int getMinScanPeriod() { return 50; }
  // Shortest sleep at the end of a scan in milliseconds.
  static int getMinSleepTime() { return 10; }
};
