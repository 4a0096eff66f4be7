/*
 * Settles who may open the device, whether its path is free, and why mounting it failed.
 * checkSingleInstance() looks at the path again after each dead mount it detaches, since another
 * mount or a plain file may lie beneath. endpointProblem() runs after a failed attach and tests
 * the preconditions in turn, so its answer is the first one that does not hold. No state is kept
 * between calls: environment, group database and file system are read afresh.
 */
#include "platform/DeviceEndpoint.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Env.h"

namespace platform {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
// Mounts stacked on one path that a check removes at most.
constexpr int MAX_STALE_MOUNTS = 8;

// "/dev/x" gives "/dev", "/x" gives "/", and a bare "x" gives ".", so the result can always be
// passed to stat().
std::string parentOf(const char* path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// True when `path` is the root of a mount (its device differs from its
// directory's).
bool isMountRoot(const char* path, const struct stat& st) {
  struct stat dir {};
  if (stat(parentOf(path).c_str(), &dir) != 0) return false;
  return dir.st_dev != st.st_dev;
}

void note(const char* what, const char* path) {
  char text[512];
  std::snprintf(text, sizeof text, "device endpoint: %s %s", what, path);
  env().systemLog(LOG_NOTICE, text);
}

}  // namespace

DeviceAccess deviceAccess() {
  DeviceAccess access;
  const char* mode = std::getenv("VYN_DEV_MODE");
  if (mode != nullptr && mode[0] != '\0') {
    char* end = nullptr;
    const long value = std::strtol(mode, &end, 8);
    // strtol() would accept leading blanks or a sign, hence the test of the first character.
    // "0660" passes; "0680" stops at the 8, and "0770" has execute bits outside 0666, so both are
    // refused and the default mode stays.
    access.valid = *end == '\0' && mode[0] >= '0' && mode[0] <= '7' && value >= 0 && (value & ~0666L) == 0;
    if (access.valid) access.mode = static_cast<unsigned>(value);
  }
  group gr{};
  group* found = nullptr;
  char buf[4096];
  // An unknown group also returns 0, but with `found` null.
  if (getgrnam_r(DEVICE_GROUP, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
    access.group = found->gr_gid;
    access.groupFound = true;
  }
  return access;
}

int checkSingleInstance(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  for (int i = 0; i <= MAX_STALE_MOUNTS; ++i) {
    struct stat st {};
    if (stat(path, &st) == 0) {
      struct statfs fs {};
      const bool onFuse = statfs(path, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
      // Tested before the empty-file case, because a mounted endpoint is itself a regular file and
      // must not pass for a leftover.
      if (onFuse && isMountRoot(path, st)) return 1;  // a live endpoint
      if (S_ISREG(st.st_mode) && st.st_size == 0) return 0;
      return 1;
    }
    if (errno == ENOENT) return 0;
    if (errno != ENOTCONN) return 1;
    // The server of the mount has gone; take the mount away and look at
    // what lies beneath.
    if (umount2(path, MNT_DETACH) != 0 && errno != EINVAL) return 1;
    note("removed the stale mount on", path);
  }
  return 1;
}

std::string endpointProblem(const char* path) {
  static const char* const FUSE_DEVICE = "/dev/fuse";
  const std::string container = " (in a container the engine needs --device /dev/fuse and CAP_SYS_ADMIN)";
  if (!deviceAccess().valid) {
    // `valid` is false only when the variable is set and not empty, so getenv() is not null here.
    return std::string("VYN_DEV_MODE=") + std::getenv("VYN_DEV_MODE") +
           " is not a mode of read and write bits in octal (0660, 0666)";
  }
  struct stat st {};
  if (stat(FUSE_DEVICE, &st) != 0) {
    return std::string(FUSE_DEVICE) + " is missing: the kernel's FUSE module is not loaded" + container;
  }
  const int fd = ::open(FUSE_DEVICE, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open ") + FUSE_DEVICE + ": " + std::strerror(errno) + container;
  ::close(fd);
  const std::string dir = parentOf(path != nullptr ? path : "");
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "cannot create the device " + std::string(path != nullptr ? path : "") + ": its directory " + dir +
           " does not exist";
  }
  // Reached by elimination: the mount itself is not tried again here.
  return "cannot mount the device " + std::string(path != nullptr ? path : "") +
         ": mounting needs root with CAP_SYS_ADMIN" + container;
}

}  // namespace platform
