#include "core/support/memory.hpp"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qor::memory {

void release_free_memory() noexcept
{
    // Under the address sanitizer the heap is not glibc's: its arenas are never set up, and a first trim
    // from two threads at once reads one that is not there.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Since glibc 2.8 this returns the whole free pages of every arena, not only the top of the main heap.
    (void)malloc_trim(0);
#endif
}

void limit_arenas() noexcept
{
#if defined(__GLIBC__)
    (void)mallopt(M_ARENA_MAX, MALLOC_ARENAS);
#endif
}

} // namespace qor::memory
