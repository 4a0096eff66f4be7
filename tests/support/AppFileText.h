// The text of application files written by hand for tests and benchmarks:
// component entries, the services folder every application holds, and
// the file around the App's children. Plain strings, so that a test can
// still change or cut the text to make a bad file.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One component entry; `props` and `children` are the text inside their
// arrays (entries joined by commas).
inline std::string comp(int id, const std::string& name, const std::string& kit, const std::string& type,
                        const std::string& props = "", const std::string& children = "") {
  return "{\"children\": [" + children + "], \"props\": [" + props + "], \"id\": " + std::to_string(id) +
         ", \"name\": \"" + name + "\", \"type\": {\"kitName\": \"" + kit + "\", \"name\": \"" + type + "\"}}";
}

// `items` joined by commas.
inline std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// One link entry, "<id>.<slot>" to "<id>.<slot>".
inline std::string linkEntry(const std::string& from, const std::string& to) {
  return "{\"from\": \"" + from + "\", \"to\": \"" + to + "\"}";
}

// The checksum the engine has for the kit `name`, or 0 for a kit not in
// this list (whose file the engine then refuses as a schema mismatch).
inline unsigned long kitChecksum(const std::string& name) {
  static const struct {
    const char* name;
    unsigned long checksum;
  } kKits[] = {
      {"core.sys", 1193449747},          {"core.comm", 3653002957},       {"control.constants", 3119265283},
      {"control.conversion", 1842157101}, {"control.hvac", 2436489003},    {"control.logic", 691907581},
      {"control.math", 4282624208},      {"control.points", 1791553561},  {"control.selects", 997148631},
      {"control.timing", 799759635},     {"control.util", 2632832932},    {"corvane.io", 3545971012},
      {"corvane.xelo", 1993798707},
  };
  for (const auto& kit : kKits) {
    if (name == kit.name) return kit.checksum;
  }
  return 0;
}

// One entry of the kit list, with the engine's checksum of the kit.
inline std::string kitEntry(const std::string& name) {
  return "{\"checksum\": " + std::to_string(kitChecksum(name)) + ", \"name\": \"" + name + "\"}";
}

// The folder "Service" (id 1) with the three services every application
// needs, PlatformService (2), CommService (3) and ModService (4), then
// the entries of `more` (further services, with ids of their own).
inline std::string servicesFolder(const std::vector<std::string>& more = {}) {
  std::vector<std::string> services = {comp(2, "PlatformService", "core.sys", "PlatformService"),
                                       comp(3, "CommService", "core.comm", "CommService"),
                                       comp(4, "ModService", "core.sys", "ModService")};
  services.insert(services.end(), more.begin(), more.end());
  return comp(1, "Service", "core.sys", "Folder", "", joined(services));
}

// A whole application file: the App (id 0) with the property entries
// `appProps` and the component entries `children` (the services folder
// first, as a rule), the kit list core.sys, core.comm and then the kits
// named in `kits`, and the link entries `links`.
inline std::string appFileText(const std::vector<std::string>& children, const std::string& appProps,
                               const std::vector<std::string>& kits = {},
                               const std::vector<std::string>& links = {}) {
  std::vector<std::string> allKits = {kitEntry("core.sys"), kitEntry("core.comm")};
  for (const std::string& kit : kits) allKits.push_back(kitEntry(kit));
  return "{\"comps\": [" + comp(0, "App", "core.sys", "App", appProps, joined(children)) + "], \"kits\": [" +
         joined(allKits) + "], \"links\": [" + joined(links) +
         "], \"version\": \"0.1\", \"product\": \"Lumo 40\", \"vendor\": \"Corvane\"}";
}

// The App's usual properties: its name and scan period in milliseconds.
inline std::string appProps(const std::string& appName, int scanPeriodMs) {
  return "{\"name\": \"appName\", \"value\": \"" + appName + "\"}, {\"name\": \"scanPeriod\", \"value\": " +
         std::to_string(scanPeriodMs) + "}";
}

}  // namespace testing_support
