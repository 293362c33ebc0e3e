// How the process's allocator treats MiB-sized buffers.
//
// File content moves through buffers of a chunk or more that are made and
// dropped for every chunk. Left to glibc's defaults, memory of that size
// goes back to the kernel as soon as it is freed (mapped apart above the
// mmap threshold, trimmed off the top of a thread's arena), so the next
// buffer pays one page fault for every 4 KiB it touches again; on a
// virtual machine those faults were most of the cost of a transfer. Kept,
// freed memory is reused by the next chunk. Threads share kArenas arenas,
// so a process holds what it uses at once plus at most kArenas ×
// kKeptPerArena of freed memory, whatever its number of threads.
//
// Call once at start-up, before other threads run.
#pragma once

#include <cstddef>

namespace zarnu_common {

inline constexpr std::size_t kKeptPerArena = std::size_t{16} << 20;
inline constexpr int kArenas = 2;

void keep_freed_buffers();

}  // namespace zarnu_common
