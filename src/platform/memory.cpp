#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace brivane::platform {

void keep_large_buffers_in_heap() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void release_free_memory() {
  malloc_trim(0);
}

void fault_in_for_writing(void* data, std::size_t size) {
  // Only whole pages inside the buffer: the allocator's own header before it stays untouched.
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = end & ~(kPage - 1);
  if (last <= first) return;
  // Huge pages only for the 2 MiB stretches wholly inside; the advice fails harmlessly where
  // the kernel has none.
  const std::uintptr_t huge_first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t huge_last = end & ~(kHuge - 1);
  if (huge_last > huge_first)
    (void)::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace brivane::platform
