// The text of an application file that loads (the default application's
// tree), padded with white space to exactly `size` bytes so that tests can
// move it in chunks of a chosen length.
#pragma once

#include <string>

namespace testing_support {

inline std::string loadableApp(size_t size) {
  std::string text =
      "{\"comps\": [{\"children\": [{\"children\": ["
      "{\"children\": [], \"props\": [], \"id\": 2, \"name\": \"PlatformService\", "
      "\"type\": {\"kitName\": \"core.sys\", \"name\": \"PlatformService\"}},"
      "{\"children\": [], \"props\": [], \"id\": 3, \"name\": \"CommService\", "
      "\"type\": {\"kitName\": \"core.comm\", \"name\": \"CommService\"}},"
      "{\"children\": [], \"props\": [], \"id\": 4, \"name\": \"ModService\", "
      "\"type\": {\"kitName\": \"core.sys\", \"name\": \"ModService\"}}], "
      "\"props\": [], \"id\": 1, \"name\": \"Service\", \"type\": {\"kitName\": \"core.sys\", \"name\": \"Folder\"}}], "
      "\"props\": [], \"id\": 0, \"name\": \"App\", \"type\": {\"kitName\": \"core.sys\", \"name\": \"App\"}}], "
      "\"kits\": [{\"checksum\": 1193449747, \"name\": \"core.sys\"}, {\"checksum\": 3653002957, \"name\": \"core.comm\"}], "
      "\"links\": [], \"version\": \"0.1\", \"product\": \"Lumo 40\", \"vendor\": \"Corvane\"}";
  for (size_t i = 0; text.size() < size; ++i) text += i % 80 == 79 ? '\n' : ' ';
  return text;
}

}  // namespace testing_support
