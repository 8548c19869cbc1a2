/*
 * Runs each sync step as a strict exchange of one encrypted message out and one back. The message
 * builders go through request, which turns an error reply into an exception, so the loops above it
 * handle only ordinary replies. Pulls, uploads and downloads keep no state between calls: the
 * cursor or offset in the PC's last reply decides what is asked next. Bootstrap builds on download
 * and acknowledges only after the archive's digest has matched.
 */
#include "sync.hpp"

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/framing.hpp"
#include "core/support/errors.hpp"
#include "phone.hpp"

namespace qor::phone {

namespace {

json::Value typed(std::string type)
{
    json::Object message;
    message["type"] = std::move(type);
    return json::Value(std::move(message));
}

} // namespace

// Takes the next frame read as the answer to this message, with no id to match them. Calls on one
// session must therefore run one after another, and the reader, writer and channel it refers to
// must outlive the await.
asio::awaitable<json::Value> request(SyncSession session, const json::Value& message)
{
    co_await local_link::write_encrypted_json(session.writer, session.channel, message);
    json::Value reply = co_await local_link::read_encrypted_json(session.reader, session.channel);
    if (json::get_string(reply, "type") == "error") {
        // An error without a code still throws, with an empty code.
        throw PeerRejection("error", json::get_string(reply, "code").value_or(""));
    }
    co_return reply;
}

asio::awaitable<json::Value> push(SyncSession session, json::Array operations)
{
    json::Value message = typed("syncPush");
    message["operations"] = json::Value(std::move(operations));
    co_return co_await request(session, message);
}

asio::awaitable<PullResult> pull_all(SyncSession session, json::Value cursor, std::int64_t limit)
{
    PullResult result;
    result.cursor = std::move(cursor);
    while (true) {
        json::Value message = typed("syncPull");
        message["cursor"] = result.cursor;
        message["limit"] = limit;
        const json::Value page = co_await request(session, message);
        ++result.pages;
        for (const auto& operation : page.at("operations").as_array()) {
            result.operations.push_back(operation);
        }
        // Stored before the hasMore test, so the result also carries the cursor that follows the
        // last page.
        result.cursor = page.at("nextCursor");
        if (!page.at("hasMore").as_bool()) {
            break;
        }
    }
    co_return result;
}

asio::awaitable<json::Value> acknowledge(SyncSession session, std::vector<std::string> ids, json::Value cursor)
{
    json::Value message = typed("syncAck");
    message["operationIds"] = json::Value(json::Array(ids.begin(), ids.end()));
    message["cursor"] = std::move(cursor);
    co_return co_await request(session, message);
}

asio::awaitable<json::Value> status(SyncSession session)
{
    co_return co_await request(session, typed("syncStatus"));
}

// The first reply gives the starting offset; if it already says complete, no chunk is sent. From
// offset 0, 600000 bytes at the default size go out as 262144, 262144 and 75712. The caller must
// keep the content alive until the coroutine ends, as it is held by reference.
asio::awaitable<std::string> upload(SyncSession session, const Bytes& content, std::int64_t chunk_bytes)
{
    const std::string digest = local_link::AttachmentStore::digest_bytes(content);
    const auto total = static_cast<std::int64_t>(content.size());
    json::Value ask = typed("attachmentStatus");
    ask["sha256"] = digest;
    ask["totalSize"] = total;
    json::Value reply = co_await request(session, ask);
    std::int64_t offset = reply.at("nextOffset").as_int();
    bool complete = reply.at("complete").as_bool();
    while (!complete) {
        const std::int64_t size = std::min(chunk_bytes, total - offset);
        const Bytes chunk(content.begin() + offset, content.begin() + offset + size);
        json::Value message = typed("attachmentChunk");
        message["sha256"] = digest;
        message["totalSize"] = total;
        message["offset"] = offset;
        message["data"] = local_link::base64url_encode(chunk);
        message["chunkSha256"] = local_link::AttachmentStore::digest_bytes(chunk);
        reply = co_await request(session, message);
        // The PC's offset is used rather than offset + size, so the next chunk starts wherever the
        // PC says.
        offset = reply.at("nextOffset").as_int();
        complete = reply.at("accepted").as_bool() && reply.at("complete").as_bool();
    }
    co_return digest;
}

asio::awaitable<Bytes> download(SyncSession session, const std::string& digest)
{
    Bytes content;
    std::int64_t offset = 0;
    while (true) {
        json::Value message = typed("attachmentGet");
        message["sha256"] = digest;
        message["offset"] = offset;
        const json::Value data = co_await request(session, message);
        const std::string& text = data.at("data").as_string();
        // An empty chunk skips the decoder but still has its digest checked.
        const Bytes chunk = text.empty() ? Bytes() : local_link::base64url_decode(text);
        if (local_link::AttachmentStore::digest_bytes(chunk) != json::str(data.at("chunkSha256"))) {
            throw ValueError("El bloque recibido no supera la verificación SHA-256");
        }
        content.insert(content.end(), chunk.begin(), chunk.end());
        offset = data.at("nextOffset").as_int();
        if (data.at("complete").as_bool()) {
            break;
        }
    }
    // The chunk digests cover each piece alone; a gap, repeat or wrong order between pieces shows
    // only here.
    if (local_link::AttachmentStore::digest_bytes(content) != digest) {
        throw ValueError("El adjunto completo no supera la verificación SHA-256");
    }
    co_return content;
}

asio::awaitable<BootstrapResult> bootstrap(SyncSession session)
{
    BootstrapResult result;
    result.ready = co_await request(session, typed("syncBootstrapRequest"));
    const std::string digest = json::str(result.ready.at("sha256"));
    result.archive = co_await download(session, digest);
    // A failed download throws before this point, so the PC gets no acknowledgement for that
    // archive.
    json::Value ack = typed("syncBootstrapAck");
    ack["sha256"] = digest;
    ack["cursor"] = result.ready.at("cursor");
    result.accepted = co_await request(session, ack);
    co_return result;
}

} // namespace qor::phone
