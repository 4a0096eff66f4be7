// The component types of the registry, for the tests that run over every
// type (or every type of a kind), and a test name for each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kits_auto.h"
#include "core/Type.h"

namespace testing_support {

// Every registered type that can be instantiated (it has a factory) and
// that `keep` accepts, in kit and id order.
inline std::vector<const core::Type*> componentTypes(bool (*keep)(const core::Type&) = nullptr) {
  std::vector<const core::Type*> out;
  for (const core::Kit* kit : core::KITS) {
    for (int t = 0; t < kit->typeCount; ++t) {
      const core::Type& type = kit->type(t);
      if (type.factory != nullptr && (keep == nullptr || keep(type))) out.push_back(&type);
    }
  }
  return out;
}

// "kit_name_Type" with the dots of the kit name made underscores.
inline std::string typeTestName(const ::testing::TestParamInfo<const core::Type*>& info) {
  std::string n = std::string(info.param->kit().name) + "_" + info.param->name;
  for (char& ch : n) {
    if (ch == '.') ch = '_';
  }
  return n;
}

}  // namespace testing_support
