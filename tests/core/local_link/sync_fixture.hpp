/*
 * Gives sync tests a real database and attachment store in a temporary directory, with a
 * SyncEngine over both that is built at the first call of engine(). Operations made by op() go
 * through push() to that engine, and sessions from session() see the rows it wrote. Rows added
 * before the first engine() or push() call are already there when the engine is built; later ones
 * are written with the engine in place.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/json.hpp"
#include "core/support/uuid.hpp"
#include "testing/temp_dir.hpp"

namespace qor::local_link::testing {

inline constexpr const char* PHONE = "0f0e0d0c-0b0a-4908-8706-050403020100";
inline constexpr const char* OTHER_PHONE = "11111111-2222-4333-8444-555555555555";
// Serves both as the engine's own device id and as the origin local_log() filters on, so the two
// uses must stay equal.
inline constexpr const char* DESKTOP = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

/// A fresh shop database, an attachment store and an engine over both (built on demand, so a test can
/// write rows first and see them seeded).
class SyncTest : public ::testing::Test
{
protected:
    // dir is declared before db and store because members are built in that order and both take
    // paths under it.
    SyncTest()
        : db(std::make_unique<persistence::Database>(
            (dir.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , store(std::make_shared<AttachmentStore>(dir.path() / "attachments"))
    {
        std::ostringstream out;
        db->init_db(out);
    }

    SyncEngine& engine(SyncEngineOptions options = {})
    {
        // Options count at the call that builds the engine: once engine() or push() has run, a
        // later engine(options) returns the same object and ignores its argument.
        if (!m_engine) {
            m_engine = std::make_unique<SyncEngine>(db->SessionLocal, store, DESKTOP, options);
        }
        return *m_engine;
    }

    persistence::Session session()
    {
        return db->SessionLocal();
    }

    /// One wire operation from the phone.
    static json::Value op(std::string_view record_type,
        std::string_view record_id,
        std::int64_t revision,
        json::Value payload,
        std::string kind = "UPSERT",
        std::string id = uuid::uuid4(),
        std::string origin = PHONE)
    {
        json::Object o;
        o["operationId"] = id;
        o["recordType"] = std::string(record_type);
        o["recordId"] = std::string(record_id);
        o["kind"] = kind;
        o["revision"] = revision;
        o["originDeviceId"] = origin;
        o["occurredAt"] = "2024-05-01T10:00:00Z";
        o["payload"] = std::move(payload);
        return json::Value(std::move(o));
    }

    json::Value push(std::vector<json::Value> operations)
    {
        // Reaches engine() with default options, so a test that needs others calls engine(options)
        // before its first push.
        return engine().push(PHONE, json::Value(json::Array(operations.begin(), operations.end())));
    }

    /// The first result of a push of these operations.
    json::Value push_one(json::Value operation)
    {
        return push({ std::move(operation) }).at("results").at(0);
    }

    /// Log rows of local origin, oldest first.
    std::vector<persistence::SyncOperationDB> local_log()
    {
        auto s = session();
        std::vector<persistence::SyncOperationDB> out;
        for (const auto& row : s.query<persistence::SyncOperationDB>()
                                   .where(persistence::col("originDeviceId") == DESKTOP)
                                   .order_by(persistence::asc(persistence::col("occurredAt")))
                                   .all()) {
            // Copies the row, so the result stays usable after the session is gone.
            out.push_back(*row);
        }
        return out;
    }

    static json::Value parse(std::string_view text)
    {
        return json::parse(text);
    }

    qor::testing::TempDir dir;
    std::unique_ptr<persistence::Database> db;
    std::shared_ptr<AttachmentStore> store;

private:
    std::unique_ptr<SyncEngine> m_engine;
};

} // namespace qor::local_link::testing
