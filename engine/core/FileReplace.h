// Replacing a file durably: the new text goes to a temporary file, which is
// synced and closed, the current file is kept as the backup (keepBackup),
// one rename puts the temporary file in its place and the folder is synced.
// The application file and the mods file are written this way.
//
// Every failed step is logged at error level to the App log with its file
// and the error's text ("save failed: fsync 'app.tmp': No space left on
// device"), unless the writer was made quiet (a retried write that keeps
// failing is told once). A failure before the rename leaves the target and
// its backup as they were. Engine thread only; one replacement per object.
#pragma once

#include "core/FileStore.h"
#include "core/Streams.h"

namespace core {

class FileReplace final {
 public:
  // `what` names the operation in the log lines ("save", "mods write");
  // the names are kept, not copied: they must outlive the object.
  FileReplace(const char* what, const char* tmpName, const char* target, const char* backup);
  ~FileReplace();
  FileReplace(const FileReplace&) = delete;
  FileReplace& operator=(const FileReplace&) = delete;

  // When quiet, failures are not logged.
  void setQuiet(bool quiet) { quiet_ = quiet; }

  // Creates the temporary file afresh. False (logged) when it cannot.
  bool open();
  // The temporary file's stream, for the text. REQUIRES: open() succeeded.
  OutStream& out() { return out_; }
  // The store of the files (after a successful open()).
  FileStore& store() { return *tmp_.store; }
  // After the text: syncs and closes the temporary file. `textOk`: the
  // whole text was produced and taken by out(). False, logged, when a
  // write, the sync or the close failed (or !textOk); the temporary file
  // is then left and replaces nothing.
  bool finish(bool textOk);

  enum class Result {
    REPLACED,      // the target holds the new text, durably
    NOT_REPLACED,  // the backup or the rename failed: the target is the old file
    NOT_DURABLE,   // renamed into place, but the folder's sync failed
  };
  // After a successful finish(): the backup, the rename and the folder's
  // sync, each failure logged.
  Result replace();

 private:
  // Counts a refused write and keeps its errno.
  class Out final : public OutStream {
   public:
    explicit Out(File* file) : file_(file) {}
    bool write(uint8_t byte) override {
      unsigned char one = byte;
      return writeBytes(&one, 0, 1);
    }
    bool writeBytes(const unsigned char* src, int offset, int len) override;
    bool flush() override { return file_->store != nullptr && file_->store->flush(*file_); }
    void close() override {}
    bool failed = false;
    int err = 0;

   private:
    File* file_;
  };

  void logStep(const char* step, const char* name, int err);

  const char* what_;
  const char* target_;
  const char* backup_;
  File tmp_;
  Out out_{&tmp_};
  bool quiet_ = false;
};

}  // namespace core
