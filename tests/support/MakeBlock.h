// Blocks made on their own, outside an application, for the tests of the
// block library.
#pragma once

#include <memory>

namespace testing_support {

// A new, initialised instance of the block class T (nullptr when memory
// runs out), owned by the caller.
template <class T>
std::unique_ptr<T> make() {
  return std::unique_ptr<T>(static_cast<T*>(T::TYPE.addComponentInstance()));
}

}  // namespace testing_support
