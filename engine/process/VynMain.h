// The engine process: privilege drop, the engine thread, command-line
// options, the run-again loop and the fatal-signal handlers.
//
// The process has two threads of its own. The initial thread ("ipc") runs
// main(): banner, single-instance check, dropPrivilege(), then
// startVynEngineThread(). The detached "engine" thread (startVyn, vynMain)
// installs the fatal-signal handlers, applies the options and runs the
// application until a run ends with something other than Err::RESTART.
//
// Failures are result codes (0 / -1) written to the system log; only the
// option handling and the fatal-signal handlers end the process themselves.
#pragma once

#include <csignal>

#include "process/OrderlyStop.h"

// The start record handed to the engine thread: main's argument count and
// vector (the vector lives for the life of the process).
struct VynParam {
  int argc = 0;
  char** argv = nullptr;
};
extern VynParam vynParam;

// The device path whose existence marks a running instance: the value of
// the environment variable VYN_DEV when it is set and not empty, else
// "/dev/vyn".
const char* vynDevicePath();

// The priority both threads of the process run at, in the scheduling
// policy they already have.
constexpr int VYN_THREAD_PRIORITY = 29;

enum class PriorityResult {
  SET,          // the calling thread now runs at VYN_THREAD_PRIORITY
  UNAVAILABLE,  // its policy has no such priority: logged, priority kept
  GET_FAILED,   // its policy and parameters could not be read
  SET_FAILED,   // the new priority was refused
};
// Sets the calling thread's priority to VYN_THREAD_PRIORITY keeping its
// policy. Under a policy whose priority range does not hold that value
// (SCHED_OTHER on Linux has only 0) it changes nothing and writes one
// notice to the system log (once per process), so start-up goes on.
PriorityResult setVynThreadPriority();

// Run on the initial thread while the process is still root, after the
// device endpoint is mounted and before any other thread of ours exists:
// looks up the user and group "daemon", raises the thread to the engine
// priority, names it "ipc", empties the capability bounding set, switches
// group, clears the supplementary groups, switches user, clears every
// capability left and sets no-new-privileges (so no exec can gain any),
// and checks that root cannot be regained. The endpoint's mount is removed
// at exit by the mount helper started with it, which needs none of these.
// 0 on success, -1 on failure (each failure is written to the system log
// at level 1).
int dropPrivilege();

// Stores argc/argv in vynParam and starts the detached engine thread at
// startVyn. 0 on success, -1 on failure (written to the system log at
// level 2).
int startVynEngineThread(int argc, char** argv);

// The engine thread's entry: priority, name "engine", then vynMain(param).
// A failure to read or set the scheduling parameters ends only this thread.
void* startVyn(void* param);

// The engine thread's body: fatal-signal and stop handlers, checkOptions,
// the file stores, runStandalone, then the ordered stop when it is asked
// for (finishOrderlyStop, which ends the process).
// REQUIRES: param points to a VynParam.
int vynMain(void* param);

// Examines the arguments after argv[0] from left to right. "--?" prints
// the usage text and exits with 0; "--ver" (or "--version") prints the
// version text and exits with 0; "--home=d" changes the working directory
// to d, and an empty d or a failing change prints the usage text and the
// reason and exits with 1; any other argument starting with '-' prints the
// usage text and the reason and exits with 1. Other arguments are skipped.
// When the last home is not writable it says so and goes on. Returns only
// when no option ended the process.
void checkOptions(int argc, char** argv);

// The options as checkOptions will take them on the engine thread, tried
// before anything is created: in a child process that switches to the user
// "daemon" first (when started as root), so that a home this user cannot
// enter is found too. -1 when the options let the engine start; otherwise
// the exit code of the child, which has printed what checkOptions prints
// ("--?", "--ver", a bad option or home), so that such a start ends before
// the device exists.
int tryOptionsAhead(int argc, char** argv);

// Runs "app.vyn" of the working directory, again for as long as a run ends
// with Err::RESTART and no stop is asked for. Returns the last run's
// result code.
int runStandalone();

// Tells the person starting the engine: "vynengine: <text>" on standard
// error (one line) and the text in the system log at `level` (1 error,
// 2 warning). Used for every refusal at start-up.
void reportToOperator(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The version banner, on standard output.
void printVersion();
// The usage text, on standard output; `name` is the program's invocation
// name (argv[0]).
void printUsage(const char* name);

// Installs the fatal-signal handlers for signal numbers 1 to 56: SIGABRT
// gets abtHandler, SIGFPE fpeHandler, the others defaultHandler, except
// SIGINT and SIGTERM, which ask for the ordered stop (OrderlyStop.h).
// Numbers the system refuses, and the signals whose default action is to be
// ignored (SIGCHLD, SIGCONT, SIGURG, SIGWINCH: a resized terminal or a
// continued job is no reason to end the engine), keep their disposition.
void installFatalSignalHandlers();

// Fatal-signal handlers: each writes its line, naming the id of the
// component the engine last began to process, to standard error (one
// write(2)) and to the system log, then ends the process with the signal
// number as its exit code (_exit: no static destructors or atexit work runs
// while the other thread may still use the application).
void fpeHandler(int sig);
void abtHandler(int sig);
void defaultHandler(int sig);
// defaultHandler's line for `sig`, then the end of the process with it.
[[noreturn]] void reportSignalExit(int sig);
