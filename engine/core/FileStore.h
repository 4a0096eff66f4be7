// Files reached by name through a list of file stores.
//
// Every file the engine reads or writes is a core::File whose store is
// chosen by its name: the POSIX store (sysfs) holds the files of the
// working directory, the read-only memory store (memfs) holds the built-in
// type catalog "&catalog.json". initFileStores() registers sysfs and then
// memfs once at start; the stores live for the life of the process.
//
// Failures are return values: false, -1 or nullptr. The POSIX store also
// logs its failures at error level to the App log, and leaves errno telling
// why a write, sync, close, rename, link or removal failed; the memory
// store logs only an open of a name it does not hold. Nothing is retried.
//
// Thread safety: the store list is built before any other thread uses it and
// is read-only afterwards. A store operation on a File must not run
// concurrently with another operation on the same File; the memory store
// keeps one read position, so one memory file can be open at a time.
#pragma once

#include <cstdint>

namespace core {

class FileStore;

// A file: its name, its store and the store's handle for it while open (a
// C stream for the POSIX store, the file record for the memory store).
class File final {
 public:
  // Longest name a File holds.
  static constexpr int MAX_NAME_LEN = 63;

  File() = default;
  // Takes the name and the store that lookup() gives for it.
  explicit File(const char* name);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The store for `name` (FileStore::lookup), or nullptr for a null name.
  static FileStore* toStore(const char* name);

  const char* name() const { return name_; }
  // Copies the name; false (and an empty name) for null or a name longer
  // than MAX_NAME_LEN.
  bool setName(const char* name);

  FileStore* store = nullptr;
  // Owned by the store between a successful open() and close().
  void* handle = nullptr;

 private:
  char name_[MAX_NAME_LEN + 1] = {};
};

// The abstract store. Stores form a list in insertion order; the first one
// inserted is the default.
class FileStore {
 public:
  constexpr FileStore() = default;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;
  virtual ~FileStore() = default;

  // Appends to the store list. False for nullptr or a store already listed.
  static bool insert(FileStore* store);
  // The first store after the first one whose accept(name) is true;
  // otherwise the first store; nullptr while the list is empty.
  static FileStore* lookup(const char* name);
  // Empties the store list. For tests only.
  static void resetForTests();

  // Size in bytes of the named file, or -1.
  virtual int size(File& file) = 0;
  // Opens for "r" (read), "w" (a new, empty file) or "m" (append and read).
  virtual bool open(File& file, const char* mode) = 0;
  virtual bool flush(File& file) = 0;
  virtual bool close(File& file) = 0;
  // Read or write position, or -1.
  virtual int tell(File& file) = 0;
  // Moves to `pos` bytes from the start; false when that is impossible.
  virtual bool seek(File& file, int pos) = 0;
  virtual bool removeFile(File& file) = 0;
  // The next byte (0-255), or -1 at the end or on error.
  virtual int read(File& file) = 0;
  // Reads up to `len` bytes into buf + off. The count read, or -1 at the
  // end, on error, or for a null buf or negative off or len.
  // REQUIRES: buf holds at least off + len bytes.
  virtual int readBytes(File& file, unsigned char* buf, int off, int len) = 0;
  virtual bool write(File& file, unsigned char byte) = 0;
  // True when all `len` bytes from buf + off were written.
  virtual bool writeBytes(File& file, const unsigned char* buf, int off, int len) = 0;
  // Renames the file; on success `to` becomes the file's name.
  virtual bool changeName(File& file, const char* to) = 0;
  // Whether this store holds the named file (used by lookup()).
  virtual bool accept(const char* name) = 0;

  // ---- durability (used by the application and mods file saves) ----------
  // Pushes the buffered bytes of an open file through to the storage, so
  // that they survive a crash of the process or the machine. The default
  // only flushes.
  virtual bool sync(File& file) { return flush(file); }
  // Gives the file a second name `to` (a hard link), leaving `file` as it
  // is; false when `to` exists or the store cannot (the default, which
  // sets errno to EOPNOTSUPP).
  virtual bool linkTo(File& file, const char* to);
  // Makes the changes to the names in the file's folder (creations,
  // renames, links, removals) durable. The default has nothing to do.
  virtual bool syncFolder(File& file);

 private:
  FileStore* next_ = nullptr;
};

// Files of the working directory, through the C stream functions.
class FileStorePosix final : public FileStore {
 public:
  // Longest name that may be opened for "w" or "m".
  static constexpr int MAX_WRITE_NAME_LEN = 12;

  constexpr FileStorePosix() = default;

  // -1 also for a file that cannot be read and, with a log line, for
  // anything that is not a regular file.
  int size(File& file) override;
  // "w" and "m" need a name of at most 12 letters, digits, '-', '.', '/',
  // '_' or '\\'. Each non-empty prefix that ends before a '/' or '\\' is
  // created as a directory first; the open fails when one cannot be created,
  // also when it already exists. False while `file` is already open.
  // Only regular files are opened, and no open waits: a FIFO, a device or a
  // directory under the name is refused with a log line. "w" removes a
  // regular file or a symbolic link of that name and creates the file
  // afresh (exclusively, following no link).
  bool open(File& file, const char* mode) override;
  bool flush(File& file) override;
  bool close(File& file) override;
  int tell(File& file) override;
  bool seek(File& file, int pos) override;
  bool removeFile(File& file) override;
  int read(File& file) override;
  int readBytes(File& file, unsigned char* buf, int off, int len) override;
  bool write(File& file, unsigned char byte) override;
  bool writeBytes(File& file, const unsigned char* buf, int off, int len) override;
  bool changeName(File& file, const char* to) override;
  // Always false: this store is the default.
  bool accept(const char* name) override;
  // fflush, then fsync of the stream's descriptor.
  bool sync(File& file) override;
  // link(2); the names are used as they are.
  bool linkTo(File& file, const char* to) override;
  // fsync of the folder named by the part of the name before its last
  // '/', or of the working directory.
  bool syncFolder(File& file) override;
};

// The memory store's one file.
struct MemFile {
  const char* name;
  const unsigned char* data;
  int size;
};

// The memory store's one file ("&catalog.json", the compressed type
// catalog, in the engine), as initFileStores() set it.
extern MemFile memFileList;

// One read-only file, memFileList. Only "r" opens succeed; writes, removal
// and renaming fail.
class FileStoreMemory final : public FileStore {
 public:
  constexpr FileStoreMemory() = default;

  // 0 for the listed name, else -1.
  int getIndex(const char* name) const;

  int size(File& file) override;
  bool open(File& file, const char* mode) override;
  bool flush(File& file) override;
  bool close(File& file) override;
  int tell(File& file) override;
  // Within the file: 0 to its size; false beyond it.
  bool seek(File& file, int pos) override;
  bool removeFile(File& file) override;
  int read(File& file) override;
  int readBytes(File& file, unsigned char* buf, int off, int len) override;
  bool write(File& file, unsigned char byte) override;
  bool writeBytes(File& file, const unsigned char* buf, int off, int len) override;
  bool changeName(File& file, const char* to) override;
  bool accept(const char* name) override;

 private:
  // The record of the open file, or nullptr.
  const MemFile* openFile(const File& file) const;

  int pos_ = 0;
  char mode_ = '\0';
};

extern FileStorePosix sysfs;
extern FileStoreMemory memfs;

// Registers the POSIX store and then the memory store, which serves
// `memFile`, in that order. Returns true. Called once, before the first
// application run and before any other thread uses the stores.
bool initFileStores(const MemFile& memFile);

// While one lives, the POSIX store logs none of its failures: a write that
// is retried while it keeps failing is told once, by its caller. Nests.
// Engine thread only.
class QuietFileStoreLog final {
 public:
  explicit QuietFileStoreLog(bool quiet);
  ~QuietFileStoreLog();
  QuietFileStoreLog(const QuietFileStoreLog&) = delete;
  QuietFileStoreLog& operator=(const QuietFileStoreLog&) = delete;

 private:
  bool previous_;
};

// Logs at error level to the App log "<what> failed: <step> '<name>':
// <the text of err>": one failed step of a save, named with its file.
void logFileStepFailure(const char* what, const char* step, const char* name, int err);

// Before a file is replaced: makes `backup` hold the current content of
// `name` without a moment in which `name` or `backup` is missing.
// "<backup>.new" becomes a second name of `name` (linkTo) and is renamed
// over `backup`; on a store without links (linkTo fails with EOPNOTSUPP or
// EPERM) `name` is renamed to `backup` instead. True when `name` does not
// exist (nothing to keep) or the backup was made; false, with the failed
// step logged (logFileStepFailure) and errno telling why, otherwise.
// `logFailures` false: nothing is logged.
bool keepBackup(FileStore& store, const char* name, const char* backup, bool logFailures = true);

}  // namespace core
