// The application file of the start-up benchmarks on a large application:
// 40 folders F0 .. F39 of 250 control.util::Ramp blocks r0 .. r249 under the
// App, beside the services (10,045 components), each Ramp's out changing
// every 50 ms. Ids from 5 up, each folder's just before its Ramps'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/AppFileText.h"

namespace vynbench {

constexpr int RAMP_FOLDERS = 40;
constexpr int RAMPS_PER_FOLDER = 250;
constexpr int RAMP_APP_COMPONENTS = 1 + 4 + RAMP_FOLDERS + RAMP_FOLDERS * RAMPS_PER_FOLDER;
constexpr uint16_t FIRST_RAMP_FOLDER = 5;

inline uint16_t rampId(int folder, int block) {
  return static_cast<uint16_t>(FIRST_RAMP_FOLDER + folder * (RAMPS_PER_FOLDER + 1) + 1 + block);
}

inline std::string rampAppText() {
  using testing_support::comp;
  std::vector<std::string> children = {testing_support::servicesFolder()};
  int id = FIRST_RAMP_FOLDER;
  for (int f = 0; f < RAMP_FOLDERS; ++f) {
    const int folder = id++;
    std::vector<std::string> ramps;
    for (int b = 0; b < RAMPS_PER_FOLDER; ++b) {
      ramps.push_back(comp(id++, "r" + std::to_string(b), "control.util", "Ramp",
                           R"({"name": "updateInterval", "value": 50}, {"name": "period", "value": 2000})"));
    }
    children.push_back(comp(folder, "F" + std::to_string(f), "core.sys", "Folder", "", testing_support::joined(ramps)));
  }
  return testing_support::appFileText(children, R"({"name": "appName", "value": "bench10k"})", {"control.util"});
}

}  // namespace vynbench
