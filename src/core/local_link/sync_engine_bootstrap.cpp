#include "core/local_link/sync_engine.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/server.hpp"
#include "core/local_link/sync_engine_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/bytes.hpp"
#include "core/support/memory.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using namespace sync_engine_internal;
using json::Value;

constexpr std::string_view BOOTSTRAP_TYPE = "__bootstrap__";
// Beside the blobs: the digests of the bootstrap archives among them, one per line, so that a later start
// can remove those a phone never confirmed (the handing-out lives only in memory).
constexpr std::string_view BOOTSTRAP_LIST_FILE = ".bootstrap_archives";
constexpr std::size_t MAX_BOOTSTRAP_LIST_BYTES = 64 * 1024;

} // namespace

void SyncEngine::forget_bootstrap(const std::string& digest)
{
    std::error_code ec;
    std::filesystem::remove(m_attachments->_final_path(digest), ec);
    m_bootstraps.erase(digest);
    record_bootstraps();
}

void SyncEngine::record_bootstraps()
{
    std::string list;
    for (const auto& [digest, archive] : m_bootstraps) {
        list += digest + "\n";
    }
    try {
        atomic_write(m_attachments->root() / BOOTSTRAP_LIST_FILE, list);
    } catch (const std::exception& error) {
        logger().warning("Lista de snapshots no guardada: %s", error.what());
    }
}

void SyncEngine::remove_earlier_bootstraps()
{
    const std::filesystem::path list_path = m_attachments->root() / BOOTSTRAP_LIST_FILE;
    std::string list;
    try {
        list = read_file(list_path, MAX_BOOTSTRAP_LIST_BYTES);
    } catch (const FileNotFoundError&) {
        return;
    } catch (const std::exception& error) {
        logger().warning("Lista de snapshots omitida: %s", error.what());
        return;
    }
    std::size_t removed = 0;
    for (const std::string& line : text::split_whitespace(list)) {
        try {
            const std::filesystem::path blob = m_attachments->_final_path(AttachmentStore::_validated_digest(line));
            std::error_code ec;
            removed += std::filesystem::remove(blob, ec) ? 1 : 0;
        } catch (const AttachmentError&) {
            // Not a digest: the list was written by no version of this program.
        }
    }
    std::error_code ec;
    std::filesystem::remove(list_path, ec);
    if (removed > 0) {
        logger().info("Snapshots de una sesión anterior eliminados | count=%s", std::to_string(removed));
    }
}

void SyncEngine::expire_bootstraps()
{
    // An archive stays while a phone it was handed to may still download it: until every such phone has
    // confirmed it or its handing-out has expired.
    const DateTime cutoff = now() - m_options.bootstrap_lifetime;
    for (auto it = m_bootstraps.begin(); it != m_bootstraps.end();) {
        const BootstrapArchive& archive = it->second;
        const bool awaited = std::any_of(archive.handed.begin(), archive.handed.end(), [&](const auto& handed) {
            return !archive.confirmed.contains(handed.first) && !(handed.second < cutoff);
        });
        const std::string digest = it->first;
        ++it;
        if (!awaited) {
            forget_bootstrap(digest);
        }
    }
}

json::Value SyncEngine::bootstrap(std::string_view peer)
{
    const std::string device = _peer_id(peer);
    // Declared first, so it runs last, once the shop's copies below are gone, refused or made: the heap's
    // free pages go back to the system instead of staying in this thread's arena at the peak's size.
    struct ReleaseAtEnd
    {
        ~ReleaseAtEnd()
        {
            memory::release_free_memory();
        }
    } release;
    std::optional<std::string> baseline;
    {
        Session session = m_factory();
        baseline = _latest_cursor(session);
        session.close();
    }
    if (m_options.before_bootstrap_archive) {
        m_options.before_bootstrap_archive();
    }
    Bytes content;
    std::vector<interop::OmittedImage> omitted;
    try {
        std::string archive;
        {
            // Stamped by the engine's clock: two phones asking for an unchanged shop get the same archive.
            interop::SnapshotAdapterOptions snapshot_options;
            snapshot_options.clock = m_clock;
            interop::SnapshotExport exported = interop::create_snapshot(m_factory, snapshot_options);
            archive = interop::dump_backup(exported.snapshot);
            omitted = std::move(exported.omitted);
        }
        content.assign(archive.begin(), archive.end());
    } catch (const std::exception& error) {
        // The link logs only the kind of the error; the sentence says which limit the shop exceeds.
        logger().warning("Snapshot inicial rechazado | error=%s | detail=%s",
            error_type_name(std::current_exception()),
            error.what());
        throw;
    }
    const std::string digest = AttachmentStore::digest_bytes(content);
    {
        // Registered before the file is (re)written: another phone confirming the same archive meanwhile
        // must not delete the file this phone is about to download.
        std::lock_guard lock(m_bootstrap_mutex);
        BootstrapArchive& handed = m_bootstraps[digest];
        handed.handed_at = now();
        handed.handed[device] = handed.handed_at;
        handed.confirmed.erase(device);
        m_confirmed_bootstraps.erase(device);
        record_bootstraps();
    }
    try {
        (void)m_attachments->put_bytes(content, MAX_BOOTSTRAP_BYTES);
    } catch (...) {
        std::lock_guard lock(m_bootstrap_mutex);
        const auto found = m_bootstraps.find(digest);
        if (found != m_bootstraps.end()) {
            found->second.handed.erase(device);
        }
        expire_bootstraps();
        throw;
    }
    {
        std::lock_guard lock(m_bootstrap_mutex);
        expire_bootstraps();
        // Keep only the newest few archives.
        while (m_bootstraps.size() > std::max<std::size_t>(1, m_options.max_bootstrap_archives)) {
            auto oldest = std::min_element(m_bootstraps.begin(), m_bootstraps.end(), [](const auto& a, const auto& b) {
                return a.second.handed_at < b.second.handed_at;
            });
            forget_bootstrap(oldest->first);
        }
    }
    // The records still name the pictures the archive could not carry, and its manifest lists them with
    // their digests: the phone fetches each one with "attachmentGet".
    for (const interop::OmittedImage& picture : omitted) {
        try {
            if (!m_attachments->contains(picture.sha256)) {
                (void)m_attachments->put_bytes(Bytes(picture.bytes.begin(), picture.bytes.end()), MAX_ATTACHMENT_BYTES);
            }
        } catch (const std::exception& error) {
            logger().warning(
                "Imagen omitida del snapshot no disponible | sha256=%s | detail=%s", picture.sha256, error.what());
        }
    }
    json::Object reply;
    reply["type"] = "syncBootstrapReady";
    reply["schemaVersion"] = interop::SCHEMA_VERSION;
    reply["sha256"] = digest;
    reply["totalSize"] = static_cast<std::int64_t>(content.size());
    reply["cursor"] = baseline ? Value(*baseline) : Value();
    return reply;
}

json::Value SyncEngine::bootstrap_ack(std::string_view peer, const json::Value& digest, const json::Value& cursor)
{
    const std::string device = _peer_id(peer);
    const std::string lowered = text::ascii_lower(json::str(digest));
    {
        // The phone's reply to its first confirmation may have been lost: it gets that reply again.
        std::lock_guard lock(m_bootstrap_mutex);
        const auto confirmed = m_confirmed_bootstraps.find(device);
        if (confirmed != m_confirmed_bootstraps.end() && confirmed->second.first == lowered) {
            return confirmed->second.second;
        }
    }
    if (!m_attachments->contains(lowered)) {
        throw ValueError("El snapshot confirmado no está disponible");
    }
    const auto position = decode_cursor(cursor);
    Session session = m_factory();
    try {
        auto state = session.query<SyncStateDB>()
                         .where(col("peerDeviceId") == device && col("recordType") == BOOTSTRAP_TYPE)
                         .first();
        if (!state) {
            SyncStateDB created;
            created.id = uuid::uuid4();
            created.peerDeviceId = device;
            created.recordType = std::string(BOOTSTRAP_TYPE);
            state = session.add(std::move(created));
        }
        if (position) {
            state->lastOccurredAt = position->first;
            state->lastOperationId = position->second;
        } else {
            state->lastOccurredAt = now();
            state->lastOperationId = std::nullopt;
        }
        state->updatedAt = now();
        session.commit();
    } catch (...) {
        session.rollback();
        session.close();
        throw;
    }
    session.close();
    json::Object reply;
    reply["type"] = "syncBootstrapAccepted";
    reply["cursor"] = cursor;
    {
        // This phone holds its copy now; the archive (a whole shop) leaves the disk once no other phone
        // it was handed to may still fetch it.
        std::lock_guard lock(m_bootstrap_mutex);
        m_confirmed_bootstraps[device] = { lowered, Value(reply) };
        const auto found = m_bootstraps.find(lowered);
        if (found != m_bootstraps.end()) {
            found->second.confirmed.insert(device);
            expire_bootstraps();
        }
    }
    return reply;
}

} // namespace qor::local_link
