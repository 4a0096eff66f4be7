#include "CtlArgs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vynctl {

namespace {

constexpr int MAX_NAME = 31;
constexpr int MAX_WIRE_PATH = 255;
constexpr double MAX_TIMEOUT_S = 3600;

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal or 0x-hex integer in [lo, hi] (a leading 0 is not octal).
bool parseInt(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty()) return false;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == s.c_str() || *end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

Command commandOf(const std::string& word) {
  if (word == "read") return Command::READ;
  if (word == "write") return Command::WRITE;
  if (word == "invoke") return Command::INVOKE;
  return Command::NONE;
}

}  // namespace

bool parseCompRef(const std::string& text, CompRef& out, std::string& error) {
  out = CompRef{};
  out.text = text;
  if (text == ".") {
    out.byId = true;
    out.id = 0;
    return true;
  }
  if (allDigits(text)) {
    long long v;
    if (!parseInt(text, 0, 0xFFFE, v)) {
      error = "component id out of range (0..65534): " + text;
      return false;
    }
    out.byId = true;
    out.id = static_cast<uint16_t>(v);
    return true;
  }
  std::string path = text;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) {
    error = "empty component path";
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (step.empty()) {
      error = "empty name in component path: " + text;
      return false;
    }
    if (step.find_first_of(".:") != std::string::npos) {
      error = "a component name cannot hold '.' or ':' (separate names with '/'): " + text;
      return false;
    }
    if (step.size() > MAX_NAME) {
      error = "component name longer than 31 characters: " + step;
      return false;
    }
    if (!out.wirePath.empty()) out.wirePath += '.';
    out.wirePath += step;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.wirePath.size() > MAX_WIRE_PATH) {
    error = "component path longer than 255 bytes";
    return false;
  }
  return true;
}

bool parseSlotRef(const std::string& text, SlotRef& out, std::string& error) {
  out = SlotRef{};
  if (text.empty()) {
    error = "empty slot name";
    return false;
  }
  if (allDigits(text)) {
    long long v;
    if (!parseInt(text, 0, 254, v)) {
      error = "slot id out of range (0..254): " + text;
      return false;
    }
    out.byId = true;
    out.id = static_cast<uint8_t>(v);
    return true;
  }
  out.name = text;
  return true;
}

bool parseArgs(int argc, const char* const* argv, const char* envDevice, CtlArgs& out, std::string& error) {
  out = CtlArgs{};
  out.device = envDevice != nullptr && envDevice[0] != 0 ? envDevice : DEFAULT_DEVICE;
  std::vector<std::string> words;
  std::string statusText;
  bool haveStatus = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (a == "-h") {
        out.help = true;
        continue;
      }
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a;
    std::string inlineValue;
    bool hasInline = false;
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
      hasInline = true;
    }
    auto value = [&](std::string& v) {
      if (hasInline) {
        v = inlineValue;
        return true;
      }
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    if (name == "--help") {
      out.help = true;
    } else if (name == "--json" && !hasInline) {
      out.json = true;
    } else if (name == "--dev") {
      if (!value(out.device)) return false;
      if (out.device.empty()) {
        error = "--dev needs a path";
        return false;
      }
    } else if (name == "--timeout") {
      std::string t;
      if (!value(t)) return false;
      char* end = nullptr;
      errno = 0;
      const double s = t.empty() ? NAN : std::strtod(t.c_str(), &end);
      if (errno != 0 || !(s > 0) || s > MAX_TIMEOUT_S || end == nullptr || *end != 0) {
        error = "--timeout takes seconds, more than 0 and at most 3600: " + t;
        return false;
      }
      out.timeoutMs = static_cast<int>(std::ceil(s * 1000));
    } else if (name == "--status") {
      if (!value(statusText)) return false;
      haveStatus = true;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }

  if (!words.empty()) {
    out.command = commandOf(words[0]);
    if (out.command == Command::NONE) {
      if (out.help) return true;
      error = "unknown command " + words[0];
      return false;
    }
  }
  if (out.help) return true;
  if (out.command == Command::NONE) {
    error = "no command given";
    return false;
  }
  if (haveStatus) {
    long long v;
    if (out.command != Command::WRITE) {
      error = "--status belongs to write";
      return false;
    }
    if (!parseInt(statusText, 0, 255, v)) {
      error = "--status takes a status byte (0..255): " + statusText;
      return false;
    }
    out.status = static_cast<int>(v);
  }

  const size_t args = words.size() - 1;
  switch (out.command) {
    case Command::READ:
      if (args < 1) {
        error = "read needs a component";
        return false;
      }
      break;
    case Command::WRITE:
      if (args != 3) {
        error = "write needs a component, a slot and a value";
        return false;
      }
      break;
    case Command::INVOKE:
      if (args < 2 || args > 3) {
        error = "invoke needs a component, an action and at most one argument";
        return false;
      }
      break;
    case Command::NONE: break;
  }
  if (!parseCompRef(words[1], out.comp, error)) return false;
  const size_t slotEnd = out.command == Command::READ ? words.size() : 3;
  for (size_t i = 2; i < slotEnd; ++i) {
    SlotRef s;
    if (!parseSlotRef(words[i], s, error)) return false;
    out.slots.push_back(s);
  }
  if (out.command == Command::READ && out.slots.size() > 255) {
    error = "read takes at most 255 slots";
    return false;
  }
  if (out.command != Command::READ && words.size() > 3) {
    out.value = words[3];
    out.hasValue = true;
  }
  return true;
}

const char* usageText(Command c) {
  switch (c) {
    case Command::READ:
      return "usage: vynctl read <comp> [<slot>...] [--json] [--dev PATH] [--timeout S]\n"
             "  Prints the values of the named slots of a component, or of every\n"
             "  readable slot when none is named, one \"name = value\" line each.\n"
             "  Status values show their status bits: {ok} or e.g. {fault,stale}.\n";
    case Command::WRITE:
      return "usage: vynctl write <comp> <slot> <value> [--status N] [--json] [--dev PATH] [--timeout S]\n"
             "  Writes one property and prints the value the slot then holds (a\n"
             "  clamped slot may hold less than was written). bool: true/false/on/\n"
             "  off/1/0; numbers in decimal (integers also 0x-hex); float/double\n"
             "  also nan, inf; text Buf slots take the text, other Buf slots hex\n"
             "  bytes. --status sets the status byte of a status value (default 0).\n";
    case Command::INVOKE:
      return "usage: vynctl invoke <comp> <action> [<arg>] [--json] [--dev PATH] [--timeout S]\n"
             "  Invokes an action; <arg> is required when the action takes one\n"
             "  (bool, byte, short, int, long, float or double), and refused otherwise.\n";
    case Command::NONE: break;
  }
  return "usage: vynctl [--dev PATH] [--timeout S] [--json] <command> ...\n"
         "  vynctl read   <comp> [<slot>...]\n"
         "  vynctl write  <comp> <slot> <value> [--status N]\n"
         "  vynctl invoke <comp> <action> [<arg>]\n"
         "  vynctl <command> --help\n"
         "\n"
         "  <comp>    a component id, \".\" for the App, or a path such as\n"
         "            Service/PlatformService (a leading '/' makes \"/12\" a name)\n"
         "  <slot>    a slot id (0..254) or a slot name\n"
         "  --dev     the device (default: $VYN_DEV, else /dev/vyn)\n"
         "  --timeout seconds to wait for each reply (default 5)\n"
         "  --json    print one JSON object per command\n"
         "\n"
         "  exit codes: 0 done, 1 the engine answered with an error, 2 no reply\n"
         "  in time, 3 bad command line or unknown slot, 4 device or engine\n"
         "  not reachable\n"
         "\n"
         "  examples: vynctl read . scanPeriod\n"
         "            vynctl write . scanPeriod 100\n"
         "            vynctl invoke . save\n";
}

}  // namespace vynctl
