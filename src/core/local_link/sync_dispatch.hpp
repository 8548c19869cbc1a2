#pragma once

#include "core/local_link/server.hpp"
#include "core/local_link/sync_engine.hpp"

namespace qor::local_link {

/// The link server's message handler that hands every message to the engine: on the link loop, except
/// the long ones (`SyncEngine::runs_long`), which run on a worker thread of the handler's own so other
/// phones are served meanwhile. The engine must outlive the server.
[[nodiscard]] MessageHandler sync_message_handler(SyncEngine& engine);

} // namespace qor::local_link
