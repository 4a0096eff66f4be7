// The text of an application file that loads (the default application's
// tree), padded with white space to exactly `size` bytes so that tests can
// move it in chunks of a chosen length.
#pragma once

#include <string>

#include "support/AppFileText.h"

namespace testing_support {

inline std::string loadableApp(size_t size) {
  std::string text = appFileText({servicesFolder()}, "");
  for (size_t i = 0; text.size() < size; ++i) text += i % 80 == 79 ? '\n' : ' ';
  return text;
}

}  // namespace testing_support
