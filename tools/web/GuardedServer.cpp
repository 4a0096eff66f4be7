/*
 * Serves each accepted socket on a pooled thread, with time limits on every wait. The server's
 * task queue is a ConnectionThreads, whose threads run process_and_close_socket: it claims a place
 * for the client's address, does the TLS handshake if there is one, and then either answers 503 or
 * loops over requests. Connection is the stream the request handling reads and writes through; it
 * turns non-blocking socket calls into waits bounded by a deadline or by writeMs. The counts
 * behind admit() and leave() are shared by all connection threads under mu_.
 */
#include "GuardedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace vynweb {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until t, never negative, because poll() takes a negative timeout as "wait
// forever". Fractions are cut off, so 0.4 ms left gives 0, which callers treat as expired. The cap
// keeps a distant time within int.
int msUntil(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits up to timeoutMs for `events` on fd; true when they came.
bool waitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // POLLHUP is no failure here: when it comes together with the awaited event, the caller can
    // still read what remains.
    return n > 0 && (p.revents & events) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
  }
}

// The text of a socket address ("" when unknown), and its port.
std::string addressText(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = -1;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return text;
}

// One accepted connection, plain or TLS, on a non-blocking socket: every
// read waits at most until the request's deadline, every write at most
// writeMs for progress.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, SSL* ssl, int writeMs) : fd_(fd), ssl_(ssl), writeMs_(writeMs) {}

  void setReadDeadline(Clock::time_point t) { deadline_ = t; }
  // OpenSSL may hold decrypted bytes that have already left the socket. Polling the descriptor
  // alone would then wait for data that is here.
  bool buffered() const { return pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  bool is_readable() const override { return buffered() || waitFd(fd_, POLLIN, msUntil(deadline_)); }
  bool is_writable() const override { return waitFd(fd_, POLLOUT, writeMs_); }

  // Refills the buffer only once it is used up, so many small reads cost one system call. May
  // return less than asked: with 300 bytes buffered, two reads of 200 give 200 and then 100.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      const ssize_t n = fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Returns size or -1, never a partial count. writeMs bounds each wait rather than the whole
  // write, so a slow client that keeps taking bytes is not cut off.
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n;
      bool wantRead = false;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, hence the cap. After a WANT result `done` is unchanged,
        // so the next round repeats the call with the same pointer and length, as OpenSSL expects
        // of a retry.
        const int r = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
        const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (r > 0) {
          n = r;
        } else if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          n = 0;
          wantRead = e == SSL_ERROR_WANT_READ;
        } else {
          return -1;
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would by default end the process.
        n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
          n = 0;
        }
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // TLS may have to receive before it can send, so the direction to wait for comes from
      // OpenSSL and not from the operation.
      if (!waitFd(fd_, wantRead ? POLLIN : POLLOUT, writeMs_)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    port = -1;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    port = -1;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Reads what has come into the buffer; -1 at the deadline or an error,
  // 0 at the end.
  ssize_t fill() {
    pos_ = len_ = 0;
    for (;;) {
      bool wantWrite = false;
      if (ssl_ != nullptr) {
        const int r = SSL_read(ssl_, buf_, sizeof buf_);
        if (r > 0) {
          len_ = static_cast<size_t>(r);
          return r;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
        wantWrite = e == SSL_ERROR_WANT_WRITE;
      } else {
        const ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
        if (r >= 0) {
          len_ = static_cast<size_t>(r);
          return r;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      }
      // Checked only after a read attempt, so bytes that have already arrived are returned even
      // when the deadline has passed.
      const int left = msUntil(deadline_);
      if (left == 0 || !waitFd(fd_, wantWrite ? POLLOUT : POLLIN, left)) return -1;
    }
  }

  int fd_;
  SSL* ssl_;
  int writeMs_;
  // Until setReadDeadline is called, a read takes only what is already there.
  Clock::time_point deadline_ = Clock::now();
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// A TLS handshake on the non-blocking socket, finished by `deadline`.
bool handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    const int r = SSL_accept(ssl);
    if (r == 1) return true;
    const int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    // Each wait gets only what remains of the one deadline, so a client sending its handshake in
    // small pieces gains no extra time.
    const int left = msUntil(deadline);
    if (left == 0 || !waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left)) return false;
  }
}

// Connection threads: one per connection being served, started as they are
// needed up to `max` and kept for later connections; beyond `max` a
// connection waits for a thread to come free.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override = default;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every waiting connection needs a thread of its own: start one
    // unless an idle thread is there for it.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Threads leave only when the queue is empty, so connections already queued are still handled
  // and closed. Nothing may be enqueued meanwhile, since threads_ is walked without the lock.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

GuardedServer::GuardedServer(const Limits& limits, SSL_CTX* tls) : limits_(limits), tls_(tls) {
  if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
  // A few threads beyond the bound answer the connections refused with 503.
  const size_t threads = static_cast<size_t>(limits_.maxConnections) + 16;
  // With the default bound of 512 the queue may grow to 528 threads.
  new_task_queue = [threads] { return new ConnectionThreads(threads); };
}

GuardedServer::~GuardedServer() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void GuardedServer::widenBacklog() {
  const socket_t s = svr_sock_;
  // Calling listen() again on a listening socket just changes its queue length. Before the bind
  // there is no socket and nothing happens.
  if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
}

bool GuardedServer::admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  int& mine = perAddress_[address];
  if (mine >= limits_.perClient || total_ >= limits_.maxConnections) {
    // The lookup above has created an entry for a new address; removing it keeps refused addresses
    // from piling up in the map.
    if (mine == 0) perAddress_.erase(address);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

// Must be called exactly once for each successful admit(), and not after a refusal.
void GuardedServer::leave(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  if (--perAddress_[address] <= 0) perAddress_.erase(address);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // The wait loops in Connection and handshake() need EAGAIN or a WANT result to get back to their
  // deadlines; a blocking call would ignore them.
  const int flags = fcntl(sock, F_GETFL);
  if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  std::string address;
  {
    int port;
    // Used just to read the peer's address; a Connection does not own its socket, so nothing is
    // closed here.
    Connection(sock, nullptr, 0).get_remote_ip_and_port(address, port);
  }
  // The place is taken before a TLS handshake, which may take a while too.
  const bool admitted = admit(address);
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_ != nullptr) {
    // A connection over the bounds goes through the handshake as well, since its client could not
    // read the 503 otherwise.
    ssl = SSL_new(tls_);
    ok = ssl != nullptr && SSL_set_fd(ssl, sock) == 1 &&
         handshake(ssl, sock, Clock::now() + std::chrono::milliseconds(limits_.requestMs));
    // OpenSSL's error queue belongs to the thread, and these threads go on to other connections.
    // An entry left behind could make SSL_get_error misjudge a later call.
    ERR_clear_error();
  }
  Connection conn(sock, ok ? ssl : nullptr, limits_.writeMs);
  if (ok && !admitted) {
    static const std::string body = "{\"error\":\"too many connections\"}";
    std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 5\r\n";
    for (const auto& [k, v] : refusalHeaders_) answer += k + ": " + v + "\r\n";
    answer += "\r\n" + body;
    conn.write(answer.data(), answer.size());
  } else if (ok) {
    size_t count = keep_alive_max_count_;
    while (count > 0 && svr_sock_ != INVALID_SOCKET) {
      // Idle between requests, looking for the server's stop meanwhile.
      const auto idleEnd = Clock::now() + std::chrono::milliseconds(limits_.idleMs);
      bool ready = conn.buffered();
      while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idleEnd) {
        // Waiting in slices of at most 500 ms lets an idle connection notice within about half a
        // second that the server has stopped.
        ready = waitFd(sock, POLLIN, std::min(msUntil(idleEnd), 500));
      }
      if (!ready) break;
      // Set once per request, so head and body share one time allowance.
      conn.setReadDeadline(Clock::now() + std::chrono::milliseconds(limits_.requestMs));
      --count;
      bool closed = false;
      // count has already been lowered, so 0 marks the last request allowed on this connection and
      // asks for it to be closed afterwards.
      if (!process_request(conn, count == 0, closed, nullptr) || closed) break;
    }
  }
  if (admitted) leave(address);
  if (ssl != nullptr) {
    // OpenSSL forbids SSL_shutdown after a failed handshake. The single call sends the closing
    // alert without waiting for the client's own.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace vynweb
