// The device endpoint as a regular file mounted with libfuse's low-level
// interface.
//
// The mount's root inode is the file itself (size 0), owned by root and by
// the group of the device's users (deviceAccess(): mode 0660 and group "vyn"
// unless VYN_DEV_MODE says otherwise). Opens are direct-I/O and
// non-seekable, so every read(2) and write(2) of the host is one request
// here and no page cache sits in between. The mount allows other users
// (the host runs as its own user; the engine drops to "daemon") and leaves
// the permission check to the kernel, which applies that owner and mode.
// libfuse's auto-unmount helper removes the mount when the process ends,
// however it ends. A file that attach() created for the mount and that is
// still empty is removed again when the mount fails or the endpoint is
// destroyed.
//
// Each request is put down to the process of the thread that made it
// (libfuse tells the thread). An open keeps a small record of its own: the
// process that made it, and the last thread seen on it with its process,
// so that a host's reader or writer thread is looked up in /proc once and
// not on every read and write.
//
// Reads are tracked in a fixed table so that an unanswered read can be
// answered later from another thread; a read id stays valid until its one
// answer (reply, error, or EINTR after an interrupt), and a request is never
// touched after it was answered.
#define FUSE_USE_VERSION 34

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/DeviceEndpoint.h"
#include "platform/Env.h"

namespace platform {

namespace {

// Reads that may wait unanswered at one time. The engine keeps one pending
// reader; the rest of the room covers readers it has forgotten but that
// have not been interrupted yet.
constexpr int MAX_READS = 64;

class FuseEndpoint final : public DeviceEndpoint {
 public:
  FuseEndpoint() = default;
  ~FuseEndpoint() override;

  int attach(const char* path, DeviceHandler* handler) override;
  int serve() override;
  int reply(int id, const void* data, size_t n) override;
  int replyError(int id, int err) override;
  void detach() override;

 private:
  struct Read {
    int id = 0;  // 0: free
    fuse_req_t req = nullptr;
    size_t size = 0;
  };

  // Records a read; its id, or 0 when the table is full.
  int track(fuse_req_t req, size_t size);
  // Removes the read `id`; false when it is not there.
  bool untrack(int id, fuse_req_t* req, size_t* size);
  bool tracked(int id);

  // What an open remembers (its fuse_file_info's fh).
  struct OpenRecord {
    // Threads that used the open lately, with their processes: a host that
    // writes from several threads at once finds each of them here rather
    // than in /proc on every request.
    static constexpr int RECENT = 16;
    int opener = 0;    // the process that made the open
    int tids[RECENT] = {};
    int processes[RECENT] = {};
    int nextRecent = 0;  // the entry the next new thread takes
    OpenRecord* prev = nullptr;  // the endpoint's list of open records
    OpenRecord* next = nullptr;
  };
  void keep(OpenRecord* rec);
  void forget(OpenRecord* rec);
  // The process behind `tid`; the thread itself when it has gone already.
  static int processOf(int tid);
  // The process behind the request on that open.
  static int callerOf(fuse_req_t req, fuse_file_info* fi);

  static FuseEndpoint* self(fuse_req_t req) { return static_cast<FuseEndpoint*>(fuse_req_userdata(req)); }
  static void fillAttr(struct stat* st, FuseEndpoint* ep);

  static void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
  static void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi);
  static void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void opInterrupt(fuse_req_t req, void* data);

  DeviceHandler* handler_ = nullptr;
  fuse_session* se_ = nullptr;
  std::string path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  unsigned mode_ = 0;
  // Whether attach() created the file it mounted on.
  bool created_ = false;
  timespec mounted_{};
  // When a read last received data (ns since the epoch; 0: never).
  std::atomic<int64_t> accessedNs_{0};

  // Every open not released yet (serving thread), freed with the endpoint.
  OpenRecord* opens_ = nullptr;

  std::mutex mu_;  // guards reads_, nextId_, fullReported_
  Read reads_[MAX_READS];
  int nextId_ = 1;
  bool fullReported_ = false;
};

// Removes the mount point that attach() created, unless something else
// took the path meanwhile (only an empty regular file that is no mount).
void removeCreatedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  struct stat dir {};
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(parent.c_str(), &dir) != 0 || dir.st_dev != st.st_dev) return;
  ::unlink(path.c_str());
}

FuseEndpoint::~FuseEndpoint() {
  if (se_ != nullptr) {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    if (created_) removeCreatedFile(path_);
  }
  while (opens_ != nullptr) {
    OpenRecord* rec = opens_;
    opens_ = rec->next;
    delete rec;
  }
}

void FuseEndpoint::keep(OpenRecord* rec) {
  rec->prev = nullptr;
  rec->next = opens_;
  if (opens_ != nullptr) opens_->prev = rec;
  opens_ = rec;
}

void FuseEndpoint::forget(OpenRecord* rec) {
  if (rec->prev != nullptr) rec->prev->next = rec->next;
  if (rec->next != nullptr) rec->next->prev = rec->prev;
  if (opens_ == rec) opens_ = rec->next;
  delete rec;
}

int FuseEndpoint::attach(const char* path, DeviceHandler* handler) {
  if (path == nullptr || path[0] == '\0' || handler == nullptr) return -EINVAL;
  if (se_ != nullptr) return -EBUSY;
  const DeviceAccess access = deviceAccess();
  if (!access.valid) return -EINVAL;

  // The mount point: a regular file at the path, created when missing.
  bool created = true;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0) return -errno;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return -EEXIST;
  if (!access.groupFound && (access.mode & 0006) == 0) {
    char text[600];
    std::snprintf(text, sizeof text,
                  "device endpoint: there is no group \"%s\": only root may use %s (create the group and "
                  "add the host users to it, or set VYN_DEV_MODE=0666)",
                  DEVICE_GROUP, path);
    env().systemLog(LOG_NOTICE, text);
  }

  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = opGetattr;
    o.setattr = opSetattr;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.flush = opFlush;
    o.release = opRelease;
    return o;
  }();

  char arg0[] = "vynengine";
  char arg1[] = "-o";
  char arg2[] = "allow_other,default_permissions,auto_unmount,fsname=vyn,subtype=vyn";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);

  handler_ = handler;
  path_ = path;
  uid_ = getuid();
  gid_ = access.groupFound ? access.group : getgid();
  mode_ = access.mode;
  const int64_t now = env().realtimeNs();
  mounted_.tv_sec = static_cast<time_t>(now / 1'000'000'000);
  mounted_.tv_nsec = static_cast<long>(now % 1'000'000'000);

  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (se == nullptr || fuse_session_mount(se, path) != 0) {
    if (se != nullptr) fuse_session_destroy(se);
    if (created) removeCreatedFile(path_);
    return -EIO;
  }
  se_ = se;
  created_ = created;
  return 0;
}

int FuseEndpoint::serve() {
  if (se_ == nullptr) return -1;
  return fuse_session_loop(se_) == 0 ? 0 : -1;
}

void FuseEndpoint::detach() {
  if (se_ == nullptr) return;
  fuse_session_exit(se_);
  // Once the last open is gone the connection ends and serve() returns.
  umount2(path_.c_str(), MNT_DETACH);
}

int FuseEndpoint::track(fuse_req_t req, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Read& r : reads_) {
    if (r.id != 0) continue;
    r.id = nextId_;
    r.req = req;
    r.size = size;
    nextId_ = nextId_ == INT_MAX ? 1 : nextId_ + 1;
    return r.id;
  }
  if (!fullReported_) {
    fullReported_ = true;
    env().systemLog(LOG_WARNING, "device endpoint: too many unanswered reads, refusing more");
  }
  return 0;
}

bool FuseEndpoint::untrack(int id, fuse_req_t* req, size_t* size) {
  if (id <= 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (Read& r : reads_) {
    if (r.id != id) continue;
    *req = r.req;
    *size = r.size;
    r = Read{};
    return true;
  }
  return false;
}

bool FuseEndpoint::tracked(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Read& r : reads_) {
    if (r.id == id) return true;
  }
  return false;
}

int FuseEndpoint::reply(int id, const void* data, size_t n) {
  fuse_req_t req;
  size_t size;
  if (!untrack(id, &req, &size)) return -ENOENT;
  // The kernel refuses a reply longer than the read asked for.
  const size_t take = n < size ? n : size;
  const int rc = fuse_reply_buf(req, static_cast<const char*>(data), take);
  if (rc < 0) return rc;
  if (take > 0) accessedNs_.store(env().realtimeNs());
  return 0;
}

int FuseEndpoint::replyError(int id, int err) {
  fuse_req_t req;
  size_t size;
  if (!untrack(id, &req, &size)) return -ENOENT;
  const int rc = fuse_reply_err(req, err);
  return rc < 0 ? rc : 0;
}

void FuseEndpoint::fillAttr(struct stat* st, FuseEndpoint* ep) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = FUSE_ROOT_ID;
  st->st_mode = S_IFREG | ep->mode_;
  st->st_nlink = 1;
  st->st_uid = ep->uid_;
  st->st_gid = ep->gid_;
  st->st_size = 0;
  st->st_blksize = 4096;
  st->st_mtim = st->st_ctim = ep->mounted_;
  const int64_t accessed = ep->accessedNs_.load();
  if (accessed == 0) {
    st->st_atim = ep->mounted_;
  } else {
    st->st_atim.tv_sec = static_cast<time_t>(accessed / 1'000'000'000);
    st->st_atim.tv_nsec = static_cast<long>(accessed % 1'000'000'000);
  }
}

void FuseEndpoint::opGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  struct stat st;
  fillAttr(&st, self(req));
  fuse_reply_attr(req, &st, 1.0);
}

void FuseEndpoint::opSetattr(fuse_req_t req, fuse_ino_t, struct stat*, int toSet, fuse_file_info*) {
  // The device's owner and mode are fixed; a truncation (O_TRUNC) or a
  // change of times is accepted and has nothing to change.
  if ((toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    fuse_reply_err(req, EPERM);
    return;
  }
  struct stat st;
  fillAttr(&st, self(req));
  fuse_reply_attr(req, &st, 1.0);
}

int FuseEndpoint::processOf(int tid) {
  const int process = processOfThread(tid);
  return process > 0 ? process : tid;
}

int FuseEndpoint::callerOf(fuse_req_t req, fuse_file_info* fi) {
  const int tid = static_cast<int>(fuse_req_ctx(req)->pid);
  auto* rec = reinterpret_cast<OpenRecord*>(static_cast<uintptr_t>(fi->fh));
  if (rec == nullptr) return processOf(tid);
  for (int i = 0; i < OpenRecord::RECENT; ++i) {
    if (rec->tids[i] == tid) return rec->processes[i];
  }
  const int slot = rec->nextRecent;
  rec->nextRecent = (slot + 1) % OpenRecord::RECENT;
  rec->tids[slot] = tid;
  rec->processes[slot] = processOf(tid);
  return rec->processes[slot];
}

void FuseEndpoint::opOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  FuseEndpoint* ep = self(req);
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  const int tid = static_cast<int>(fuse_req_ctx(req)->pid);
  auto* rec = new (std::nothrow) OpenRecord;
  if (rec == nullptr) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  rec->opener = processOf(tid);
  rec->tids[0] = tid;
  rec->processes[0] = rec->opener;
  rec->nextRecent = 1;
  const int rc = ep->handler_->onOpen(rec->opener);
  if (rc < 0) {
    delete rec;
    fuse_reply_err(req, -rc);
    return;
  }
  fi->fh = reinterpret_cast<uintptr_t>(rec);
  ep->keep(rec);
  // An open the opener never saw (it went away meanwhile) gets no release.
  if (fuse_reply_open(req, fi) != 0) {
    ep->handler_->onClose(rec->opener);
    ep->forget(rec);
  }
}

void FuseEndpoint::opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
  FuseEndpoint* ep = self(req);
  const int process = callerOf(req, fi);
  const int id = ep->track(req, size);
  if (id == 0) {
    fuse_reply_err(req, EAGAIN);
    return;
  }
  // Registered before anyone else knows the id, so the request cannot be
  // answered and freed meanwhile. A read interrupted before it got here is
  // answered (EINTR) inside this call.
  fuse_req_interrupt_func(req, opInterrupt, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  if (!ep->tracked(id)) return;
  ep->handler_->onRead(id, size, (fi->flags & O_NONBLOCK) != 0, process);
}

void FuseEndpoint::opInterrupt(fuse_req_t req, void* data) {
  // req may already be answered; only the id is used to find out.
  FuseEndpoint* ep = self(req);
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(data));
  if (ep->tracked(id)) ep->handler_->onInterrupt(id);
}

void FuseEndpoint::opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  const int process = callerOf(req, fi);
  const int rc = self(req)->handler_->onWrite(reinterpret_cast<const uint8_t*>(buf), size, process);
  if (rc < 0) {
    fuse_reply_err(req, -rc);
  } else {
    fuse_reply_write(req, static_cast<size_t>(rc));
  }
}

void FuseEndpoint::opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void FuseEndpoint::opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* rec = reinterpret_cast<OpenRecord*>(static_cast<uintptr_t>(fi->fh));
  FuseEndpoint* ep = self(req);
  ep->handler_->onClose(rec != nullptr ? rec->opener : 0);
  if (rec != nullptr) ep->forget(rec);
  fuse_reply_err(req, 0);
}

}  // namespace

std::unique_ptr<DeviceEndpoint> newFuseEndpoint() { return std::make_unique<FuseEndpoint>(); }

}  // namespace platform
