// The terminal simulator as the engine's I/O library and its shared state
// file as the tools see it: results of start, stop, read and write, the
// file's claim and checks, and consistent copies under concurrent change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "control/IoUtil.h"
#include "platform/FakeEnv.h"
#include "platform/IoLibrary.h"
#include "platform/SimIoState.h"

namespace {

namespace simio = platform::simio;

// Checks the simulated I/O library from both sides of its state file. The fixture makes a fresh
// directory and a library bound to a path in it, while a StateFile opened on the same path plays
// the tool: it sets inputs, pulse rates and failure bits for the library to meet, and reads back
// what the library put out. The library has to be started before its channels, and a channel
// before it is read or written. Time comes from a fake clock, so pulse counts and the age of an
// unfinished change are exact.
class SimulatorTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the template is a local array. The library
  // is created but not started, since several tests check what happens without a successful start.
  void SetUp() override {
    char tmpl[] = "/tmp/vynio.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/io.state";
    lib_ = platform::newSimulatedIo(path_.c_str());
  }
  // Tests that use IoUtil have installed a raw pointer to the library, so the global is cleared
  // before the object behind it is destroyed.
  void TearDown() override {
    platform::setIoLibrary(nullptr);
    lib_.reset();
    std::filesystem::remove_all(dir_);
  }
  simio::Terminal& terminal(simio::StateFile& f, int channel) { return *simio::terminalOf(*f.state(), channel); }

  platform::FakeEnv fake;
  platform::ScopedEnv scoped{&fake};
  std::string dir_;
  std::string path_;
  std::unique_ptr<platform::IoLibrary> lib_;
};

TEST_F(SimulatorTest, EveryOperationFailsBeforeStartAndWithoutALibrary) {
  float f = 0;
  bool b = false;
  long long n = 0;
  EXPECT_LT(lib_->startAnalog(0x0201, 0), 0);
  EXPECT_LT(lib_->readFloat(0x0201, &f), 0);
  EXPECT_LT(control::IoUtil::startIoUtil(), 0) << "no library installed";
  EXPECT_LT(control::IoUtil::startAnalog(0x0201, control::IO_MODE_VOLTAGE_IN), 0);
  EXPECT_NE(control::IoUtil::read(0x0201, &b), 0);
  EXPECT_LT(control::IoUtil::read(0x0201, &n), 0);
  EXPECT_NE(control::IoUtil::write(0x0301, 1.0f), 0);
}

TEST_F(SimulatorTest, ChannelsTakeOnlyTheirOwnModesAndARepeatedStartTakesTheLatest) {
  platform::setIoLibrary(lib_.get());
  ASSERT_EQ(control::IoUtil::startIoUtil(), 0);
  using control::IoUtil;
  // The rows run in order on one library, so a channel keeps the mode of its last accepted start.
  // 0x0240 is accepted while 0x0241 and 0x0200 are refused, which pins both ends of that group.
  // 0x0201 ends in mode 4 because the refused starts after it change nothing.
  const struct {
    int channel;
    int mode;
    bool analog;
    bool ok;
  } cases[] = {
      {0x0201, 0, true, true},     {0x0201, 2, true, true},      {0x0201, 4, true, true},
      {0x0201, 128, true, false},  {0x0201, 4, false, false},    {0x0202, 2, false, true},
      {0x0301, 128, true, true},   {0x0301, 130, false, false},  {0x0501, 130, false, true},
      {0x0501, 128, true, false},  {0x0200, 0, true, false},     {0x0241, 0, true, false},
      {0x0401, 0, true, false},    {0x0240, 0, true, true},      {-1, 0, true, false},
  };
  for (const auto& c : cases) {
    const int rc = c.analog ? IoUtil::startAnalog(c.channel, static_cast<control::IoUtilMode>(c.mode))
                            : IoUtil::startDigital(c.channel, static_cast<control::IoUtilMode>(c.mode));
    EXPECT_EQ(rc >= 0, c.ok) << std::hex << "channel 0x" << c.channel << std::dec << " mode " << c.mode;
  }
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_));
  simio::OutputValues o;
  ASSERT_TRUE(simio::readOutputs(terminal(tool, 0x0201).out, &o, 4));
  EXPECT_EQ(o.mode, 4) << "the latest start's mode";
  // Modes 0, 2 and 4 were accepted on 0x0201, which makes three; the refused analog 128 and
  // digital 4 are not counted.
  EXPECT_EQ(o.starts, 3u);

  float f = 0;
  long long n = 0;
  EXPECT_LT(IoUtil::read(0x0201, &f), 0) << "a pulse input has no measurement";
  EXPECT_EQ(IoUtil::read(0x0201, &n), 0);
  EXPECT_EQ(IoUtil::read(0x0202, &f), 0);
  EXPECT_NE(IoUtil::write(0x0202, true), 0) << "an input is not driven";
  EXPECT_LT(IoUtil::write(0x0201, -1LL), 0) << "no negative count";
  // This channel was started through startDigital, yet stopAnalog ends it too: the read that
  // returned 0 above now fails.
  IoUtil::stopAnalog(0x0202);
  EXPECT_LT(IoUtil::read(0x0202, &f), 0) << "stopped";
}

TEST_F(SimulatorTest, ToolAndEngineSeeEachOthersChangesThroughTheFile) {
  ASSERT_EQ(lib_->start(), 0);
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_)) << tool.error();
  ASSERT_EQ(lib_->startAnalog(0x0203, 0), 0);
  ASSERT_EQ(lib_->startDigital(0x0505, 130), 0);
  ASSERT_EQ(lib_->startAnalog(0x0207, 4), 0);
  simio::setValue(terminal(tool, 0x0203).in, 21.5f);
  simio::setState(terminal(tool, 0x0203).in, true);
  float f = 0;
  bool b = false;
  ASSERT_EQ(lib_->readFloat(0x0203, &f), 0);
  EXPECT_EQ(f, 21.5f);
  ASSERT_EQ(lib_->readBool(0x0203, &b), 0);
  EXPECT_TRUE(b);
  ASSERT_EQ(lib_->writeBool(0x0505, true), 0);
  simio::OutputValues o;
  ASSERT_TRUE(simio::readOutputs(terminal(tool, 0x0505).out, &o, 4));
  EXPECT_TRUE(o.state);
  EXPECT_EQ(o.writes, 1u);

  // Pulses: added ones at once, a rate's as the clock moves; a preset
  // restarts the count from its value.
  long long n = -1;
  simio::addPulses(terminal(tool, 0x0207).in, 5);
  simio::setRate(terminal(tool, 0x0207).in, 2.5);
  // Four seconds at 2.5 pulses a second make 10, and with the 5 added directly the count is 15.
  fake.advance(4'000'000'000);
  ASSERT_EQ(lib_->readCount(0x0207, &n), 0);
  EXPECT_EQ(n, 15);
  ASSERT_EQ(lib_->writeCount(0x0207, 100), 0);
  // The clock stands still between the preset and this call, so the old rate adds nothing to the
  // 100, and at rate 0 the next ten seconds add nothing either.
  simio::setRate(terminal(tool, 0x0207).in, 0.0);
  fake.advance(10'000'000'000);
  ASSERT_EQ(lib_->readCount(0x0207, &n), 0);
  EXPECT_EQ(n, 100);

  // Injected failures per operation, and their clearing.
  simio::setFailures(terminal(tool, 0x0203).in, simio::FAIL_READ, 0);
  EXPECT_LT(lib_->readFloat(0x0203, &f), 0);
  // The second argument holds the bits to raise, the third those to clear. They belong to one
  // terminal, and FAIL_START also hits a renewed start of a channel already started.
  simio::setFailures(terminal(tool, 0x0505).in, simio::FAIL_WRITE | simio::FAIL_START, 0);
  EXPECT_NE(lib_->writeBool(0x0505, false), 0);
  EXPECT_LT(lib_->startDigital(0x0505, 130), 0);
  simio::setFailures(terminal(tool, 0x0203).in, 0, simio::FAIL_READ);
  EXPECT_EQ(lib_->readFloat(0x0203, &f), 0);
}

// The lines the library wrote on standard error that contain `text`.
int linesWith(const std::string& err, const std::string& text) {
  int n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
  return n;
}

TEST_F(SimulatorTest, SecondEngineOnOneFileIsRefusedAndToldAboutVynIo) {
  ASSERT_EQ(lib_->start(), 0);
  auto other = platform::newSimulatedIo(path_.c_str());
  testing::internal::CaptureStderr();
  EXPECT_LT(other->start(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(err, "IoUtil: " + path_ + " is in use by another engine"), 1) << err;
  EXPECT_NE(err.find("set VYN_IO for this one"), std::string::npos) << err;
}

TEST_F(SimulatorTest, StartMakesAFileOfTheWrongSizeAnewAndRefusesWhatIsNoFile) {
  struct Case {
    const char* name;
    std::string content;  // written at the path before the start
    bool starts;
    const char* said;     // on standard error, once
  };
  const Case cases[] = {
      {"text", "not a state file", true, "(wrong kind or size): made anew"},
      {"empty", "", true, "(wrong kind or size): made anew"},
      {"right size, no header", std::string(sizeof(simio::State), 'x'), true, "of this version: made anew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    { std::ofstream(path_) << c.content; }
    auto lib = platform::newSimulatedIo(path_.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib->start() == 0, c.starts);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesWith(err, c.said), 1) << err;
    EXPECT_EQ(std::filesystem::file_size(path_), sizeof(simio::State));
    EXPECT_EQ(lib->startAnalog(0x0201, 0), 0) << "the new file works";
  }

  // A held file of the wrong size is another engine's: left alone.
  std::filesystem::remove(path_);
  ASSERT_EQ(lib_->start(), 0);
  ASSERT_EQ(truncate(path_.c_str(), 10), 0);
  auto second = platform::newSimulatedIo(path_.c_str());
  testing::internal::CaptureStderr();
  EXPECT_LT(second->start(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is in use by another engine"), std::string::npos);

  const std::string dirPath = dir_ + "/a-directory";
  ASSERT_TRUE(std::filesystem::create_directory(dirPath));
  auto onDir = platform::newSimulatedIo(dirPath.c_str());
  testing::internal::CaptureStderr();
  EXPECT_LT(onDir->start(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open " + dirPath), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dirPath)) << "never removed";

  auto missingDir = platform::newSimulatedIo((dir_ + "/no/such/dir/io.state").c_str());
  testing::internal::CaptureStderr();
  EXPECT_LT(missingDir->start(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create"), std::string::npos);
}

TEST_F(SimulatorTest, InjectedStartFailureIsToldOnce) {
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_));
  tool.state()->header.libraryFailures.store(simio::FAIL_START);
  testing::internal::CaptureStderr();
  EXPECT_LT(lib_->start(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(err, "start failure injected"), 1) << err;
}

TEST_F(SimulatorTest, TheFileIsWritableByItsOwnerAndGroupOnly) {
  gid_t group = 0;
  const bool hasGroup = simio::accessGroup(&group);
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_)) << "made by a tool";
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (hasGroup && geteuid() == 0) {
    EXPECT_EQ(st.st_gid, group);
  }
  tool.close();

  // A file an older engine left open to every user is closed at the start.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(lib_->start(), 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A tool shrinking the file, or putting another one in its place, while
// the engine runs: the engine never faults, keeps what it drives, and works
// on with the file that the path names.
TEST_F(SimulatorTest, FileShrunkOrReplacedUnderTheEngine) {
  ASSERT_EQ(lib_->start(), 0);
  ASSERT_EQ(lib_->startAnalog(0x0203, 0), 0);
  ASSERT_EQ(lib_->startAnalog(0x0303, 128), 0);
  ASSERT_EQ(lib_->writeFloat(0x0303, 7.5f), 0);
  float f = 0;

  // Found by the size check of the next scan, or by the fault of the first
  // access past the end (that read fails; the next one works on the file
  // grown back). A file cut inside the page that ui3 is on does not fault.
  struct Case {
    off_t size;
    bool scanPassed;  // the clock moved on to the next size check
  };
  for (const Case& c : {Case{0, true}, Case{100, true}, Case{sizeof(simio::State) - 1, true}, Case{0, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << (c.scanPassed ? " size check" : " fault"));
    ASSERT_EQ(truncate(path_.c_str(), c.size), 0);
    testing::internal::CaptureStderr();
    if (c.scanPassed) {
      fake.advance(50'000'000);
    } else {
      EXPECT_LT(lib_->readFloat(0x0203, &f), 0) << "read on the stand-in memory";
    }
    EXPECT_EQ(lib_->readFloat(0x0203, &f), 0) << "still started";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("grown back"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path_), sizeof(simio::State));
    simio::StateFile tool;
    ASSERT_TRUE(tool.open(path_)) << tool.error();
    simio::OutputValues o;
    ASSERT_TRUE(simio::readOutputs(terminal(tool, 0x0303).out, &o, 4));
    EXPECT_EQ(o.mode, 128);
    EXPECT_EQ(o.value, 7.5f) << "the engine's outputs are written again";
    simio::setValue(terminal(tool, 0x0203).in, 2.0f);
    ASSERT_EQ(lib_->readFloat(0x0203, &f), 0);
    EXPECT_EQ(f, 2.0f);
  }

  // Shrinking and growing as fast as a tool can while the engine reads and
  // writes: without the guard the first access past the end is a SIGBUS.
  std::atomic<bool> done{false};
  std::thread shrinker([&] {
    while (!done) {
      (void)!truncate(path_.c_str(), 0);
      (void)!truncate(path_.c_str(), sizeof(simio::State));
    }
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5000; ++i) {
    (void)lib_->readFloat(0x0203, &f);
    (void)lib_->writeFloat(0x0303, static_cast<float>(i));
  }
  done = true;
  shrinker.join();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(lib_->writeFloat(0x0303, 9.0f), 0);

  // Replaced: a new state file renamed over the old one is followed within
  // a second, with the engine's outputs in it.
  const std::string next = dir_ + "/next.state";
  {
    simio::StateFile made;
    ASSERT_TRUE(made.open(next)) << made.error();
    simio::setValue(terminal(made, 0x0203).in, 4.25f);
  }
  ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
  fake.advance(1'000'000'000);
  testing::internal::CaptureStderr();
  ASSERT_EQ(lib_->readFloat(0x0203, &f), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("was replaced: the engine uses the new file"),
            std::string::npos);
  EXPECT_EQ(f, 4.25f);
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_));
  simio::OutputValues o;
  ASSERT_TRUE(simio::readOutputs(terminal(tool, 0x0303).out, &o, 4));
  EXPECT_EQ(o.value, 9.0f);
  EXPECT_FALSE(tool.claim()) << "the engine holds the new file";

  // Replaced by something else: the engine keeps its file and says so once.
  tool.close();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  { std::ofstream(path_) << "junk"; }
  fake.advance(1'000'000'000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib_->readFloat(0x0203, &f), 0);
  fake.advance(1'000'000'000);
  EXPECT_EQ(lib_->readFloat(0x0203, &f), 0);
  EXPECT_EQ(linesWith(testing::internal::GetCapturedStderr(), "it keeps the file it had"), 1);
  EXPECT_EQ(f, 4.25f);
}

TEST_F(SimulatorTest, ReadOfARecordStuckMidChangeUsesTheLastCopyThenFailsAndTheNextToolTakesItOver) {
  ASSERT_EQ(lib_->start(), 0);
  ASSERT_EQ(lib_->startAnalog(0x0209, 0), 0);
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_));
  simio::Inputs& in = terminal(tool, 0x0209).in;
  simio::setValue(in, 1.0f);
  float f = 0;
  // This read gives the library the good copy that the next read falls back on while the record is
  // unfinished.
  ASSERT_EQ(lib_->readFloat(0x0209, &f), 0);
  in.seq.store(in.seq.load() + 1);  // a tool stopped in the middle of a change
  ASSERT_EQ(lib_->readFloat(0x0209, &f), 0) << "the last copy stands in";
  EXPECT_EQ(f, 1.0f);
  fake.advance(simio::STALE_WRITER_NS + 1);
  EXPECT_LT(lib_->readFloat(0x0209, &f), 0) << "the tool died there: the read fails, the engine does not wait";
  const int64_t before = fake.monotonicNs();
  simio::setValue(in, 3.0f);  // waits (on the fake clock) and takes over
  // The new writer waits out the full stale time itself, although the clock had already passed it
  // once for the reader.
  EXPECT_GT(fake.monotonicNs() - before, simio::STALE_WRITER_NS);
  ASSERT_EQ(lib_->readFloat(0x0209, &f), 0);
  EXPECT_EQ(f, 3.0f);
}

TEST_F(SimulatorTest, CopiesAreNeverTornWhileAnotherThreadWrites) {
  ASSERT_EQ(lib_->start(), 0);
  simio::StateFile tool;
  ASSERT_TRUE(tool.open(path_));
  simio::Inputs& in = terminal(tool, 0x0210).in;
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  // The writer goes on until the reader has taken enough whole copies (on a
  // small or slow machine the reader may get none in a fixed number of
  // writes), within a bound so that a reader that never succeeds fails.
  std::thread writer([&] {
    for (int k = 1; k <= 2'000'000 && copies.load(std::memory_order_relaxed) < 1000; ++k) {
      simio::InputsWriter w(in);
      in.valueBits.store(static_cast<uint32_t>(k), std::memory_order_relaxed);
      in.pulses.store(k, std::memory_order_relaxed);
      in.rateOriginNs.store(-k, std::memory_order_relaxed);
    }
    done = true;
  });
  while (!done) {
    simio::InputValues v;
    if (!simio::readInputs(in, &v, 64)) continue;
    uint32_t bits;
    std::memcpy(&bits, &v.value, sizeof bits);
    ASSERT_EQ(static_cast<int64_t>(bits), v.pulses);
    ASSERT_EQ(v.rateOriginNs, -v.pulses);
    copies.fetch_add(1, std::memory_order_relaxed);
  }
  writer.join();
  EXPECT_GT(copies.load(), 0);
}

}  // namespace
