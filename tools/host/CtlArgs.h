// The command line of vynctl.
//
//   vynctl [options] read   <comp> [<slot>...]
//   vynctl [options] write  <comp> <slot> <value> [--status N]
//   vynctl [options] invoke <comp> <action> [<arg>]
//
// Options may stand anywhere: --dev PATH (else $VYN_DEV, else /dev/vyn),
// --timeout SECONDS (default 5, fractions allowed), --json, --help (-h);
// "--" ends the options, so that later words starting with "--" are
// arguments. A word starting with a single '-' (such as "-5") is an
// argument, never an option.
//
// <comp> is a component id (decimal), "." for the App, or a path of child
// names from the App separated by '/' ("Service/PlatformService"); a
// leading '/' is allowed and makes a name made of digits a path ("/12").
// <slot> and <action> are a slot id (decimal, 0..254) or a slot name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vynctl {

// Exit codes.
constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR_REPLY = 1;  // the engine answered with an error
constexpr int EXIT_TIMEOUT = 2;      // no reply in time
constexpr int EXIT_USAGE = 3;        // bad command line, unknown slot name
constexpr int EXIT_CONNECTION = 4;   // device cannot be opened, engine gone or refusing

constexpr const char* DEFAULT_DEVICE = "/dev/vyn";
constexpr int DEFAULT_TIMEOUT_MS = 5000;

enum class Command { NONE, READ, WRITE, INVOKE };

// A component as named on the command line.
struct CompRef {
  bool byId = false;
  uint16_t id = 0;
  std::string wirePath;  // child names joined by '.', when !byId
  std::string text;      // as given
};

// A slot as named on the command line.
struct SlotRef {
  bool byId = false;
  uint8_t id = 0;
  std::string name;  // when !byId
};

struct CtlArgs {
  Command command = Command::NONE;
  std::string device;
  int timeoutMs = DEFAULT_TIMEOUT_MS;
  bool json = false;
  bool help = false;
  CompRef comp;
  std::vector<SlotRef> slots;  // read: the slots (empty: all); write/invoke: one
  std::string value;           // write: the value; invoke: the argument
  bool hasValue = false;
  int status = -1;             // write --status, -1 when not given
};

// Parses argv[1..argc). `envDevice` is $VYN_DEV (may be null). True, or
// false with a one-line reason in `error`. With --help, `help` is set and
// the rest of the line is not checked.
bool parseArgs(int argc, const char* const* argv, const char* envDevice, CtlArgs& out, std::string& error);

// "12" / "." / "a/b" / "/12"; false for an empty name, an empty step, a
// '.' or ':' inside a name, an id above 65534 or a path over 255 bytes.
bool parseCompRef(const std::string& text, CompRef& out, std::string& error);
// "5" (0..254) or a name.
bool parseSlotRef(const std::string& text, SlotRef& out, std::string& error);

// The usage text: of one command, or of all for Command::NONE.
const char* usageText(Command c);

}  // namespace vynctl
