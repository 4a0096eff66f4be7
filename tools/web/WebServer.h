// vynweb's command line and its HTTP server: the page, the JSON API
// (WebApi.h) and the live values as Server-Sent Events.
//
//   vynweb [--listen ADDR:PORT] [--token-file FILE] [--dev PATH] [--timeout S]
//
// Default address 127.0.0.1:8460; port 0 takes any free port. The token for writes and invokes is read
// from --token-file (its first line, at least 16 characters) or generated
// from the system's random source and printed at start.
//
//   GET /                 the page
//   GET /api/events       an event stream: first "stream" {"id":K}, then
//                         "values" [value, ...] as the engine reports them
//   GET, POST /api/...    WebApi
#pragma once

#include <ostream>
#include <string>

namespace vynweb {

struct WebArgs {
  std::string host = "127.0.0.1";
  int port = 8460;
  std::string tokenFile;
  std::string device;
  int timeoutMs = 5000;
  bool help = false;
};

// Parses argv[1..argc); `envDevice` is $VYN_DEV (may be null). True, or
// false with a one-line reason.
bool parseWebArgs(int argc, const char* const* argv, const char* envDevice, WebArgs& out, std::string& error);

// The token of --token-file, or a new one of 32 hex digits. False with a
// reason when the file cannot be read or holds less than 16 characters.
bool loadToken(const WebArgs& a, std::string& token, std::string& error);

// Runs vynweb until SIGINT or SIGTERM; the exit code.
int webMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vynweb
