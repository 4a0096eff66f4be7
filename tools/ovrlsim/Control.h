// The control commands of a running simulator: parsed from arguments,
// carried over the control socket, executed against the trunk.
#pragma once

#include <string>
#include <vector>

#include "Trunk.h"

namespace ovrlsim {

struct ControlResult {
  int code = 0;         // exit code: 0 done, 1 refused, 2 bad command
  std::string json;     // one JSON value
  std::string text;     // the same for people
};

// Runs one control command (argv without the program and options).
ControlResult runControl(Trunk& trunk, const std::vector<std::string>& args, bool* stop);

// Encoding on the control socket: request = arguments joined by 0x1F and
// a line feed; answer = code, line feed, JSON line, then the text.
std::string encodeRequest(const std::vector<std::string>& args);
std::vector<std::string> decodeRequest(const std::string& line);
std::string encodeAnswer(const ControlResult& r);
bool decodeAnswer(const std::string& s, ControlResult* r);

}  // namespace ovrlsim
