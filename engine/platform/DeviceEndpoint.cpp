#include "platform/DeviceEndpoint.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Env.h"

namespace platform {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
// Mounts stacked on one path that a check removes at most.
constexpr int MAX_STALE_MOUNTS = 8;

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

int checkSingleInstance(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  for (int i = 0; i <= MAX_STALE_MOUNTS; ++i) {
    struct stat st {};
    if (stat(path, &st) == 0) {
      struct statfs fs {};
      const bool onFuse = statfs(path, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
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

}  // namespace platform
