/*
 * Runs each sync message inline on the calling loop or, when the engine calls it long, on a
 * one-thread pool, then returns the engine's reply.
 */
#include "core/local_link/sync_dispatch.hpp"

#include <memory>
#include <utility>

#include <asio/thread_pool.hpp>

#include "core/local_link/link_loop.hpp"

namespace qor::local_link {

asio::awaitable<SyncReply> dispatch_sync_message(
    SyncServe serve, asio::any_io_executor worker, const StoredLink& stored, const json::Value& message)
{
    if (!SyncEngine::runs_long(message)) {
        co_return serve(stored, message);
    }
    std::function<SyncReply()> work = [serve = std::move(serve), &stored, &message] { return serve(stored, message); };
    co_return co_await run_on_worker(std::move(worker), std::move(work));
}

MessageHandler sync_message_handler(SyncEngine& engine)
{
    // One thread makes long requests run one after another. The shared pointer keeps the handler
    // copyable and the pool alive until its last copy is gone.
    auto worker = std::make_shared<asio::thread_pool>(1);
    return [&engine, worker](
               const StoredLink& stored, const json::Value& message) -> asio::awaitable<std::optional<json::Value>> {
        SyncServe serve = [&engine](const StoredLink& peer, const json::Value& request) {
            return engine.reply_to(peer, request);
        };
        // No temporary with a destructor inside a co_await expression: GCC 12 may destroy it twice.
        asio::awaitable<SyncReply> served =
            dispatch_sync_message(std::move(serve), worker->get_executor(), stored, message);
        SyncReply reply = co_await std::move(served);
        // Only the reply goes back to the link; the rest of the SyncReply is dropped here.
        co_return std::move(reply.reply);
    };
}

} // namespace qor::local_link
