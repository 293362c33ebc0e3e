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
// The memory a process's first transfer grows into still costs a fault per
// 4 KiB page, a third of a first 256 MiB add on a virtual machine. Where
// the kernel gives transparent huge pages to memory that asks for them,
// glibc asks for its arenas only when GLIBC_TUNABLES says so, and reads
// that once, as the process starts: so start_with_huge_pages starts a
// long-running process again (same process id, name, arguments and
// descriptors) with "glibc.malloc.hugetlb=1" added, unless the variable
// names that tunable already, whatever its value, the process runs with
// raised privileges, or it runs through the loader or a tool that hosts
// it. Children inherit the setting. A start again costs a second load of
// the program, which a command that ends at once should not pay.
//
// Call them from main before any other thread runs.
#pragma once

#include <cstddef>

namespace zarnu_common {

inline constexpr std::size_t kKeptPerArena = std::size_t{16} << 20;
inline constexpr int kArenas = 2;

void start_with_huge_pages(char** argv);
void keep_freed_buffers();

}  // namespace zarnu_common
