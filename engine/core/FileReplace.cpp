/*
 * Takes one temporary file through open(), writes to out(), finish() and replace(), in that order;
 * finish() and replace() use the store without a null check. A refused write is only remembered by
 * the stream, and finish() turns it into a failure. Clearing errno before a store call keeps a
 * stale error out of the log.
 */
#include "core/FileReplace.h"

#include <cerrno>

namespace core {

FileReplace::FileReplace(const char* what, const char* tmpName, const char* target, const char* backup)
    : what_(what), target_(target), backup_(backup) {
  tmp_.setName(tmpName);
  tmp_.store = File::toStore(tmpName);
}

// Closes only a file abandoned between open() and finish(); the temporary file itself stays on
// disk.
FileReplace::~FileReplace() {
  if (tmp_.handle != nullptr) tmp_.store->close(tmp_);
}

void FileReplace::logStep(const char* step, const char* name, int err) {
  if (!quiet_) logFileStepFailure(what_, step, name, err);
}

bool FileReplace::Out::writeBytes(const unsigned char* src, int offset, int len) {
  errno = 0;
  if (file_->store != nullptr && file_->store->writeBytes(*file_, src, offset, len)) return true;
  // Only the first refusal sets err, so later ones cannot hide the original cause.
  if (!failed) err = errno;
  failed = true;
  return false;
}

bool FileReplace::open() {
  QuietFileStoreLog quiet(quiet_);
  errno = 0;
  if (tmp_.store != nullptr && tmp_.store->open(tmp_, "w")) return true;
  logStep("open", tmp_.name(), errno);
  return false;
}

bool FileReplace::finish(bool textOk) {
  QuietFileStoreLog quiet(quiet_);
  FileStore& store = *tmp_.store;
  bool ok = true;
  if (out_.failed) {
    logStep("write", tmp_.name(), out_.err);
    ok = false;
  } else if (!textOk) {
    logStep("building the text of", tmp_.name(), ENOMEM);
    ok = false;
  }
  if (ok) {
    errno = 0;
    if (!store.sync(tmp_)) {
      logStep("fsync", tmp_.name(), errno);
      ok = false;
    }
  }
  errno = 0;
  // Closes even after a failure, but logs a close error only when nothing failed earlier.
  const bool closed = store.close(tmp_);
  if (!closed && ok) {
    logStep("close", tmp_.name(), errno);
    ok = false;
  }
  return ok;
}

FileReplace::Result FileReplace::replace() {
  QuietFileStoreLog quiet(quiet_);
  FileStore& store = *tmp_.store;
  // keepBackup logs its own failed step.
  if (!keepBackup(store, target_, backup_, !quiet_)) return Result::NOT_REPLACED;
  errno = 0;
  if (!store.changeName(tmp_, target_)) {
    logStep("rename to", target_, errno);
    return Result::NOT_REPLACED;
  }
  errno = 0;
  // The rename also gave tmp_ the target's name, so this syncs the target's folder.
  if (!store.syncFolder(tmp_)) {
    logStep("fsync of the folder of", target_, errno);
    return Result::NOT_DURABLE;
  }
  return Result::REPLACED;
}

}  // namespace core
