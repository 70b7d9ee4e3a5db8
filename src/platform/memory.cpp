#include "platform/memory.h"

#include <malloc.h>

namespace brivane::platform {

void keep_large_buffers_in_heap() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void release_free_memory() {
  malloc_trim(0);
}

}  // namespace brivane::platform
