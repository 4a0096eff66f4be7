/*
 * Turns a numeric result code into text. A known code gives a string literal, which stays valid
 * for the whole run; every other value leaves the switch and is written as decimal digits into one
 * buffer per thread.
 */
#include "core/Err.h"

#include <cstdio>

namespace core {

// The caller must not free the result, and should copy it if it may be a number and has to outlive
// the next call.
const char* Err::toString(unsigned code) {
  switch (code) {
    case MALLOC_IMAGE:
      return "MALLOC_IMAGE";
    case INPUT_FILE_NOT_FOUND:
      return "INPUT_FILE_NOT_FOUND";
    case CANNOT_READ_INPUT_FILE:
      return "CANNOT_READ_INPUT_FILE";
    case INVALID_ARGS:
      return "INVALID_ARGS";
    case CANNOT_INIT_APP:
      return "CANNOT_INIT_APP";
    case CANNOT_OPEN_FILE:
      return "CANNOT_OPEN_FILE";
    case INVALID_MAGIC:
      return "INVALID_MAGIC";
    case INVALID_VERSION:
      return "INVALID_VERSION";
    case INVALID_SCHEMA:
      return "INVALID_SCHEMA";
    case UNEXPECTED_EOF:
      return "UNEXPECTED_EOF";
    case INVALID_KIT_ID:
      return "INVALID_KIT_ID";
    case INVALID_TYPE_ID:
      return "INVALID_TYPE_ID";
    case CANNOT_MALLOC:
      return "CANNOT_MALLOC";
    case CANNOT_INSERT:
      return "CANNOT_INSERT";
    case CANNOT_LOAD_LINK:
      return "CANNOT_LOAD_LINK";
    case INVALID_APP_END_MARKER:
      return "INVALID_APP_END_MARKER";
    case NO_PLATFORM_SERVICE:
      return "NO_PLATFORM_SERVICE";
    case BAD_PLATFORM_SERVICE:
      return "BAD_PLATFORM_SERVICE";
    case INVALID_APP_FILE:
      return "INVALID_APP_FILE";
    case MOD_FILE_ERROR:
      return "MOD_FILE_ERROR";
    case FILE_NOT_FOUND:
      return "FILE_NOT_FOUND";
    case SUPPORT_ONE_APP:
      return "SUPPORT_ONE_APP";
    case INVALID_COMP_END_MARKER:
      return "INVALID_COMP_END_MARKER";
    case NAME_TOO_LONG:
      return "NAME_TOO_LONG";
    case RESTART:
      return "RESTART";
    default:
      break;
  }
  // Being per thread, the buffer lets threads format codes at once without a lock. Sixteen bytes
  // hold the largest 32-bit value, 4294967295, with its NUL.
  thread_local char text[16];
  snprintf(text, sizeof(text), "%u", code);
  return text;
}

}  // namespace core
