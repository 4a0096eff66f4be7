// vynctl's commands against the engine's own dispatcher: a thread plays
// the engine, handing each request from the fake device to AppComm,
// sending back what the engine sends and, between requests, letting the
// change-of-value table report.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoadableApp.h"
#include "Ctl.h"
#include "EngineServer.h"
#include "FakeDevice.h"
#include "HostClient.h"
#include "comm/AppComm.h"
#include "comm/CatalogData.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/Cov.h"
#include "comm/FileXfer.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "core/FileStore.h"
#include "base/SysUtil.h"
#include "support/AllTypesComponent.h"

namespace {

using hosttest::Bytes;
using hosttest::EngineServer;
using hosttest::FakeDevice;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// Builds an App in this process, connects vynctl's client to a fake device that the engine thread
// serves, and runs whole command lines against it. Components get ids in the order they are added:
// App 0, Service 1, CommService 2, PlatformService 3 and all 4, so the first one a test adds is 5.
// The engine is not started here, because a test arranges the App first and then calls
// engine.start().
class VynctlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    // vynctl takes its slot names from the catalog the engine serves.
    core::FileStore::resetForTests();
    ASSERT_TRUE(core::initFileStores(core::catalogFile()));
    ASSERT_TRUE(app.initApp(16));
    core::Component& service = app.add(app, "Service", core::Folder::TYPE);
    ASSERT_FALSE(app.add(service, "CommService", core::CommService::TYPE).isNull());
    // A failed add is told by isNull() on the component it returns and not by a null pointer, so
    // the address is taken first and checked on the next line.
    platform = &app.add(service, "PlatformService", core::PlatformService::TYPE);
    ASSERT_FALSE(platform->isNull());
    platform->setBufText(core::PlatformService::SLOT_PLATFORM_ID, "test-box");
    // This type is in no kit of the catalog, so it stands for a component whose slots vynctl knows
    // by id only.
    all = &app.add(app, "all", testing_support::ALL_TYPES_TYPE);
    ASSERT_FALSE(all->isNull());
    client = host::HostClient::attach(device.takeReadFd(), device.takeWriteFd(), host::HostClient::Options{});
  }
  void TearDown() override {
    // The order matters: the engine thread uses the App and the change-of-value table, so it has
    // to end before either is taken down.
    engine.stop();
    client.reset();
    core::cov.uninstall();
    core::cov.freeAll();
    // The stop request outlives a command, so one left set would interrupt the next test's
    // commands.
    vynctl::clearStop();
    app.cleanupApp();
    core::FileStore::resetForTests();
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Runs one command line (after "vynctl") with the engine serving.
  Run run(std::vector<const char*> words, bool liveProgress = false) {
    std::vector<const char*> argv = {"vynctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    vynctl::CtlArgs args;
    std::string error;
    // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(vynctl::parseArgs(static_cast<int>(argv.size()), argv.data(), nullptr, args, error)) << error;
    args.liveProgress = liveProgress;
    std::ostringstream out, err;
    // Blocks until the command ends; the replies come from the engine thread, or from the test
    // itself where it plays the engine.
    const int code = vynctl::runCommand(args, *client, out, err);
    return {code, out.str(), err.str()};
  }

  core::App& app = core::Sys::app;
  core::Component* platform = nullptr;
  core::Component* all = nullptr;
  FakeDevice device;
  // Declared after the device it is built on, so it is destroyed before it.
  EngineServer engine{device};
  std::unique_ptr<host::HostClient> client;
};

TEST_F(VynctlCommandTest, ReadWriteAndInvokeTheAppsSlots) {
  engine.start();
  Run r = run({"read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scanPeriod = 50 ms\n") << "shown with the slot's unit";

  r = run({"write", ".", "scanPeriod", "100"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scanPeriod = 100 ms\n");

  r = run({"invoke", ".", "pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pause: invoked\n");

  r = run({"read", "Service/PlatformService", "platformId", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "platformId = test-box\nmeta = 1\n");

  // The App keeps its scan period above a minimum: the write shows what
  // the slot holds afterwards, not what was written.
  r = run({"write", ".", "5", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // From here the test reads the App directly, so the engine thread has to be out of it.
  engine.stop();
  EXPECT_NE(app.getScanPeriod(), 1);
  EXPECT_EQ(r.out, "scanPeriod = " + std::to_string(app.getScanPeriod()) + " ms\n");
  EXPECT_TRUE(app.paused);
}

TEST_F(VynctlCommandTest, StatusValuesAndJson) {
  // 0x12 is 0x10 (stale) plus 0x02 (fault), and the names come out from the lowest bit up.
  all->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0x12, 21.5});
  engine.start();
  Run r = run({"read", "all", "12"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "slot 12 = 21.5 {fault,stale}\n") << "a type unknown to the registry: slots by id";

  // Reading by id works without the catalog, but a write has to turn the typed text into the
  // slot's type, which is unknown here.
  r = run({"--json", "write", "all", "10", "-7", "--status", "0x20"});
  EXPECT_EQ(r.code, 3) << "slot names and types come from the registry";
  EXPECT_NE(r.out.find("\"error\":\"UNKNOWN_SLOT\""), std::string::npos) << r.out;

  r = run({"--json", "read", ".", "scanPeriod", "appName"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Values keep the order in which they were asked for, slot 5 before slot 2, and the unit shown
  // in plain text is left out.
  EXPECT_EQ(r.out,
            "{\"command\":\"read\",\"comp\":0,\"type\":\"core.sys::App\",\"values\":["
            "{\"slot\":5,\"name\":\"scanPeriod\",\"type\":\"int\",\"value\":50},"
            "{\"slot\":2,\"name\":\"appName\",\"type\":\"Buf\",\"value\":\"\"}]}\n");
}

// An engine that serves no catalog (one of another version) still answers
// by slot id; vynctl says once why names are missing.
TEST_F(VynctlCommandTest, WithoutTheEnginesCatalogSlotsAreKnownById) {
  core::FileStore::resetForTests();
  ASSERT_TRUE(core::FileStore::insert(&core::sysfs));
  engine.start();
  Run r = run({"read", ".", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "slot 5 = 50\n");
  // Compared whole, so a second notice would fail the test. Missing names are only a notice here,
  // and the command still succeeds.
  EXPECT_EQ(r.err,
            "vynctl: the engine's type catalog cannot be fetched: the engine answered CAN_NOT_OPEN_FILE; slots are "
            "known by id only\n");
  r = run({"read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("type core.sys::App is not in the engine's catalog: name the slot by its id"),
            std::string::npos)
      << r.err;
  // Here the catalog is the whole answer, so the same failure ends the command with 1 and is no
  // longer a mere notice.
  r = run({"types"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("CAN_NOT_OPEN_FILE (114) to the type catalog's transfer: the engine cannot open its type "
                       "catalog"),
            std::string::npos)
      << r.err;
}

TEST_F(VynctlCommandTest, EveryFailureHasItsExitCode) {
  engine.start();
  struct Case {
    std::vector<const char*> words;
    int code;
    const char* text;  // a part of the error line
  };
  // Code 1 is an error the engine answered; code 3 is a request vynctl refused itself. So reading
  // slot 200 gives 1, as the engine is asked, while invoking 200 gives 3.
  const std::vector<Case> cases = {
      {{"read", "Service/Nope"}, 1, "UNKNOWN_COMPONENT (17) to COMPONENT_QUERY"},
      {{"read", "99"}, 1, "INVALID_OBJECT_ID (1)"},
      {{"read", ".", "nope"}, 3, "no slot nope in core.sys::App"},
      {{"read", ".", "save"}, 1, "PROP_NOT_READABLE"},
      {{"read", ".", "5", "200"}, 1, "INVALID_PROP_ID (2) to READ: core.sys::App has no slot 200"},
      {{"invoke", ".", "nope"}, 3, "no action nope in core.sys::App"},
      {{"invoke", ".", "200"}, 3, "no action 200 in core.sys::App"},
      {{"write", ".", "save", "1"}, 3, "save is an action"},
      {{"write", ".", "scanPeriod", "fast"}, 3, "not a int value"},
      {{"invoke", ".", "scanPeriod"}, 3, "not an action"},
      {{"invoke", ".", "save", "1"}, 3, "takes no argument"},
  };
  for (const Case& c : cases) {
    const Run r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0] << " " << c.words[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST_F(VynctlCommandTest, NoReplyIsATimeOutAndAVanishedEngineAConnectionFailure) {
  Run r = run({"read", ".", "scanPeriod", "--timeout", "0.02"});  // nobody serves
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no reply to COMPONENT_QUERY within 0.02 s"), std::string::npos) << r.err;
  device.vanish();
  r = run({"--json", "read", ".", "scanPeriod"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.out.find("\"error\":\"DISCONNECTED\""), std::string::npos) << r.out;
}

// ---- tree -------------------------------------------------------------------

TEST_F(VynctlCommandTest, TreeListsEveryComponentInChildOrderWithIdsAndTypes) {
  // More children than requests in flight, so that replies come back out
  // of order.
  core::Component& many = app.add(app, "many", core::Folder::TYPE);
  // many has id 5, so f0 to f8 get 6 to 14.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(app.add(many, ("f" + std::to_string(i)).c_str(), core::Folder::TYPE).isNull());
  // Added last and so given id 15, yet it has to print under f1 and before f2: the order is that
  // of the tree, not of the ids.
  ASSERT_FALSE(app.add(*app.lookup(7), "deep", core::Folder::TYPE).isNull());  // under f1
  const std::string expectMany =
      "many (5) core.sys::Folder\n"
      "  f0 (6) core.sys::Folder\n"
      "  f1 (7) core.sys::Folder\n"
      "    deep (15) core.sys::Folder\n"
      "  f2 (8) core.sys::Folder\n  f3 (9) core.sys::Folder\n  f4 (10) core.sys::Folder\n"
      "  f5 (11) core.sys::Folder\n  f6 (12) core.sys::Folder\n  f7 (13) core.sys::Folder\n"
      "  f8 (14) core.sys::Folder\n";
  const std::string allType = std::string(testing_support::ALL_TYPES_TYPE.kit().name) + "::" +
                              testing_support::ALL_TYPES_TYPE.name;
  engine.start();

  Run r = run({"tree", "many"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expectMany);

  r = run({"tree"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole tree repeats this subtree one level deeper, so two spaces go before each line. The
  // text ends in a newline, so find() succeeds on every round.
  std::string indented;
  for (size_t at = 0; at < expectMany.size();) {
    const size_t nl = expectMany.find('\n', at);
    indented += "  " + expectMany.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  EXPECT_EQ(r.out, "App (0) core.sys::App\n"
                   "  Service (1) core.sys::Folder\n"
                   "    CommService (2) core.comm::CommService\n"
                   "    PlatformService (3) core.sys::PlatformService\n"
                   "  all (4) " +
                       allType + "\n" + indented);

  // Each value is a line of its own, with a dot that sets it apart from a child; an empty text
  // leaves nothing after the "=".
  r = run({"tree", "Service/PlatformService", "--values"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PlatformService (3) core.sys::PlatformService\n"
                   "  .meta = 1\n  .exeParam = 0\n  .platformId = test-box\n  .platformVersion = \n"
                   "  .platformVendor = \n");

  r = run({"--json", "tree", "Service", "--values"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"command\":\"tree\",\"root\":{\"id\":1,\"name\":\"Service\",\"type\":\"core.sys::Folder\","
                        "\"values\":[{\"slot\":0,\"name\":\"meta\",\"type\":\"int\",\"value\":1},",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\"children\":[{\"id\":2,\"name\":\"CommService\",\"type\":\"core.comm::CommService\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"slot\":2,\"name\":\"platformId\",\"type\":\"Buf\",\"value\":\"test-box\"},"),
            std::string::npos)
      << r.out;
  const std::string end = "\"children\":[]}]}}\n";  // PlatformService, the last child, and the closings
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;

  r = run({"tree", "Service/Nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("UNKNOWN_COMPONENT (17) to COMPONENT_QUERY: there is no component Service/Nope"),
            std::string::npos)
      << r.err;
}

TEST_F(VynctlCommandTest, LinksAreListedByPathAndSlotNameOnceEach) {
  core::Component& plant = app.add(app, "plant", core::Folder::TYPE);
  core::Component& all2 = app.add(plant, "all2", testing_support::ALL_TYPES_TYPE);
  ASSERT_NE(app.addLink(*all, allTypesSlot(AllTypesSlots::D), all2, allTypesSlot(AllTypesSlots::D)), nullptr);
  ASSERT_NE(app.addLink(*platform, platform->type().slot(0), all2, allTypesSlot(AllTypesSlots::I)), nullptr);
  const std::string allType = std::string(testing_support::ALL_TYPES_TYPE.kit().name) + "::" +
                              testing_support::ALL_TYPES_TYPE.name;
  engine.start();

  // The test type is in no kit, so the catalog names none of its slots.
  const std::string both =
      "Service/PlatformService meta -> plant/all2 slot 5\n"
      "all slot 8 -> plant/all2 slot 8\n";
  struct Case {
    std::vector<const char*> words;
    std::string out;
  };
  // A subtree's links are those with either end inside it: "plant" lists both although they start
  // outside, and "." holds both ends yet shows each link once. In a tree, "<-" marks a link coming
  // in and "->" one going out.
  const Case cases[] = {
      {{"links"}, both},
      {{"links", "."}, both},
      {{"links", "plant"}, both},
      {{"links", "plant/all2"}, both},
      {{"links", "all"}, "all slot 8 -> plant/all2 slot 8\n"},
      {{"links", "Service"}, "Service/PlatformService meta -> plant/all2 slot 5\n"},
      {{"links", "Service/CommService"}, ""},
      {{"tree", "plant", "--links"},
       "plant (5) core.sys::Folder\n  all2 (6) " + allType +
           "\n    slot 5 <- Service/PlatformService meta\n    slot 8 <- all slot 8\n"},
      {{"tree", "Service", "--links"},
       "Service (1) core.sys::Folder\n  CommService (2) core.comm::CommService\n"
       "  PlatformService (3) core.sys::PlatformService\n    meta -> plant/all2 slot 5\n"},
      {{"--json", "links", "all"},
       "{\"command\":\"links\",\"links\":[{\"from\":\"all\",\"fromSlot\":\"slot 8\",\"to\":\"plant/all2\","
       "\"toSlot\":\"slot 8\"}]}\n"},
  };
  for (const Case& k : cases) {
    const Run r = run(k.words);
    EXPECT_EQ(r.code, 0) << k.words[0] << " " << r.err;
    EXPECT_EQ(r.out, k.out) << k.words[0] << " " << (k.words.size() > 1 ? k.words[1] : "");
  }
  // JSON keeps the two directions apart, and an empty one is still written as [].
  Run r = run({"--json", "tree", "plant/all2", "--links"});
  EXPECT_NE(r.out.find("\"links\":{\"in\":[{\"from\":\"Service/PlatformService\",\"fromSlot\":\"meta\","
                       "\"to\":\"plant/all2\",\"toSlot\":\"slot 5\"},"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"out\":[]}"), std::string::npos) << r.out;
  r = run({"links", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("there is no component nope"), std::string::npos) << r.err;
}

// ---- add, rm, rename, link, unlink ------------------------------------------------

TEST_F(VynctlCommandTest, EditCommandsBuildAndTakeApartATree) {
  engine.start();
  struct Step {
    std::vector<const char*> words;
    const char* out;
  };
  // Each step builds on the ones before it. Ids are handed out as 5, 6, 7 and 8; after 8 and 7 are
  // removed, the last add gets 7 again. The longest name has 31 characters. Once a is renamed, its
  // path is Plant/source.
  const std::vector<Step> steps = {
      {{"add", ".", "Plant", "core.sys::Folder"}, "added Plant (id 5, core.sys::Folder)\n"},
      {{"add", "Plant", "a", "core.sys::Folder"}, "added Plant/a (id 6, core.sys::Folder)\n"},
      // A parent given by id is named by its path.
      {{"add", "5", "b", "core.sys::Folder"}, "added Plant/b (id 7, core.sys::Folder)\n"},
      // The longest name the engine takes.
      {{"add", "Plant", "abcdefghijklmnopqrstuvwxyz01234", "core.sys::Folder"},
       "added Plant/abcdefghijklmnopqrstuvwxyz01234 (id 8, core.sys::Folder)\n"},
      {{"rename", "Plant/a", "source"}, "renamed Plant/a to source (id 6)\n"},
      {{"link", ".", "scanPeriod", "Plant/source", "meta"}, "linked . scanPeriod -> Plant/source meta\n"},
      {{"link", "6", "0", "7", "meta"}, "linked Plant/source meta -> Plant/b meta\n"},
      {{"unlink", "Plant/source", "meta", "Plant/b", "meta"}, "unlinked Plant/source meta -> Plant/b meta\n"},
      {{"rm", "8"}, "removed Plant/abcdefghijklmnopqrstuvwxyz01234 (id 8)\n"},
      {{"--json", "rm", "Plant/b"}, "{\"command\":\"rm\",\"comp\":7,\"path\":\"Plant/b\"}\n"},
      {{"--json", "add", "Plant", "c", "core.comm::CommLoss"},
       "{\"command\":\"add\",\"comp\":7,\"path\":\"Plant/c\",\"type\":\"core.comm::CommLoss\"}\n"},
  };
  for (const Step& step : steps) {
    const Run r = run(step.words);
    EXPECT_EQ(r.code, 0) << step.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, step.out);
  }
  // The checks below walk the App's own structures, which the engine thread may be using until it
  // stops.
  engine.stop();

  core::Component* source = app.findChildComponent("Plant")->findChildComponent("source");
  ASSERT_NE(source, nullptr);
  ASSERT_NE(source->linksIn, nullptr);
  EXPECT_EQ(source->linksIn->fromComp, 0);
  EXPECT_EQ(source->linksIn->fromSlot, core::App::SLOT_SCAN_PERIOD.id);
  EXPECT_EQ(source->linksIn->nextIn, nullptr);
  EXPECT_EQ(app.lookup(8), nullptr);
  ASSERT_NE(app.lookup(7), nullptr);
  // Id 7 now belongs to c, so a link left over from b, which had the id before, would show here.
  EXPECT_EQ(app.lookup(7)->linksIn, nullptr) << "the unlinked link is gone";
  EXPECT_STREQ(app.lookup(7)->name, "c");
}

TEST_F(VynctlCommandTest, EditErrorRepliesAreNamedAndExplained) {
  // A chain of folders 11 levels deep: nothing may be added below it.
  core::Component* at = &app;
  std::string deep;
  for (int i = 1; i <= 11; ++i) {
    const std::string name = "d" + std::to_string(i);
    at = &app.add(*at, name.c_str(), core::Folder::TYPE);
    // Joins the names into the path d1/d2 and so on down to d11, while the folders are added
    // straight to the App before the engine runs.
    deep += (i > 1 ? "/" : "") + name;
  }
  ASSERT_FALSE(at->isNull());
  engine.start();
  struct Case {
    std::vector<const char*> words;
    int code;
    const char* text;
  };
  // The link cases depend on their order: the one with code 0 makes the link that the next two run
  // into. For all, whose type the catalog lacks, a slot name goes to the engine, which answers
  // UNKNOWN_SLOT, while an id is refused by vynctl because it has no name to send for it. The
  // words are plain pointers, so deep has to outlive this list.
  const std::vector<Case> cases = {
      {{"add", ".", "a.b", "core.sys::Folder"}, 1,
       "UNSUPPORTED_NAME (27) to COMPONENT_REQ: a component name cannot hold '.' or ':'"},
      {{"add", "Nope", "x", "core.sys::Folder"}, 1, "UNKNOWN_COMPONENT (17) to COMPONENT_REQ: there is no parent component Nope"},
      {{"add", deep.c_str(), "x", "core.sys::Folder"}, 1, "PATH_TOO_DEEP (22) to COMPONENT_REQ: the parent d1/d2"},
      {{"add", ".", "x", "core.sys::Nope"}, 1,
       "UNSUPPORTED_TYPE (15) to COMPONENT_REQ: the engine has no type core.sys::Nope (vynctl types lists them)"},
      {{"add", ".", "Service", "core.sys::Folder"}, 1,
       "OPERATION_FAILED (16) to COMPONENT_REQ: . already has a child Service (id 1)"},
      {{"rm", "."}, 1, "OPERATION_FAILED (16) to COMPONENT_REQ: the App itself cannot be removed"},
      {{"rm", "Nope"}, 1, "UNKNOWN_COMPONENT (17) to COMPONENT_REQ: there is no component Nope"},
      {{"rm", "99"}, 1, "INVALID_OBJECT_ID (1) to COMPONENT_QUERY: there is no component with id 99"},
      {{"rename", "Service", "x:y"}, 1, "OPERATION_FAILED (16) to COMPONENT_REQ: the engine refused the name x:y"},
      {{"link", "Nope", "meta", "Service", "meta"}, 1, "UNKNOWN_COMPONENT (17) to COMPONENT_QUERY: there is no component Nope"},
      {{"link", ".", "nope", "Service", "meta"}, 3, "no slot nope in core.sys::App"},
      {{"link", "all", "3", "Service", "meta"}, 3, "name the slot of all by its name"},
      {{"link", "all", "nope", "Service", "meta"}, 1, "UNKNOWN_SLOT (18) to LINK_REQ"},
      {{"link", ".", "scanPeriod", "Service", "meta"}, 0, ""},
      // Known before asking: the target slot has its link.
      {{"link", ".", "minSleepTime", "Service", "meta"}, 1,
       "vynctl: meta of Service is linked already, from . scanPeriod (a target slot takes one link"},
      {{"link", ".", "scanPeriod", "Service", "meta"}, 1, "the link . scanPeriod -> Service meta exists already"},
      {{"unlink", ".", "minSleepTime", "Service", "meta"}, 1,
       "UNKNOWN_LINK (19) to LINK_REQ: there is no link . minSleepTime -> Service meta"},
  };
  for (const Case& c : cases) {
    const Run r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0] << " " << c.words[1] << ": " << r.err;
    // The empty text of the successful case is found in any string, so that case gets its real
    // check from the next condition.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
  const Run r = run({"--json", "rm", "Nope"});
  EXPECT_EQ(r.out, "{\"command\":\"rm\",\"error\":\"UNKNOWN_COMPONENT\",\"code\":17,\"message\":\"the engine answered "
                   "UNKNOWN_COMPONENT (17) to COMPONENT_REQ: there is no component Nope\"}\n");
}

// ---- watch ------------------------------------------------------------------

TEST_F(VynctlCommandTest, WatchPrintsAllSubscribedValuesThenChangesAndUnsubscribesWhenStopped) {
  using testing_support::AllTypesSlots;
  core::cov.install();
  // Someone else's subscription shares the table: its values must not show.
  ASSERT_EQ(core::cov.covRegister(core::COV_REG_SUBSCRIBE, platform->id, core::Cov::ALL_SLOTS), 0);
  // Once the full report went out, the slot changes twice and then the
  // watch is stopped, as SIGINT would.
  int step = 0;
  // Runs on the engine thread between requests, where slots can be changed without racing the
  // dispatcher. It is set before engine.start(), so the thread sees it from its first round.
  engine.onIdle = [&] {
    core::CovObjProp* ours = core::cov.findEntry(0, core::App::SLOT_SCAN_PERIOD.id);
    // Waiting for REPORTED keeps the steps apart: 200 is set only after 100 has gone out,
    // otherwise one report could cover both changes.
    if (ours == nullptr || ours->state != core::CovObjProp::REPORTED) return;
    if (step == 0) {
      app.setScanPeriod(100);
      // Changes the other subscription's component; a line "meta = 7" would show that its report
      // leaked into this watch.
      platform->setMeta(7);
    } else if (step == 1) {
      app.setScanPeriod(200);
    } else if (step == 2) {
      vynctl::requestStop();
    }
    ++step;
  };
  engine.start();
  // meta is also a slot of the other subscription's component.
  Run r = run({"watch", ".", "scanPeriod", "meta"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first report comes in slot order, meta (0) before scanPeriod (5), although the words were
  // given the other way round.
  EXPECT_EQ(r.out, "meta = 1\nscanPeriod = 50 ms\nscanPeriod = 100 ms\nscanPeriod = 200 ms\n");
  EXPECT_EQ(r.err, "");
  engine.stop();
  app.setScanPeriod(core::App::SLOT_DEFAULT_SCAN_PERIOD);  // the App outlives the test
  EXPECT_EQ(core::cov.findEntry(0, core::Cov::ALL_SLOTS), nullptr) << "the watch unsubscribed";
  EXPECT_NE(core::cov.findEntry(platform->id, core::Cov::ALL_SLOTS), nullptr) << "and left the other one";
}

TEST_F(VynctlCommandTest, WatchInJsonPrintsOneObjectPerReportAndEndsAfterCount) {
  using testing_support::AllTypesSlots;
  core::cov.install();
  bool changed = false;
  engine.onIdle = [&] {
    core::CovObjProp* e = core::cov.findEntry(all->id, core::Cov::ALL_SLOTS);
    if (changed || e == nullptr || e->state != core::CovObjProp::REPORTED) return;
    all->setStatusInt(testing_support::allTypesSlot(AllTypesSlots::SI), {0x02, -5});
    changed = true;
  };
  engine.start();
  // The full report counts as the first of the two, so the single change ends the watch without a
  // stop request.
  const Run r = run({"--json", "watch", "all", "--count", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, rest)) << r.out;
  // The full report holds every readable slot; the change only that one.
  EXPECT_EQ(first.rfind("{\"command\":\"watch\",\"comp\":4,\"type\":", 0), 0u) << first;
  EXPECT_NE(first.find("{\"slot\":15,"), std::string::npos) << first;
  // Status 0x02 appears both as the number 2 and as the name fault. Slot 10 has no name because
  // the catalog lacks its type.
  EXPECT_EQ(second.substr(second.find("\"values\"")),
            "\"values\":[{\"slot\":10,\"type\":\"status_int\",\"value\":-5,\"status\":2,\"statusBits\":[\"fault\"]}]}");

  const Run bad = run({"watch", "all", "200"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("INVALID_PROP_ID (2) to COV_REG: a slot id is beyond the slots of"), std::string::npos)
      << bad.err;
  engine.stop();
  // Neither the finished watch nor the refused one may leave an entry in the table.
  EXPECT_EQ(core::cov.usedCount(), 0);
}

// ---- pull, push ---------------------------------------------------------------

// Runs in a fresh working directory: the engine's file store and vynctl's
// local files share it.
class VynctlTransferTest : public VynctlCommandTest {
 protected:
  // Changes directory first and calls the base SetUp last, so that everything it sets up already
  // works in the fresh directory. The old directory and the console switch are kept for TearDown,
  // as both belong to the whole process.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    char tmpl[] = "/tmp/vynctl-xfer.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so tmpl has to be an array that can be
    // changed.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    core::FileStore::resetForTests();
    ASSERT_TRUE(core::FileStore::insert(&core::sysfs));
    savedConsole_ = core::Log::optionalConsole;
    core::Log::optionalConsole = false;
    // The transfer session belongs to the process, so one left by an earlier test is dropped; with
    // a recent lastActivity the next INIT would have to wait.
    core::fileTrans.abortTransfer();
    core::fileTrans.lastActivity = 0;
    VynctlCommandTest::SetUp();
  }
  void TearDown() override {
    // The base goes first because it stops the engine thread, which uses the transfer session
    // reset below.
    VynctlCommandTest::TearDown();
    core::fileTrans.abortTransfer();
    core::fileTrans.lastActivity = 0;
    core::Log::optionalConsole = savedConsole_;
    core::FileStore::resetForTests();
    // Leaves the directory before it is removed, so later tests do not run in one that no longer
    // exists.
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  static void writeFile(const char* name, const std::string& content) {
    // The stream is a temporary, so the file is written and closed when the statement ends.
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string readFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the working directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string oldCwd_;
  std::string dir_;
  bool savedConsole_ = true;
};

// Whether two byte strings are equal, with a short account when not.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Reports sizes and a position in place of printing thousands of bytes. When one string is the
  // start of the other, the position is the shorter length.
  return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at " << at;
}

// Bytes that differ from chunk to chunk, NULs and frame bytes included.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The values repeat every 256 bytes, and 1500 is no multiple of that, so a lost or swapped chunk
  // shows: with seed 1, byte 0 is 7 and byte 1500 is 171.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

TEST_F(VynctlTransferTest, PullAndPushMoveTheFileByteForByte) {
  const std::string original = pattern(4000, 1);  // three chunks
  writeFile("app.vyn", original);
  writeFile("pulled.vyn", "old");
  engine.start();

  Run r = run({"pull", "pulled.vyn"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Percentages are rounded down: 1500 of 4000 is 37.5 and shows as 37. Each line starts with a
  // carriage return, so it overwrites the one before, and only the last ends in a newline.
  EXPECT_EQ(r.err, "\rpull app.vyn: 1500 of 4000 bytes (37%)"
                   "\rpull app.vyn: 3000 of 4000 bytes (75%)"
                   "\rpull app.vyn: 4000 of 4000 bytes (100%)"
                   "\rpulled app.vyn: 4000 bytes into pulled.vyn\n");
  EXPECT_TRUE(sameBytes(readFile("pulled.vyn"), original));

  r = run({"pull", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameBytes(r.out, original));
  // With "-" the file itself goes to standard output, so the notice has to keep to the error
  // stream.
  EXPECT_EQ(r.err, "pulled app.vyn: 4000 bytes into standard output\n");

  // The end falls on a chunk's edge, so no short chunk marks it. The content has to be an
  // application the engine can load, or the push would be refused.
  const std::string replacement = testing_support::loadableApp(3000);  // exactly two chunks
  writeFile("new.vyn", replacement);
  r = run({"--json", "push", "new.vyn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"command\":\"push\",\"file\":\"new.vyn\",\"to\":\"app.vyn\",\"bytes\":3000}\n");
  EXPECT_EQ(r.err, "pushed new.vyn: 3000 bytes as app.vyn (vynctl invoke . restart runs it)\n");
  EXPECT_TRUE(sameBytes(readFile("app.vyn"), replacement));
  EXPECT_TRUE(sameBytes(readFile("app.bak"), original));

  // Without a name the target is app.vyn, which in this shared directory is also the file being
  // read, so the pull must not damage its source before all of it is sent.
  r = run({"--json", "pull"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"command\":\"pull\",\"file\":\"app.vyn\",\"to\":\"app.vyn\",\"bytes\":3000}\n");
  EXPECT_TRUE(sameBytes(readFile("app.vyn"), replacement)) << "pulled onto itself";
  EXPECT_EQ(files(), (std::vector<std::string>{"app.bak", "app.vyn", "new.vyn", "pulled.vyn"}))
      << "no temporary file is left";
}

TEST_F(VynctlTransferTest, AnEarlierSessionIsWaitedOutAndFailuresLeaveTheFilesAlone) {
  // A session whose last message is 1.8 s old blocks INIT for 0.2 s more.
  core::fileTrans.state = 1;
  core::fileTrans.lastActivity = SysUtil::ticks() - 1'800'000'000;
  engine.start();

  // No app.vyn exists yet, so after the wait the engine has nothing to open and the command ends
  // with its answer.
  Run r = run({"pull", "x.vyn"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("CAN_NOT_OPEN_FILE (114) to FILE_TRANS_INIT: the controller has no app.vyn"),
            std::string::npos)
      << r.err;

  writeFile("app.vyn", "{}");
  writeFile("keep.vyn", "kept");
  // Set before the pull starts and not cleared by it, so clearStop() has to follow before the next
  // command.
  vynctl::requestStop();
  r = run({"pull", "keep.vyn"});
  EXPECT_EQ(r.code, vynctl::EXIT_INTERRUPTED);
  EXPECT_NE(r.err.find("pull interrupted; keep.vyn is unchanged"), std::string::npos) << r.err;
  vynctl::clearStop();
  EXPECT_EQ(readFile("keep.vyn"), "kept");

  writeFile("empty.vyn", "");
  // An empty or missing file is a fault on vynctl's side, so the exit code is that of a local file
  // and not of an error reply.
  r = run({"push", "empty.vyn"});
  EXPECT_EQ(r.code, vynctl::EXIT_LOCAL_FILE);
  EXPECT_NE(r.err.find("empty.vyn is empty"), std::string::npos) << r.err;
  r = run({"push", "missing.vyn"});
  EXPECT_EQ(r.code, vynctl::EXIT_LOCAL_FILE);
  r = run({"pull", "no/such/dir.vyn"});
  EXPECT_EQ(r.code, vynctl::EXIT_LOCAL_FILE);
  EXPECT_NE(r.err.find("cannot write no/such/dir.vyn"), std::string::npos) << r.err;
  engine.stop();
  EXPECT_EQ(readFile("app.vyn"), "{}");
  // No temporary file and no app.bak: the failed pulls and pushes changed nothing on either side.
  EXPECT_EQ(files(), (std::vector<std::string>{"app.vyn", "empty.vyn", "keep.vyn"}));
}

// A file only the engine refuses (sent with --force, past vynctl's own
// check): vynctl asks the engine why and prints the reason; an older
// engine, which answers that query with INVALID_ACTION, leaves the usual
// message.
TEST_F(VynctlTransferTest, ARefusedPushPrintsTheEnginesReasonWhereTheEngineTellsIt) {
  writeFile("app.vyn", "kept");
  writeFile("bad.vyn", "not json\n");
  engine.start();
  Run r = run({"push", "--force", "bad.vyn"});
  EXPECT_EQ(r.code, vynctl::EXIT_ERROR_REPLY);
  EXPECT_NE(r.err.find("ILLEGAL_FILE (117) to FILE_TRANS_WRITE: the engine would not load the file as its "
                       "application: wrong value: no JSON at line 1"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; the controller's app.vyn is unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("its log says why"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("CANNOT_OPEN_FILE"), std::string::npos) << "no file failed to open: " << r.err;
  // The thread has to stop reading the device, because the test answers the next requests itself.
  engine.stop();
  EXPECT_EQ(readFile("app.vyn"), "kept");

  // The older engine is played by hand.
  auto older = std::async(std::launch::async, [&] { return run({"push", "--force", "bad.vyn"}); });
  // The push runs in another thread, since it waits for the replies that are sent from here.
  Bytes req;
  ASSERT_TRUE(device.nextRequest(req));
  ASSERT_EQ(req[1], core::MsgType::FILE_TRANS_INIT);
  // Each reply repeats req[2] of its request. The bytes 0, 0, 0, 9 match the 9 bytes of bad.vyn,
  // and 0x05DC is 1500, the chunk size seen in the pulls.
  device.send({1, 0x85, req[2], req[req.size() - 7], 0, 0, 0, 9, 0x05, 0xDC});
  ASSERT_TRUE(device.nextRequest(req));
  ASSERT_EQ(req[1], core::MsgType::FILE_TRANS_WRITE);
  // 117 is ILLEGAL_FILE, which makes vynctl ask for the reason next.
  device.send({1, 0xC6, req[2], 0, 117});
  ASSERT_TRUE(device.nextRequest(req));
  EXPECT_EQ(req, (Bytes{1, core::MsgType::COMPONENT_QUERY, req[2], 11})) << "the question why";
  device.send({1, 0xCB, req[2], 0, 24});  // INVALID_ACTION
  r = older.get();
  EXPECT_EQ(r.code, vynctl::EXIT_ERROR_REPLY);
  // Without a reason from the engine, the message falls back to the hint about its log.
  EXPECT_NE(r.err.find("ILLEGAL_FILE (117) to FILE_TRANS_WRITE: the engine would not load the file as its "
                       "application (its log says why); the controller's app.vyn is unchanged"),
            std::string::npos)
      << r.err;
}

}  // namespace
