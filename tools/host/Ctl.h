// vynctl's commands: resolve the component and its slots, make the
// request, print the outcome.
//
// A component named by path is resolved with COMPONENT_QUERY kind 3 (by
// path); its qualified type name comes from COMPONENT_QUERY kind 0 and is
// looked up in the engine's own type registry (linked in), which gives
// slot names, value types and which slots are actions or text.
//
// Output: in text mode, read prints "name = value" per slot, write prints
// the slot's value after the write, invoke prints "name: invoked"; errors
// go to `err` as "vynctl: ..." lines. With --json every command prints
// exactly one JSON object on `out`, on success and on failure (then with
// "error" and, for an error reply, "code"); the error line also goes to
// `err`. The exit codes are those of CtlArgs.h.
#pragma once

#include <ostream>

#include "CtlArgs.h"
#include "HostClient.h"

namespace vynctl {

// Runs one parsed command (not --help) over `client`; the exit code.
int runCommand(const CtlArgs& args, host::HostClient& client, std::ostream& out, std::ostream& err);

// The whole program: parses argv, prints help, opens the device, runs the
// command; the exit code. `envDevice` is $VYN_DEV (may be null).
int vynctlMain(int argc, const char* const* argv, const char* envDevice, std::ostream& out, std::ostream& err);

}  // namespace vynctl
