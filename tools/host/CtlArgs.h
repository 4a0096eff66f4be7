// The command line of vynctl.
//
//   vynctl [options] read   <comp> [<slot>...] [--raw]
//   vynctl [options] write  <comp> <slot> <value> [--status S] [--force] [--raw]
//   vynctl [options] invoke <comp> <action> [<arg>]
//   vynctl [options] tree   [<comp>] [--values] [--links] [--raw]
//   vynctl [options] links  [<comp>]
//   vynctl [options] types  [<kit>]
//   vynctl [options] describe <kit::Type>
//   vynctl [options] add    <parent> <name> <kit::Type>
//   vynctl [options] rm     <comp>
//   vynctl [options] rename <comp> <newName>
//   vynctl [options] link   <from> <fromSlot> <to> <toSlot>
//   vynctl [options] unlink <from> <fromSlot> <to> <toSlot>
//   vynctl [options] watch  <comp> [<slot>...] [--count N] [--raw]
//   vynctl [options] pull   [<file>]
//   vynctl [options] push   <file> [--force]
//   vynctl [options] expr   <comp> <expression>
//   vynctl [options] expr   [<comp>] <expression> --dump
//   vynctl [options] modules [<comp>]
//   vynctl [options] match  <device> <uid> [--wink]
//   vynctl [options] discover [<device>]
//   vynctl [options] apply  <file> [--keep-going]
//   vynctl [options] export [<comp>] [--app]
//
// Options may stand anywhere: --dev PATH (else $VYN_DEV, else /dev/vyn),
// --timeout SECONDS (default 5, fractions allowed; it also bounds the open
// of the device), --json, --help (-h), --version;
// "--" ends the options, so that later words starting with "--" are
// arguments. A word starting with a single '-' (such as "-5") is an
// argument, never an option. --status belongs to write, --force to write and push, --values and --links
// to tree, --count to watch, --dump to expr, --wink to match, --raw to read, write, tree
// and watch, --keep-going to apply, --app to export.
//
// <comp> is a component id (decimal), "." for the App, or a path of child
// names from the App separated by '/' ("Service/PlatformService"); a
// leading '/' is allowed and makes a name made of digits a path ("/12").
// <slot> and <action> are a slot id (decimal, 0..254) or a slot name.
// A new name (add, rename) may not hold '/', which no path could name;
// the engine judges the rest of it. pull writes "app.vyn" in the current
// directory unless a file is named; "-" is standard output for pull and
// standard input for push.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vynctl {

// Exit codes.
constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR_REPLY = 1;   // the engine answered with an error
constexpr int EXIT_TIMEOUT = 2;       // no reply in time
constexpr int EXIT_USAGE = 3;         // bad command line, unknown slot name
constexpr int EXIT_CONNECTION = 4;    // device cannot be opened, engine gone or refusing
constexpr int EXIT_LOCAL_FILE = 5;    // pull/push: a local file cannot be read or written
constexpr int EXIT_INTERRUPTED = 130; // pull/push stopped by SIGINT or SIGTERM

constexpr const char* DEFAULT_DEVICE = "/dev/vyn";
constexpr int DEFAULT_TIMEOUT_MS = 5000;
constexpr const char* DEFAULT_PULL_FILE = "app.vyn";

enum class Command {
  NONE,
  READ,
  WRITE,
  INVOKE,
  TREE,
  LINKS,
  TYPES,
  DESCRIBE,
  COMPLETE,  // "__complete", for the shell's completion; not listed
  ADD,
  RM,
  RENAME,
  LINK,
  UNLINK,
  WATCH,
  PULL,
  PUSH,
  EXPR,
  MODULES,
  MATCH,
  DISCOVER,
  APPLY,
  EXPORT,
};

// A component as named on the command line.
struct CompRef {
  bool byId = false;
  uint16_t id = 0;
  std::string wirePath;   // child names joined by '.', when !byId (COMPONENT_QUERY)
  std::string slashPath;  // child names joined by '/', or "." for the App; empty
                          // for an id other than the App's (COMPONENT_REQ, LINK_REQ)
  std::string text;       // as given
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
  bool version = false;        // --version: print the version, nothing else
  CompRef comp;                // the component; add: the parent; link/unlink: the source
  CompRef target;              // link/unlink: the target component
  std::vector<SlotRef> slots;  // read/watch: the slots (empty: all); write/invoke: one;
                               // link/unlink: the source slot, then the target slot
  std::string value;           // write: the value; invoke: the argument; expr: the expression;
                               // match: the module's UID
  bool hasValue = false;
  int status = -1;             // write --status (names or a byte), -1 when not given
  bool force = false;          // write --force: write a read-only or output slot anyway;
                               // push --force: send the file without vynctl's check
  bool raw = false;            // --raw: values in full, without names, precision or unit
  std::string name;            // add: the new component's name; rename: the new name
  std::string typeName;        // add, describe: the qualified type name
  std::string kit;             // types: the kit, empty for all
  std::vector<std::string> words;  // __complete: what to complete, then the words it needs
  std::string file;            // pull: where to (default app.vyn); push: what
  bool values = false;         // tree --values
  bool links = false;          // tree --links
  long count = 0;              // watch --count: reports to print, 0 = until interrupted
  bool dump = false;           // expr --dump: show the op codes, write nothing
  bool wink = false;           // match --wink: blink the module, map nothing
  bool hasTarget = false;      // discover: a device was named (in comp)
  bool keepGoing = false;      // apply --keep-going: run every line, report each failure
  bool exportApp = false;      // export --app: an application file instead of commands
  // Not from the command line: set by vynctlMain when standard error is a
  // terminal, so that pull and push redraw one progress line as they go.
  bool liveProgress = false;
  // Not from the command line: where the engine's type catalogs are kept
  // between runs ("" keeps none); set by vynctlMain.
  std::string cacheDir;
};

// Parses argv[1..argc). `envDevice` is $VYN_DEV (may be null). True, or
// false with a one-line reason in `error`. With --help or --version, `help`
// or `version` is set and the rest of the line is not checked.
bool parseArgs(int argc, const char* const* argv, const char* envDevice, CtlArgs& out, std::string& error);

// "12" / "." / "a/b" / "/12"; false for an empty name, an empty step, a
// '.' or ':' inside a name, an id above 65534 or a path over 255 bytes.
bool parseCompRef(const std::string& text, CompRef& out, std::string& error);
// "5" (0..254) or a name.
bool parseSlotRef(const std::string& text, SlotRef& out, std::string& error);

// The command's word ("read", ...), or "" for NONE.
const char* commandName(Command c);

// The usage text: of one command, or of all for Command::NONE.
const char* usageText(Command c);

// Where a usage error points: "vynctl read --help", or "vynctl --help".
std::string helpHint(Command c);

// Every command, in the order --help lists them.
const std::vector<Command>& allCommands();

}  // namespace vynctl
