/*
 * Turns the command line into settings, gets a token and a device connection, and then serves a
 * page, a JSON API and an event stream over HTTP until a stop signal comes. Each step needs the
 * one before it: signals are blocked before other work begins, the port is bound before its
 * address is printed, and requests are served last. API requests are copied into a plain request
 * struct and answered by WebApi, while each event stream takes its values from the LiveHub under
 * its own id. Handlers capture webMain's locals by reference, so those must outlive the server.
 */
#include "WebServer.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/random.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "CatalogSource.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "LiveHub.h"
#include "WebApi.h"
#include "WebPage.h"

namespace vynweb {

namespace {

constexpr int EVENT_WAIT_MS = 1000;

// The limit of five digits keeps std::stoi from overflowing, and the digit check rules out signs
// and spaces. "65535" passes and "65536" fails the range test, though port has been written by
// then, so callers must ignore it on false.
bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port >= 0 && port <= 65535;
}

}  // namespace

bool parseWebArgs(int argc, const char* const* argv, const char* envDevice, WebArgs& out, std::string& error) {
  out = WebArgs{};
  // An empty VYN_DEV counts as unset. A later --dev replaces whichever path is chosen here.
  out.device = envDevice != nullptr && *envDevice != 0 ? envDevice : "/dev/vyn";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string v;
    // Parsing goes on after --help, so a bad argument behind it still fails.
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--listen") {
      if (!value(v)) return false;
      // The last colon splits the address, so IPv6 works: "[::1]:8460" gives port 8460 and host
      // "[::1]", which loses its brackets below.
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || !parsePort(v.substr(colon + 1), out.port)) {
        error = "--listen takes ADDR:PORT, such as 127.0.0.1:8460: " + v;
        return false;
      }
      out.host = v.substr(0, colon);
      if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
      }
    } else if (a == "--token-file") {
      if (!value(out.tokenFile)) return false;
    } else if (a == "--dev") {
      if (!value(out.device) || out.device.empty()) {
        error = "--dev needs a path";
        return false;
      }
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      char* end = nullptr;
      const double s = std::strtod(v.c_str(), &end);
      // Written as !(s > 0) so that NaN is refused too. The end checks refuse text without a
      // number and trailing text such as "5s".
      if (end == v.c_str() || *end != 0 || !(s > 0) || s > 3600) {
        error = "--timeout takes seconds, more than 0 and at most 3600: " + v;
        return false;
      }
      // Adding 0.5 rounds to the nearest millisecond: 1.2347 s becomes 1235. The upper limit gives
      // 3600000, which fits an int.
      out.timeoutMs = static_cast<int>(s * 1000 + 0.5);
    } else {
      error = "unknown argument: " + a;
      return false;
    }
  }
  return true;
}

bool loadToken(const WebArgs& a, std::string& token, std::string& error) {
  if (!a.tokenFile.empty()) {
    std::ifstream in(a.tokenFile);
    if (!in || !std::getline(in, token)) {
      error = "cannot read the token file " + a.tokenFile;
      return false;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    // Measured after trimming, so trailing blanks do not count towards the 16 characters. Leading
    // blanks stay part of the token.
    if (token.size() < 16) {
      error = "the token in " + a.tokenFile + " is shorter than 16 characters";
      return false;
    }
    return true;
  }
  unsigned char bytes[16];
  // A short read counts as failure, so a token is never built from partly filled bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    error = "the system's random source failed";
    return false;
  }
  static const char* hex = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 adds "a7", and 16 bytes make 32 digits.
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return true;
}

int webMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // SIGINT and SIGTERM are taken by a thread of their own (sigwait), so
  // that stopping the server happens outside a signal handler; every
  // thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  WebArgs args;
  std::string error;
  if (!parseWebArgs(argc, argv, std::getenv("VYN_DEV"), args, error)) {
    err << "vynweb: " << error << " (see vynweb --help)\n";
    return 3;
  }
  if (args.help) {
    out << "usage: vynweb [--listen ADDR:PORT] [--token-file FILE] [--dev PATH] [--timeout S]\n"
           "  Serves the running application as a web page at http://ADDR:PORT/\n"
           "  (default 127.0.0.1:8460). Reading needs nothing; writes and invokes\n"
           "  need the token, read from the first line of FILE (at least 16\n"
           "  characters) or generated and printed at start.\n";
    return 0;
  }
  std::string token;
  if (!loadToken(args, token, error)) {
    err << "vynweb: " << error << "\n";
    return 5;
  }
  host::HostClient::Options options;
  // Another host reading the device meanwhile takes the waiting reader's
  // place; vynweb takes it back at this period.
  options.rereadMs = 200;
  // Declared before calls and hub, which are built on *client, so that it is destroyed after them.
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  if (host::HostClient::open(args.device.c_str(), options, client, &openErrno) != host::Result::OK) {
    err << "vynweb: cannot open the device " << args.device << ": " << std::strerror(openErrno) << "\n";
    return 4;
  }
  host::EngineCalls calls(*client, args.timeoutMs);
  host::CatalogSource source(calls, host::defaultCacheDir(), args.device, args.timeoutMs);
  host::Outcome co;
  const host::Catalog* catalog = source.get(co, error);
  if (catalog == nullptr) err << "vynweb: warning: no type catalog from the engine (" << error << "); slots show by id\n";

  LiveHub hub(*client, calls);
  WebApi api(calls, catalog, hub, token);
  // Set here because api needs hub to be constructed first. The lambda captures nothing and gets
  // api back through ctx.
  hub.setFormatter([](void* ctx, const host::PropValue& v) { return static_cast<WebApi*>(ctx)->eventJson(v); }, &api);

  httplib::Server server;
  // An open event stream keeps its worker thread busy, so the pool has eight threads beyond
  // MAX_STREAMS for ordinary requests.
  server.new_task_queue = [] { return new httplib::ThreadPool(LiveHub::MAX_STREAMS + 8); };
  server.set_payload_max_length(WebApi::MAX_BODY);
  // This policy blocks inline scripts and styles, so both have routes of their own below.
  server.set_default_headers({{"Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'none'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"}});
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageHtml(), "text/html; charset=utf-8");
  });
  server.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageScript(), "text/javascript; charset=utf-8");
  });
  server.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageStyle(), "text/css; charset=utf-8");
  });
  auto toApi = [&](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params[k] = v;
    r.body = req.body;
    r.token = req.get_header_value("X-Vyn-Token");
    const ApiResponse a = api.handle(r);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  // Must be registered before the /api/ patterns: httplib takes the first match, and they match
  // this path too.
  server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
    const uint64_t id = hub.open();
    if (id == 0) {
      res.status = 503;
      res.set_content("{\"error\":\"too many open pages\"}", "application/json");
      return;
    }
    // Shared because the provider is called repeatedly and its captures are const; copies of the
    // lambda also see the same flag.
    auto first = std::make_shared<bool>(true);
    // The last callback runs when the response is released, whether it succeeded or not, and gives
    // the id back to the hub.
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, id, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            const std::string hello = "event: stream\ndata: {\"id\":" + std::to_string(id) + "}\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::vector<std::string> events;
          // Returning false ends the stream.
          if (!hub.take(id, EVENT_WAIT_MS, events)) return false;
          std::string chunk;
          if (events.empty()) {
            // A line starting with a colon is a comment that browsers ignore. Writing it on quiet
            // rounds lets a closed connection show up as a failed write.
            chunk = ": idle\n\n";
          } else {
            chunk = "event: values\ndata: [";
            for (size_t i = 0; i < events.size(); ++i) chunk += (i ? "," : "") + events[i];
            chunk += "]\n\n";
          }
          return sink.write(chunk.data(), chunk.size());
        },
        [&hub, id](bool) { hub.close(id); });
  });
  server.Get(R"(/api/.*)", toApi);
  server.Post(R"(/api/.*)", toApi);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Runs for error statuses and fills only empty bodies, so JSON errors set by handlers stay. An
    // unknown path gives {"error":"404"}.
    if (res.body.empty()) res.set_content("{\"error\":\"" + std::to_string(res.status) + "\"}", "application/json");
  });

  // Port 0: any free port (the one taken is printed).
  int port = args.port;
  if (port == 0) {
    port = server.bind_to_any_port(args.host);
  } else if (!server.bind_to_port(args.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    err << "vynweb: cannot listen on " << args.host << ":" << args.port << "\n";
    return 4;
  }
  // Started after the last early return, since a std::thread must be joined before it is
  // destroyed. A signal that arrived during startup stays pending until sigwait takes it.
  std::thread stopper([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  // An IPv6 host needs its brackets back in a URL: "::1" is shown as "[::1]".
  const std::string shown = args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  out << "vynweb: serving http://" << shown << ":" << port << "/ (device " << args.device << ")\n";
  if (args.tokenFile.empty()) out << "vynweb: token for writes and invokes: " << token << "\n";
  // The next call blocks until the server stops, so buffered output would otherwise stay unseen.
  out.flush();
  server.listen_after_bind();
  if (stopper.joinable()) {
    // The server ended on its own: wake the waiting thread.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // The thread uses server by reference and must end before server is destroyed.
    stopper.join();
  }
  return 0;
}

}  // namespace vynweb
