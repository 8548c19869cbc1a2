/*
 * Checks what a phone gets when it reads the operation log: pages of operations after a cursor,
 * confirmations of what it received, and whole archives downloaded in chunks. The first tests let
 * the engine fill the log from records added through a session, while the later parameterized ones
 * write rows straight into it and compare the reply with exact text. In both, the log position,
 * which is the log time and then the operation id, sets the order, and the cursor of one page
 * starts the next. Tests with written rows ask for the engine with capture and seeding off, so the
 * log holds just those rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/local_link/codec.hpp"
#include "core/support/text.hpp"
#include "sync_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

// Runs `f` and gives back the text of the std::exception it throws, so a test can compare the
// exact message. When nothing is thrown it returns a marker that matches no expected message, and
// the comparison then fails visibly. Anything not derived from std::exception passes through to
// the test framework.
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Adds to the shared fixture the two loops a phone would run, one over archive chunks and one over
// log pages, and a way to create clients in bulk.
class SyncPullTest : public SyncTest
{
protected:
    // Creates `count` clients in one session and commits them together. `note_bytes` sets the
    // length of each note, which is how a test makes records large enough to reach the byte
    // budget; with 0 the note is empty.
    void add_clients(int count, std::size_t note_bytes = 0)
    {
        auto s = session();
        for (int i = 0; i < count; ++i) {
            ClienteDB c;
            // The counter runs on across calls, so a second call never reuses an id: two calls for
            // 2 and 1 clients give c1000, c1001 and then c1002. Starting at 1000 keeps the ids at
            // four digits, so their text order is their creation order up to c9999.
            c.id = "c" + std::to_string(1000 + m_next++);
            c.nota = std::string(note_bytes, 'n');
            s.add(std::move(c));
        }
        s.commit();
    }
    // Number of clients created so far in this test, shared by every call of `add_clients`.
    int m_next = 0;
    /// The archive `digest` as the phone downloads it from `engine`, in chunks of 1000 bytes.
    static std::string download(SyncEngine& engine, const StoredLink& peer, const std::string& digest)
    {
        // The offset of each request comes from the previous answer, not from counting bytes here.
        // With a 2500-byte archive and full chunks the requests go out at 0, 1000 and 2000, and
        // the third answer carries `complete`. There is no other way out of the loop, so an engine
        // that never completes would hang the test.
        std::string archive;
        std::int64_t offset = 0;
        while (true) {
            json::Object get;
            get["type"] = "attachmentGet";
            // The digest is sent in upper case on purpose. The answer is compared with the
            // lower-case form below, so this also checks that the engine accepts either case and
            // answers with one.
            get["sha256"] = text::upper(digest);
            get["offset"] = offset;
            get["maxBytes"] = 1000;
            const Value data = *engine.handle_message(peer, Value(get));
            // Empty data is turned into empty bytes here because the decoder refuses an empty
            // text, as the last check of the dispatch test shows.
            const Bytes bytes =
                data.at("data").as_string().empty() ? Bytes() : base64url_decode(data.at("data").as_string());
            // The chunk hash covers the decoded bytes of this chunk alone, whereas `sha256` names
            // the whole archive and stays the same in each answer.
            EXPECT_EQ(data.at("chunkSha256"), Value(AttachmentStore::digest_bytes(bytes)));
            EXPECT_EQ(data.at("sha256"), Value(digest));
            archive.append(bytes.begin(), bytes.end());
            offset = data.at("nextOffset").as_int();
            if (data.at("complete").as_bool()) {
                return archive;
            }
        }
    }
    /// Every operation id the phone receives, paging with `limit` from the start.
    std::vector<std::string> pull_all(std::int64_t limit, int* pages = nullptr)
    {
        std::vector<std::string> ids;
        // A null cursor asks for the log from its start.
        Value cursor;
        int count = 0;
        while (true) {
            const Value page = engine().pull(PHONE, cursor, Value(limit));
            ++count;
            for (const auto& operation : page.at("operations").as_array()) {
                ids.push_back(json::str(operation.at("operationId")));
            }
            // The cursor is taken even from the last page, but only `hasMore` decides whether
            // another request follows. Five operations with a limit of 2 come as 2, 2 and 1, which
            // makes three pages.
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
    // The clients are added before this test first asks for the engine, so the five operations
    // expected below must come from records that were already there.
    add_clients(5);
    engine();
    // The limit equals the number of operations, the edge where a full page could be mistaken for
    // one with more behind it: `hasMore` must still be false.
    const Value empty_tail = engine().pull(PHONE, Value(), Value(5));
    EXPECT_EQ(empty_tail.at("operations").size(), 5U);
    EXPECT_FALSE(empty_tail.at("hasMore").as_bool());
    // Pulling from the end leaves out the limit and so uses the default one. The empty page has to
    // hand back the same cursor; otherwise the phone would lose its place and read the log again.
    const Value again = engine().pull(PHONE, empty_tail.at("nextCursor"));
    EXPECT_EQ(again.at("operations").size(), 0U);
    EXPECT_EQ(again.at("nextCursor"), empty_tail.at("nextCursor"));
    EXPECT_FALSE(again.at("hasMore").as_bool());

    int pages = 0;
    const auto ids = pull_all(2, &pages);
    EXPECT_EQ(ids.size(), 5U);
    EXPECT_EQ(pages, 3);
    // A limit may arrive as a number in text or as a float with no fraction; both count as 2 here.
    const Value first = engine().pull(PHONE, Value(), Value("2"));
    EXPECT_EQ(first.at("operations").size(), 2U);
    EXPECT_TRUE(first.at("hasMore").as_bool());
    EXPECT_EQ(engine().pull(PHONE, Value(), Value(2.0)).at("operations").size(), 2U);
    // A fraction is never cut to a page size.
    EXPECT_THROW((void)engine().pull(PHONE, Value(), Value(2.9)), ValueError);
    // Reading a page changes nothing in the engine, so a phone that lost an answer can ask again
    // with the same cursor. The first page held ids[0] and ids[1], so this one begins with ids[2].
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
    // Here the engine is asked for before the client is added, so the client's operation has to be
    // captured as the session commits instead of being seeded from existing records.
    engine();
    add_clients(1);
    const Value phone_op = op("client", "p1", 1, parse(R"({"id":"p1"})"));
    ASSERT_EQ(push_one(phone_op).at("status"), Value("APPLIED"));
    // Same record and same revision with other content is refused as a conflict. The other phone
    // must therefore get two operations below, the desktop's and the applied one, and not three.
    ASSERT_EQ(push_one(op("client", "p1", 1, parse(R"({"id":"p1","nombre":"x"})"))).at("code"),
        Value("SAME_REVISION_DIFFERENT_CONTENT"));
    // The phone's own operation is left out of its page, since it already has that change; what
    // remains is the one made on the desktop.
    const Value own = engine().pull(PHONE);
    EXPECT_EQ(own.at("operations").size(), 1U);
    EXPECT_EQ(own.at("operations").at(0).at("originDeviceId"), Value(DESKTOP));
    const Value other = engine().pull(OTHER_PHONE);
    EXPECT_EQ(other.at("operations").size(), 2U);
    EXPECT_EQ(other.at("operations").at(1).at("operationId"), phone_op.at("operationId"));
    EXPECT_EQ(
        engine().pull(OTHER_PHONE, Value(), Value(100), Value(json::Array { "sale" })).at("operations").size(), 0U);
    // An empty list of types means no filter, not a filter that lets nothing through.
    EXPECT_EQ(engine().pull(OTHER_PHONE, Value(), Value(100), Value::array()).at("operations").size(), 2U);
}

TEST_F(SyncPullTest, RefusesBadLimitsFiltersAndCursors)
{
    engine();
    // All three values are passed explicitly, so a null here is a null the engine receives and not
    // its default argument.
    const auto pull = [this](Value cursor, Value limit, Value types) {
        return message_of([&] { (void)engine().pull(PHONE, cursor, limit, types); });
    };
    // The accepted range is 1 to 250, and both neighbours are refused. A null limit is refused
    // too, as is text that is not a number, although the text "2" is accepted elsewhere.
    EXPECT_EQ(pull(Value(), Value(0), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value(251), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value(), Value()), "Límite de sincronización inválido");
    EXPECT_EQ(pull(Value(), Value("x"), Value()), "Límite de sincronización inválido");
    // A single type given as plain text is not taken for a list of one.
    EXPECT_EQ(pull(Value(), Value(1), Value("client")), "Filtro de registros inválido");
    // Eleven entries are too many even though they repeat one valid type, so the length of the
    // list counts and not the number of different types in it.
    json::Array eleven(11, Value("client"));
    EXPECT_EQ(pull(Value(), Value(1), Value(eleven)), "Filtro de registros inválido");
    // With two unknown types the error names beta, the first in alphabetical order, and not zeta,
    // the first in the list. The message thus does not depend on the order in which the phone
    // wrote the types.
    EXPECT_EQ(pull(Value(), Value(1), Value(json::Array { "client", "zeta", "beta" })),
        "Tipo de registro no compatible: beta");
    EXPECT_EQ(pull(Value("%%%"), Value(1), Value()), "Cursor de sincronización inválido");
}

TEST_F(SyncPullTest, TheByteBudgetCutsAPageButAlwaysSendsTheFirstOperation)
{
    // Three records of about 3 MiB each: two fit in 7 MiB, the third goes to the next page.
    add_clients(3, 3 * 1024 * 1024);
    engine();
    // The limit is far above three, so only the byte budget can cut this page. Two notes take
    // 6,291,456 bytes and a third would bring them to 9,437,184, past the 7,340,032 bytes of 7
    // MiB.
    const Value first = engine().pull(PHONE, Value(), Value(250));
    EXPECT_EQ(first.at("operations").size(), 2U);
    EXPECT_TRUE(first.at("hasMore").as_bool());
    const Value second = engine().pull(PHONE, first.at("nextCursor"), Value(250));
    EXPECT_EQ(second.at("operations").size(), 1U);
    EXPECT_FALSE(second.at("hasMore").as_bool());
}

TEST_F(SyncPullTest, AcknowledgementKeepsTheNewestOperationPerKindAndStatusReportsIt)
{
    // Two records of one type and one of another: the three operations must end up as two states,
    // one for each record type.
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
        // The ids are confirmed in upper case, so they match the log only if the engine ignores
        // case.
        ids.push_back(Value(text::upper(json::str(operation.at("operationId")))));
    }
    // The repeated id and the one the log does not know are added after the real ones. Five
    // entries are sent and three are counted: a repeat counts once, and an unknown id is passed
    // over without failing the call.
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
    // Operation 1 is the newer of the two clients. The list ended with a repeat of operation 0, so
    // the last entry of a list does not decide the state; the newest operation does.
    EXPECT_EQ(status.at("states").at(0).at("lastOperationId"), page.at("operations").at(1).at("operationId"));
    EXPECT_EQ(json::str(status.at("states").at(0).at("lastOccurredAt")).size(), 20U);

    // An older operation moves the state back.
    engine().acknowledge(PHONE, Value(json::Array { page.at("operations").at(0).at("operationId") }));
    // Between calls the rule differs from the one inside a list: the later confirmation replaces
    // the state even when its operation is older.
    EXPECT_EQ(
        engine().status(PHONE).at("states").at(0).at("lastOperationId"), page.at("operations").at(0).at("operationId"));
    // An empty list is a valid confirmation of nothing. A null list is not, and neither is one of
    // 251 entries, one above the 250 that a page may hold.
    EXPECT_EQ(engine().acknowledge(PHONE, Value::array()).at("acknowledged"), Value(0));
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value()); }), "Lista de confirmación inválida");
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value(json::Array(251, Value(uuid::uuid4())))); }),
        "Lista de confirmación inválida");
    // The cursor is checked even when there are no ids to confirm.
    EXPECT_EQ(message_of([&] { (void)engine().acknowledge(PHONE, Value::array(), Value("%")); }),
        "Cursor de sincronización inválido");
    // States belong to one phone: what the first confirmed leaves the other without any.
    EXPECT_TRUE(engine().status(OTHER_PHONE).at("states").as_array().empty());
}

TEST_F(SyncPullTest, BootstrapHandsOutAnArchiveThroughChunksAndRemovesItOnceConfirmed)
{
    add_clients(2);
    engine();
    // Only the device id is filled in on the link; nothing else of it is needed for these
    // messages.
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    const Value ready = *engine().handle_message(peer, parse(R"({"type":"syncBootstrapRequest"})"));
    EXPECT_EQ(ready.at("type"), Value("syncBootstrapReady"));
    EXPECT_EQ(ready.at("schemaVersion"), Value(4));
    // The two clients are already in the log, so the archive comes with a position in it. The
    // phone can go on pulling from there instead of from the start.
    EXPECT_FALSE(ready.at("cursor").is_null());
    const std::string digest = json::str(ready.at("sha256"));
    const std::int64_t total = ready.at("totalSize").as_int();

    const std::string archive = download(engine(), peer, digest);
    // Size and digest are checked before the archive is opened, so a fault in the chunking shows
    // up here and not as an unreadable backup.
    ASSERT_EQ(static_cast<std::int64_t>(archive.size()), total);
    EXPECT_EQ(AttachmentStore::digest_bytes(Bytes(archive.begin(), archive.end())), digest);
    // The joined bytes must load as an ordinary backup that holds both clients.
    const auto snapshot = interop::load_backup(archive);
    ASSERT_TRUE(snapshot.collections.find("clientes.json"));
    EXPECT_EQ(snapshot.collections.find("clientes.json")->size(), 2U);

    json::Object ack;
    ack["type"] = "syncBootstrapAck";
    ack["sha256"] = text::upper(digest);
    ack["cursor"] = ready.at("cursor");
    EXPECT_EQ(*engine().handle_message(peer, Value(ack)),
        Value(json::Object { { "type", "syncBootstrapAccepted" }, { "cursor", ready.at("cursor") } }));
    // The blob has done its work once the phone confirms it, so it leaves the store within the
    // same message.
    EXPECT_FALSE(store->contains(digest));
    // The confirmation is recorded among the phone's states under a reserved name instead of a
    // real record type, so code that lists states must expect it.
    const Value states = engine().status(PHONE).at("states");
    EXPECT_EQ(states.at(0).at("recordType"), Value("__bootstrap__"));
    // A repeat of the confirmation gets the first answer; an archive never handed out is refused.
    EXPECT_EQ(*engine().handle_message(peer, Value(ack)),
        Value(json::Object { { "type", "syncBootstrapAccepted" }, { "cursor", ready.at("cursor") } }));
    // This digest has the right length and only hexadecimal digits, so it passes as a digest and
    // is refused because no such archive was handed out.
    ack["sha256"] = std::string(64, 'a');
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, Value(ack)); }),
        "El snapshot confirmado no está disponible");
}

TEST_F(SyncPullTest, DispatchAnswersAttachmentMessagesAndIgnoresUnknownTypes)
{
    engine();
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    // A message that is not an object is an error, unlike an object of unknown type, which gets no
    // answer at all.
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, Value(json::Array {})); }),
        "Mensaje de sincronización inválido");
    // The empty optional tells the caller that the message is not one for sync. Types are matched
    // with their exact case, and an object without `type` counts as unknown.
    EXPECT_FALSE(engine().handle_message(peer, parse(R"({"type":"SyncPush"})")));
    EXPECT_FALSE(engine().handle_message(peer, parse(R"({"kind":"syncPush"})")));
    // Once the type is known, the content has to be valid: a push without operations throws
    // instead of being ignored.
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, parse(R"({"type":"syncPush"})")); }),
        "syncPush debe contener entre 1 y 250 operaciones");
    // A confirmation message without its list counts as an empty one and answers 0, although
    // `acknowledge` itself refuses a null list.
    EXPECT_EQ(engine().handle_message(peer, parse(R"({"type":"syncAck"})"))->at("acknowledged"), Value(0));
    // A limit that is present but null is refused and not replaced by a default.
    EXPECT_EQ(message_of([&] { (void)engine().handle_message(peer, parse(R"({"type":"syncPull","limit":null})")); }),
        "Límite de sincronización inválido");

    const Bytes content(5000, 'x');
    const std::string digest = AttachmentStore::digest_bytes(content);
    json::Object status;
    status["type"] = "attachmentStatus";
    status["sha256"] = digest;
    // For a blob it has never seen, the engine gives no size and asks for the bytes from 0, so the
    // phone can use one query both to start and to resume an upload.
    const Value unknown = *engine().handle_message(peer, Value(status));
    EXPECT_TRUE(unknown.at("totalSize").is_null());
    EXPECT_EQ(unknown.at("nextOffset"), Value(0));
    // Sends `size` bytes of the content starting at `from`, with the digest of the whole and that
    // of the part. The range must stay within the 5000 bytes, because the iterators are not
    // checked.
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
    // The same chunk again no longer fits, as the upload has moved on to 4096. The answer is a
    // refusal with the expected offset and not an exception, so a phone that lost the first answer
    // knows where to go on.
    EXPECT_EQ(chunk(0, 4096),
        Value(json::Object { { "type", "attachmentAck" },
            { "accepted", false },
            { "code", "OFFSET_MISMATCH" },
            { "nextOffset", 4096 } }));
    // 4096 + 904 = 5000, so this chunk completes the upload and the blob appears in the store
    // under its digest.
    const Value done = chunk(4096, 904);
    EXPECT_EQ(done.at("complete"), Value(true));
    EXPECT_TRUE(store->contains(digest));
    EXPECT_EQ(engine().handle_message(peer, Value(status))->at("totalSize"), Value(5000));
    // This chunk has no `data`, and the complaint is about the empty base64url text even though
    // the blob is already stored.
    json::Object empty_chunk;
    empty_chunk["type"] = "attachmentChunk";
    empty_chunk["sha256"] = digest;
    EXPECT_EQ(
        message_of([&] { (void)engine().handle_message(peer, Value(empty_chunk)); }), "El valor base64url está vacío");
}

TEST_F(SyncPullTest, BootstrapArchivesAreBoundedInNumberAndExpire)
{
    // The clock is declared before the engine that keeps a pointer to it, so it is destroyed after
    // that engine.
    ManualClock clock(make_datetime(2024, 5, 1, 10, 0, 0));
    SyncEngine bounded(db->SessionLocal,
        store,
        DESKTOP,
        SyncEngineOptions { .max_bootstrap_archives = 2, .bootstrap_lifetime = std::chrono::hours(1) });
    bounded.set_clock(&clock);
    std::vector<std::string> digests;
    for (int i = 0; i < 3; ++i) {
        // Each round adds clients so that the archives differ. An unchanged database would give
        // the same digest again, and there would be one blob instead of three.
        add_clients(1 + i);
        clock.advance(std::chrono::minutes(1));
        digests.push_back(json::str(bounded.bootstrap(PHONE).at("sha256")));
    }
    // Only three minutes have passed, well within the hour, so the first archive went because of
    // the bound of 2 and not because of its age.
    EXPECT_FALSE(store->contains(digests[0]));
    EXPECT_TRUE(store->contains(digests[1]));
    EXPECT_TRUE(store->contains(digests[2]));
    // Two hours exceed the lifetime of both archives left. The bound alone would have kept
    // digests[2] beside the fresh one, so its absence below shows that age removes archives too.
    clock.advance(std::chrono::hours(2));
    add_clients(5);
    const std::string fresh = json::str(bounded.bootstrap(PHONE).at("sha256"));
    EXPECT_FALSE(store->contains(digests[1]));
    EXPECT_FALSE(store->contains(digests[2]));
    EXPECT_TRUE(store->contains(fresh));
}

TEST_F(SyncPullTest, APhoneAskingAgainForAnUnchangedShopGetsTheSameArchiveStillThereToDownload)
{
    add_clients(2);
    ManualClock clock(make_datetime(2024, 5, 1, 10, 0, 0));
    // A local engine hides the fixture's `engine()` in this test, and it has its own clock that
    // stands still at ten o'clock.
    SyncEngine engine(db->SessionLocal, store, DESKTOP);
    engine.set_clock(&clock);
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    const Value first = engine.bootstrap(PHONE);
    // Asked again in another second of the computer's own clock: only the engine's clock stamps it.
    const auto second_of = [] {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    };
    const auto asked = second_of();
    // Waits until the computer's clock shows another second, at most about one. If any part of the
    // archive were stamped with that clock, the second digest would differ; without the wait both
    // calls could fall in one second and hide it.
    while (second_of() == asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Value again = engine.bootstrap(PHONE);
    const std::string digest = json::str(first.at("sha256"));
    EXPECT_EQ(again.at("sha256"), first.at("sha256"));
    EXPECT_EQ(again.at("totalSize"), first.at("totalSize"));
    // Asking again must not drop the blob as an outdated archive, since the old and the new one
    // share a digest and the phone may still be downloading it.
    ASSERT_TRUE(store->contains(digest));
    const std::string archive = download(engine, peer, digest);
    EXPECT_EQ(static_cast<std::int64_t>(archive.size()), first.at("totalSize").as_int());
    EXPECT_EQ(AttachmentStore::digest_bytes(Bytes(archive.begin(), archive.end())), digest);
}

// What a run handed out lives only in its memory: the next start finds no phone awaiting those archives, so
// they leave the disk then, confirmed or not, and the store's other blobs stay.
TEST_F(SyncPullTest, ArchivesOfAnEarlierRunAreRemovedAtTheNextStart)
{
    // A blob that is not an archive, put in the store by the test itself, to show that the
    // clean-up removes only what a run handed out.
    const std::string image = store->put_bytes(Bytes(3000, 0x5A));
    add_clients(2);
    std::vector<std::string> digests;
    {
        // The bound of 3 leaves room for both archives, so neither is pushed out while this engine
        // lives, and their later absence is due to the new start.
        SyncEngine earlier(db->SessionLocal, store, DESKTOP, SyncEngineOptions { .max_bootstrap_archives = 3 });
        digests.push_back(json::str(earlier.bootstrap(PHONE).at("sha256")));
        // Another client makes the second archive different. With equal content both phones would
        // share one digest, and the check below that they differ would fail.
        add_clients(1);
        digests.push_back(json::str(earlier.bootstrap(OTHER_PHONE).at("sha256")));
        ASSERT_NE(digests[0], digests[1]);
        ASSERT_TRUE(store->contains(digests[0]));
        ASSERT_TRUE(store->contains(digests[1]));
    }
    // Creating the engine is enough: the archives are gone before any method is called on it.
    SyncEngine later(db->SessionLocal, store, DESKTOP);
    EXPECT_FALSE(store->contains(digests[0]));
    EXPECT_FALSE(store->contains(digests[1]));
    EXPECT_TRUE(store->contains(image, true));
    // The new run's own archives are handed out and confirmed as before.
    const Value ready = later.bootstrap(PHONE);
    const std::string fresh = json::str(ready.at("sha256"));
    EXPECT_TRUE(store->contains(fresh));
    (void)later.bootstrap_ack(PHONE, ready.at("sha256"), ready.at("cursor"));
    EXPECT_FALSE(store->contains(fresh));
}

// ---- exact pages of a fixed log -------------------------------------------------------------------

constexpr const char* THIRD_PHONE = "22222222-3333-4444-8555-666666666666";

/// One row of the operation log, written as stored, with the exact wire text the phone must receive.
struct LogRow
{
    // The texts held as plain pointers are not copied, so they must outlive the row; the rows here
    // are built from literals and constants.
    const char* operation_id;
    const char* origin;
    const char* record_type;
    const char* record_id;
    const char* kind;
    std::int64_t revision;
    // In the stored form: a space between date and time, six decimals and no zone.
    // `cursor_time_of` turns it into the form used in cursors.
    const char* logged_at;
    // False leaves `appliedAt` null, which is how the log marks a row that must not be sent to
    // phones.
    bool applied;
    // The stored payload text, usually an object with hashes, payload and source time; with no
    // value the column is null.
    std::optional<std::string> envelope;
    // Empty for rows that never go out or whose test builds the expected text itself.
    std::string wire;
};

/// Writes rows straight into the log, as the engine (or an older version of it) left them.
void write_log(Database& db, const std::vector<LogRow>& rows)
{
    auto s = db.SessionLocal();
    for (const LogRow& row : rows) {
        // The ten values follow the order of the columns named. `persistence::Value` is written in
        // full because plain `Value` means the JSON one in this file.
        s.execute("INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, originDeviceId, "
                  "occurredAt, payloadJson, payloadSha256, appliedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            { std::string(row.operation_id),
                std::string(row.record_type),
                std::string(row.record_id),
                std::string(row.kind),
                row.revision,
                std::string(row.origin),
                std::string(row.logged_at),
                row.envelope ? persistence::Value(*row.envelope) : persistence::Value(),
                std::string(64, '0'),
                row.applied ? persistence::Value(std::string(row.logged_at)) : persistence::Value() });
    }
    s.commit();
}

/// The cursor the phone holds after an operation: base64url of its canonical log position.
std::string cursor_after(std::string_view logged_at_cursor_form, std::string_view operation_id)
{
    // The text is put together by hand, not by the engine's code, so the tests also pin the form
    // of the cursor: no spaces, and `occurredAt` before `operationId`.
    return base64url_encode(std::string(R"({"occurredAt":")") + std::string(logged_at_cursor_form)
        + R"(","operationId":")" + std::string(operation_id) + R"("})");
}

// 32 times two characters gives the 64 hexadecimal digits of a SHA-256 digest.
const std::string HASH_AB = [] {
    std::string hash;
    for (int i = 0; i < 32; ++i) {
        hash += "ab";
    }
    return hash;
}();

/// Eight rows from four origins: this computer, the pulling phone (never sent back to it), another phone
/// (one row a conflict, never sent) and a third phone. Rows 7 and 8 share a log time: the operation id
/// orders them. Row 6 has no source time (the log time goes out, cut to seconds) and row 7 is an older
/// bare payload in non-canonical text, which the phone still receives canonical.
std::vector<LogRow> fixed_log()
{
    const std::string desktop = DESKTOP;
    const std::string other = OTHER_PHONE;
    // The cases name rows by their place in this list, counting from 1. In the wire texts the
    // members are in alphabetical order and the source time goes out as `occurredAt` exactly as it
    // was written: row 2 keeps its +00:00. Row 5 is the conflict and so has no wire text. The id
    // of row 8 starts with 08 and that of row 7 with 70, so row 8 goes first although it is listed
    // last.
    return {
        { "10000000-0000-4000-8000-000000000001",
            DESKTOP,
            "client",
            "c1",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000001",
            true,
            R"({"attachmentHashes":[],"payload":{"id":"c1","nombre":"Ana \"la\" Pérez\n\t\u0001","saldo":12.5,"visitas":3},"sourceOccurredAt":"2024-05-01T09:00:00Z"})",
            R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-05-01T09:00:00Z","operationId":"10000000-0000-4000-8000-000000000001","originDeviceId":")"
                + desktop
                + R"(","payload":{"id":"c1","nombre":"Ana \"la\" Pérez\n\t\u0001","saldo":12.5,"visitas":3},"recordId":"c1","recordType":"client","revision":1})" },
        { "20000000-0000-4000-8000-000000000002",
            OTHER_PHONE,
            "product",
            "p1",
            "UPSERT",
            3,
            "2024-06-01 12:00:00.000002",
            true,
            R"({"attachmentHashes":[")" + HASH_AB
                + R"("],"payload":{"id":"p1","nombre":"Funda","precio":2.0},"sourceOccurredAt":"2024-05-01T07:30:00+00:00"})",
            R"({"attachmentHashes":[")" + HASH_AB
                + R"("],"kind":"UPSERT","occurredAt":"2024-05-01T07:30:00+00:00","operationId":"20000000-0000-4000-8000-000000000002","originDeviceId":")"
                + other
                + R"(","payload":{"id":"p1","nombre":"Funda","precio":2.0},"recordId":"p1","recordType":"product","revision":3})" },
        { "30000000-0000-4000-8000-000000000003",
            PHONE,
            "client",
            "c2",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000003",
            true,
            R"({"attachmentHashes":[],"payload":{"id":"c2"},"sourceOccurredAt":"2024-05-01T10:00:00Z"})",
            R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-05-01T10:00:00Z","operationId":"30000000-0000-4000-8000-000000000003","originDeviceId":")"
                + std::string(PHONE)
                + R"(","payload":{"id":"c2"},"recordId":"c2","recordType":"client","revision":1})" },
        { "40000000-0000-4000-8000-000000000004",
            DESKTOP,
            "client",
            "c1",
            "DELETE",
            2,
            "2024-06-01 12:00:00.000004",
            true,
            R"({"attachmentHashes":[],"payload":null,"sourceOccurredAt":"2024-05-01T11:00:00Z"})",
            R"({"attachmentHashes":[],"kind":"DELETE","occurredAt":"2024-05-01T11:00:00Z","operationId":"40000000-0000-4000-8000-000000000004","originDeviceId":")"
                + desktop + R"(","payload":null,"recordId":"c1","recordType":"client","revision":2})" },
        { "50000000-0000-4000-8000-000000000005",
            OTHER_PHONE,
            "client",
            "c3",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000005",
            false,
            R"({"attachmentHashes":[],"payload":{"id":"c3"},"sourceOccurredAt":"2024-05-01T10:00:00Z"})",
            "" },
        { "60000000-0000-4000-8000-000000000006",
            THIRD_PHONE,
            "repair",
            "r1",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000006",
            true,
            R"({"attachmentHashes":[],"payload":{"equipo":{"marca":"Nokia"},"fotos":[],"id":"r1"}})",
            R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-06-01T12:00:00Z","operationId":"60000000-0000-4000-8000-000000000006","originDeviceId":")"
                + std::string(THIRD_PHONE)
                + R"(","payload":{"equipo":{"marca":"Nokia"},"fotos":[],"id":"r1"},"recordId":"r1","recordType":"repair","revision":1})" },
        { "70000000-0000-4000-8000-000000000007",
            DESKTOP,
            "product",
            "p2",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000007",
            true,
            R"( { "nombre": "Caja", "id": "p2", "precio": 1E2, "stock": 1e16 } )",
            R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-06-01T12:00:00Z","operationId":"70000000-0000-4000-8000-000000000007","originDeviceId":")"
                + desktop
                + R"(","payload":{"id":"p2","nombre":"Caja","precio":100.0,"stock":1e+16},"recordId":"p2","recordType":"product","revision":1})" },
        { "08000000-0000-4000-8000-000000000008",
            OTHER_PHONE,
            "client",
            "c4",
            "UPSERT",
            1,
            "2024-06-01 12:00:00.000007",
            true,
            R"({"attachmentHashes":[],"payload":{"id":"c4"},"sourceOccurredAt":"2024-05-02T08:00:00Z"})",
            R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-05-02T08:00:00Z","operationId":"08000000-0000-4000-8000-000000000008","originDeviceId":")"
                + other + R"(","payload":{"id":"c4"},"recordId":"c4","recordType":"client","revision":1})" },
    };
}

struct PageCase
{
    // Makes GoogleTest print the case by its name instead of dumping its bytes.
    friend void PrintTo(const PageCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    // Becomes the end of the test name, so it must be unique in the suite and made of letters,
    // digits or underscores.
    const char* name;
    // The device that pulls; rows that come from it must be missing from the page.
    const char* peer;
    /// Row number (1-based) whose position the cursor holds; 0 for no cursor.
    int after;
    std::int64_t limit;
    // Left empty, the test sends a null filter and not an empty list.
    std::vector<std::string> record_types;
    /// Row numbers of the page, in order.
    std::vector<int> expected;
    // Whether a row that this peer may receive, and that passes the filter, remains after the
    // page.
    bool has_more;
};

class PullPage : public SyncTest, public ::testing::WithParamInterface<PageCase>
{
};

/// The cursor form of a row's log time.
std::string cursor_time_of(const LogRow& row)
{
    // Position 10 is the space after the date: "2024-06-01 12:00:00.000001" becomes
    // "2024-06-01T12:00:00.000001Z". The text needs at least 11 characters, so an unreadable time
    // such as "ayer" must not be passed here.
    std::string at = row.logged_at;
    at[10] = 'T';
    return at + "Z";
}

TEST_P(PullPage, IsTheExactReplyForAFixedLog)
{
    const PageCase& c = GetParam();
    const std::vector<LogRow> log = fixed_log();
    write_log(*db, log);
    // With capture and seeding off, the engine adds nothing of its own to the eight rows.
    SyncEngine& pulling = engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    // Row numbers start at 1 and the vector at 0, hence the minus one here and below.
    const Value cursor =
        c.after == 0 ? Value() : Value(cursor_after(cursor_time_of(log[c.after - 1]), log[c.after - 1].operation_id));
    const Value types =
        c.record_types.empty() ? Value() : Value(json::Array(c.record_types.begin(), c.record_types.end()));

    std::string operations;
    for (const int number : c.expected) {
        operations += (operations.empty() ? "" : ",") + log[number - 1].wire;
    }
    // The next cursor is the position of the last row sent. A page with no rows gives back the
    // cursor it was asked with, and that is a bare null, without quotes, when there was none.
    const std::string next_cursor = !c.expected.empty()
        ? "\"" + cursor_after(cursor_time_of(log[c.expected.back() - 1]), log[c.expected.back() - 1].operation_id)
            + "\""
        : (cursor.is_null() ? "null" : "\"" + cursor.as_string() + "\"");
    // Members stand in alphabetical order, as in the canonical text of the reply.
    const std::string expected = std::string(R"({"hasMore":)") + (c.has_more ? "true" : "false") + R"(,"nextCursor":)"
        + next_cursor + R"(,"operations":[)" + operations + R"(],"type":"syncPullResult"})";
    // Compares bytes and not values, so a change in number form, escaping or member order fails
    // the test even when the JSON would mean the same.
    EXPECT_EQ(canonical_json_bytes(pulling.pull(c.peer, cursor, Value(c.limit), types)), expected);
}

// The whole log for PHONE leaves out row 3, its own, and row 5, the conflict. OTHER_PHONE misses
// rows 2, 5 and 8, which came from it. After row 1, repair and client select rows 4, 6 and 8, so a
// limit of 2 sends 4 and 6 with more to come, and naming client twice changes nothing. A new row
// in the fixed log would change most of these lists.
INSTANTIATE_TEST_SUITE_P(FixedLog,
    PullPage,
    ::testing::Values(PageCase { "WholeLog", PHONE, 0, 250, {}, { 1, 2, 4, 6, 8, 7 }, false },
        PageCase { "FirstPageCutByTheLimit", PHONE, 0, 3, {}, { 1, 2, 4 }, true },
        PageCase { "CursorInTheMiddle", PHONE, 4, 2, {}, { 6, 8 }, true },
        // Row 8 sorts before row 7 at the same log time: the cursor after it leaves row 7 only.
        PageCase { "CursorBetweenRowsOfOneLogTime", PHONE, 8, 250, {}, { 7 }, false },
        PageCase { "AnotherPhoneGetsThisPhonesRows", OTHER_PHONE, 0, 250, {}, { 1, 3, 4, 6, 7 }, false },
        PageCase { "OneRecordType", PHONE, 0, 250, { "product" }, { 2, 7 }, false },
        PageCase { "RecordTypesAfterACursor", PHONE, 1, 2, { "repair", "client", "client" }, { 4, 6 }, true },
        PageCase { "NothingAfterTheLastRowKeepsTheCursor", PHONE, 7, 250, {}, {}, false },
        PageCase { "NothingOfThatTypeKeepsTheCursorNull", PHONE, 0, 5, { "sale" }, {}, false }),
    [](const auto& row) { return std::string(row.param.name); });

struct BudgetCase
{
    friend void PrintTo(const BudgetCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    /// Bytes added to the second operation beyond what fills the budget exactly.
    std::size_t over;
    // Row numbers, from 1, of the operations that must fit; the last one also gives the expected
    // cursor, so the list may not be empty.
    std::vector<int> expected;
};

class PullBudget : public SyncTest, public ::testing::WithParamInterface<BudgetCase>
{
};

/// A row of this computer whose note holds "é", a line break and `filler` letters, with its wire text.
LogRow large_row(const char* operation_id, const char* logged_at, std::size_t filler)
{
    // In a raw literal the `\n` stays as a backslash and a letter, the escape that JSON text
    // needs. The é takes two bytes in UTF-8, so a budget counted in characters, or before
    // escaping, would come out different from one counted in wire bytes.
    const std::string note = R"(é\n)" + std::string(filler, 'n');
    // The stored text and the wire text share the same note, so each filler letter adds exactly
    // one byte to both.
    return { operation_id,
        DESKTOP,
        "client",
        "big",
        "UPSERT",
        1,
        logged_at,
        true,
        R"({"attachmentHashes":[],"payload":{"id":"big","nota":")" + note
            + R"("},"sourceOccurredAt":"2024-05-01T09:00:00Z"})",
        R"({"attachmentHashes":[],"kind":"UPSERT","occurredAt":"2024-05-01T09:00:00Z","operationId":")"
            + std::string(operation_id) + R"(","originDeviceId":")" + std::string(DESKTOP)
            + R"(","payload":{"id":"big","nota":")" + note
            + R"("},"recordId":"big","recordType":"client","revision":1})" };
}

TEST_P(PullBudget, CountsEachOperationsCanonicalBytesAgainstTheBudget)
{
    const BudgetCase& c = GetParam();
    // Takes about half of the budget, which leaves some 3.7 million bytes for the second row.
    // Neither payload then reaches the 4,194,304 letters that the damaged-row cases use to exceed
    // the limit of a single payload.
    constexpr std::size_t FIRST_FILLER = 3600000;
    // The second row is built without filler at first, only to measure how many bytes it takes
    // without any.
    std::vector<LogRow> log { large_row(
                                  "10000000-0000-4000-8000-000000000001", "2024-06-01 12:00:00.000001", FIRST_FILLER),
        large_row("20000000-0000-4000-8000-000000000002", "2024-06-01 12:00:00.000002", 0),
        large_row("30000000-0000-4000-8000-000000000003", "2024-06-01 12:00:00.000003", 10) };
    // The second operation takes what is left of the budget after the allowance and the first.
    const std::size_t left =
        static_cast<std::size_t>(MAX_PULL_RESPONSE_BYTES) - 256 - log[0].wire.size() - log[1].wire.size();
    // One letter is one byte, so filling with what is left brings the sum to the budget, and
    // `over` takes it past. The pointers passed in come from literals and stay valid while the row
    // they are read from is replaced.
    log[1] = large_row(log[1].operation_id, log[1].logged_at, left + c.over);
    // Proves the sum before the engine is asked, so a wrong row size is not mistaken for a wrong
    // cut. The comma between the operations is not part of the count.
    ASSERT_EQ(256 + log[0].wire.size() + log[1].wire.size(), MAX_PULL_RESPONSE_BYTES + c.over);
    write_log(*db, log);

    const Value page =
        engine(SyncEngineOptions { .install_capture = false, .seed_existing = false }).pull(PHONE, Value(), Value(250));
    std::string operations;
    for (const int number : c.expected) {
        operations += (operations.empty() ? "" : ",") + log[number - 1].wire;
    }
    EXPECT_EQ(canonical_json_bytes(page.at("operations")), "[" + operations + "]");
    // Both cases leave something behind: the third row when the budget is filled exactly, the
    // second and third when it is exceeded by one byte.
    EXPECT_TRUE(page.at("hasMore").as_bool());
    const LogRow& last = log[c.expected.back() - 1];
    EXPECT_EQ(page.at("nextCursor"), Value(cursor_after(cursor_time_of(last), last.operation_id)));
}

// One byte decides. In the second case the small third row would still fit after the first, yet it
// is not sent: the page ends at the first operation that does not fit. Skipping ahead would put
// the cursor past row 2, and the phone would never receive it.
INSTANTIATE_TEST_SUITE_P(ExactBudget,
    PullBudget,
    ::testing::Values(BudgetCase { "FillsTheBudgetExactly", 0, { 1, 2 } }, BudgetCase { "OneByteOver", 1, { 1 } }),
    [](const auto& row) { return std::string(row.param.name); });

struct CorruptCase
{
    friend void PrintTo(const CorruptCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    // The damaged row; the test writes a healthy one before it in the log.
    LogRow row;
    // The exact error that the pull must give for this damage.
    const char* message;
};

class PullCorruptRow : public SyncTest, public ::testing::WithParamInterface<CorruptCase>
{
};

/// A row this computer wrote, damaged in one place.
LogRow own_row(std::string envelope,
    const char* kind = "UPSERT",
    std::int64_t revision = 1,
    const char* operation_id = "10000000-0000-4000-8000-000000000001",
    const char* logged_at = "2024-06-01 12:00:00.000001")
{
    // The record is client c1 of the desktop. There is no wire text, because the tests that use
    // this row either expect an error or build the expected text from the case.
    return { operation_id, DESKTOP, "client", "c1", kind, revision, logged_at, true, std::move(envelope), "" };
}

// All three arguments are JSON text put in as it is, not values to be quoted. That is why the
// default source time carries its own quotes, and why a case can pass null, a list or broken text.
std::string envelope_of(
    std::string_view payload, std::string_view hashes = "[]", std::string_view source = "\"2024-05-01T09:00:00Z\"")
{
    return R"({"attachmentHashes":)" + std::string(hashes) + R"(,"payload":)" + std::string(payload)
        + R"(,"sourceOccurredAt":)" + std::string(source) + "}";
}

// Rows of this computer are checked like any other: a damaged one fails the page with the rule it breaks,
// before anything reaches the phone.
TEST_P(PullCorruptRow, FailsThePageWithAClearError)
{
    const CorruptCase& c = GetParam();
    // The healthy row has an earlier log time than the default of `own_row`, so it comes first.
    // The first pull thus reaches the damage only after a good operation, and must still fail as a
    // whole.
    write_log(*db,
        { own_row(envelope_of(R"({"id":"c0"})"),
              "UPSERT",
              1,
              "00000000-0000-4000-8000-000000000000",
              "2024-06-01 12:00:00.000000"),
            c.row });
    SyncEngine& pulling = engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    EXPECT_EQ(message_of([&] { (void)pulling.pull(PHONE, Value(), Value(250)); }), c.message);
    // The healthy row before it still goes out on a page that stops short of the damaged one.
    EXPECT_EQ(pulling.pull(PHONE, Value(), Value(1)).at("operations").size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(StoredRows,
    PullCorruptRow,
    ::testing::Values(CorruptCase { "EnvelopeNotJson", own_row("{nope"), "Operación almacenada inválida" },
        CorruptCase { "EnvelopeNotAnObject", own_row("[1]"), "Operación almacenada inválida" },
        CorruptCase { "UpsertWithoutContent", own_row(envelope_of("null")), "UPSERT requiere contenido" },
        CorruptCase {
            "DeleteWithContent", own_row(envelope_of(R"({"id":"c1"})"), "DELETE", 2), "DELETE no admite contenido" },
        CorruptCase { "UpsertWithAList", own_row(envelope_of("[1]")), "UPSERT requiere contenido" },
        CorruptCase {
            "AttachmentHashNotHex", own_row(envelope_of(R"({"id":"c1"})", R"(["ABC"])")), "Hash de adjunto inválido" },
        CorruptCase { "OperationIdNotAUuid",
            own_row(envelope_of(R"({"id":"c1"})"), "UPSERT", 1, "op-1"),
            "operationId no es un UUID válido" },
        CorruptCase { "SourceTimeNotIso",
            own_row(envelope_of(R"({"id":"c1"})", "[]", R"("ayer")")),
            "occurredAt no es ISO-8601" },
        CorruptCase { "SourceTimeWithoutZone",
            own_row(envelope_of(R"({"id":"c1"})", "[]", R"("2024-05-01T09:00:00")")),
            "occurredAt debe incluir zona horaria" },
        CorruptCase {
            "RevisionZero", own_row(envelope_of(R"({"id":"c1"})"), "UPSERT", 0), "La revisión debe ser positiva" },
        CorruptCase { "PayloadOverItsLimit",
            own_row(envelope_of(R"({"id":"c1","nota":")" + std::string(4194304, 'n') + R"("})")),
            "El contenido de sincronización excede el límite" },
        CorruptCase { "LoneSurrogate",
            own_row(envelope_of(R"({"id":"\ud800"})")),
            "text is not valid UTF-8 (lone surrogate or invalid bytes)" }),
    [](const auto& row) { return std::string(row.param.name); });

// ---- stored texts in every form ----------------------------------------------------------------------

struct StoredTextCase
{
    friend void PrintTo(const StoredTextCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    std::string envelope;
    /// The payload and attachment hashes the phone receives, or the error of the page.
    std::string payload;
    // JSON text of the whole list, brackets included, since it is put into the expected reply as
    // it stands.
    std::string hashes;
    // The time as sent, without quotes: the source time when the envelope has one, otherwise the
    // log time cut to seconds.
    std::string occurred_at;
    // Null when the page must succeed. With a message, the test does not look at the payload,
    // hashes and time.
    const char* message;
};

class PullStoredText : public SyncTest, public ::testing::WithParamInterface<StoredTextCase>
{
};

// A stored payload goes out exactly as a fresh reading and writing of it would send it, whatever form the
// stored text has: canonical texts as they are, older or unusual ones written canonical, damaged ones
// failing the page with the error they always gave.
TEST_P(PullStoredText, GoesOutCanonicalOrFailsThePage)
{
    const StoredTextCase& c = GetParam();
    // The single row keeps the default log time, so a text without a source time goes out with
    // 2024-06-01T12:00:00Z.
    write_log(*db, { own_row(c.envelope) });
    SyncEngine& pulling = engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    // A damaged text has no reply to compare, so the case ends with its message.
    if (c.message != nullptr) {
        EXPECT_EQ(message_of([&] { (void)pulling.pull(PHONE, Value(), Value(250)); }), c.message);
        return;
    }
    const std::string expected = R"([{"attachmentHashes":)" + c.hashes + R"(,"kind":"UPSERT","occurredAt":")"
        + c.occurred_at + R"(","operationId":"10000000-0000-4000-8000-000000000001","originDeviceId":")"
        + std::string(DESKTOP) + R"(","payload":)" + c.payload
        + R"(,"recordId":"c1","recordType":"client","revision":1}])";
    const Value page = pulling.pull(PHONE, Value(), Value(250));
    EXPECT_EQ(canonical_json_bytes(page.at("operations")), expected);
    // What the phone reads back is the same operation.
    EXPECT_EQ(json::parse(canonical_json_bytes(page.at("operations"))), page.at("operations"));
}

// The first cases change form but not meaning: 1E2 goes out as 100.0, -0 as 0 and 1e16 as 1e+16,
// and of a repeated key the last value stays. An unknown member beside `payload` is dropped, but
// without a `payload` the whole object is the content, so `attachmentHashes` then stays inside it
// and the sent list is empty. A null source time counts as a missing one. NaN has its own message,
// unlike the other damaged texts, which share the general one.
INSTANTIATE_TEST_SUITE_P(Forms,
    PullStoredText,
    ::testing::Values(StoredTextCase { "Canonical",
                          envelope_of(R"({"id":"c1","n":[1,2.5,null]})"),
                          R"({"id":"c1","n":[1,2.5,null]})",
                          "[]",
                          "2024-05-01T09:00:00Z",
                          nullptr },
        StoredTextCase { "EscapedLetter",
            envelope_of(R"({"id":"c1","nombre":"Jos\u00e9"})"),
            R"({"id":"c1","nombre":"José"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "SpacesInside",
            envelope_of(R"({ "nombre" : "Ana", "id" : "c1" })"),
            R"({"id":"c1","nombre":"Ana"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "LongNumberForms",
            envelope_of(R"({"id":"c1","p":1E2,"q":-0,"r":1e16})"),
            R"({"id":"c1","p":100.0,"q":0,"r":1e+16})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "RepeatedKey",
            envelope_of(R"({"id":"c0","id":"c1"})"),
            R"({"id":"c1"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "EscapedKey",
            envelope_of(R"({"\"q":1,"id":"c1"})"),
            R"({"\"q":1,"id":"c1"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "AttachmentHashes",
            envelope_of(R"({"id":"c1"})", R"([")" + HASH_AB + R"("])"),
            R"({"id":"c1"})",
            R"([")" + HASH_AB + R"("])",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "AnotherMember",
            R"({"attachmentHashes":[],"note":"x","payload":{"id":"c1"},"sourceOccurredAt":"2024-05-01T09:00:00Z"})",
            R"({"id":"c1"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "NoSourceTime",
            R"({"attachmentHashes":[],"payload":{"id":"c1"}})",
            R"({"id":"c1"})",
            "[]",
            "2024-06-01T12:00:00Z",
            nullptr },
        StoredTextCase { "NullSourceTime",
            envelope_of(R"({"id":"c1"})", "[]", "null"),
            R"({"id":"c1"})",
            "[]",
            "2024-06-01T12:00:00Z",
            nullptr },
        StoredTextCase { "EscapedSourceTime",
            envelope_of(R"({"id":"c1"})", "[]", R"("2024-05-01T09:00:00\u005a")"),
            R"({"id":"c1"})",
            "[]",
            "2024-05-01T09:00:00Z",
            nullptr },
        StoredTextCase { "BarePayload",
            R"({"id":"c1","nombre":"Ana"})",
            R"({"id":"c1","nombre":"Ana"})",
            "[]",
            "2024-06-01T12:00:00Z",
            nullptr },
        StoredTextCase { "HashesWithoutPayload",
            R"({"attachmentHashes":[],"id":"c1"})",
            R"({"attachmentHashes":[],"id":"c1"})",
            "[]",
            "2024-06-01T12:00:00Z",
            nullptr },
        StoredTextCase {
            "InvalidUtf8", envelope_of("{\"id\":\"c1\",\"n\":\"\xC3\"}"), "", "", "", "Operación almacenada inválida" },
        StoredTextCase { "RawLineBreak",
            envelope_of("{\"id\":\"c1\",\"n\":\"a\nb\"}"),
            "",
            "",
            "",
            "Operación almacenada inválida" },
        StoredTextCase {
            "TextAfterTheEnvelope", envelope_of(R"({"id":"c1"})") + "}", "", "", "", "Operación almacenada inválida" },
        StoredTextCase { "CutShort", envelope_of(R"({"id":"c1")"), "", "", "", "Operación almacenada inválida" },
        StoredTextCase { "NotANumber",
            envelope_of(R"({"id":"c1","n":NaN})"),
            "",
            "",
            "",
            "Out of range float values are not JSON compliant" },
        StoredTextCase { "NestedTooDeep",
            envelope_of(R"({"id":"c1","n":)" + std::string(300, '[') + std::string(300, ']') + "}"),
            "",
            "",
            "",
            "Operación almacenada inválida" }),
    [](const auto& row) { return std::string(row.param.name); });

// A row whose log time cannot be read has no place in the log: the page fails instead of handing the phone
// a cursor made from no time at all.
TEST_F(SyncPullTest, AnUnreadableLogTimeFailsThePageInsteadOfGivingABrokenCursor)
{
    // The envelope is valid and has its own source time, so `occurredAt` could be filled in. Only
    // the log time is unreadable, and the cursor cannot do without it.
    write_log(
        *db, { own_row(envelope_of(R"({"id":"c1"})"), "UPSERT", 1, "10000000-0000-4000-8000-000000000001", "ayer") });
    SyncEngine& pulling = engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    EXPECT_EQ(message_of([&] { (void)pulling.pull(PHONE, Value(), Value(250)); }), "Operación almacenada inválida");
}

} // namespace
} // namespace qor::local_link::testing
