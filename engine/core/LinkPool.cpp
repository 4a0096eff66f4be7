// The links' own allocator: fixed-size slots carved from blocks of 512, with
// freed slots kept on a list for the next link. Blocks stay with the
// process, so an application that is rebuilt reuses them. Under
// AddressSanitizer every link is its own allocation, so that the sanitizer
// still sees each one.
#include <mutex>
#include <new>

#include "core/Link.h"

#if defined(__SANITIZE_ADDRESS__)
#define VYN_LINK_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYN_LINK_POOL 0
#endif
#endif
#ifndef VYN_LINK_POOL
#define VYN_LINK_POOL 1
#endif

namespace core {

namespace {

#if VYN_LINK_POOL
constexpr int kLinksPerBlock = 512;

union FreeSlot {
  FreeSlot* next;
  alignas(Link) unsigned char bytes[sizeof(Link)];
};
static_assert(sizeof(FreeSlot) == sizeof(Link));

std::mutex gPoolMutex;
FreeSlot* gFree = nullptr;

void* take() noexcept {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  if (gFree == nullptr) {
    auto* block = static_cast<FreeSlot*>(::operator new(sizeof(FreeSlot) * kLinksPerBlock, std::nothrow));
    if (block == nullptr) return nullptr;
    // Pushed from the end, so that the block's slots are handed out in
    // rising address order: links made one after the other (a loaded
    // application's, in the order its blocks scan) lie one after the other
    // in memory, where the processor's prefetcher follows the scan.
    for (int i = kLinksPerBlock - 1; i >= 0; --i) {
      block[i].next = gFree;
      gFree = &block[i];
    }
  }
  FreeSlot* slot = gFree;
  gFree = slot->next;
  return slot;
}

void give(void* p) noexcept {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  auto* slot = static_cast<FreeSlot*>(p);
  slot->next = gFree;
  gFree = slot;
}
#else
void* take() noexcept { return ::operator new(sizeof(Link), std::nothrow); }
void give(void* p) noexcept { ::operator delete(p); }
#endif

}  // namespace

void* Link::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size != sizeof(Link)) return ::operator new(size, std::nothrow);
  return take();
}

void* Link::operator new(std::size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Link::operator delete(void* p) noexcept {
  if (p != nullptr) give(p);
}

}  // namespace core
