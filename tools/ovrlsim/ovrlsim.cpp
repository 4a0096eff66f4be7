// ovrlsim: a simulated remote-I/O trunk and bus-controller driver.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Control.h"
#include "Server.h"
#include "Trunk.h"

namespace {

// Printed with fputs, so the %d in the text appears as it stands.
const char* HELP =
    "usage: ovrlsim [--device PATH] [--trunk N] [--json] COMMAND [ARGS]\n"
    "\n"
    "Plays the remote-I/O bus-controller driver of one trunk and the modules on it.\n"
    "The device is a Unix-domain socket at PATH (default: $VYN_OVRL with its %d\n"
    "replaced by the trunk number, else /dev/ovrl%d; trunk 1 by default); the\n"
    "control socket of a running simulator is PATH.ctl. Any user may open the\n"
    "device (mode 0666); the control socket has the mode the umask gives.\n"
    "\n"
    "  serve CONFIG           run the simulator with the modules of file CONFIG\n"
    "  list                   the modules and their state\n"
    "  show NAME              one device's modules (also: outputs NAME, defaults NAME)\n"
    "  set-input NAME IN RAW  12-bit reading RAW (0..4095) of universal input IN (1..16)\n"
    "  set-digital NAME IN 0|1  digital input state\n"
    "  set-counter NAME IN N  pulse counter\n"
    "  offline NAME [primary|secondary]  the module (or one XB-34 half) stops answering\n"
    "  online NAME [primary|secondary]   it answers again\n"
    "  late NAME PASSES [primary|secondary]  leave the module (or one XB-34 half)\n"
    "                         out of the next PASSES discover passes\n"
    "  swap NAME UID          exchange the module or pair for a new one with UID:\n"
    "                         no address, nothing configured, online (with its own\n"
    "                         UID: the module forgets its address)\n"
    "  add LINE...            add a module as a configuration line\n"
    "  remove NAME            remove a module or pair\n"
    "  stop                   end the simulator\n"
    "\n"
    "Configuration: one module per line, # starts a comment:\n"
    "  xb16 name=NAME uid=12HEX [version=M.m] [address=1..16] [late=PASSES]\n"
    "  xb34 name=NAME uid=12HEX [version=M.m] [version2=M.m] [address=N] [address2=N]\n"
    "       [late=PASSES] [late2=PASSES]\n"
    "(an XB-34 is two halves sharing the UID; the UID is written as the engine shows it;\n"
    "a discover pass reports the online modules without an address, except those\n"
    "held out by late=, which counts the passes that leave the module out)\n"
    "\n"
    "Exit codes: 0 done, 1 refused (no such module or input), 2 bad command or\n"
    "configuration, 3 no simulator at the device path.\n";

// A signal handler gets no context argument, so the server it must stop is reached through this
// pointer. It is null except while serve has a listening server.
ovrlsim::Server* running = nullptr;

void onSignal(int) {
  if (running != nullptr) running->requestStop();
}

// A given path is used as it is, without the trunk number. Otherwise the first %d of the pattern
// is replaced: trunk 2 with the default pattern gives /dev/ovrl2. A pattern without %d names the
// same path for every trunk.
std::string devicePath(const std::string& given, int trunk) {
  if (!given.empty()) return given;
  const char* pattern = getenv("VYN_OVRL");
  std::string p = pattern != nullptr && *pattern != '\0' ? pattern : "/dev/ovrl%d";
  size_t at = p.find("%d");
  if (at != std::string::npos) p.replace(at, 2, std::to_string(trunk));
  return p;
}

// Returns the code it was given, so callers can report and return in one statement. JSON errors go
// to stdout, where the caller reads its results, and plain ones to stderr. Quotes and backslashes
// are escaped for the JSON string.
int printError(bool json, const std::string& why, int code) {
  std::string esc;
  for (char c : why) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  if (json) printf("{\"error\":\"%s\"}\n", esc.c_str());
  else fprintf(stderr, "ovrlsim: %s\n", why.c_str());
  return code;
}

// Loads the configuration before binding the sockets, so a bad file ends with code 2 and leaves
// the device path untouched. Blocks in run() until the simulator is stopped.
int serve(const std::string& path, const std::string& configFile, bool json) {
  std::ifstream in(configFile);
  if (!in) return printError(json, "cannot read configuration " + configFile, 2);
  std::stringstream text;
  text << in.rdbuf();
  ovrlsim::Trunk trunk;
  std::string err = trunk.configure(text.str());
  if (!err.empty()) return printError(json, configFile + ": " + err, 2);
  // The server keeps a reference to the trunk, so the trunk is declared first and destroyed last.
  ovrlsim::Server server(trunk);
  err = server.listen(path);
  if (!err.empty()) return printError(json, err, 2);
  // Set before the handlers are installed, so the first signal already finds the server.
  running = &server;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Without this, writing to a connection whose peer has closed could end the whole simulator;
  // with it the write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (json) printf("{\"serving\":\"%s\",\"modules\":%zu}\n", path.c_str(), trunk.all().size());
  else printf("ovrlsim: serving %s with %zu module(s)\n", path.c_str(), trunk.all().size());
  // Output to a pipe or file is buffered, and run() does not return for a long time; the flush
  // lets a waiting script see the line at once.
  fflush(stdout);
  server.run();
  // The server is a local object, so the handler must not reach it after this function returns.
  running = nullptr;
  return 0;
}

// Sends one command per connection and reads the answer until the simulator closes its end. The
// exit code is the one in the answer, or 3 if no usable answer came.
int control(const std::string& path, const std::vector<std::string>& args, bool json) {
  std::string ctl = path + ".ctl";
  sockaddr_un addr{};
  // Equal length is refused too, because the terminating zero needs the last byte of sun_path.
  if (ctl.size() >= sizeof(addr.sun_path)) return printError(json, "path too long", 2);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, ctl.c_str(), ctl.size() + 1);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (s >= 0) close(s);
    return printError(json, "no simulator at " + path + " (" + strerror(errno) + ")", 3);
  }
  std::string req = ovrlsim::encodeRequest(args);
  // A send that takes fewer bytes than the request counts as a lost simulator. MSG_NOSIGNAL turns
  // a closed peer into an error return, as this process leaves SIGPIPE at its default.
  if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(s);
    return printError(json, "the simulator at " + path + " went away", 3);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(s, buf, sizeof(buf), 0)) > 0) answer.append(buf, size_t(n));
  close(s);
  ovrlsim::ControlResult r;
  if (!ovrlsim::decodeAnswer(answer, &r))
    return printError(json, "no answer from the simulator at " + path, 3);
  // JSON goes to stdout even for a refused command; only the plain text is split between stdout
  // and stderr by the code.
  if (json) printf("%s\n", r.json.c_str());
  else if (r.code != 0) fputs(r.text.c_str(), stderr);
  else fputs(r.text.c_str(), stdout);
  return r.code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  int trunk = 1;
  bool json = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Options count only before the command. Once args has an entry, words such as "--json" or
    // "-5" are passed on as arguments.
    if (args.empty() && (a == "--help" || a == "-h")) {
      fputs(HELP, stdout);
      return 0;
    } else if (args.empty() && a == "--json") {
      json = true;
    } else if (args.empty() && (a == "--device" || a == "--trunk")) {
      if (i + 1 >= argc) return printError(json, a + " needs a value", 2);
      std::string v = argv[++i];
      if (a == "--device") {
        device = v;
      } else {
        char* end = nullptr;
        long t = strtol(v.c_str(), &end, 10);
        // An empty value, trailing text as in "1a" and numbers outside 0 to 9 are refused. --trunk
        // has no effect together with --device.
        if (v.empty() || *end != '\0' || t < 0 || t > 9)
          return printError(json, "--trunk must be 0 to 9", 2);
        trunk = int(t);
      }
    } else if (args.empty() && a.size() > 1 && a[0] == '-') {
      return printError(json, "unknown option " + a + " (see ovrlsim --help)", 2);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    fputs(HELP, stderr);
    return 2;
  }
  std::string path = devicePath(device, trunk);
  // Only serve runs in this process; any other command word goes to the running simulator
  // unchecked.
  if (args[0] == "serve") {
    if (args.size() != 2) return printError(json, "serve needs one configuration file", 2);
    return serve(path, args[1], json);
  }
  return control(path, args, json);
}
