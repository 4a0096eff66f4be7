// The slot-change path never allocates: every operator new of this test
// binary is counted while setters run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "support/AllTypesComponent.h"

namespace {
// Constant-initialised, so the count is valid even for allocations made by static constructors
// before main.
std::atomic<long> gAllocations{0};
}

// Out of line, so that the compiler never sees malloc() and free() meet the
// operators' pointers and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++gAllocations;
  // malloc(0) may return null, which would look like exhaustion here, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation adds one, not two.
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
// Reports failure as a null pointer instead of throwing, but counts the attempt just the same.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
// Every replaced new takes its memory from malloc, so each delete must hand it to free; releases
// leave the count alone.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::AllTypesSlots;
using testing_support::allTypesSlot;

TEST(NoAllocation, SettersOfEveryValueTypeAllocateNothing) {
  std::unique_ptr<core::Component> c(testing_support::ALL_TYPES_TYPE.addComponentInstance());
  ASSERT_NE(c, nullptr);
  // Read after the component exists, so that building it is not counted.
  const long before = gAllocations.load();
  for (int round = 0; round < 100; ++round) {
    // Flips each round, so the bool and text slots never get the same value twice running; round
    // stays below 100 and fits the byte slot without wrapping.
    const bool odd = round & 1;
    c->setBool(allTypesSlot(AllTypesSlots::B), odd);
    c->setByte(allTypesSlot(AllTypesSlots::BY), static_cast<uint8_t>(round));
    c->setShort(allTypesSlot(AllTypesSlots::SH), static_cast<uint16_t>(round));
    c->setInt(allTypesSlot(AllTypesSlots::I), round);
    c->setLong(allTypesSlot(AllTypesSlots::L), round);
    c->setFloat(allTypesSlot(AllTypesSlots::F), static_cast<float>(round));
    c->setDouble(allTypesSlot(AllTypesSlots::D), round);
    c->setStatusBool(allTypesSlot(AllTypesSlots::SB), {0, odd});
    c->setStatusInt(allTypesSlot(AllTypesSlots::SI), {0, round});
    c->setStatusFloat(allTypesSlot(AllTypesSlots::SF), {0, static_cast<float>(round)});
    c->setStatusDouble(allTypesSlot(AllTypesSlots::SD), {0, static_cast<double>(round)});
    c->setBufText(allTypesSlot(AllTypesSlots::TEXT), odd ? "odd" : "even");
    const uint8_t bytes[2] = {static_cast<uint8_t>(round), 1};
    c->setBufBytes(allTypesSlot(AllTypesSlots::BYTES), bytes, 2);
  }
  // One allocation anywhere in the 1300 setter calls (13 setters, 100 rounds) makes the difference
  // nonzero.
  EXPECT_EQ(gAllocations.load() - before, 0);
}

}  // namespace
