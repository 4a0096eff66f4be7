/*
 * Parses one vynio command line and applies it to the simulator's state file. vynioMain sorts the
 * arguments into options and words and checks them against the command, then opens the file
 * through Tool, and only after that reads or changes anything. list and read copy a terminal's
 * inputs and outputs and print them as text or JSON. The other commands change the input side of
 * one terminal, or the failure bits of the library itself. Nothing is kept between two runs except
 * what is in the file.
 */
#include "Vynio.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/SimIoState.h"

namespace vynio {

namespace {

namespace simio = platform::simio;

// Bounds the attempts to copy a terminal that is being written, so that a writer stopped halfway
// gives an error instead of a hang.
constexpr int READ_TRIES = 100000;

const char* const USAGE =
    "usage: vynio [--file PATH] [--json] <command> ...\n"
    "  vynio list  [ui|ao|do] [--all]     terminals with mode, started flag and values\n"
    "  vynio set   ui<N> <value>          an input's measurement (unit of its mode)\n"
    "  vynio state ui<N> on|off           an input's raw state\n"
    "  vynio pulses ui<N> <count>         adds pulses to an input\n"
    "  vynio rate  ui<N> <per-second>     pulses then accumulate at this rate (0 stops)\n"
    "  vynio read  ao<N>|do<N>|ui<N>      one terminal\n"
    "  vynio fail  <terminal> start|read|write   injects a failure of that operation\n"
    "  vynio clear <terminal> [start|read|write] clears it (all without an operation)\n"
    "  vynio fail io start / clear io start      the library's own start (next engine)\n"
    "\n"
    "  <terminal> ui1..ui64 universal inputs, ao1..ao64 analog outputs,\n"
    "             do1..do64 digital outputs\n"
    "  --file     the state file (default: $VYN_IO, else /run/vyn-io.state when\n"
    "             it exists or /run is writable, else vyn-io.state here)\n"
    "  --json     print JSON objects, one per line\n"
    "\n"
    "  exit codes: 0 done, 3 bad command line, unknown terminal or bad value,\n"
    "  4 the state file cannot be opened\n";

// A terminal as its class and 1-based index. The defaults name no terminal, so a Term is usable
// only after parseTerminal has returned true.
struct Term {
  int cls = 0;
  int index = 0;
  // Packs the class above the low 8 bits, the form terminalOf is given: class value 2 with index 5
  // is 2 * 256 + 5 = 517. The index must stay below 256 or it would run into the class.
  int channel() const { return (cls << 8) | index; }
};

// On false `t` may be partly filled and must not be used. A leading zero is accepted, so "ui07" is
// ui7; "ui0" fails the range check and "ui065" the digit count.
bool parseTerminal(const std::string& s, Term* t) {
  if (s.size() < 3) return false;
  const std::string prefix = s.substr(0, 2);
  if (prefix == "ui") t->cls = simio::UNIVERSAL_INPUT;
  else if (prefix == "ao") t->cls = simio::ANALOG_OUTPUT;
  else if (prefix == "do") t->cls = simio::DIGITAL_OUTPUT;
  else return false;
  const std::string digits = s.substr(2);
  // The digit check keeps out signs and blanks, which atoi would accept, and two digits cannot
  // overflow it.
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  t->index = std::atoi(digits.c_str());
  return t->index >= 1 && t->index <= simio::TERMINALS;
}

// The whole text must be one finite number: 1.5x fails because `end` stops at the x, and "nan" or
// "inf", which strtod accepts, fail isfinite.
bool parseDouble(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old error would
  // make a good number look bad.
  errno = 0;
  *v = std::strtod(s.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(*v);
}

bool parseCount(const std::string& s, int64_t* v) {
  // Fifteen digits give at most 999999999999999, far inside int64_t, so strtoll needs no overflow
  // check.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 15) return false;
  *v = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

bool parseOperation(const std::string& s, uint32_t* bit) {
  if (s == "start") *bit = simio::FAIL_START;
  else if (s == "read") *bit = simio::FAIL_READ;
  else if (s == "write") *bit = simio::FAIL_WRITE;
  else return false;
  return true;
}

std::string modeName(int32_t mode) {
  switch (mode) {
    case simio::NOT_STARTED: return "-";
    case simio::MODE_VOLTAGE: return "voltage";
    case simio::MODE_RESISTANCE: return "resistance";
    case simio::MODE_PULSE: return "pulse";
    case simio::MODE_ANALOG_OUT: return "analogOut";
    case simio::MODE_DIGITAL_OUT: return "digitalOut";
    // A mode without a name is shown as its number rather than refused.
    default: return std::to_string(mode);
  }
}

// Bit 0 is start, bit 1 read and bit 2 write, and this order has to match the simio::FAIL_
// constants. The value 5 gives "start,write".
std::string failureNames(uint32_t f) {
  std::string s;
  const char* names[] = {"start", "read", "write"};
  for (int i = 0; i < 3; ++i) {
    if (f & (1u << i)) s += (s.empty() ? "" : ",") + std::string(names[i]);
  }
  return s;
}

// Nine significant digits tell any two floats apart, so a printed value can be set again without
// loss; 0.1 kept as a float prints as 0.100000001.
std::string number(double v) {
  std::ostringstream o;
  o << std::setprecision(9) << v;
  return o.str();
}

// JSON has no notation for infinity or NaN, so they become null.
std::string jsonNumber(double v) { return std::isfinite(v) ? number(v) : "null"; }

// Ties the state file to the output format and streams. open must have returned EXIT_DONE before
// another method is called, since the others reach through file_.state().
class Tool {
 public:
  Tool(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

  int open(const std::string& path) {
    if (!file_.open(path)) {
      err_ << "vynio: " << file_.error() << "\n";
      return EXIT_NO_STATE;
    }
    return EXIT_DONE;
  }

  // The references returned here and by terminal lead into the opened state, so they must not be
  // used after the Tool is gone.
  std::atomic<uint32_t>& libraryFailures() { return file_.state()->header.libraryFailures; }
  simio::Terminal& terminal(const Term& t) { return *simio::terminalOf(*file_.state(), t.channel()); }

  // onlyClass 0 stands for the three classes together. Without `all`, a terminal is shown when it
  // is started or one of its inputs is not at zero, so a stopped terminal with just an injected
  // failure still appears.
  int list(int onlyClass, bool all) {
    const int classes[] = {simio::UNIVERSAL_INPUT, simio::ANALOG_OUTPUT, simio::DIGITAL_OUTPUT};
    int shown = 0;
    for (int cls : classes) {
      if (onlyClass != 0 && cls != onlyClass) continue;
      for (int i = 1; i <= simio::TERMINALS; ++i) {
        Term t{cls, i};
        simio::InputValues in;
        simio::OutputValues o;
        // One terminal that cannot be copied ends the list; the lines written before it stay in
        // the output.
        if (!copy(t, &in, &o)) return EXIT_NO_STATE;
        const bool used = o.mode != simio::NOT_STARTED || in.failures != 0 || in.value != 0.0f || in.state ||
                          in.pulses != 0 || in.rate != 0.0;
        if (!all && !used) continue;
        show(t, in, o);
        ++shown;
      }
    }
    if (!json_ && shown == 0) out_ << "no terminal is started or set (--all lists every one)\n";
    return EXIT_DONE;
  }

  int read(const Term& t) {
    simio::InputValues in;
    simio::OutputValues o;
    if (!copy(t, &in, &o)) return EXIT_NO_STATE;
    show(t, in, o);
    return EXIT_DONE;
  }

 private:
  // Inputs and outputs are copied by two separate reads, so a change may fall between the two
  // halves.
  bool copy(const Term& t, simio::InputValues* in, simio::OutputValues* o) {
    simio::Terminal& term = terminal(t);
    if (!simio::readInputs(term.in, in, READ_TRIES) || !simio::readOutputs(term.out, o, READ_TRIES)) {
      err_ << "vynio: the state of " << name(t) << " is being changed by a process that does not finish\n";
      return false;
    }
    return true;
  }

  static std::string name(const Term& t) { return simio::className(t.cls) + std::to_string(t.index); }

  void show(const Term& t, const simio::InputValues& in, const simio::OutputValues& o) {
    const bool started = o.mode != simio::NOT_STARTED;
    // Pulses set by rate grow with time, so the total is worked out for the moment of printing.
    const int64_t generated = simio::generatedPulses(in, platform::env().monotonicNs());
    // In pulse mode the count runs on from a preset: with presetValue 100, presetBase 40 and 55
    // pulses generated it is 100 + (55 - 40) = 115. In other modes the generated total is shown as
    // it is.
    const int64_t count = o.mode == simio::MODE_PULSE ? o.presetValue + (generated - o.presetBase) : generated;
    if (json_) {
      out_ << "{\"terminal\":\"" << name(t) << "\",\"channel\":" << t.channel() << ",\"mode\":\"" << modeName(o.mode)
           << "\",\"started\":" << (started ? "true" : "false");
      if (t.cls == simio::UNIVERSAL_INPUT) {
        out_ << ",\"value\":" << jsonNumber(in.value) << ",\"state\":" << (in.state ? "true" : "false")
             << ",\"count\":" << count << ",\"rate\":" << jsonNumber(in.rate) << ",\"reads\":" << o.reads;
      } else if (t.cls == simio::ANALOG_OUTPUT) {
        out_ << ",\"value\":" << jsonNumber(o.value) << ",\"writes\":" << o.writes;
      } else {
        out_ << ",\"state\":" << (o.state ? "true" : "false") << ",\"writes\":" << o.writes;
      }
      out_ << ",\"failures\":[";
      std::string f = failureNames(in.failures);
      // Runs one step past the last character so that the last name is closed too. For
      // "start,write" the comma at 5 ends the first name and sets n to 6, and the end at 11 writes
      // the second with a comma before it. An empty text leaves the list empty, as i > n does not
      // hold.
      for (size_t i = 0, n = 0; i <= f.size(); ++i) {
        if (i == f.size() || f[i] == ',') {
          if (i > n) out_ << (n > 0 ? "," : "") << "\"" << f.substr(n, i - n) << "\"";
          n = i + 1;
        }
      }
      out_ << "]}\n";
      return;
    }
    out_ << std::left << std::setw(6) << name(t) << std::setw(12) << modeName(o.mode) << std::setw(9)
         << (started ? "started" : "stopped");
    if (t.cls == simio::UNIVERSAL_INPUT) {
      out_ << "value=" << number(in.value) << " state=" << (in.state ? "on" : "off") << " count=" << count;
      if (in.rate != 0.0) out_ << " rate=" << number(in.rate) << "/s";
    } else if (t.cls == simio::ANALOG_OUTPUT) {
      out_ << "value=" << number(o.value);
    } else {
      out_ << "state=" << (o.state ? "on" : "off");
    }
    if (in.failures != 0) out_ << " fails=" << failureNames(in.failures);
    out_ << "\n";
  }

  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  simio::StateFile file_;
};

int usageError(std::ostream& err, const std::string& why) {
  err << "vynio: " << why << "\n(vynio --help lists the commands)\n";
  return EXIT_USAGE;
}

}  // namespace

// argv[0] is skipped. Options may stand before, between or after the words, and --help ends the
// run as soon as it is reached.
int vynioMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words;
  std::string path;
  bool json = false;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      out << USAGE;
      return EXIT_DONE;
    }
    if (a == "--json") json = true;
    else if (a == "--all") all = true;
    else if (a == "--file") {
      if (i + 1 >= argc) return usageError(err, "--file needs a path");
      path = argv[++i];
    } else if (a.rfind("--file=", 0) == 0) path = a.substr(7);
    else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9') && a[1] != '.') {
      // A '-' followed by a digit or a point is not an option, so that "set ui1 -5" can pass a
      // negative value.
      return usageError(err, "unknown option '" + a + "'");
    } else words.push_back(a);
  }
  if (words.empty()) return usageError(err, "no command");
  // An empty path counts as none, so "--file=" also leads to the default.
  if (path.empty()) path = platform::simio::defaultPath();
  const std::string cmd = words[0];
  const size_t n = words.size();

  // Check the command line fully before touching the file.
  Term t;
  int onlyClass = 0;
  double value = 0;
  int64_t count = 0;
  uint32_t op = 0;
  bool ioLibrary = false;
  if (cmd == "list") {
    if (n > 2) return usageError(err, "list takes at most a terminal class");
    if (n == 2) {
      if (words[1] == "ui") onlyClass = simio::UNIVERSAL_INPUT;
      else if (words[1] == "ao") onlyClass = simio::ANALOG_OUTPUT;
      else if (words[1] == "do") onlyClass = simio::DIGITAL_OUTPUT;
      else return usageError(err, "unknown terminal class '" + words[1] + "' (ui, ao or do)");
    }
  } else if (cmd == "set" || cmd == "state" || cmd == "pulses" || cmd == "rate") {
    if (n != 3) return usageError(err, cmd + " takes a terminal and a value");
    if (!parseTerminal(words[1], &t) || t.cls != simio::UNIVERSAL_INPUT) {
      return usageError(err, "unknown input '" + words[1] + "' (ui1 to ui64)");
    }
    const std::string& v = words[2];
    bool good = true;
    // setValue gets a float, and this bound, just under the largest float of about 3.4028e38,
    // keeps the later cast in range.
    if (cmd == "set") good = parseDouble(v, &value) && std::fabs(value) <= 3.4e38;
    else if (cmd == "state") {
      // The on/off state travels in `value` as 1 or 0 and is turned back into a flag when it is
      // applied.
      if (v == "on" || v == "true" || v == "1") value = 1;
      else if (v == "off" || v == "false" || v == "0") value = 0;
      else good = false;
    } else if (cmd == "pulses") good = parseCount(v, &count);
    else good = parseDouble(v, &value) && value >= 0 && value <= 1e6;
    if (!good) {
      const char* want = cmd == "set" ? "a number" : cmd == "state" ? "on or off"
                         : cmd == "pulses" ? "a whole number of pulses, 0 or more"
                                           : "pulses per second, 0 to 1000000";
      return usageError(err, "bad value '" + v + "' for " + cmd + ": expected " + want);
    }
  } else if (cmd == "read") {
    if (n != 2) return usageError(err, "read takes one terminal");
    if (!parseTerminal(words[1], &t)) return usageError(err, "unknown terminal '" + words[1] + "'");
  } else if (cmd == "fail" || cmd == "clear") {
    if (n < 2 || n > 3 || (cmd == "fail" && n != 3)) {
      return usageError(err, cmd == "fail" ? "fail takes a terminal and an operation" : "clear takes a terminal and an optional operation");
    }
    // For "io" no terminal is parsed and `t` keeps its defaults, so the code after opening must
    // handle ioLibrary before it uses `t`.
    ioLibrary = words[1] == "io";
    if (!ioLibrary && !parseTerminal(words[1], &t)) return usageError(err, "unknown terminal '" + words[1] + "'");
    if (n == 3 && !parseOperation(words[2], &op)) {
      return usageError(err, "unknown operation '" + words[2] + "' (start, read or write)");
    }
    // op is still 0 when clear was given no operation; that has to pass here, and the next line
    // fills in the full set of bits.
    if (ioLibrary && op != 0 && op != simio::FAIL_START) return usageError(err, "the library itself can only fail to start");
    if (n == 2) op = ioLibrary ? simio::FAIL_START : simio::FAIL_START | simio::FAIL_READ | simio::FAIL_WRITE;
  } else {
    return usageError(err, "unknown command '" + cmd + "'");
  }

  Tool tool(json, out, err);
  if (int rc = tool.open(path); rc != EXIT_DONE) return rc;
  if (cmd == "list") return tool.list(onlyClass, all);
  if (cmd == "read") return tool.read(t);
  if (ioLibrary) {
    auto& word = tool.libraryFailures();
    // The atomic operations touch just the bits in op, so another process changing a different bit
    // at the same moment loses nothing.
    if (cmd == "fail") word.fetch_or(op);
    else word.fetch_and(~op);
    if (json) out << "{\"library\":\"io\",\"failures\":" << (word.load() & simio::FAIL_START ? "[\"start\"]" : "[]") << "}\n";
    return EXIT_DONE;
  }
  simio::Inputs& in = tool.terminal(t).in;
  if (cmd == "set") simio::setValue(in, static_cast<float>(value));
  else if (cmd == "state") simio::setState(in, value != 0);
  else if (cmd == "pulses") simio::addPulses(in, count);
  else if (cmd == "rate") simio::setRate(in, value);
  else if (cmd == "fail") simio::setFailures(in, op, 0);
  else simio::setFailures(in, 0, op);
  // With --json the changed terminal is read back and printed. That read can still return
  // EXIT_NO_STATE although the change is already made.
  return json ? tool.read(t) : EXIT_DONE;
}

}  // namespace vynio
