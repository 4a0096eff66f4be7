// A /dev of the test's own choosing for one engine child, so a test can
// say whether the engine has a system log or a FUSE device, whatever the
// machine has.
//
// privateDev() is meant for EngineProcess::setBeforeExec: in the child it
// makes a private mount namespace, puts a fresh tmpfs on /dev and binds
// into it the machine's null, zero, full, random, urandom and tty nodes,
// plus fuse when `withFuse`, and a /dev/log symbolic link to `logSocket`
// when that is not empty. It returns 0, or PRIVATE_DEV_REFUSED when the
// machine refuses a step (no CAP_SYS_ADMIN): the test then skips.
#pragma once

#include <string>

namespace vyntest {

constexpr int PRIVATE_DEV_REFUSED = 124;

// REQUIRES: `scratch` is an empty directory the child may mount on.
int privateDev(const std::string& scratch, bool withFuse, const std::string& logSocket);

// A datagram socket bound at `path` (writable by every user), the kind of
// socket a system log listens on. Entries received are read with receive().
class LogSocket final {
 public:
  explicit LogSocket(const std::string& path);
  ~LogSocket();
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Collects entries until one contains `text`; false at the deadline.
  bool waitFor(const std::string& text, int timeoutMs);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string received_;
};

}  // namespace vyntest

namespace vyntest {

// For EngineProcess::setBeforeExec: takes CAP_SYS_ADMIN out of the child's
// bounding set, so the root engine it execs cannot mount. 0, or
// PRIVATE_DEV_REFUSED.
int dropMountCapability();

}  // namespace vyntest
