// vynweb's HTTP server: cpp-httplib's request handling on connections that
// vynweb accepts on its own terms.
//
// Every connection has a thread of its own (threads are started as
// connections come, up to Limits::maxConnections, and kept for later
// ones), so an idle, slow or streaming connection never holds up another.
// Each connection is bounded in time: between requests it may stay idle
// for idleMs; a request's head and body must arrive within requestMs of
// its first byte's wait; a write that makes no progress for writeMs ends
// the connection. A client address holds at most perClient connections
// and all together at most maxConnections: a connection beyond either
// gets a 503 answer at once and is closed.
//
// With an SSL context the connections speak TLS (the handshake, too, must
// finish within requestMs).
//
// Thread safety: as httplib::Server.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

namespace vynweb {

struct Limits {
  int idleMs = 10000;
  int requestMs = 10000;
  int writeMs = 10000;
  int perClient = 32;
  int maxConnections = 512;
};

class GuardedServer final : public httplib::Server {
 public:
  // `tls` may be null (plain HTTP); the server takes a reference of it.
  GuardedServer(const Limits& limits, SSL_CTX* tls);
  ~GuardedServer() override;

  // After bind_to_port: a listen queue for a burst of connections
  // (cpp-httplib's holds 5, and a connection beyond them waits a second
  // for its SYN to be sent again).
  void widenBacklog();

  // Headers of the 503 answer to a connection beyond the bounds (the
  // server's default headers do not reach it).
  void setRefusalHeaders(httplib::Headers h) { refusalHeaders_ = std::move(h); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Takes a place for the address; false when its share or the whole is
  // used up.
  bool admit(const std::string& address);
  void leave(const std::string& address);

  const Limits limits_;
  SSL_CTX* tls_;
  httplib::Headers refusalHeaders_;
  std::mutex mu_;
  std::map<std::string, int> perAddress_;
  int total_ = 0;
};

}  // namespace vynweb
