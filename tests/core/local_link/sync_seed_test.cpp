#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <sqlite3.h>

#include "big_shop.hpp"
#include "core/local_link/record_mapper.hpp"
#include "sync_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using namespace persistence;

/// A shop whose records reached the file without a revision, as an older writer leaves them.
class SyncSeedTest : public SyncTest
{
protected:
    void add_raw_customers(int count)
    {
        Connection c(db->path());
        c.exec("BEGIN");
        for (int i = 0; i < count; ++i) {
            c.execute("INSERT INTO clientes (id, nombre, normalizedName, normalizedPhone, revision, is_deleted, "
                      "created_at, updated_at) VALUES (?, ?, '', '', ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                { "c" + std::to_string(10000 + i),
                    "Cliente " + std::to_string(i),
                    std::int64_t { 1 + i % 3 },
                    std::int64_t { i % 7 == 0 ? 1 : 0 } });
        }
        c.exec("COMMIT");
    }

    /// The reports of one start with these step sizes (and the step time left long).
    std::vector<std::int64_t> seed(std::size_t first, std::size_t largest)
    {
        std::vector<std::int64_t> reported;
        SyncEngineOptions options { .install_capture = false, .seed_existing = true };
        options.seed_batch_size = first;
        options.seed_max_batch_size = largest;
        options.seed_progress = [&reported](std::int64_t seeded) { reported.push_back(seeded); };
        SyncEngine started(db->SessionLocal, store, DESKTOP, options);
        return reported;
    }

    /// How many log rows each record has.
    std::map<std::string, std::int64_t> logged_per_record()
    {
        std::map<std::string, std::int64_t> out;
        for (const auto& row :
            session().execute("SELECT recordType || ':' || recordId, COUNT(*) FROM sync_operations GROUP BY 1")) {
            out[std::get<std::string>(row[0])] = std::get<std::int64_t>(row[1]);
        }
        return out;
    }

    std::int64_t count(const std::string& sql)
    {
        return std::get<std::int64_t>(session().scalar(sql).value_or(persistence::Value(std::int64_t { -1 })));
    }
};

// A large backlog goes in few commits: the first step is small so that the start-up screen shows progress
// at once, each later one twice the one before up to the largest.
TEST_F(SyncSeedTest, EachStepLogsTwiceTheOneBeforeUpToTheLargest)
{
    add_raw_customers(300);
    EXPECT_EQ(seed(10, 80), (std::vector<std::int64_t> { 10, 30, 70, 150, 230, 300 }));
    const auto logged = logged_per_record();
    EXPECT_EQ(logged.size(), 300U);
    for (const auto& [record, times] : logged) {
        EXPECT_EQ(times, 1) << record;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 300);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qor_sync_seed_pending"), 0);
}

// An operation id the seeding has just drawn cannot be in the log: it is never looked up there.
TEST_F(SyncSeedTest, SeedingLooksUpNoOperationIdItHasJustMade)
{
    add_raw_customers(50);
    struct Seen
    {
        int statements = 0;
        int lookups = 0;
    } seen;
    const auto watch = [](unsigned, void* context, void*, void* text) {
        auto& counts = *static_cast<Seen*>(context);
        ++counts.statements;
        if (std::strstr(static_cast<const char*>(text), "FROM sync_operations WHERE operationId") != nullptr) {
            ++counts.lookups;
        }
        return 0;
    };
    sqlite3* watched = nullptr;
    {
        auto s = session();
        watched = s.connection().handle();
        sqlite3_trace_v2(watched, SQLITE_TRACE_STMT, watch, &seen);
    } // the pool lends this connection to the seeding next
    EXPECT_EQ(seed(16, 16).back(), 50);
    {
        auto s = session();
        ASSERT_EQ(s.connection().handle(), watched);
        sqlite3_trace_v2(watched, 0, nullptr, nullptr);
    }
    EXPECT_GT(seen.statements, 100); // the seeding ran on the watched connection
    EXPECT_EQ(seen.lookups, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 50);
}

// On a slow disk a step is committed when it has run its time, with what it logged so far, and the next
// step is no larger: the screen keeps moving and nothing is logged twice.
TEST_F(SyncSeedTest, AStepPastItsTimeIsCommittedWithWhatItLogged)
{
    add_raw_customers(6);
    std::vector<std::int64_t> reported;
    SyncEngineOptions options { .install_capture = false, .seed_existing = true };
    options.seed_batch_size = 4;
    options.seed_step_time = std::chrono::milliseconds(0);
    options.seed_progress = [&reported](std::int64_t seeded) { reported.push_back(seeded); };
    SyncEngine started(db->SessionLocal, store, DESKTOP, options);
    EXPECT_EQ(reported, (std::vector<std::int64_t> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(logged_per_record().size(), 6U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 6);
}

// A kind too small to fill one read of a step is cut by the step's time all the same: the rest of it is logged
// by the next steps of the same start, and so is the kind after it.
TEST_F(SyncSeedTest, AKindSmallerThanOneReadCutAfterItsFirstRecordIsLoggedWholeByTheSameStart)
{
    add_raw_customers(3);
    {
        Connection c(db->path());
        c.exec("INSERT INTO productos (id, nombre, revision) VALUES ('p1', 'Funda', 1), ('p2', 'Cable', 1)");
    }
    std::vector<std::int64_t> reported;
    SyncEngineOptions options { .install_capture = false, .seed_existing = true };
    // Steps as large as they start at a real start; a time that runs out after each step's first record.
    options.seed_step_time = std::chrono::milliseconds(0);
    options.seed_progress = [&reported](std::int64_t seeded) { reported.push_back(seeded); };
    SyncEngine started(db->SessionLocal, store, DESKTOP, options);
    EXPECT_EQ(reported, (std::vector<std::int64_t> { 1, 2, 3, 4, 5 }));
    const auto logged = logged_per_record();
    EXPECT_EQ(logged.size(), 5U);
    for (const auto& [record, times] : logged) {
        EXPECT_EQ(times, 1) << record;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM qor_sync_seed_pending"), 0);
}

// Every record of a shop of every kind is logged once, across the steps' and the kinds' boundaries, with the
// digests the log's rules give for the operation it stored: its envelope, its operation hash, and the
// content digest its revision keeps. The seeding leaves the write-ahead log empty and its connection with
// the settings every connection has.
TEST_F(SyncSeedTest, AShopOfEveryKindIsLoggedOnceWithTheDigestsOfItsOperations)
{
    qor::testing::TempDir folder;
    big_shop::ShopOptions shop;
    shop.size = big_shop::ShopSize {}.scaled(0.01);
    shop.last_day = "2025-05-31";
    shop.protector = std::make_shared<platform::MemorySecretProtector>();
    const auto facts = big_shop::generate_shop(folder.path(), shop);
    db = std::make_unique<Database>(facts.database.string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream out;
    db->init_db(out);
    store = std::make_shared<AttachmentStore>(folder.path() / "attachments");
    std::int64_t records = 0;
    for (const auto kind : TOP_LEVEL_KINDS) {
        records += count("SELECT COUNT(*) FROM " + std::string(RecordMapper::table_of_kind(kind)));
    }
    ASSERT_GT(records, 2000);

    const auto reported = seed(16, 256);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), 16);
    EXPECT_EQ(reported.back(), records);
    for (std::size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GT(reported[i], reported[i - 1]);
        EXPECT_LE(reported[i] - reported[i - 1], 256);
    }
    const auto logged = logged_per_record();
    EXPECT_EQ(static_cast<std::int64_t>(logged.size()), records);
    for (const auto& [record, times] : logged) {
        EXPECT_EQ(times, 1) << record;
    }

    auto s = session();
    RecordMapper mapper(*store);
    std::map<std::string, std::string> content;
    for (const auto& row : s.execute("SELECT recordType || ':' || recordId, contentSha256 FROM record_revisions")) {
        content[std::get<std::string>(row[0])] = std::get<std::string>(row[1]);
    }
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), records);
    for (const auto& row : s.query<SyncOperationDB>().all()) {
        const SyncOperation operation = SyncEngine::_operation_from_db(*row);
        const std::string key = operation.record_type + ":" + operation.record_id;
        SCOPED_TRACE(key);
        EXPECT_EQ(row->payloadJson, sync_detail::payload_envelope(operation));
        EXPECT_EQ(row->payloadSha256, sync_detail::operation_hash(operation));
        EXPECT_EQ(
            content[key], sync_detail::content_hash(operation.kind, operation.payload, operation.attachment_hashes));
        if (operation.kind == "UPSERT") {
            const auto now = mapper.serialize(s, operation.record_type, operation.record_id);
            ASSERT_TRUE(now.has_value());
            EXPECT_EQ(operation.payload, now->payload);
        }
    }
    s.close();

    std::error_code missing;
    const auto wal = std::filesystem::file_size(facts.database.string() + "-wal", missing);
    EXPECT_EQ(missing ? 0 : wal, 0U);
    auto pooled = session();
    EXPECT_EQ(pooled.scalar("PRAGMA cache_size"), persistence::Value(std::int64_t { -2000 }));
    EXPECT_EQ(pooled.scalar("PRAGMA wal_autocheckpoint"), persistence::Value(std::int64_t { 1000 }));
    EXPECT_EQ(pooled.scalar("PRAGMA temp_store"), persistence::Value(std::int64_t { 0 }));
}

// A start stopped by an error between two steps (the screen closed) leaves its connection as every other.
TEST_F(SyncSeedTest, AStoppedStartLeavesItsConnectionWithTheUsualSettings)
{
    add_raw_customers(40);
    SyncEngineOptions options { .install_capture = false, .seed_existing = true };
    options.seed_batch_size = 10;
    options.seed_progress = [](std::int64_t) { throw std::runtime_error("stopped"); };
    EXPECT_THROW(SyncEngine(db->SessionLocal, store, DESKTOP, options), std::runtime_error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 10);
    auto pooled = session();
    EXPECT_EQ(pooled.scalar("PRAGMA cache_size"), persistence::Value(std::int64_t { -2000 }));
    EXPECT_EQ(pooled.scalar("PRAGMA wal_autocheckpoint"), persistence::Value(std::int64_t { 1000 }));
    EXPECT_EQ(pooled.scalar("PRAGMA temp_store"), persistence::Value(std::int64_t { 0 }));
}

/// A child process that seeds the file in steps of 50 and tells the parent after each committed one.
[[noreturn]] void seed_in_child(const std::filesystem::path& database, const std::filesystem::path& attachments, int fd)
{
    try {
        Database child_db(database.string(), std::make_shared<platform::MemorySecretProtector>());
        SyncEngineOptions options { .install_capture = false, .seed_existing = true };
        options.seed_batch_size = 50;
        options.seed_max_batch_size = 50;
        options.seed_progress = [fd](std::int64_t seeded) {
            (void)!::write(fd, &seeded, sizeof seeded);
            if (seeded == 150) {
                ::pause(); // killed here, between two steps
            }
        };
        SyncEngine child_engine(
            child_db.SessionLocal, std::make_shared<AttachmentStore>(attachments), DESKTOP, options);
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(0);
}

// The program killed while it seeds: what its committed steps logged is in the file (and only that), and
// the next start logs the rest, each record once.
TEST_F(SyncSeedTest, AKillBetweenStepsKeepsTheCommittedOnesAndTheNextStartFinishes)
{
    add_raw_customers(400);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        seed_in_child(db->path(), dir.path() / "attachments", pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::int64_t seeded = 0;
    while (seeded < 150 && ::read(pipe_fds[0], &seeded, sizeof seeded) == static_cast<ssize_t>(sizeof seeded)) { }
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(seeded, 150);

    EXPECT_EQ(session().scalar("PRAGMA integrity_check"), persistence::Value(std::string("ok")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 150);
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 150);
    EXPECT_EQ(count("SELECT COUNT(*) FROM qor_sync_seed_pending"), 250);

    EXPECT_EQ(seed(50, 50).back(), 250);
    const auto logged = logged_per_record();
    EXPECT_EQ(logged.size(), 400U);
    for (const auto& [record, times] : logged) {
        EXPECT_EQ(times, 1) << record;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM qor_sync_seed_pending"), 0);
}

// A file whose log an earlier version kept: random ids on every row, a second index on the revisions'
// unique columns, phone operations already applied. A start keeps every row as it was, the phone's re-push
// of what it sent then is still known, and the file stays one the earlier version writes to.
TEST_F(SyncSeedTest, AnEarlierLogKeepsEveryRowAndThePhonesOperationsStayKnown)
{
    qor::testing::TempDir folder;
    big_shop::ShopOptions shop;
    shop.size = big_shop::ShopSize {}.scaled(0.005);
    shop.format = big_shop::FileFormat::Older;
    shop.last_day = "2025-05-31";
    const auto facts = big_shop::generate_shop(folder.path(), shop);
    store = std::make_shared<AttachmentStore>(folder.path() / "attachments");
    const auto start = [&] {
        db = std::make_unique<Database>(facts.database.string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        return std::make_unique<SyncEngine>(db->SessionLocal, store, DESKTOP, SyncEngineOptions {});
    };
    const auto phone_customer = [](std::string_view id, std::string_view name) {
        json::Object o;
        o["id"] = std::string(id);
        o["nombre"] = std::string(name);
        o["telefono"] = "555 0101";
        return json::Value(std::move(o));
    };
    const auto status = [](const json::Value& reply) { return json::str(reply.at("results").at(0).at("status")); };
    const json::Value sent = op("client", "phone-c1", 1, phone_customer("phone-c1", "Ana"));
    {
        auto engine = start();
        ASSERT_EQ(status(engine->push(PHONE, json::Value(json::Array { sent }))), "APPLIED");
    }
    // What the earlier version left: its own index, and ids of its own random kind on every row.
    const auto earlier_layout = [&facts] {
        Connection c(facts.database.string());
        c.exec("CREATE INDEX IF NOT EXISTS index_record_revisions_record ON record_revisions(recordType, recordId)");
        c.exec("CREATE INDEX IF NOT EXISTS index_sync_operations_record ON sync_operations(recordType, recordId, "
               "revision)");
        c.exec("CREATE INDEX IF NOT EXISTS index_sync_operations_appliedAt ON sync_operations(appliedAt)");
        c.exec("CREATE INDEX IF NOT EXISTS index_tombstones_record ON tombstones(recordType, recordId)");
        c.exec("BEGIN");
        for (const char* table : { "record_revisions", "tombstones" }) {
            for (const auto& row : c.rows(std::string("SELECT id FROM ") + table)) {
                c.execute(std::string("UPDATE ") + table + " SET id = ? WHERE id = ?", { uuid::uuid4(), row[0] });
            }
        }
        for (const auto& row :
            c.rows("SELECT operationId FROM sync_operations WHERE originDeviceId = ?", { DESKTOP })) {
            c.execute("UPDATE sync_operations SET operationId = ? WHERE operationId = ?", { uuid::uuid4(), row[0] });
        }
        c.exec("COMMIT");
    };
    earlier_layout();
    const auto rows_of = [&facts] {
        Connection c(facts.database.string());
        std::vector<std::vector<persistence::Value>> rows;
        for (const char* sql : { "SELECT * FROM sync_operations ORDER BY operationId",
                 "SELECT * FROM record_revisions ORDER BY id",
                 "SELECT * FROM tombstones ORDER BY id" }) {
            for (auto& row : c.rows(sql)) {
                rows.push_back(std::move(row));
            }
        }
        return rows;
    };
    const auto has_unused_index = [this] {
        return count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('index_record_revisions_record', "
                     "'index_sync_operations_record', 'index_sync_operations_appliedAt', 'index_tombstones_record')")
            != 0;
    };
    const auto before = rows_of();
    ASSERT_GT(before.size(), 1000U);

    auto engine = start();
    EXPECT_FALSE(has_unused_index());
    EXPECT_EQ(rows_of(), before);
    EXPECT_EQ(status(engine->push(PHONE, json::Value(json::Array { sent }))), "DUPLICATE");
    {
        auto s = session();
        auto customer = s.get<ClienteDB>(std::string("phone-c1"));
        ASSERT_TRUE(customer);
        customer->nombre = "Ana María";
        s.commit();
    }
    const auto newest = session().scalar(
        "SELECT operationId FROM sync_operations WHERE recordId = 'phone-c1' ORDER BY occurredAt DESC LIMIT 1");
    ASSERT_TRUE(newest && std::holds_alternative<std::string>(*newest));
    EXPECT_EQ(uuid::version(std::get<std::string>(*newest)), 7);

    // The earlier version makes its indexes again at its start and writes through them; the next start drops them.
    engine.reset();
    earlier_layout();
    const auto kept = rows_of();
    engine = start();
    EXPECT_FALSE(has_unused_index());
    EXPECT_EQ(rows_of(), kept);
    EXPECT_EQ(session().scalar("PRAGMA integrity_check"), persistence::Value(std::string("ok")));
}

} // namespace
} // namespace qor::local_link::testing
