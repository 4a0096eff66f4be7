// Small file helpers for tests that work in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace testing_support {

inline bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

inline void writeFile(const char* name, const std::string& content) {
  FILE* fp = std::fopen(name, "wb");
  ASSERT_NE(fp, nullptr) << name;
  std::fwrite(content.data(), 1, content.size(), fp);
  std::fclose(fp);
}

// The file's bytes, or "<missing>".
inline std::string readFile(const char* name) {
  std::string out;
  FILE* fp = std::fopen(name, "rb");
  if (fp == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  std::fclose(fp);
  return out;
}

// While it lives, no file of the process can grow: every write that would
// add a byte fails (EFBIG), as on a full disk.
class FullDisk final {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

}  // namespace testing_support
