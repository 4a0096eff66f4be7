#include "comm/FileXfer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/Cov.h"
#include "core/AppFileCheck.h"
#include "core/Err.h"
#include "base/SysUtil.h"

namespace core {

FileXfer fileTrans;

namespace {

Log& log() { return CommService::commLog(); }

// The name field's text into `name`: it ends at the first NUL, which a
// host may send as a terminator. Anything but NULs after it could hide
// what follows behind a short text: such a name is left empty (refused).
void takeName(const uint8_t* raw, unsigned len, char* name) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(raw, 0, len));
  const unsigned textLen = nul != nullptr ? static_cast<unsigned>(nul - raw) : len;
  name[0] = '\0';
  for (unsigned i = textLen; i < len; ++i) {
    if (raw[i] != 0) return;
  }
  std::memcpy(name, raw, textLen);
  name[textLen] = '\0';
}

// Opens `name` through its store for `mode`.
bool openFile(File& file, const char* name, const char* mode) {
  if (!file.setName(name)) return false;
  file.store = File::toStore(name);
  return file.store != nullptr && file.store->open(file, mode);
}

}  // namespace

bool FileXfer::inProgress() { return fileTrans.state == 1; }

bool FileXfer::ownedBy(const AppMsg& msg) const { return msg.host == host; }

void FileXfer::hostGone(uint16_t gone) {
  if (state == 1 && host == gone) abortTransfer();
  // A later process may be given the same reference: it has refused nothing.
  if (refused_ && refusedHost_ == gone) refused_ = false;
}

bool FileXfer::refusalOf(uint16_t asker, const char*& code, const char*& why) const {
  if (!refused_ || refusedHost_ != asker) return false;
  code = refusedCode_;
  why = refusedWhy_;
  return true;
}

bool FileXfer::isWhiteListFile() const { return std::strcmp(fileName, WHITE_LIST_FILE) == 0; }

bool FileXfer::isCatalogFile() const { return std::strcmp(fileName, CATALOG_FILE) == 0; }

bool FileXfer::dropAbandonedUpload() {
  if (state != 1 || direction != DIR_WRITE || lastActivity == 0 || isWaitingForTrans()) return false;
  log().warning("upload of %s abandoned: no chunk for 2 s", WHITE_LIST_FILE);
  abortTransfer();
  return true;
}

bool FileXfer::isWaitingForTrans() const {
  return lastActivity != 0 && SysUtil::ticks() - lastActivity <= SESSION_TIMEOUT_NS;
}

void FileXfer::closeFile() {
  if (file_.store != nullptr && file_.handle != nullptr) file_.store->close(file_);
  if (direction != DIR_WRITE) return;
  // What an unfinished upload received is of no use: without the rest the
  // file cannot be loaded.
  File partial;
  partial.setName(RECEIVE_FILE);
  partial.store = File::toStore(RECEIVE_FILE);
  if (partial.store != nullptr && partial.store->size(partial) >= 0) partial.store->removeFile(partial);
}

void FileXfer::abortTransfer() {
  state = 0;
  closeFile();
  direction = 0;
}

void FileXfer::endNormally() {
  state = 0;
  if (file_.store != nullptr && file_.handle != nullptr) file_.store->close(file_);
  direction = 0;
  lastActivity = 0;
}

int FileXfer::refuseUnloadable() {
  FileStore& store = *file_.store;
  if (!store.open(file_, "r")) return MsgErr::OPERATION_FAILED;
  const int n = store.size(file_);
  std::unique_ptr<char[]> text(n >= 0 ? new (std::nothrow) char[static_cast<size_t>(n) + 1] : nullptr);
  int got = 0;
  while (text != nullptr && got < n) {
    const int r = store.readBytes(file_, reinterpret_cast<unsigned char*>(text.get()), got, n - got);
    if (r <= 0) break;
    got += r;
  }
  store.close(file_);
  if (text == nullptr || got != n) return MsgErr::OPERATION_FAILED;
  text[static_cast<size_t>(n)] = '\0';
  char why[REFUSAL_WHY_SIZE];
  const int rc = checkAppFile(text.get(), why, sizeof why);
  if (rc == 0) return 0;
  log().error("FileXfer: %s refused, it would not load (%s): %s", WHITE_LIST_FILE, Err::toString(rc), why);
  // Kept for the host, which hears only ILLEGAL_FILE in the reply.
  refused_ = true;
  refusedHost_ = host;
  std::snprintf(refusedCode_, sizeof refusedCode_, "%s", Err::toString(rc));
  std::snprintf(refusedWhy_, sizeof refusedWhy_, "%s", why);
  return MsgErr::ILLEGAL_FILE;
}

int FileXfer::commitUpload() {
  FileStore& store = *file_.store;
  // The bytes must be on the disk whole before they may replace the file.
  const bool synced = store.sync(file_);
  const bool closed = store.close(file_);
  if (!synced || !closed) {
    log().error("FileXfer: cannot store %s", RECEIVE_FILE);
    return MsgErr::OPERATION_FAILED;
  }
  // A file that would not load never replaces the one that does.
  if (int r = refuseUnloadable()) return r;
  // The previous file stays under its name until one rename replaces it.
  keepBackup(store, WHITE_LIST_FILE, BACKUP_FILE);
  if (!store.changeName(file_, WHITE_LIST_FILE)) {
    log().error("FileXfer: cannot replace %s", WHITE_LIST_FILE);
    return MsgErr::OPERATION_FAILED;
  }
  store.syncFolder(file_);
  return 0;
}

int FileXfer::processTransInit(AppMsg& msg) {
  if (state == 1) {
    if (isWaitingForTrans()) return MsgErr::SESSION_IN_PROGRESS;
    abortTransfer();
  }
  sessionId = 0;
  size = 0;
  lastSequence = 0;
  fileName[0] = '\0';

  uint8_t nameLen;
  if (msg.readU1(nameLen)) return MsgErr::INVALID_MSG_FORMAT;
  if (nameLen > MAX_NAME_FIELD) return MsgErr::INVALID_STRING_LEN;
  if (msg.remaining() < nameLen) return MsgErr::INVALID_MSG_FORMAT;
  uint8_t raw[MAX_NAME_FIELD];
  msg.readBytes(raw, nameLen);
  if (nameLen == MAX_NAME_FIELD && raw[MAX_NAME_FIELD - 1] != 0) return MsgErr::INVALID_STRING_LEN;
  takeName(raw, nameLen, fileName);
  const bool catalog = isCatalogFile();
  if (!isWhiteListFile() && !catalog) return MsgErr::ILLEGAL_FILE;

  uint8_t dir, sid;
  uint32_t announced;
  if (msg.readU1(dir) || msg.readU1(sid) || msg.readU4(announced)) return MsgErr::INVALID_MSG_FORMAT;
  sessionId = sid;
  size = static_cast<int32_t>(announced);
  if (size < 0) return MsgErr::CAN_NOT_HANDLE_SIZE;
  uint16_t chunk;
  if (msg.readU2(chunk)) return MsgErr::INVALID_MSG_FORMAT;
  chunkSize = (chunk == 0 || chunk > MAX_CHUNK) ? MAX_CHUNK : chunk;
  // The catalog is the engine's own, read-only data: the host may only read it.
  if (catalog && dir != DIR_READ) return MsgErr::ILLEGAL_FILE;

  if (dir == DIR_WRITE) {
    if (!openFile(file_, RECEIVE_FILE, "w")) return MsgErr::CAN_NOT_OPEN_FILE;
    // What the host may ask about from now on is this upload.
    if (refused_ && refusedHost_ == msg.host) refused_ = false;
  } else if (dir == DIR_READ) {
    if (!openFile(file_, catalog ? CATALOG_FILE : WHITE_LIST_FILE, "r")) return MsgErr::CAN_NOT_OPEN_FILE;
    size = file_.store->size(file_);
  } else {
    return MsgErr::INVALID_DIRECTION;
  }
  direction = dir;
  transferred = 0;

  AppMsgOut out;
  out.initResponse(msg);
  out.writeU1(sessionId);
  out.writeU4(static_cast<uint32_t>(size));
  out.writeU2(chunkSize);
  appComm.sendResponse(out);

  cov.setDisabled(true);
  host = msg.host;
  state = 1;
  lastActivity = SysUtil::ticks();
  return 0;
}

int FileXfer::processTransferWrite(AppMsg& msg) {
  if (state == 0) return MsgErr::NO_SESSION_IN_PROGRESS;
  if (!ownedBy(msg)) return MsgErr::INVALID_SESSION;
  const int r = implTransferWrite(msg);
  if (r != 0) abortTransfer();
  return r;
}

int FileXfer::implTransferWrite(AppMsg& msg) {
  uint8_t sid;
  if (msg.readU1(sid)) return MsgErr::INVALID_MSG_FORMAT;
  if (sid != sessionId) return MsgErr::INVALID_SESSION;
  uint16_t seq;
  if (msg.readU2(seq)) return MsgErr::INVALID_MSG_FORMAT;
  if (seq != static_cast<uint16_t>(lastSequence + 1)) return MsgErr::INVALID_SEQUENCE;
  uint16_t len;
  if (msg.readU2(len)) return MsgErr::INVALID_MSG_FORMAT;
  if (len > chunkSize || msg.remaining() != len) return MsgErr::INVALID_DATA_LENGTH;
  // A download session has no file to store into: acknowledging the bytes
  // would tell the host they were kept.
  if (direction != DIR_WRITE) return MsgErr::INVALID_DIRECTION;
  // More bytes than announced: the host and the engine disagree about the
  // file, so it is not the file the host meant to send.
  if (static_cast<int64_t>(transferred) + len > size) return MsgErr::INVALID_DATA_LENGTH;

  msg.readBytes(chunk_, len);
  if (!out_.writeBytes(chunk_, 0, len)) return MsgErr::OPERATION_FAILED;
  lastSequence = seq;
  transferred += len;
  const bool done = transferred == size;
  // The file replaces "app.vyn" before the host hears that it is done, so
  // a failure is reported instead of success.
  if (done) {
    if (int r = commitUpload()) return r;
  }

  AppMsgOut out;
  out.initResponse(msg);
  out.writeU1(sessionId);
  out.writeU2(seq);
  out.writeU1(done ? 1 : 0);
  appComm.sendResponse(out);

  if (done) {
    endNormally();
  } else {
    lastActivity = SysUtil::ticks();
  }
  return 0;
}

int FileXfer::processTransferRead(AppMsg& msg) {
  if (state == 0) return MsgErr::NO_SESSION_IN_PROGRESS;
  if (!ownedBy(msg)) return MsgErr::INVALID_SESSION;
  const int r = implTransferRead(msg);
  if (r != 0) abortTransfer();
  return r;
}

int FileXfer::implTransferRead(AppMsg& msg) {
  uint8_t sid;
  if (msg.readU1(sid)) return MsgErr::INVALID_MSG_FORMAT;
  if (sid != sessionId) return MsgErr::INVALID_SESSION;
  uint16_t seq;
  if (msg.readU2(seq)) return MsgErr::INVALID_MSG_FORMAT;
  if (seq != static_cast<uint16_t>(lastSequence + 1)) return MsgErr::INVALID_SEQUENCE;
  // An upload's file is open for writing only: what a read gave would not
  // be the file.
  if (direction != DIR_READ) return MsgErr::INVALID_DIRECTION;

  lastSequence = seq;
  int left = size - transferred;
  if (left < 0) left = 0;
  const int count = left < chunkSize ? left : chunkSize;
  const bool last = chunkSize >= left;

  AppMsgOut out;
  out.initResponse(msg);
  out.writeU1(sessionId);
  out.writeU2(seq);
  out.writeU1(last ? 1 : 0);
  out.writeU2(static_cast<uint16_t>(count));
  if (!out.fits(count)) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  for (int got = 0; got < count;) {
    const int n = in_.readBytes(chunk_, got, count - got);
    // A file that ends before its size was reached lost bytes meanwhile.
    if (n <= 0) return MsgErr::OPERATION_FAILED;
    got += n;
  }
  out.writeBytes(chunk_, count);
  transferred += count;
  appComm.sendResponse(out);

  if (last) {
    endNormally();
  } else {
    lastActivity = SysUtil::ticks();
  }
  return 0;
}

}  // namespace core
