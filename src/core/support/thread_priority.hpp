#pragma once

/// The scheduling share of the calling thread, as the operating system sees it.
namespace qor::thread_priority {

/// The niceness of background work (the value desktop systems give their background tasks): when it
/// and the UI thread want the same core, the UI thread gets about nine tenths of it.
inline constexpr int BACKGROUND_NICENESS = 10;

/// Makes the calling thread a background one, `BACKGROUND_NICENESS` steps below the main thread (never
/// raised back: that needs a privilege). Done once per thread; later calls cost a flag's read. Without
/// per-thread niceness (systems other than Linux) it does nothing.
void make_background() noexcept;

/// The calling thread's niceness (0 where the system has no per-thread niceness).
[[nodiscard]] int niceness() noexcept;

} // namespace qor::thread_priority
