/*
 * Serves the simulated trunk on two Unix sockets, one for the device and one for control commands.
 * run() polls both in the calling thread, gives each device connection a worker thread and answers
 * control connections itself, one at a time. listen() must have succeeded before run(). To stop,
 * requestStop() sets a flag and writes to a pipe that run() polls; run() then closes the sockets,
 * wakes the trunk, shuts down the open connections and joins the workers.
 */
#include "Server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "Control.h"
#include "platform/OvrlWire.h"

namespace ovrlsim {

namespace ovrl = platform::ovrl;

namespace {

// Guards conns_, which run() fills and each worker shortens when it ends.
std::mutex connsMu;

int bindAt(const std::string& path, std::string* err) {
  sockaddr_un addr{};
  // The path must leave room for its closing NUL, so a length equal to the array is already too
  // long.
  if (path.size() >= sizeof(addr.sun_path)) {
    *err = "path too long: " + path;
    return -1;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is refused like a file. A socket left from an
  // earlier run is removed, because bind fails on a name that exists.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = path + " exists and is not a socket";
      return -1;
    }
    ::unlink(path.c_str());
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s, 16) != 0) {
    *err = "cannot listen at " + path + ": " + strerror(errno);
    // The message comes first, since close may change errno.
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

Server::~Server() {
  // Does nothing if a stop was already asked for.
  requestStop();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
  if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
}

std::string Server::listen(const std::string& devicePath) {
  std::string err;
  path_ = devicePath;
  ctlPath_ = devicePath + ".ctl";
  // The pipe comes first, so that a stop asked for at any later moment can wake run().
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) return "pipe failed";
  devSock_ = bindAt(path_, &err);
  if (devSock_ < 0) return err;
  // Any user may open the device, as the engine does after dropping its
  // privileges; the control socket keeps the owner's mode.
  if (::chmod(path_.c_str(), 0666) != 0) {
    err = "cannot open " + path_ + " to all users: " + strerror(errno);
    ::close(devSock_);
    ::unlink(path_.c_str());
    return err;
  }
  ctlSock_ = bindAt(ctlPath_, &err);
  if (ctlSock_ < 0) {
    ::close(devSock_);
    ::unlink(path_.c_str());
    return err;
  }
  return "";
}

void Server::requestStop() {
  // Only the first call writes to the pipe. The byte is never read, so a stop asked for before
  // run() polls is not lost.
  if (stop_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    char c = 1;
    (void)!::write(wakePipe_[1], &c, 1);
  }
}

void Server::run() {
  while (!stop_.load()) {
    pollfd fds[3] = {{devSock_, POLLIN, 0}, {ctlSock_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // A signal may interrupt poll; revents are then still 0 from the line above and the loop
    // simply goes round again.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(devSock_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard<std::mutex> g(connsMu);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serveDevice(c); });
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(ctlSock_, nullptr, nullptr, SOCK_CLOEXEC);
      // Runs in this thread, so no new connection is accepted until the command is answered.
      if (c >= 0) serveControl(c);
    }
  }
  ::close(devSock_);
  ::close(ctlSock_);
  ::unlink(path_.c_str());
  ::unlink(ctlPath_.c_str());
  // Ends waits inside the trunk, which shutting down a socket would not reach by itself.
  trunk_.wake();
  {
    std::lock_guard<std::mutex> g(connsMu);
    // Shutdown makes a blocked read return. The descriptor is not closed here, because its worker
    // does that.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  // Joined without the lock, since each worker takes connsMu on its way out and would otherwise
  // wait for ever.
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void Server::serveDevice(int fd) {
  uint8_t head[ovrl::HEADER_SIZE];
  uint8_t data[ovrl::MAX_DATA];
  while (ovrl::readAll(fd, head, sizeof(head))) {
    uint32_t cmd = ovrl::getU32(head);
    uint32_t size = ovrl::getU32(head + 4);
    if (size > ovrl::MAX_DATA) break;  // not this layout: drop the connection
    if (size > 0 && !ovrl::readAll(fd, data, size)) break;
    bool wait = cmd == ovrl::CMD_WAIT_STATUS;
    // A wait whose caller hangs up ends, so that it takes no report with it.
    int r = wait ? trunk_.wait(data, size, [fd] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    })
                 : trunk_.devctl(cmd, data, size);
    // The wait was broken off because the server stops or the caller left.
    if (r == ovrl::RESULT_INTERRUPTED && wait) break;
    // The reply reuses the header: the result takes the place of the command, and as many data
    // bytes go back as came in.
    ovrl::putU32(head, uint32_t(r));
    ovrl::putU32(head + 4, size);
    if (!ovrl::writeAll(fd, head, sizeof(head)) || !ovrl::writeAll(fd, data, size)) {
      // A successful wait has taken a report from the trunk; if it cannot be sent, it is given
      // back for the next wait.
      if (wait && r == 0) trunk_.redeliver(data);
      break;
    }
  }
  // Removal and close happen under one lock, so run() cannot shut down a descriptor number that
  // has since been given to another connection.
  std::lock_guard<std::mutex> g(connsMu);
  for (size_t i = 0; i < conns_.size(); ++i)
    if (conns_[i] == fd) conns_.erase(conns_.begin() + long(i));
  ::close(fd);
}

void Server::serveControl(int fd) {
  std::string line;
  char c;
  // The limit of two seconds applies to each received byte; it keeps a silent client from holding
  // up run().
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Reads one byte at a time up to the line feed; a closed connection, the timeout or 4096 bytes
  // also end the line.
  while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  bool stop = false;
  ControlResult r = runControl(trunk_, decodeRequest(line), &stop);
  std::string out = encodeAnswer(r);
  ovrl::writeAll(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  ::close(fd);
  if (stop) requestStop();
}

}  // namespace ovrlsim
