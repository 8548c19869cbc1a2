// Known answers: RFC 7748 (X25519), RFC 5869 (HKDF), test cases 13, 14 and 16 of McGrew & Viega, "The
// Galois/Counter Mode of Operation" (AES-256-GCM), FIPS 180-2 / RFC 4231 (SHA-256, HMAC). The link's own
// vectors (derivations, codes, authentication codes) were computed independently with Python's
// hashlib/hmac and the `cryptography` package from the byte layouts written out in each test.

#include "core/local_link/crypto.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "link_testing.hpp"
#include "testing/core_dump_probe.hpp"

namespace qor::local_link {
namespace {

using testing::hex;
using testing::message_of;
using namespace testing::vectors;

// Fixed inputs for the X25519 test and the pairing derivations below, where Alice's pair stands
// for the PC and Bob's for the phone. The scalars are stored unclamped: Alice's first byte is
// 0x77, with its low three bits set, so the public keys match only if clamping happens inside the
// key type or the X25519 call.
const Bytes ALICE_PRIVATE = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes ALICE_PUBLIC = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Bytes BOB_PRIVATE = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes BOB_PUBLIC = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const Bytes SHARED = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

TEST(LinkPrimitives, X25519MatchesRfc7748)
{
    const X25519PrivateKey alice = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    const X25519PrivateKey bob = X25519PrivateKey::from_raw(BOB_PRIVATE);
    // Checking the public keys first separates a broken import or base-point multiplication from a
    // broken agreement. The secret is then computed from both sides, since each peer holds only
    // its own private key.
    EXPECT_EQ(raw_public_key(alice), ALICE_PUBLIC);
    EXPECT_EQ(raw_public_key(bob), BOB_PUBLIC);
    EXPECT_EQ(x25519_shared_secret(alice, BOB_PUBLIC), SHARED);
    EXPECT_EQ(x25519_shared_secret(bob, ALICE_PUBLIC), SHARED);
}

TEST(LinkPrimitives, X25519RefusesASmallOrderPeerKey)
{
    // The all-zero point gives an all-zero shared secret, which must never become key material.
    const X25519PrivateKey alice = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    // The peer key has the correct 32 bytes, so what is refused here is its value and not its
    // length. The exception is RuntimeError, while the wrong lengths in DerivationLengths give
    // ValueError.
    EXPECT_THROW((void)x25519_shared_secret(alice, Bytes(32, 0)), RuntimeError);
}

TEST(LinkPrimitives, HkdfMatchesRfc5869)
{
    const Bytes ikm(22, 0x0b);
    // 42 bytes is more than one SHA-256 output, so HKDF has to run a second expand round and keep
    // only 10 of its 32 bytes. An output of 32 bytes or less would not exercise the chaining
    // between rounds.
    EXPECT_EQ(hex_encode(hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // With no salt, HKDF keys its extract step with 32 zero bytes. HMAC pads short keys with
    // zeros, so an empty salt gives the same result.
    EXPECT_EQ(hex_encode(hkdf_sha256(ikm, {}, {}, 42)),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(LinkPrimitives, ShaAndHmacMatchPublishedVectors)
{
    // Digests one after another, and on another thread, each start from nothing.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))), abc);
    // The empty message sits between two equal ones, so bytes or state left over from a
    // neighbouring digest would change this value or the next.
    EXPECT_EQ(hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))), abc);
    std::string other_thread;
    // The thread writes to a local through a reference. Joining within the same statement ends
    // that write before the string is read and before it goes out of scope.
    std::thread([&] { other_thread = hex_encode(sha256(as_bytes("abc"))); }).join();
    EXPECT_EQ(other_thread, abc);
    EXPECT_EQ(hex_encode(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// One AES-256-GCM row, with every field but the name in hex. Empty strings are valid input: Case13
// has neither AAD nor plaintext, so its sealed value is just the 16-byte tag. The name becomes
// part of the test name, where GoogleTest accepts only letters, digits and underscores.
struct GcmCase
{
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* sealed; // ciphertext then tag
};

class GcmVectors : public ::testing::TestWithParam<GcmCase>
{
};

TEST_P(GcmVectors, SealAndOpenMatchTheReferenceVectors)
{
    const GcmCase& row = GetParam();
    const Bytes key = hex(row.key);
    const Bytes nonce = hex(row.nonce);
    const Bytes aad = hex(row.aad);
    const Bytes plaintext = hex(row.plaintext);
    Aes256Gcm sealer(key, Aes256Gcm::Mode::Seal);
    // seal() writes through a bare pointer, so the caller must provide room for the ciphertext and
    // the tag. In Case14 that is 16 + 16 = 32 bytes, the 64 hex digits of the expected value.
    Bytes sealed(plaintext.size() + GCM_TAG_BYTES);
    sealer.seal(nonce, aad, plaintext, sealed.data());
    EXPECT_EQ(hex_encode(sealed), row.sealed);
    // The same context serves the next message with only a new nonce.
    Bytes again(plaintext.size() + GCM_TAG_BYTES);
    // Repeating the nonce with the same input must give the same bytes, which shows that nothing
    // from the first message remains in the context. Outside such a check, a GCM nonce must not be
    // used for two messages under one key.
    sealer.seal(nonce, aad, plaintext, again.data());
    EXPECT_EQ(again, sealed);

    Aes256Gcm opener(key, Aes256Gcm::Mode::Open);
    // The output has the plaintext's size, without the tag. In Case13 it is empty and data() may
    // be null, yet open() must still return true for a valid tag.
    Bytes opened(plaintext.size());
    EXPECT_TRUE(opener.open(nonce, aad, sealed, opened.data()));
    EXPECT_EQ(opened, plaintext);
    // The last byte belongs to the tag, so one flipped bit there (0x8b becomes 0x8a in Case13)
    // must fail authentication while the ciphertext is unchanged. The failure is reported as
    // false, not as an exception, and on a context that has just opened a message successfully.
    sealed.back() ^= 0x01;
    EXPECT_FALSE(opener.open(nonce, aad, sealed, opened.data()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(McGrewViega, GcmVectors, ::testing::Values(
    GcmCase{"Case13", "0000000000000000000000000000000000000000000000000000000000000000",
            "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    GcmCase{"Case14", "0000000000000000000000000000000000000000000000000000000000000000",
            "000000000000000000000000", "", "00000000000000000000000000000000",
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    GcmCase{"Case16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
            "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(LinkLabels, HaveTheFixedBytes)
{
    // These strings are hashed into salts, infos and authentication codes, so both devices must
    // use identical bytes. Changing one character, even a final slash, makes a peer with the
    // former label derive different keys.
    EXPECT_EQ(PAIRING_SALT_LABEL, "QORLINK1/PAIR/SALT");
    EXPECT_EQ(PAIRING_INFO_PREFIX, "QORLINK1/PAIR/KEY/");
    EXPECT_EQ(RECONNECT_SALT_LABEL, "QORLINK1/RECONNECT/KEY-SALT/");
    EXPECT_EQ(RECONNECT_INFO_PREFIX, "QORLINK1/RECONNECT/KEY-INFO/");
    EXPECT_EQ(UNLOCK_SALT_LABEL, "QORLINK1/UNLOCK/KEY-SALT/");
    EXPECT_EQ(UNLOCK_INFO_PREFIX, "QORLINK1/UNLOCK/KEY-INFO/");
    EXPECT_EQ(CONFIRMATION_LABEL, "QORLINK1/PAIRING/CONFIRMATION/");
    EXPECT_EQ(AUTHENTICATION_PREFIX, "QORLINK1/AUTHENTICATOR/");
    // This prefix is spelled differently from the other labels, QORLNK1 instead of QORLINK1, and
    // must stay as it is.
    EXPECT_EQ(AAD_PREFIX, "QORLNK1");
}

// salt = SHA-256("QORLINK1/PAIR/SALT" + session + offer nonce + client nonce),
// info = "QORLINK1/PAIR/KEY/" + session + "/" + windows + "/" + mobile, HKDF-SHA256 of the RFC 7748 secret.
TEST(LinkKeyDerivation, PairingMaterialMatchesIndependentVector)
{
    // Each side combines its own private key with the other's public key, but both pass the
    // session, nonces and ids in the same order. The arguments follow fixed roles, not "mine" and
    // "theirs"; swapping them on one side would give different keys.
    const X25519PrivateKey pc = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    const X25519PrivateKey phone = X25519PrivateKey::from_raw(BOB_PRIVATE);
    const LinkKeyMaterial at_pc =
        derive_link_key_material(pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE);
    const LinkKeyMaterial at_phone =
        derive_link_key_material(phone, ALICE_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE);
    EXPECT_EQ(
        hex_encode(at_pc.client_to_server_key), "da18a06ba76fc9ab88ecd828490904a74d4bf74b3bcad4e67e1914acda1b7d15");
    EXPECT_EQ(
        hex_encode(at_pc.server_to_client_key), "5726725bc5d36498e416ac44712540639f8afbd0f1eb3966e476780701d24287");
    EXPECT_EQ(hex_encode(at_pc.pairing_secret), "4bc57e6b37ca6240a30ee9e41d24de5edd09e14d73e5db00a384962e68c0d7d9");
    // This vector's code starts with a zero, so it also shows that the code is compared and shown
    // as text. As a number it would be 49979, one digit short.
    EXPECT_EQ(at_pc.confirmation_code(), "049979");
    EXPECT_EQ(at_phone, at_pc);

    // The same inputs through the shorter entry point must give the same two keys: first is client
    // to server and second is server to client. Mixing up the pair would make each side open with
    // its sealing key.
    const DirectionalKeys keys =
        derive_directional_keys(pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE);
    EXPECT_EQ(keys.first, at_pc.client_to_server_key);
    EXPECT_EQ(keys.second, at_pc.server_to_client_key);
}

TEST(LinkKeyDerivation, EveryPairingInputChangesAllThreeValues)
{
    const X25519PrivateKey pc = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    const LinkKeyMaterial base =
        derive_link_key_material(pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE);
    // Each variant changes one thing from the base: the peer key, the session, the order of the
    // nonces, the order of the ids, or the mobile id. The first passes the PC's own public key,
    // which is a valid point and so changes only the shared secret.
    const std::vector<LinkKeyMaterial> variants {
        derive_link_key_material(pc, ALICE_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE),
        derive_link_key_material(
            pc, BOB_PUBLIC, "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405163", OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE),
        // Exchanging the two nonces: the salt input is ordered.
        derive_link_key_material(pc, BOB_PUBLIC, SESSION, CLIENT_NONCE, OFFER_NONCE, WINDOWS, MOBILE),
        derive_link_key_material(pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, MOBILE, WINDOWS),
        // Letter case of ids matters: they are used exactly as passed.
        derive_link_key_material(
            pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, "AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
    };
    for (const LinkKeyMaterial& variant : variants) {
        // The three values are compared one by one, because a test for inequality of the whole
        // struct would pass if just one of them had changed.
        EXPECT_NE(variant.client_to_server_key, base.client_to_server_key);
        EXPECT_NE(variant.server_to_client_key, base.server_to_client_key);
        EXPECT_NE(variant.pairing_secret, base.pairing_secret);
    }
}

TEST(LinkKeyDerivation, ReconnectAndUnlockKeysMatchIndependentVectors)
{
    // salt = SHA-256("QORLINK1/RECONNECT/KEY-SALT/" + session + client nonce + server nonce),
    // info = "QORLINK1/RECONNECT/KEY-INFO/" + windows + "/" + mobile.
    const DirectionalKeys reconnect =
        derive_reconnect_keys(SECRET, SESSION, CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE);
    // Reconnect and unlock start from a stored 32-byte secret instead of a key agreement, so fresh
    // nonces are what make each connection's keys differ. Both use the same secret and ids here;
    // their labels and the extra challenge nonce keep the two sets of keys apart.
    EXPECT_EQ(hex_encode(reconnect.first), "7dff3ac6f9acf7b2de37267cd2a387a3ceeff56dae28d54a779eb207884135ee");
    EXPECT_EQ(hex_encode(reconnect.second), "0bd863e03bfa9503ac671347eaabac39671c2f655a38f53718f6a56bd6c1bce1");
    // salt = SHA-256("QORLINK1/UNLOCK/KEY-SALT/" + session + challenge + client nonce + server nonce).
    const DirectionalKeys unlock =
        derive_unlock_keys(SECRET, SESSION, CHALLENGE_NONCE, CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE);
    EXPECT_EQ(hex_encode(unlock.first), "ebe778c5ad2afeb73115a980f3ddbeb80140d9f83c6b9804e8b05e3c554469d1");
    EXPECT_EQ(hex_encode(unlock.second), "35ed3c765d5d440b79218af84ed58dd72e5648efa2c91fe90f8ed9578c40f0ec");

    // Only the session id differs: the salt alone separates the two reconnects.
    const DirectionalKeys other_session = derive_reconnect_keys(
        SECRET, "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405163", CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE);
    EXPECT_NE(other_session.first, reconnect.first);
    EXPECT_NE(other_session.second, reconnect.second);
}

// Holds lengths, not contents. Each row departs from the accepted sizes, 32 for the key and 16 for
// a nonce, in a single field, so a refusal can only come from that field. The third nonce is used
// by the unlock derivation alone.
struct MaterialCase
{
    const char* name;
    std::size_t secret;
    std::size_t first_nonce;
    std::size_t second_nonce;
    std::size_t third_nonce;
};

class DerivationLengths : public ::testing::TestWithParam<MaterialCase>
{
};

TEST_P(DerivationLengths, AreRefusedWithEachDerivationsMessage)
{
    const MaterialCase& row = GetParam();
    const X25519PrivateKey pc = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    // The same buffer acts as the peer's public key in the first call and as the stored secret in
    // the other two, so one row checks the 32-byte rule in all three derivations.
    const Bytes key(row.secret, 9);
    const Bytes first(row.first_nonce, 1);
    const Bytes second(row.second_nonce, 2);
    const Bytes third(row.third_nonce, 3);
    // The message names the derivation but not the faulty input: KeyOf31 and SecondNonceOf17
    // produce the same text. The wording is compared exactly, accents included.
    EXPECT_EQ(message_of<ValueError>(
                  [&] { (void)derive_link_key_material(pc, key, SESSION, first, second, WINDOWS, MOBILE); }),
        "Material criptográfico Local Link inválido");
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)derive_reconnect_keys(key, SESSION, first, second, WINDOWS, MOBILE); }),
        "Material de reconexión Local Link inválido");
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)derive_unlock_keys(key, SESSION, first, second, third, WINDOWS, MOBILE); }),
        "Material de desbloqueo Local Link inválido");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lengths, DerivationLengths, ::testing::Values(
    MaterialCase{"KeyOf31", 31, 16, 16, 16}, MaterialCase{"KeyOf33", 33, 16, 16, 16},
    MaterialCase{"FirstNonceOf15", 32, 15, 16, 16}, MaterialCase{"SecondNonceOf17", 32, 16, 17, 16},
    MaterialCase{"EmptyKey", 0, 16, 16, 16}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(LinkKeyDerivation, NonAsciiIdsAreRefusedByTheEncoder)
{
    // The two calls cover different routes into the derivation: the session id is part of the
    // salt, while the Windows id is not. Both must be refused instead of being hashed in some
    // other encoding.
    EXPECT_THROW(
        (void)derive_reconnect_keys(SECRET, "sesión", CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE), ValueError);
    EXPECT_THROW((void)derive_unlock_keys(SECRET, SESSION, CHALLENGE_NONCE, CLIENT_NONCE, SERVER_NONCE, "pc-ñ", MOBILE),
        ValueError);
}

TEST(LinkKeyMaterial, KeysAndSecretsLiveInMemoryLeftOutOfCoreDumps)
{
    const X25519PrivateKey pc = X25519PrivateKey::from_raw(ALICE_PRIVATE);
    const LinkKeyMaterial material =
        derive_link_key_material(pc, BOB_PUBLIC, SESSION, OFFER_NONCE, CLIENT_NONCE, WINDOWS, MOBILE);
    // The pairing secret feeds both later derivations, so the check covers the whole chain from
    // key agreement to session keys.
    const DirectionalKeys reconnect =
        derive_reconnect_keys(material.pairing_secret, SESSION, CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE);
    const DirectionalKeys unlock = derive_unlock_keys(
        material.pairing_secret, SESSION, CHALLENGE_NONCE, CLIENT_NONCE, SERVER_NONCE, WINDOWS, MOBILE);
    // The list holds pointers because the probe examines the address of each buffer. Copying the
    // keys into the list would test the copies' memory instead of the originals'.
    for (const SecretBytes* key : { &material.client_to_server_key,
             &material.server_to_client_key,
             &material.pairing_secret,
             &reconnect.first,
             &reconnect.second,
             &unlock.first,
             &unlock.second }) {
        EXPECT_TRUE(::qor::testing::left_out_of_core_dumps(key->data()));
    }
}

TEST(LinkConfirmationCode, IsSixDigitsWithLeadingZeros)
{
    // HMAC-SHA256(secret, "QORLINK1/PAIRING/CONFIRMATION/"), first 4 bytes big-endian, mod 10^6.
    EXPECT_EQ((LinkKeyMaterial { {}, {}, SecretBytes(SECRET.begin(), SECRET.end()) }.confirmation_code()), "569049");
    // Search a secret whose code is below 100000: the code keeps six characters.
    bool found_small = false;
    // About one code in ten is below 100000, so a match normally turns up after a few seeds. The
    // bound must stay below 256: a uint8_t wraps from 255 to 0, and a condition that accepted 255
    // would never end the loop by counting.
    for (std::uint8_t seed = 0; seed < 255 && !found_small; ++seed) {
        const LinkKeyMaterial material { {}, {}, SecretBytes(32, seed) };
        const std::string code = material.confirmation_code();
        // An assertion that stops the test, since front() and stoul() below rely on a code that is
        // not empty.
        ASSERT_EQ(code.size(), 6U);
        const Bytes digest = hmac_sha256(material.pairing_secret, as_bytes(CONFIRMATION_LABEL));
        // The number is rebuilt here independently of confirmation_code(). Each shifted byte is
        // widened first, because a uint8_t would be promoted to signed int and a byte of 0x80 or
        // more shifted by 24 would reach the sign bit. For example, bytes 00 00 C3 3B give 49979,
        // shown as 049979.
        const std::uint32_t number = (std::uint32_t { digest[0] } << 24) | (std::uint32_t { digest[1] } << 16)
            | (std::uint32_t { digest[2] } << 8) | digest[3];
        if (number % 1000000 < 100000) {
            found_small = true;
            EXPECT_EQ(code.front(), '0');
            // stoul reads base 10 by default, so the leading zero does not turn the code into an
            // octal number.
            EXPECT_EQ(std::stoul(code), number % 1000000);
        }
    }
    // Without this check, a search that found no small code would pass without having tested the
    // padding.
    EXPECT_TRUE(found_small);
}

TEST(LinkAuthentication, MacIsHmacOverPrefixAndCanonicalJson)
{
    // The members are added out of order, with sentAt last, while the expected text begins with
    // it. The authentication code therefore depends on the content and not on the order in which a
    // sender builds the object.
    json::Object members;
    members["sessionId"] = SESSION;
    members["type"] = "reconnectAck";
    members["serverNonce"] = "ICEiIyQlJicoKSorLC0uLw";
    members["sentAt"] = 1700000000;
    const json::Value value(members);
    // HMAC-SHA256(secret, "QORLINK1/AUTHENTICATOR/" + the sorted, blank-free JSON below).
    EXPECT_EQ(canonical_json_bytes(value),
        R"({"sentAt":1700000000,"serverNonce":"ICEiIyQlJicoKSorLC0uLw","sessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162","type":"reconnectAck"})");
    const Bytes mac = authentication_mac(SECRET, value);
    EXPECT_EQ(hex_encode(mac), "c5fcbb8d8790a81182f1e896bde8e18befe011cde7a0419ded2727644e5c0202");
    // Verification has no result to inspect: it returns normally on a match and throws otherwise,
    // so a caller must not swallow the exception.
    EXPECT_NO_THROW(verify_authentication_mac(SECRET, value, mac));
}

TEST(LinkAuthentication, VerificationRefusals)
{
    const json::Value value(json::Object { { "a", json::Value(1) } });
    Bytes mac = authentication_mac(SECRET, value);
    const std::string refused = "No se pudo autenticar el dispositivo vinculado";
    // An empty code and the first 31 bytes of the correct one are both refused, so a matching
    // prefix is not enough. They give the same message as a wrong code, which does not reveal what
    // differed.
    EXPECT_EQ(message_of<ValueError>([&] { verify_authentication_mac(SECRET, value, Bytes {}); }), refused);
    EXPECT_EQ(
        message_of<ValueError>([&] { verify_authentication_mac(SECRET, value, Bytes(mac.begin(), mac.end() - 1)); }),
        refused);
    // Only the top bit of the last byte changes, so the comparison has to reach the end of all 32
    // bytes to notice it.
    mac[31] ^= 0x80;
    EXPECT_EQ(message_of<ValueError>([&] { verify_authentication_mac(SECRET, value, mac); }), refused);
    // The code is still the altered one from above, so both arguments are wrong here. Getting the
    // message about the secret shows that its length is checked before the code is judged.
    EXPECT_EQ(message_of<ValueError>([&] { verify_authentication_mac(Bytes(31, 1), value, mac); }),
        "Secreto de vínculo Local Link inválido");
    // Creating a code applies the same 32-byte rule as verifying one, here with a secret that is
    // one byte too long instead of one too short.
    EXPECT_EQ(message_of<ValueError>([&] { (void)authentication_mac(Bytes(33, 1), value); }),
        "Secreto de vínculo Local Link inválido");
}

} // namespace
} // namespace qor::local_link
