#include "common/src/allocator.h"

#include <malloc.h>

namespace zarnu_common {

void keep_freed_buffers() {
  // Buffers up to this size come from the arenas, which keep what is freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptPerArena * 2));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptPerArena));
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace zarnu_common
