// The ordered stop on SIGINT and SIGTERM (Ctrl-C, a service manager).
//
// The handler only records the signal (core::Sys::stopSignal). The engine
// thread sees it at the end of the scan in progress: the run ends, its
// pending mods are written at once, the application stops. Then, still on
// the engine thread, finishOrderlyStop() writes an info line telling what
// became of the pending changes, removes the device endpoint, and ends the
// process with the same line and exit code (the signal number) as any
// other ending signal. A second SIGINT or SIGTERM while the stop is under
// way ends the process at once with that line.
#pragma once

// SIGINT and SIGTERM.
bool isStopSignal(int sig);

// Installs the handler of SIGINT and SIGTERM (every thread may take them;
// interrupted calls restart).
void installStopSignalHandlers();

// Initial thread, once the engine thread runs: SIGINT and SIGTERM are left
// to the engine thread. This thread spends its life in a read of the FUSE
// device that the kernel restarts after a handler; where handlers are run
// only when the interrupted call returns (as under the sanitizers), a stop
// taken here would wait for the next host request.
void leaveStopSignalsToTheEngineThread();

// Engine thread, after the runs have ended: waits for a stop signal when
// none came yet (after quit, or a run that could not be made), then the
// info line, the endpoint removed, the signal's line and the exit.
[[noreturn]] void finishOrderlyStop();

// Initial thread, after serving the endpoint ended: while a stop is under
// way the engine thread ends the process; this waits for it.
void waitWhileStopping();
