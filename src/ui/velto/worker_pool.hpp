#pragma once

#include <QThreadPool>

#include <utility>

#include "core/support/thread_priority.hpp"

namespace qor::ui {

/// The thread pool of screen loads, the kit's own (a table's photos) included: separate from Qt's global
/// pool so tests can wait for it.
[[nodiscard]] QThreadPool& worker_pool();

/// Runs `work` on `pool` as background work: where a load and the UI thread share a core, the UI thread
/// gets most of it, so a screen being built or laid out does not wait on the rows being read meanwhile.
/// Every task given to the screen pool goes through here.
template <typename Work> void start_in_background(QThreadPool& pool, Work work)
{
    pool.start([work = std::move(work)]() mutable {
        thread_priority::make_background();
        work();
    });
}

template <typename Work> void start_in_background(Work work)
{
    start_in_background(worker_pool(), std::move(work));
}

} // namespace qor::ui
