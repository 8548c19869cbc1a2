#pragma once

/// The process's heap as the operating system sees it.
namespace qor::memory {

/// Hands the allocator's free pages back to the system, in every arena. A large piece of work done on a
/// worker thread (a whole shop read, written and dropped) leaves its freed memory in that thread's arena,
/// where the resident size stays at its peak until the arena happens to be reused; after such work, call
/// this once. Any thread; takes a few milliseconds over a heap of a few gigabytes.
void release_free_memory() noexcept;

} // namespace qor::memory
