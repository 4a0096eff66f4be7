// vynctl's command line and its value texts, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CtlArgs.h"
#include "ValueText.h"

namespace {

using host::Value;
using vynctl::Command;
using vynctl::CtlArgs;

// One row of the command-line table. A row with ok true describes a full parse, and one with ok
// false describes a refusal, so the meaning of expect follows from ok.
struct ArgsCase {
  std::vector<const char*> argv;  // after the program name
  bool ok;
  // Compared whole with summary() when ok is true. When ok is false it need only occur somewhere
  // in the error, so a message can gain words around it without breaking the row.
  const char* expect;  // a summary of the parse, or a part of the error
};

// A one-line summary of what was parsed.
std::string summary(const CtlArgs& a) {
  // NONE gets its word here, so commandName() is not asked for it. Rows such as a bare --help or
  // --version rely on this.
  std::string s = a.command == Command::NONE ? "none" : vynctl::commandName(a.command);
  // Help ends the summary early: device, timeout and the rest are left out, so help rows pin down
  // nothing but the command and the help flag.
  if (a.help) return s + " help";
  // Shows a component by id or by path. The slash form is added in brackets when it differs from
  // the wire form: Service/PlatformService gives
  // "path=Service.PlatformService(Service/PlatformService)", while the one-part Plant gives plain
  // "path=Plant".
  auto comp = [](const vynctl::CompRef& c) {
    std::string t = c.byId ? " id=" + std::to_string(c.id) : " path=" + c.wirePath;
    if (!c.byId && c.slashPath != c.wirePath) t += "(" + c.slashPath + ")";
    return t;
  };
  // Pull and push work on a file and have no component to show. NONE is not excluded, which is why
  // the --version row expects "none path=" with nothing after the equals sign.
  if (a.command != Command::PULL && a.command != Command::PUSH) s += comp(a.comp);
  // Both components come before the slots, whatever order they were typed in: "unlink 3 out 4 in"
  // becomes "id=3 id=4 out in".
  if (a.command == Command::LINK || a.command == Command::UNLINK) s += comp(a.target);
  // A slot given as a number is marked with #, so a row can tell slot id 3 from a slot named by
  // text.
  for (const vynctl::SlotRef& r : a.slots) s += r.byId ? " #" + std::to_string(r.id) : " " + r.name;
  // Tests the flag and not the text, so an empty value would still show up as " value=".
  if (a.hasValue) s += " value=" + a.value;
  // A negative status means the option was not given. Zero must still print, because --status ok
  // yields a real 0.
  if (a.status >= 0) s += " status=" + std::to_string(a.status);
  if (!a.name.empty()) s += " name=" + a.name;
  if (!a.typeName.empty()) s += " type=" + a.typeName;
  if (!a.file.empty()) s += " file=" + a.file;
  if (a.values) s += " values";
  // Zero stands for no --count. The two cannot be confused, since the table expects --count 0 to
  // be refused.
  if (a.count != 0) s += " count=" + std::to_string(a.count);
  if (a.wink) s += " wink";
  if (a.force) s += " force";
  if (a.raw) s += " raw";
  // Discover sets this when a device is named; without it the component falls back to id=0, as in
  // the two discover rows.
  if (a.hasTarget) s += " target";
  // Printed for each parse without help, so rows also check the defaults. The timeout is kept in
  // milliseconds: --timeout 0.25 becomes t=250, and no option gives t=5000.
  s += " dev=" + a.device + " t=" + std::to_string(a.timeoutMs);
  if (a.json) s += " json";
  return s;
}

// Runs each row through parseArgs() and compares either the summary or the error. A new CtlArgs
// field goes unchecked here until summary() prints it.
TEST(VynctlArgs, CommandLines) {
  // Some rows differ by one detail: 12 is an id but /12 is a path, and "--" makes the next word a
  // plain argument even if it starts with a dash. Joined statuses are OR-ed: fault,down is 0x02 |
  // 0x04 = 6, and Stale,0x08 is 0x10 | 0x08 = 24, with case ignored. The overlong name is 26
  // letters plus 6 digits, 32 characters, one over the limit.
  const ArgsCase cases[] = {
      {{"read", ".", "scanPeriod"}, true, "read id=0 scanPeriod dev=/env/vyn t=5000"},
      {{"read", "Service/PlatformService"}, true,
       "read path=Service.PlatformService(Service/PlatformService) dev=/env/vyn t=5000"},
      {{"read", "/12", "3", "name"}, true, "read path=12 #3 name dev=/env/vyn t=5000"},
      {{"read", "12"}, true, "read id=12 dev=/env/vyn t=5000"},
      {{"--json", "write", ".", "scanPeriod", "100", "--dev", "/x", "--timeout", "0.25"}, true,
       "write id=0 scanPeriod value=100 dev=/x t=250 json"},
      {{"write", "5", "in", "-3.5", "--status=0x10"}, true, "write id=5 in value=-3.5 status=16 dev=/env/vyn t=5000"},
      {{"write", "5", "name", "--", "--text"}, true, "write id=5 name value=--text dev=/env/vyn t=5000"},
      {{"invoke", ".", "save"}, true, "invoke id=0 save dev=/env/vyn t=5000"},
      {{"invoke", ".", "29", "1"}, true, "invoke id=0 #29 value=1 dev=/env/vyn t=5000"},
      {{"write", "--help"}, true, "write help"},
      {{"--help"}, true, "none help"},
      {{"-h", "read"}, true, "read help"},
      {{}, false, "no command"},
      {{"frob", "."}, false, "unknown command frob"},
      {{"read"}, false, "read needs a component"},
      {{"write", ".", "scanPeriod"}, false, "write needs"},
      {{"write", ".", "a", "1", "2"}, false, "write needs"},
      {{"invoke", ".", "save", "1", "2"}, false, "at most one argument"},
      {{"read", "65535"}, false, "out of range"},
      {{"read", "Service//x"}, false, "empty name"},
      {{"read", "Service.PlatformService"}, false, "cannot hold '.'"},
      {{"read", "a/b:c"}, false, "cannot hold"},
      {{"read", "/"}, false, "empty component path"},
      {{"read", ".", "255"}, false, "slot id out of range"},
      {{"read", ".", "--bogus"}, false, "unknown option --bogus"},
      {{"read", ".", "--timeout", "0"}, false, "--timeout takes seconds"},
      {{"read", ".", "--timeout", "abc"}, false, "--timeout takes seconds"},
      {{"read", ".", "--dev"}, false, "--dev needs a value"},
      {{"read", ".", "x", "--status", "1"}, false, "--status belongs to write"},
      {{"write", ".", "x", "1", "--status", "256"}, false, "status byte"},
      // Status by name, several joined, names and numbers mixed; ok is 0.
      {{"write", ".", "x", "1", "--status", "null"}, true, "write id=0 x value=1 status=64 dev=/env/vyn t=5000"},
      {{"write", ".", "x", "1", "--status", "fault,down"}, true,
       "write id=0 x value=1 status=6 dev=/env/vyn t=5000"},
      {{"write", ".", "x", "1", "--status=Stale,0x08"}, true, "write id=0 x value=1 status=24 dev=/env/vyn t=5000"},
      {{"write", ".", "x", "1", "--status", "ok"}, true, "write id=0 x value=1 status=0 dev=/env/vyn t=5000"},
      {{"write", ".", "x", "1", "--status", "fault,broken"}, false, "status names (disabled (0x01), fault (0x02)"},
      {{"write", ".", "x", "1", "--status", "fault,"}, false, "--status takes status names"},
      {{"write", ".", "x", "1", "--force", "--raw"}, true, "write id=0 x value=1 force raw dev=/env/vyn t=5000"},
      {{"read", ".", "x", "--force"}, false, "--force belongs to write and push"},
      {{"invoke", ".", "save", "--raw"}, false, "--raw belongs to read, write, tree and watch"},
      // The tree, editing, watching and transfer commands.
      {{"tree"}, true, "tree id=0 dev=/env/vyn t=5000"},
      {{"tree", "Service/CommService", "--values", "--json"}, true,
       "tree path=Service.CommService(Service/CommService) values dev=/env/vyn t=5000 json"},
      {{"tree", "a", "b"}, false, "tree needs at most one component"},
      {{"add", ".", "Plant", "core.sys::Folder"}, true, "add id=0 name=Plant type=core.sys::Folder dev=/env/vyn t=5000"},
      {{"add", "7", "x", "core.sys::Folder"}, true, "add id=7 name=x type=core.sys::Folder dev=/env/vyn t=5000"},
      {{"add", "Plant", "a.b", "core.sys::Folder"}, true,
       "add path=Plant name=a.b type=core.sys::Folder dev=/env/vyn t=5000"},  // the engine judges it
      {{"add", "Plant", "a/b", "core.sys::Folder"}, false, "cannot hold '/'"},
      {{"add", "Plant", "", "core.sys::Folder"}, false, "empty component name"},
      // The engine would keep 31 characters of a longer name: refused, not cut.
      {{"add", "Plant", "abcdefghijklmnopqrstuvwxyz012345", "core.sys::Folder"}, false,
       "a component name has at most 31 characters; abcdefghijklmnopqrstuvwxyz012345 has 32"},
      {{"rename", "Plant/a", "abcdefghijklmnopqrstuvwxyz012345"}, false, "at most 31 characters"},
      {{"types", "control.math::Add"}, false, "types takes a kit name"},
      {{"describe", "Add"}, false, "describe takes a type as kit::Type"},
      {{"--version", "frob"}, true, "none path= dev=/env/vyn t=5000"},
      {{"add", "Plant", "x"}, false, "add needs a parent component, a name and a type"},
      {{"rm", "/Plant/a"}, true, "rm path=Plant.a(Plant/a) dev=/env/vyn t=5000"},
      {{"rm"}, false, "rm needs one component"},
      {{"rename", "Plant/a", "b"}, true, "rename path=Plant.a(Plant/a) name=b dev=/env/vyn t=5000"},
      {{"rename", "Plant/a", "x/y"}, false, "cannot hold '/'"},
      {{"link", ".", "overruns", "Plant/b", "1"}, true, "link id=0 path=Plant.b(Plant/b) overruns #1 dev=/env/vyn t=5000"},
      {{"unlink", "3", "out", "4", "in"}, true, "unlink id=3 id=4 out in dev=/env/vyn t=5000"},
      {{"link", ".", "overruns", "Plant/b"}, false, "link needs a source component and slot, then a target"},
      {{"link", ".", "255", "Plant/b", "meta"}, false, "slot id out of range"},
      {{"watch", ".", "scanPeriod", "--count", "3"}, true, "watch id=0 scanPeriod count=3 dev=/env/vyn t=5000"},
      {{"watch", "Service"}, true, "watch path=Service dev=/env/vyn t=5000"},
      {{"watch"}, false, "watch needs a component"},
      {{"watch", ".", "--count", "0"}, false, "--count takes a number of reports"},
      {{"watch", ".", "--count", "-2"}, false, "--count takes a number of reports"},
      {{"read", ".", "--count", "2"}, false, "--count belongs to watch"},
      {{"read", ".", "--values"}, false, "--values belongs to tree"},
      {{"links", ".", "--links"}, false, "--links belongs to tree"},
      {{"links", "a", "b"}, false, "links needs at most one component"},
      {{"pull"}, true, "pull file=app.vyn dev=/env/vyn t=5000"},
      {{"pull", "saved.vyn", "--json"}, true, "pull file=saved.vyn dev=/env/vyn t=5000 json"},
      {{"pull", "-", "--json"}, false, "standard output"},
      {{"pull", "a", "b"}, false, "pull needs at most one file"},
      {{"push", "new.vyn"}, true, "push file=new.vyn dev=/env/vyn t=5000"},
      {{"push"}, false, "push needs the file to send"},
      {{"push", "--", "-h"}, true, "push file=-h dev=/env/vyn t=5000"},
      {{"watch", "--help"}, true, "watch help"},
      {{"modules"}, true, "modules id=0 dev=/env/vyn t=5000"},
      {{"modules", "Remote"}, true, "modules path=Remote dev=/env/vyn t=5000"},
      {{"match", "Remote/d1", "0a0b0c0d0e0f", "--wink"}, true,
       "match path=Remote.d1(Remote/d1) value=0a0b0c0d0e0f wink dev=/env/vyn t=5000"},
      {{"match", "d1", "0A0B0C0D0E"}, false, "a module's UID is 12 hexadecimal digits"},
      {{"match", "d1", "0A0B0C0D0E0G"}, false, "a module's UID is 12 hexadecimal digits"},
      {{"match", "d1"}, false, "match needs a device and the UID"},
      {{"modules", "--wink"}, false, "--wink belongs to match"},
      {{"discover"}, true, "discover id=0 dev=/env/vyn t=5000"},
      {{"discover", "d1"}, true, "discover path=d1 target dev=/env/vyn t=5000"},
      {{"discover", "d1", "d2"}, false, "discover needs at most one device"},
  };
  for (const ArgsCase& c : cases) {
    // The parser expects a main()-style array, so the program name goes first and is included in
    // the count passed below.
    std::vector<const char*> argv = {"vynctl"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // Created anew for each row, so no option from an earlier row can leak into this summary.
    CtlArgs a;
    std::string error;
    // The third argument plays the device from the environment. It is why rows without --dev
    // expect dev=/env/vyn.
    const bool ok = vynctl::parseArgs(static_cast<int>(argv.size()), argv.data(), "/env/vyn", a, error);
    std::string line;
    for (const char* w : c.argv) line += std::string(w) + " ";
    // A wrong verdict ends the whole test here, so later rows do not run; a wrong summary or error
    // text below is reported and the loop goes on.
    ASSERT_EQ(ok, c.ok) << line << "-> " << error;
    if (ok) {
      EXPECT_EQ(summary(a), c.expect) << line;
    } else {
      EXPECT_NE(error.find(c.expect), std::string::npos) << line << "-> " << error;
    }
  }
}

// Every command has its own help, and the overview names them all.
TEST(VynctlArgs, EveryCommandHasItsUsage) {
  // Passing NONE asks for the overview instead of one command's help.
  const std::string all = vynctl::usageText(Command::NONE);
  // Keeps the loop below from passing on an empty or shortened list. It is a lower bound, so
  // adding commands does not break it.
  ASSERT_GE(vynctl::allCommands().size(), 14u);
  for (Command c : vynctl::allCommands()) {
    const std::string name = vynctl::commandName(c);
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    // The space after the name matters: without it, the usage of links would also satisfy link.
    EXPECT_EQ(std::string(vynctl::usageText(c)).rfind("usage: vynctl " + name + " ", 0), 0u) << name;
    // The trailing space again keeps link from being found inside links.
    EXPECT_NE(all.find("vynctl " + name + " "), std::string::npos) << name;
  }
}

// Checks the order of precedence by changing the environment argument between parses of the same
// command line.
TEST(VynctlArgs, TheDeviceComesFromTheOptionThenTheEnvironmentThenTheDefault) {
  const char* argv[] = {"vynctl", "read", "."};
  CtlArgs a;
  std::string error;
  ASSERT_TRUE(vynctl::parseArgs(3, argv, nullptr, a, error));
  EXPECT_EQ(a.device, "/dev/vyn");
  // An empty environment value counts as unset, just like the null pointer above.
  ASSERT_TRUE(vynctl::parseArgs(3, argv, "", a, error));
  EXPECT_EQ(a.device, "/dev/vyn");
  const char* withDev[] = {"vynctl", "--dev=/opt/vyn", "read", "."};
  // The environment value is present here too, so this shows that the option wins and not merely
  // that it works.
  ASSERT_TRUE(vynctl::parseArgs(4, withDev, "/env/vyn", a, error));
  EXPECT_EQ(a.device, "/opt/vyn");
}

// Builds an expected or input Value in one expression. Whole numbers and booleans go in i,
// floating-point numbers in d and raw bytes in bytes; whatever a row leaves out is zero or empty,
// and the parse test compares those fields as well.
Value make(uint8_t typeId, int64_t i = 0, double d = 0, uint8_t status = 0, std::vector<uint8_t> bytes = {}) {
  Value v;
  v.typeId = typeId;
  v.i = i;
  v.d = d;
  v.status = status;
  v.bytes = std::move(bytes);
  return v;
}

// Checks the two printed forms of one value side by side: the text form carries status names,
// while the JSON form holds the bare value.
TEST(VynctlText, ValuesPrintWithTheirStatusBits) {
  struct Case {
    Value v;
    // Matters for type 12, where it selects between characters and a run of hex digits.
    bool isText;
    const char* text;
    const char* json;
  };
  // Types 8 to 11 print a status even when it is 0, as {ok}; types 1 to 7 print none. Set bits are
  // listed from the lowest up, so 0x12 gives {fault,stale}, and bits without a name print as hex,
  // so 0x88 gives {0x08,0x80}. JSON has no nan or inf, hence the quoted strings. The bytes ED A0
  // 80 would encode a surrogate, which UTF-8 forbids, so each is converted separately to C3 AD, C2
  // A0 and C2 80.
  const Case cases[] = {
      {make(1, 1), false, "true", "true"},
      {make(2, 255), false, "255", "255"},
      {make(3, 65535), false, "65535", "65535"},
      {make(4, -7), false, "-7", "-7"},
      {make(5, INT64_MIN), false, "-9223372036854775808", "-9223372036854775808"},
      {make(6, 0, static_cast<double>(0.1f)), false, "0.1", "0.1"},
      {make(7, 0, 1.0 / 3), false, "0.3333333333333333", "0.3333333333333333"},
      {make(7, 0, NAN), false, "nan", "\"nan\""},
      {make(6, 0, -INFINITY), false, "-inf", "\"-inf\""},
      {make(8, 0, 0, 0x40), false, "false {null}", "false"},
      {make(9, 42, 0, 0), false, "42 {ok}", "42"},
      {make(10, 0, 21.5, 0x12), false, "21.5 {fault,stale}", "21.5"},
      {make(11, 0, 1.0, 0x01 | 0x04 | 0x20), false, "1 {disabled,down,overridden}", "1"},
      {make(11, 0, 0, 0x88), false, "0 {0x08,0x80}", "0"},
      {make(12, 0, 0, 0, {'A', 'p', 'p', 0}), true, "App", "\"App\""},
      // A byte that is no UTF-8 is taken as its code point; UTF-8 passes through.
      {make(12, 0, 0, 0, {'a', '"', '\n', 0xE9}), true, "a\"\n\xE9", "\"a\\\"\\n\xC3\xA9\""},
      {make(12, 0, 0, 0, {0xC3, 0xBC, 'n', 0xC3, 0xAF}), true, "\xC3\xBCn\xC3\xAF", "\"\xC3\xBCn\xC3\xAF\""},
      {make(12, 0, 0, 0, {0x01, 0xED, 0xA0, 0x80}), true, "\x01\xED\xA0\x80", "\"\\u0001\xC3\xAD\xC2\xA0\xC2\x80\""},
      {make(12, 0, 0, 0, {0x00, 0xAB, 0x7F}), false, "00ab7f", "\"00ab7f\""},
  };
  for (const Case& c : cases) {
    // The cast makes the type print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(vynctl::displayText(c.v, c.isText), c.text) << "type " << int(c.v.typeId);
    EXPECT_EQ(vynctl::jsonValue(c.v, c.isText), c.json) << "type " << int(c.v.typeId);
  }
  // 0x57 is 0x40 + 0x10 + 0x04 + 0x02 + 0x01, five named bits, which must come back in ascending
  // order.
  EXPECT_EQ(vynctl::statusNames(0x57), (std::vector<std::string>{"disabled", "fault", "down", "stale", "null"}));
}

// The same text may be valid for one type and refused for another, so each row pairs a text with a
// type id.
TEST(VynctlText, ValuesParseByTheSlotsType) {
  struct Case {
    const char* text;
    uint8_t typeId;
    bool isText;
    // The status to attach, or -1 for none. Types with a status then get 0, as the row for "7"
    // shows, while a plain type refuses even an explicit 0.
    int status;
    bool ok;
    Value expect;  // when ok
  };
  // Integers may wrap within their width: -1 as type 3 becomes 65535, and 0xFFFFFFFF as type 4
  // becomes -1, yet decimal 2147483648 is refused. A leading zero does not mean octal, so 010 is
  // 10. 1e39 exceeds the largest float, about 3.4e38, but fits a double. Text gains a closing zero
  // byte; hex bytes are stored as given.
  const Case cases[] = {
      {"true", 1, false, -1, true, make(1, 1)},
      {"OFF", 1, false, -1, true, make(1, 0)},
      {"2", 1, false, -1, false, {}},
      {"255", 2, false, -1, true, make(2, 255)},
      {"256", 2, false, -1, false, {}},
      {"-1", 3, false, -1, true, make(3, 65535)},
      {"0x10", 4, false, -1, true, make(4, 16)},
      {"0xFFFFFFFF", 4, false, -1, true, make(4, -1)},
      {"2147483648", 4, false, -1, false, {}},
      {"010", 4, false, -1, true, make(4, 10)},
      {"12abc", 4, false, -1, false, {}},
      {"-9223372036854775808", 5, false, -1, true, make(5, INT64_MIN)},
      {"1.5", 6, false, -1, true, make(6, 0, 1.5)},
      {"1e39", 6, false, -1, false, {}},
      {"1e39", 7, false, -1, true, make(7, 0, 1e39)},
      {"", 7, false, -1, false, {}},
      {"21.5", 10, false, 0x10, true, make(10, 0, 21.5, 0x10)},
      {"7", 9, false, -1, true, make(9, 7, 0, 0)},
      {"on", 8, false, 2, true, make(8, 1, 0, 2)},
      {"5", 4, false, 0, false, {}},  // --status on a plain type
      {"hi", 12, true, -1, true, make(12, 0, 0, 0, {'h', 'i', 0})},
      {"0x00ff", 12, false, -1, true, make(12, 0, 0, 0, {0x00, 0xFF})},
      {"abc", 12, false, -1, false, {}},
      {"x", 0, false, -1, false, {}},
  };
  for (const Case& c : cases) {
    Value v;
    std::string error;
    const bool ok = vynctl::parseValue(c.text, c.typeId, c.isText, c.status, v, error);
    ASSERT_EQ(ok, c.ok) << "'" << c.text << "' as type " << int(c.typeId) << ": " << error;
    if (!ok) {
      // A refusal must come with a reason, though its wording is left open here.
      EXPECT_FALSE(error.empty());
      // After a refusal v is not looked at, so nothing is promised about its contents.
      continue;
    }
    EXPECT_EQ(v.typeId, c.expect.typeId) << c.text;
    EXPECT_EQ(v.i, c.expect.i) << c.text;
    // An exact comparison, with no tolerance. It holds because 1.5 and 21.5 are exact in binary
    // and 1e39 should parse to the same nearest double as the literal.
    EXPECT_EQ(v.d, c.expect.d) << c.text;
    EXPECT_EQ(v.status, c.expect.status) << c.text;
    EXPECT_EQ(v.bytes, c.expect.bytes) << c.text;
  }
}

}  // namespace
