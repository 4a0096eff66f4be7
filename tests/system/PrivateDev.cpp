/*
 * Gives a forked child its own /dev, or takes its right to mount, and lets the test read what is
 * sent to a log socket. The two functions change the calling process, so they belong between fork
 * and exec; LogSocket stays in the test process, where the child's /dev/log can lead to it.
 */
#include "PrivateDev.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vyntest {

int privateDev(const std::string& scratch, bool withFuse, const std::string& logSocket) {
  // Runs between fork and exec of a test process that has no other
  // threads, so the strings below may allocate.
  if (unshare(CLONE_NEWNS) != 0) return PRIVATE_DEV_REFUSED;
  // Without this, a shared root would propagate the mounts below back to the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return PRIVATE_DEV_REFUSED;
  const std::string old = scratch;
  // Keeps the real nodes reachable under `scratch`, because the tmpfs mounted next hides them.
  if (mount("/dev", old.c_str(), nullptr, MS_BIND, nullptr) != 0) return PRIVATE_DEV_REFUSED;
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return PRIVATE_DEV_REFUSED;
  static const char* const NODES[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse"};
  for (const char* node : NODES) {
    if (std::strcmp(node, "fuse") == 0 && !withFuse) continue;
    const std::string from = old + "/" + node;
    const std::string to = std::string("/dev/") + node;
    struct stat st {};
    // A node the machine lacks is left out and is no refusal.
    if (stat(from.c_str(), &st) != 0) continue;
    // A bind mount needs an existing target, so an empty file is made first: `scratch`/null then
    // covers /dev/null.
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return PRIVATE_DEV_REFUSED;
    close(fd);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return PRIVATE_DEV_REFUSED;
  }
  if (!logSocket.empty() && symlink(logSocket.c_str(), "/dev/log") != 0) return PRIVATE_DEV_REFUSED;
  return 0;
}

int dropMountCapability() {
  // The bounding set limits what the exec grants; capabilities the child already holds last until
  // then.
  return prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == 0 ? 0 : PRIVATE_DEV_REFUSED;
}

LogSocket::LogSocket(const std::string& path) : path_(path) {
  sockaddr_un addr{};
  // The path must leave room for its NUL: with Linux's 108-byte sun_path, at most 107 characters.
  if (path.size() >= sizeof addr.sun_path) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Sending to the socket needs write permission on its file, which the umask may have withheld
  // from an engine running as another user.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

LogSocket::~LogSocket() {
  // Without a bound socket the path is not this object's to remove.
  if (fd_ < 0) return;
  close(fd_);
  unlink(path_.c_str());
}

bool LogSocket::waitFor(const std::string& text, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Entries from earlier calls count too, so text that has already arrived returns at once.
  while (received_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (fd_ < 0 || left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) received_.append(buf, static_cast<size_t>(n)).push_back('\n');
  }
  return true;
}

}  // namespace vyntest
