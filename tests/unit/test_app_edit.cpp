// Editing of the application: finding, adding and removing components and
// links, with the hooks each step calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/PlatformService.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/RecordingCovMonitor.h"

namespace {

using core::App;
using core::Component;
using core::Link;
using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

// A component that records the hooks called on it, in one shared journal.
std::vector<std::string> gJournal;

// HookRecorder::type() returns HOOK_TYPE, while HOOK_TYPE needs the address of
// HookRecorder::create. Declaring the constant ahead of the class breaks that circle.
extern const core::Type HOOK_TYPE;
// Each hook adds one line made of the component's name, the hook and the event number, so
// childEvent(1, c) on p gives \"p.child1:c\". Since the journal is shared by all recorders, it
// also shows the order of hooks between components.
class HookRecorder final : public Component {
 public:
  const core::Type& type() const override { return HOOK_TYPE; }
  static Component* create() { return new HookRecorder(); }
  void loaded() override { note("loaded"); }
  void start() override { note("start"); }
  void stop() override { note("stop"); }
  void childEvent(int e, Component& c) override { note("child" + std::to_string(e) + ":" + c.name); }
  void parentEvent(int e, Component& p) override { note("parent" + std::to_string(e) + ":" + p.name); }
  void linkEvent(int e, Link*) override { note("link" + std::to_string(e)); }

 private:
  void note(const std::string& what) { gJournal.push_back(std::string(name) + "." + what); }
};
constinit const core::Slot* const kHookSlots[] = {&Component::SLOT_META, &Component::SLOT_EXE_PARAM};
// constinit makes the compiler refuse a table that would need code at start-up, so the type is
// complete before any test or other static object uses it.
constinit const core::Type HOOK_TYPE{201, "HookRecorder", &core::Kit::NULL_KIT, &Component::TYPE, 0, kHookSlots, 8, 2,
                                     &HookRecorder::create, 0};

class AppEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(10));
    gJournal.clear();
  }
  void TearDown() override {
    // A test may have set running on the shared App. It is cleared before the tree is taken down,
    // so that the state does not carry over into the next test.
    app.running = false;
    app.cleanupApp();
  }
  Component& folder(Component& parent, const char* n) { return app.add(parent, n, core::Folder::TYPE); }
  Component& all(Component& parent, const char* n) { return app.add(parent, n, testing_support::ALL_TYPES_TYPE); }

  App& app = core::Sys::app;
};

TEST_F(AppEditTest, NamesAreUniqueAmongSiblingsOnly) {
  Component& a = folder(app, "a");
  Component& b = folder(app, "b");
  EXPECT_FALSE(a.isNull());
  // A refused add returns the null component and not a null pointer, so callers must ask isNull().
  EXPECT_TRUE(folder(app, "a").isNull());
  EXPECT_FALSE(folder(b, "a").isNull());
  EXPECT_TRUE(app.add(Component::NULL_COMP, "x", core::Folder::TYPE).isNull());
  EXPECT_TRUE(app.add(app, nullptr, core::Folder::TYPE).isNull());
  EXPECT_TRUE(app.add(app, "v", core::VALUE_TYPES[core::VT_INT]).isNull()) << "a value type has no factory";
  // The four are the App, a, b and the second \"a\" below b. None of the refused adds left
  // anything in the table.
  EXPECT_EQ(app.getComponentCount(), 4);
}

TEST_F(AppEditTest, IdsAreReusedAndTheTableGrowsByEight) {
  std::vector<Component*> made;
  for (int i = 1; i <= 9; ++i) made.push_back(&folder(app, ("f" + std::to_string(i)).c_str()));
  EXPECT_EQ(made.back()->id, 9);
  // The App at id 0 and nine folders fill the ten entries from initApp(10) exactly, so the table
  // has not grown yet.
  EXPECT_EQ(app.capacity(), 10);
  // The vector starts at index 0 and the folder ids at 1, so made[4] is f5 with id 5.
  ASSERT_TRUE(app.removeComp(*made[4]));  // id 5
  EXPECT_EQ(folder(app, "again").id, 5);
  EXPECT_EQ(folder(app, "ten").id, 10) << "no free entry: the first new one";
  // \"again\" took the freed 5, so \"ten\" met a full table of 10 and made it grow by 8.
  EXPECT_EQ(app.capacity(), 18);
  EXPECT_EQ(app.maxId(), 10);
  // Children stay in the order they were added.
  std::vector<std::string> order;
  // Siblings are chained by id and not by pointer, and a lookup that finds nothing ends the walk.
  for (Component* c = app.lookup(app.firstChildId); c != nullptr; c = app.lookup(c->nextSiblingId)) order.push_back(c->name);
  EXPECT_EQ(order.front(), "f1");
  EXPECT_EQ(order.back(), "ten");
  // Nine folders, less the removed one, plus \"again\" and \"ten\". A reused id does not bring its
  // old place in the chain back.
  EXPECT_EQ(order.size(), 10u);

  // Freed ids come back lowest first, and a refused add takes none.
  ASSERT_TRUE(app.removeComp(*made[6]));  // id 7
  ASSERT_TRUE(app.removeComp(*made[2]));  // id 3
  EXPECT_TRUE(app.add(app, "f1", core::Folder::TYPE).isNull()) << "a duplicate name";
  // The ids were freed as 7 and then 3, yet 3 comes first. Had the refused \"f1\" kept an entry, x
  // would get 7 here.
  EXPECT_EQ(folder(app, "x").id, 3);
  EXPECT_EQ(folder(app, "y").id, 7);
  EXPECT_EQ(folder(app, "z").id, 11);
}

TEST_F(AppEditTest, FindComponentByPathAndByType) {
  Component& service = folder(app, "Service");
  Component& platform = app.add(service, "PlatformService", core::PlatformService::TYPE);
  ASSERT_FALSE(platform.isNull());
  EXPECT_EQ(&app.findComponent("Service/PlatformService"), &platform);
  EXPECT_EQ(&app.findComponent("."), &app);
  EXPECT_EQ(&app.findComponent("Service"), &service);
  // Empty segments, leading or trailing slashes, the empty path and a mere prefix of a name are
  // all misses.
  const char* misses[] = {"Service//PlatformService", "/Service", "Service/", "Service/Nope", "", "Serv"};
  for (const char* p : misses) EXPECT_TRUE(app.findComponent(p).isNull()) << p;
  EXPECT_EQ(&app.findComponent(core::PlatformService::TYPE), &platform);
  EXPECT_TRUE(app.findComponent(core::Service::TYPE).isNull()) << "subtypes do not count";
  // Unlike findComponent, this search accepts a derived type: PlatformService answers for Service.
  EXPECT_EQ(app.lookupService(core::Service::TYPE), &platform);
}

// A second component of a type that may exist only once would make the
// saved file unloadable: the add is refused, under any parent, and taking
// the first away allows a new one.
TEST_F(AppEditTest, SingletonTypesAreAddedOnlyOnce) {
  Component& f = folder(app, "f");
  EXPECT_TRUE(app.add(app, "Extra", App::TYPE).isNull()) << "the App is always there";
  EXPECT_TRUE(app.add(f, "Extra", App::TYPE).isNull());
  Component& platform = app.add(app, "P", core::PlatformService::TYPE);
  ASSERT_FALSE(platform.isNull());
  EXPECT_TRUE(app.add(f, "P2", core::PlatformService::TYPE).isNull());
  // The App, f and P; neither the extra Apps nor P2 were counted.
  EXPECT_EQ(app.getComponentCount(), 3);
  EXPECT_EQ(app.services(), &platform) << "the refused service is in no list";
  // The type is free again once its one instance is gone, and the next add may use another name
  // and parent.
  ASSERT_TRUE(app.removeComp(platform));
  EXPECT_FALSE(app.add(f, "P2", core::PlatformService::TYPE).isNull());
  EXPECT_FALSE(folder(f, "g").isNull()) << "types that are not singletons repeat";
}

TEST_F(AppEditTest, RemovingAFolderTakesItsSubtreeAndLinks) {
  Component& f = folder(app, "f");
  Component& inside = all(f, "inside");
  Component& deeper = all(folder(f, "sub"), "deeper");
  Component& outside = all(app, "outside");
  const core::Slot& d = allTypesSlot(AllTypesSlots::D);
  const core::Slot& in = allTypesSlot(AllTypesSlots::IN_D);
  const core::Slot& i = allTypesSlot(AllTypesSlots::I);
  // A value other than the default is stored first, so that the reset caused by removing the link
  // can be seen.
  outside.setStatusDouble(in, {0, 5.0});
  ASSERT_NE(app.addLink(inside, d, outside, in), nullptr);    // out of the folder
  ASSERT_NE(app.addLink(outside, i, deeper, i), nullptr);     // into the folder
  ASSERT_NE(app.addLink(deeper, d, deeper, in), nullptr);     // a self-link
  // removeComp destroys these components, so their ids are copied while the references are still
  // valid.
  const uint16_t ids[] = {f.id, inside.id, deeper.id};

  // The monitor starts after the set-up, so it sees only what the removal causes.
  testing_support::RecordingCovMonitor cov;
  ASSERT_TRUE(app.removeComp(f));
  for (uint16_t id : ids) EXPECT_EQ(app.lookup(id), nullptr);
  EXPECT_EQ(outside.linksIn, nullptr);
  // Removing the link from inside must also repair the surviving end: the list of incoming links
  // is empty, the linked mark is cleared and the slot holds its default status 0x40 in place of
  // 5.0 with status 0.
  EXPECT_EQ(outside.getStatusDouble(in).status, 0x40) << "the target is back at its default";
  EXPECT_EQ(outside.flags.mark(in.id) & core::MARK_LINKED, 0);
  for (auto [comp, slot] : cov.events) {
    EXPECT_NE(comp, outside.id) << "no change-of-value entry for the reset of slot " << int(slot);
  }
  // Only the App and outside remain.
  EXPECT_EQ(app.getComponentCount(), 2);
  EXPECT_FALSE(app.removeComp(app)) << "the App cannot be removed";
  EXPECT_FALSE(app.removeComp(Component::NULL_COMP));
}

TEST_F(AppEditTest, OneIncomingLinkPerTargetSlot) {
  Component& a = all(app, "a");
  Component& b = all(app, "b");
  const core::Slot& in = allTypesSlot(AllTypesSlots::IN_D);
  Link* l = app.addLink(a, allTypesSlot(AllTypesSlots::SD), b, in);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(app.addLink(a, allTypesSlot(AllTypesSlots::SD), b, in), nullptr);
  EXPECT_EQ(app.addLink(a, allTypesSlot(AllTypesSlots::D), b, in), nullptr) << "even from another source slot";
  EXPECT_EQ(app.lookupLink(a.id, AllTypesSlots::SD, b.id, in.id), l);
  // The refused link from D was not stored. A lookup has to match both components and both slots.
  EXPECT_EQ(app.lookupLink(a.id, AllTypesSlots::D, b.id, in.id), nullptr);
  EXPECT_EQ(app.lookupLink(a.id, AllTypesSlots::SD, 99, in.id), nullptr);
  EXPECT_NE(b.flags.mark(in.id) & core::MARK_LINKED, 0);

  Link* stale = new Link();
  // No component has id 77, so insertLink refuses. The refused link still belongs to the caller,
  // who deletes it.
  stale->fromComp = 77;
  stale->toComp = b.id;
  EXPECT_FALSE(app.insertLink(stale)) << "an end that does not resolve";
  delete stale;
  EXPECT_FALSE(app.removeLink(nullptr));
  EXPECT_TRUE(app.removeLink(l));
  EXPECT_EQ(b.flags.mark(in.id) & core::MARK_LINKED, 0);
  EXPECT_NE(app.addLink(a, allTypesSlot(AllTypesSlots::D), b, in), nullptr);
}

TEST_F(AppEditTest, HooksRunOnlyWhileTheAppRuns) {
  // Added while the App is stopped, so neither this add nor its parent event may reach the
  // journal.
  Component& quiet = app.add(app, "quiet", HOOK_TYPE);
  EXPECT_TRUE(gJournal.empty());
  app.running = true;
  Component& parent = app.add(app, "p", HOOK_TYPE);
  Component& child = app.add(parent, "c", HOOK_TYPE);
  Link* l = app.addLink(parent, Component::SLOT_META, child, Component::SLOT_META);
  ASSERT_NE(l, nullptr);
  app.removeLink(l);
  app.removeComp(parent);
  // Stopping goes from the parent down, before anything is detached; detaching then goes from the
  // child up. The App is no recorder, so its own side of the parent events is missing from the
  // list.
  const std::vector<std::string> expected = {
      "p.parent1:App", "p.loaded", "p.start",                     // added under the App
      "p.child1:c", "c.parent1:p", "c.loaded", "c.start",          // child added under a recorder
      "c.link1", "p.link1",                                       // link added: target, then source
      "p.link0", "c.link0",                                       // link removed: source, then target
      "p.stop", "c.stop", "p.child0:c", "c.parent0:p",            // the subtree removed, children first
      "p.parent0:App",
  };
  // The whole journal is compared, so one extra hook or a swapped pair fails as well as a missing
  // one.
  EXPECT_EQ(gJournal, expected);
  (void)quiet;
}

}  // namespace
