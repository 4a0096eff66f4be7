// Moving the application file between the host and the controller.
//
// The host opens one session with FILE_TRANS_INIT for one file and one
// direction, then moves the file in numbered chunks of at most 1500 bytes
// with FILE_TRANS_WRITE (host to controller) or FILE_TRANS_READ (controller
// to host). One session exists at a time: the single instance fileTrans.
//
// Wire layout (after the three-byte header; big-endian):
//
//   FILE_TRANS_INIT  request   name (string, 1..64 bytes), direction (1:
//                              1 write, 2 read), session id (1), size (4,
//                              signed), chunk size (2; 0 or > 1500 -> 1500)
//                    response  session id (1), size (4; for a read the
//                              file's size, -1 if unknown), chunk size (2)
//   FILE_TRANS_WRITE request   session id (1), sequence (2), length n (2),
//                              n data bytes, nothing after them
//                    response  session id (1), sequence (2), done (1)
//   FILE_TRANS_READ  request   session id (1), sequence (2)
//                    response  session id (1), sequence (2), last (1),
//                              count n (2), n data bytes
//
// Sequences count 1, 2, ... from INIT. The only files a session may name
// are "app.vyn" and, for reading only, the type catalog "&catalog.json"
// (the host tools take kit, type and slot names from it). The name ends at
// its first NUL (a host may send one or more as a terminator); any other
// name, also one holding a path separator, "..", anything but NULs after a
// NUL, or another encoding of the same text, and a write of the catalog,
// are refused with ILLEGAL_FILE and nothing is opened. An upload whose
// chunks carry more bytes than INIT announced is refused with
// INVALID_DATA_LENGTH and replaces nothing.
//
// An upload never touches "app.vyn" until it is complete: the chunks go to
// RECEIVE_FILE, which is synced, read back and checked as a load would
// check it, and renamed over "app.vyn" (the previous file kept as
// "app.bak") when the announced size has arrived. A file that would not
// load is refused with ILLEGAL_FILE and replaces nothing; the load's
// error and reason are kept for the host that sent it, which may ask for
// them (COMPONENT_QUERY kind 11) until it begins another upload or goes
// away. A session
// that ends early, by an error, a new INIT after the time-out or a host
// that never comes back, leaves "app.vyn" as it was; a host silent for
// longer than the time-out has its upload ended by the communication
// service (dropAbandonedUpload), so no received part stays behind.
//
// Each handler returns 0 after sending its own reply, or a message error
// code for the dispatcher to send. Time is SysUtil::ticks() only.
// Engine thread only.
#pragma once

#include <cstdint>

#include "comm/WireMsg.h"
#include "core/Streams.h"
#include "core/FileStore.h"

namespace core {

class AppMsg;

class FileXfer final {
 public:
  static constexpr int MAX_CHUNK = wire::TRANSFER_MAX_CHUNK;
  // Longest name field of INIT; a 64-byte name must end in a 0 byte.
  static constexpr int MAX_NAME_FIELD = wire::TRANSFER_MAX_NAME;
  // A session whose last accepted message is at most this old blocks a new
  // INIT; an older one is replaced by it.
  static constexpr int64_t SESSION_TIMEOUT_NS = 1'999'999'999;
  static constexpr int DIR_WRITE = wire::TRANSFER_TO_CONTROLLER;
  static constexpr int DIR_READ = wire::TRANSFER_FROM_CONTROLLER;
  static constexpr const char* WHITE_LIST_FILE = wire::APP_FILE;
  static constexpr const char* CATALOG_FILE = wire::CATALOG_FILE;
  // Where an upload is received until its last chunk has arrived.
  static constexpr const char* RECEIVE_FILE = "app.xfr";
  // The previous "app.vyn" after a completed upload.
  static constexpr const char* BACKUP_FILE = "app.bak";

  FileXfer() = default;
  FileXfer(const FileXfer&) = delete;
  FileXfer& operator=(const FileXfer&) = delete;

  // Opens a session: 0 after the INIT response, else SESSION_IN_PROGRESS,
  // INVALID_STRING_LEN (name too long), INVALID_MSG_FORMAT, ILLEGAL_FILE,
  // CAN_NOT_HANDLE_SIZE (negative size), CAN_NOT_OPEN_FILE or
  // INVALID_DIRECTION. A refused INIT leaves no session.
  int processTransInit(AppMsg& msg);
  // One uploaded chunk; the last one completes the file. Errors:
  // NO_SESSION_IN_PROGRESS, INVALID_MSG_FORMAT, INVALID_SESSION,
  // INVALID_SEQUENCE, INVALID_DATA_LENGTH (also a chunk that would pass
  // the announced size), INVALID_DIRECTION (a download session),
  // ILLEGAL_FILE (the complete file would not load), OPERATION_FAILED (the
  // bytes could not be stored or the file not put in place). Any error but
  // the first ends the session and drops
  // what was received.
  int processTransferWrite(AppMsg& msg);
  int implTransferWrite(AppMsg& msg);
  // One downloaded chunk. Errors: NO_SESSION_IN_PROGRESS,
  // INVALID_MSG_FORMAT, INVALID_SESSION, INVALID_SEQUENCE,
  // INVALID_DIRECTION (an upload session), OPERATION_FAILED (the file
  // ended early or could not be read). Any error but the first ends the
  // session.
  int processTransferRead(AppMsg& msg);
  int implTransferRead(AppMsg& msg);

  // Whether the session's file name is the one file a session may name.
  bool isWhiteListFile() const;
  // The session names the type catalog.
  bool isCatalogFile() const;
  // Ends the session: state 0, the file closed; an unfinished upload's
  // received bytes are removed.
  void abortTransfer();
  // True while the last accepted message is set and at most
  // SESSION_TIMEOUT_NS old.
  bool isWaitingForTrans() const;
  // Ends an upload whose host has been silent for longer than the session
  // time-out (it went away mid-push): its received part is removed now
  // instead of lying in the working directory until the next INIT. True
  // when it ended one. A silent download is left to the next INIT.
  bool dropAbandonedUpload();

  // Whether a session is open (the communication service stays busy).
  static bool inProgress();

  // Why the last upload of `asker` was refused as a file that would not
  // load: true with the load's error name and its reason (both
  // terminated, at most REFUSAL_CODE_SIZE - 1 and REFUSAL_WHY_SIZE - 1
  // bytes), false when that host has no refused upload to tell of.
  static constexpr int REFUSAL_CODE_SIZE = 32;
  static constexpr int REFUSAL_WHY_SIZE = 200;
  bool refusalOf(uint16_t asker, const char*& code, const char*& why) const;

  // A session belongs to the host process that opened it: another host's
  // chunk messages are refused with INVALID_SESSION and leave it as it is.
  bool ownedBy(const AppMsg& msg) const;
  // The host process `host` has gone: its session, if any, ends.
  void hostGone(uint16_t host);
  // Forgets the refusal kept for a host (tests start from none).
  void forgetRefusal() { refused_ = false; }

  // ---- session record ----------------------------------------------------
  int state = 0;  // 0 no session, 1 in progress
  int direction = 0;
  uint8_t sessionId = 0;
  int size = 0;  // write: announced; read: the file's size
  uint16_t lastSequence = 0;
  uint16_t chunkSize = MAX_CHUNK;
  int transferred = 0;
  char fileName[MAX_NAME_FIELD] = {};
  // SysUtil::ticks() of the last accepted message; 0 after a normal end.
  int64_t lastActivity = 0;
  // The host process that opened the session (a HostRef, HostTable.h).
  uint16_t host = 0;

 private:
  // Closes the file; for an upload also removes RECEIVE_FILE.
  void closeFile();
  // Puts a complete upload in place of "app.vyn": 0, ILLEGAL_FILE when it
  // would not load, OPERATION_FAILED when it could not be put in place.
  int commitUpload();
  // Reads the received file back and checks it as a load would: 0, or
  // ILLEGAL_FILE (logged with the reason, which is kept for the host),
  // OPERATION_FAILED.
  int refuseUnloadable();
  void endNormally();

  // The last refused upload: its host, the load's error name and why.
  bool refused_ = false;
  uint16_t refusedHost_ = 0;
  char refusedCode_[REFUSAL_CODE_SIZE] = {};
  char refusedWhy_[REFUSAL_WHY_SIZE] = {};

  File file_;
  FileInStream in_{&file_};
  FileOutStream out_{&file_};
  uint8_t chunk_[MAX_CHUNK] = {};
};

extern FileXfer fileTrans;

}  // namespace core
