#include "core/local_link/sync_dispatch.hpp"

#include <memory>

#include <asio/thread_pool.hpp>

#include "core/local_link/link_loop.hpp"

namespace qor::local_link {

MessageHandler sync_message_handler(SyncEngine& engine)
{
    auto worker = std::make_shared<asio::thread_pool>(1);
    return [&engine, worker](
               const StoredLink& stored, const json::Value& message) -> asio::awaitable<std::optional<json::Value>> {
        if (!SyncEngine::runs_long(message)) {
            co_return engine.handle_message(stored, message);
        }
        std::function<std::optional<json::Value>()> work = [&engine, &stored, &message] {
            return engine.handle_message(stored, message);
        };
        co_return co_await run_on_worker(worker->get_executor(), std::move(work));
    };
}

} // namespace qor::local_link
