#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/local_link/server.hpp"
#include "core/local_link/sync_engine.hpp"

namespace qor::local_link {

/// Serves one phone message: the engine's reply and what its push applied.
using SyncServe = std::function<SyncReply(const StoredLink& stored, const json::Value& message)>;

/// Serves `message` with `serve` on the calling loop, except the long ones (`SyncEngine::runs_long`), which run
/// on `worker` so that other phones are served meanwhile. `stored` and `message` must outlive the call; what
/// `serve` holds stays alive while the worker runs it.
asio::awaitable<SyncReply> dispatch_sync_message(
    SyncServe serve, asio::any_io_executor worker, const StoredLink& stored, const json::Value& message);

/// The link server's message handler that hands every message to the engine through `dispatch_sync_message`, the
/// long ones on a worker thread of the handler's own. The engine must outlive the server.
[[nodiscard]] MessageHandler sync_message_handler(SyncEngine& engine);

} // namespace qor::local_link
