/*
 * Turns a command line into one CtlArgs record and supplies the command names and help texts.
 * parseArgs works in stages: it separates options from plain words, finds the command, refuses
 * options that belong to other commands, checks the number of words, and only then parses each
 * word with parseCompRef, parseSlotRef or a check of its own. The later stages index the words
 * without looking at their number, so this order must hold. Nothing here talks to the engine or
 * opens a file: a failure is a false return with the reason in `error`, and `out` may then be
 * partly filled. apply calls the same parser for each line of its file, so a rule changed here
 * changes both.
 */
#include "CtlArgs.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SlotText.h"

namespace vynctl {

namespace {

// In bytes, as std::string::size() counts. It bounds each step of a path in parseCompRef and a new
// name in checkNewName. The error messages and the help for add and rename spell the 31 out, so
// they must change along with it.
constexpr int MAX_NAME = 31;
// Bounds the dotted form of a component path, separators included, and also the type name that add
// takes. Eight names of 31 bytes just fit: 8 * 31 + 7 dots = 255.
constexpr int MAX_WIRE_PATH = 255;
// The upper bound also keeps the conversion to milliseconds within an int: 3600 s gives 3600000.
constexpr double MAX_TIMEOUT_S = 3600;

// Decides whether a word is an id or a name. An empty string is not a number, and a sign, a space
// or a 0x prefix makes the answer false, so callers that test this first let parseInt see plain
// decimal digits only.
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
  // The size test leaves a bare "0x" to base 10, where strtoll stops at the 'x' and the check for
  // leftover text refuses it. Passing 10 rather than 0 as the base is what makes "010" read as
  // ten.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  // An overflowing number comes back as the largest or smallest long long with errno set, so errno
  // is tested as well as the range. `end` catches text without digits (end is still at the start)
  // and trailing text such as "12ab". `out` is written only on success.
  if (errno != 0 || end == s.c_str() || *end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Gives NONE for an unknown word. The empty word also ends there: commandName(NONE) is "", but
// NONE is not in allCommands(), so it is never compared.
Command commandOf(const std::string& word) {
  // COMPLETE is matched by hand because allCommands() leaves it out; without this line the shell
  // completion's calls would be refused as an unknown command.
  if (word == commandName(Command::COMPLETE)) return Command::COMPLETE;
  for (Command c : allCommands()) {
    if (word == commandName(c)) return c;
  }
  return Command::NONE;
}

// A name for a new component or a rename: the engine judges its length and
// characters; a '/' would make it unreachable by any path.
bool checkNewName(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "empty component name";
    return false;
  }
  // The other characters are not checked here. A '/' is refused because parseCompRef splits paths
  // at it: a component named "a/b" would be looked up as b below a.
  if (name.find('/') != std::string::npos) {
    error = "a component name cannot hold '/', which separates the names of a path: " + name;
    return false;
  }
  // The engine would keep only the first 31: refused rather than cut.
  if (name.size() > MAX_NAME) {
    error = "a component name has at most 31 characters; " + name + " has " + std::to_string(name.size());
    return false;
  }
  return true;
}

}  // namespace

// The commands a user can name; commandOf searches this list, so a new command is unknown until it
// is added here. NONE and COMPLETE are left out on purpose of the lookup, which handles them
// itself. The vector is built on the first call and lives until the program ends, so the reference
// may be kept.
const std::vector<Command>& allCommands() {
  static const std::vector<Command> all = {
      Command::READ,
      Command::WRITE,
      Command::INVOKE,
      Command::TREE,
      Command::LINKS,
      Command::TYPES,
      Command::DESCRIBE,
      Command::ADD,
      Command::RM,
      Command::RENAME,
      Command::LINK,
      Command::UNLINK,
      Command::WATCH,
      Command::PULL,
      Command::PUSH,
      Command::EXPR,
      Command::MODULES,
      Command::MATCH,
      Command::DISCOVER,
      Command::APPLY,
      Command::EXPORT,
  };
  return all;
}

// The command line to suggest for more help. NONE is tested first because its name is empty and
// would leave a gap in the text. For write the result is "vynctl write --help".
std::string helpHint(Command c) {
  return c == Command::NONE ? "vynctl --help" : std::string("vynctl ") + commandName(c) + " --help";
}

// Reads a component as "." (the App), an id or a path. For a path it builds two spellings at once:
// "Plant/a" gives the slashPath "Plant/a" and the wirePath "Plant.a". For an id other than 0 both
// stay empty, and apply relies on that: a line with an empty slashPath is one whose reach it
// cannot tell, so it runs alone. `out` is reset first, so nothing of an earlier parse remains.
bool parseCompRef(const std::string& text, CompRef& out, std::string& error) {
  out = CompRef{};
  out.text = text;
  if (text == ".") {
    out.byId = true;
    out.id = 0;
    out.slashPath = ".";
    return true;
  }
  if (allDigits(text)) {
    long long v;
    // The upper limit is 65534, so 65535 is refused although it would fit the uint16_t below. A
    // run of digits too long for a long long fails in parseInt and gets the same message.
    if (!parseInt(text, 0, 0xFFFE, v)) {
      error = "component id out of range (0..65534): " + text;
      return false;
    }
    out.byId = true;
    out.id = static_cast<uint16_t>(v);
    // "0" and "." both mean the App, so they get the same slashPath, and apply can then work out
    // the reach of either.
    if (out.id == 0) out.slashPath = ".";
    return true;
  }
  std::string path = text;
  // Only one leading '/' is dropped. It comes after the test for digits, so "12" is an id while
  // "/12" is a component named 12 directly below the App. With "//a" a slash remains, and the loop
  // refuses the empty first name.
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) {
    error = "empty component path";
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Catches a doubled slash and a trailing one: "a//b" has an empty second step, and "a/" has an
    // empty last one, because the loop takes one more step after each slash it finds.
    if (step.empty()) {
      error = "empty name in component path: " + text;
      return false;
    }
    // The wire path joins its names with '.', so a name holding a dot would read there as two
    // steps.
    if (step.find_first_of(".:") != std::string::npos) {
      error = "a component name cannot hold '.' or ':' (separate names with '/'): " + text;
      return false;
    }
    if (step.size() > MAX_NAME) {
      error = "component name longer than 31 characters: " + step;
      return false;
    }
    // The separator goes in front of each step but the first. wirePath is empty only before the
    // first step, since empty steps were refused above.
    if (!out.wirePath.empty()) {
      out.wirePath += '.';
      out.slashPath += '/';
    }
    out.wirePath += step;
    out.slashPath += step;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Checked on the joined path, since names that are each short enough can still add up to too
  // much.
  if (out.wirePath.size() > MAX_WIRE_PATH) {
    error = "component path longer than 255 bytes";
    return false;
  }
  return true;
}

// Reads a slot as an id or a name. Digits alone are taken as an id, with no escape like the
// leading '/' of a component path. Whether a named slot exists is not known here, so a name is
// passed on as typed.
bool parseSlotRef(const std::string& text, SlotRef& out, std::string& error) {
  out = SlotRef{};
  if (text.empty()) {
    error = "empty slot name";
    return false;
  }
  if (allDigits(text)) {
    long long v;
    // 254 is the highest id taken; 255 is refused although a uint8_t could hold it, and the limit
    // makes the cast below lossless.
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

// Fills `out` from argv, skipping argv[0]; apply puts "vynctl" there for each of its lines and
// passes its own device as `envDevice`, so that a line without --dev gets the same device. True
// means the record can be used, also when only help or version is set and the rest was not
// checked. On false, `error` holds one line without the "vynctl: " prefix.
bool parseArgs(int argc, const char* const* argv, const char* envDevice, CtlArgs& out, std::string& error) {
  out = CtlArgs{};
  // An empty variable counts as unset. This comes before the options are read, so that --dev
  // replaces it.
  out.device = envDevice != nullptr && envDevice[0] != 0 ? envDevice : DEFAULT_DEVICE;
  std::vector<std::string> words;
  std::string statusText;
  std::string countText;
  // These flags record that the option was given, which the text alone cannot show: "--count="
  // leaves countText empty but must still be refused rather than ignored. The texts are judged
  // after the loop, because an option may stand before the command it belongs to, as in "vynctl
  // --count 3 watch Fan".
  bool haveStatus = false;
  bool haveCount = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Only arguments starting with two dashes are options. A lone "-" (standard input or output as
    // a file name) and a negative value such as "-5" are therefore plain words and need no "--"
    // before them.
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      if (a == "-h" && !optionsEnded) {
        out.help = true;
        continue;
      }
      words.push_back(a);
      continue;
    }
    // Whatever follows "--" is a word, even "-h" or text starting with two dashes. That lets write
    // take a value such as "--x".
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a;
    std::string inlineValue;
    bool hasInline = false;
    // Split at the first '=' only, so that a value may hold more of them: "--dev=/tmp/a=b" gives
    // the name "--dev" and the value "/tmp/a=b".
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
      hasInline = true;
    }
    // Fetches an option's value from behind the '=' or from the next argument. In the second case
    // it moves the loop's own `i` forward, so that the value is not read again as a word, and it
    // takes that argument whatever it looks like. "--dev=" gives an empty value, which each option
    // judges for itself.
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
    } else if (name == "--version" && !hasInline) {
      out.version = true;
    } else if (name == "--json" && !hasInline) {
      out.json = true;
    } else if (name == "--values" && !hasInline) {
      out.values = true;
    } else if (name == "--links" && !hasInline) {
      out.links = true;
    } else if (name == "--dump" && !hasInline) {
      out.dump = true;
    } else if (name == "--wink" && !hasInline) {
      out.wink = true;
    } else if (name == "--force" && !hasInline) {
      out.force = true;
    } else if (name == "--raw" && !hasInline) {
      out.raw = true;
    } else if (name == "--keep-going" && !hasInline) {
      out.keepGoing = true;
    } else if (name == "--app" && !hasInline) {
      out.exportApp = true;
    } else if (name == "--dev") {
      if (!value(out.device)) return false;
      // Reached with "--dev=" or an empty argument; a --dev with nothing after it has already
      // failed in value().
      if (out.device.empty()) {
        error = "--dev needs a path";
        return false;
      }
    } else if (name == "--timeout") {
      std::string t;
      if (!value(t)) return false;
      char* end = nullptr;
      errno = 0;
      // An empty text becomes NaN, so strtod is not called and `end` stays null. The test below is
      // written !(s > 0) because each comparison with NaN is false: s <= 0 would let NaN through.
      // "inf" fails against the upper limit, and "5s" fails at *end.
      const double s = t.empty() ? NAN : std::strtod(t.c_str(), &end);
      if (errno != 0 || !(s > 0) || s > MAX_TIMEOUT_S || end == nullptr || *end != 0) {
        error = "--timeout takes seconds, more than 0 and at most 3600: " + t;
        return false;
      }
      // Rounded up, so that a tiny timeout does not become 0: 0.0001 s gives 1 ms, and 2.5 s gives
      // 2500 ms.
      out.timeoutMs = static_cast<int>(std::ceil(s * 1000));
    } else if (name == "--status") {
      if (!value(statusText)) return false;
      haveStatus = true;
    } else if (name == "--count") {
      if (!value(countText)) return false;
      haveCount = true;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }

  // --version wins over everything after the options: the words are not looked at, so an unknown
  // command beside it does no harm.
  if (out.version) return true;
  if (!words.empty()) {
    out.command = commandOf(words[0]);
    if (out.command == Command::NONE) {
      // Help with an unknown command still succeeds. The command stays NONE, for which usageText
      // gives the general help.
      if (out.help) return true;
      error = "unknown command " + words[0];
      return false;
    }
  }
  // Returns before the checks on options and words, so that "vynctl write --help" works without a
  // component, a slot and a value.
  if (out.help) return true;
  if (out.command == Command::NONE) {
    error = "no command given";
    return false;
  }
  const std::string cmd = commandName(out.command);
  if (haveStatus) {
    // From here on, an option given with a command that does not use it is an error rather than
    // ignored. An option that a further command is to accept needs its check here and that
    // command's usage text changed together. --dev, --timeout and --json have no such check.
    if (out.command != Command::WRITE) {
      error = "--status belongs to write";
      return false;
    }
    uint8_t bits = 0;
    // Parsed into a local first, so that out.status is set only when the text was understood.
    if (!parseStatus(statusText, bits, error)) return false;
    out.status = bits;
  }
  if (out.force && out.command != Command::WRITE && out.command != Command::PUSH) {
    error = "--force belongs to write and push";
    return false;
  }
  if (out.raw && out.command != Command::READ && out.command != Command::WRITE && out.command != Command::TREE &&
      out.command != Command::WATCH) {
    error = "--raw belongs to read, write, tree and watch";
    return false;
  }
  if (out.values && out.command != Command::TREE) {
    error = "--values belongs to tree";
    return false;
  }
  if (out.links && out.command != Command::TREE) {
    error = "--links belongs to tree";
    return false;
  }
  if (out.dump && out.command != Command::EXPR) {
    error = "--dump belongs to expr";
    return false;
  }
  if (out.wink && out.command != Command::MATCH) {
    error = "--wink belongs to match";
    return false;
  }
  if (out.keepGoing && out.command != Command::APPLY) {
    error = "--keep-going belongs to apply";
    return false;
  }
  if (out.exportApp && out.command != Command::EXPORT) {
    error = "--app belongs to export";
    return false;
  }
  if (haveCount) {
    long long v;
    if (out.command != Command::WATCH) {
      error = "--count belongs to watch";
      return false;
    }
    // allDigits comes first because parseInt alone would also take "0x10" or "+5". The upper limit
    // fits a long of 32 bits, so the cast below loses nothing.
    if (!allDigits(countText) || !parseInt(countText, 1, 1000000000, v)) {
      error = "--count takes a number of reports (1..1000000000): " + countText;
      return false;
    }
    out.count = static_cast<long>(v);
  }

  // The words after the command. There is at least the command itself, since an empty list left
  // the command at NONE and was refused above; otherwise this unsigned subtraction would wrap
  // around.
  const size_t args = words.size() - 1;
  // Both bounds are inclusive. The message names what the command takes, not how many words came,
  // so one text serves for too few and too many.
  auto needs = [&](size_t lo, size_t hi, const char* what) {
    if (args >= lo && args <= hi) return true;
    error = cmd + " needs " + what;
    return false;
  };
  // Checks only the number of words. The switch after the next one reads words[1] to words[4] on
  // the strength of this one, so a lower minimum here needs a matching test there.
  switch (out.command) {
    case Command::READ:
    case Command::WATCH:
      // One component plus 255 slots, which is as many as there are slot ids from 0 to 254.
      if (!needs(1, 256, "a component and at most 255 slots")) return false;
      break;
    case Command::WRITE:
      if (!needs(3, 3, "a component, a slot and a value")) return false;
      break;
    case Command::INVOKE:
      if (!needs(2, 3, "a component, an action and at most one argument")) return false;
      break;
    case Command::TREE:
    case Command::LINKS:
      if (!needs(0, 1, "at most one component")) return false;
      break;
    case Command::TYPES:
      if (!needs(0, 1, "at most one kit")) return false;
      break;
    case Command::DESCRIBE:
      if (!needs(1, 1, "one type, as kit::Type")) return false;
      break;
    case Command::COMPLETE:
      // Completing a slot needs the component as well as the prefix, so it has three words; the
      // other kinds have two.
      if (!needs(2, 3, "what to complete (comp, slot, type or kit) and the words")) return false;
      break;
    case Command::ADD:
      if (!needs(3, 3, "a parent component, a name and a type (kit::Type)")) return false;
      break;
    case Command::RM:
      if (!needs(1, 1, "one component")) return false;
      break;
    case Command::RENAME:
      if (!needs(2, 2, "a component and its new name")) return false;
      break;
    case Command::LINK:
    case Command::UNLINK:
      if (!needs(4, 4, "a source component and slot, then a target component and slot")) return false;
      break;
    case Command::PULL:
      if (!needs(0, 1, "at most one file to write")) return false;
      break;
    case Command::PUSH:
      if (!needs(1, 1, "the file to send")) return false;
      break;
    case Command::EXPR:
      // With --dump nothing is written to a component, so naming one is optional; without it, both
      // words are required.
      if (out.dump ? !needs(1, 2, "an expression, after a component if one is named")
                   : !needs(2, 2, "a component and an expression (in quotes)")) {
        return false;
      }
      break;
    case Command::MODULES:
      if (!needs(0, 1, "at most one component")) return false;
      break;
    case Command::MATCH:
      if (!needs(2, 2, "a device and the UID of a module it lists (vynctl modules)")) return false;
      break;
    case Command::DISCOVER:
      if (!needs(0, 1, "at most one device")) return false;
      break;
    case Command::APPLY:
      if (!needs(1, 1, "the file of commands (\"-\": standard input)")) return false;
      break;
    case Command::EXPORT:
      if (!needs(0, 1, "at most one component")) return false;
      break;
    case Command::NONE: break;
  }

  // Turns the counted words into fields. Words that name components and slots go through their
  // parsers; values, expressions and file names are kept as typed.
  switch (out.command) {
    case Command::READ:
    case Command::WATCH:
    case Command::WRITE:
    case Command::INVOKE: {
      if (!parseCompRef(words[1], out.comp, error)) return false;
      const bool many = out.command == Command::READ || out.command == Command::WATCH;
      // For read and watch, every word from the third on is a slot. For write and invoke only
      // words[2] is one: "write Fan speed 50" gives the slot speed and the value 50.
      const size_t slotEnd = many ? words.size() : 3;
      for (size_t i = 2; i < slotEnd; ++i) {
        SlotRef s;
        if (!parseSlotRef(words[i], s, error)) return false;
        out.slots.push_back(s);
      }
      // hasValue tells "no argument" from an empty one: `write Fan name ""` sets it with an empty
      // value, while "invoke Fan start" leaves it unset.
      if (!many && words.size() > 3) {
        out.value = words[3];
        out.hasValue = true;
      }
      return true;
    }
    case Command::TREE:
    case Command::LINKS:
      // Without an argument the App stands in, by parsing "." as if it had been typed, so the
      // record looks the same either way.
      return parseCompRef(args == 1 ? words[1] : ".", out.comp, error);
    case Command::TYPES:
      if (args == 1) out.kit = words[1];
      // An empty argument is refused, since an empty kit name could not be told from no kit at
      // all, which lists them all.
      if (args == 1 && (out.kit.empty() || out.kit.find("::") != std::string::npos)) {
        error = "types takes a kit name such as control.math, not a type: " + out.kit;
        return false;
      }
      return true;
    case Command::COMPLETE:
      // Passed on unparsed because the words may be unfinished: a prefix such as "Plant/" is fine
      // to complete, but parseCompRef would refuse its empty last name.
      out.words.assign(words.begin() + 1, words.end());
      return true;
    case Command::DESCRIBE: {
      out.typeName = words[1];
      const size_t sep = out.typeName.find("::");
      // Both sides of the first "::" must hold something: "Add", "::Add" and "control.math::" are
      // refused. In the last one the separator starts at 12 and 12 + 2 is the whole length of 14.
      if (sep == std::string::npos || sep == 0 || sep + 2 == out.typeName.size()) {
        error = "describe takes a type as kit::Type, such as control.math::Add: " + out.typeName;
        return false;
      }
      return true;
    }
    case Command::ADD:
      // comp is the parent that takes the new component, not the component itself; apply joins the
      // two into the path that the line changes.
      if (!parseCompRef(words[1], out.comp, error) || !checkNewName(words[2], error)) return false;
      out.name = words[2];
      out.typeName = words[3];
      // Only the length is tested here, not the kit::Type form.
      if (out.typeName.empty() || out.typeName.size() > MAX_WIRE_PATH) {
        error = "a type name has 1 to 255 bytes, as kit::Type";
        return false;
      }
      return true;
    case Command::RM:
      return parseCompRef(words[1], out.comp, error);
    case Command::RENAME:
      if (!parseCompRef(words[1], out.comp, error) || !checkNewName(words[2], error)) return false;
      out.name = words[2];
      return true;
    case Command::LINK:
    case Command::UNLINK: {
      SlotRef from, to;
      if (!parseCompRef(words[1], out.comp, error) || !parseSlotRef(words[2], from, error) ||
          !parseCompRef(words[3], out.target, error) || !parseSlotRef(words[4], to, error)) {
        return false;
      }
      // The source slot is slots[0] and the target slot slots[1], with the components in comp and
      // target. The order is part of the contract: apply reads slots[1] as the slot that a link
      // changes.
      out.slots = {from, to};
      return true;
    }
    case Command::PULL:
      out.file = args == 1 ? words[1] : DEFAULT_PULL_FILE;
      if (out.file.empty()) {
        error = "empty file name";
        return false;
      }
      // "-" sends the file's bytes to the same stream as the JSON object, and a reader could not
      // separate the two.
      if (out.file == "-" && out.json) {
        error = "pull - writes the file to standard output, which --json needs for itself";
        return false;
      }
      return true;
    // The file is not opened here, so a missing one is reported when the command runs. "-" passes
    // through as an ordinary name and is given its meaning there.
    case Command::APPLY:
    case Command::PUSH:
      out.file = words[1];
      if (out.file.empty()) {
        error = "empty file name";
        return false;
      }
      return true;
    case Command::EXPR:
      if (args == 2 && !parseCompRef(words[1], out.comp, error)) return false;
      // The expression is the last word in both forms: words[1] when it stands alone with --dump,
      // words[2] after a component. comp keeps its default when none was named.
      out.value = words[args];
      out.hasValue = true;
      return true;
    case Command::MODULES:
      return parseCompRef(args == 1 ? words[1] : ".", out.comp, error);
    case Command::MATCH: {
      if (!parseCompRef(words[1], out.comp, error)) return false;
      out.value = words[2];
      bool hex = out.value.size() == 12;
      // The cast is needed because isxdigit is undefined for a negative char, which a byte above
      // 127 is where char is signed. Digits of either case pass, and the text is kept as typed.
      // The length was tested first, so an empty or short UID is refused whatever it holds.
      for (char c : out.value) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
      if (!hex) {
        error = "a module's UID is 12 hexadecimal digits, as vynctl modules shows it: " + out.value;
        return false;
      }
      out.hasValue = true;
      return true;
    }
    case Command::DISCOVER:
      // Without an argument comp becomes the App, just as for "discover .", so this flag is what
      // tells a device that was named from the default choice.
      out.hasTarget = args == 1;
      return parseCompRef(args == 1 ? words[1] : ".", out.comp, error);
    case Command::EXPORT:
      return parseCompRef(args == 1 ? words[1] : ".", out.comp, error);
    case Command::NONE: break;
  }
  return true;
}

// The one table of command words: commandOf compares against it, and error messages and hints
// print from it, so a word changed here changes what is accepted too. The usage texts below spell
// the words out again. The results are string literals and stay valid for the whole run.
const char* commandName(Command c) {
  switch (c) {
    case Command::READ: return "read";
    case Command::WRITE: return "write";
    case Command::INVOKE: return "invoke";
    case Command::TREE: return "tree";
    case Command::LINKS: return "links";
    case Command::TYPES: return "types";
    case Command::DESCRIBE: return "describe";
    case Command::COMPLETE: return "__complete";
    case Command::ADD: return "add";
    case Command::RM: return "rm";
    case Command::RENAME: return "rename";
    case Command::LINK: return "link";
    case Command::UNLINK: return "unlink";
    case Command::WATCH: return "watch";
    case Command::PULL: return "pull";
    case Command::PUSH: return "push";
    case Command::EXPR: return "expr";
    case Command::MODULES: return "modules";
    case Command::MATCH: return "match";
    case Command::DISCOVER: return "discover";
    case Command::APPLY: return "apply";
    case Command::EXPORT: return "export";
    // NONE gives the empty string. There is no default label, so a compiler that warns about
    // unhandled enumerators points here when a command is added.
    case Command::NONE: break;
  }
  return "";
}

// Help for one command, or the general text for NONE. The adjacent literals join into a single
// string, so each line needs its own "\n". Limits, option lists and names are written out by hand
// and are not tied to the checks in parseArgs, so both must be kept in step.
const char* usageText(Command c) {
  switch (c) {
    case Command::READ:
      return "usage: vynctl read <comp> [<slot>...] [--raw] [--json] [--dev PATH] [--timeout S]\n"
             "  Prints the values of the named slots of a component, or of every\n"
             "  readable slot when none is named, one \"name = value\" line each.\n"
             "  Status values show their status bits: {ok} or e.g. {fault,stale}.\n"
             "  As the engine's catalog describes the slot, an enumerated value shows\n"
             "  its name (\"mode = resistanceIn (2)\"), a number its precision and unit\n"
             "  (\"18.000\", \"50 ms\"), an int holding status bits their names\n"
             "  (\"status = stale (16)\"). --raw shows the values in full instead.\n";
    case Command::WRITE:
      return "usage: vynctl write <comp> <slot> <value> [--status S] [--force] [--raw] [--json] [--dev PATH]\n"
             "                    [--timeout S]\n"
             "  Writes one property and prints the value the slot then holds (a\n"
             "  clamped slot may hold less than was written). bool: true/false/on/\n"
             "  off/1/0, or the slot's own texts (such as reverse/normal); numbers in\n"
             "  decimal (integers also 0x-hex), optionally followed by the slot's unit\n"
             "  (\"50ms\"); float/double also nan, inf; an enumerated slot also takes\n"
             "  its names (\"voltageIn\": vynctl describe lists them); text Buf slots\n"
             "  take the text, other Buf slots hex bytes.\n"
             "  --status sets the status of a status value (default ok): names joined\n"
             "  by ',' (\"--status fault,down\") or the status byte (0..255, 0x-hex).\n"
             "  The names and their bits: disabled 0x01, fault 0x02, down 0x04,\n"
             "  stale 0x10, overridden 0x20, null 0x40; ok is 0.\n"
             "  A slot the catalog marks read-only, or an output the component sets\n"
             "  itself, is refused: whatever is written there is overwritten or means\n"
             "  nothing to the component. --force writes it anyway.\n";
    case Command::INVOKE:
      return "usage: vynctl invoke <comp> <action> [<arg>] [--json] [--dev PATH] [--timeout S]\n"
             "  Invokes an action; <arg> is required when the action takes one\n"
             "  (bool, byte, short, int, long, float or double), and refused otherwise.\n"
             "  An action that sets an enumerated slot takes its names too\n"
             "  (vynctl invoke Fan manualSet high).\n"
             "  The App's actions: save, quit, restart, reboot, pause, resume, scanOnce.\n";
    case Command::TREE:
      return "usage: vynctl tree [<comp>] [--values] [--links] [--raw] [--json] [--dev PATH] [--timeout S]\n"
             "  Prints the component tree below <comp> (default: the App), one\n"
             "  \"name (id) kit::Type\" line per component, children indented.\n"
             "  --values adds every readable slot of each component as \".name = value\"\n"
             "  (shown as read shows them; --raw: in full).\n"
             "  --links adds each component's links, \"slot <- from/path slot\" in and\n"
             "  \"slot -> to/path slot\" out.\n"
             "  --json prints one object: id, name, type, [values,] [links,] children.\n";
    case Command::LINKS:
      return "usage: vynctl links [<comp>] [--json] [--dev PATH] [--timeout S]\n"
             "  Prints every link into or out of <comp> or a component below it\n"
             "  (default: the App, so every link of the application), once each, as\n"
             "  \"from/path slot -> to/path slot\" (\".\" is the App).\n"
             "  --json prints one object: command, links: [{from, fromSlot, to, toSlot}].\n";
    case Command::TYPES:
      return "usage: vynctl types [<kit>] [--json] [--dev PATH] [--timeout S]\n"
             "  Lists the engine's kits and the types of each (or of <kit> alone),\n"
             "  as its type catalog has them: the names add and describe take.\n";
    case Command::DESCRIBE:
      return "usage: vynctl describe <kit::Type> [--json] [--dev PATH] [--timeout S]\n"
             "  Shows what a type does and its slots in slot-id order: id, name, value\n"
             "  type, flags (config, input, output, readonly, action, ...), default,\n"
             "  unit and the names of an enumeration, then a line on what the slot\n"
             "  means.\n";
    case Command::COMPLETE:
      return "usage: vynctl __complete comp <prefix> | slot <comp> <prefix> | type <prefix> | kit <prefix>\n"
             "  Prints what the shell's completion offers, one per line.\n";
    case Command::ADD:
      return "usage: vynctl add <parent> <name> <kit::Type> [--json] [--dev PATH] [--timeout S]\n"
             "  Adds a component of the type (e.g. core.sys::Folder) as the last child\n"
             "  of <parent> (\".\" for the App) and prints its path and id. A name has\n"
             "  at most 31 characters and no '.', ':' or '/'; a parent may be at most\n"
             "  10 levels below the App.\n";
    case Command::RM:
      return "usage: vynctl rm <comp> [--json] [--dev PATH] [--timeout S]\n"
             "  Removes a component with all its children and every link to or from\n"
             "  them. The App itself cannot be removed.\n";
    case Command::RENAME:
      return "usage: vynctl rename <comp> <newName> [--json] [--dev PATH] [--timeout S]\n"
             "  Renames a component; the name has at most 31 characters and no '.',\n"
             "  ':' or '/'.\n";
    case Command::LINK:
      return "usage: vynctl link <from> <fromSlot> <to> <toSlot> [--json] [--dev PATH] [--timeout S]\n"
             "  Links a slot of one component to a slot of another: each scan the\n"
             "  target slot takes the source slot's value (converted to its type).\n"
             "  A target slot takes one link only.\n";
    case Command::UNLINK:
      return "usage: vynctl unlink <from> <fromSlot> <to> <toSlot> [--json] [--dev PATH] [--timeout S]\n"
             "  Removes the link between the two slots; the target slot goes back to\n"
             "  its default.\n";
    case Command::WATCH:
      return "usage: vynctl watch <comp> [<slot>...] [--count N] [--raw] [--json] [--dev PATH] [--timeout S]\n"
             "  Subscribes to the named slots (default: every readable slot) and\n"
             "  prints their values as the engine reports them: all of them first,\n"
             "  then each slot that changes, one \"name = value\" line each (--json:\n"
             "  one object per report). Runs until interrupted (Ctrl-C, SIGTERM:\n"
             "  unsubscribes and exits 0) or, with --count, until N reports came.\n"
             "  Values show as read shows them (--raw: in full). Other vynctl\n"
             "  commands and host programs may use the engine while a watch runs.\n"
             "  The engine forgets subscriptions when it restarts its application.\n";
    case Command::PULL:
      return "usage: vynctl pull [<file>] [--json] [--dev PATH] [--timeout S]\n"
             "  Downloads the controller's application file app.vyn into <file>\n"
             "  (default: app.vyn here; \"-\": standard output). The file is replaced\n"
             "  only when the download is complete. Progress goes to standard error.\n";
    case Command::PUSH:
      return "usage: vynctl push <file> [--force] [--json] [--dev PATH] [--timeout S]\n"
             "  Uploads <file> (\"-\": standard input) as the controller's app.vyn.\n"
             "  vynctl first checks the file and names what the engine would refuse:\n"
             "  a JSON syntax error (line and column), a kit or type the engine does\n"
             "  not have, a tree without its one App, ids used twice, links to\n"
             "  components or slots that are not there or two links into one slot.\n"
             "  --force sends the file unchecked (the engine still refuses a file\n"
             "  that would not load, and vynctl prints the engine's reason).\n"
             "  The engine replaces its file only when every byte arrived, keeping\n"
             "  the previous one as app.bak. The running application is unchanged:\n"
             "  vynctl invoke . restart runs the new file. Progress goes to standard\n"
             "  error.\n";
    case Command::EXPR:
      return "usage: vynctl expr <comp> <expression> [--json] [--dev PATH] [--timeout S]\n"
             "       vynctl expr [<comp>] <expression> --dump [--json]\n"
             "  Compiles the expression into op codes and writes them and the text to\n"
             "  the opCodes and expr slots of an expression block (such as\n"
             "  control.math::ExprMath); --dump only shows the op codes. Nothing is\n"
             "  written when the expression has a syntax error (its column is named)\n"
             "  or does not fit the block (128 bytes of op codes, 127 characters).\n"
             "  Statements, separated by ';', assign out1 ... out4:\n"
             "    \"out1 = (in1 + in2) / 2; out2 = in1 > in2 ? in1 : in2\"\n"
             "  An expression standing alone writes out1. Operands: in1 ... in16 and\n"
             "  numbers; functions abs(x), sqrt(x), pow(x, y); operators, loosest\n"
             "  first: ?:  ||  &&  == !=  < <= > >=  + -  * / %  unary - + !  ^ (or **,\n"
             "  power, right to left). A comparison or logic operator gives 1 or 0.\n"
             "  Both sides of ?:, && and || are always computed: a sqrt of a negative\n"
             "  value or a % by 0 on either side faults the block.\n"
             "  An output is null while an input it uses is not valid.\n";
    case Command::MODULES:
      return "usage: vynctl modules [<comp>] [--json] [--dev PATH] [--timeout S]\n"
             "  Lists the remote I/O modules of the remote I/O devices below <comp>\n"
             "  (default: the App): the module each device is matched to, then the\n"
             "  unmapped modules the last discovery found (as the devices' match\n"
             "  lists have them), one line each: UID, model (XB-16, XB-34), firmware,\n"
             "  logical address(es), online, and the device or \"(unmapped)\". Devices\n"
             "  not matched to any module follow as \"not matched:\" lines.\n";
    case Command::MATCH:
      return "usage: vynctl match <device> <uid> [--wink] [--json] [--dev PATH] [--timeout S]\n"
             "  Matches a remote I/O device (an Xelo16Device or Xelo34Device) to the\n"
             "  module with that UID from its match list (vynctl modules shows them),\n"
             "  as the host's editor does: the device takes the module's address and\n"
             "  UID, and its points start to read and write. On a matched device\n"
             "  that is down after vynctl discover <device>, it completes the\n"
             "  replacement with the new module. A device that is matched and online\n"
             "  ignores a match. --wink blinks the module's digital output 1 five\n"
             "  times instead, to find it on the trunk, and matches nothing.\n";
    case Command::DISCOVER:
      return "usage: vynctl discover [<device>] [--json] [--dev PATH] [--timeout S]\n"
             "  Starts a discovery of the modules on the remote I/O trunk, through the\n"
             "  discoverReq slot of <device> (default: an unmatched device, else any),\n"
             "  waits until it ends (at most 60 s) and lists the modules as vynctl\n"
             "  modules does. Named on a matched device it starts a replacement: its\n"
             "  module is released and a new module of its model takes the old\n"
             "  address; vynctl match <device> <new uid> completes it.\n";
    case Command::APPLY:
      return "usage: vynctl apply <file> [--keep-going] [--json] [--dev PATH] [--timeout S]\n"
             "  Runs the commands of <file> (\"-\": standard input), one a line, written\n"
             "  as after \"vynctl\" on the command line (quote words with ' or \", as a\n"
             "  shell does); blank lines and lines starting with # are skipped. One\n"
             "  process, one catalog, several requests in flight: a line that does\n"
             "  not depend on the lines before it runs beside them. Stops at the first\n"
             "  line that fails, naming it and why (lines sent beside it are named as\n"
             "  done); --keep-going runs every line and reports each failure. watch,\n"
             "  discover, apply and export are not taken.\n";
    case Command::EXPORT:
      return "usage: vynctl export [<comp>] [--app] [--json] [--dev PATH] [--timeout S]\n"
             "  Prints the live application (or <comp> and everything below it) as\n"
             "  commands that vynctl apply replays onto an empty application: add\n"
             "  for each component (not for the App and the services an empty\n"
             "  application already has), write for each configuration value that\n"
             "  differs from its default, link for each link. --app prints the whole\n"
             "  live application as an application file that vynctl push takes\n"
             "  (vynctl pull gives the file last saved instead).\n";
    case Command::NONE: break;
  }
  // Reached for NONE. Each command in allCommands() has its line here; __complete is left out,
  // being meant for the shell's completion and not for typing. A new command needs a line here
  // besides its own text above.
  return "usage: vynctl [--dev PATH] [--timeout S] [--json] <command> ...\n"
         "  vynctl read   <comp> [<slot>...] [--raw]\n"
         "  vynctl write  <comp> <slot> <value> [--status S] [--force]\n"
         "  vynctl invoke <comp> <action> [<arg>]\n"
         "  vynctl tree   [<comp>] [--values] [--links]\n"
         "  vynctl links  [<comp>]\n"
         "  vynctl types  [<kit>]\n"
         "  vynctl describe <kit::Type>\n"
         "  vynctl add    <parent> <name> <kit::Type>\n"
         "  vynctl rm     <comp>\n"
         "  vynctl rename <comp> <newName>\n"
         "  vynctl link   <from> <fromSlot> <to> <toSlot>\n"
         "  vynctl unlink <from> <fromSlot> <to> <toSlot>\n"
         "  vynctl watch  <comp> [<slot>...] [--count N]\n"
         "  vynctl pull   [<file>]\n"
         "  vynctl push   <file> [--force]\n"
         "  vynctl expr   <comp> <expression> [--dump]\n"
         "  vynctl modules [<comp>]\n"
         "  vynctl match  <device> <uid> [--wink]\n"
         "  vynctl discover [<device>]\n"
         "  vynctl apply  <file> [--keep-going]\n"
         "  vynctl export [<comp>] [--app]\n"
         "  vynctl <command> --help\n"
         "\n"
         "  <comp>    a component id, \".\" for the App, or a path such as\n"
         "            Service/PlatformService (a leading '/' makes \"/12\" a name)\n"
         "  <slot>    a slot id (0..254) or a slot name\n"
         "  --dev     the device (default: $VYN_DEV, else /dev/vyn)\n"
         "  --timeout seconds to wait for the device to open and for each reply\n"
         "            (default 5)\n"
         "  --json    print JSON objects, one per line\n"
         "  --version print vynctl's version\n"
         "\n"
         "  exit codes: 0 done, 1 the engine answered with an error, 2 no reply\n"
         "  in time, 3 bad command line or unknown slot, 4 device or engine\n"
         "  not reachable, 5 a local file cannot be read or written, 130 pull\n"
         "  or push interrupted\n"
         "\n"
         "  examples: vynctl types control.math\n"
         "            vynctl describe control.math::Add\n"
         "            vynctl read . scanPeriod\n"
         "            vynctl write . scanPeriod 100\n"
         "            vynctl add . Plant core.sys::Folder\n"
         "            vynctl tree --values\n"
         "            vynctl invoke . save\n";
}

}  // namespace vynctl
