
/*
 * Drives the sync engine the way a phone does, through an encrypted session to a LocalLinkServer
 * on a real socket, and checks both the replies and the rows left in the database.
 * SyncOverLink::SetUp builds the chain from the inside out: shop, database, attachment store,
 * engine, server, then a linked phone. A test then opens a session with as_phone(), or with
 * open_session() when two phones must be connected at once, and sends its requests through it.
 * Derived fixtures change only what fill_shop() writes before the database opens. The last test
 * goes through the separate qor-phone program instead.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "big_shop.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_dispatch.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "server_fixture.hpp"
#include "sync.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

// The engine gets this as its own device id, so changes made through a local session are logged
// with it as originDeviceId. Tests use that to tell them from the phone's.
constexpr const char* DESKTOP_ID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

Value wire_op(
    const std::string& origin, std::string_view type, std::string_view id, std::int64_t revision, Value payload)
{
    json::Object o;
    // Each call draws a new operation id, so sending one built Value twice is a repeat, while
    // building it twice gives two operations. A test that wants two entries to clash overwrites
    // operationId afterwards.
    o["operationId"] = uuid::uuid4();
    o["recordType"] = std::string(type);
    o["recordId"] = std::string(id);
    o["kind"] = "UPSERT";
    o["revision"] = revision;
    o["originDeviceId"] = origin;
    o["occurredAt"] = "2024-05-01T10:00:00Z";
    o["payload"] = std::move(payload);
    return Value(std::move(o));
}

Value client_payload(std::string_view id, std::string_view nombre)
{
    // Callers pass the same id here and to wire_op, so the payload and recordId agree.
    json::Object p;
    p["id"] = std::string(id);
    p["nombre"] = std::string(nombre);
    return Value(std::move(p));
}

/// The link server on 127.0.0.1 with the sync engine behind its message loop, over a real database.
class SyncOverLink : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // The server takes options when it is constructed below, so the timeout has to be set
        // before that.
        options.timeouts.idle = std::chrono::seconds(30);
        // Runs before the Database is opened, so a generated shop is already on disk when init_db
        // and the engine meet it.
        fill_shop();
        db = std::make_unique<Database>(
            (dir.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        attachments = std::make_shared<AttachmentStore>(dir.path() / "attachments");
        SyncEngineOptions engine_options;
        // Looks archive_hook up at each call instead of copying it, so a test can set the hook
        // after SetUp has built the engine. An empty hook is skipped.
        engine_options.before_bootstrap_archive = [this] {
            if (archive_hook) {
                archive_hook();
            }
        };
        engine = std::make_unique<SyncEngine>(db->SessionLocal, attachments, DESKTOP_ID, engine_options);
        PairingConfirmationHandler refuse = [](const LinkHello&, const std::string&) -> asio::awaitable<bool> {
            co_return false;
        };
        // The message handler is made from *engine, so the engine must exist before the server and
        // stay until the server is done with it.
        server = loop.call([&] {
            return std::make_unique<LocalLinkServer>(loop.executor(),
                registry,
                refuse,
                sync_message_handler(*engine),
                SessionUnlockHandler(),
                StoreSettingsHandler(),
                options);
        });
        port = loop.run(server->start()).port;
        phone_state = linked_phone();
    }
    void TearDown() override
    {
        // The base teardown goes first because the server's handler works on the engine. Resetting
        // the engine here also ends it before archive_hook goes away, which is declared after it
        // and would otherwise be destroyed earlier.
        ServerFixture::TearDown();
        engine.reset();
    }

    /// Writes the shop the database opens with; none by default.
    virtual void fill_shop()
    {
    }

    /// `count` new customers from the phone, in messages of `per_message`; every operation must be applied.
    void push_new_customers(int count, int per_message)
    {
        int applied = 0;
        as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
            // The last message takes what is left. 12,000 customers by 250 make 48 full messages,
            // and 250 by 250 make one.
            for (int first = 0; first < count; first += per_message) {
                json::Array ops;
                for (int i = first; i < std::min(count, first + per_message); ++i) {
                    // Adding i to a twelve-digit base keeps the last group of the id at twelve
                    // digits: i = 0 ends in 100000000000 and i = 249 in 100000000249. Each
                    // customer gets its own id in the UUID layout.
                    const std::string id = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000LL + i);
                    ops.push_back(wire_op(phone_state.mobile_device_id,
                        "client",
                        id,
                        1,
                        client_payload(id, "Cliente " + std::to_string(i))));
                }
                const Value reply = co_await phone::push(session, ops);
                for (const auto& result : reply.at("results").as_array()) {
                    // APPLIED is counted over all messages, while acknowledgements are checked
                    // message by message, so a failure there names the first customer of the
                    // message it came from.
                    applied += json::str(result.at("status")) == "APPLIED" ? 1 : 0;
                }
                EXPECT_EQ(reply.at("acknowledgedOperationIds").size(), ops.size()) << "message from " << first;
            }
        });
        EXPECT_EQ(applied, count);
    }

    /// Reconnects the phone and runs `body` on the open session.
    template <typename Body> void as_phone(Body body)
    {
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. This
        // temporary closure lives until the full expression ends, so loop.run() must have finished
        // the coroutine by then; body is a parameter and lives longer still. The stream and
        // channel are locals of the coroutine, so each call is a connection of its own that ends
        // with it.
        loop.run([&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
            co_await body(phone::SyncSession { stream, stream, channel });
        }());
    }

    // Declared first so that it is destroyed last, after the database and the store that keep
    // files in it.
    qor::testing::TempDir dir;
    std::unique_ptr<Database> db;
    std::shared_ptr<AttachmentStore> attachments;
    /// Outlives the engine, which tests may point at it.
    ManualClock archive_clock { make_datetime(2025, 6, 1, 10, 30) };
    std::unique_ptr<SyncEngine> engine;
    phone::PhoneState phone_state;
    /// Runs on the thread building a bootstrap archive, before it is written.
    std::function<void()> archive_hook;
};

/// A reconnected phone's open session.
struct OpenSession
{
    TcpStream stream;
    SecureJsonChannel channel;
    phone::SyncSession sync()
    {
        return phone::SyncSession { stream, stream, channel };
    }
};

asio::awaitable<std::unique_ptr<OpenSession>> open_session(
    std::uint16_t port, phone::PhoneState& state, ReferenceTime now)
{
    // The pair ends up on the heap, so stream and channel keep one address while the pointer is
    // passed around. state is taken by reference and must outlive the coroutine.
    TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
    SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state, now);
    co_return std::make_unique<OpenSession>(OpenSession { std::move(stream), std::move(channel) });
}

Value bootstrap_ack(const Value& ready)
{
    // Takes digest and cursor from the server's ready message, so the confirmation names exactly
    // the archive that was handed out. Two calls with the same ready give equal messages, which is
    // how a test repeats a confirmation.
    json::Object ack;
    ack["type"] = "syncBootstrapAck";
    ack["sha256"] = ready.at("sha256");
    ack["cursor"] = ready.at("cursor");
    return Value(std::move(ack));
}

TEST_F(SyncOverLink, PhonePushLocalEditPullAndBootstrapArchiveThatPythonOpens)
{
    const Bytes picture(300000, 0x42);
    Value pushed;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        // The picture goes up before the push because the product refers to it by digest, both in
        // its payload and in attachmentHashes.
        const std::string digest = co_await phone::upload(session, picture, 100000);
        EXPECT_EQ(digest, AttachmentStore::digest_bytes(picture));
        json::Object product;
        product["id"] = "p1";
        product["nombre"] = "Funda";
        product["imageAttachmentSha256"] = digest;
        Value op = wire_op(phone_state.mobile_device_id, "product", "p1", 1, Value(std::move(product)));
        json::Array hashes;
        hashes.emplace_back(digest);
        op["attachmentHashes"] = std::move(hashes);
        json::Array ops;
        ops.push_back(op);
        ops.push_back(wire_op(phone_state.mobile_device_id, "client", "c1", 1, client_payload("c1", "Ana")));
        pushed = co_await phone::push(session, ops);
    });
    EXPECT_EQ(pushed.at("acknowledgedOperationIds").size(), 2U);
    {
        auto s = db->SessionLocal();
        ASSERT_TRUE(s.get<ClienteDB>(std::string("c1")));
        EXPECT_EQ(qor::testing::present(s.get<ProductoDB>(std::string("p1")), "ProductoDB")->localImagePath,
            attachments->path_for(AttachmentStore::digest_bytes(picture)).string());
        // A local edit on this computer.
        auto c = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
        // This edit is logged with the desktop as its origin, and it is the one operation the
        // phone is expected to pull afterwards.
        c->set_nombre(std::string("Ana María"));
        s.commit();
    }
    phone::PullResult pulled;
    Value acked;
    phone::BootstrapResult bootstrap;
    Bytes downloaded;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        // The pull starts without a cursor, and the log by then also holds the phone's own two
        // operations. The single result expected below is the desktop's edit, so what the phone
        // pushed does not come back to it.
        pulled = co_await phone::pull_all(session, nullptr, 1);
        std::vector<std::string> ids;
        for (const auto& op : pulled.operations) {
            ids.push_back(json::str(op.at("operationId")));
        }
        acked = co_await phone::acknowledge(session, ids, pulled.cursor);
        downloaded = co_await phone::download(session, AttachmentStore::digest_bytes(picture));
        bootstrap = co_await phone::bootstrap(session);
    });
    ASSERT_EQ(pulled.operations.size(), 1U);
    EXPECT_EQ(pulled.operations.at(0).at("payload").at("nombre"), Value("Ana María"));
    EXPECT_EQ(pulled.operations.at(0).at("originDeviceId"), Value(DESKTOP_ID));
    EXPECT_EQ(acked.at("acknowledged"), Value(1));
    EXPECT_EQ(downloaded, picture);
    EXPECT_EQ(bootstrap.accepted.at("cursor"), bootstrap.ready.at("cursor"));
    const auto archive = dir.path() / "bootstrap.zip";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python3 reads it.
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(bootstrap.archive.data()),
            static_cast<std::streamsize>(bootstrap.archive.size()));
    // testzip() returns None when every member can be read and its checksum holds, so the command
    // exits with 0 only for an intact archive that contains clientes.json.
    const std::string check = "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "sys.exit(1 if z.testzip() is not None or 'clientes.json' not in z.namelist() else 0)\" "
        + archive.string();
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(SyncOverLink, APushRacingALocalSaleOfTheSameProductLosesNeitherChange)
{
    {
        auto s = db->SessionLocal();
        // The product starts with stock 10 and price 5.0. The phone sends stock 10 and price 6.0
        // while the sale takes one unit, so both orders end with 9 units and the price shows
        // whether the push got in.
        ProductoDB p;
        p.id = "p1";
        p.nombre = "Cable";
        p.cantidad = 10;
        p.precioVenta = 5.0;
        s.add(std::move(p));
        s.commit();
    }
    std::atomic<bool> go = false;
    std::thread sale([&] {
        // Spins until the phone's session is open, so the time its connection takes does not
        // decide the race for the sale.
        while (!go.load()) {
            std::this_thread::yield();
        }
        auto s = db->SessionLocal();
        // The write transaction is asked for before the stock is read, so that a push cannot
        // commit between reading cantidad and writing it back one lower.
        s.ensure_write_transaction();
        auto product = qor::testing::present(s.get<ProductoDB>(std::string("p1")), "ProductoDB");
        product->cantidad = *product->cantidad - 1;
        s.commit();
    });
    Value result;
    json::Object payload;
    payload["id"] = "p1";
    payload["nombre"] = "Cable";
    payload["cantidad"] = 10;
    payload["precioVenta"] = 6.0;
    json::Array ops;
    ops.push_back(wire_op(phone_state.mobile_device_id, "product", "p1", 2, Value(std::move(payload))));
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        go = true;
        const Value reply = co_await phone::push(session, ops);
        result = reply.at("results").at(0);
    });
    // The sale must have committed before the outcome is read, since in one of the two orders it
    // is the later write.
    sale.join();
    auto s = db->SessionLocal();
    const auto product = qor::testing::present(s.get<ProductoDB>(std::string("p1")), "ProductoDB");
    // Timing decides which side comes first, so either order is accepted and the rows are checked
    // against the status the phone was given.
    const std::string status = json::str(result.at("status"));
    if (status == "APPLIED") {
        // The phone's price is kept and the sale's unit is taken from the stock the phone wrote.
        EXPECT_EQ(product->precioVenta, 6.0);
        EXPECT_EQ(product->cantidad, 9);
    } else {
        // The sale came first: the phone is told its revision is behind and the sale stays.
        EXPECT_TRUE(status == "STALE" || status == "CONFLICT") << status;
        EXPECT_EQ(product->cantidad, 9);
        EXPECT_EQ(product->precioVenta, 5.0);
    }
    // The sale is in the log for the phone to pull.
    EXPECT_GE(
        s.query<SyncOperationDB>().where(col("recordId") == "p1" && col("originDeviceId") == DESKTOP_ID).count(), 2);
}

TEST_F(SyncOverLink, TwelveThousandNewCustomersPushedTwoHundredFiftyAtATimeAreAllApplied)
{
    // Each message is one savepoint whose journal grows with the pages the whole message touches.
    push_new_customers(12'000, 250);
    auto s = db->SessionLocal();
    EXPECT_EQ(s.query<ClienteDB>().count(), 12'000);
}

/// The same link over a shop that already holds 20,000 customers.
class SyncOverLinkBigShop : public SyncOverLink
{
protected:
    void fill_shop() override
    {
        big_shop::ShopOptions shop;
        // Only customers are generated, which keeps the count after the push simple: 20,000 + 250
        // = 20,250.
        shop.size = big_shop::ShopSize { .customers = 20'000,
            .products = 0,
            .phones = 0,
            .repairs = 0,
            .sales = 0,
            .sale_lines = 0,
            .ledger_movements = 0,
            .resellers = 0,
            .inspections = 0,
            .invoices = 0,
            .cash_summaries = 0 };
        shop.last_day = "2025-05-31";
        shop.protector = std::make_shared<platform::MemorySecretProtector>();
        (void)big_shop::generate_shop(dir.path(), shop);
    }
};

TEST_F(SyncOverLinkBigShop, APushOfTwoHundredFiftyNewCustomersIsApplied)
{
    push_new_customers(250, 250);
    auto s = db->SessionLocal();
    EXPECT_EQ(s.query<ClienteDB>().count(), 20'250);
}

/// A shop whose sales alone hold more JSON values than one data file of the portable archive may (about
/// 1,200,000 of 1,000,000), with its operation log seeded as a started program has it.
class SyncOverLinkPastTheArchive : public SyncOverLink
{
protected:
    void fill_shop() override
    {
        big_shop::ShopOptions shop;
        // 62,500 lines over 25,000 sales are 2.5 lines a sale. About 1,200,000 values over the
        // same sales are 48 a sale, so the limit of 1,000,000 is passed at roughly 20,800 sales. A
        // shop cut below that would fit in the archive, and the refusal this fixture is for would
        // not happen.
        shop.size = big_shop::ShopSize { .customers = 200,
            .products = 100,
            .phones = 0,
            .repairs = 0,
            .sales = 25'000,
            .sale_lines = 62'500,
            .ledger_movements = 0,
            .resellers = 0,
            .inspections = 0,
            .invoices = 0,
            .cash_summaries = 0 };
        shop.last_day = "2025-05-31";
        shop.protector = std::make_shared<platform::MemorySecretProtector>();
        (void)big_shop::generate_shop(dir.path(), shop);
    }
};

TEST_F(SyncOverLinkPastTheArchive, ABootstrapTheArchiveCannotHoldIsRefusedWithItsReasonAndThePhonePullsFromTheStart)
{
    auto engine_log = std::make_shared<LogCapture>();
    // Attached before the request, because the reason is logged while the request is handled. The
    // clear_handlers() call below detaches it again, along with any other handler on this logger.
    logging::get_logger(SYNC_ENGINE_LOGGER).add_handler(engine_log);
    // Stays empty when no rejection is thrown, so a bootstrap that succeeds fails the comparison
    // with the expected code.
    std::string refusal;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        try {
            (void)co_await phone::request(session, typed("syncBootstrapRequest"));
        } catch (const phone::PeerRejection& rejection) {
            refusal = rejection.code();
        }
    });
    logging::get_logger(SYNC_ENGINE_LOGGER).clear_handlers();
    EXPECT_EQ(refusal, "LINK_SESSION_CLOSED");
    EXPECT_TRUE(engine_log->has("Snapshot inicial rechazado | error=SnapshotLimitError | detail=El archivo de datos "
                                "ventas.json supera la profundidad o el número de valores que admite una copia "
                                "portable (1000000 valores)"));
    // Waits for the line, as the server may write it after the phone has already seen the refusal.
    EXPECT_TRUE(log().wait_for("Local Link connection rejected | stage=session.messages | code=LINK_SESSION_CLOSED | "
                               "error=SnapshotLimitError"));
    // A refused bootstrap must not leave a partly or fully written archive in the store.
    // Directories may remain, so regular files are what counts.
    for (const auto& item : std::filesystem::recursive_directory_iterator(attachments->root())) {
        EXPECT_FALSE(item.is_regular_file()) << "stored: " << item.path();
    }

    // The phone's way on: every record from the start of the log.
    Value page;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        Value pull = typed("syncPull");
        // A null cursor asks for the log from its beginning. With 25,000 sales in the shop, a page
        // of 250 must come back full and say that there is more.
        pull["cursor"] = nullptr;
        pull["limit"] = 250;
        page = co_await phone::request(session, pull);
    });
    EXPECT_EQ(page.at("operations").size(), 250U);
    EXPECT_EQ(page.at("hasMore"), Value(true));
}

TEST_F(SyncOverLink, PicturesTheArchiveCannotHoldAreListedInItAndFetchedByDigest)
{
    // More distinct pictures than an archive has entries.
    constexpr int PRODUCTS = 2'100;
    const auto folder = dir.path() / "pictures";
    std::filesystem::create_directories(folder);
    {
        auto s = db->SessionLocal();
        for (int i = 0; i < PRODUCTS; ++i) {
            const auto path = folder / ("p" + std::to_string(i) + ".jpg");
            // The number in the text gives every picture its own bytes and so its own digest. With
            // equal bytes all products would share one digest, and the archive's limit would not
            // be tested.
            std::ofstream(path, std::ios::binary) << "first picture " << i;
            ProductoDB product;
            product.id = uuid::uuid4();
            product.nombre = "Producto " + std::to_string(i);
            product.localImagePath = path.string();
            s.add(product);
        }
        s.commit();
    }
    // Each picture replaced on disk after the log took the first one in.
    for (int i = 0; i < PRODUCTS; ++i) {
        // The path stays and the bytes change: "first picture 7" becomes "picture 7". The product
        // rows are not touched, so the file itself is the only place where the new content shows.
        std::ofstream(folder / ("p" + std::to_string(i) + ".jpg"), std::ios::binary) << "picture " << i;
    }
    phone::BootstrapResult bootstrap;
    std::map<std::string, Bytes> fetched;
    interop::PortableSnapshot archive;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        bootstrap = co_await phone::bootstrap(session);
        archive = interop::read_portable_archive(
            std::string(reinterpret_cast<const char*>(bootstrap.archive.data()), bootstrap.archive.size()));
        // If the manifest lacks this key, fetched stays empty and the counts below fail.
        const auto listed = archive.manifest.find(std::string(interop::OMITTED_IMAGES_KEY));
        if (listed != archive.manifest.end()) {
            for (const Value& item : listed->second.as_array()) {
                // phone::bootstrap has already returned with the server's acceptance, so this also
                // requires that the omitted pictures can still be downloaded after the archive is
                // confirmed.
                fetched[json::str(item.at("name"))] = co_await phone::download(session, json::str(item.at("sha256")));
            }
        }
    });
    EXPECT_EQ(archive.images.size() + fetched.size(), static_cast<std::size_t>(PRODUCTS));
    // Together with the sum above, this fixes both shares: MAX_ENTRY_COUNT - 11 pictures travel in
    // the archive and the rest of the 2,100 are fetched one by one. The 11 has to change if the
    // archive gains or loses entries that are not pictures.
    EXPECT_EQ(fetched.size(), static_cast<std::size_t>(PRODUCTS) - (interop::MAX_ENTRY_COUNT - 11));
    std::size_t named = 0;
    for (const Value& product : archive.records("productos.json")) {
        const std::string name = json::str(product.at("imageFilenames").at(0));
        const auto found = fetched.find(name);
        if (found == fetched.end()) {
            // A product whose picture was not fetched must have it in the archive, so no picture
            // can be missing from both places unnoticed.
            EXPECT_TRUE(archive.images.contains(name)) << name;
            continue;
        }
        ++named;
        // Cuts the number off the product's name to rebuild the bytes written last. "Producto 7"
        // leaves "7", so "picture 7" is expected and the older "first picture 7" would fail.
        const std::string text = "picture " + json::str(product.at("nombre")).substr(std::string("Producto ").size());
        EXPECT_EQ(found->second, Bytes(text.begin(), text.end())) << name;
    }
    // Catches a picture that is listed as omitted although no product names it.
    EXPECT_EQ(named, fetched.size());
}

// GCC 12 at -O2 takes the coroutine frame's release through asio's own operator delete for a mismatch
// with the operator new that made it: a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(SyncOverLink, AnArchiveHandedToTwoPhonesStaysUntilBothConfirmedAndARepeatedConfirmationIsAnswered)
{
    // Both archives are built within one reading of the clock, however slowly the machine runs.
    engine->set_clock(&archive_clock);
    phone::PhoneState second = linked_phone();
    loop.run([&]() -> asio::awaitable<void> {
        auto first_session = co_await open_session(port, phone_state, phone_now());
        auto second_session = co_await open_session(port, second, phone_now());
        // Both phones ask before either confirms, so two of them hold the archive when the first
        // confirmation arrives.
        const Value first_ready = co_await phone::request(first_session->sync(), typed("syncBootstrapRequest"));
        const Value second_ready = co_await phone::request(second_session->sync(), typed("syncBootstrapRequest"));
        const std::string digest = json::str(first_ready.at("sha256"));
        EXPECT_EQ(json::str(second_ready.at("sha256")), digest); // an unchanged shop: one archive

        const Bytes first_copy = co_await phone::download(first_session->sync(), digest);
        const Value accepted = co_await phone::request(first_session->sync(), bootstrap_ack(first_ready));
        EXPECT_EQ(json::str(accepted.at("type")), "syncBootstrapAccepted");
        // The other phone still fetches the archive it was handed.
        EXPECT_TRUE(attachments->contains(digest));
        EXPECT_EQ(co_await phone::download(second_session->sync(), digest), first_copy);
        // The first phone's reply was lost: its repeat gets the same answer and the session goes on.
        EXPECT_EQ(co_await phone::request(first_session->sync(), bootstrap_ack(first_ready)), accepted);
        // A ping on the same session shows that the repeated confirmation did not make the server
        // close it.
        EXPECT_EQ(json::get_string(co_await phone::request(first_session->sync(), typed("ping")), "type"), "pong");

        (void)co_await phone::request(second_session->sync(), bootstrap_ack(second_ready));
        EXPECT_FALSE(attachments->contains(digest)); // every phone confirmed: the shop copy leaves the disk
        // The archive has left the store by now, yet the repeat must get the same answer as
        // before, so the reply cannot depend on the file still being there.
        EXPECT_EQ(co_await phone::request(second_session->sync(), bootstrap_ack(second_ready)), accepted);
    }());
}
#pragma GCC diagnostic pop

TEST_F(SyncOverLink, AnotherPhonesPingIsAnsweredWhileAnArchiveIsBuilt)
{
    std::promise<void> release;
    // std::function needs a target that can be copied, so the hook captures a shared_future by
    // value; a plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    // The hook sets building when it starts and built when it ends, so building without built
    // marks the time in which the archive is held back.
    std::atomic<bool> building = false;
    std::atomic<bool> built = false;
    archive_hook = [&, released] {
        building = true;
        // Bounded, so a server that builds on its loop ends the test instead of hanging it.
        (void)released.wait_for(std::chrono::seconds(10));
        built = true;
    };
    phone::PhoneState second = linked_phone();
    bool answered_while_building = false;
    loop.run([&]() -> asio::awaitable<void> {
        auto bootstrapping = co_await open_session(port, phone_state, phone_now());
        auto pinging = co_await open_session(port, second, phone_now());
        // Sends the request without reading its reply, because phone::request would wait here for
        // the archive that the hook is holding back.
        co_await write_encrypted_json(bootstrapping->stream, bootstrapping->channel, typed("syncBootstrapRequest"));
        const auto executor = co_await asio::this_coro::executor;
        // Longer than the hook's 10 seconds on purpose. If the build blocks the loop, this
        // coroutine gets going again before the deadline, and built then shows that the ping was
        // answered too late.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!building && std::chrono::steady_clock::now() < deadline) {
            // Awaits a timer instead of sleeping, because the server runs on this same loop and a
            // blocked loop would answer neither phone.
            asio::steady_timer pause(executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(building.load());
        const Value pong = co_await phone::request(pinging->sync(), typed("ping"));
        // built is read after the pong has arrived, so a true result means the answer came while
        // the hook was still waiting.
        answered_while_building = json::get_string(pong, "type") == "pong" && !built;
        // Lets the hook go on. Reading the ready message next also makes sure the hook has
        // finished before the locals it captured by reference are gone.
        release.set_value();
        const Value ready = co_await read_encrypted_json(bootstrapping->stream, bootstrapping->channel);
        EXPECT_EQ(json::str(ready.at("type")), "syncBootstrapReady");
    }());
    EXPECT_TRUE(answered_while_building);
}

/// Runs the qor-phone program built beside the tests and returns what it printed; nullopt when it failed.
std::optional<std::string> run_phone_program(const std::string& arguments)
{
    // /proc/self/exe is Linux's link to the running executable. Going up two levels turns
    // /b/tests/run into /b/qor-phone.
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "qor-phone";
    if (!std::filesystem::exists(program)) {
        return std::nullopt;
    }
    // Error output is merged in so that a failure can show it. Callers parse the whole text as
    // JSON, so a successful run must print nothing else on either stream.
    const std::string command = program.string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop; a short last block is
    // appended with its own length.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    // pclose waits for the program and returns its wait status, which is 0 only after a normal
    // exit with code 0. A signal or a failed wait also counts as failure.
    const int status = ::pclose(pipe);
    if (status != 0) {
        // The caller sees only nullopt, so the command and what it printed are put into the test
        // failure here.
        ADD_FAILURE() << command << "\n" << out;
        return std::nullopt;
    }
    return out;
}

// An operation id sent twice in one push: the same entry is one record and a "repeatOf" answer; other
// content under that id is refused and stored nowhere, and the phone gets it in under a new id.
TEST_F(SyncOverLink, AnOperationIdUsedTwiceInOnePushNeverDropsARecordSilently)
{
    const std::string& phone_id = phone_state.mobile_device_id;
    const Value first = wire_op(phone_id, "client", "c1", 1, client_payload("c1", "Ana"));
    Value other = wire_op(phone_id, "client", "c2", 1, client_payload("c2", "Eva"));
    other["operationId"] = first.at("operationId");
    // One id stands on three entries: two are identical, and the third differs in record and
    // payload. A single message thus covers both the harmless repeat and the clash.
    const json::Array message { first, first, other };
    Value again = other;
    again["operationId"] = uuid::uuid4();
    const json::Array under_a_new_id { again };
    Value replies;
    as_phone(
        [&](phone::SyncSession session) -> asio::awaitable<void> { replies = co_await phone::push(session, message); });
    const Value& results = replies.at("results");
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results.at(0).at("status"), Value("APPLIED"));
    EXPECT_EQ(results.at(1).at("status"), Value("APPLIED"));
    // repeatOf holds the position of the earlier entry in the message, here 0, and not an
    // operation id.
    EXPECT_EQ(results.at(1).at("repeatOf"), Value(0));
    EXPECT_EQ(results.at(2).at("status"), Value("CONFLICT"));
    EXPECT_EQ(results.at(2).at("code"), Value("OPERATION_ID_REUSED"));
    // The shared id is acknowledged once, although one of its entries was refused. A phone
    // therefore has to read the result of each entry: by the acknowledgement alone, c2 would look
    // stored.
    EXPECT_EQ(replies.at("acknowledgedOperationIds"), Value(json::Array { first.at("operationId") }));
    {
        auto s = db->SessionLocal();
        EXPECT_FALSE(s.get<ClienteDB>(std::string("c2")));
        EXPECT_EQ(
            s.query<SyncOperationDB>().where(col("operationId") == json::str(first.at("operationId"))).count(), 1);
    }
    Value resent;
    as_phone([&](phone::SyncSession session) -> asio::awaitable<void> {
        resent = co_await phone::push(session, under_a_new_id);
    });
    EXPECT_EQ(resent.at("results").at(0).at("status"), Value("APPLIED"));
    auto s = db->SessionLocal();
    const auto eva = s.get<ClienteDB>(std::string("c2"));
    ASSERT_TRUE(eva);
    EXPECT_EQ(eva->nombre, "Eva");
    EXPECT_EQ(qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB")->nombre, "Ana");
}

TEST_F(SyncOverLink, ThePhoneProgramPushesPullsAndBootstraps)
{
    // Checked up front because run_phone_program returns nullopt for a missing program without
    // recording a failure, and the ASSERT_TRUE calls below would then fail instead of the test
    // being skipped.
    if (!std::filesystem::exists(
            std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "qor-phone")) {
        GTEST_SKIP() << "qor-phone is not built";
    }
    // The program is told where the server is through the state file, so host and port must be set
    // before it is saved. Every run below is a new process that is given this same file.
    phone_state.host = "127.0.0.1";
    phone_state.port = port;
    const auto state_file = dir.path() / "phone.json";
    phone::save_phone_state(state_file, phone_state);
    const std::string state = "--state " + state_file.string() + " ";

    json::Array ops;
    ops.push_back(wire_op(phone_state.mobile_device_id, "client", "c1", 1, client_payload("c1", "Ana")));
    const auto ops_file = dir.path() / "ops.json";
    std::ofstream(ops_file) << json::canonical(Value(ops));
    const auto pushed = run_phone_program(state + "push " + ops_file.string());
    ASSERT_TRUE(pushed);
    EXPECT_EQ(json::parse(*pushed).at("acknowledgedOperationIds").size(), 1U);
    EXPECT_TRUE(db->SessionLocal().get<ClienteDB>(std::string("c1")));

    {
        auto s = db->SessionLocal();
        // Written through a local session so that there is a desktop operation to pull. Since
        // --limit 1 may also cut a longer answer to one entry, the recordId check is what shows
        // that the phone's own c1 was not returned in its place.
        ProductoDB p;
        p.id = "p1";
        s.add(std::move(p));
        s.commit();
    }
    const auto pulled = run_phone_program(state + "pull --limit 1");
    ASSERT_TRUE(pulled);
    const Value pull = json::parse(*pulled);
    ASSERT_EQ(pull.at("operations").size(), 1U);
    EXPECT_EQ(pull.at("operations").at(0).at("recordId"), Value("p1"));
    // The operation id and cursor both come from the text printed by the pull, so this also checks
    // that one command's output is enough to run the next.
    const auto acked = run_phone_program(state + "ack " + json::str(pull.at("operations").at(0).at("operationId"))
        + " --cursor " + json::str(pull.at("cursor")));
    ASSERT_TRUE(acked);
    EXPECT_EQ(json::parse(*acked).at("acknowledged"), Value(1));
    const auto status = run_phone_program(state + "status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(*status).at("states").at(0).at("recordType"), Value("product"));

    const auto picture = dir.path() / "photo.jpg";
    std::ofstream(picture, std::ios::binary) << std::string(70000, 'j');
    const auto uploaded = run_phone_program(state + "upload " + picture.string());
    ASSERT_TRUE(uploaded);
    // upload prints the digest as a JSON string, so it is parsed to lose its quotes before it goes
    // into the next command and the store lookup.
    const std::string digest = json::str(json::parse(*uploaded));
    EXPECT_TRUE(attachments->contains(digest));
    ASSERT_TRUE(run_phone_program(state + "download " + digest + " --out " + (dir.path() / "back.jpg").string()));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "back.jpg"), 70000U);
    const auto archive = dir.path() / "shop.zip";
    const auto bootstrapped = run_phone_program(state + "bootstrap --out " + archive.string());
    ASSERT_TRUE(bootstrapped);
    // The program downloads and confirms in one run, so the printed acceptance shows that the
    // server took the confirmation as well.
    EXPECT_EQ(json::parse(*bootstrapped).at("accepted").at("type"), Value("syncBootstrapAccepted"));
    EXPECT_GT(std::filesystem::file_size(archive), 0U);
}

} // namespace
} // namespace qor::local_link::testing
