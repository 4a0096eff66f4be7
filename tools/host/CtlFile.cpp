// vynctl pull and push: the application file through FILE_TRANS_INIT,
// FILE_TRANS_READ and FILE_TRANS_WRITE.
//
// pull writes the downloaded bytes to a temporary file beside the
// destination, syncs it and renames it over the destination only when the
// whole file has arrived, so an interrupted pull leaves the old file. push
// reads the whole file first, so what is sent is one consistent file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>

#include "AppFileCheck.h"
#include "Ctl.h"
#include "CtlRunner.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

using namespace core::MsgErr;
using Clock = std::chrono::steady_clock;

constexpr const char* REMOTE_FILE = "app.vyn";
// An earlier session blocks a new one until 2 s after its last message.
constexpr auto SESSION_EXPIRY_WAIT = std::chrono::milliseconds(2500);
constexpr auto SESSION_RETRY_PAUSE = std::chrono::milliseconds(200);

uint8_t newSessionId() {
  std::random_device rd;
  return static_cast<uint8_t>(1 + rd() % 255);
}

std::string percent(size_t done, size_t total) {
  return total == 0 ? "100%" : std::to_string(done * 100 / total) + "%";
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file written in full beside its destination and then renamed over it.
class AtomicFile final {
 public:
  ~AtomicFile() { discard(); }

  // Creates the temporary file; 0 or the errno.
  int create(const std::string& dest) {
    dest_ = dest;
    std::string templ = dest + ".vynctl-XXXXXX";
    fd_ = mkstemp(templ.data());
    if (fd_ < 0) return errno;
    tmp_ = templ;
    setPendingTemp(tmp_.c_str());
    // As a newly created file would be, instead of mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return 0;
  }
  // Writes, syncs and renames; 0 or the errno of the failing step.
  int commit(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      at += static_cast<size_t>(n);
    }
    if (fsync(fd_) != 0) return errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno;
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return errno;
    setPendingTemp(nullptr);
    tmp_.clear();
    const int dir = ::open(directoryOf(dest_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
    return 0;
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) {
      setPendingTemp(nullptr);
      ::unlink(tmp_.c_str());
    }
    tmp_.clear();
  }

 private:
  std::string dest_;
  std::string tmp_;
  int fd_ = -1;
};

// Waits until fd is ready for `events` or `timeoutMs` passed; false at the
// time-out, or when a stop was requested.
bool waitReady(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stopRequested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read or write tells what is wrong
  }
}

// Reads the whole of fd. A pipe, FIFO or device that gives nothing for
// `timeoutMs` ends the read with ETIMEDOUT; 0 or the errno.
int readAll(int fd, int timeoutMs, std::vector<uint8_t>& out) {
  // Standard input shares its flags with the processes around: they are
  // put back as they were.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  uint8_t buf[65536];
  int e = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      e = errno;
      break;
    }
    if (!waitReady(fd, POLLIN, timeoutMs)) {
      e = stopRequested() ? EINTR : ETIMEDOUT;
      break;
    }
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  return e;
}

// Reads a local file, or standard input for "-"; 0 or the errno (EISDIR
// for a directory, ETIMEDOUT for a FIFO or pipe that gives nothing in
// time). The open does not wait for a FIFO's writer.
int readLocalFile(const std::string& path, int timeoutMs, std::vector<uint8_t>& out) {
  if (path == "-") return readAll(STDIN_FILENO, timeoutMs, out);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  int e = fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
  if (e == 0 && S_ISFIFO(st.st_mode)) {
    // Opened without a writer, a FIFO reads as empty: wait for one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, POLLIN, 0};
    while ((::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) && !stopRequested()) {
      if (Clock::now() >= deadline) {
        e = ETIMEDOUT;
        break;
      }
    }
    if (e == 0 && stopRequested()) e = EINTR;
  }
  if (e == 0) e = readAll(fd, timeoutMs, out);
  ::close(fd);
  return e;
}

// Writes all of `bytes` to a FIFO or device that may take them slowly;
// the open waits for a reader at most `timeoutMs`. 0 or the errno.
int writeToStream(const std::string& path, const std::vector<uint8_t>& bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) break;
    if (errno != ENXIO) return errno;  // ENXIO: a FIFO without a reader
    if (Clock::now() >= deadline || stopRequested()) return stopRequested() ? EINTR : ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int e = 0;
  for (size_t at = 0; at < bytes.size() && e == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, timeoutMs)) e = stopRequested() ? EINTR : ETIMEDOUT;
    } else {
      e = n < 0 ? errno : EIO;
    }
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

// A FIFO or device is written in place; anything else is replaced whole.
bool isStream(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::string localError(const std::string& what, int e, int timeoutMs) {
  if (e == ETIMEDOUT) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", timeoutMs / 1000.0);
    return what + ": nothing moved within " + secs + " s (a FIFO or pipe without its other end?)";
  }
  if (e == EISDIR) return what + ": it is a directory, not a file";
  return what + ": " + std::strerror(e);
}

}  // namespace

void Runner::progress(const std::string& line, bool final) {
  if (!args_.liveProgress) {
    if (final) err_ << line << "\n";
    return;
  }
  // Redrawn in place; a shorter line blanks what the last one left.
  err_ << "\r" << line;
  if (line.size() < progressWidth_) err_ << std::string(progressWidth_ - line.size(), ' ');
  progressWidth_ = line.size();
  if (final) err_ << "\n";
  err_.flush();
}

host::Outcome Runner::openSession(uint8_t direction, int32_t size, host::TransferSession& session) {
  const uint8_t sessionId = newSessionId();
  const auto giveUp = Clock::now() + SESSION_EXPIRY_WAIT;
  for (;;) {
    const host::Outcome o =
        calls_.transferInit(REMOTE_FILE, direction, sessionId, size, host::EngineCalls::MAX_CHUNK, session);
    if (o.error != SESSION_IN_PROGRESS || Clock::now() >= giveUp || stopRequested()) return o;
    std::this_thread::sleep_for(SESSION_RETRY_PAUSE);
  }
}

int Runner::transferFailed(const host::Outcome& o, const std::string& what, bool upload) {
  const std::string unchanged = upload ? "; the controller's app.vyn is unchanged" : "";
  return failed(
      o, what,
      {{SESSION_IN_PROGRESS, "another transfer is in progress (a session ends 2 s after its last message)"},
       {ILLEGAL_FILE, upload ? "the engine would not load the file as its application (its log says why)" + unchanged
                             : std::string("the engine refuses to transfer app.vyn")},
       {CAN_NOT_OPEN_FILE, upload ? std::string("the engine cannot create the file in its working directory")
                                  : std::string("the controller has no app.vyn (save the application first: "
                                                "vynctl invoke . save)")},
       {CAN_NOT_HANDLE_SIZE, "the engine cannot take a file of that size"},
       {NO_SESSION_IN_PROGRESS, "the session ended: it expires 2 s after its last message" + unchanged},
       {INVALID_SESSION, "another host's transfer replaced this one" + unchanged},
       {INVALID_SEQUENCE, "a chunk was lost or repeated, which ends the session" + unchanged},
       {INVALID_DATA_LENGTH, "the engine refused a chunk's length" + unchanged},
       {INVALID_DIRECTION, "the session runs the other way" + unchanged},
       {OPERATION_FAILED, upload ? "the engine could not store the file (is its disk full? its log says why)" + unchanged
                                 : std::string("the file could not be read on the controller, or it changed while "
                                               "it was sent; try again")}});
}

int Runner::pull() {
  const bool toStdout = args_.file == "-";
  const bool toStream = !toStdout && isStream(args_.file);
  AtomicFile local;
  if (!toStdout && !toStream) {
    if (int e = local.create(args_.file)) {
      return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", "cannot write " + args_.file + ": " + std::strerror(e));
    }
  }
  host::TransferSession session;
  host::Outcome o = openSession(host::EngineCalls::FROM_CONTROLLER, 0, session);
  if (!o.ok()) return transferFailed(o, "FILE_TRANS_INIT", false);

  const bool sized = session.size >= 0;
  const size_t total = sized ? static_cast<size_t>(session.size) : 0;
  std::vector<uint8_t> bytes;
  if (sized) bytes.reserve(total);
  bool last = false;
  for (uint16_t seq = 1; !last; ++seq) {
    if (stopRequested()) return fail(EXIT_INTERRUPTED, "INTERRUPTED", "pull interrupted; " + args_.file + " is unchanged");
    const size_t before = bytes.size();
    o = calls_.transferRead(session.sessionId, seq, bytes, last);
    if (!o.ok()) return transferFailed(o, "FILE_TRANS_READ", false);
    const size_t got = bytes.size() - before;
    if (got > session.chunkSize || (sized && bytes.size() > total) || (!last && got == 0)) {
      host::Outcome bad;
      bad.badReply = true;
      return failed(bad, "FILE_TRANS_READ (the chunk does not match the session)");
    }
    if (sized) progress("pull app.vyn: " + std::to_string(bytes.size()) + " of " + std::to_string(total) +
                            " bytes (" + percent(bytes.size(), total) + ")", false);
  }
  if (sized && bytes.size() != total) {
    host::Outcome bad;
    bad.badReply = true;
    return failed(bad, "FILE_TRANS_READ (the file ended after " + std::to_string(bytes.size()) + " of " +
                           std::to_string(total) + " bytes)");
  }

  if (toStdout) {
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_) return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", "cannot write the file to standard output");
  } else if (toStream) {
    if (int e = writeToStream(args_.file, bytes, args_.timeoutMs)) {
      return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", localError("cannot write " + args_.file, e, args_.timeoutMs));
    }
  } else if (int e = local.commit(bytes)) {
    return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", "cannot write " + args_.file + ": " + std::strerror(e));
  }
  const std::string where = toStdout ? "standard output" : args_.file;
  progress("pulled app.vyn: " + std::to_string(bytes.size()) + " bytes into " + where, true);
  if (args_.json) {
    JsonObject j;
    j.str("command", "pull").str("file", REMOTE_FILE).str("to", args_.file).num("bytes", static_cast<long long>(bytes.size()));
    out_ << j.text() << "\n";
  }
  return EXIT_OK;
}

int Runner::push() {
  std::vector<uint8_t> bytes;
  if (int e = readLocalFile(args_.file, args_.timeoutMs, bytes)) {
    if (e == EINTR && stopRequested()) {
      return fail(EXIT_INTERRUPTED, "INTERRUPTED", "push interrupted; the controller's app.vyn is unchanged");
    }
    const std::string what = args_.file == "-" ? std::string("cannot read standard input") : "cannot read " + args_.file;
    return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", localError(what, e, args_.timeoutMs));
  }
  if (bytes.empty()) {
    return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", args_.file + " is empty: the engine could not load it as its application");
  }
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return fail(EXIT_LOCAL_FILE, "LOCAL_FILE", args_.file + " is too large to transfer");
  }
  if (!args_.force) {
    // A file the engine would refuse is named with its fault here, before
    // anything is sent.
    host::Outcome o;
    std::string why;
    const host::Catalog* catalog = catalog_.get(o, why);
    if (catalog == nullptr && o.result != host::Result::OK) return failed(o, "the type catalog's transfer");
    std::string fault;
    if (!checkAppFile(std::string(bytes.begin(), bytes.end()), catalog, fault)) {
      return fail(EXIT_LOCAL_FILE, "BAD_FILE",
                  (args_.file == "-" ? std::string("standard input") : args_.file) + ": " + fault +
                      "; nothing was sent, the controller's app.vyn is unchanged");
    }
  }

  host::TransferSession session;
  host::Outcome o = openSession(host::EngineCalls::TO_CONTROLLER, static_cast<int32_t>(bytes.size()), session);
  if (!o.ok()) return transferFailed(o, "FILE_TRANS_INIT", true);

  size_t sent = 0;
  uint16_t seq = 1;
  for (bool done = false; !done; ++seq) {
    if (stopRequested()) {
      return fail(EXIT_INTERRUPTED, "INTERRUPTED", "push interrupted; the controller's app.vyn is unchanged");
    }
    const size_t n = std::min(bytes.size() - sent, static_cast<size_t>(session.chunkSize));
    o = calls_.transferWrite(session.sessionId, seq, bytes.data() + sent, static_cast<uint16_t>(n), done);
    if (o.error == ILLEGAL_FILE) {
      // The reply says only that the engine would not load the file; an
      // engine that keeps its reason tells it when asked. An older one
      // answers INVALID_ACTION, and the usual message stands. The reason
      // is printed without the load's error name, which labels a JSON
      // syntax error CANNOT_OPEN_FILE.
      std::string code, why;
      if (calls_.uploadRefusal(code, why).ok() && !code.empty()) {
        return failed(o, "FILE_TRANS_WRITE",
                      {{ILLEGAL_FILE, "the engine would not load the file as its application: " +
                                          (why.empty() ? code : why) + "; the controller's app.vyn is unchanged"}});
      }
    }
    if (!o.ok()) return transferFailed(o, "FILE_TRANS_WRITE", true);
    sent += n;
    if (done != (sent == bytes.size())) {
      host::Outcome bad;
      bad.badReply = true;
      return failed(bad, std::string("FILE_TRANS_WRITE (the engine ") +
                             (done ? "took the file as complete after " : "still waits for more after all ") +
                             std::to_string(sent) + " bytes)");
    }
    progress("push app.vyn: " + std::to_string(sent) + " of " + std::to_string(bytes.size()) + " bytes (" +
                 percent(sent, bytes.size()) + ")",
             false);
  }
  progress("pushed " + args_.file + ": " + std::to_string(bytes.size()) +
               " bytes as app.vyn (vynctl invoke . restart runs it)",
           true);
  if (args_.json) {
    JsonObject j;
    j.str("command", "push").str("file", args_.file).str("to", REMOTE_FILE).num("bytes", static_cast<long long>(bytes.size()));
    out_ << j.text() << "\n";
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
