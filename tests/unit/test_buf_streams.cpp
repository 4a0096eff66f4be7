// Buf operations and the stream family: byte-exact big-endian encoding,
// the read failure values, and the Buf, file and standard-output streams.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/CatalogData.h"
#include "core/Buf.h"
#include "core/Streams.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace {

using core::Buf;
using core::buf_t;
using core::BufInStream;
using core::BufOutStream;
using Bytes = std::vector<uint8_t>;

// A Buf of maximum length `max`, in properly aligned storage.
class TestBuf {
 public:
  // Rounds the byte size up to whole 64-bit words and adds one spare zeroed word: a size of 13
  // bytes gives (13 + 7) / 8 = 2 words plus 1, so 24 bytes. The spare word keeps the guard byte at
  // data[max] inside the allocation.
  explicit TestBuf(int max) : storage_((core::bufStorageSize(max) + 7) / 8 + 1, 0) {
    buf()->max = static_cast<uint16_t>(max);
    buf()->used = 0;
  }
  // The content must be no longer than max, because the memcpy below is not bounded by it.
  TestBuf(int max, const Bytes& content) : TestBuf(max) {
    memcpy(buf()->data, content.data(), content.size());
    buf()->used = static_cast<uint16_t>(content.size());
  }
  // storage_ is not resized after construction, so the pointer stays valid for the life of the
  // TestBuf, and streams can hold it.
  buf_t* buf() { return reinterpret_cast<buf_t*>(storage_.data()); }
  // Returns a copy of the bytes below the used length. It trusts that length, so tests that forge
  // a huge one check the field itself or read through a stream instead.
  Bytes used() { return Bytes(buf()->data, buf()->data + buf()->used); }
  // The byte just past the data bytes, to catch overruns.
  uint8_t guard() { return buf()->data[buf()->max]; }

 private:
  // 64-bit elements give buf_t its alignment, and the zero fill means the guard byte reads 0
  // unless a test paints it.
  std::vector<uint64_t> storage_;
};

// ---- Buf ----------------------------------------------------------------------

TEST(Buf, GetReadsWithinMaxOnly) {
  TestBuf b(4, {1, 2});
  // Index 3 lies past the used length of 2 but below the max of 4, so it shows which of the two
  // limits get applies.
  b.buf()->data[3] = 9;
  EXPECT_EQ(Buf::get(b.buf(), 0), 1);
  EXPECT_EQ(Buf::get(b.buf(), 3), 9) << "below max, even past used";
  EXPECT_EQ(Buf::get(b.buf(), 4), 0);
  EXPECT_EQ(Buf::get(b.buf(), -1), 0);
  EXPECT_EQ(Buf::get(nullptr, 0), 0);
  // Only the used length drops to 0; the 2 stored by the constructor can still be read at index 1.
  Buf::clear(b.buf());
  EXPECT_EQ(b.buf()->used, 0);
  EXPECT_EQ(Buf::get(b.buf(), 1), 2) << "clear keeps the data bytes";
}

// The result is true when the text and its NUL both fit. "abc" needs 4 bytes, so max 4 succeeds,
// while max 3 keeps "ab" plus the NUL and reports false. With max 0 there is no room even for the
// NUL and nothing is stored.
TEST(Buf, CopyFromStr) {
  const struct {
    int max;
    const char* text;
    bool result;
    Bytes used;
  } cases[] = {
      {8, "abc", true, {'a', 'b', 'c', 0}},
      {4, "abc", true, {'a', 'b', 'c', 0}},
      {3, "abc", false, {'a', 'b', 0}},
      {1, "abc", false, {0}},
      {0, "abc", false, {}},
      {2, "", true, {0}},
  };
  for (const auto& c : cases) {
    TestBuf b(c.max);
    // Paints the data bytes and the guard byte with a nonzero value. A stray NUL written past max
    // would go unnoticed in zeroed storage.
    memset(b.buf()->data, 0x55, c.max + 1);
    EXPECT_EQ(Buf::copyFromStr(b.buf(), c.text), c.result) << c.max << " " << c.text;
    EXPECT_EQ(b.used(), c.used) << c.max << " " << c.text;
    EXPECT_EQ(b.guard(), 0x55) << "overrun at max " << c.max;
  }
}

TEST(Buf, CopyFromBufAndBytesClampToDestination) {
  TestBuf src(6, {1, 2, 3, 4, 5});
  TestBuf small(3);
  TestBuf large(10);
  Buf::copyFromBuf(small.buf(), src.buf());
  EXPECT_EQ(small.used(), (Bytes{1, 2, 3}));
  EXPECT_EQ(small.guard(), 0);
  Buf::copyFromBuf(large.buf(), src.buf());
  EXPECT_EQ(large.used(), (Bytes{1, 2, 3, 4, 5}));
  // A used length beyond the source's max is not trusted.
  src.buf()->used = 200;
  // The destination could take 10 bytes, so the resulting length of 6 comes from the source's max
  // and not from the destination.
  Buf::copyFromBuf(large.buf(), src.buf());
  EXPECT_EQ(large.buf()->used, 6);

  const uint8_t bytes[] = {10, 11, 12, 13, 14, 15};
  // Offset 2 and length 4 select 12 to 15, but the destination holds three bytes, so 15 is
  // dropped.
  Buf::copyFromBytes(small.buf(), bytes, 2, 4);
  EXPECT_EQ(small.used(), (Bytes{12, 13, 14}));
  EXPECT_EQ(small.guard(), 0);
  Buf::copyFromBytes(large.buf(), bytes, 1, 2);
  EXPECT_EQ(large.used(), (Bytes{11, 12}));
  // A negative length empties the destination, replacing the two bytes of the copy before; a
  // negative offset also leaves it empty.
  Buf::copyFromBytes(large.buf(), bytes, 0, -3);
  EXPECT_EQ(large.buf()->used, 0);
  Buf::copyFromBytes(large.buf(), bytes, -1, 2);
  EXPECT_EQ(large.buf()->used, 0);
}

// ---- OutStream encoding -------------------------------------------------------

TEST(OutStream, WritesBigEndianBytes) {
  // Each case writes through the OutStream base, and its expected bytes are the entire output. 258
  // is 0x0102 and so becomes 0, 0, 1, 2, with the high byte first, and a null string is written
  // like an empty one, as a lone NUL.
  const struct {
    const char* what;
    bool (*write)(core::OutStream&);
    Bytes expected;
  } cases[] = {
      {"I2 0x1234", [](core::OutStream& s) { return s.writeI2(0x1234); }, {0x12, 0x34}},
      {"I4 258", [](core::OutStream& s) { return s.writeI4(258); }, {0, 0, 1, 2}},
      {"I4 -2", [](core::OutStream& s) { return s.writeI4(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"I8", [](core::OutStream& s) { return s.writeI8(0x0102030405060708LL); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"F4 1.0", [](core::OutStream& s) { return s.writeF4(1.0f); }, {0x3F, 0x80, 0, 0}},
      {"F8 1.0", [](core::OutStream& s) { return s.writeF8(1.0); },
       {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"Bool", [](core::OutStream& s) { return s.writeBool(true) && s.writeBool(false); }, {1, 0}},
      {"Char", [](core::OutStream& s) { return s.writeChar(0xAB); }, {0xAB}},
      {"Str", [](core::OutStream& s) { return s.writeStr("hi"); }, {'h', 'i', 0}},
      {"Str null", [](core::OutStream& s) { return s.writeStr(nullptr); }, {0}},
      {"print", [](core::OutStream& s) { s.print("ab").print("c"); return true; },
       {'a', 'b', 'c'}},
      {"nl", [](core::OutStream& s) { s.print("x").nl(); return true; }, {'x', '\n'}},
  };
  for (const auto& c : cases) {
    // A new buffer for each case keeps the output of one case out of the next, and 32 bytes is
    // ample for the longest, which is 8.
    TestBuf b(32);
    BufOutStream out(b.buf());
    EXPECT_TRUE(c.write(out)) << c.what;
    EXPECT_EQ(b.used(), c.expected) << c.what;
  }
}

TEST(OutStream, MultiByteWriteReportsARefusedByte) {
  TestBuf b(3);
  BufOutStream out(b.buf());
  // The write is not undone on failure: 1, 2 and 3 stay in the buffer and the fourth byte is
  // refused.
  EXPECT_FALSE(out.writeI4(0x01020304));
  EXPECT_EQ(b.used(), (Bytes{1, 2, 3}));
  EXPECT_EQ(b.guard(), 0);
  // Even an empty string has to write its NUL, and the buffer is already full.
  EXPECT_FALSE(out.writeStr(""));
}

// ---- BufOutStream ---------------------------------------------------------------

TEST(BufOutStream, SingleWritesFillTheBufButWriteBytesNeverFillsTheLastByte) {
  // The two ways of writing have different limits. A single write succeeds until used reaches max,
  // while writeBytes needs used plus length to stay below max and otherwise writes nothing.
  const uint8_t four[] = {1, 2, 3, 4};
  {
    TestBuf b(4);
    BufOutStream out(b.buf());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(out.write(four[i])) << i;
    EXPECT_FALSE(out.write(5));
    EXPECT_EQ(b.used(), (Bytes{1, 2, 3, 4}));
  }
  {
    TestBuf b(4);
    BufOutStream out(b.buf());
    // 0 + 4 is not below the max of 4, so the block is refused whole, unlike writeI4, which keeps
    // the bytes that fitted.
    EXPECT_FALSE(out.writeBytes(four, 0, 4));
    EXPECT_EQ(b.buf()->used, 0) << "nothing written";
    EXPECT_TRUE(out.writeBytes(four, 1, 3));
    EXPECT_EQ(b.used(), (Bytes{2, 3, 4}));
    // 3 + 1 would reach the max of 4, so even one byte is refused here, yet the single write that
    // follows may take that last place.
    EXPECT_FALSE(out.writeBytes(four, 0, 1));
    EXPECT_TRUE(out.write(9));
    EXPECT_EQ(b.guard(), 0);
  }
  {
    TestBuf b(8);
    BufOutStream out(b.buf());
    // The buffer is empty with room for 8, so these refusals come from the arguments and not from
    // lack of space.
    EXPECT_FALSE(out.writeBytes(nullptr, 0, 1));
    EXPECT_FALSE(out.writeBytes(four, -1, 1));
    EXPECT_FALSE(out.writeBytes(four, 0, -1));
    EXPECT_EQ(b.buf()->used, 0);
  }
}

// ---- InStream decoding --------------------------------------------------------

TEST(InStream, RoundTripsEveryWidth) {
  TestBuf b(64);
  BufOutStream out(b.buf());
  // The stream carries no type marks, so the reads below must follow the same order as these
  // writes. A failed write would shift every later value, hence the ASSERTs.
  ASSERT_TRUE(out.writeBool(true));
  ASSERT_TRUE(out.writeChar(200));
  ASSERT_TRUE(out.writeI2(0xBEEF));
  ASSERT_TRUE(out.writeI4(INT_MIN));
  ASSERT_TRUE(out.writeI8(-1234567890123456789LL));
  ASSERT_TRUE(out.writeF4(-2.5f));
  ASSERT_TRUE(out.writeF8(NAN));
  ASSERT_TRUE(out.writeF8(1e300));
  ASSERT_TRUE(out.writeStr("ok"));
  BufInStream in(b.buf());
  EXPECT_TRUE(in.readBool());
  EXPECT_EQ(in.readChar(), 200);
  EXPECT_EQ(in.readU2(), 0xBEEF);
  EXPECT_EQ(in.readS4(), INT_MIN);
  EXPECT_EQ(in.readS8(), -1234567890123456789LL);
  EXPECT_EQ(in.readF4(), -2.5f);
  // NaN does not compare equal to itself, so an EXPECT_EQ would fail even on a perfect round trip.
  EXPECT_TRUE(std::isnan(in.readF8()));
  EXPECT_EQ(in.readF8(), 1e300);
  char text[8];
  EXPECT_TRUE(in.readStr(text, sizeof(text)));
  EXPECT_STREQ(text, "ok");
  // The reads consumed exactly what was written. The end value -1 lies outside the byte range 0 to
  // 255, so read() can report the end without ambiguity.
  EXPECT_EQ(in.read(), -1);
}

TEST(InStream, ReadFailureValues) {
  {
    TestBuf b(4, {0x12});
    BufInStream in(b.buf());
    EXPECT_EQ(in.readU2(), 0xFFFF) << "one byte left";
  }
  {
    TestBuf b(4, {0xFF, 0xFF, 0xFF, 0xFF});
    BufInStream in(b.buf());
    // The first -1 is a real value and the second means the stream has ended, so a caller cannot
    // tell them apart by the result alone.
    EXPECT_EQ(in.readS4(), -1) << "FF FF FF FF";
    EXPECT_EQ(in.readS4(), -1) << "at the end";
    EXPECT_EQ(in.readChar(), -1);
    EXPECT_FALSE(in.readBool());
  }
  {
    TestBuf b(4, {2, 1});
    BufInStream in(b.buf());
    EXPECT_FALSE(in.readBool()) << "only 1 is true";
    EXPECT_TRUE(in.readBool());
  }
  {
    TestBuf b(8, {1, 2, 3, 4, 5});
    BufInStream in(b.buf());
    EXPECT_TRUE(in.skip(3));
    EXPECT_EQ(in.read(), 4);
    // One byte is left, so skipping three fails, but the position still moves to the end at 5.
    EXPECT_FALSE(in.skip(3));
    EXPECT_EQ(in.position(), 5);
  }
}

TEST(InStream, ReadStrStopsAtNulOrMax) {
  {
    TestBuf b(8, {'a', 'b', 'c', 'd', 'e'});
    BufInStream in(b.buf());
    char dst[8];
    memset(dst, 'Z', sizeof(dst));
    // With room for 4, readStr takes four bytes from the stream but stores "abc" and a NUL. The
    // 'd' is consumed and lost, so the next read gives 'e'.
    EXPECT_FALSE(in.readStr(dst, 4));
    EXPECT_EQ(std::string(dst, 4), std::string("abc\0", 4));
    EXPECT_EQ(dst[4], 'Z');
    EXPECT_EQ(in.position(), 4);
    EXPECT_EQ(in.read(), 'e');
  }
  {
    TestBuf b(8, {'a', 0, 'b'});
    BufInStream in(b.buf());
    char dst[8];
    EXPECT_TRUE(in.readStr(dst, 8));
    EXPECT_STREQ(dst, "a");
    EXPECT_EQ(in.position(), 2);
    // The text up to the end is still stored and terminated; the false result tells the caller
    // that no NUL was found.
    EXPECT_FALSE(in.readStr(dst, 8)) << "stream ends before a NUL";
    EXPECT_STREQ(dst, "b");
    EXPECT_FALSE(in.readStr(dst, 0));
  }
}

// ---- BufInStream ----------------------------------------------------------------

TEST(BufInStream, ReadBytesCopiesWhatIsLeft) {
  TestBuf b(8, {1, 2, 3, 4, 5});
  BufInStream in(b.buf());
  uint8_t dst[8] = {};
  EXPECT_EQ(in.readBytes(dst, 2, 3), 3);
  EXPECT_EQ(Bytes(dst, dst + 5), (Bytes{0, 0, 1, 2, 3}));
  // Eight bytes are asked for and two remain, so the count is 2. A further call gives 0 at the
  // end, while -1 is kept for bad arguments.
  EXPECT_EQ(in.readBytes(dst, 0, 8), 2);
  EXPECT_EQ(dst[1], 5);
  EXPECT_EQ(in.readBytes(dst, 0, 8), 0);
  EXPECT_EQ(in.readBytes(nullptr, 0, 1), -1);
  EXPECT_EQ(in.readBytes(dst, -1, 1), -1);
  EXPECT_EQ(in.readBytes(dst, 0, -1), -1);
  // A used length beyond max is not trusted.
  b.buf()->used = 60000;
  BufInStream wild(b.buf());
  // The reads stop at the max of 8, although the used length claims 60000.
  EXPECT_EQ(wild.readBytes(dst, 0, 8), 8);
  EXPECT_EQ(wild.read(), -1);
}

TEST(BufInStream, ReadStrInPlace) {
  TestBuf b(16, {'a', 'b', 0, 'c', 0, 'd', 'e'});
  BufInStream in(b.buf());
  const char* first = in.readStrInPlace();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "ab");
  // The string lies in the buffer's own bytes, so it is usable only while that buffer exists and
  // is left unchanged.
  EXPECT_EQ(first, reinterpret_cast<const char*>(b.buf()->data)) << "no copy";
  EXPECT_EQ(in.position(), 3);
  const char* second = in.readStrInPlace();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "c");
  // The byte after 'e' is zero from the storage fill, so a search running past the used length
  // would find a NUL and return "de". The failed search still moves the position to the end at 7.
  EXPECT_EQ(in.readStrInPlace(), nullptr) << "no NUL below the used length";
  EXPECT_EQ(in.position(), 7);
  EXPECT_EQ(in.readStrInPlace(), nullptr);
  EXPECT_EQ(in.position(), 7);
}

// ---- file streams ---------------------------------------------------------------

// Runs in a new empty working directory with the stores registered.
class FileStreamTest : public ::testing::Test {
 protected:
  // Remembers the old working directory before changing it, and resets the file stores before
  // registering them again. The template is an array because mkdtemp writes the final name into
  // it.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    oldCwd_ = cwd;
    char tmpl[] = "/tmp/vynstream.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(tmpl), 0);
    core::FileStore::resetForTests();
    core::initFileStores(core::catalogFile());
  }
  void TearDown() override {
    core::FileStore::resetForTests();
    // Leaves the temporary directory before it is removed.
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string oldCwd_;
  std::string dir_;
};

TEST_F(FileStreamTest, WriteAndReadBackThroughTheStore) {
  core::File file("s.bin");
  // The stream is bound to the file before the file is open. Opening and closing go through the
  // store, and the stream works on whatever state the file is then in.
  core::FileOutStream out(&file);
  ASSERT_TRUE(file.store->open(file, "w"));
  EXPECT_TRUE(out.writeI4(258));
  EXPECT_TRUE(out.writeStr("txt"));
  const unsigned char raw[] = {9, 8, 7};
  EXPECT_TRUE(out.writeBytes(raw, 1, 2));
  EXPECT_TRUE(out.flush());
  out.close();
  EXPECT_NE(file.handle, nullptr) << "close of the stream leaves the file open";
  file.store->close(file);
  // 4 bytes for the integer, 4 for "txt" with its NUL, and 2 raw bytes make 10.
  EXPECT_EQ(file.store->size(file), 10);

  core::FileInStream in(&file);
  ASSERT_TRUE(file.store->open(file, "r"));
  EXPECT_EQ(in.readS4(), 258);
  char text[8];
  EXPECT_TRUE(in.readStr(text, sizeof(text)));
  EXPECT_STREQ(text, "txt");
  unsigned char dst[4] = {};
  EXPECT_EQ(in.readBytes(dst, 1, 4), 2);
  EXPECT_EQ(dst[1], 8);
  EXPECT_EQ(dst[2], 7);
  EXPECT_EQ(in.read(), -1);
  file.store->close(file);

  // Streams without a file report the ordinary failure values instead of following a null pointer.
  core::FileInStream unbound;
  core::FileOutStream unboundOut;
  EXPECT_EQ(unbound.read(), -1);
  EXPECT_FALSE(unboundOut.write(1));
  EXPECT_FALSE(unboundOut.flush());
}

// ---- standard output ------------------------------------------------------------

TEST(StdOutStream, WritesToStandardOutput) {
  EXPECT_EQ(&core::stdOut(), &core::stdOut());
  testing::internal::CaptureStdout();
  core::OutStream& out = core::stdOut();
  out.print("line").nl();
  EXPECT_TRUE(out.write('A'));
  const unsigned char raw[] = "xyz";
  EXPECT_TRUE(out.writeBytes(raw, 1, 2));
  EXPECT_TRUE(out.writeI2(0x4243));
  out.flush();
  // After the line come 'A', then "yz" taken from offset 1 of the raw bytes, then 0x42 and 0x43,
  // which are 'B' and 'C' in big-endian order.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "line\nAyzBC");
}

}  // namespace
