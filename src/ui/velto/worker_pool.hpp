#pragma once

#include <QThreadPool>

namespace qor::ui {

/// The thread pool of screen loads, the kit's own (a table's photos) included: separate from Qt's global
/// pool so tests can wait for it.
[[nodiscard]] QThreadPool& worker_pool();

} // namespace qor::ui
