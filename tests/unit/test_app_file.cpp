// The application file: saving and loading the tree, the kits and the
// links; the schema and tree checks; every reader message; corrupt files
// that must neither crash the loader nor be written over.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/CommLoss.h"
#include "comm/CommService.h"
#include "core/App.h"
#include "core/AppFileCheck.h"
#include "core/ConfigProps.h"
#include "core/Err.h"
#include "core/Flags.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/ModService.h"
#include "core/ModUtil.h"
#include "core/PlatformService.h"
#include "core/Service.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "core/VynParser.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"
#include "support/AllTypesComponent.h"
#include "support/Files.h"
#include "support/MemoryStreams.h"
#include "support/AppWorkDir.h"

namespace {

using testing_support::StringOut;

using testing_support::exists;
using testing_support::writeFile;
using testing_support::readFile;

using core::App;
using core::Component;
using core::Err;


// ---- hand-written files -------------------------------------------------------

const char kSysKit[] = R"({"checksum": 1193449747, "name": "core.sys"})";
// These are the last members of the root object without its closing brace, which appFile adds, so
// a test can pass a shorter or altered tail. Product and vendor here are the ones the loader
// accepts: another product or vendor is refused with INVALID_SCHEMA, while a missing one is
// replaced and logged.
const char kTail[] = R"("version": "0.1", "product": "Lumo 40", "vendor": "Corvane")";

// One component entry.
std::string comp(int id, const char* name, const char* type = "Folder", const std::string& children = "",
                 const std::string& props = "", const char* kit = "core.sys") {
  // `children` and `props` are spliced in as raw JSON, several entries separated by commas, and
  // nothing is escaped or checked. That lets a caller nest one comp() in another, or plant a
  // broken entry such as "7" to provoke a reader message.
  return std::string(R"({"children": [)") + children + R"(], "props": [)" + props + R"(], "id": )" +
         std::to_string(id) + R"(, "name": ")" + name + R"(", "type": {"kitName": ")" + kit +
         R"(", "name": ")" + type + R"("}})";
}

// A whole file: the App holding `children`, then the kits, links and tail.
std::string appFile(const std::string& children, const std::string& links = "",
                    const std::string& tail = kTail, const std::string& kits = kSysKit) {
  // The App gets id 0, and the kits come before the links as in the members' order here.
  // appFile(comp(1, "A"), link("1.meta", "0.meta")) thus gives an App with one Folder whose meta
  // slot feeds the App's own.
  return R"({"comps": [)" + comp(0, "App", "App", children) + R"(], "kits": [)" + kits + R"(], "links": [)" +
         links + "], " + tail + "}";
}

// An end is written as component id, a dot and the slot name, so link("3.in1", "12.out") runs from
// slot in1 of component 3 to slot out of component 12. Neither end has to exist for the text to be
// built.
std::string link(const char* from, const char* to) {
  return std::string(R"({"from": ")") + from + R"(", "to": ")" + to + R"("})";
}

// Each test runs in a fresh working directory (AppWorkDir).
class AppFileTest : public testing_support::AppWorkDir {
 protected:
  // A refused add shows as a null component, not as a null pointer. EXPECT lets the test run on
  // with that component, so the failure message carries the name to tell which add went wrong.
  Component& add(Component& parent, const char* name, const core::Type& t) {
    Component& c = app.add(parent, name, t);
    EXPECT_FALSE(c.isNull()) << name;
    return c;
  }

  // Writes `text` as app.vyn into an emptied App and loads it.
  int loadText(const std::string& text) {
    // The table is emptied first because ids left from an earlier load would count as duplicates
    // of the new ones. Clearing the log makes logged() and appLines() speak of this load alone.
    // The result is load()'s code, 0 for success.
    writeFile("app.vyn", text);
    app.cleanupApp();
    fake.clearLog();
    return app.load();
  }

  // The App-log lines so far, without their prefix up to "[App] ".
  std::vector<std::string> appLines() const {
    // The search text "][App] " is 7 characters long, so substr(at + 7) starts right at the
    // message: a line ending in "][App] saved 90 bytes" becomes "saved 90 bytes". Lines of other
    // logs lack the marker and are skipped.
    std::vector<std::string> out;
    for (const auto& e : fake.logEntries()) {
      const size_t at = e.text.find("][App] ");
      if (at != std::string::npos) out.push_back(e.text.substr(at + 7));
    }
    return out;
  }
  // The whole message must match, not a part of it, so a test also notices when text is added to
  // the end of a line.
  bool logged(const std::string& line) const {
    for (const auto& l : appLines()) {
      if (l == line) return true;
    }
    return false;
  }

};

// ---- saving and loading ---------------------------------------------------

TEST_F(AppFileTest, TreeOfFoldersAndServicesRoundTripsByteForByte) {
  Component& service = add(app, "Service", core::Folder::TYPE);
  add(service, "PlatformService", core::PlatformService::TYPE);
  Component& comm = add(service, "CommService", core::CommService::TYPE);
  add(service, "ModService", core::ModService::TYPE);
  Component& plant = add(app, "Plant", core::Folder::TYPE);
  Component& ahu = add(plant, "AHU-1", core::Folder::TYPE);
  auto& loss = static_cast<core::CommLoss&>(add(ahu, "Loss", core::CommLoss::TYPE));
  app.setScanPeriod(100);
  // The quotes and the backslash must be escaped on writing and unescaped on reading, or the name
  // comes back changed.
  app.setAppName("Plant \"North\"\\1");
  service.setInt(Component::SLOT_META, 184621568);
  // A negative value checks that the sign survives the trip through the text.
  ahu.setInt(Component::SLOT_META, -5);
  loss.setCommLossDelay(7);
  static_cast<core::CommService&>(comm).setLogLevel(3);
  ASSERT_NE(app.addLink(plant, Component::SLOT_META, ahu, Component::SLOT_META), nullptr);
  ASSERT_NE(app.addLink(ahu, Component::SLOT_META, loss, Component::SLOT_META), nullptr);
  // Source and target are the same component, from slot 0 to slot 1, so the link can be made on
  // loading only if one component may stand at both ends.
  ASSERT_NE(app.addLink(loss, Component::SLOT_META, loss, Component::SLOT_EXE_PARAM), nullptr);

  // The ids are copied now because cleanupApp() below empties the table. After the load the
  // components are looked up afresh, not reached through the references taken above.
  const uint16_t ahuId = ahu.id;
  const uint16_t lossId = loss.id;
  app.save();
  const std::string first = readFile("app.vyn");
  // "<missing>" is the text readFile is expected to give for a file that is not there, so this
  // stops the test if save() wrote nothing.
  ASSERT_NE(first, "<missing>");
  // A save goes through app.tmp before app.vyn is replaced. A successful one must leave no
  // temporary file behind.
  EXPECT_FALSE(exists("app.tmp"));
  EXPECT_FALSE(exists("app.bak")) << "nothing to back up on the first save";
  EXPECT_TRUE(logged("saved " + std::to_string(first.size()) + " bytes"));
  EXPECT_NE(first.find("\"kitName\": \"core.comm\""), std::string::npos);

  // Emptying the App first proves that what is found below comes from the file and not from the
  // tree built above.
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  // The tree, its order and the values are back.
  EXPECT_STREQ(app.findComponent("Service/PlatformService").name, "PlatformService");
  Component& ahu2 = app.findComponent("Plant/AHU-1");
  ASSERT_FALSE(ahu2.isNull());
  EXPECT_EQ(ahu2.id, ahuId);
  EXPECT_EQ(app.findComponent("Plant/AHU-1/Loss").id, lossId);
  EXPECT_EQ(ahu2.getInt(Component::SLOT_META), -5);
  EXPECT_EQ(app.getScanPeriod(), 100);
  EXPECT_STREQ(reinterpret_cast<const char*>(app.getBuf(App::SLOT_APP_NAME)->data), "Plant \"North\"\\1");
  EXPECT_STREQ(reinterpret_cast<const char*>(app.getBuf(App::SLOT_FRAMEWORK_VERSION)->data), "0.0.26");
  std::vector<std::string> children;
  // Children form a chain of ids: the parent holds the first, each child the next, and lookup()
  // gives nullptr for the id that ends the chain. The walk therefore yields the order in which the
  // children were linked, which must be the order they were added in.
  for (Component* c = app.lookup(app.firstChildId); c != nullptr; c = app.lookup(c->nextSiblingId)) {
    children.emplace_back(c->name);
  }
  EXPECT_EQ(children, (std::vector<std::string>{"Service", "Plant"}));
  int services = 0;
  // Services hang in a chain of their own beside the tree, which loading has to rebuild. The three
  // are PlatformService, CommService and ModService; the folder named "Service" is not one of
  // them.
  for (core::Service* s = app.services(); s != nullptr; s = s->nextService) ++services;
  EXPECT_EQ(services, 3);
  Component& loss2 = app.findComponent("Plant/AHU-1/Loss");
  // The arguments are source id, source slot, target id, target slot. Slot 0 is meta, so this is
  // the link from AHU-1 to Loss made before the save.
  EXPECT_NE(app.lookupLink(ahu2.id, 0, loss2.id, 0), nullptr);
  // The mark sits on the target slot of a link. It has to be set again by loading, since it is
  // what tells that the slot is already taken.
  EXPECT_NE(loss2.flags.mark(0) & core::MARK_LINKED, 0);
  EXPECT_NE(app.lookupLink(loss2.id, 0, loss2.id, 1), nullptr) << "a self-link";
  EXPECT_FALSE(app.modsPending) << "loading is not a change";

  // Nothing changed since the load, so this save writes the same text again and moves the former
  // file to app.bak. Both files then hold `first`.
  app.save();
  EXPECT_EQ(readFile("app.vyn"), first) << "save, load, save gives the same text";
  EXPECT_EQ(readFile("app.bak"), first) << "the first save is kept as the backup";
  // Now the two files part. The backup takes the file as it stood before this save, which still
  // equals `first`, and app.vyn gets the 99.
  ahu2.setInt(Component::SLOT_META, 99);
  app.save();
  EXPECT_EQ(readFile("app.bak"), first);
  EXPECT_NE(readFile("app.vyn"), first);
}

TEST_F(AppFileTest, DoublePropertiesTakeTheirFileFormsAndReadBack) {
  // No registered type has a double property yet: the test component sits
  // in the table for saveApp and its records are applied back by hand.
  auto* c = static_cast<testing_support::AllTypesComponent*>(
      testing_support::ALL_TYPES_TYPE.addComponentInstance());
  // The component goes into the table at id 5 by hand, and the next line makes it the App's first
  // child. Without that second step saveApp would not reach it, as it walks the tree from
  // firstChildId.
  ASSERT_TRUE(app.insertAt(c, 5));
  app.firstChildId = 5;
  const core::Slot& d = testing_support::allTypesSlot(testing_support::AllTypesSlots::D);
  // Each row gives the value set, the text expected in the file, the kind the parser assigns to
  // that text and the value loaded back. 50.0 is written as "50" and so parses as an int, yet must
  // still load into a double slot. NaN has no JSON form, is written as null and comes back as 0.0.
  const struct {
    double value;
    const char* text;
    int kind;
    double loaded;
  } cases[] = {
      {0.00001, "1e-05", core::PROP_DOUBLE, 0.00001},
      {2.5, "2.5", core::PROP_DOUBLE, 2.5},
      {50.0, "50", core::PROP_INT, 50.0},
      {std::nan(""), "null", core::PROP_INT, 0.0},
      {-0.1, "-0.1", core::PROP_DOUBLE, -0.1},
  };
  for (const auto& k : cases) {
    c->setDouble(d, k.value);
    StringOut out;
    ASSERT_EQ(app.saveApp(out), 0);
    // The pattern runs on to the line end, so "2.5" cannot match the beginning of a longer number
    // such as 2.51.
    const std::string want = std::string("\"name\": \"d\",\n\t\t\t\t\t\t\t\"value\": ") + k.text + "\n";
    EXPECT_NE(out.text.find(want), std::string::npos) << k.text << "\n" << out.text;

    core::VynParser parser;
    // The parser takes a mutable buffer, so the comparison with the text is made before this call.
    ASSERT_TRUE(parser.loadVynFromBuffer(out.text.data()));
    ASSERT_NE(parser.comps->children, nullptr);
    const core::ConfigProps* p = parser.comps->children->props;
    while (p != nullptr && std::strcmp(p->name, "d") != 0) p = p->next;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, k.kind) << k.text;
    // A fresh instance is used so that the value read below comes from loadProp and not from the
    // setDouble on `c`.
    auto fresh = std::unique_ptr<Component>(testing_support::ALL_TYPES_TYPE.addComponentInstance());
    fresh->loadProp(p, d);
    // An exact comparison is right here because the short decimal text of each value reads back to
    // the same double. The NaN row compares with 0.0; NaN itself would not equal anything.
    EXPECT_EQ(fresh->getDouble(d), k.loaded) << k.text;
  }
}

TEST_F(AppFileTest, NamesAreCutAndUnknownPropertiesAndLinkSlotsStillLoad) {
  // Forty characters are more than a component name holds. The check below expects the first 31,
  // and the load itself must not fail over it.
  const std::string longName(40, 'n');
  const std::string text = appFile(
      comp(1, longName.c_str(), "Folder", "", R"({"name": "noSuchSlot", "value": 3}, {"name": "meta", "value": 4})") +
          "," + comp(2, "B"),
      link("1.meta", "2.noSuchSlot"));
  ASSERT_EQ(loadText(text), 0);
  Component* a = app.lookup(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->name), longName.substr(0, 31));
  // The unknown property stands before meta in the file, so this value also shows that loading
  // goes on with the next property after one it cannot place.
  EXPECT_EQ(a->getInt(Component::SLOT_META), 4);
  EXPECT_NE(app.lookup(2)->linksIn, nullptr) << "a link to an unknown slot is kept";
}

TEST_F(AppFileTest, MissingProductAndVendorAreReplacedWithTheirLogLines) {
  // The tail still carries the version because that member is required: a text without it fails to
  // parse, whereas these two are filled in and the load succeeds.
  ASSERT_EQ(loadText(appFile(comp(1, "A"), "", R"("version": "0.1")")), 0);
  EXPECT_TRUE(logged("error parsing product, set to Lumo 40"));
  EXPECT_TRUE(logged("error parsing vendor, set to Corvane"));
}

TEST_F(AppFileTest, LinkEndsNameComponentAndSlot) {
  // The tree holds component 3 but no component 12. The parser accepts the link all the same,
  // since whether an end exists is decided later, when the links are made in the App.
  std::string text = appFile(comp(3, "C"), link("3.in1", "12.out"));
  core::VynParser parser;
  ASSERT_TRUE(parser.loadVynFromBuffer(text.data()));
  ASSERT_NE(parser.links, nullptr);
  EXPECT_EQ(parser.links->fromId, 3);
  EXPECT_STREQ(parser.links->fromSlot, "in1");
  EXPECT_EQ(parser.links->toId, 12);
  EXPECT_STREQ(parser.links->toSlot, "out");
  // The highest id is taken from the component entries. The 12 named by the link does not count.
  EXPECT_EQ(parser.maxCompId, 3);
  // The number before the dot goes into the upper 16 bits and the one after it into the lower 16,
  // so "0.1" is 0 * 65536 + 1 = 1. In the other direction, 0x00020003 below becomes "2.3".
  EXPECT_EQ(parser.getVersion(), 1u);
  parser.setVersion(0x00020003);
  EXPECT_STREQ(parser.version, "2.3");
}

// ---- refusals ---------------------------------------------------------------

struct Refusal {
  // Names the row in the failure trace, as the rows share one loop.
  const char* what;
  std::string text;
  // The code load() must return for the text, compared exactly so that one kind of refusal cannot
  // pass for another.
  int rc;
  const char* line;  // an App-log line that must be written, or nullptr
};

// The rows run one after another on the same App, so a refused load that left components, links or
// marks behind would disturb the rows after it. The good file loaded at the end checks the same
// thing once more.
TEST_F(AppFileTest, SchemaAndTreeRefusalsReturnTheirCodes) {
  // One kit before the loop and 16 added inside it make 17 entries, one more than the 16 allowed.
  // All are the same valid kit, so the count is the sole fault.
  const std::string sixteen = [] {
    std::string k = kSysKit;
    for (int i = 0; i < 16; ++i) k += std::string(",") + kSysKit;
    return k;
  }();
  const std::string commKit = R"({"checksum": 3653002957, "name": "core.comm"})";
  // Similar faults have different codes. A kit unknown in the kits list is INVALID_SCHEMA, but one
  // named by a component's type is INVALID_KIT_ID. "int" is a known type that cannot be made into
  // a component, hence CANNOT_MALLOC and not INVALID_TYPE_ID. An id of 70000 lies above 65535, the
  // largest 16-bit value. A slot takes one incoming link, so a second into 3.meta is refused even
  // from another source.
  const Refusal cases[] = {
      {"version 0.2", appFile(comp(1, "A"), "", R"("version": "0.2", "product": "Lumo 40", "vendor": "Corvane")"),
       Err::INVALID_VERSION, nullptr},
      {"version without '.'", appFile(comp(1, "A"), "", R"("version": "1", "product": "Lumo 40", "vendor": "Corvane")"),
       Err::INVALID_VERSION, nullptr},
      {"product", appFile(comp(1, "A"), "", R"("version": "0.1", "product": "Lumo 41", "vendor": "Corvane")"),
       Err::INVALID_SCHEMA, "Schema mismatch: product name is Lumo 41"},
      {"vendor", appFile(comp(1, "A"), "", R"("version": "0.1", "product": "Lumo 40", "vendor": "Other")"),
       Err::INVALID_SCHEMA, "Schema mismatch: vendor name is Other"},
      {"17 kits", appFile(comp(1, "A"), "", kTail, sixteen), Err::INVALID_SCHEMA,
       "Schema mismatch (num kits): 17 > 16"},
      {"unknown kit", appFile(comp(1, "A"), "", kTail, R"({"checksum": 1, "name": "no.kit"})"), Err::INVALID_SCHEMA,
       "Schema mismatch no.kit"},
      {"negative id", appFile(comp(-1, "A")), Err::UNEXPECTED_EOF, nullptr},
      {"unknown kit of a type", appFile(comp(1, "A", "Folder", "", "", "no.kit")), Err::INVALID_KIT_ID, nullptr},
      {"unknown type", appFile(comp(1, "A", "NoType")), Err::INVALID_TYPE_ID, nullptr},
      {"value type", appFile(comp(1, "A", "int")), Err::CANNOT_MALLOC, nullptr},
      {"App id 0 nested", appFile(comp(1, "A", "Folder", comp(0, "App", "App"))), Err::SUPPORT_ONE_APP, nullptr},
      {"App id 4 nested", appFile(comp(1, "A", "Folder", comp(4, "X", "App"))), Err::SUPPORT_ONE_APP, nullptr},
      {"second App at the root",
       R"({"comps": [)" + comp(0, "App", "App") + "," + comp(0, "App", "App") +
           R"(], "kits": [], "links": [], )" + kTail + "}",
       Err::SUPPORT_ONE_APP, nullptr},
      {"Folder with id 0", appFile(comp(1, "A", "Folder", comp(0, "Z"))), Err::CANNOT_INSERT, nullptr},
      {"a component beside the App",
       R"({"comps": [)" + comp(0, "App", "App") + "," + comp(5, "Stray") + R"(], "kits": [], "links": [], )" +
           kTail + "}",
       Err::CANNOT_INSERT, nullptr},
      {"duplicate id", appFile(comp(1, "A") + "," + comp(1, "B")), Err::CANNOT_INSERT, nullptr},
      {"duplicate id in a subtree", appFile(comp(1, "A", "Folder", comp(2, "X")) + "," + comp(2, "B")),
       Err::CANNOT_INSERT, nullptr},
      {"id beyond 16 bits", appFile(comp(70000, "A")), Err::CANNOT_INSERT, nullptr},
      {"link into a linked slot", appFile(comp(1, "A") + "," + comp(2, "B") + "," + comp(3, "C"),
                                          link("1.meta", "3.meta") + "," + link("2.meta", "3.meta")),
       Err::CANNOT_LOAD_LINK, nullptr},
      {"same link twice", appFile(comp(1, "A") + "," + comp(2, "B"),
                                  link("1.meta", "2.meta") + "," + link("1.meta", "2.meta")),
       Err::CANNOT_LOAD_LINK, nullptr},
      {"link from a missing component", appFile(comp(1, "A"), link("9.meta", "1.meta")), Err::CANNOT_LOAD_LINK,
       nullptr},
      {"link to a missing component", appFile(comp(1, "A"), link("1.meta", "9.meta")), Err::CANNOT_LOAD_LINK,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(loadText(c.text), c.rc);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line));
    }
    // trackCov is shared by the whole process, not kept per App. If an early return on failure
    // left it off, later changes in this and other tests would go unnoticed.
    EXPECT_TRUE(core::Flags::trackCov) << "change tracking is back on after a failed load";
    EXPECT_FALSE(app.loading);
    // A refused file stays as it was, so that it can still be inspected or repaired.
    EXPECT_EQ(readFile("app.vyn"), c.text);
  }
  // Loading a good file again after the failures works from a clean table.
  EXPECT_EQ(loadText(appFile(comp(1, "A") + "," + comp(2, "B", "CommLoss", "", "", "core.comm"), "",
                             kTail, std::string(kSysKit) + "," + commKit)),
            0);
}

// Regression: a commanded level written as (0, false) was left out of the
// saved file and came back null after a restart, so the point fell to a
// lower level. Through the real file, beside a null input and a true one.
TEST_F(AppFileTest, AStatusInputWrittenAsZeroComesBackAfterASaveAndALoad) {
  // The type is found by its kit and name at run time, and the slots below by theirs, so the test
  // needs no header for the class.
  const core::Type& t = core::Sys::findType("control.points::BooleanWritable");
  ASSERT_FALSE(t.isNull());
  Component& point = add(app, "P", t);
  const core::Slot& in12 = t.findSlot("in12");
  const core::Slot& in14 = t.findSlot("in14");
  // Status 0 with value false is all zeros but still a real commanded value. It differs from the
  // null default, so it must be written out like {0, true}.
  point.setStatusBool(in12, {0, false});
  point.setStatusBool(in14, {0, true});
  ASSERT_TRUE(app.save());
  // Stands in for the restart: the point exists afterwards only if the file brings it back.
  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  const Component& loaded = app.findComponent("P");
  ASSERT_FALSE(loaded.isNull());
  EXPECT_TRUE(loaded.getStatusBool(in12) == (core::status_bool_t{0, false}));
  EXPECT_TRUE(loaded.getStatusBool(in14) == (core::status_bool_t{0, true}));
  // in13 was not written, so it must load as null. This guards the other side: zero is kept, but
  // an untouched input must not turn into a commanded false.
  EXPECT_TRUE(loaded.getStatusBool(t.findSlot("in13")) == core::Status::DEFAULT_NULL_BOOL_STATUS);
}

// Regression: a second service of a type an application holds once made
// the whole file fail to load, and the default application ran instead.
// It loads beside the first, with a line; only a second App is refused.
TEST_F(AppFileTest, ASecondServiceOfAOneOnlyTypeLoadsWithALine) {
  const struct {
    const char* kit;
    const char* type;
  } types[] = {{"core.sys", "ModService"},      {"core.sys", "PlatformService"}, {"core.comm", "CommService"},
               {"control.timing", "CurrentTime"}, {"corvane.xelo", "XeloService"}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    // The common end of the warning. The component it names differs between the two layouts and is
    // put in front below.
    const std::string line = std::string(" is a second ") + t.kit + "::" + t.type + ": an application should hold only one";
    // The second service is tried beside the first and inside it, because the order in which
    // components are made differs. In both layouts it has id 3, so the checks below can use the
    // same ids.
    for (bool nested : {false, true}) {
      const std::string second = comp(3, "Second", t.type, "", "", t.kit);
      const std::string text =
          nested ? appFile(comp(1, "First", t.type, second, "", t.kit) + "," + comp(2, "F"))
                 : appFile(comp(1, "First", t.type, "", "", t.kit) + "," + comp(2, "F") + "," + second);
      ASSERT_EQ(loadText(text), 0) << text;
      // The App, First, F and Second: nothing was dropped to get around the second service.
      EXPECT_EQ(app.getComponentCount(), 4);
      EXPECT_FALSE(app.findComponent(nested ? "First/Second" : "Second").isNull());
      EXPECT_EQ(app.lookupRef(1).type(), app.lookupRef(3).type());
      // A child is made before its parent: nested, the outer one comes second.
      EXPECT_TRUE(logged(std::string(nested ? "component 1 \"First\"" : "component 3 \"Second\"") + line));
      // The loader is more lenient than app.add(), which still answers with a null component for a
      // type already held.
      EXPECT_TRUE(app.add(app, "Third", app.lookupRef(1).type()).isNull()) << "a host still cannot add one";
    }
  }
}

// The App object is reused by every run: a link into one of its slots must
// load again after the table was cleaned up.
TEST_F(AppFileTest, LinkIntoTheAppLoadsAgainInTheNextRun) {
  // Id 0 is the App itself. Unlike the other components it outlives cleanupApp(), so marks on its
  // slots have to be cleared explicitly.
  const std::string text = appFile(comp(1, "A"), link("1.meta", "0.meta"));
  ASSERT_EQ(loadText(text), 0);
  EXPECT_NE(app.flags.mark(0) & core::MARK_LINKED, 0);
  // loadText empties the App before loading. Were the linked mark of the first run still set, the
  // same link would be taken for a second one into the slot and refused with CANNOT_LOAD_LINK.
  ASSERT_EQ(loadText(text), 0);
  app.cleanupApp();
  // This file has no links, so a mark found on the App afterwards could only be left over from the
  // run before.
  ASSERT_EQ(loadText(appFile(comp(1, "A"))), 0);
  EXPECT_EQ(app.flags.mark(0) & core::MARK_LINKED, 0) << "no link into the App any more";
}

TEST_F(AppFileTest, KitChecksumMismatchOnlyWarns) {
  const std::string text =
      appFile(comp(1, "A"), "", kTail, R"({"checksum": 305419896, "name": "core.sys"})");
  ASSERT_EQ(loadText(text), 0);
  // The line shows both sums in hexadecimal: 305419896 from the file is 0x12345678, and 0x47229913
  // is 1193449747, the checksum kSysKit gives for the same kit.
  EXPECT_TRUE(logged("Schema mismatch for core.sys : app file checksum 0x12345678 != kits[] chksum 0x47229913"));
  EXPECT_NE(app.lookup(1), nullptr);
}

// One row per reader message: each ends the parse with CANNOT_OPEN_FILE.
TEST_F(AppFileTest, EveryReaderFailureIsLoggedAndRefused) {
  // A sound entry for the rows whose fault lies in the kits or links, so that the reader has
  // nothing to object to before it gets there.
  const std::string a = comp(1, "A");
  // This entry and those below are written out because comp() puts in every member. Each leaves
  // out one member, or in strId gives the id as text, and is otherwise complete, so the message
  // can be put down to that member.
  const char noChildren[] = R"({"props": [], "id": 1, "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})";
  const char noProps[] = R"({"children": [], "id": 1, "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})";
  const char noId[] = R"({"children": [], "props": [], "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})";
  const char strId[] =
      R"({"children": [], "props": [], "id": "1", "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})";
  const char noName[] = R"({"children": [], "props": [], "id": 1, "type": {"kitName": "core.sys", "name": "Folder"}})";
  const char noType[] = R"({"children": [], "props": [], "id": 1, "name": "A"})";
  const char noKitName[] = R"({"children": [], "props": [], "id": 1, "name": "A", "type": {"name": "Folder"}})";
  const char noTypeName[] = R"({"children": [], "props": [], "id": 1, "name": "A", "type": {"kitName": "core.sys"}})";
  // The members besides "comps", for rows that leave it out or give a faulty one.
  const std::string tailOnly = std::string(R"("kits": [], "links": [], )") + kTail;
  // Lines and columns count from 1 and point at the character where reading failed. The first text
  // has 11 characters, so the missing value is reported at column 12. On the third line of the
  // next one, four spaces, a brace, the quoted key and a space take 10 columns, so the 1 standing
  // where a colon belongs is at column 11.
  const Refusal cases[] = {
      {"not JSON", "{\"comps\": [", Err::CANNOT_OPEN_FILE, "wrong value: no JSON at line 1, column 12: Invalid value."},
      {"not JSON on its third line", "{\n  \"comps\": [\n    {\"id\" 1}]}", Err::CANNOT_OPEN_FILE,
       "wrong value: no JSON at line 3, column 11: Missing a colon after a name of object member."},
      {"no comps", "{" + tailOnly + "}", Err::CANNOT_OPEN_FILE, "comps: parser wrongly"},
      {"root is an array", "[1, 2]", Err::CANNOT_OPEN_FILE, "comps: parser wrongly"},
      {"no kits", R"({"comps": [], "links": [], )" + std::string(kTail) + "}", Err::CANNOT_OPEN_FILE,
       "kits: parser wrongly"},
      {"no links", R"({"comps": [], "kits": [], )" + std::string(kTail) + "}", Err::CANNOT_OPEN_FILE,
       "links: parser wrongly"},
      {"no version", R"({"comps": [], "kits": [], "links": []})", Err::CANNOT_OPEN_FILE, "version: parser wrongly"},
      {"root item", R"({"comps": [7], )" + tailOnly + "}", Err::CANNOT_OPEN_FILE, "comp item: parser wrongly"},
      {"child item", appFile("7"), Err::CANNOT_OPEN_FILE, "child item parsing failure"},
      {"no children", appFile(noChildren), Err::CANNOT_OPEN_FILE, "comps child: parser wrongly"},
      {"no props", appFile(noProps), Err::CANNOT_OPEN_FILE, "comps config: parser wrongly"},
      {"no id", appFile(noId), Err::CANNOT_OPEN_FILE, "comps id: parser wrongly"},
      {"id is text", appFile(strId), Err::CANNOT_OPEN_FILE, "comps id: parser wrongly"},
      {"no name", appFile(noName), Err::CANNOT_OPEN_FILE, "comps name: parser wrongly"},
      {"no type", appFile(noType), Err::CANNOT_OPEN_FILE, "comps type: parser wrongly"},
      {"no kit name", appFile(noKitName), Err::CANNOT_OPEN_FILE, "comps type: kit name parser wrongly"},
      {"no type name", appFile(noTypeName), Err::CANNOT_OPEN_FILE, "comps type: name parser wrongly"},
      {"property without name", appFile(comp(1, "A", "Folder", "", R"({"value": 1})")), Err::CANNOT_OPEN_FILE,
       "comps config: name parser wrongly"},
      {"property without value", appFile(comp(1, "A", "Folder", "", R"({"name": "meta"})")),
       Err::CANNOT_OPEN_FILE, "comps config: value parser wrongly"},
      {"kit item", appFile(a, "", kTail, "3"), Err::CANNOT_OPEN_FILE, "kit item: parser wrongly"},
      {"kit without checksum", appFile(a, "", kTail, R"({"name": "core.sys"})"), Err::CANNOT_OPEN_FILE,
       "kit checksum: parser wrongly"},
      {"kit without name", appFile(a, "", kTail, R"({"checksum": 1})"), Err::CANNOT_OPEN_FILE,
       "kit name: parser wrongly"},
      {"link item", appFile(a, "[]"), Err::CANNOT_OPEN_FILE, "link item: parser wrongly"},
      {"link without from", appFile(a, R"({"to": "1.meta"})"), Err::CANNOT_OPEN_FILE, "link from: parser wrongly"},
      {"from 3in1", appFile(a, link("3in1", "1.meta")), Err::CANNOT_OPEN_FILE, "link from: wrong format"},
      {"link without to", appFile(a, R"({"from": "1.meta"})"), Err::CANNOT_OPEN_FILE, "link to: parser wrongly"},
      {"to 3in1", appFile(a, link("1.meta", "3in1")), Err::CANNOT_OPEN_FILE, "link to: wrong format"},
      {"wrong file name", "", Err::INVALID_APP_FILE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This row is about the name, not the text: load() refuses a file name that does not suit
    // before the contents matter. The right name is set again at once, because the checks after
    // the loop rely on it.
    if (c.rc == Err::INVALID_APP_FILE) {
      app.setFileName("app.json");
      EXPECT_EQ(app.load(), c.rc);
      app.setFileName("app.vyn");
      continue;
    }
    EXPECT_EQ(loadText(c.text), c.rc);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line));
    }
    EXPECT_EQ(readFile("app.vyn"), c.text);
  }
  std::remove("app.vyn");
  // The file name is app.vyn again here, so the code stems from the absent file and not from its
  // name.
  EXPECT_EQ(app.load(), Err::CANNOT_OPEN_FILE) << "a missing file";
  EXPECT_FALSE(core::VynParser().loadVynFromBuffer(nullptr));
}

// Every truncation of a good file and a set of malformed texts: the
// loader refuses each with a code, never crashes, and never writes a file.
TEST_F(AppFileTest, CorruptFilesAreRefusedAndLeftAsTheyAre) {
  Component& f = add(app, "F", core::Folder::TYPE);
  add(f, "CommService", core::CommService::TYPE);
  add(app, "G", core::Folder::TYPE);
  app.addLink(f, Component::SLOT_META, app.findComponent("G"), Component::SLOT_META);
  app.save();
  const std::string good = readFile("app.vyn");
  // The texts below cut and split `good` at byte 100 and take two bytes off its end, so it must be
  // long enough for that.
  ASSERT_GT(good.size(), 200u);
  // Removed so that the check after the loop can tell whether a failed load wrote a backup.
  // Removing a file that does not exist is no error here.
  std::filesystem::remove("app.bak");

  std::vector<std::string> texts;
  // Cuts at 0, 7, 14 and so on, starting with the empty text. The bound leaves out the cut that
  // drops just the last byte, since a text without its final line end could still be whole.
  for (size_t len = 0; len + 1 < good.size(); len += 7) texts.push_back(good.substr(0, len));
  texts.push_back(good.substr(0, good.size() - 2));  // the closing brace gone
  // The length is passed because a string built from the bare literal would end at the zero byte
  // and come out empty. This text has the byte in front, the next one in the middle.
  texts.push_back(std::string("\0", 1) + good);
  texts.push_back(good.substr(0, 100) + std::string("\0", 1) + good.substr(100));
  // A hundred thousand open brackets test the nesting depth. A reader that called itself for each
  // level without a limit could run out of stack here.
  texts.push_back(std::string(100000, '['));
  texts.push_back(std::string(100000, '{'));
  texts.push_back(good + "}");
  texts.push_back("\xEF\xBB\xBF" + good);  // a byte-order mark is no JSON
  // 1e999 is correct JSON grammar but too large for a double.
  texts.push_back(R"({"comps": [{"children": [1e999]}]})");
  // The keys are present but hold the wrong kinds of value, so a reader that checked just their
  // presence would go on to treat text and numbers as lists.
  texts.push_back(R"({"comps": "x", "kits": 5, "links": null, "version": 1})");
  texts.push_back("null");
  texts.push_back("\"app\"");
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const int rc = loadText(texts[i]);
    EXPECT_NE(rc, 0);
    // Compares every byte, including the zero bytes, so even a partial rewrite of the file would
    // show.
    EXPECT_EQ(readFile("app.vyn"), texts[i]);
  }
  EXPECT_FALSE(exists("app.tmp"));
  EXPECT_FALSE(exists("app.bak"));
  EXPECT_FALSE(exists("mod.vyn"));
  // Follows dozens of failed loads on the same App, so it also shows that none of them left
  // something behind that blocks a good file.
  EXPECT_EQ(loadText(good), 0) << "the untruncated file still loads";
}

TEST_F(AppFileTest, FailedSaveLeavesTheFilesAndTheMarks) {
  Component& f = add(app, "F", core::Folder::TYPE);
  app.save();
  const std::string saved = readFile("app.vyn");
  f.setInt(Component::SLOT_META, 42);
  ASSERT_TRUE(app.modsPending);
  // A directory cannot be opened for writing by any user. Taking away write permission would not
  // do, because root is not stopped by it.
  ASSERT_EQ(mkdir("app.tmp", 0777), 0);  // "app.tmp" cannot be opened for writing
  app.save();
  EXPECT_EQ(readFile("app.vyn"), saved);
  // The save failed before the point where the old file is kept, so no backup may have appeared.
  EXPECT_FALSE(exists("app.bak"));
  EXPECT_TRUE(app.modsPending);
  EXPECT_NE(f.flags.mark(0) & core::MARK_MODIFIED, 0) << "the change still counts as a mod";
  // Clears the way for the later saves, which need to create app.tmp as a file.
  ASSERT_EQ(rmdir("app.tmp"), 0);
  // A full disk: nothing reaches "app.vyn".
  fake.clearLog();
  {
    // The block limits the fault to this one save; the retry after it has to succeed.
    testing_support::FullDisk full;
    EXPECT_FALSE(app.save());
  }
  // The failure is noticed when the temporary file is flushed to disk, before it takes the place
  // of app.vyn. Skipping that check would let a cut file replace a good one.
  EXPECT_TRUE(logged("save failed: fsync 'app.tmp': File too large"));
  EXPECT_EQ(readFile("app.vyn"), saved);
  EXPECT_FALSE(exists("app.bak"));
  EXPECT_TRUE(app.modsPending);
  // The failed saves kept modsPending and the mark on the slot, so the change to 42 is still
  // known. Both are cleared only now that the file is written, and the version from before becomes
  // the backup.
  EXPECT_TRUE(app.save());
  EXPECT_FALSE(app.modsPending);
  EXPECT_EQ(f.flags.mark(0) & core::MARK_MODIFIED, 0);
  EXPECT_EQ(readFile("app.bak"), saved);
}

// The POSIX store, without hard links: a store on which the backup can
// only be made by renaming.
class NoLinkStore final : public core::FileStore {
 public:
  // This method and the ones after it pass the call on to core::sysfs unchanged, so the files are
  // real and keepBackup works on the same directory as with the normal store.
  int size(core::File& f) override { return core::sysfs.size(f); }
  bool open(core::File& f, const char* mode) override { return core::sysfs.open(f, mode); }
  bool flush(core::File& f) override { return core::sysfs.flush(f); }
  bool close(core::File& f) override { return core::sysfs.close(f); }
  int tell(core::File& f) override { return core::sysfs.tell(f); }
  bool seek(core::File& f, int pos) override { return core::sysfs.seek(f, pos); }
  bool removeFile(core::File& f) override { return core::sysfs.removeFile(f); }
  int read(core::File& f) override { return core::sysfs.read(f); }
  int readBytes(core::File& f, unsigned char* b, int off, int len) override {
    return core::sysfs.readBytes(f, b, off, len);
  }
  bool write(core::File& f, unsigned char b) override { return core::sysfs.write(f, b); }
  bool writeBytes(core::File& f, const unsigned char* b, int off, int len) override {
    return core::sysfs.writeBytes(f, b, off, len);
  }
  bool changeName(core::File& f, const char* to) override { return core::sysfs.changeName(f, to); }
  // Takes no name at all. The test hands this store to keepBackup directly.
  bool accept(const char*) override { return false; }
};

TEST_F(AppFileTest, BackupKeepsTheFileUnderItsNameWhereLinksExist) {
  writeFile("app.vyn", "new");
  writeFile("app.bak", "old");
  // A crash between making the new backup name and moving it into place leaves this file. A hard
  // link cannot be made onto a name that exists, so the leftover must be out of the way first.
  writeFile("app.bak.new", "left by a crash");
  EXPECT_TRUE(core::keepBackup(core::sysfs, "app.vyn", "app.bak"));
  EXPECT_EQ(readFile("app.vyn"), "new") << "never a moment without the file";
  // The older backup is replaced, not kept beside the new one.
  EXPECT_EQ(readFile("app.bak"), "new");
  EXPECT_FALSE(exists("app.bak.new"));
  // Kept twice without a replacement between (a save failed after its
  // backup): the backup is already the file, and no second name is left.
  EXPECT_TRUE(core::keepBackup(core::sysfs, "app.vyn", "app.bak"));
  EXPECT_EQ(readFile("app.bak"), "new");
  // POSIX rename does nothing, and reports success, when both names already belong to the same
  // file. The temporary name would then stay behind unless it is removed as well.
  EXPECT_FALSE(exists("app.bak.new"));
  NoLinkStore noLinks;
  writeFile("mod.vyn", "mods");
  // Here there is a moment without mod.vyn, the price of a store that cannot give one file two
  // names.
  EXPECT_TRUE(core::keepBackup(noLinks, "mod.vyn", "mod.bak"));
  EXPECT_FALSE(exists("mod.vyn")) << "without links the file is renamed";
  EXPECT_EQ(readFile("mod.bak"), "mods");
  // A missing source counts as success, since otherwise the first save of a new application would
  // fail for want of an old file to keep.
  EXPECT_TRUE(core::keepBackup(core::sysfs, "none.vyn", "none.bak")) << "nothing to keep";
  EXPECT_FALSE(exists("none.bak"));
}

}  // namespace

// ---- reading as a stream ------------------------------------------------------

namespace {

// A stream that hands over at most `piece` bytes per read, so that tokens,
// escapes and the reader's own buffer are cut at every place.
class PieceIn final : public core::InStream {
 public:
  // `available` may be smaller than the text, which makes the stream end early. The text is held
  // by reference, so it must outlive the stream.
  PieceIn(const std::string& text, size_t piece, size_t available)
      : text_(text), piece_(piece), available_(available) {}
  // The cast keeps bytes from 0x80 up positive. As a signed char, a byte of 0xFF would look like
  // the -1 that marks the end.
  int read() override { return pos_ < available_ ? static_cast<unsigned char>(text_[pos_++]) : -1; }
  int readBytes(unsigned char* dst, int off, int len) override {
    // The smallest of what is left, what is asked for and the piece size. With 12 bytes available
    // and pieces of 5, calls asking for more return 5, 5 and 2, then -1.
    const size_t n = std::min({available_ - pos_, static_cast<size_t>(len), piece_});
    if (n == 0) return -1;
    std::memcpy(dst + off, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  void close() override {}

 private:
  const std::string& text_;
  size_t piece_;
  size_t available_;
  size_t pos_ = 0;
};

}  // namespace

// The text is read through a buffer of its own, piece by piece: whatever
// the stream hands over at a time, the same application results, and the
// tag the mods file is checked against is that of the whole text.
TEST_F(AppFileTest, AFileReadInPiecesOfAnySizeLoadsTheSameApplication) {
  Component& service = add(app, "Service", core::Folder::TYPE);
  add(service, "PlatformService", core::PlatformService::TYPE);
  add(service, "ModService", core::ModService::TYPE);
  // The last two bytes are one character in UTF-8, and the name also holds escapes. Small pieces
  // split both in the middle, so the reader must join them across reads.
  app.setAppName("Plant \"North\"\\1 \xC3\xA9");
  Component* previous = &service;
  for (int i = 0; i < 150; ++i) {  // a text of more than two reader buffers
    Component& f = add(app, ("F" + std::to_string(i)).c_str(), core::Folder::TYPE);
    f.setInt(Component::SLOT_META, i * 1000 - 7);
    // Links each folder to the one before, so the links section grows with the tree and also spans
    // several pieces.
    ASSERT_NE(app.addLink(*previous, Component::SLOT_META, f, Component::SLOT_META), nullptr);
    previous = &f;
  }
  app.save();
  const std::string text = readFile("app.vyn");
  // The size check is what makes the test worth running: above 32768 bytes a 16 KB buffer has to
  // be refilled at least twice.
  ASSERT_GT(text.size(), 2u * 16 * 1024);
  // The id is noted while the tree stands. Ids are saved in the file, so it names the same folder
  // after each reload.
  const int target = app.findComponent("F3").id;

  // The sizes run from single bytes to the whole text in one go, with values just below, at and
  // just above 32 and 16384, where an error by one at a buffer's edge would show.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{31}, size_t{32}, size_t{33}, size_t{16383},
                       size_t{16384}, size_t{16385}, text.size()}) {
    SCOPED_TRACE(piece);
    app.cleanupApp();
    // Made anew for each size because the stream has no way back to its start.
    PieceIn in(text, piece, text.size());
    ASSERT_EQ(app.loadApp(in, static_cast<int>(text.size())), 0);
    StringOut saved;
    ASSERT_EQ(app.saveApp(saved), 0);
    // Saving the loaded tree and comparing the text covers every component, property and link at
    // once.
    EXPECT_EQ(saved.text, text);
    // Ids start at 0, so a highest id of n needs n + 1 places. A larger table would mean it had
    // been sized by guesswork or by the pieces.
    EXPECT_EQ(app.capacity(), app.maxId() + 1) << "the table as the highest id needs";
    // Mods keyed to this text apply; mods keyed to another do not.
    const uint64_t key = core::ModUtil::appFileTag(text.data(), text.size()).key;
    // Flipping the lowest bit gives a key that is sure to differ from the right one, so the same
    // mods are offered once with a match and once without.
    for (const uint64_t k : {key, key ^ 1}) {
      writeFile("mod.vyn", R"({"comps": [{"props": [{"name": "meta", "value": 42}], "id": )" +
                               std::to_string(target) + R"(, "name": "F3"}], "app": )" + std::to_string(k) + "}");
      // F3 loads with 3 * 1000 - 7 = 2993. Setting 1 first, which is neither that nor 42, makes it
      // plain below whether the mods were applied, also in the second round after the 42 of the
      // first.
      app.lookup(target)->setInt(Component::SLOT_META, 1);
      // Returns 0 in both rounds: mods meant for another file are passed over, which is not a
      // failure.
      ASSERT_EQ(core::ModUtil::loadMods(), 0);
      EXPECT_EQ(app.lookup(target)->getInt(Component::SLOT_META), k == key ? 42 : 1) << k;
    }
  }
  std::remove("mod.vyn");
}

// A stream that ends before the size it was given is a failed read, told
// by its code alone: nothing of what was read is reported as a fault of
// the text, however it was cut.
TEST_F(AppFileTest, AStreamThatEndsEarlyIsRefusedWithoutALine) {
  // Id 1 appears twice, so the whole text would be refused with CANNOT_INSERT. Getting
  // CANNOT_OPEN_FILE below shows that the short read wins over a fault in the part that did
  // arrive.
  const std::string text = appFile(comp(1, "A") + "," + comp(1, "B"));  // also a fault of its own
  // From nothing at all to one byte short, where just the closing brace is missing.
  for (size_t available : {size_t{0}, size_t{1}, text.size() / 2, text.size() - 1}) {
    SCOPED_TRACE(available);
    app.cleanupApp();
    fake.clearLog();
    // The stream ends at `available` while loadApp is told the full size. That difference is how
    // the loader can tell a failed read from a text that is simply broken.
    PieceIn in(text, 5, available);
    EXPECT_EQ(app.loadApp(in, static_cast<int>(text.size())), Err::CANNOT_OPEN_FILE);
    EXPECT_STREQ(app.loadFailure(), "");
    // front() is evaluated only when the check fails, and then the list has an entry, so the empty
    // list of the good case is not touched.
    EXPECT_TRUE(appLines().empty()) << appLines().front();
  }
}

// The reader sees one piece of the text at a time, but tells the fault a
// walk over the whole text meets first: a text that is no JSON as such,
// the tree before the kits and links, an entry's "children" before its
// properties, an entry's own kit and type before anything in its subtree,
// and the schema before the tree. Keys in another order than the writer's
// change nothing.
TEST_F(AppFileTest, OfSeveralFaultsTheOneTheWalkMeetsFirstIsTold) {
  // Two faults in one entry: "children" is absent and the property has no name. The first must be
  // told, although the property comes earlier in the text.
  const char noChildrenBadProp[] =
      R"({"props": [{"value": 1}], "id": 1, "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})";
  struct Case {
    const char* what;
    std::string text;
    int rc;
    const char* failure;
  };
  // Has no checksum. It stands before "comps" in its row, so the reader meets this fault first but
  // must hold it back until the tree has been judged.
  const std::string badKit = R"({"name": "core.sys"})";
  const std::string goodTail = std::string(R"("links": [], )") + kTail;
  // In the first row the id of -1 is a fault as well, but a text that is no JSON comes first. The
  // root object is 254 characters long, the space is the 255th and the stray x the 256th, hence
  // column 256. In the row with the second App, the duplicate inside the first is told, because
  // the walk finishes one subtree before it goes to the next root entry.
  const Case cases[] = {
      {"no JSON at the very end", appFile(R"({"id": -1})") + " x", Err::CANNOT_OPEN_FILE,
       "wrong value: no JSON at line 1, column 256: The document root must not be followed by other values."},
      {"kits first, both faulty", std::string(R"({"kits": [)") + badKit + R"(], "comps": [)" +
                                      comp(0, "App", "App", R"({"children": [], "props": [], "name": "A"})") +
                                      "], " + goodTail + "}",
       Err::CANNOT_OPEN_FILE, "comps id: parser wrongly"},
      {"children missing, a property bad", appFile(noChildrenBadProp), Err::CANNOT_OPEN_FILE,
       "comps child: parser wrongly"},
      {"no id over children with properties",
       appFile(R"({"children": [)" + comp(2, "B", "Folder", "", R"({"name": "meta", "value": 1})") +
               R"(], "props": [], "name": "A", "type": {"kitName": "core.sys", "name": "Folder"}})"),
       Err::CANNOT_OPEN_FILE, "comps id: parser wrongly"},
      {"an unknown type over a negative id", appFile(comp(1, "A", "NoType", comp(-2, "B"))), Err::INVALID_TYPE_ID,
       "component 1 \"A\": kit \"core.sys\" has no type \"NoType\""},
      {"an id twice inside an App beside the App",
       R"({"comps": [)" + comp(0, "App", "App", comp(1, "A") + "," + comp(1, "B")) + "," +
           comp(0, "App2", "App") + R"(], "kits": [], )" + goodTail + "}",
       Err::CANNOT_INSERT, "component 1 \"B\": id used twice or out of range"},
      {"the schema before the tree", appFile(comp(1, "A") + "," + comp(1, "B"), "", R"("version": "0.2")"),
       Err::INVALID_VERSION, "version 0.2, not 0.1"},
      // Children get their parent's id, and 0xFFFF stands for the top list.
      {"a child of id 0xFFFF", appFile(comp(65535, "A", "Folder", comp(2, "B"))), Err::CANNOT_INSERT,
       "component 2 \"B\": beside the App, outside its tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(loadText(c.text), c.rc);
    EXPECT_STREQ(app.loadFailure(), c.failure);
    // The other codes come from building the application, which a check of the text alone does not
    // reach in the same way, so the two are compared just for faults of reading.
    if (c.rc == Err::CANNOT_OPEN_FILE) {
      // The upload check reads into lists and tells the same fault.
      std::string copy = c.text;
      char why[200];
      // The check gets a mutable copy, so c.text stays as it was for the comparison and the
      // messages.
      EXPECT_EQ(core::checkAppFile(copy.data(), why, sizeof why), c.rc);
      EXPECT_STREQ(why, c.failure);
    }
  }

  // The writer's order turned round: links and the tail first, each entry
  // with its children last.
  const std::string reversed = std::string(R"({"vendor": "Corvane", "product": "Lumo 40", "version": "0.1", )") +
                               R"("links": [{"to": "2.meta", "from": "1.meta"}], "kits": [)" + kSysKit +
                               R"(], "comps": [{"type": {"name": "App", "kitName": "core.sys"}, "name": "App", )" +
                               R"("id": 0, "props": [], "children": [)" + comp(1, "A") + "," +
                               R"({"type": {"name": "Folder", "kitName": "core.sys"}, "name": "B", "id": 2, )" +
                               R"("props": [{"value": 5, "name": "meta"}], "children": []}]}]})";
  // The link is read before the components it names exist, and each component's name and id before
  // its children. The loader therefore has to put off making links until the tree is complete.
  ASSERT_EQ(loadText(reversed), 0);
  Component& b = app.findComponent("B");
  EXPECT_EQ(b.getInt(Component::SLOT_META), 5);
  // Confirms that the link held back during reading was made in the end, with its two ends the
  // right way round although "to" was written first.
  EXPECT_NE(app.lookupLink(1, Component::SLOT_META.id, b.id, Component::SLOT_META.id), nullptr);
}

// The App's own properties take effect when a walk over the whole text
// would load them: after its subtree and the schema checks. A logLevel
// that keeps only errors therefore does not hide the kit warning before it.
TEST_F(AppFileTest, TheAppsLogLevelTakesEffectAfterTheSchemaLines) {
  // Written out in full because appFile gives the App an empty property list. The logLevel stands
  // ahead of the kits in the text, so applying it as soon as it is read would silence the warning
  // checked below.
  const std::string text = R"({"comps": [{"children": [)" + comp(1, "A") +
                           R"(], "props": [{"name": "logLevel", "value": 1}], "id": 0, "name": "App", )" +
                           R"("type": {"kitName": "core.sys", "name": "App"}}], "kits": [)" +
                           R"({"checksum": 305419896, "name": "core.sys"}], "links": [], )" + kTail + "}";
  ASSERT_EQ(loadText(text), 0);
  EXPECT_TRUE(logged("Schema mismatch for core.sys : app file checksum 0x12345678 != kits[] chksum 0x47229913"));
  // The level from the file does hold once loading is over; it was delayed, not dropped.
  EXPECT_EQ(core::appLog().level(), 1);
}
