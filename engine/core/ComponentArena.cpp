#include "core/ComponentArena.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "platform/LargePages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VYN_COMPONENT_ARENA 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYN_COMPONENT_ARENA 0
#endif
#endif
#ifndef VYN_COMPONENT_ARENA
#define VYN_COMPONENT_ARENA 1
#endif

namespace core {

namespace {

constexpr std::size_t kAlign = 16;
// In front of every block: its size with the header (a multiple of kAlign),
// and kFromHeap for a block that is a heap allocation of its own.
constexpr std::size_t kHeader = 8;
constexpr uint64_t kFromHeap = 1;

constexpr std::size_t roundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

uint64_t& headerOf(void* block) { return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(block) - kHeader); }

// A block on the heap: kAlign bytes in front of it, the header in their
// last eight, so that it is aligned as the heap's own blocks are.
void* heapBlock(std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kAlign) return nullptr;
  auto* raw = static_cast<uint8_t*>(::operator new(bytes + kAlign, std::nothrow));
  if (raw == nullptr) return nullptr;
  void* block = raw + kAlign;
  headerOf(block) = kFromHeap;
  return block;
}

void freeHeapBlock(void* block) noexcept { ::operator delete(static_cast<uint8_t*>(block) - kAlign); }

#if VYN_COMPONENT_ARENA
constexpr std::size_t kLargestPooled = 16 * 1024;  // with the header
constexpr std::size_t kFirstRegionBytes = 64 * 1024;

// At the start of every region.
struct Region {
  Region* next;
  std::size_t size;
  std::size_t carved;  // offset of the next block to carve
  bool largePages;
};
// The first block's offset: past the region's record, aligned.
constexpr std::size_t kFirstBlock = roundUp(sizeof(Region) + kHeader);

std::mutex gMutex;
Region* gFirst = nullptr;    // regions in the order they were made
Region* gCarving = nullptr;  // the region blocks are carved from
// Freed blocks by size in kAlign units, each linked through its first word.
void* gFree[kLargestPooled / kAlign + 1];
long gLive = 0;

Region* newRegion(bool first) noexcept {
  void* memory = nullptr;
  std::size_t size = platform::LARGE_PAGE_BYTES;
  bool largePages = false;
  if (first) {
    size = kFirstRegionBytes;
  } else {
    memory = platform::mapLargePageRegion();
    largePages = memory != nullptr;
  }
  // Where no region can be mapped, the heap's memory serves as well.
  if (memory == nullptr) memory = ::operator new(size, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* r = static_cast<Region*>(memory);
  r->next = nullptr;
  r->size = size;
  r->carved = kFirstBlock;
  r->largePages = largePages;
  return r;
}

// A new block of `total` bytes (header included) from the regions, or nullptr.
void* carve(std::size_t total) noexcept {
  for (;;) {
    if (gCarving != nullptr && gCarving->carved - kHeader + total <= gCarving->size) {
      uint8_t* block = reinterpret_cast<uint8_t*>(gCarving) + gCarving->carved;
      gCarving->carved += total;
      return block;
    }
    // The rest of this region is too small: on to the next one, which is
    // empty, or a new one.
    if (gCarving != nullptr && gCarving->next != nullptr) {
      gCarving = gCarving->next;
      continue;
    }
    Region* r = newRegion(gFirst == nullptr);
    if (r == nullptr) return nullptr;
    if (gCarving == nullptr) {
      gFirst = r;
    } else {
      gCarving->next = r;
    }
    gCarving = r;
  }
}

// Every block is back: the regions are carved again from the start.
void restart() noexcept {
  for (void*& head : gFree) head = nullptr;
  for (Region* r = gFirst; r != nullptr; r = r->next) r->carved = kFirstBlock;
  gCarving = gFirst;
}
#endif

}  // namespace

void* ComponentArena::allocate(std::size_t bytes) noexcept {
#if VYN_COMPONENT_ARENA
  if (bytes <= kLargestPooled - kHeader) {
    const std::size_t total = roundUp(bytes + kHeader);
    std::lock_guard<std::mutex> lock(gMutex);
    void*& head = gFree[total / kAlign];
    void* block = head;
    if (block != nullptr) {
      head = *static_cast<void**>(block);
    } else {
      block = carve(total);
      if (block == nullptr) return nullptr;
      headerOf(block) = total;
    }
    ++gLive;
    return block;
  }
#endif
  return heapBlock(bytes);
}

void ComponentArena::release(void* block) noexcept {
  if (block == nullptr) return;
  const uint64_t header = headerOf(block);
  if (header == kFromHeap) {
    freeHeapBlock(block);
    return;
  }
#if VYN_COMPONENT_ARENA
  std::lock_guard<std::mutex> lock(gMutex);
  if (--gLive == 0) {
    restart();
    return;
  }
  void*& head = gFree[header / kAlign];
  *static_cast<void**>(block) = head;
  head = block;
#endif
}

long ComponentArena::liveBlocks() noexcept {
#if VYN_COMPONENT_ARENA
  std::lock_guard<std::mutex> lock(gMutex);
  return gLive;
#else
  return 0;
#endif
}

}  // namespace core
