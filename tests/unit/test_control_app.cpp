// An application holding one block of every control type, each fed by a
// link from its predecessor's first output (through whatever conversion the
// two value types have): it is saved, loaded back the same, started and
// scanned with time moving, and saved again to the same text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kits_auto.h"
#include "core/App.h"
#include "core/ExeUtil.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "support/AppWorkDir.h"
#include "support/Files.h"
#include "support/RegisteredTypes.h"

namespace {

using core::Component;
using core::Slot;
using core::Type;

// The first slot a link may feed (an input), and the first that a block
// writes (neither action, config nor input), or the null slot.
const Slot& firstInput(const Type& t) {
  for (int i = 2; i < t.slotCount(); ++i) {
    if (t.slot(i).isInput()) return t.slot(i);
  }
  return Slot::NULL_SLOT;
}
const Slot& firstOutput(const Type& t) {
  for (int i = 2; i < t.slotCount(); ++i) {
    const Slot& s = t.slot(i);
    if (!s.isAction() && !s.isConfig() && !s.isInput()) return s;
  }
  return Slot::NULL_SLOT;
}

class ControlAppTest : public testing_support::AppWorkDir {};

TEST_F(ControlAppTest, EveryControlTypeIsSavedLoadedLinkedAndScanned) {
  const std::vector<const Type*> types = testing_support::componentTypes(
      [](const Type& t) { return std::strncmp(t.kit().name, "control.", 8) == 0; });
  ASSERT_GE(types.size(), 51u);  // the kits of the block library built so far
  app.cleanupApp();
  ASSERT_TRUE(app.initSlotData());
  ASSERT_TRUE(app.initApp(static_cast<int>(types.size()) + 8));
  Component& services = app.add(app, "Service", core::Folder::TYPE);
  ASSERT_FALSE(app.add(services, "PlatformService", core::PlatformService::TYPE).isNull());
  Component& blocks = app.add(app, "Blocks", core::Folder::TYPE);
  ASSERT_FALSE(blocks.isNull());

  Component* prev = nullptr;
  int links = 0;
  for (const Type* t : types) {
    Component& c = app.add(blocks, t->name, *t);
    ASSERT_FALSE(c.isNull()) << t->name;
    const Slot& out = prev != nullptr ? firstOutput(prev->type()) : Slot::NULL_SLOT;
    const Slot& in = firstInput(*t);
    if (!out.isNull() && !in.isNull()) {
      ASSERT_NE(app.addLink(*prev, out, c, in), nullptr) << t->name;
      ++links;
    }
    prev = &c;
  }
  ASSERT_GT(links, 40);
  const int count = app.maxId();
  app.save();
  const std::string first = testing_support::readFile("app.vyn");

  app.cleanupApp();
  ASSERT_EQ(app.load(), 0);
  EXPECT_EQ(app.maxId(), count);
  for (const Type* t : types) {
    const Component& c = app.findComponent(("Blocks/" + std::string(t->name)).c_str());
    ASSERT_FALSE(c.isNull()) << t->name;
    EXPECT_EQ(&c.type(), t);
  }
  int loadedLinks = 0;
  for (int id = 0; id <= app.maxId(); ++id) {
    if (const Component* c = app.lookup(id)) {
      for (const core::Link* l = c->linksIn; l != nullptr; l = l->nextIn) ++loadedLinks;
    }
  }
  EXPECT_EQ(loadedLinks, links);

  ASSERT_EQ(app.startApp(), 0);
  core::ExeUtil exe;
  ASSERT_TRUE(exe.initExe());
  for (int scan = 0; scan < 50; ++scan) {
    exe.execute();
    fake.advance(250'000'000);
  }
  app.stopApp();
  app.save();
  EXPECT_EQ(testing_support::readFile("app.vyn"), first) << "scanning changed no configuration";
}

}  // namespace
