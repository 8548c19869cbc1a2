#pragma once

#include <memory>
#include <utility>

#include "core/support/memory.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

/// Hands what has been freed so far back to the system, on a worker of the screen pool (a trim takes a few
/// milliseconds). Call on any thread.
inline void release_memory_on_worker()
{
    start_in_background([] { memory::release_free_memory(); });
}

/// Hands `value` to a worker of the screen pool to be destroyed there. For what a screen loaded in bulk
/// (years of documents, each with its lines): freeing hundreds of thousands of records takes the UI
/// thread most of a second when the screen is left. `value` must be safe to destroy on another thread and
/// no longer used by the caller; the freed memory is handed back to the system. Call on any thread.
template <typename T> void dispose_on_worker(T&& value)
{
    auto doomed = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    start_in_background([doomed = std::move(doomed)]() mutable {
        doomed.reset();
        // The freed pages stay in this worker's arena, counted as resident, until they are handed back.
        memory::release_free_memory();
    });
}

} // namespace qor::ui
