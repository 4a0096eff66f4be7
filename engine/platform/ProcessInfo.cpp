// What the endpoint needs to know about the processes that use it, read
// from /proc: which process a thread belongs to, and whether a process
// still runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/DeviceEndpoint.h"

namespace platform {

namespace {

// The kernel's flag of a task inside its exit (field 9 of /proc/<pid>/stat).
constexpr unsigned long TASK_EXITING = 0x4;

// Reads /proc/<id>/<name> into buf (NUL-terminated); the byte count, or -1.
int readProc(int id, const char* name, char* buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", id, name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return static_cast<int>(got);
}

}  // namespace

int processOfThread(int tid) {
  if (tid <= 0) return -1;
  char text[2048];
  if (readProc(tid, "status", text, sizeof text) <= 0) return -1;
  const char* at = std::strstr(text, "\nTgid:");
  if (at == nullptr) return -1;
  const long pid = std::strtol(at + 6, nullptr, 10);
  return pid > 0 ? static_cast<int>(pid) : -1;
}

bool processRunning(int pid) {
  if (pid <= 0) return false;
  char text[1024];
  if (readProc(pid, "stat", text, sizeof text) <= 0) return false;
  // "pid (name) state ppid pgrp session tty tpgid flags ...": the name may
  // hold anything, so the fields are counted from its last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return false;
  const char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  p += 3;
  for (int field = 4; field <= 8; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return false;
  }
  const unsigned long flags = std::strtoul(p + 1, nullptr, 10);
  return (flags & TASK_EXITING) == 0;
}

}  // namespace platform
