// vynio's commands, apart from main() so that tests can drive them.
#pragma once

#include <ostream>

namespace vynio {

// Exit codes.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_USAGE = 3;     // bad command line, unknown terminal, bad value
constexpr int EXIT_NO_STATE = 4;  // the state file cannot be opened

// Runs one command line (argv[1..argc)) on the state file named by
// --file, else the simulator's default path ($VYN_IO, ...). Results on
// `out`, errors on `err`; returns the exit code.
int vynioMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vynio
