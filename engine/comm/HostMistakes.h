// Warnings about the host's mistakes (malformed or refused requests), kept
// from flooding the log when a host repeats one mistake many times.
//
// A kind of mistake is the warning's text. The first warning of a kind is
// written at once; further ones of that kind are counted, and when
// REPEAT_WINDOW_NS has passed since the kind's last line, one line gives
// the count ("<text> (N more like it in the last S s)"). A kind that was not
// repeated in its window is forgotten, so its next warning is written at
// once again. The counts are written at the latest by flush() (the
// communication service calls it on every work round) and by flushAll()
// (at its stop).
//
// Engine thread only; nothing is locked and nothing is allocated.
#pragma once

#include <cstdint>

namespace core {

class Log;

class HostMistakes final {
 public:
  static constexpr int KINDS = 16;
  static constexpr int TEXT_SIZE = 200;
  static constexpr int64_t REPEAT_WINDOW_NS = 10'000'000'000;

  // Logs (at warning level) or counts one mistake; `nowNs` on the
  // monotonic clock.
  void warn(Log& log, int64_t nowNs, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // Writes the counts whose window has passed.
  void flush(Log& log, int64_t nowNs);
  // Writes every count now and forgets every kind.
  void flushAll(Log& log, int64_t nowNs);

 private:
  struct Kind {
    bool used = false;
    char text[TEXT_SIZE] = {};
    int64_t since = 0;  // when its last line was written
    uint32_t repeats = 0;
  };
  void writeCount(Log& log, Kind& k, int64_t nowNs);

  Kind kinds_[KINDS];
};

// The engine's one record of host mistakes.
HostMistakes& hostMistakes();

}  // namespace core
