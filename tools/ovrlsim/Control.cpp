/*
 * Carries out the simulator's control commands and packs them for the socket. A request's words go
 * through encodeRequest and decodeRequest to runControl, which picks the command by its name and
 * word count, checks the arguments and calls the Trunk. Its result, a code with the same answer as
 * JSON and as text, returns through encodeAnswer and decodeAnswer. The only state it changes is
 * the trunk and the caller's stop flag.
 */
#include "Control.h"

#include <stdio.h>
#include <stdlib.h>

namespace ovrlsim {

namespace {

// The reason goes into both forms, but only the JSON one needs its quotes and backslashes escaped:
// a module name quoted in the message becomes \"m1\" there and stays "m1" in the text.
ControlResult fail(int code, const std::string& why) {
  ControlResult r;
  r.code = code;
  std::string esc;
  for (char c : why) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  r.json = "{\"error\":\"" + esc + "\"}";
  r.text = "ovrlsim: " + why + "\n";
  return r;
}

// The code keeps its default of 0, which means success.
ControlResult done(const std::string& json, const std::string& text) {
  ControlResult r;
  r.json = json;
  r.text = text;
  return r;
}

bool number(const std::string& s, long lo, long hi, long* out) {
  char* end = nullptr;
  if (s.empty()) return false;
  // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. A number too big for a long
  // comes back as the largest or smallest long and then fails the range test.
  long v = strtol(s.c_str(), &end, 0);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The object holds no line feed of its own, as encodeAnswer needs the JSON on a single line.
std::string moduleJson(const Module& m) {
  char b[640];
  snprintf(b, sizeof(b),
           "{\"name\":\"%s\",\"uid\":\"%s\",\"type\":%d,\"address\":%d,\"online\":%s,"
           "\"polled\":%s,\"version\":\"%u.%u\",\"modes\":[%d,%d,%d,%d,%d,%d,%d,%d],"
           "\"do\":%d,\"ao\":[%d,%d,%d,%d],\"defaults\":{\"written\":%d,\"startupTimeout\":%u,"
           "\"commLossTimeout\":%u,\"do\":%d,\"ao\":[%d,%d,%d,%d]},\"requests\":%ld}",
           m.name.c_str(), uidText(m.uid).c_str(), m.type, m.address, m.online ? "true" : "false",
           m.polled ? "true" : "false", m.major, m.minor, m.modes[0], m.modes[1], m.modes[2],
           m.modes[3], m.modes[4], m.modes[5], m.modes[6], m.modes[7], m.dout, m.ao[0], m.ao[1],
           m.ao[2], m.ao[3], m.defaultsWritten, m.startupTimeout, m.commLossTimeout, m.doDefaults,
           m.aoDefaults[0], m.aoDefaults[1], m.aoDefaults[2], m.aoDefaults[3], m.requests);
  return b;
}

// Unlike the JSON, this shows the digital outputs and their defaults in hex, so that single bits
// can be read off.
std::string moduleText(const Module& m) {
  char b[512];
  snprintf(b, sizeof(b),
           "%s type %d uid %s address %d %s%s version %u.%u\n"
           "  modes %d %d %d %d %d %d %d %d  do 0x%02x  ao %d %d %d %d\n"
           "  defaults (%d written) startup %us comm loss %us do 0x%02x ao %d %d %d %d\n",
           m.name.c_str(), m.type, uidText(m.uid).c_str(), m.address,
           m.online ? "online" : "offline", m.polled ? " polled" : "", m.major, m.minor,
           m.modes[0], m.modes[1], m.modes[2], m.modes[3], m.modes[4], m.modes[5], m.modes[6],
           m.modes[7], m.dout, m.ao[0], m.ao[1], m.ao[2], m.ao[3], m.defaultsWritten,
           m.startupTimeout, m.commLossTimeout, m.doDefaults, m.aoDefaults[0], m.aoDefaults[1],
           m.aoDefaults[2], m.aoDefaults[3]);
  return b;
}

// The JSON is an array even for one module, and "[]" with an empty text for none.
ControlResult listOf(const std::vector<Module>& mods) {
  std::string json = "[", text;
  for (size_t i = 0; i < mods.size(); ++i) {
    if (i > 0) json += ",";
    json += moduleJson(mods[i]);
    text += moduleText(mods[i]);
  }
  return done(json + "]", text);
}

// -2 marks an unknown word. It differs from -1, which runControl passes to the trunk when no half
// was named.
int halfOf(const std::string& s) {
  if (s == "primary") return 0;
  if (s == "secondary") return 1;
  return -2;
}

}  // namespace

// Arguments are checked before the trunk is touched, so a command that fails with code 2 for a bad
// number, half or uid has changed nothing. Code 1 means that the trunk did not find what was
// named. The caller sets *stop to false beforehand, since only the stop command writes to it.
ControlResult runControl(Trunk& trunk, const std::vector<std::string>& a, bool* stop) {
  if (a.empty()) return fail(2, "no command (see ovrlsim --help)");
  const std::string& cmd = a[0];
  size_t n = a.size();
  // The word count must match exactly; a known command with too many or too few words falls
  // through to the last line.
  if (cmd == "list" && n == 1) return listOf(trunk.all());
  // All three names give the same full listing. One name can bring several modules, and each is
  // listed.
  if ((cmd == "outputs" || cmd == "defaults" || cmd == "show") && n == 2) {
    std::vector<Module> mods = trunk.modules(a[1]);
    if (mods.empty()) return fail(1, "no module named \"" + a[1] + "\"");
    return listOf(mods);
  }
  if ((cmd == "set-input" || cmd == "set-digital" || cmd == "set-counter") && n == 4) {
    long input, value;
    if (!number(a[2], 1, 16, &input)) return fail(2, "input must be 1 to 16");
    bool ok;
    if (cmd == "set-input") {
      if (!number(a[3], 0, 4095, &value)) return fail(2, "reading must be 0 to 4095");
      // The range test comes first, so the cast loses nothing; the same holds for the counter,
      // whose top value 4294967295 just fills 32 bits.
      ok = trunk.setRaw(a[1], int(input), uint16_t(value));
    } else if (cmd == "set-digital") {
      if (!number(a[3], 0, 1, &value)) return fail(2, "state must be 0 or 1");
      ok = trunk.setDigital(a[1], int(input), value != 0);
    } else {
      if (!number(a[3], 0, 0xFFFFFFFFL, &value)) return fail(2, "counter must be 0 to 4294967295");
      ok = trunk.setCounter(a[1], int(input), uint32_t(value));
    }
    if (!ok) return fail(1, "no input " + a[2] + " on a module named \"" + a[1] + "\"");
    return done("{\"ok\":true}", "");
  }
  if ((cmd == "offline" || cmd == "online") && (n == 2 || n == 3)) {
    int half = n == 3 ? halfOf(a[2]) : -1;
    if (half == -2) return fail(2, "half must be primary or secondary");
    if (!trunk.setOnline(a[1], half, cmd == "online"))
      return fail(1, "no module named \"" + a[1] + "\"");
    return done("{\"ok\":true}", "");
  }
  if (cmd == "late" && (n == 3 || n == 4)) {
    long passes;
    if (!number(a[2], 0, 100, &passes)) return fail(2, "passes must be 0 to 100");
    int half = n == 4 ? halfOf(a[3]) : -1;
    if (half == -2) return fail(2, "half must be primary or secondary");
    if (!trunk.holdFromDiscover(a[1], half, int(passes)))
      return fail(1, "no module named \"" + a[1] + "\"");
    return done("{\"ok\":true}", "");
  }
  if (cmd == "swap" && n == 3) {
    // Twelve digits make the six bytes.
    uint8_t uid[6];
    if (!parseUid(a[2], uid)) return fail(2, "uid must be 12 hexadecimal digits");
    if (!trunk.swap(a[1], uid)) return fail(1, "no module named \"" + a[1] + "\"");
    return done("{\"ok\":true}", "");
  }
  if (cmd == "add" && n >= 2) {
    // The words were split before they came here; they are joined again with single spaces because
    // addLine takes a whole line. It returns an empty string on success, otherwise the reason.
    std::string line;
    for (size_t i = 1; i < n; ++i) line += (i > 1 ? " " : "") + a[i];
    std::string err = trunk.addLine(line);
    if (!err.empty()) return fail(2, err);
    return done("{\"ok\":true}", "");
  }
  if (cmd == "remove" && n == 2) {
    if (!trunk.remove(a[1])) return fail(1, "no module named \"" + a[1] + "\"");
    return done("{\"ok\":true}", "");
  }
  // This only reports the wish to stop. Server::serveControl acts on it after the answer is sent,
  // so the client still hears that it worked.
  if (cmd == "stop" && n == 1) {
    *stop = true;
    return done("{\"ok\":true}", "");
  }
  return fail(2, "bad command \"" + cmd + "\" or wrong number of arguments (see ovrlsim --help)");
}

// The separator is a control character so that words may contain spaces. A word must contain
// neither 0x1F nor a line feed, or it would be split or cut off on the other side.
std::string encodeRequest(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += '\x1f';
    s += args[i];
  }
  return s + "\n";
}

// Reads up to the first line feed, or to the end if there is none. Empty words between separators
// are kept.
std::vector<std::string> decodeRequest(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\n') break;
    if (c == '\x1f') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it and is added here. An empty line gives no words at all
  // rather than one empty word, and runControl answers that with "no command".
  if (!line.empty() && line[0] != '\n') out.push_back(cur);
  return out;
}

std::string encodeAnswer(const ControlResult& r) {
  return std::to_string(r.code) + "\n" + r.json + "\n" + r.text;
}

// Splits at the first two line feeds only, so the text may have many lines of its own. If either
// is missing, it returns false and leaves *r as it was.
bool decodeAnswer(const std::string& s, ControlResult* r) {
  size_t a = s.find('\n');
  if (a == std::string::npos) return false;
  size_t b = s.find('\n', a + 1);
  if (b == std::string::npos) return false;
  r->code = atoi(s.substr(0, a).c_str());
  r->json = s.substr(a + 1, b - a - 1);
  r->text = s.substr(b + 1);
  return true;
}

}  // namespace ovrlsim
