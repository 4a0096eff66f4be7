// The components' own allocator.
//
// Components are carved one after the other from large regions, in the
// order they are made: a loaded application's components lie in the order
// of their ids, which is the order the scan visits them in, each block with
// its slot data beside it. After the first region (64 KiB of ordinary
// pages, enough for a small application) every region is 2 MiB with huge
// pages asked for (platform/LargePages.h), so that a scan which finds its
// caches cold needs few address translations. A freed block is kept for
// the next block of its size; once every block is freed (an application
// cleaned up for the next run), carving starts again from the first
// region, so that the next application lies in its scan order too. Regions
// stay with the process. The price of the huge pages: a region is resident
// as a whole once touched, so an application past the first region holds up
// to one region (2 MiB) more than its blocks need. Blocks larger than
// 16 KiB come from the heap.
// Under AddressSanitizer every block is a heap allocation of its own, so
// that the sanitizer still sees each one.
//
// Thread safety: both calls may be made from any thread.
#pragma once

#include <cstddef>

namespace core {

class ComponentArena final {
 public:
  ComponentArena() = delete;

  // A block of at least `bytes` bytes, aligned to 16, or nullptr when
  // memory runs out.
  static void* allocate(std::size_t bytes) noexcept;
  // Gives back a block from allocate(); nullptr does nothing.
  static void release(void* block) noexcept;
  // Blocks handed out from the regions and not given back (0 under
  // AddressSanitizer, where there are no regions).
  static long liveBlocks() noexcept;
};

}  // namespace core
