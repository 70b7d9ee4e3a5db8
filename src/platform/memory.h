#pragma once

namespace brivane::platform {

// Keeps large blocks (snapshots of 100 MB with previews) in the heap once freed, instead of
// unmapping them and faulting fresh pages in for the next one: with the allocator's defaults a
// snapshot spends most of its time in page faults. Call once at process start.
void keep_large_buffers_in_heap();

// Gives the pages of freed blocks back to the system, which the setting above otherwise keeps:
// call when idle after large answers, so a settled process does not hold their copies.
void release_free_memory();

}  // namespace brivane::platform
