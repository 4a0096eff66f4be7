// Memory the scan walks every period, in regions the kernel may back with
// huge pages: a scan that finds its caches cold (after the period's sleep,
// with other processes run meanwhile) then needs one address translation
// per 2 MiB instead of one per 4 KiB page, which on a virtual machine's
// nested page tables is a large part of a cold scan's cost.
//
// Both calls may be made from any thread.
#pragma once

#include <cstddef>

namespace platform {

// The size and alignment of one region.
constexpr std::size_t LARGE_PAGE_BYTES = std::size_t{2} << 20;

// One region of LARGE_PAGE_BYTES zeroed bytes aligned to LARGE_PAGE_BYTES,
// with huge pages asked for (where the kernel gives none, it still works,
// with ordinary pages); nullptr when no memory can be mapped. Pages become
// resident when first touched.
void* mapLargePageRegion();
// Gives back a region from mapLargePageRegion().
void unmapLargePageRegion(void* region);

}  // namespace platform
