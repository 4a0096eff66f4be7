// The component arena: blocks carved in the order they are asked for,
// freed blocks reused by size, carving started again once every block is
// back, and blocks too large for it served by the heap. The scan's cold
// cost rests on the first two: a loaded application's components lie one
// after the other, in the order the scan visits them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "control/Arithmetic.h"
#include "core/App.h"
#include "core/ComponentArena.h"
#include "core/Folder.h"
#include "core/Sys.h"

namespace {

using core::ComponentArena;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif
#else
constexpr bool kPlainHeap = false;
#endif

uintptr_t at(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Each test starts with nothing live, so that freeing what it made empties
// the arena.
class ComponentArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kPlainHeap) GTEST_SKIP() << "under AddressSanitizer every block is a heap allocation of its own";
    core::Sys::app.cleanupApp();
    ASSERT_EQ(ComponentArena::liveBlocks(), 0);
  }
};

TEST_F(ComponentArenaTest, BlocksFollowEachOtherInTheOrderAskedAndAreReusedBySize) {
  // 183 bytes is an Add with its slot data and marks: 192 with the header.
  void* a = ComponentArena::allocate(183);
  void* b = ComponentArena::allocate(183);
  void* c = ComponentArena::allocate(40);
  void* d = ComponentArena::allocate(183);
  for (void* p : {a, b, c, d}) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(at(p) % 16, 0u);
  }
  EXPECT_EQ(at(b) - at(a), 192u);
  EXPECT_EQ(at(c) - at(b), 192u);
  EXPECT_EQ(at(d) - at(c), 48u);
  std::memset(a, 0xA5, 183);  // the whole block is usable, the next one untouched
  std::memset(c, 0x5A, 40);
  EXPECT_EQ(static_cast<uint8_t*>(b)[0], 0);
  EXPECT_EQ(ComponentArena::liveBlocks(), 4);

  ComponentArena::release(b);
  EXPECT_NE(ComponentArena::allocate(40), b) << "a block of another size took the freed one";
  EXPECT_EQ(ComponentArena::allocate(180), b) << "the freed block of that size was not reused";
  ComponentArena::release(nullptr);
  EXPECT_EQ(ComponentArena::liveBlocks(), 5);
}

TEST_F(ComponentArenaTest, OnceEveryBlockIsBackCarvingStartsAgainAtTheFirst) {
  std::vector<void*> blocks;
  // More than the first region and one large region hold.
  for (int i = 0; i < 15000; ++i) {
    void* p = ComponentArena::allocate(183);
    ASSERT_NE(p, nullptr);
    std::memset(p, i & 0xFF, 183);
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t*>(blocks[i])[182], i & 0xFF) << "block " << i << " was overwritten";
  }
  void* first = blocks[0];
  // Freed in no particular order: the arena restarts when the last is back.
  for (size_t i = blocks.size(); i-- > 0;) {
    if (i % 2 == 1) ComponentArena::release(blocks[i]);
  }
  for (size_t i = 0; i < blocks.size(); i += 2) ComponentArena::release(blocks[i]);
  EXPECT_EQ(ComponentArena::liveBlocks(), 0);
  EXPECT_EQ(ComponentArena::allocate(40), first);
  EXPECT_EQ(at(ComponentArena::allocate(183)), at(first) + 48);
}

TEST_F(ComponentArenaTest, BlocksTooLargeForItComeFromTheHeap) {
  void* big = ComponentArena::allocate(64 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(at(big) % 16, 0u);
  std::memset(big, 1, 64 * 1024);
  EXPECT_EQ(ComponentArena::liveBlocks(), 0);
  ComponentArena::release(big);
}

// An application rebuilt for the next run lies in id order again.
TEST_F(ComponentArenaTest, ARebuiltApplicationLiesInIdOrder) {
  core::App& app = core::Sys::app;
  for (int run = 0; run < 2; ++run) {
    app.cleanupApp();
    ASSERT_TRUE(app.initSlotData());
    ASSERT_TRUE(app.initApp(16));
    core::Component& folder = app.add(app, "f", core::Folder::TYPE);
    ASSERT_FALSE(folder.isNull());
    std::vector<core::Component*> adds;
    for (int i = 0; i < 4; ++i) {
      core::Component& c = app.add(folder, ("a" + std::to_string(i)).c_str(), control::Add::TYPE);
      ASSERT_FALSE(c.isNull());
      adds.push_back(&c);
    }
    for (int i = 1; i < 4; ++i) {
      EXPECT_GT(at(adds[i]), at(adds[i - 1])) << "run " << run;
      EXPECT_LE(at(adds[i]) - at(adds[i - 1]), 256u) << "run " << run;
      EXPECT_EQ(adds[i]->id, adds[i - 1]->id + 1);
    }
    // Removing one and adding another of the type fills the hole.
    core::Component* hole = adds[1];
    ASSERT_TRUE(app.removeComp(*hole));
    core::Component& again = app.add(folder, "again", control::Add::TYPE);
    EXPECT_EQ(&again, hole) << "run " << run;
  }
  app.cleanupApp();
  EXPECT_EQ(ComponentArena::liveBlocks(), 0);
}

}  // namespace
