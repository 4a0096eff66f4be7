// The application file of the start-up benchmarks on a large application:
// 40 folders F0 .. F39 of 250 control.util::Ramp blocks r0 .. r249 under the
// App, beside the services (10,045 components), each Ramp's out changing
// every 50 ms. Ids from 5 up, each folder's just before its Ramps'.
#pragma once

#include <cstdint>
#include <string>

namespace vynbench {

constexpr int RAMP_FOLDERS = 40;
constexpr int RAMPS_PER_FOLDER = 250;
constexpr int RAMP_APP_COMPONENTS = 1 + 4 + RAMP_FOLDERS + RAMP_FOLDERS * RAMPS_PER_FOLDER;
constexpr uint16_t FIRST_RAMP_FOLDER = 5;

inline uint16_t rampId(int folder, int block) {
  return static_cast<uint16_t>(FIRST_RAMP_FOLDER + folder * (RAMPS_PER_FOLDER + 1) + 1 + block);
}

inline std::string rampAppText() {

  std::string t = R"({"comps":[{"children":[{"children":[
{"children":[],"props":[],"id":2,"name":"PlatformService","type":{"kitName":"core.sys","name":"PlatformService"}},
{"children":[],"props":[],"id":3,"name":"CommService","type":{"kitName":"core.comm","name":"CommService"}},
{"children":[],"props":[],"id":4,"name":"ModService","type":{"kitName":"core.sys","name":"ModService"}}],
"props":[],"id":1,"name":"Service","type":{"kitName":"core.sys","name":"Folder"}})";
  int id = FIRST_RAMP_FOLDER;
  for (int f = 0; f < RAMP_FOLDERS; ++f) {
    const int folder = id++;
    t += ",\n{\"children\":[";
    for (int b = 0; b < RAMPS_PER_FOLDER; ++b) {
      t += std::string(b == 0 ? "" : ",") + "{\"children\":[],\"id\":" + std::to_string(id++) + ",\"name\":\"r" +
           std::to_string(b) +
           "\",\"props\":[{\"name\":\"updateInterval\",\"value\":50},{\"name\":\"period\",\"value\":2000}],"
           "\"type\":{\"kitName\":\"control.util\",\"name\":\"Ramp\"}}";
    }
    t += "],\"props\":[],\"id\":" + std::to_string(folder) + ",\"name\":\"F" + std::to_string(f) +
         "\",\"type\":{\"kitName\":\"core.sys\",\"name\":\"Folder\"}}";
  }
  t += R"(],"props":[{"name":"appName","value":"bench10k"}],"id":0,"name":"App",
"type":{"kitName":"core.sys","name":"App"}}],
"kits":[{"checksum":1193449747,"name":"core.sys"},{"checksum":3653002957,"name":"core.comm"},
{"checksum":2632832932,"name":"control.util"}],"links":[],"version":"0.1"})";
  return t;
}

}  // namespace vynbench
