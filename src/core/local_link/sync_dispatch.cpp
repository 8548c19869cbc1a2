#include "core/local_link/sync_dispatch.hpp"

namespace qor::local_link {

MessageHandler sync_message_handler(SyncEngine& engine)
{
    return
        [&engine](const StoredLink& stored, const json::Value& message) -> asio::awaitable<std::optional<json::Value>> {
            co_return engine.handle_message(stored, message);
        };
}

} // namespace qor::local_link
