// The privilege drop of the initial thread and the thread priority shared
// by both threads of the process.
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "base/PlatUtil.h"
#include "process/VynMain.h"

namespace {

constexpr size_t LOOKUP_BUF_SIZE = 1024;
constexpr const char* DAEMON_NAME = "daemon";

// Writes `text` to standard error and `logText` to the system log.
void reportBoth(const char* text, const char* logText) {
  std::fputs(text, stderr);
  PlatUtil::logSystemCopy(1, "%s", logText);
}

// Empties the capability bounding set of this thread (and of every thread
// it starts later), so that no later exec can give a capability back.
// Needs the capability to change capabilities: called while still root.
bool dropBoundingSet() {
  for (int cap = 0;; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) return errno == EINVAL && cap > 0;  // past the last one
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
}

// After the switch of user: clears what may be left in the inheritable and
// ambient sets (a launcher may have filled them), and forbids every later
// gain of privilege by exec (set-user-id programs, file capabilities).
bool dropRemainingCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return false;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
}

}  // namespace

PriorityResult setVynThreadPriority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return PriorityResult::GET_FAILED;
  const int lo = sched_get_priority_min(policy);
  const int hi = sched_get_priority_max(policy);
  if (lo < 0 || hi < 0 || VYN_THREAD_PRIORITY < lo || VYN_THREAD_PRIORITY > hi) {
    // Both threads meet the same policy: one line says it for the process.
    // A notice, not a warning: on a desktop kernel the normal policy has
    // no priorities at all.
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
      PlatUtil::logSystem(3, "priority %d not available under scheduling policy %d (%d..%d), keeping %d",
                          VYN_THREAD_PRIORITY, policy, lo, hi, param.sched_priority);
    }
    return PriorityResult::UNAVAILABLE;
  }
  param.sched_priority = VYN_THREAD_PRIORITY;
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0) return PriorityResult::SET_FAILED;
  return PriorityResult::SET;
}

int dropPrivilege() {
  if (geteuid() != 0) {
    PlatUtil::logSystem(1, "must be euid root, exiting");
    return -1;
  }

  std::unique_ptr<char[]> userBuf(new (std::nothrow) char[LOOKUP_BUF_SIZE]);
  if (!userBuf) {
    PlatUtil::logSystem(1, "unable to setup buffer to find daemon user, exiting");
    return -1;
  }
  passwd user{};
  passwd* userFound = nullptr;
  int rc = getpwnam_r(DAEMON_NAME, &user, userBuf.get(), LOOKUP_BUF_SIZE, &userFound);
  if (userFound == nullptr) {
    PlatUtil::logSystem(1, "unable to find daemon user, exiting. rc = %d", rc);
    return -1;
  }

  std::unique_ptr<char[]> groupBuf(new (std::nothrow) char[LOOKUP_BUF_SIZE]);
  if (!groupBuf) {
    PlatUtil::logSystem(1, "unable to setup buffer for daemon group, exiting");
    return -1;
  }
  group grp{};
  group* groupFound = nullptr;
  rc = getgrnam_r(DAEMON_NAME, &grp, groupBuf.get(), LOOKUP_BUF_SIZE, &groupFound);
  if (groupFound == nullptr) {
    PlatUtil::logSystem(1, "unable to find daemon group, exiting. rc = %d", rc);
    return -1;
  }

  switch (setVynThreadPriority()) {
    case PriorityResult::GET_FAILED:
      PlatUtil::logSystem(1, "unable to get scheduling parameters");
      return -1;
    case PriorityResult::SET_FAILED:
      PlatUtil::logSystem(1, "unable to set scheduling parameters");
      return -1;
    case PriorityResult::SET:
    case PriorityResult::UNAVAILABLE:
      break;
  }

  rc = pthread_setname_np(pthread_self(), "ipc");
  if (rc != 0) {
    PlatUtil::logSystem(1, "unable to set thread name (%d)", rc);
    return -1;
  }

  if (!dropBoundingSet()) {
    reportBoth("unable to drop the capability bounding set, exiting\n",
               "unable to drop the capability bounding set, exiting");
    return -1;
  }
  if (setgid(groupFound->gr_gid) != 0) {
    reportBoth("setgid daemon failed, exiting\n", "setgid daemon failed, exiting");
    return -1;
  }
  // Root's supplementary groups (root, and whatever the launcher had) would
  // otherwise stay with the process after the switch of user.
  if (setgroups(0, nullptr) != 0) {
    reportBoth("setgroups daemon failed, exiting\n", "setgroups daemon failed, exiting");
    return -1;
  }
  if (setuid(userFound->pw_uid) != 0) {
    reportBoth("setuid daemon failed, exiting\n", "setuid daemon failed, exiting");
    return -1;
  }

  if (!dropRemainingCapabilities()) {
    reportBoth("unable to drop the remaining capabilities, exiting\n",
               "unable to drop the remaining capabilities, exiting");
    return -1;
  }

  if (setuid(0) == 0 || seteuid(0) == 0) {
    reportBoth("root permissions gained after explicitly dropped, preventing startup\n",
               "root permissions gained after explicitly dropped, preventing startup");
    return -1;
  }
  return 0;
}
