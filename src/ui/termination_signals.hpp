#pragma once

#include <functional>

class QObject;

namespace qor::ui {

/// Turns SIGTERM and SIGINT (a logout, a shutdown, Ctrl+C in a terminal) into `close`, called on the UI
/// thread from the event loop, so the program ends the way closing its window ends it. The handler itself
/// only writes one byte to a pipe. Call once, on the UI thread, before the event loop runs; `context`
/// owns the watch. Throws OSError when the pipe or a handler cannot be made.
void close_on_termination_signals(QObject* context, std::function<void()> close);

} // namespace qor::ui
