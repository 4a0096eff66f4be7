// vynio's commands on a state file of the test's own: what they change in
// the simulator's state, what they print, and their refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Vynio.h"
#include "platform/SimIoState.h"

namespace {

namespace simio = platform::simio;

// The state file is the one link between commands: each run() is a fresh call of vynioMain on
// path_, so what a later command or inputs() sees has passed through the file.
class VynioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
    // state file is only named here, not made, which the refusal test relies on.
    char tmpl[] = "/tmp/vyniot.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/io.state";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run(std::vector<std::string> args) {
    // The prefix goes in before the argv pointers are taken, since inserting moves the strings
    // they point into. Both streams are emptied so that a check sees the latest command's text
    // alone.
    args.insert(args.begin(), {"vynio", "--file", path_});
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    out_.str("");
    err_.str("");
    return vynio::vynioMain(static_cast<int>(argv.size()), argv.data(), out_, err_);
  }
  // Reads the terminal back through simio, not through vynio's own output. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  simio::InputValues inputs(int channel) {
    simio::StateFile f;
    EXPECT_TRUE(f.open(path_));
    simio::InputValues v;
    EXPECT_TRUE(simio::readInputs(simio::terminalOf(*f.state(), channel)->in, &v, 10));
    return v;
  }

  std::string dir_;
  std::string path_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(VynioTest, ChangesInputsAndFailuresInTheStateFile) {
  ASSERT_EQ(run({"set", "ui3", "2.5"}), vynio::EXIT_DONE) << err_.str();
  ASSERT_EQ(run({"state", "ui3", "on"}), 0);
  ASSERT_EQ(run({"pulses", "ui3", "12"}), 0);
  ASSERT_EQ(run({"rate", "ui3", "0.5"}), 0);
  ASSERT_EQ(run({"fail", "ui3", "read"}), 0);
  ASSERT_EQ(run({"fail", "ao7", "write"}), 0);
  // The channel has the terminal class in its high byte and the number in its low byte: ui3 is
  // 0x0203 and ao7 is 0x0307, the 775 printed below.
  simio::InputValues v = inputs(0x0203);
  EXPECT_EQ(v.value, 2.5f);
  EXPECT_TRUE(v.state);
  EXPECT_EQ(v.pulses, 12);
  EXPECT_EQ(v.rate, 0.5);
  EXPECT_EQ(v.failures, simio::FAIL_READ);
  EXPECT_EQ(inputs(0x0307).failures, simio::FAIL_WRITE);
  // Clearing drops ui3's failures but leaves its values, which the listing below still shows, and
  // does not reach ao7.
  ASSERT_EQ(run({"clear", "ui3"}), 0);
  EXPECT_EQ(inputs(0x0203).failures, 0u);

  ASSERT_EQ(run({"list"}), 0);
  EXPECT_NE(out_.str().find("ui3   -           stopped  value=2.5 state=on count=12 rate=0.5/s"), std::string::npos)
      << out_.str();
  // A pending failure alone is enough to get ao7 listed, as no value was ever set on it.
  EXPECT_NE(out_.str().find("ao7"), std::string::npos);
  EXPECT_EQ(out_.str().find("ui4"), std::string::npos) << "untouched terminals are left out";
  ASSERT_EQ(run({"--json", "read", "ao7"}), 0);
  EXPECT_EQ(out_.str(),
            "{\"terminal\":\"ao7\",\"channel\":775,\"mode\":\"-\",\"started\":false,\"value\":0,\"writes\":0,"
            "\"failures\":[\"write\"]}\n");
  // "io" stands for the library as a whole, so this failure lands in the file's header and not on
  // a terminal.
  ASSERT_EQ(run({"fail", "io", "start"}), 0);
  simio::StateFile f;
  ASSERT_TRUE(f.open(path_));
  EXPECT_EQ(f.state()->header.libraryFailures.load(), simio::FAIL_START);
}

TEST_F(VynioTest, RefusesBadCommandLinesWithoutTouchingTheFile) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* words;
  } cases[] = {
      {{}, vynio::EXIT_USAGE, "no command"},
      {{"jump"}, vynio::EXIT_USAGE, "unknown command 'jump'"},
      {{"set", "ui65", "1"}, vynio::EXIT_USAGE, "unknown input 'ui65'"},
      {{"set", "ao3", "1"}, vynio::EXIT_USAGE, "unknown input 'ao3'"},
      {{"set", "ui3", "1x"}, vynio::EXIT_USAGE, "bad value '1x' for set"},
      {{"set", "ui3", "nan"}, vynio::EXIT_USAGE, "bad value 'nan'"},
      {{"state", "ui3", "maybe"}, vynio::EXIT_USAGE, "expected on or off"},
      {{"pulses", "ui3", "-4"}, vynio::EXIT_USAGE, "bad value '-4'"},
      {{"rate", "ui3", "-1"}, vynio::EXIT_USAGE, "bad value '-1'"},
      {{"read", "xx1"}, vynio::EXIT_USAGE, "unknown terminal 'xx1'"},
      {{"fail", "do2"}, vynio::EXIT_USAGE, "fail takes a terminal and an operation"},
      {{"fail", "do2", "melt"}, vynio::EXIT_USAGE, "unknown operation 'melt'"},
      {{"fail", "io", "read"}, vynio::EXIT_USAGE, "can only fail to start"},
      {{"list", "xy"}, vynio::EXIT_USAGE, "unknown terminal class 'xy'"},
      {{"--bogus", "list"}, vynio::EXIT_USAGE, "unknown option '--bogus'"},
  };
  // Every row uses the same path_, so the one existence check after the loop covers them all.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.words;
    EXPECT_NE(err_.str().find(c.words), std::string::npos) << err_.str();
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "refused lines make no file";
  // A valid command gets as far as opening the file and fails with a code of its own, while --help
  // succeeds with the same unusable path.
  path_ = dir_ + "/no/such/dir/io.state";
  EXPECT_EQ(run({"list"}), vynio::EXIT_NO_STATE);
  EXPECT_NE(err_.str().find("cannot create"), std::string::npos);
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.str().find("usage: vynio"), std::string::npos);
}

}  // namespace
