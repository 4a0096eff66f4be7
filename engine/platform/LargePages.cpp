#include "platform/LargePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void* mapLargePageRegion() {
  // Twice the size, so that an aligned region lies inside; the rest is
  // unmapped again.
  const std::size_t span = 2 * LARGE_PAGE_BYTES;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + LARGE_PAGE_BYTES - 1) & ~(std::uintptr_t{LARGE_PAGE_BYTES} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - LARGE_PAGE_BYTES;
  if (head != 0) munmap(mapped, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + LARGE_PAGE_BYTES), tail);
  void* region = reinterpret_cast<void*>(aligned);
  // Only a hint: without transparent huge pages the region keeps ordinary ones.
  (void)madvise(region, LARGE_PAGE_BYTES, MADV_HUGEPAGE);
  return region;
}

void unmapLargePageRegion(void* region) {
  if (region != nullptr) munmap(region, LARGE_PAGE_BYTES);
}

}  // namespace platform
