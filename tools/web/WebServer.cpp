/*
 * Serves an engine, reached through a device, as a web page with a JSON interface and a live event
 * stream, over HTTP or HTTPS. webMain settles the arguments, token and TLS files first, then opens
 * the device and ties link, hub and API together before a request can arrive. A request has its
 * Host header checked before it is routed, and one other than GET or HEAD has its origin checked
 * too. The accepted hosts depend on the port really bound, so that list is filled between binding
 * and listening.
 */
#include "WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "CatalogSource.h"
#include "EngineLink.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "LiveHub.h"
#include "WebApi.h"
#include "WebPage.h"

namespace vynweb {

namespace {

// The longest one call of the stream's provider waits for news. It sets how often an idle stream
// writes something, and so how soon a page that has gone is noticed.
constexpr int EVENT_WAIT_MS = 1000;

// Digits only, so signs and spaces are refused, and at most five of them, so std::stoi cannot
// overflow. The port is stored before the range check: "70000" returns false but leaves 70000
// behind, so a caller must drop the result on false. 0 is accepted and means any free port.
bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port >= 0 && port <= 65535;
}

// Seconds, more than 0 and at most 3600, as milliseconds.
bool parseSeconds(const std::string& text, int& ms) {
  // The end pointer must move and must reach the terminator, so "" and "5s" both fail.
  char* end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  // Written as !(s > 0) rather than s <= 0 so that NaN, which strtod accepts, is refused as well.
  if (end == text.c_str() || *end != 0 || !(s > 0) || s > 3600) return false;
  // Rounds to the nearest millisecond but never down to 0: "1.5" gives 1500, while "0.0001" would
  // round to 0 and becomes 1.
  ms = std::max(1, static_cast<int>(s * 1000 + 0.5));
  return true;
}

// Host names compare without regard to case, so both sides of each comparison go through here. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An address as it stands in a Host header: IPv6 in brackets.
std::string hostForm(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The TLS context of the certificate chain and key files, or null with a
// reason.
SSL_CTX* loadTls(const std::string& cert, const std::string& key, std::string& error) {
  // The caller owns the returned context and must release it with SSL_CTX_free. On failure it is
  // freed here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  char why[256] = "";
  // The steps depend on each other: the key can be checked against the certificate only once both
  // are loaded. The first step that fails sets the message and skips the rest.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    error = "cannot use the certificate " + cert + ": " + why;
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    error = "cannot use the key " + key + ": " + why;
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + key + " does not belong to the certificate " + cert;
  } else {
    return ctx;
  }
  // OpenSSL keeps its errors in a queue per thread; what is left there could be taken for the
  // failure of a later call.
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return nullptr;
}

}  // namespace

// Names are not resolved: apart from "localhost", a name counts as beyond loopback even if it
// points to this machine. For IPv4 the whole 127.x.x.x range counts, as the top byte in host order
// is compared with 127; for IPv6 only ::1 does.
bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<std::string> allowedHosts(const WebArgs& a, int port) {
  std::vector<std::string> names = {hostForm(lower(a.host)), "localhost"};
  for (const std::string& n : a.allowHosts) names.push_back(hostForm(lower(n)));
  const bool tls = !a.tlsCert.empty();
  // Browsers leave the port out of Host when it is the default of the scheme, so on 443 with TLS,
  // or 80 without, the bare name must match too.
  const bool defaultPort = port == (tls ? 443 : 80);
  std::vector<std::string> out;
  for (const std::string& n : names) {
    out.push_back(n + ":" + std::to_string(port));
    if (defaultPort) out.push_back(n);
  }
  return out;
}

bool hostAllowed(const std::string& header, const std::vector<std::string>& allowed, const std::string& localAddr,
                 int port, bool tls) {
  const std::string h = lower(header);
  // A request without a Host header arrives here as an empty string and is refused.
  if (h.empty()) return false;
  for (const std::string& a : allowed) {
    if (h == a) return true;
  }
  // The address the client connected to, written as an address: a name
  // that some site's DNS points here cannot look like that.
  if (localAddr.empty()) return false;
  std::string local = hostForm(lower(localAddr));
  if (local.rfind("[::ffff:", 0) == 0 && local.find('.') != std::string::npos) {
    local = local.substr(8, local.size() - 9);  // an IPv4 client of an IPv6 socket
  }
  return h == local + ":" + std::to_string(port) || (port == (tls ? 443 : 80) && h == local);
}

// Starts from the defaults of WebArgs, with the device from the environment if that is set and not
// empty; --dev overrides it. On false, error holds the reason and out may be half filled, so it
// must not be used.
bool parseWebArgs(int argc, const char* const* argv, const char* envDevice, WebArgs& out, std::string& error) {
  out = WebArgs{};
  out.device = envDevice != nullptr && *envDevice != 0 ? envDevice : "/dev/vyn";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as an option. The next argument is
    // taken whatever it looks like, even if it begins with dashes.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad argument later in the line still gives an error
      // instead of the help.
      out.help = true;
    } else if (a == "--listen") {
      if (!value(v)) return false;
      // The last colon separates the port, since an IPv6 address has colons of its own:
      // "[::1]:8460" splits into "[::1]" and "8460".
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || !parsePort(v.substr(colon + 1), out.port)) {
        error = "--listen takes ADDR:PORT, such as 127.0.0.1:8460: " + v;
        return false;
      }
      out.host = v.substr(0, colon);
      // The host is kept without brackets, as inet_pton in isLoopback needs it; hostForm puts them
      // back for Host headers and the printed address.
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
    } else if (a == "--timeout" || a == "--idle-timeout" || a == "--request-timeout") {
      if (!value(v)) return false;
      // A reference to the chosen field, so one parse and one error text serve all three options.
      int& ms = a == "--timeout" ? out.timeoutMs : a == "--idle-timeout" ? out.limits.idleMs : out.limits.requestMs;
      if (!parseSeconds(v, ms)) {
        error = a + " takes seconds, more than 0 and at most 3600: " + v;
        return false;
      }
      // One option sets two limits: the time for a request to arrive and the time for a write to
      // make progress.
      if (a == "--request-timeout") out.limits.writeMs = out.limits.requestMs;
    } else if (a == "--max-per-client") {
      if (!value(v)) return false;
      // The order matters: std::stoi runs only after the text is known to be one to four digits,
      // so it can neither throw nor overflow. The upper bound keeps one client's share within the
      // total number of connections.
      if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
          std::stoi(v) > out.limits.maxConnections) {
        error = "--max-per-client takes a number of connections, 1.." + std::to_string(out.limits.maxConnections) +
                ": " + v;
        return false;
      }
      out.limits.perClient = std::stoi(v);
    } else if (a == "--allow-host") {
      if (!value(v)) return false;
      // Refusing a colon rules out both a port, which allowedHosts adds itself, and an IPv6
      // address.
      if (v.empty() || v.size() > 253 || v.find_first_of(":/ \t[]@") != std::string::npos) {
        error = "--allow-host takes a host name, without port: " + v;
        return false;
      }
      out.allowHosts.push_back(v);
    } else if (a == "--tls-cert") {
      if (!value(out.tlsCert)) return false;
    } else if (a == "--tls-key") {
      if (!value(out.tlsKey)) return false;
    } else if (a == "--insecure-http") {
      out.insecureHttp = true;
    } else {
      error = "unknown argument: " + a;
      return false;
    }
  }
  // Compares the two emptiness flags, so giving just one of the pair fails. Later code can
  // therefore test tlsCert alone to know whether TLS is on.
  if (out.tlsCert.empty() != out.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  return true;
}

// With a token file, its first line is the token; without one, a new token is made on each start.
// False leaves the reason in error, and the token must not be used then.
bool loadToken(const WebArgs& a, std::string& token, std::string& error) {
  if (!a.tokenFile.empty()) {
    struct stat st {};
    if (stat(a.tokenFile.c_str(), &st) != 0) {
      error = "cannot read the token file " + a.tokenFile + ": " + std::strerror(errno);
      return false;
    }
    // Whoever can write the file can choose the token, so group and others may not write it, and
    // its owner must be root or the user vynweb runs as. Read permission is not looked at.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
      error = "the token file " + a.tokenFile +
              " can be written by other users (chmod go-w, and own it by this user or root)";
      return false;
    }
    std::ifstream in(a.tokenFile);
    if (!in || !std::getline(in, token)) {
      error = "cannot read the token file " + a.tokenFile;
      return false;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    // Counted after trailing blanks and a carriage return are removed, so padding does not help a
    // short token over the limit. Leading blanks stay part of the token.
    if (token.size() < 16) {
      error = "the token in " + a.tokenFile + " is shorter than 16 characters";
      return false;
    }
    return true;
  }
  // 16 random bytes become 32 hex digits, high half first: the byte 0xa7 gives "a7".
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    error = "the system's random source failed";
    return false;
  }
  static const char* hex = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return true;
}

// Returns 0 after the help text or a normal stop, 3 for bad arguments or refused plain HTTP, 4
// when the device or the listening address cannot be opened, and 5 for a token or TLS file
// problem. Otherwise it blocks until the server ends.
int webMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // SIGINT and SIGTERM are taken by a thread of their own (sigwait), so
  // that stopping the server happens outside a signal handler; every
  // thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client gone in the middle of a TLS write must not end vynweb (plain
  // writes say MSG_NOSIGNAL; OpenSSL's do not).
  signal(SIGPIPE, SIG_IGN);
  WebArgs args;
  std::string error;
  if (!parseWebArgs(argc, argv, std::getenv("VYN_DEV"), args, error)) {
    err << "vynweb: " << error << " (see vynweb --help)\n";
    return 3;
  }
  if (args.help) {
    out << "usage: vynweb [--listen ADDR:PORT] [--token-file FILE] [--dev PATH] [--timeout S]\n"
           "              [--allow-host NAME]... [--tls-cert FILE --tls-key FILE] [--insecure-http]\n"
           "              [--idle-timeout S] [--request-timeout S] [--max-per-client N]\n"
           "  Serves the running application as a web page at http://ADDR:PORT/\n"
           "  (default 127.0.0.1:8460; https with --tls-cert and --tls-key). Reading\n"
           "  needs nothing; writes and invokes need the token, read from the first\n"
           "  line of FILE (at least 16 characters; only its owner may write it) or\n"
           "  generated and printed at start.\n"
           "  --allow-host     another name the page is reached by (the listen address\n"
           "                   and localhost always are); other Host headers are refused\n"
           "  --insecure-http  serve plain HTTP on an address beyond loopback (the token\n"
           "                   then travels in clear)\n"
           "  --idle-timeout   seconds a connection may wait between requests (10)\n"
           "  --request-timeout seconds a request may take to arrive, and a write to\n"
           "                   make progress (10)\n"
           "  --max-per-client connections one client address may hold (32)\n"
           "  --timeout        seconds to wait for each answer of the engine (5)\n"
           "  vynweb keeps running when the engine stops and reconnects when it is back.\n";
    return 0;
  }
  const bool tls = !args.tlsCert.empty();
  if (!tls && !isLoopback(args.host) && !args.insecureHttp) {
    err << "vynweb: " << args.host << " is reachable beyond this machine: serve it with --tls-cert and --tls-key, "
           "or say --insecure-http to send the token in clear all the same\n";
    return 3;
  }
  std::string token;
  if (!loadToken(args, token, error)) {
    err << "vynweb: " << error << "\n";
    return 5;
  }
  SSL_CTX* tlsContext = nullptr;
  if (tls && (tlsContext = loadTls(args.tlsCert, args.tlsKey, error)) == nullptr) {
    err << "vynweb: " << error << "\n";
    return 5;
  }
  host::HostClient::Options options;
  // Another host reading the device meanwhile takes the waiting reader's
  // place; vynweb takes it back at this period.
  options.rereadMs = 200;
  std::unique_ptr<host::HostClient> client;
  int openErrno = 0;
  // The first opening is done here, so a wrong device path ends the program at once with a clear
  // message. Later openings go through the function handed to EngineLink below, which copies the
  // path and options it needs.
  if (host::HostClient::open(args.device.c_str(), options, client, &openErrno) != host::Result::OK) {
    err << "vynweb: cannot open the device " << args.device << ": " << std::strerror(openErrno) << "\n";
    if (tlsContext != nullptr) SSL_CTX_free(tlsContext);
    return 4;
  }
  const std::string device = args.device;
  EngineLink link(
      std::move(client),
      [device, options](std::unique_ptr<host::HostClient>& c, std::string& why) {
        int e = 0;
        if (host::HostClient::open(device.c_str(), options, c, &e) == host::Result::OK) return true;
        why = std::strerror(e);
        return false;
      },
      args.timeoutMs, out);
  // The catalog is fetched once, from the first connection: the kits do
  // not change while vynweb runs against one engine installation. (The
  // source is kept for the catalog it owns; it asks nothing later, so the
  // first session's calls it names are not used after a reconnection.)
  std::unique_ptr<host::CatalogSource> source;
  const host::Catalog* catalog = nullptr;
  {
    const std::shared_ptr<EngineLink::Session> s = link.session();
    source = std::make_unique<host::CatalogSource>(*s->calls, host::defaultCacheDir(), args.device, args.timeoutMs);
    host::Outcome co;
    catalog = source->get(co, error);
    // Not fatal: the API is then built with a null catalog, and the page still works with ids in
    // place of names.
    if (catalog == nullptr) err << "vynweb: warning: no type catalog from the engine (" << error << "); slots show by id\n";
  }

  // Hub and API need each other: the API is built with the hub, and the hub gets its formatter
  // afterwards, with the API as context pointer. The link is started last, so its first online
  // report finds both ready.
  LiveHub hub(link);
  WebApi api(link, catalog, hub, token);
  hub.setFormatter([](void* ctx, const host::PropValue& v) { return static_cast<WebApi*>(ctx)->eventJson(v); }, &api);
  link.start([&hub](bool online) { hub.setOnline(online); });

  GuardedServer server(args.limits, tlsContext);
  if (tlsContext != nullptr) SSL_CTX_free(tlsContext);  // the server holds its own reference
  // httplib answers a larger body with 413 before a handler sees it.
  server.set_payload_max_length(WebApi::MAX_BODY);
  // The policy lets the page load from this server only and forbids inline script and style, which
  // is why those have routes of their own. With nosniff, a browser refuses a script or style sheet
  // whose content type is wrong, so the types set below matter.
  const httplib::Headers everyAnswer = {
      {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"}};
  server.set_default_headers(everyAnswer);
  server.setRefusalHeaders(everyAnswer);
  // The handler below holds port and allowed by reference. Both get their final values after
  // binding and before listening starts, so requests only read them and no lock is needed.
  int port = args.port;
  std::vector<std::string> allowed;
  const std::string scheme = tls ? "https://" : "http://";
  // The reason goes into the JSON text unescaped, so it must not contain a double quote or a
  // backslash. Handled tells httplib to skip the routes.
  auto refuse = [](httplib::Response& res, const std::string& why) {
    res.status = 403;
    res.set_content("{\"error\":\"" + why + "\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string hostHeader = req.get_header_value("Host");
    if (!hostAllowed(hostHeader, allowed, req.local_addr, port, tls)) {
      return refuse(res, "this server does not answer to that Host name (see --allow-host)");
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // A page of another site may post here (a form, a text/plain
      // fetch); its browser names that site in Origin.
      const std::string origin = lower(req.get_header_value("Origin"));
      if (req.has_header("Origin") && origin != scheme + lower(hostHeader)) {
        return refuse(res, "requests from another site's page are refused");
      }
      if (lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") {
        return refuse(res, "requests from another site's page are refused");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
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
    // A parameter given twice keeps its last value: a=1&a=2 leaves a as 2.
    for (const auto& [k, v] : req.params) r.params[k] = v;
    r.body = req.body;
    r.token = req.get_header_value("X-Vyn-Token");
    const ApiResponse a = api.handle(r);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  // The page is registered with the hub before the stream begins, because a 503 can no longer be
  // sent once the answer's header is out.
  server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
    const std::string id = hub.open();
    if (id.empty()) {
      res.status = 503;
      res.set_content("{\"error\":\"too many open pages\"}", "application/json");
      return;
    }
    // Shared, so that the flag lasts over the repeated calls of the provider and over copies of
    // the lambda.
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, id, first](size_t, httplib::DataSink& sink) {
          // The first message tells the page its stream id, before any wait for events.
          if (*first) {
            *first = false;
            const std::string hello = "event: stream\ndata: {\"id\":\"" + id + "\"}\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::vector<std::string> events;
          LiveHub::State state = LiveHub::State::UNCHANGED;
          // False from the provider ends the stream; the last function given to httplib then
          // closes the id in the hub, as it does when the client goes away.
          if (!hub.take(id, EVENT_WAIT_MS, events, state)) return false;
          std::string chunk;
          // A change of state goes ahead of the values in the same chunk, so the page learns that
          // the engine is online before it reads values from it.
          if (state != LiveHub::State::UNCHANGED) {
            chunk = std::string("event: engine\ndata: {\"online\":") +
                    (state == LiveHub::State::ONLINE ? "true" : "false") + "}\n\n";
          }
          if (!events.empty()) {
            chunk += "event: values\ndata: [";
            // The events are JSON texts already and are joined without quoting: A and B give
            // [A,B]. None may contain a line break, as that would end the data line.
            for (size_t i = 0; i < events.size(); ++i) chunk += (i ? "," : "") + events[i];
            chunk += "]\n\n";
          }
          // A line that begins with a colon is a comment that browsers ignore. Writing it anyway
          // makes a closed connection show as a failed write.
          if (chunk.empty()) chunk = ": idle\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [&hub, id](bool) { hub.close(id); });
  });
  // httplib takes the first route that matches, so this pattern must come after /api/events, which
  // it matches too.
  server.Get(R"(/api/.*)", toApi);
  server.Post(R"(/api/.*)", toApi);
  // Only fills empty bodies, so the API's own error texts stay; an unknown path gets
  // {"error":"404"}.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("{\"error\":\"" + std::to_string(res.status) + "\"}", "application/json");
  });

  // Port 0: any free port (the one taken is printed).
  if (port == 0) {
    port = server.bind_to_any_port(args.host);
  } else if (!server.bind_to_port(args.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    err << "vynweb: cannot listen on " << args.host << ":" << args.port << "\n";
    return 4;
  }
  server.widenBacklog();
  allowed = allowedHosts(args, port);
  // Started only after the last early return: destroying a std::thread that was not joined would
  // end the program through std::terminate.
  std::thread stopper([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  out << "vynweb: serving " << scheme << hostForm(args.host) << ":" << port << "/ (device " << args.device << ")\n";
  if (!tls && !isLoopback(args.host)) {
    out << "vynweb: warning: plain HTTP beyond loopback (--insecure-http): the token travels in clear\n";
  }
  if (args.tokenFile.empty()) out << "vynweb: token for writes and invokes: " << token << "\n";
  // The next call blocks until the server stops; without the flush, the address and token could
  // sit in a buffer when the output is a pipe or file.
  out.flush();
  server.listen_after_bind();
  // This also runs after a stop by signal, when the thread has already left sigwait. SIGTERM is
  // blocked in that thread, so the extra signal cannot end the process, and the join is needed in
  // both cases.
  if (stopper.joinable()) {
    // The server ended on its own: wake the waiting thread.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return 0;
}

}  // namespace vynweb
