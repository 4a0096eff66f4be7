// File transfer of "app.vyn" through the dispatcher, byte for byte: both
// directions, the session, sequence and length checks, the time-out, names
// that try to reach another file, and uploads that end early or fail, which
// must leave "app.vyn" exactly as it was.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/LoadableApp.h"
#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/Cov.h"
#include "comm/CatalogData.h"
#include "comm/FileXfer.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"
#include "support/Files.h"

namespace {

using testing_support::writeFile;
using testing_support::readFile;

using Bytes = std::vector<uint8_t>;
using core::FileXfer;
using core::fileTrans;
namespace fs = std::filesystem;


// lstat looks at the name itself, so a dangling symbolic link also counts as existing. A leftover
// of that kind is caught where stat would report nothing.
bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// `n` bytes that differ from chunk to chunk.
std::string pattern(size_t n, int seed) {
  // The bytes repeat after 256 positions, and 1500 is not a multiple of 256, so swapped or
  // repeated chunks show up. With seed 1, byte 0 is 7 and byte 1500, the first of the second
  // chunk, is (46500 + 7) & 0xFF = 171.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

// Appends the low 16 bits with the high byte first, so 1500 (0x05DC) becomes 05 DC. Higher bits of
// a larger value are dropped silently.
void putU2(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putU4(Bytes& b, uint32_t v) {
  // The shift takes the values 24, 16, 8 and 0, which gives the high byte first: 3100 becomes 00
  // 00 0C 1C. The counter must be signed, because the loop ends when it reaches -8.
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(v >> sh));
}

// Builds an INIT request: three header bytes, a name length byte, the name, direction (1 uploads,
// 2 downloads), session id, four size bytes and two chunk size bytes. The name is copied by
// length, so embedded NULs survive. A size of -1 travels as FF FF FF FF. Tests cut requests from
// the end, so the order and width of the last fields matter to them.
Bytes initMsg(const std::string& name, int dir, uint8_t sid, int32_t size, unsigned chunk) {
  Bytes b = {1, 5, 0x21, static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<uint8_t>(dir));
  b.push_back(sid);
  putU4(b, static_cast<uint32_t>(size));
  putU2(b, chunk);
  return b;
}

// Builds a WRITE request. The length field is taken from the data at this moment, so a test that
// adds or removes a byte afterwards gets a message whose length field disagrees with its content.
Bytes writeMsg(uint8_t sid, unsigned seq, const std::string& data) {
  Bytes b = {1, 6, 0x22, sid};
  putU2(b, seq);
  putU2(b, static_cast<unsigned>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes readMsg(uint8_t sid, unsigned seq) {
  Bytes b = {1, 10, 0x23, sid};
  putU2(b, seq);
  return b;
}

// Builds the expected refusal: the request's second byte with both top bits set (5 becomes 0xC5, 6
// becomes 0xC6, 10 becomes 0xCA), its third byte, a zero and the code. The request must hold at
// least three bytes. The tests expect 5 for a message cut short, 108 while another session is
// active, 110 without a session, 112 for a wrong session id, 113 for a wrong sequence, 115 for a
// wrong direction, 116 for a wrong amount of data and 16 when the storage fails.
Bytes errorReply(const Bytes& request, int code) {
  return {1, static_cast<uint8_t>(request[1] | 0xC0), request[2], 0, static_cast<uint8_t>(code)};
}

// An accepted request is answered with only the top bit of its second byte set, so 5 becomes 0x85.
// For a download, `size` is the length of the file found, not the number the host sent.
Bytes initReply(uint8_t sid, int32_t size, unsigned chunk) {
  Bytes b = {1, 0x85, 0x21, sid};
  putU4(b, static_cast<uint32_t>(size));
  putU2(b, chunk);
  return b;
}

// The final byte is 1 only for the chunk that completes the upload. A WRITE request has no such
// mark itself, so the reply is how the host learns that the file is in place.
Bytes writeReply(uint8_t sid, unsigned seq, bool done) {
  Bytes b = {1, 0x86, 0x22, sid};
  putU2(b, seq);
  b.push_back(done ? 1 : 0);
  return b;
}

// A stack that keeps every frame the engine sends, decoded back to the
// message bytes.
class CapturingStack final : public core::CommStack {
 public:
  // Runs the encoded frame through a second MsgBuff, as a receiver would, and copies the result
  // out because that buffer is local. If the frame does not decode completely, the assertion
  // returns before anything is stored, so the caller then also sees a missing reply.
  void sendMessage(core::MsgBuff& frame) override {
    core::MsgBuff in;
    in.reset();
    in.rcvBytes(frame.buf, 0, frame.len);
    ASSERT_EQ(in.state, core::MsgBuff::COMPLETE);
    sent.emplace_back(in.buf, in.buf + in.len);
  }
  std::vector<Bytes> sent;
};

// Forwards to the POSIX store and fails on request: a full disk, a sync
// that does not reach the storage, a rename that is refused.
class FaultyStore final : public core::FileStore {
 public:
  int size(core::File& f) override { return core::sysfs.size(f); }
  bool open(core::File& f, const char* m) override { return core::sysfs.open(f, m); }
  bool flush(core::File& f) override { return core::sysfs.flush(f); }
  bool close(core::File& f) override { return core::sysfs.close(f); }
  int tell(core::File& f) override { return core::sysfs.tell(f); }
  bool seek(core::File& f, int p) override { return core::sysfs.seek(f, p); }
  bool removeFile(core::File& f) override { return core::sysfs.removeFile(f); }
  int read(core::File& f) override { return core::sysfs.read(f); }
  int readBytes(core::File& f, unsigned char* b, int o, int n) override { return core::sysfs.readBytes(f, b, o, n); }
  // The flag is tested first, so a simulated failure never reaches the real store: no byte is
  // written. The sync and rename overrides work the same way, which leaves the disk as a refused
  // operation would.
  bool write(core::File& f, unsigned char b) override { return !failWrites && core::sysfs.write(f, b); }
  bool writeBytes(core::File& f, const unsigned char* b, int o, int n) override {
    return !failWrites && core::sysfs.writeBytes(f, b, o, n);
  }
  bool changeName(core::File& f, const char* to) override { return !failRename && core::sysfs.changeName(f, to); }
  // This store can refuse all names because the tests insert it first. The first store in the list
  // is the default and is used without being asked.
  bool accept(const char*) override { return false; }
  bool sync(core::File& f) override { return !failSync && core::sysfs.sync(f); }
  bool linkTo(core::File& f, const char* to) override { return core::sysfs.linkTo(f, to); }
  bool syncFolder(core::File& f) override { return core::sysfs.syncFolder(f); }

  bool failWrites = false;
  bool failSync = false;
  bool failRename = false;
};

// Each test runs in <tmp>/work, a fresh working directory whose parent
// holds files a bad name could reach, with a fake clock, a capturing
// stack and an App that has its communication service.
class FileXferTest : public ::testing::Test {
 protected:
  // The working directory is changed before stores and App are set up, so relative names such as
  // "app.vyn" resolve inside the temporary folder. Globals are saved just before they are
  // replaced. A failed assertion here skips the test body but TearDown still runs, which is why
  // the saved members have initial values.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vynxfer.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "work");
    ASSERT_EQ(chdir((root_ / "work").c_str()), 0);
    core::FileStore::resetForTests();
    savedConsole_ = core::Log::optionalConsole;
    core::Log::optionalConsole = false;
    ASSERT_TRUE(app.initApp(4));
    ASSERT_FALSE(app.add(app, "CommService", core::CommService::TYPE).isNull());
    savedStack_ = core::comm;
    // From here on, replies of the communication service end up in `stack.sent` and can be
    // compared byte for byte.
    core::comm = &stack;
    resetSession();
  }

  // The session is aborted first, while the temporary folder is still the working directory and
  // the fake clock is still installed. The process then returns to its old directory before the
  // tree is deleted, so later tests do not start in a folder that no longer exists.
  void TearDown() override {
    resetSession();
    // An open session disables the change-of-value table, which is global, so it is enabled again
    // for whatever test runs next.
    core::cov.setDisabled(false);
    core::comm = savedStack_;
    app.cleanupApp();
    core::Log::optionalConsole = savedConsole_;
    core::FileStore::resetForTests();
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    fs::remove_all(root_);
  }

  static void resetSession() {
    fileTrans.abortTransfer();
    fileTrans.lastActivity = 0;
    fileTrans.forgetRefusal();
  }

  // The POSIX and memory stores as the engine registers them, or a faulty
  // store in the POSIX store's place.
  void useStores(core::FileStore* first = &core::sysfs) {
    // The list is emptied first because inserting a store that is already registered is refused.
    // The order of the two inserts also matters: the first becomes the default for names that no
    // other store accepts.
    core::FileStore::resetForTests();
    core::FileStore::insert(first);
    core::FileStore::insert(&core::memfs);
  }

  // Sends one request (from host process `host`) and returns the single
  // reply (or an empty vector).
  Bytes request(const Bytes& msg, uint16_t host = 0) {
    stack.sent.clear();
    core::MsgBuff rec;
    rec.reset();
    std::copy(msg.begin(), msg.end(), rec.buf);
    rec.len = static_cast<int>(msg.size());
    rec.host = host;
    core::appComm.receiveMessage(rec);
    EXPECT_LE(stack.sent.size(), 1u);
    return stack.sent.empty() ? Bytes{} : stack.sent[0];
  }

  // The names in the working directory and its parent.
  std::set<std::string> listing() const {
    // Walks the tree from the root, so the set also holds the entries of subfolders, as in
    // "work/sub/app.vyn". Comparing two sets reveals created, removed and renamed entries, but not
    // changed content.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      names.insert(fs::relative(e.path(), root_).string());
    }
    return names;
  }

  // Opens an upload session 7 of `size` bytes with the given chunk size.
  void openUpload(int32_t size, unsigned chunk = 1500) {
    // The assertion ends only this helper, not the calling test. The reply is expected to repeat
    // `chunk`, so pass a value from 1 to 1500; others are answered with 1500.
    ASSERT_EQ(request(initMsg("app.vyn", 1, 7, size, chunk)), initReply(7, size, chunk));
  }

  core::App& app = core::Sys::app;
  platform::FakeEnv fake;
  // Declared after `fake`, so it is destroyed first and the fake environment outlives its
  // registration.
  platform::ScopedEnv scoped{&fake};
  CapturingStack stack;
  FaultyStore faulty;

 private:
  std::string oldCwd_;
  fs::path root_;
  core::CommStack* savedStack_ = nullptr;
  bool savedConsole_ = true;
};

TEST_F(FileXferTest, DownloadDeliversTheFileInChunks) {
  useStores();
  const std::string content = pattern(3100, 1);
  writeFile("app.vyn", content);
  // Sets a known starting state, so that the check after INIT proves that opening the session
  // disabled the table.
  core::cov.setDisabled(false);
  // The host sends size 0 for a download and learns the real 3100 from the reply. That length
  // splits into 1500 + 1500 + 100, which the table below lists with the mark of the last chunk.
  ASSERT_EQ(request(initMsg("app.vyn", 2, 9, 0, 1500)), initReply(9, 3100, 1500));
  EXPECT_TRUE(FileXfer::inProgress());
  EXPECT_TRUE(core::cov.isDisabled()) << "a session marks the change-of-value table";
  std::string got;
  const struct {
    unsigned count;
    bool last;
  } chunks[] = {{1500, false}, {1500, false}, {100, true}};
  for (unsigned seq = 1; seq <= 3; ++seq) {
    const Bytes r = request(readMsg(9, seq));
    // A READ reply has nine bytes before the data: three header bytes, the session id, two for the
    // sequence, one last-chunk mark and two for the count. The size is asserted first because the
    // iterators below need at least nine bytes.
    ASSERT_EQ(r.size(), 9u + chunks[seq - 1].count) << "chunk " << seq;
    Bytes head = {1, 0x8A, 0x23, 9};
    putU2(head, seq);
    head.push_back(chunks[seq - 1].last ? 1 : 0);
    putU2(head, chunks[seq - 1].count);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 9), head) << "chunk " << seq;
    got.append(r.begin() + 9, r.end());
  }
  EXPECT_EQ(got, content);
  EXPECT_FALSE(FileXfer::inProgress());
  EXPECT_EQ(fileTrans.lastActivity, 0);
  const Bytes after = readMsg(9, 4);
  EXPECT_EQ(request(after), errorReply(after, 110)) << "the session ended with the last chunk";
}

TEST_F(FileXferTest, InitClampsTheChunkSizeAndAnEmptyFileIsOneLastChunk) {
  useStores();
  writeFile("app.vyn", "");
  // A request for 0 or for more than 1500 bytes gets 1500, and anything between is kept. 1501 and
  // 1500 sit on both sides of the upper limit, 1 on the lower one.
  const struct {
    unsigned asked, used;
  } cases[] = {{0, 1500}, {4000, 1500}, {1501, 1500}, {1500, 1500}, {512, 512}, {1, 1}};
  for (const auto& tc : cases) {
    EXPECT_EQ(request(initMsg("app.vyn", 2, 3, 0, tc.asked)), initReply(3, 0, tc.used)) << tc.asked;
    // An empty file still takes one READ, answered with count 0 and the last mark set. That reply
    // ends the session, so the next pass of the loop can send its INIT at once without a 108.
    const Bytes r = request(readMsg(3, 1));
    EXPECT_EQ(r, (Bytes{1, 0x8A, 0x23, 3, 0, 1, 1, 0, 0})) << "0-byte file, chunk " << tc.asked;
  }
  // A small chunk size is kept for every READ of the session.
  writeFile("app.vyn", pattern(5, 2));
  // Five bytes in chunks of two arrive as 2 + 2 + 1. If the size fell back to 1500 after the first
  // READ, the second reply would not have two data bytes.
  EXPECT_EQ(request(initMsg("app.vyn", 2, 3, 0, 2)), initReply(3, 5, 2));
  EXPECT_EQ(request(readMsg(3, 1)).size(), 9u + 2);
  EXPECT_EQ(request(readMsg(3, 2)).size(), 9u + 2);
  const Bytes last = request(readMsg(3, 3));
  ASSERT_EQ(last.size(), 9u + 1);
  EXPECT_EQ(last[6], 1) << "last";
}

TEST_F(FileXferTest, UploadReplacesTheFileOnlyWhenTheLastChunkArrived) {
  useStores();
  const std::string old = pattern(700, 3);
  writeFile("app.vyn", old);
  // The content has to be an application that loads, because a complete upload is checked before
  // it replaces the file. Its 3000 bytes are split into two full chunks of 1500.
  const std::string upload = testing_support::loadableApp(3000);
  const std::string a = upload.substr(0, 1500), b = upload.substr(1500);
  openUpload(3000);
  EXPECT_EQ(readFile("app.vyn"), old) << "INIT leaves the file alone";
  EXPECT_EQ(request(writeMsg(7, 1, a)), writeReply(7, 1, false));
  EXPECT_EQ(readFile("app.vyn"), old) << "half an upload is not the file";
  EXPECT_TRUE(FileXfer::inProgress());
  // The end is recognised by counting: 1500 + 1500 reaches the announced 3000. Only then is the
  // old file kept as "app.bak" and the new one put in its place.
  EXPECT_EQ(request(writeMsg(7, 2, b)), writeReply(7, 2, true));
  EXPECT_FALSE(FileXfer::inProgress());
  EXPECT_EQ(readFile("app.vyn"), a + b);
  EXPECT_EQ(readFile("app.bak"), old);
  EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE));
  const Bytes next = writeMsg(7, 3, "x");
  // The sequence number would be the right next one, so the 110 shows that the session itself is
  // gone.
  EXPECT_EQ(request(next), errorReply(next, 110));
  // Without an earlier file there is nothing to keep.
  ASSERT_EQ(std::remove("app.vyn"), 0);
  ASSERT_EQ(std::remove("app.bak"), 0);
  const std::string small = testing_support::loadableApp(0);
  openUpload(static_cast<int32_t>(small.size()));
  EXPECT_EQ(request(writeMsg(7, 1, small)), writeReply(7, 1, true));
  EXPECT_EQ(readFile("app.vyn"), small);
  EXPECT_FALSE(exists("app.bak"));
}

// A complete upload that would not load is refused with ILLEGAL_FILE and
// replaces nothing: the running file, its backup and no leftover.
TEST_F(FileXferTest, AnUploadThatWouldNotLoadIsRefusedAndReplacesNothing) {
  useStores();
  const std::string good = testing_support::loadableApp(0);
  // The search text is 19 characters long, the quoted name plus two closing braces, and exactly
  // these are replaced. If loadableApp stops producing this text, find returns npos and replace
  // throws, so the test cannot pass by uploading an unchanged file.
  std::string noPlatform = good;
  noPlatform.replace(noPlatform.find("\"PlatformService\"}}"), 19, "\"Folder\"}}");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nine bytes that are no JSON", "not json!"},
      {"JSON that is no application", "{\"comps\": []}"},
      {"an unknown type", std::string(good).replace(good.find("\"Folder\""), 8, "\"Flder\"")},
      {"no platform service", noPlatform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("app.vyn", good);
    std::remove("app.bak");
    openUpload(static_cast<int32_t>(c.text.size()));
    // The transfer itself is flawless: right session, right sequence and exactly the announced
    // size in one chunk. The refusal can therefore only come from the check of the content, which
    // happens when the last chunk arrives.
    const Bytes msg = writeMsg(7, 1, c.text);
    EXPECT_EQ(request(msg), errorReply(msg, 117));
    EXPECT_FALSE(FileXfer::inProgress());
    EXPECT_EQ(readFile("app.vyn"), good);
    EXPECT_FALSE(exists("app.bak"));
    EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE));
  }
}

// The reply to a refused upload says only ILLEGAL_FILE; the host that sent
// it asks why (COMPONENT_QUERY kind 11) and hears the load's error and its
// reason, until it begins another upload or goes away. Another host hears
// nothing of it.
TEST_F(FileXferTest, TheHostOfARefusedUploadCanAskWhy) {
  useStores();
  const std::string good = testing_support::loadableApp(0);
  writeFile("app.vyn", good);
  constexpr uint16_t SENDER = 0x0101, OTHER = 0x0102;
  // The answer to kind 11 as "<error name>|<reason>"; "bad reply" when its
  // layout is not the kind byte and two strings that end the message.
  auto askWhy = [&](uint16_t host) -> std::string {
    const Bytes reply = request({1, 11, 0x24, 11}, host);
    if (reply.size() < 6 || reply[1] != 0x8B || reply[2] != 0x24 || reply[3] != 11) return "bad reply";
    const size_t codeLen = reply[4];
    if (5 + codeLen >= reply.size()) return "bad reply";
    const size_t whyLen = reply[5 + codeLen];
    if (reply.size() != 6 + codeLen + whyLen) return "bad reply";
    return std::string(reply.begin() + 5, reply.begin() + 5 + static_cast<long>(codeLen)) + "|" +
           std::string(reply.begin() + 6 + static_cast<long>(codeLen), reply.end());
  };
  auto upload = [&](const std::string& text, uint16_t host) {
    EXPECT_EQ(request(initMsg("app.vyn", 1, 7, static_cast<int32_t>(text.size()), 1500), host),
              initReply(7, static_cast<int32_t>(text.size()), 1500));
    return request(writeMsg(7, 1, text), host);
  };
  const Bytes refusedReply = errorReply(writeMsg(7, 1, ""), 117);
  EXPECT_EQ(askWhy(SENDER), "|") << "nothing refused yet";

  ASSERT_EQ(upload("not json!", SENDER), refusedReply);
  const std::string noJson = askWhy(SENDER);
  EXPECT_EQ(noJson.rfind("CANNOT_OPEN_FILE|wrong value: no JSON at line 1", 0), 0u) << noJson;
  EXPECT_EQ(askWhy(SENDER), noJson) << "asked again, the same answer";
  EXPECT_EQ(askWhy(OTHER), "|") << "another host's upload is not this one's";

  // A reason as long as the check gives stays one reply with true lengths.
  const std::string longName(150, 'x');
  const std::string unknownKit = std::string(good).replace(good.find("\"core.comm\""), 11, "\"" + longName + "\"");
  ASSERT_EQ(upload(unknownKit, SENDER), refusedReply);
  const std::string kit = askWhy(SENDER);
  EXPECT_NE(kit.find("xxxx"), std::string::npos) << kit;
  EXPECT_LT(kit.size() - kit.find('|') - 1, static_cast<size_t>(FileXfer::REFUSAL_WHY_SIZE)) << kit;

  // Beginning another upload forgets the refusal; so does the host's going.
  ASSERT_EQ(request(initMsg("app.vyn", 1, 7, 5, 1500), SENDER), initReply(7, 5, 1500));
  EXPECT_EQ(askWhy(SENDER), "|") << "a new upload of the same host";
  fileTrans.abortTransfer();
  ASSERT_EQ(upload("nope", SENDER), refusedReply);
  fileTrans.hostGone(OTHER);
  EXPECT_NE(askWhy(SENDER), "|") << "another host's going";
  fileTrans.hostGone(SENDER);
  EXPECT_EQ(askWhy(SENDER), "|") << "a later process given the same reference";
  EXPECT_EQ(readFile("app.vyn"), good);
}

TEST_F(FileXferTest, NamesOtherThanTheAppFileOpenNothing) {
  useStores();
  writeFile("app.vyn", "mine");
  // Files a bad name could reach, so that opening one would succeed.
  writeFile("mod.vyn", "m");
  writeFile("../app.vyn", "outside");
  fs::create_directory("sub");
  writeFile("sub/app.vyn", "s");
  const auto before = listing();
  // The strings with embedded NULs are built with an explicit length. Without it the constructor
  // would stop at the first NUL and turn "app.vyn\0/x" into the valid name. They show that only
  // NULs may follow the terminator: "app.vyn" followed by NUL, NUL and "x" is still refused.
  const std::string names[] = {
      "mod.vyn", "app.bak", "app.tmp", FileXfer::RECEIVE_FILE, "&catalog.jso", "catalog.json", "", "app.vy", "app.vynx",
      "APP.VYN", " app.vyn", "/app.vyn", "./app.vyn", "../app.vyn", "sub/app.vyn", "app.vyn/", "..\\app.vyn",
      "sub\\app.vyn", "..", std::string("app.vyn\0/x", 10), std::string("app.vyn\0\0x", 10),
      std::string("\0app.vyn", 8), "app%2evyn", "app.vyn\n", std::string(63, 'a'),
  };
  for (const auto& name : names) {
    for (int dir : {1, 2}) {
      // Size 10 and chunk size 100 are acceptable in both directions, which leaves the name as the
      // only reason for the 117.
      const Bytes msg = initMsg(name, dir, 1, 10, 100);
      EXPECT_EQ(request(msg), errorReply(msg, 117)) << "\"" << name << "\" direction " << dir;
      EXPECT_FALSE(FileXfer::inProgress());
    }
  }
  EXPECT_EQ(listing(), before) << "nothing was created, moved or removed";
  EXPECT_EQ(readFile("app.vyn"), "mine");
  EXPECT_EQ(readFile("mod.vyn"), "m");
  EXPECT_EQ(readFile("../app.vyn"), "outside");

  // The name field holds at most 64 bytes, the 64th a terminator.
  const Bytes tooLong = initMsg(std::string(65, 'a'), 2, 1, 0, 0);
  EXPECT_EQ(request(tooLong), errorReply(tooLong, 8));
  const Bytes unterminated = initMsg(std::string(64, 'a'), 2, 1, 0, 0);
  EXPECT_EQ(request(unterminated), errorReply(unterminated, 8));
  const Bytes terminated = initMsg(std::string(63, 'a') + std::string(1, '\0'), 2, 1, 0, 0);
  EXPECT_EQ(request(terminated), errorReply(terminated, 117));
}

// The INIT's name field may carry the name's terminating NUL, or pad the
// field with NULs: the name ends at the first one, both ways work.
TEST_F(FileXferTest, NameSentWithItsTerminatorOpensTheSession) {
  useStores();
  writeFile("app.vyn", "mine");
  // The first name is 8 bytes long, with one NUL. The second fills the field completely: 7 letters
  // and 57 NULs make 64.
  for (const std::string& name : {std::string("app.vyn\0", 8), std::string("app.vyn") + std::string(57, '\0')}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(request(initMsg(name, 2, 1, 0, 100)), initReply(1, 4, 100));
    EXPECT_EQ(request(readMsg(1, 1)), (Bytes{1, 0x8A, 0x23, 1, 0, 1, 1, 0, 4, 'm', 'i', 'n', 'e'}));
    EXPECT_FALSE(FileXfer::inProgress());
    const std::string upload = testing_support::loadableApp(0);
    const int size = static_cast<int>(upload.size());
    // The upload below is sent as one chunk of at most 1000 bytes, so a longer application would
    // be refused for its chunk length and not for anything this test is about.
    ASSERT_LE(size, 1000);
    EXPECT_EQ(request(initMsg(name, 1, 2, size, 1000)), initReply(2, size, 1000));
    EXPECT_EQ(request(writeMsg(2, 1, upload)), writeReply(2, 1, true));
    EXPECT_EQ(readFile("app.vyn"), upload);
    // The upload replaced the content, and the next name again expects a download of exactly these
    // four bytes.
    writeFile("app.vyn", "mine");
  }
}

// A host whose chunks carry more than it announced is not sending the file
// it described: the chunk that passes the size is refused and the file
// stays as it was.
TEST_F(FileXferTest, UploadLongerThanAnnouncedReplacesNothing) {
  useStores();
  const std::string old = pattern(500, 9);
  // The received bytes are summed over the chunks. In the second case 6 is within 10, but 6 + 5 =
  // 11 is not; in the third, 1000 + 464 = 1464 passes 1447. An announced 0 still opens a session,
  // and its first byte is already too much.
  const struct {
    const char* name;
    int announced;
    std::vector<std::string> chunks;  // the last one passes the size
  } cases[] = {
      {"one chunk a byte too long", 10, {pattern(11, 1)}},
      {"the second chunk passes the size", 10, {pattern(6, 1), pattern(5, 2)}},
      {"1464 bytes for an announced 1447", 1447, {pattern(1000, 1), pattern(464, 2)}},
      {"anything after an announced 0", 0, {"x"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeFile("app.vyn", old);
    ASSERT_EQ(request(initMsg("app.vyn", 1, 7, tc.announced, 1500)), initReply(7, tc.announced, 1500));
    unsigned seq = 1;
    // Sends all chunks but the last, which must be accepted without completing the file. Writing
    // `i + 1 < size` avoids the unsigned underflow that `size - 1` would have for an empty list.
    // Afterwards `seq` is the number the refused chunk needs.
    for (size_t i = 0; i + 1 < tc.chunks.size(); ++i, ++seq) {
      ASSERT_EQ(request(writeMsg(7, seq, tc.chunks[i])), writeReply(7, seq, false));
    }
    const Bytes over = writeMsg(7, seq, tc.chunks.back());
    EXPECT_EQ(request(over), errorReply(over, 116));
    EXPECT_FALSE(FileXfer::inProgress());
    EXPECT_EQ(readFile("app.vyn"), old);
    EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE));
    EXPECT_FALSE(exists("app.bak"));
  }
}

// The host tools take their names from the engine's catalog: it can be
// read, in the engine's own compressed bytes, but never written.
TEST_F(FileXferTest, TheCatalogCanBeReadButNotWritten) {
  // The engine's own registration is used here instead of useStores, because it gives the memory
  // store its catalog data.
  core::FileStore::resetForTests();
  ASSERT_TRUE(core::initFileStores(core::catalogFile()));
  writeFile("&catalog.json", "a file of the working directory is not the catalog");
  // Direction 3 is answered with 117 for this name, while "app.vyn" gets 115 for it. For the
  // catalog, anything but a read counts as a forbidden file.
  for (int dir : {1, 3}) {
    const Bytes msg = initMsg("&catalog.json", dir, 4, 10, 100);
    EXPECT_EQ(request(msg), errorReply(msg, 117)) << "direction " << dir;
    EXPECT_FALSE(FileXfer::inProgress());
  }
  ASSERT_EQ(request(initMsg("&catalog.json", 2, 4, 0, 1500)), initReply(4, core::CATALOG_DATA_SIZE, 1500));
  Bytes got;
  bool last = false;
  // The bound of 100 keeps a missing last mark from looping for ever; 99 chunks of 1500 carry up
  // to 148500 bytes. If the catalog outgrows that, the check of `last` below fails and the bound
  // has to be raised.
  for (unsigned seq = 1; !last && seq < 100; ++seq) {
    const Bytes r = request(readMsg(4, seq));
    ASSERT_GE(r.size(), 9u) << "chunk " << seq;
    last = r[6] != 0;
    got.insert(got.end(), r.begin() + 9, r.end());
  }
  EXPECT_TRUE(last);
  // The working directory holds a file of the same name with other text, so equal bytes also prove
  // that the memory store was read.
  EXPECT_EQ(got, Bytes(core::CATALOG_DATA, core::CATALOG_DATA + core::CATALOG_DATA_SIZE));
  EXPECT_FALSE(FileXfer::inProgress());
}

TEST_F(FileXferTest, RefusedInitOpensNoSession) {
  useStores();
  // A valid INIT of 19 bytes that is shortened below. Removing 2 bytes takes the chunk size,
  // removing 4 leaves half of the size field, and removing 7 leaves 12 bytes that end after the
  // direction.
  const Bytes full = initMsg("app.vyn", 2, 1, 0, 0);
  // "app.vyn" does not exist during these cases. The negative size on a read is nevertheless
  // answered with 109 and not 114, so the numbers are checked before the file is looked for.
  const struct {
    const char* name;
    Bytes msg;
    int code;
  } cases[] = {
      {"no file to read", initMsg("app.vyn", 2, 1, 0, 0), 114},
      {"negative size", initMsg("app.vyn", 1, 1, -1, 0), 109},
      {"negative size on a read", initMsg("app.vyn", 2, 1, -5, 0), 109},
      {"direction 0", initMsg("app.vyn", 0, 1, 10, 0), 115},
      {"direction 3", initMsg("app.vyn", 3, 1, 10, 0), 115},
      {"no name", {1, 5, 0x21}, 5},
      {"name cut short", {1, 5, 0x21, 7, 'a', 'p', 'p'}, 5},
      {"no chunk size", Bytes(full.begin(), full.end() - 2), 5},
      {"no size", Bytes(full.begin(), full.end() - 4), 5},
      {"no session id", Bytes(full.begin(), full.end() - 7), 5},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(request(tc.msg), errorReply(tc.msg, tc.code)) << tc.name;
    EXPECT_FALSE(FileXfer::inProgress()) << tc.name;
  }
  EXPECT_FALSE(exists("app.vyn"));
  EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE)) << "a refused upload INIT creates nothing";
  // A receive file that cannot be created.
  fs::create_directory(FileXfer::RECEIVE_FILE);
  // The request itself is valid. It fails because a folder stands under the name of the receive
  // file, and the 114 must not leave a session open.
  const Bytes up = initMsg("app.vyn", 1, 1, 10, 0);
  EXPECT_EQ(request(up), errorReply(up, 114));
  EXPECT_FALSE(FileXfer::inProgress());
  // A FIFO as "app.vyn" is no file to send, and reading it must not wait.
  ASSERT_EQ(mkfifo("app.vyn", 0666), 0);
  const Bytes down = initMsg("app.vyn", 2, 1, 0, 0);
  EXPECT_EQ(request(down), errorReply(down, 114));
  EXPECT_FALSE(FileXfer::inProgress());
}

// Every refused chunk ends the session, drops what was received and leaves
// "app.vyn" as it was.
TEST_F(FileXferTest, BadChunksEndTheUploadAndKeepTheFile) {
  useStores();
  const std::string old = pattern(900, 6);
  // The messages follow an accepted first chunk in session 7, so session 7, sequence 2 and at most
  // 100 bytes would be right. The 101-byte chunk is far below the announced 1000 and breaks only
  // the chunk size. The READ has the right session and sequence, so only its direction is wrong.
  const struct {
    const char* name;
    Bytes msg;
    int code;
  } cases[] = {
      {"wrong session", writeMsg(8, 2, "abc"), 112},
      {"repeated sequence", writeMsg(7, 1, "abc"), 113},
      {"skipped sequence", writeMsg(7, 3, "abc"), 113},
      {"chunk over the chunk size", writeMsg(7, 2, pattern(101, 1)), 116},
      {"a byte after the data",
       [] {
         // The length field says 3, but four bytes follow. The case after it has the opposite
         // mismatch, three announced and two present.
         Bytes b = writeMsg(7, 2, "abc");
         b.push_back(0);
         return b;
       }(),
       116},
      {"data cut short",
       [] {
         Bytes b = writeMsg(7, 2, "abc");
         b.pop_back();
         return b;
       }(),
       116},
      {"no length", {1, 6, 0x22, 7, 0, 2}, 5},
      {"no sequence", {1, 6, 0x22, 7}, 5},
      {"no session id", {1, 6, 0x22}, 5},
      {"a read in an upload", readMsg(7, 2), 115},
  };
  for (const auto& tc : cases) {
    writeFile("app.vyn", old);
    openUpload(1000, 100);
    ASSERT_EQ(request(writeMsg(7, 1, pattern(100, 2))), writeReply(7, 1, false)) << tc.name;
    EXPECT_EQ(request(tc.msg), errorReply(tc.msg, tc.code)) << tc.name;
    EXPECT_FALSE(FileXfer::inProgress()) << tc.name;
    // This chunk would have continued the upload correctly. Getting 110 for it shows that the
    // refused message ended the session and was not merely skipped.
    const Bytes next = writeMsg(7, 2, "abc");
    EXPECT_EQ(request(next), errorReply(next, 110)) << tc.name;
    EXPECT_EQ(readFile("app.vyn"), old) << tc.name;
    EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE)) << tc.name;
    EXPECT_FALSE(exists("app.bak")) << tc.name;
  }
}

TEST_F(FileXferTest, BadReadsEndTheDownload) {
  useStores();
  writeFile("app.vyn", pattern(300, 7));
  const struct {
    const char* name;
    Bytes msg;
    int code;
  } cases[] = {
      {"wrong session", readMsg(4, 2), 112},
      {"repeated sequence", readMsg(3, 1), 113},
      {"no sequence", {1, 10, 0x23, 3, 0}, 5},
      {"a write in a download", writeMsg(3, 2, "abc"), 115},
  };
  for (const auto& tc : cases) {
    // 300 bytes in chunks of 100 leave 200 after the first READ, so the session is still open when
    // the bad message arrives. That this INIT succeeds in each pass also shows that the previous
    // case freed the session.
    ASSERT_EQ(request(initMsg("app.vyn", 2, 3, 0, 100)), initReply(3, 300, 100)) << tc.name;
    ASSERT_EQ(request(readMsg(3, 1)).size(), 9u + 100) << tc.name;
    EXPECT_EQ(request(tc.msg), errorReply(tc.msg, tc.code)) << tc.name;
    EXPECT_FALSE(FileXfer::inProgress()) << tc.name;
    EXPECT_EQ(readFile("app.vyn"), pattern(300, 7)) << tc.name;
  }
  const Bytes none = readMsg(3, 1);
  EXPECT_EQ(request(none), errorReply(none, 110));
}

TEST_F(FileXferTest, HostThatVanishesBlocksForTwoSecondsThenIsReplaced) {
  useStores();
  const std::string old = pattern(400, 8);
  writeFile("app.vyn", old);
  openUpload(3000);
  ASSERT_EQ(request(writeMsg(7, 1, pattern(1500, 9))), writeReply(7, 1, false));
  // The host is gone: the session stays open and keeps the service busy.
  fake.advance(FileXfer::SESSION_TIMEOUT_NS);
  EXPECT_TRUE(FileXfer::inProgress());
  EXPECT_TRUE(fileTrans.isWaitingForTrans());
  const Bytes early = initMsg("app.vyn", 2, 5, 0, 0);
  EXPECT_EQ(request(early), errorReply(early, 108));
  EXPECT_TRUE(FileXfer::inProgress()) << "a refused INIT keeps the session it was refused for";
  fake.advance(1);
  EXPECT_FALSE(fileTrans.isWaitingForTrans());
  EXPECT_TRUE(FileXfer::inProgress()) << "only a new INIT ends a silent session";
  EXPECT_EQ(readFile("app.vyn"), old);
  // A new host replaces the silent session; the half upload is gone.
  EXPECT_EQ(request(initMsg("app.vyn", 2, 5, 0, 0)), initReply(5, 400, 1500));
  // Replacing the silent session also removes its receive file, although the new session is a
  // download and needs none.
  EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE));
  const Bytes r = request(readMsg(5, 1));
  ASSERT_EQ(r.size(), 9u + 400);
  EXPECT_EQ(std::string(r.begin() + 9, r.end()), old);
  EXPECT_FALSE(exists("app.bak"));
}

// A push that stopped half-way leaves nothing behind once its session has
// expired; a silent download is left for the next INIT.
TEST_F(FileXferTest, AnAbandonedUploadIsRemovedWhenItsSessionExpires) {
  useStores();
  const std::string old = pattern(400, 8);
  writeFile("app.vyn", old);
  openUpload(3000);
  ASSERT_EQ(request(writeMsg(7, 1, pattern(1500, 9))), writeReply(7, 1, false));
  ASSERT_TRUE(exists(FileXfer::RECEIVE_FILE));
  fake.advance(FileXfer::SESSION_TIMEOUT_NS);
  // At exactly the time limit nothing is dropped, so the call is harmless while a transfer may
  // continue. One nanosecond later it removes the receive file and closes the session.
  EXPECT_FALSE(fileTrans.dropAbandonedUpload()) << "the host may still send its next chunk";
  EXPECT_TRUE(exists(FileXfer::RECEIVE_FILE));
  fake.advance(1);
  EXPECT_TRUE(fileTrans.dropAbandonedUpload());
  EXPECT_FALSE(FileXfer::inProgress());
  EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE));
  EXPECT_EQ(readFile("app.vyn"), old);
  const Bytes late = writeMsg(7, 2, "x");
  EXPECT_EQ(request(late), errorReply(late, 110));

  ASSERT_EQ(request(initMsg("app.vyn", 2, 5, 0, 100)), initReply(5, 400, 100));
  // The same silence on a download makes the call return false and keeps the session, since there
  // is no received data to clean up.
  fake.advance(FileXfer::SESSION_TIMEOUT_NS + 1);
  EXPECT_FALSE(fileTrans.dropAbandonedUpload());
  EXPECT_TRUE(FileXfer::inProgress());
}

TEST_F(FileXferTest, EachAcceptedChunkRestartsTheTimeout) {
  useStores();
  openUpload(3000, 1000);
  for (unsigned seq = 1; seq <= 2; ++seq) {
    // The first competing INIT arrives 3 s after the session was opened but 1.5 s after chunk 1.
    // It is refused with 108 only because the accepted chunk restarted the two-second limit. Two
    // chunks of 1000 never complete the announced 3000, so the session stays open throughout.
    fake.advance(1'500'000'000);
    ASSERT_EQ(request(writeMsg(7, seq, pattern(1000, 1))), writeReply(7, seq, false));
    fake.advance(1'500'000'000);
    const Bytes again = initMsg("app.vyn", 1, 8, 10, 0);
    EXPECT_EQ(request(again), errorReply(again, 108)) << "after chunk " << seq;
  }
  // A refused chunk ends the session: a new INIT may follow at once.
  const Bytes bad = writeMsg(7, 9, "x");
  EXPECT_EQ(request(bad), errorReply(bad, 113));
  EXPECT_EQ(request(initMsg("app.vyn", 1, 8, 10, 0)), initReply(8, 10, 1500));
}

// The store fails under the upload: the host hears of it, and "app.vyn"
// stays as it was.
TEST_F(FileXferTest, StorageFailuresAreReportedAndKeepTheFile) {
  useStores(&faulty);
  const std::string old = pattern(500, 10);
  // Each case names the flag to raise, as a pointer to member, and the chunk during which it is
  // raised. Sync and rename belong to the completion of the upload, so they fail on chunk 2, the
  // last one.
  const struct {
    const char* name;
    bool FaultyStore::*fault;
    unsigned failingSeq;
  } cases[] = {
      {"disk full on the first chunk", &FaultyStore::failWrites, 1},
      {"disk full on the last chunk", &FaultyStore::failWrites, 2},
      {"sync fails", &FaultyStore::failSync, 2},
      {"rename refused", &FaultyStore::failRename, 2},
  };
  for (const auto& tc : cases) {
    writeFile("app.vyn", old);
    openUpload(2000, 1000);
    for (unsigned seq = 1; seq <= 2; ++seq) {
      // The flag is true only during the failing chunk, so the chunks before it and the INIT run
      // against a working store.
      faulty.*tc.fault = seq == tc.failingSeq;
      // Real application text is sent so that the completed upload passes the content check.
      // Otherwise the last chunk would be answered with 117 before the storage failure could show.
      const Bytes msg = writeMsg(7, seq, testing_support::loadableApp(2000).substr((seq - 1) * 1000, 1000));
      const Bytes r = request(msg);
      if (seq < tc.failingSeq) {
        EXPECT_EQ(r, writeReply(7, seq, false)) << tc.name;
        continue;
      }
      EXPECT_EQ(r, errorReply(msg, 16)) << tc.name;
      break;
    }
    // The store object is shared by the cases, so a flag left raised would also break the next
    // upload.
    faulty.*tc.fault = false;
    EXPECT_FALSE(FileXfer::inProgress()) << tc.name;
    EXPECT_EQ(readFile("app.vyn"), old) << tc.name;
    EXPECT_FALSE(exists(FileXfer::RECEIVE_FILE)) << tc.name;
  }
}

TEST_F(FileXferTest, DownloadOfAFileThatShrankFails) {
  useStores();
  writeFile("app.vyn", pattern(200, 11));
  // The size is fixed at 200 when the session opens. After the cut to 150 bytes the first chunk is
  // still whole, but the second would need bytes 100 to 199 and only 50 of them exist.
  ASSERT_EQ(request(initMsg("app.vyn", 2, 2, 0, 100)), initReply(2, 200, 100));
  ASSERT_EQ(truncate("app.vyn", 150), 0);
  ASSERT_EQ(request(readMsg(2, 1)).size(), 9u + 100);
  const Bytes msg = readMsg(2, 2);
  EXPECT_EQ(request(msg), errorReply(msg, 16)) << "50 bytes are missing, not sent as filler";
  EXPECT_FALSE(FileXfer::inProgress());
}

}  // namespace
