#include <gtest/gtest.h>

#include <functional>

#include "core/interop/portable_backup.hpp"
#include "core/local_link/codec.hpp"
#include "core/support/text.hpp"
#include "sync_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

class SyncPullTest : public SyncTest
{
protected:
    void add_clients(int count, std::size_t note_bytes = 0)
    {
        auto s = session();
        for (int i = 0; i < count; ++i) {
            ClienteDB c;
            c.id = "c" + std::to_string(1000 + m_next++);
            c.nota = std::string(note_bytes, 'n');
            s.add(std::move(c));
        }
        s.commit();
    }
    int m_next = 0;
    /// Every operation id the phone receives, paging with `limit` from the start.
    std::vector<std::string> pull_all(std::int64_t limit, int* pages = nullptr)
    {
        std::vector<std::string> ids;
        Value cursor;
        int count = 0;
        while (true) {
            const Value page = engine().pull(PHONE, cursor, Value(limit));
            ++count;
            for (const auto& operation : page.at("operations").as_array()) {
                ids.push_back(json::str(operation.at("operationId")));
            }
            cursor = page.at("nextCursor");
            if (!page.at("hasMore").as_bool()) {
                break;
            }
        }
        if (pages) {
            *pages = count;
        }
        return ids;
    }
};

TEST_F(SyncPullTest, PagesThroughTheLogInOrderAndRepeatsAPageForTheSameCursor)
{
    add_clients(5);
    engine();
    const Value empty_tail = engine().pull(PHONE, Value(), Value(5));
    EXPECT_EQ(empty_tail.at("operations").size(), 5U);
    EXPECT_FALSE(empty_tail.at("hasMore").as_bool());
    const Value again = engine().pull(PHONE, empty_tail.at("nextCursor"));
    EXPECT_EQ(again.at("operations").size(), 0U);
    EXPECT_EQ(again.at("nextCursor"), empty_tail.at("nextCursor"));
    EXPECT_FALSE(again.at("hasMore").as_bool());

    int pages = 0;
    const auto ids = pull_all(2, &pages);
    EXPECT_EQ(ids.size(), 5U);
    EXPECT_EQ(pages, 3);
    const Value first = engine().pull(PHONE, Value(), Value("2"));
    EXPECT_EQ(first.at("operations").size(), 2U);
    EXPECT_TRUE(first.at("hasMore").as_bool());
    EXPECT_EQ(engine().pull(PHONE, Value(), Value(2.9)).at("operations").size(), 2U);
    const Value repeated = engine().pull(PHONE, first.at("nextCursor"), Value(2));
    EXPECT_EQ(repeated, engine().pull(PHONE, first.at("nextCursor"), Value(2)));
    EXPECT_EQ(json::str(repeated.at("operations").at(0).at("operationId")), ids[2]);
    // The phone receives the operation's own time, not the log time.
    EXPECT_EQ(json::str(first.at("operations").at(0).at("occurredAt")).size(), 20U);
    // An empty page with no cursor keeps the cursor null.
    EXPECT_TRUE(engine().pull(PHONE, Value(), Value(1), Value(json::Array { "sale" })).at("nextCursor").is_null());
}

TEST_F(SyncPullTest, FiltersOwnOperationsConflictsAndRecordTypes)
{
    engine();
    add_clients(1);
    const Value phone_op = op("client", "p1", 1, parse(R"({"id":"p1"})"));
    ASSERT_EQ(push_one(phone_op).at("status"), Value("APPLIED"));
    ASSERT_EQ(push_one(op("client", "p1", 1, parse(R"({"id":"p1","nombre":"x"})"))).at("code"),
        Value("SAME_REVISION_DIFFERENT_CONTENT"));
    const Value own = engine().pull(PHONE);
    EXPECT_EQ(own.at("operations").size(), 1U);
    EXPECT_EQ(own.at("operations").at(0).at("originDeviceId"), Value(DESKTOP));
    const Value other = engine().pull(OTHER_PHONE);
    EXPECT_EQ(other.at("operations").size(), 2U);
    EXPECT_EQ(other.at("operations").at(1).at("operationId"), phone_op.at("operationId"));
    EXPECT_EQ(
        engine().pull(OTHER_PHONE, Value(), Value(100), Value(json::Array { "sale" })).at("operations").size(), 0U);
    EXPECT_EQ(engine().pull(OTHER_PHONE, Value(), Value(100), Value::array()).at("operations").size(), 2U);
}

TEST_F(SyncPullTest, RefusesBadLimitsFiltersAndCursors)
{
    engine();
    const auto pull = [this](Value cursor, Value limit, Value types) {
        return message_of([&] { (void)engine().pull(PHONE, cursor, limit, types); });
    };
    EXPECT_EQ(pull(Value(), Value(0), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value(251), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value(), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value("x"), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value(1), Value("client")), "Filtro de registros inválido");
    json::Array eleven(11, Value("client"));
    EXPECT_EQ(pull(Value(), Value(1), Value(eleven)), "Filtro de registros inválido");
    EXPECT_EQ(pull(Value(), Value(1), Value(json::Array { "client", "zeta", "beta" })),
        "Tipo de registro no compatible: beta");
    EXPECT_EQ(pull(Value("%%%"), Value(1), Value()), "Cursor de sincronización inválido");
}

TEST_F(SyncPullTest, TheByteBudgetCutsAPageButAlwaysSendsTheFirstOperation)
{
    // Three records of about 3 MiB each: two fit in 7 MiB, the third goes to the next page.
    add_clients(3, 3 * 1024 * 1024);
    engine();
    const Value first = engine().pull(PHONE, Value(), Value(250));
    EXPECT_EQ(first.at("operations").size(), 2U);
    EXPECT_TRUE(first.at("hasMore").as_bool());
    const Value second = engine().pull(PHONE, first.at("nextCursor"), Value(250));
    EXPECT_EQ(second.at("operations").size(), 1U);
    EXPECT_FALSE(second.at("hasMore").as_bool());
}

TEST_F(SyncPullTest, AcknowledgementKeepsTheNewestOperationPerKindAndStatusReportsIt)
{
    add_clients(2);
    {
        auto s = session();
        ProductoDB p;
        p.id = "p1";
        s.add(std::move(p));
        s.commit();
    }
    engine();
    const Value page = engine().pull(PHONE);
    ASSERT_EQ(page.at("operations").size(), 3U);
    json::Array ids;
    for (const auto& operation : page.at("operations").as_array()) {
        ids.push_back(Value(text::upper(json::str(operation.at("operationId")))));
    }
    ids.push_back(ids.front());
    ids.push_back(Value(uuid::uuid4()));
    const Value ack = engine().acknowledge(PHONE, Value(ids), page.at("nextCursor"));
    EXPECT_EQ(ack.at("acknowledged"), Value(3));
    EXPECT_EQ(ack.at("cursor"), page.at("nextCursor"));
    const Value status = engine().status(PHONE);
    EXPECT_EQ(status.at("schemaVersion"), Value(4));
    EXPECT_EQ(status.at("pendingConflicts"), Value(0));
    ASSERT_EQ(status.at("states").size(), 2U);
    EXPECT_EQ(status.at("states").at(0).at("recordType"), Value("client"));
    EXPECT_EQ(status.at("states").at(0).at("lastOperationId"), page.at("operations").at(1).at("operationId"));
    EXPECT_EQ(json::str(status.at("states").at(0).at("lastOccurredAt")).size(), 20U);

    // An older operation moves the state back.
    engine().acknowledge(PHONE, Value(json::Array { page.at("operations").at(0).at("operationId") }));
    EXPECT_EQ(
        engine().status(PHONE).at("states").at(0).at("lastOperationId"), page.at("operations").at(0).at("operationId"));
    EXPECT_EQ(engine().acknowledge(PHONE, Value::array()).at("acknowledged"), Value(0));
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value()); }), "Lista de confirmación inválida");
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value(json::Array(251, Value(uuid::uuid4())))); }),
        "Lista de confirmación inválida");
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value::array(), Value("%")); }),
        "Cursor de sincronización inválido");
    EXPECT_TRUE(engine().status(OTHER_PHONE).at("states").as_array().empty());
}

TEST_F(SyncPullTest, BootstrapHandsOutAnArchiveThroughChunksAndRemovesItOnceConfirmed)
{
    add_clients(2);
    engine();
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    const Value ready = *engine().handle_message(peer, parse(R"({"type":"syncBootstrapRequest"})"));
    EXPECT_EQ(ready.at("type"), Value("syncBootstrapReady"));
    EXPECT_EQ(ready.at("schemaVersion"), Value(4));
    EXPECT_FALSE(ready.at("cursor").is_null());
    const std::string digest = json::str(ready.at("sha256"));
    const std::int64_t total = ready.at("totalSize").as_int();

    std::string archive;
    std::int64_t offset = 0;
    while (true) {
        json::Object get;
        get["type"] = "attachmentGet";
        get["sha256"] = text::upper(digest);
        get["offset"] = offset;
        get["maxBytes"] = 1000;
        const Value data = *engine().handle_message(peer, Value(get));
        const Bytes bytes =
            data.at("data").as_string().empty() ? Bytes() : base64url_decode(data.at("data").as_string());
        EXPECT_EQ(data.at("chunkSha256"), Value(AttachmentStore::digest_bytes(bytes)));
        EXPECT_EQ(data.at("sha256"), Value(digest));
        archive.append(bytes.begin(), bytes.end());
        offset = data.at("nextOffset").as_int();
        if (data.at("complete").as_bool()) {
            break;
        }
    }
    ASSERT_EQ(static_cast<std::int64_t>(archive.size()), total);
    EXPECT_EQ(AttachmentStore::digest_bytes(Bytes(archive.begin(), archive.end())), digest);
    const auto snapshot = interop::load_backup(archive);
    ASSERT_TRUE(snapshot.collections.find("clientes.json"));
    EXPECT_EQ(snapshot.collections.find("clientes.json")->size(), 2U);

    json::Object ack;
    ack["type"] = "syncBootstrapAck";
    ack["sha256"] = text::upper(digest);
    ack["cursor"] = ready.at("cursor");
    EXPECT_EQ(*engine().handle_message(peer, Value(ack)),
        Value(json::Object { { "type", "syncBootstrapAccepted" }, { "cursor", ready.at("cursor") } }));
    EXPECT_FALSE(store->contains(digest));
    const Value states = engine().status(PHONE).at("states");
    EXPECT_EQ(states.at(0).at("recordType"), Value("__bootstrap__"));
    // A repeat of the confirmation gets the first answer; an archive never handed out is refused.
    EXPECT_EQ(*engine().handle_message(peer, Value(ack)),
        Value(json::Object { { "type", "syncBootstrapAccepted" }, { "cursor", ready.at("cursor") } }));
    ack["sha256"] = std::string(64, 'a');
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, Value(ack)); }),
        "El snapshot confirmado no está disponible");
}

TEST_F(SyncPullTest, DispatchAnswersAttachmentMessagesAndIgnoresUnknownTypes)
{
    engine();
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, Value(json::Array {})); }),
        "Mensaje de sincronización inválido");
    EXPECT_FALSE(engine().handle_message(peer, parse(R"({"type":"SyncPush"})")));
    EXPECT_FALSE(engine().handle_message(peer, parse(R"({"kind":"syncPush"})")));
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, parse(R"({"type":"syncPush"})")); }),
        "syncPush debe contener entre 1 y 250 operaciones");
    EXPECT_EQ(engine().handle_message(peer, parse(R"({"type":"syncAck"})"))->at("acknowledged"), Value(0));
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, parse(R"({"type":"syncPull","limit":null})")); }),
        "Límite de sincronización inválido");

    const Bytes content(5000, 'x');
    const std::string digest = AttachmentStore::digest_bytes(content);
    json::Object status;
    status["type"] = "attachmentStatus";
    status["sha256"] = digest;
    const Value unknown = *engine().handle_message(peer, Value(status));
    EXPECT_TRUE(unknown.at("totalSize").is_null());
    EXPECT_EQ(unknown.at("nextOffset"), Value(0));
    const auto chunk = [&](std::size_t from, std::size_t size) {
        const Bytes part(content.begin() + static_cast<std::ptrdiff_t>(from),
            content.begin() + static_cast<std::ptrdiff_t>(from + size));
        json::Object c;
        c["type"] = "attachmentChunk";
        c["sha256"] = digest;
        c["totalSize"] = 5000;
        c["offset"] = static_cast<std::int64_t>(from);
        c["data"] = base64url_encode(part);
        c["chunkSha256"] = AttachmentStore::digest_bytes(part);
        return *engine().handle_message(peer, Value(c));
    };
    EXPECT_EQ(chunk(0, 4096).at("nextOffset"), Value(4096));
    EXPECT_EQ(chunk(0, 4096),
        Value(json::Object { { "type", "attachmentAck" },
            { "accepted", false },
            { "code", "OFFSET_MISMATCH" },
            { "nextOffset", 4096 } }));
    const Value done = chunk(4096, 904);
    EXPECT_EQ(done.at("complete"), Value(true));
    EXPECT_TRUE(store->contains(digest));
    EXPECT_EQ(engine().handle_message(peer, Value(status))->at("totalSize"), Value(5000));
    json::Object empty_chunk;
    empty_chunk["type"] = "attachmentChunk";
    empty_chunk["sha256"] = digest;
    EXPECT_EQ(
        message_of([&] { (void)engine().handle_message(peer, Value(empty_chunk)); }), "El valor base64url está vacío");
}

TEST_F(SyncPullTest, BootstrapArchivesAreBoundedInNumberAndExpire)
{
    ManualClock clock(make_datetime(2024, 5, 1, 10, 0, 0));
    SyncEngine bounded(db->SessionLocal,
        store,
        DESKTOP,
        SyncEngineOptions { .max_bootstrap_archives = 2, .bootstrap_lifetime = std::chrono::hours(1) });
    bounded.set_clock(&clock);
    std::vector<std::string> digests;
    for (int i = 0; i < 3; ++i) {
        add_clients(1 + i);
        clock.advance(std::chrono::minutes(1));
        digests.push_back(json::str(bounded.bootstrap(PHONE).at("sha256")));
    }
    EXPECT_FALSE(store->contains(digests[0]));
    EXPECT_TRUE(store->contains(digests[1]));
    EXPECT_TRUE(store->contains(digests[2]));
    clock.advance(std::chrono::hours(2));
    add_clients(5);
    const std::string fresh = json::str(bounded.bootstrap(PHONE).at("sha256"));
    EXPECT_FALSE(store->contains(digests[1]));
    EXPECT_FALSE(store->contains(digests[2]));
    EXPECT_TRUE(store->contains(fresh));
}

} // namespace
} // namespace qor::local_link::testing
