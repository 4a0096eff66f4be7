#include "core/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Log.h"

namespace core {

FileStorePosix sysfs;
FileStoreMemory memfs;

// CATALOG_DATA_SIZE is a constant initialised before any dynamic
// initialisation, so copying it here is safe.
// Set once by initFileStores(); no name (nothing to open) until then.
MemFile memFileList = {nullptr, nullptr, 0};

// ---- File -------------------------------------------------------------------

File::File(const char* name) {
  setName(name);
  // The store is chosen from the name as passed, and only here: a later setName() does not choose
  // again. It is null while no store is inserted.
  store = toStore(name);
}

FileStore* File::toStore(const char* name) {
  if (name == nullptr) return nullptr;
  return FileStore::lookup(name);
}

bool File::setName(const char* name) {
  // Cleared first, so that a null or overlong name leaves the File without a name rather than with
  // its old one.
  name_[0] = '\0';
  if (name == nullptr) return false;
  size_t len = strlen(name);
  if (len > static_cast<size_t>(MAX_NAME_LEN)) return false;
  memcpy(name_, name, len + 1);
  return true;
}

// ---- store list ---------------------------------------------------------------

namespace {
FileStore* firstStore = nullptr;
}  // namespace

// Appends, so insertion order is lookup order and the first store inserted becomes the fallback. A
// store already listed is refused: resetting its next_ would cut off the stores behind it.
bool FileStore::insert(FileStore* store) {
  if (store == nullptr) return false;
  FileStore** tail = &firstStore;
  while (*tail != nullptr) {
    if (*tail == store) return false;
    tail = &(*tail)->next_;
  }
  store->next_ = nullptr;
  *tail = store;
  return true;
}

// The first store is never asked; it gets whatever no later one accepts. With the order of
// initFileStores(), the memory file's name goes to memfs and every other name to sysfs.
FileStore* FileStore::lookup(const char* name) {
  if (firstStore == nullptr) return nullptr;
  for (FileStore* s = firstStore->next_; s != nullptr; s = s->next_) {
    if (s->accept(name)) return s;
  }
  return firstStore;
}

// Unhooks each store as well as the head, reading the successor before it is cleared.
void FileStore::resetForTests() {
  FileStore* s = firstStore;
  while (s != nullptr) {
    FileStore* next = s->next_;
    s->next_ = nullptr;
    s = next;
  }
  firstStore = nullptr;
}

bool FileStore::linkTo(File&, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

bool FileStore::syncFolder(File&) { return true; }

// ---- FileStorePosix ---------------------------------------------------------

namespace {

// While set, the POSIX store's failures go unlogged (QuietFileStoreLog).
bool storeQuiet = false;

void storeError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void storeError(const char* fmt, ...) {
  if (storeQuiet) return;
  const int err = errno;
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  appLog().error("%s", text);
  errno = err;
}

FILE* stream(const File& file) { return static_cast<FILE*>(file.handle); }

// The size of the buffer is not known here: the caller must see to it that off + len stays inside
// it.
bool validBytesArgs(const unsigned char* buf, int off, int len) {
  return buf != nullptr && off >= 0 && len >= 0;
}

bool isWriteNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '\\';
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Creates each non-empty prefix of `name` that ends before a separator.
bool makeFolders(const char* name) {
  char prefix[FileStorePosix::MAX_WRITE_NAME_LEN + 1];
  for (int i = 0; name[i] != '\0'; ++i) {
    if (!isSeparator(name[i]) || i == 0) continue;
    memcpy(prefix, name, i);
    prefix[i] = '\0';
    if (mkdir(prefix, 0777) != 0) {
      int err = errno;
      storeError("mkdir('%s') failed, errno=%d (%s)\n", prefix, err, strerror(err));
      return false;
    }
  }
  return true;
}

// Logs the refusal and leaves errno saying what is in the way.
void logNotRegular(const char* name, bool isDirectory) {
  storeError("'%s' is not a regular file\n", name);
  errno = isDirectory ? EISDIR : EEXIST;
}

void logOpenFailure(const char* name, const char* streamMode, int err) {
  // A file looked for and not there is an answer, not a fault: the caller
  // says what that means (a first start runs the default application).
  if (err == ENOENT && streamMode[0] == 'r') {
    appLog().trace("fopen('%s', '%s') failed, errno=%d (%s)", name, streamMode, err, strerror(err));
    return;
  }
  storeError("fopen('%s', '%s') failed, errno=%d (%s)\n", name, streamMode, err, strerror(err));
}

// A stream on `fd` when it is a regular file; otherwise (a FIFO, a device,
// a directory) closes it and logs. O_NONBLOCK, which only served the open,
// is cleared.
FILE* streamOnRegular(int fd, const char* name, const char* streamMode) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    logNotRegular(name, S_ISDIR(st.st_mode));
    return nullptr;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* fp = fdopen(fd, streamMode);
  if (fp == nullptr) {
    logOpenFailure(name, streamMode, errno);
    ::close(fd);
  }
  return fp;
}

// Opens `name` with `flags` without blocking: a FIFO without a writer
// would hold the open for ever. Only a regular file is accepted.
FILE* openRegular(const char* name, int flags, const char* streamMode) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode 0666 matters only
  // when O_CREAT is among the flags, and is reduced by the umask.
  const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    logOpenFailure(name, streamMode, errno);
    return nullptr;
  }
  return streamOnRegular(fd, name, streamMode);
}

// Writing always starts a new file: a stale one (or a symbolic link
// planted under the name) is removed and the name created afresh, never
// followed, so no byte goes through a link to somewhere else. Anything
// else under the name (a directory, a FIFO, a device) is left alone and
// the open refused.
FILE* createAfresh(const char* name) {
  struct stat st;
  if (lstat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      logNotRegular(name, S_ISDIR(st.st_mode));
      return nullptr;
    }
    if (unlink(name) != 0 && errno != ENOENT) {
      logOpenFailure(name, "wb", errno);
      return nullptr;
    }
  }
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    logOpenFailure(name, "wb", errno);
    return nullptr;
  }
  return streamOnRegular(fd, name, "wb");
}

}  // namespace

int FileStorePosix::size(File& file) {
  struct stat st;
  if (stat(file.name(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    logNotRegular(file.name(), S_ISDIR(st.st_mode));
    return -1;
  }
  if (access(file.name(), R_OK) != 0) return -1;  // unreadable: as if missing
  return st.st_size <= 0x7FFFFFFF ? static_cast<int>(st.st_size) : -1;
}

bool FileStorePosix::open(File& file, const char* mode) {
  // Exactly one letter is accepted; "rb" is refused because its second character is not the NUL.
  if (mode == nullptr || mode[0] == '\0' || mode[1] != '\0') return false;
  const char* streamMode;
  switch (mode[0]) {
    case 'r':
      streamMode = "rb";
      break;
    case 'w':
      streamMode = "wb";
      break;
    case 'm':
      streamMode = "a+b";
      break;
    default:
      return false;
  }
  // Opening again would lose the open stream.
  if (file.handle != nullptr) return false;
  const char* name = file.name();
  // The name is checked in full before anything on disk is touched, so a refused name leaves no
  // folders behind.
  if (mode[0] != 'r') {
    size_t len = strlen(name);
    if (len > static_cast<size_t>(MAX_WRITE_NAME_LEN)) return false;
    for (size_t i = 0; i < len; ++i) {
      if (!isWriteNameChar(name[i])) return false;
    }
    if (!makeFolders(name)) return false;
  }
  FILE* fp = nullptr;
  if (mode[0] == 'w') {
    fp = createAfresh(name);
  } else {
    // Reading and appending open what is there, never waiting for it.
    fp = openRegular(name, mode[0] == 'r' ? O_RDONLY : O_RDWR | O_CREAT | O_APPEND, streamMode);
  }
  // The handle is set only on success, so a File whose open failed can be opened again.
  if (fp == nullptr) return false;
  file.handle = fp;
  return true;
}

bool FileStorePosix::flush(File& file) {
  FILE* fp = stream(file);
  return fp != nullptr && fflush(fp) == 0;
}

bool FileStorePosix::close(File& file) {
  FILE* fp = stream(file);
  if (fp == nullptr) return false;
  // The stream is gone after fclose, whether or not it succeeded.
  file.handle = nullptr;
  if (fclose(fp) != 0) {
    const int err = errno;
    storeError("Cannot close file\n");
    errno = err;
    return false;
  }
  return true;
}

int FileStorePosix::tell(File& file) {
  FILE* fp = stream(file);
  if (fp == nullptr) return -1;
  long pos = ftell(fp);
  if (pos < 0 || pos > 0x7FFFFFFF) return -1;
  return static_cast<int>(pos);
}

bool FileStorePosix::seek(File& file, int pos) {
  FILE* fp = stream(file);
  if (fp == nullptr || pos < 0) return false;
  return fseek(fp, pos, SEEK_SET) == 0;
}

bool FileStorePosix::removeFile(File& file) {
  if (unlink(file.name()) != 0) {
    const int err = errno;
    storeError("Cannot remove file\n");
    errno = err;
    return false;
  }
  return true;
}

int FileStorePosix::read(File& file) {
  FILE* fp = stream(file);
  if (fp == nullptr) return -1;
  int c = fgetc(fp);
  // A byte comes back as 0 to 255, so 0xFF is 255 and stays distinct from the -1 for end or error.
  return c == EOF ? -1 : c;
}

int FileStorePosix::readBytes(File& file, unsigned char* buf, int off, int len) {
  FILE* fp = stream(file);
  if (fp == nullptr || !validBytesArgs(buf, off, len)) return -1;
  // Answered before the fread, whose count of 0 would be taken for the end of the file.
  if (len == 0) return 0;
  size_t n = fread(buf + off, 1, static_cast<size_t>(len), fp);
  // A short read is a success: with 10 bytes left and len 16 it returns 10, and the next call
  // returns -1.
  return n == 0 ? -1 : static_cast<int>(n);
}

bool FileStorePosix::write(File& file, unsigned char byte) {
  FILE* fp = stream(file);
  return fp != nullptr && fputc(byte, fp) != EOF;
}

bool FileStorePosix::writeBytes(File& file, const unsigned char* buf, int off, int len) {
  FILE* fp = stream(file);
  if (fp == nullptr || !validBytesArgs(buf, off, len)) return false;
  if (len == 0) return true;
  return fwrite(buf + off, 1, static_cast<size_t>(len), fp) == static_cast<size_t>(len);
}

bool FileStorePosix::changeName(File& file, const char* to) {
  if (to == nullptr || strlen(to) > static_cast<size_t>(File::MAX_NAME_LEN)) return false;
  if (rename(file.name(), to) != 0) {
    const int err = errno;
    storeError("Failed to rename file from %s to %s.  Errno =%d\n", file.name(), to, err);
    errno = err;
    return false;
  }
  file.setName(to);
  return true;
}

// Claims no name; initFileStores() inserts this store first, and the first gets the names nobody
// else accepts.
bool FileStorePosix::accept(const char*) { return false; }

bool FileStorePosix::sync(File& file) {
  FILE* fp = stream(file);
  // The order counts: fflush moves the stream's buffer to the kernel, and only then can fsync
  // bring those bytes to the device.
  return fp != nullptr && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
}

// link() fails when the new name exists, which is why keepBackup() removes the old backup first.
bool FileStorePosix::linkTo(File& file, const char* to) {
  return to != nullptr && link(file.name(), to) == 0;
}

bool FileStorePosix::syncFolder(File& file) {
  char folder[File::MAX_NAME_LEN + 1] = ".";
  const char* slash = strrchr(file.name(), '/');
  if (slash != nullptr && slash != file.name()) {
    size_t len = static_cast<size_t>(slash - file.name());
    memcpy(folder, file.name(), len);
    folder[len] = '\0';
  } else if (slash != nullptr) {
    folder[0] = '/';
  }
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) errno = err;
  return ok;
}

QuietFileStoreLog::QuietFileStoreLog(bool quiet) : previous_(storeQuiet) { storeQuiet = previous_ || quiet; }

QuietFileStoreLog::~QuietFileStoreLog() { storeQuiet = previous_; }

void logFileStepFailure(const char* what, const char* step, const char* name, int err) {
  appLog().error("%s failed: %s '%s': %s", what, step, name, err != 0 ? strerror(err) : "failed");
}

bool keepBackup(FileStore& store, const char* name, const char* backup, bool logFailures) {
  File current;
  File fresh;
  char freshName[File::MAX_NAME_LEN + 1];
  if (std::snprintf(freshName, sizeof freshName, "%s.new", backup) >= static_cast<int>(sizeof freshName)) return false;
  if (!current.setName(name) || !fresh.setName(freshName)) return false;
  current.store = fresh.store = &store;
  if (store.size(current) < 0) return true;
  char what[File::MAX_NAME_LEN + 16];
  std::snprintf(what, sizeof what, "backup of %s", name);
  auto logStep = [&](const char* step, const char* file, int err) {
    if (logFailures) logFileStepFailure(what, step, file, err);
  };
  // A second name made under a name of its own, then renamed over the old
  // backup in one step: the file and a backup exist at every moment.
  if (store.size(fresh) >= 0 && !store.removeFile(fresh)) {
    logStep("unlink", freshName, errno);
    return false;
  }
  errno = 0;
  if (store.linkTo(current, freshName)) {
    if (store.changeName(fresh, backup)) {
      // A backup that was already this very file (a save that failed after
      // its backup) is left as it is by the rename, and so is the new name.
      File left;
      left.setName(freshName);
      left.store = &store;
      if (store.size(left) >= 0) store.removeFile(left);
      return true;
    }
    const int err = errno;
    logStep("rename to", backup, err);
    store.removeFile(fresh);
    errno = err;
    return false;
  }
  // A store or a file system without hard links: the file itself becomes
  // the backup, and is missing until the new one is renamed into place.
  if (errno != EOPNOTSUPP && errno != EPERM) {
    logStep("link", freshName, errno);
    return false;
  }
  if (store.changeName(current, backup)) return true;
  logStep("rename to", backup, errno);
  return false;
}

// ---- FileStoreMemory ----------------------------------------------------------

int FileStoreMemory::getIndex(const char* name) const {
  // The store knows one file, so the index is 0 for its name and -1 for anything else, including
  // before initFileStores() has set a name.
  if (name == nullptr || memFileList.name == nullptr || strcmp(name, memFileList.name) != 0)
    return -1;
  return 0;
}

// The gate for tell, seek and both reads: null unless this File's handle was set by open() and the
// store is still in read mode.
const MemFile* FileStoreMemory::openFile(const File& file) const {
  if (file.handle != &memFileList || mode_ != 'r') return nullptr;
  return &memFileList;
}

int FileStoreMemory::size(File& file) {
  return getIndex(file.name()) == 0 ? memFileList.size : -1;
}

bool FileStoreMemory::open(File& file, const char* mode) {
  if (mode == nullptr || mode[0] != 'r' || mode[1] != '\0') return false;
  mode_ = mode[0];
  if (getIndex(file.name()) != 0) {
    appLog().error("open '%s' failed", file.name());
    return false;
  }
  pos_ = 0;
  file.handle = const_cast<MemFile*>(&memFileList);
  return true;
}

bool FileStoreMemory::flush(File&) { return true; }

bool FileStoreMemory::close(File& file) {
  // Only a File that holds the handle resets the shared position and mode; closing any other
  // changes nothing and still succeeds.
  if (file.handle == &memFileList) {
    file.handle = nullptr;
    pos_ = 0;
    mode_ = '\0';
  }
  return true;
}

int FileStoreMemory::tell(File& file) { return openFile(file) != nullptr ? pos_ : -1; }

bool FileStoreMemory::seek(File& file, int pos) {
  const MemFile* f = openFile(file);
  // The position just past the last byte is allowed; a read from there returns -1.
  if (f == nullptr || pos < 0 || pos > f->size) return false;
  pos_ = pos;
  return true;
}

bool FileStoreMemory::removeFile(File&) { return false; }

int FileStoreMemory::read(File& file) {
  const MemFile* f = openFile(file);
  if (f == nullptr || pos_ >= f->size) return -1;
  return f->data[pos_++];
}

int FileStoreMemory::readBytes(File& file, unsigned char* buf, int off, int len) {
  const MemFile* f = openFile(file);
  if (f == nullptr || !validBytesArgs(buf, off, len) || pos_ >= f->size) return -1;
  int n = f->size - pos_;
  // With size 100, position 90 and len 16 this returns 10 bytes, and the next call returns -1.
  if (len < n) n = len;
  memcpy(buf + off, f->data + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

bool FileStoreMemory::write(File&, unsigned char) { return false; }

bool FileStoreMemory::writeBytes(File&, const unsigned char*, int, int) { return false; }

bool FileStoreMemory::changeName(File&, const char*) { return false; }

bool FileStoreMemory::accept(const char* name) { return getIndex(name) == 0; }

// sysfs must go in first to be the fallback. Only the record is copied, so the name and bytes it
// points to must outlive the store. A second call replaces the record, while both inserts are
// refused as duplicates.
bool initFileStores(const MemFile& memFile) {
  memFileList = memFile;
  FileStore::insert(&sysfs);
  FileStore::insert(&memfs);
  return true;
}

}  // namespace core
