#pragma once

#include <cstddef>

namespace brivane::platform {

// Keeps large blocks (snapshots of 100 MB with previews) in the heap once freed, instead of
// unmapping them and faulting fresh pages in for the next one: with the allocator's defaults a
// snapshot spends most of its time in page faults. Call once at process start.
void keep_large_buffers_in_heap();

// Gives the pages of freed blocks back to the system, which the setting above otherwise keeps:
// call when idle after large answers, so a settled process does not hold their copies.
void release_free_memory();

// Makes the pages of a large buffer about to be written present in one call, as huge pages
// where the system allows, instead of one page fault per page on first write: a fresh 100 MB
// answer otherwise spends far longer in its page faults than in the copy. Pages already present
// stay as they are; a system that cannot do it leaves them to fault as usual.
void fault_in_for_writing(void* data, std::size_t size);

}  // namespace brivane::platform
