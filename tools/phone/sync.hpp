#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/local_link/crypto.hpp"
#include "core/local_link/stream.hpp"
#include "core/support/bytes.hpp"
#include "core/support/json.hpp"

/// The phone's side of record synchronisation on an open, reconnected session: each call sends its
/// request and reads the PC's reply.
namespace qor::phone {

/// One open session: the stream and the phone's channel.
struct SyncSession
{
    local_link::StreamReader& reader;
    local_link::StreamWriter& writer;
    local_link::SecureJsonChannel& channel;
};

/// Sends one message and returns the reply. Throws PeerRejection when the PC answers with an error.
asio::awaitable<json::Value> request(SyncSession session, const json::Value& message);

/// "syncPush" of up to 250 wire operations; the "syncPushResult".
asio::awaitable<json::Value> push(SyncSession session, json::Array operations);

struct PullResult
{
    json::Array operations;
    /// The cursor after the last page.
    json::Value cursor;
    int pages = 0;
};
/// Pulls page after page from `cursor` until the PC says no more follow.
asio::awaitable<PullResult> pull_all(SyncSession session, json::Value cursor = nullptr, std::int64_t limit = 100);
/// "syncAck" of these operation ids; the "syncAckResult".
asio::awaitable<json::Value> acknowledge(
    SyncSession session, std::vector<std::string> ids, json::Value cursor = nullptr);
asio::awaitable<json::Value> status(SyncSession session);

/// Uploads bytes as an attachment, resuming where the PC's partial copy ends; returns the digest.
asio::awaitable<std::string> upload(SyncSession session, const Bytes& content, std::int64_t chunk_bytes = 262144);
/// Downloads a whole attachment chunk by chunk, checking every chunk's and the whole content's digest.
asio::awaitable<Bytes> download(SyncSession session, const std::string& digest);

struct BootstrapResult
{
    json::Value ready;
    Bytes archive;
    json::Value accepted;
};
/// Asks for a bootstrap archive, downloads it and confirms it.
asio::awaitable<BootstrapResult> bootstrap(SyncSession session);

} // namespace qor::phone
