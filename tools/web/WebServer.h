// vynweb's command line and its HTTP server: the page, the JSON API
// (WebApi.h) and the live values as Server-Sent Events.
//
//   vynweb [--listen ADDR:PORT] [--token-file FILE] [--dev PATH] [--timeout S]
//          [--allow-host NAME]... [--tls-cert FILE --tls-key FILE] [--insecure-http]
//          [--idle-timeout S] [--request-timeout S] [--max-per-client N]
//
// Default address 127.0.0.1:8460; port 0 takes any free port. The token for writes and invokes is read
// from --token-file (its first line, at least 16 characters; a file other
// users can write is refused) or generated from the system's random source
// and printed at start. An address beyond loopback needs TLS, or
// --insecure-http to serve plain HTTP there all the same.
//
// Every request must name the listener in its Host header: the listen
// address, the address the connection came to, "localhost" or a name of
// --allow-host, with the port (which may be left out only where it is the
// scheme's default); others are refused with 403, so that a page of
// another site cannot reach vynweb through a name of its own (DNS
// rebinding). A POST whose Origin is not vynweb's own is refused with 403,
// token or not.
//
//   GET /                 the page
//   GET /api/events       an event stream: first "stream" {"id":"K"}, then
//                         "engine" {"online":bool} at once and whenever it
//                         changes, and "values" [value, ...] as the engine
//                         reports them
//   GET, POST /api/...    WebApi
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "GuardedServer.h"

namespace vynweb {

struct WebArgs {
  std::string host = "127.0.0.1";
  int port = 8460;
  std::string tokenFile;
  std::string device;
  int timeoutMs = 5000;
  std::vector<std::string> allowHosts;
  std::string tlsCert;
  std::string tlsKey;
  bool insecureHttp = false;
  Limits limits;
  bool help = false;
};

// Whether `host` (as --listen gives it, without brackets) is a loopback
// address or "localhost".
bool isLoopback(const std::string& host);

// The Host header values that name the listener: each name with
// ":port", and the bare name where `port` is the scheme's default.
std::vector<std::string> allowedHosts(const WebArgs& a, int port);

// Whether a request's Host header names the listener: one of `allowed`,
// or the address the connection came to (`localAddr`, with `port`).
bool hostAllowed(const std::string& header, const std::vector<std::string>& allowed, const std::string& localAddr,
                 int port, bool tls);

// Parses argv[1..argc); `envDevice` is $VYN_DEV (may be null). True, or
// false with a one-line reason.
bool parseWebArgs(int argc, const char* const* argv, const char* envDevice, WebArgs& out, std::string& error);

// The token of --token-file, or a new one of 32 hex digits. False with a
// reason when the file cannot be read, holds less than 16 characters, or
// other users can write it (group or others may write, or another user
// than root or this one owns it).
bool loadToken(const WebArgs& a, std::string& token, std::string& error);

// Runs vynweb until SIGINT or SIGTERM; the exit code.
int webMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vynweb
