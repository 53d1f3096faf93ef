// How the C allocator holds and gives back memory. Each client session has a thread of its
// own, and glibc gives busy threads arenas of their own that it never hands back to the
// system by itself, so memory used by clients that have left would stay with the process.
//
// Ownership: none (plain functions). Thread-safety: MemoryConfigureAllocator belongs to
//   start-up, before other threads run; MemoryGiveBack may be called from any thread.
#pragma once

#include <cstddef>

namespace trlab {

// At most this many allocator arenas, however many threads allocate.
inline constexpr int allocatorArenaLimit = 4;
// Blocks from this size on are mapped on their own and go back to the system when freed.
inline constexpr std::size_t allocatorMapThreshold = 256 * 1024;

// Bounds the arenas and fixes the size from which blocks are mapped on their own (glibc
// otherwise raises it after the first large block is freed, so later large buffers would
// stay in the heap). A setting the user gave through MALLOC_ARENA_MAX or
// MALLOC_MMAP_THRESHOLD_ is left as it is.
void MemoryConfigureAllocator();

// Hands free memory of every arena back to the system (malloc_trim).
void MemoryGiveBack();

}  // namespace trlab
