// vynctl's commands: resolve the components and slots named on the
// command line, make the requests, print the outcome.
//
// A component named by path is resolved with COMPONENT_QUERY kind 3 (by
// path); its qualified type name comes from COMPONENT_QUERY kind 0 and is
// looked up in the engine's type catalog (kept on disk and fetched from
// the engine when its kits differ, see CatalogSource.h), which gives slot names, value types and which
// slots are actions or text. Editing
// requests (add, rm, rename, link, unlink) name components by '/' path; a
// component given by id is turned into its path with COMPONENT_QUERY kind 2.
//
// Output: in text mode, read prints "name = value" per slot, write prints
// the slot's value after the write, invoke prints "name: invoked", tree
// one "name (id) kit::Type" line per component (children indented by two
// spaces; with --values each value as ".name = value" below it), types
// a "kit (Display name)" line per kit with its types indented below it,
// describe the type's name and facets, then one line per slot (id, name,
// catalog slot type, flags, default and presentation facets), add /
// rm / rename / link / unlink one line saying what was done, watch one
// "name = value" line per reported value; pull and push print their
// progress on `err` and nothing on `out` (pull - writes the file there);
// modules (and discover, once the discovery has ended) one line per remote
// I/O module under a header line, match one line saying what was matched
// or winked; apply what each line's command prints, in line order (see
// CtlApply.cpp), export the lines that rebuild the application or, with
// --app, its application file (CtlExport.cpp).
// Errors go to `err` as "vynctl: ..." lines; an error reply is named and
// explained for the command at hand. With --json every command prints
// exactly one JSON object on `out`, on success and on failure (then with
// "error" and, for an error reply, "code"); watch prints one per report.
// The exit codes are those of CtlArgs.h.
//
// Stopping: watch, pull, push and discover check stopRequested() between
// requests.
// vynctlMain makes SIGINT and SIGTERM request the stop for those commands:
// watch then unsubscribes and returns EXIT_OK; discover stops waiting for
// the discovery's end and returns EXIT_INTERRUPTED; pull and push give up the
// transfer (no local file is left half-written, the controller's app.vyn
// is not replaced) and return EXIT_INTERRUPTED. A second signal ends the
// process at once with EXIT_INTERRUPTED (removing pull's temporary file);
// the other commands end on the signal's default action.
//
// Opening the device: vynctlMain opens it on a thread of its own and
// gives up after --timeout (EXIT_TIMEOUT) or on a stop request
// (EXIT_INTERRUPTED), since an engine that does not answer holds the open.
#pragma once

#include <ostream>

#include "CtlArgs.h"
#include "HostClient.h"

namespace vynctl {

// Runs one parsed command (not --help) over `client`; the exit code.
// REQUIRES: nothing else uses `client`'s engine-initiated message queue
// while watch runs.
int runCommand(const CtlArgs& args, host::HostClient& client, std::ostream& out, std::ostream& err);

// The whole program: parses argv, prints help, opens the device, runs the
// command; the exit code. `envDevice` is $VYN_DEV (may be null).
int vynctlMain(int argc, const char* const* argv, const char* envDevice, std::ostream& out, std::ostream& err);

// Asks a running watch, pull or push to stop. Async-signal-safe; any
// thread may call it. The request stays until clearStop().
void requestStop();
bool stopRequested();
void clearStop();

// The temporary file a running pull writes, which a process ended by a
// second signal removes on its way out (nullptr: none). The text must stay
// valid until it is set again.
void setPendingTemp(const char* path);
// Removes the pending temporary file, if any. Async-signal-safe.
void removePendingTemp();

// True when vynctlMain gave up an open of the device that still waits in
// the engine: the program must then end with _exit(), since a normal exit
// (its atexit work, a sanitizer's leak check) may wait for that thread.
bool openAbandoned();

}  // namespace vynctl
