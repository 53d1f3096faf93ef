/*
 * Tunes glibc's malloc at start-up and trims its heaps on request; with another C library both
 * functions have empty bodies.
 */
#include "platform/memory_return.h"

#include <malloc.h>

#include <cstdlib>

namespace trlab {

namespace {

// A variable that is set but empty counts as not given, so the built-in limit applies.
bool givenByUser(const char* variable) {
    const char* text = std::getenv(variable);
    return text != nullptr && *text != '\0';
}

}  // namespace

void MemoryConfigureAllocator() {
#if defined(__GLIBC__)
    if (!givenByUser("MALLOC_ARENA_MAX")) {
        ::mallopt(M_ARENA_MAX, allocatorArenaLimit);
    }
    if (!givenByUser("MALLOC_MMAP_THRESHOLD_")) {
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(allocatorMapThreshold));
    }
#endif
}

void MemoryGiveBack() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace trlab
