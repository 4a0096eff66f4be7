// vynctl apply and export against the engine's own dispatcher (a thread
// plays the engine on a fake device): lines split as a shell splits them,
// a file of commands applied in one run, stopping at the first failing
// line or going on with --keep-going, and export's lines rebuilding what
// they were taken from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Ctl.h"
#include "CtlLine.h"
#include "EngineServer.h"
#include "FakeDevice.h"
#include "HostClient.h"
#include "comm/CatalogData.h"
#include "comm/CommService.h"
#include "comm/Cov.h"
#include "core/App.h"
#include "core/FileStore.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/PlatformService.h"
#include "core/Sys.h"

namespace {

using hosttest::EngineServer;
using hosttest::FakeDevice;

TEST(VynctlLines, WordsSplitAsAShellSplitsThemAndQuotedWordsReadBack) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"write . scanPeriod 100", {"write", ".", "scanPeriod", "100"}},
      {"  add\t. 'b c'  core.sys::Folder ", {"add", ".", "b c", "core.sys::Folder"}},
      {R"(write x text "say \"hi\" \\ \n")", {"write", "x", "text", "say \"hi\" \\ \\n"}},
      {R"(write x text a\ b 'it'\''s' '')", {"write", "x", "text", "a b", "it's", ""}},
      {R"(a'b'"c"d)", {"abcd"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(vynctl::splitWords(c.line, words, error)) << c.line << ": " << error;
    EXPECT_EQ(words, c.words) << c.line;
  }
  for (const char* bad : {"write x 'open", "write x \"open", "write x end\\"}) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(vynctl::splitWords(bad, words, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Whatever a word holds, its quoted form splits back to it alone.
  for (const std::string w : {"plain", "b c", "it's", "", "#x", "--status", "a\"b\\c", "$HOME `x`", "tab\there"}) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(vynctl::splitWords("write " + vynctl::quoteWord(w), words, error)) << w;
    EXPECT_EQ(words, (std::vector<std::string>{"write", w})) << vynctl::quoteWord(w);
  }
  EXPECT_EQ(vynctl::quoteWord("Plant/a"), "Plant/a");
  EXPECT_EQ(vynctl::quoteWord("-3.5"), "-3.5");
}

class VynctlApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    core::FileStore::resetForTests();
    ASSERT_TRUE(core::initFileStores(core::catalogFile()));
    ASSERT_TRUE(app.initApp(16));
    core::Component& service = app.add(app, "Service", core::Folder::TYPE);
    ASSERT_FALSE(app.add(service, "CommService", core::CommService::TYPE).isNull());
    ASSERT_FALSE(app.add(service, "PlatformService", core::PlatformService::TYPE).isNull());
    client = host::HostClient::attach(device.takeReadFd(), device.takeWriteFd(), host::HostClient::Options{});
    char dir[] = "/tmp/vynctl-apply-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    engine.start();
  }
  void TearDown() override {
    engine.stop();
    client.reset();
    core::cov.uninstall();
    core::cov.freeAll();
    app.cleanupApp();
    core::FileStore::resetForTests();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run run(std::vector<const char*> words) {
    std::vector<const char*> argv = {"vynctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    vynctl::CtlArgs args;
    std::string error;
    EXPECT_TRUE(vynctl::parseArgs(static_cast<int>(argv.size()), argv.data(), nullptr, args, error)) << error;
    std::ostringstream out, err;
    const int code = vynctl::runCommand(args, *client, out, err);
    return {code, out.str(), err.str()};
  }
  // Writes `text` as a file of commands and applies it.
  Run apply(const std::string& text, bool keepGoing = false) {
    const std::string path = dir_ + "/commands";
    std::ofstream(path) << text;
    return keepGoing ? run({"apply", path.c_str(), "--keep-going"}) : run({"apply", path.c_str()});
  }
  std::string file() const { return dir_ + "/commands"; }

  core::App& app = core::Sys::app;
  FakeDevice device;
  EngineServer engine{device};
  std::unique_ptr<host::HostClient> client;
  std::string dir_;
};

TEST_F(VynctlApplyTest, AFileOfCommandsBuildsInOrderWithCommentsSkipped) {
  // Children after their parents and in their order, links and writes
  // after what they name, more lines than are in flight at once.
  std::string text = "# a plant\n\nadd . Plant core.sys::Folder\n";
  for (int i = 0; i < 12; ++i) text += "add Plant f" + std::to_string(i) + " core.sys::Folder\n";
  text += "  # indented comment\nadd Plant/f3 'deep one' core.sys::Folder\n"
          "write 'Plant/f3/deep one' meta 7\n"
          "link 'Plant/f3/deep one' meta Plant/f4 meta\n"
          "read Plant/f4 meta\n";
  const Run r = apply(text);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("added Plant (id 4, core.sys::Folder)\nadded Plant/f0 (id ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("added Plant/f3/deep one (id "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("meta = 7\nlinked Plant/f3/deep one meta -> Plant/f4 meta\n"), std::string::npos) << r.out;
  const Run tree = run({"tree", "Plant"});
  EXPECT_EQ(tree.code, 0);
  std::string want = "Plant (4) core.sys::Folder\n";
  ASSERT_EQ(tree.out.substr(0, want.size()), want);
  size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    at = tree.out.find("  f" + std::to_string(i) + " (", at);
    ASSERT_NE(at, std::string::npos) << "f" << i << " in its place\n" << tree.out;
  }
  EXPECT_NE(tree.out.find("  f3 ("), std::string::npos);
  EXPECT_NE(tree.out.find("    deep one ("), std::string::npos) << tree.out;
}

// A path resolved once serves the later lines, until a line removes or
// renames what it named: then the new component of that path is asked for.
TEST_F(VynctlApplyTest, APathIsResolvedAgainAfterItsComponentWasReplaced) {
  const Run r = apply(
      "add . R core.sys::Folder\nwrite R meta 5\nrm R\nadd . R control.constants::NumericConst\n"
      "write R meta 6\nrename R S\nadd . R core.sys::Folder\nread R meta\nread S meta\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string last = "meta = 1\nmeta = 6\n";  // the new R, then S (the R before)
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  const Run type = run({"tree", "S"});
  EXPECT_NE(type.out.find("control.constants::NumericConst"), std::string::npos) << type.out;
}

TEST_F(VynctlApplyTest, TheFirstFailingLineStopsTheRunAndIsNamed) {
  const Run r = apply("add . A core.sys::Folder\nadd Nope x core.sys::Folder\nadd . B core.sys::Folder\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("vynctl: " + file() + ":2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stopped at line 2 of " + file() + ": add Nope x core.sys::Folder"), std::string::npos)
      << r.err;
  // Line 3 does not depend on line 2, so it may have run beside it; then
  // the output says so.
  const bool bRan = run({"read", "B", "meta"}).code == 0;
  EXPECT_EQ(bRan, r.err.find("line(s) 3 ran beside it") != std::string::npos) << r.err;
  EXPECT_EQ(run({"read", "A", "meta"}).code, 0);

  // With --keep-going every line runs and each failure is reported.
  const Run all = apply("add . C core.sys::Folder\nwrite C nope 1\nrm Nope\nadd . D core.sys::Folder\n", true);
  EXPECT_EQ(all.code, 3) << "the first failure's exit code: an unknown slot";
  EXPECT_NE(all.err.find(file() + ":2: no slot nope in core.sys::Folder"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find(file() + ":3: "), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("2 lines of " + file() + " failed"), std::string::npos) << all.err;
  EXPECT_EQ(run({"read", "D", "meta"}).code, 0);
}

TEST_F(VynctlApplyTest, ALineThatCannotBeReadAppliesNothing) {
  const Run r = apply("add . E core.sys::Folder\nadd . 'open core.sys::Folder\nwatch .\nfrob\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find(":2: a ' is not closed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":3: watch cannot run from a file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":4: unknown command frob"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing applied: 3 lines"), std::string::npos) << r.err;
  EXPECT_EQ(run({"read", "E", "meta"}).code, 1) << "line 1 did not run";
  EXPECT_EQ(run({"apply", "/nonexistent/commands"}).code, 5);
}

TEST_F(VynctlApplyTest, ExportedLinesRebuildTheSubtreeTheyCameFrom) {
  const Run built = apply(
      "add . P core.sys::Folder\nadd P a core.sys::Folder\nadd P 'b c' core.sys::Folder\n"
      "write P/a meta 42\nlink P/a meta 'P/b c' meta\nlink . scanPeriod P meta\n");
  ASSERT_EQ(built.code, 0) << built.err;
  const Run first = run({"export", "P"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "add . P core.sys::Folder\n"
            "add P a core.sys::Folder\n"
            "add P 'b c' core.sys::Folder\n"
            "write P/a meta 42\n"
            "link . scanPeriod P meta\n"
            "link P/a meta 'P/b c' meta\n");
  // Removed and rebuilt from the lines: the same lines again.
  ASSERT_EQ(run({"rm", "P"}).code, 0);
  const Run again = apply(first.out);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(run({"export", "P"}).out, first.out);
}

}  // namespace
