#pragma once

/// The process's heap as the operating system sees it.
namespace qor::memory {

/// Hands the allocator's free pages back to the system, in every arena. A large piece of work done on a
/// worker thread (a whole shop read, written and dropped) leaves its freed memory in that thread's arena,
/// where the resident size stays at its peak until the arena happens to be reused; after such work, call
/// this once. Any thread; takes a few milliseconds over a heap of a few gigabytes.
void release_free_memory() noexcept;

/// How many arenas the allocator keeps for the program's threads: each thread's frees stay in its own
/// arena, so over a working day of screens and workers many arenas hold free memory that stays resident.
inline constexpr int MALLOC_ARENAS = 4;

/// Caps the allocator at `MALLOC_ARENAS` arenas. Call first in `main`, before any thread starts.
void limit_arenas() noexcept;

} // namespace qor::memory
