#include "core/local_link/pairing.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/random.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "link_testing.hpp"

namespace qor::local_link {
namespace {

using testing::message_of;

constexpr std::int64_t T = 1700000000;
const std::string WINDOWS = "11111111-2222-4333-8444-555555555555";

PairingSession make_session(std::int64_t lifetime = 180)
{
    return PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", 47321, 4, lifetime, T);
}

/// What a phone sends: its own key and nonce, answering `offer`.
struct PhoneSide
{
    X25519PrivateKey key = generate_x25519_private_key();
    LinkHello hello;

    explicit PhoneSide(const PairingOffer& offer, std::string mobile = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")
    {
        hello.session_id = offer.session_id;
        hello.mobile_device_id = std::move(mobile);
        hello.platform = "ios";
        hello.device_name = "iPhone";
        hello.public_key = raw_public_key(key);
        hello.nonce = random_bytes(16);
        hello.schema_version = 4;
        hello.app_version = "1.0";
        hello.signing_algorithm = "ECDSA_P256_SHA256";
        hello.signing_public_key = generate_p256_public_key();
    }

    LinkKeyMaterial material(const PairingOffer& offer) const
    {
        return derive_link_key_material(key,
            offer.public_key,
            offer.session_id,
            offer.nonce,
            hello.nonce,
            offer.windows_device_id,
            hello.mobile_device_id);
    }
};

TEST(PairingSession, CreateBuildsAValidatedOffer)
{
    const PairingSession session =
        PairingSession::create("11111111-2222-4333-8444-555555555555", "Caja 1", "127.0.0.1", 47321, 4, 180, T);
    const PairingOffer& offer = session.offer();
    EXPECT_EQ(offer.protocol_version, 1);
    EXPECT_EQ(offer.expires_at, T + 180);
    EXPECT_EQ(offer.public_key.size(), 32U);
    EXPECT_EQ(offer.nonce.size(), 16U);
    EXPECT_EQ(uuid::version(offer.session_id), 4);
    EXPECT_EQ(offer.capabilities,
        (std::vector<std::string> { "attachments-v1",
            "backup-v4",
            "delta-sync-v1",
            "mobile-settings-v1",
            "pairing-complete-v1",
            "vistrel-v1" }));
    const PairingSession upper =
        PairingSession::create("11111111-2222-4333-8444-55555555555A", "Caja 1", "127.0.0.1", 47321, 4, 180, T);
    EXPECT_EQ(upper.offer().windows_device_id, "11111111-2222-4333-8444-55555555555a");

    const PairingSession other = make_session();
    EXPECT_NE(other.offer().session_id, offer.session_id);
    EXPECT_NE(other.offer().public_key, offer.public_key);
    EXPECT_NE(other.offer().nonce, offer.nonce);
}

TEST(PairingSession, CreateRefusalsInOrder)
{
    struct Row
    {
        const char* name;
        std::function<void()> create;
        std::string message;
    };
    const std::vector<Row> rows {
        { "Lifetime29", [] { (void)make_session(29); }, "La vigencia del QR debe estar entre 30 y 900 segundos" },
        { "Lifetime901", [] { (void)make_session(901); }, "La vigencia del QR debe estar entre 30 y 900 segundos" },
        { "Lifetime30", [] { (void)make_session(30); }, "" },
        { "Lifetime900", [] { (void)make_session(900); }, "" },
        { "LifetimeFirst",
            [] { (void)PairingSession::create("nope", "", "", 0, 0, 5, T); },
            "La vigencia del QR debe estar entre 30 y 900 segundos" },
        { "DeviceIdNotUuid",
            [] { (void)PairingSession::create("nope", "Caja", "h", 1, 4, 180, T); },
            "badly formed hexadecimal UUID string" },
        { "NameBeforeHost",
            [] { (void)PairingSession::create(WINDOWS, " ", "", 0, 0, 180, T); },
            "deviceName está vacío o excede el límite" },
        { "Host",
            [] { (void)PairingSession::create(WINDOWS, "Caja", "", 0, 0, 180, T); },
            "host está vacío o excede el límite" },
        { "Port",
            [] { (void)PairingSession::create(WINDOWS, "Caja", "h", 0, 0, 180, T); },
            "Puerto Local Link inválido" },
        { "Schema",
            [] { (void)PairingSession::create(WINDOWS, "Caja", "h", 1, 1000, 180, T); },
            "Versión de esquema inválida" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(message_of<ValueError>(row.create), row.message);
    }
}

TEST(PairingSession, AcceptsOneHelloAndDerivesTheSameMaterialAsThePhone)
{
    PairingSession session = make_session();
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)session.confirmation_code(); }),
        "Todavía no se recibió el dispositivo móvil");
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)session.export_pairing_secret(); }),
        "Todavía no se recibió el dispositivo móvil");

    const PhoneSide phone(session.offer());
    SecureJsonChannel pc = session.accept_hello(phone.hello, T + 179);
    const LinkKeyMaterial material = phone.material(session.offer());
    EXPECT_EQ(session.confirmation_code(), material.confirmation_code());
    EXPECT_EQ(session.export_pairing_secret(), material.pairing_secret);
    EXPECT_EQ(session.accepted_mobile_device_id(), phone.hello.mobile_device_id);

    SecureJsonChannel mobile = SecureJsonChannel::for_mobile_client(
        material.client_to_server_key, material.server_to_client_key, session.offer().session_id);
    const json::Value message(json::Object { { "type", json::Value("pairingChallenge") } });
    EXPECT_EQ(mobile.decrypt_json(pc.encrypt_json(message)), message);
    EXPECT_EQ(pc.decrypt_json(mobile.encrypt_json(message)), message);

    // The same hello again, or another phone: refused, and the first acceptance stands.
    const std::string code = session.confirmation_code();
    EXPECT_EQ(message_of<ValueError>([&] { (void)session.accept_hello(phone.hello, T + 1); }),
        "La sesión de vinculación ya fue utilizada");
    const PhoneSide intruder(session.offer(), "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(message_of<ValueError>([&] { (void)session.accept_hello(intruder.hello, T + 1); }),
        "La sesión de vinculación ya fue utilizada");
    EXPECT_EQ(session.confirmation_code(), code);
    EXPECT_EQ(session.export_pairing_secret(), material.pairing_secret);
}

TEST(PairingSession, FailedAcceptancesLeaveTheSessionOffered)
{
    PairingSession session = make_session();
    const PhoneSide phone(session.offer());
    struct Row
    {
        const char* name;
        std::function<void(LinkHello&)> change;
        std::int64_t now;
        std::string message;
    };
    const std::vector<Row> rows {
        { "Expired", [](LinkHello&) {}, T + 180, "El QR de vinculación expiró" },
        { "ClockSetBack", [](LinkHello&) {}, T - 721, "La vigencia del QR excede el límite permitido" },
        { "ExpiredBeforeOtherSession",
            [](LinkHello& h) { h.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162"; },
            T + 200,
            "El QR de vinculación expiró" },
        { "InvalidHello", [](LinkHello& h) { h.platform = "windows"; }, T, "Plataforma móvil no compatible" },
        { "OtherSession",
            [](LinkHello& h) { h.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162"; },
            T,
            "El saludo pertenece a otra sesión" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LinkHello hello = phone.hello;
        row.change(hello);
        EXPECT_EQ(message_of<ValueError>([&] { (void)session.accept_hello(hello, row.now); }), row.message);
        EXPECT_FALSE(session.accepted_mobile_device_id().has_value());
    }
    // A peer key the agreement refuses (all-zero point) fails with the agreement's error, still offered.
    LinkHello weak = phone.hello;
    weak.public_key = Bytes(32, 0);
    EXPECT_THROW((void)session.accept_hello(weak, T), RuntimeError);
    EXPECT_FALSE(session.accepted_mobile_device_id().has_value());
    EXPECT_NO_THROW((void)session.accept_hello(phone.hello, T));
}

TEST(PairingSession, ExpiredSessionAnswersExpiryEvenAfterAcceptance)
{
    PairingSession session = make_session();
    const PhoneSide phone(session.offer());
    (void)session.accept_hello(phone.hello, T);
    EXPECT_EQ(message_of<ValueError>([&] { (void)session.accept_hello(phone.hello, T + 180); }),
        "El QR de vinculación expiró");
}

} // namespace
} // namespace qor::local_link
