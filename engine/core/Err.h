// The engine's result codes: what loading, starting and running an
// application return, and what process start-up reports. 0 is success.
// (The host protocol's message error codes are a separate set.)
#pragma once

namespace core {

class Err final {
 public:
  Err() = delete;

  static constexpr int MALLOC_IMAGE = 1;
  static constexpr int INPUT_FILE_NOT_FOUND = 4;
  static constexpr int CANNOT_READ_INPUT_FILE = 5;
  static constexpr int INVALID_ARGS = 40;
  static constexpr int CANNOT_INIT_APP = 41;
  static constexpr int CANNOT_OPEN_FILE = 42;
  static constexpr int INVALID_MAGIC = 43;
  static constexpr int INVALID_VERSION = 44;
  static constexpr int INVALID_SCHEMA = 45;
  static constexpr int UNEXPECTED_EOF = 46;
  static constexpr int INVALID_KIT_ID = 47;
  static constexpr int INVALID_TYPE_ID = 48;
  static constexpr int CANNOT_MALLOC = 49;
  static constexpr int CANNOT_INSERT = 50;
  static constexpr int CANNOT_LOAD_LINK = 51;
  static constexpr int INVALID_APP_END_MARKER = 52;
  static constexpr int NO_PLATFORM_SERVICE = 53;
  static constexpr int BAD_PLATFORM_SERVICE = 54;
  static constexpr int INVALID_APP_FILE = 55;
  static constexpr int MOD_FILE_ERROR = 56;
  static constexpr int FILE_NOT_FOUND = 57;
  static constexpr int SUPPORT_ONE_APP = 58;
  static constexpr int INVALID_COMP_END_MARKER = 60;
  static constexpr int NAME_TOO_LONG = 61;
  // The end of a run that asked to be run again.
  static constexpr int RESTART = 254;

  // The code's name ("RESTART"); any other code, 0 included, as its decimal
  // text in a per-thread buffer that the thread's next such call overwrites.
  static const char* toString(unsigned code);
};

}  // namespace core
