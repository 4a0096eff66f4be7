// The POSIX store with one injectable fault: an operation on a file of a
// given name fails with a given errno, every time until cleared, as a full
// or failing disk does. A failing close still closes the stream.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/FileStore.h"

namespace testing_support {

class FaultyFileStore final : public core::FileStore {
 public:
  enum class Op { NONE, OPEN_WRITE, WRITE, SYNC, CLOSE, RENAME, LINK, SYNC_FOLDER, REMOVE };

  // Makes `op` on the file named `name` fail with `err` (for RENAME and LINK
  // the file renamed or linked, for SYNC_FOLDER the file whose folder is
  // synced).
  void inject(Op op, const std::string& name, int err) {
    op_ = op;
    name_ = name;
    err_ = err;
    hits = 0;
  }
  void clear() { op_ = Op::NONE; }
  // How often the fault struck since inject().
  int hits = 0;

  int size(core::File& f) override { return core::sysfs.size(f); }
  bool open(core::File& f, const char* m) override {
    if (m[0] != 'r' && strikes(Op::OPEN_WRITE, f)) return false;
    return core::sysfs.open(f, m);
  }
  bool flush(core::File& f) override { return core::sysfs.flush(f); }
  bool close(core::File& f) override {
    const bool closed = core::sysfs.close(f);
    if (strikes(Op::CLOSE, f)) return false;
    return closed;
  }
  int tell(core::File& f) override { return core::sysfs.tell(f); }
  bool seek(core::File& f, int p) override { return core::sysfs.seek(f, p); }
  bool removeFile(core::File& f) override { return !strikes(Op::REMOVE, f) && core::sysfs.removeFile(f); }
  int read(core::File& f) override { return core::sysfs.read(f); }
  int readBytes(core::File& f, unsigned char* b, int o, int n) override { return core::sysfs.readBytes(f, b, o, n); }
  bool write(core::File& f, unsigned char b) override { return !strikes(Op::WRITE, f) && core::sysfs.write(f, b); }
  bool writeBytes(core::File& f, const unsigned char* b, int o, int n) override {
    return !strikes(Op::WRITE, f) && core::sysfs.writeBytes(f, b, o, n);
  }
  bool changeName(core::File& f, const char* to) override {
    return !strikes(Op::RENAME, f) && core::sysfs.changeName(f, to);
  }
  bool accept(const char*) override { return false; }
  bool sync(core::File& f) override { return !strikes(Op::SYNC, f) && core::sysfs.sync(f); }
  bool linkTo(core::File& f, const char* to) override { return !strikes(Op::LINK, f) && core::sysfs.linkTo(f, to); }
  bool syncFolder(core::File& f) override { return !strikes(Op::SYNC_FOLDER, f) && core::sysfs.syncFolder(f); }

 private:
  bool strikes(Op op, const core::File& f) {
    if (op != op_ || name_ != f.name()) return false;
    ++hits;
    errno = err_;
    return true;
  }

  Op op_ = Op::NONE;
  std::string name_;
  int err_ = 0;
};

}  // namespace testing_support
