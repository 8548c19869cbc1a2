#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "link_testing.hpp"

namespace qor::local_link {
namespace {

using testing::hex;
using testing::message_of;
using testing::vectors::SESSION;

const Bytes C2S_KEY = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes S2C_KEY = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");

json::Value ping()
{
    json::Value value = json::Value::object();
    value["type"] = "ping";
    value["n"] = "ñ";
    return value;
}

struct ChannelPair
{
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(C2S_KEY, S2C_KEY, SESSION);
    SecureJsonChannel phone = SecureJsonChannel::for_mobile_client(C2S_KEY, S2C_KEY, SESSION);
};

// Frame = counter (8 bytes, big-endian) + AES-256-GCM(key of the direction, nonce = prefix + counter,
// aad = "QORLNK1" + session id + "|" + prefix + counter) of {"n":"ñ","type":"ping"}; computed with Python's
// `cryptography` AESGCM from exactly that layout.
TEST(SecureJsonChannel, FramesMatchIndependentNonceAndAadLayout)
{
    ChannelPair channels;
    EXPECT_EQ(hex_encode(channels.pc.encrypt_json(ping())),
        "000000000000000039b0739054a1df5da4db7adaffde1fc66ed3080b2645813741a2343238c2cc066cf4ee7e2c775e26");
    EXPECT_EQ(hex_encode(channels.pc.encrypt_json(ping())),
        "000000000000000100c7acab08a0bf50af7724f5bd632d9ed5c6d00b96184c4e7e86d88fa5740f85e1c44c7d1c99da2f");
    EXPECT_EQ(hex_encode(channels.phone.encrypt_json(ping())),
        "000000000000000029589b443c06b5eb19c53c296f8dc9d4871be11eebab266f75182c87333f83abd91b5f12ce6267cb");
    const auto counter = counter_bytes(0x0102030405060708ULL);
    EXPECT_EQ(channels.pc._aad(as_bytes("S2C1"), counter),
        to_bytes(std::string("QORLNK1") + SESSION + "|S2C1" + "\x01\x02\x03\x04\x05\x06\x07\x08"));
}

/// A push of repair records with what the writer must get exactly right: short and long plain text,
/// Spanish and four-byte text, every escape, whole and fractional doubles at the form's edges, exact
/// integers past 64 bits, nulls and nested lists.
json::Value record_batch()
{
    json::Array operations;
    const char* notes[] = { "",
        "Cliente dice: \"no enciende\"\n\tRevisar C:\\placa",
        "\x01\x1f\x7f fin",
        "Pantalla rota, no enciende después de una caída — revisar también el puerto de carga 📱",
        "0123456789abcde",
        "0123456789abcdef",
        "ñ" };
    const double prices[] = { 1250.0, 0.1, 1e16, 123456.789, 1e-05, -0.5, 9999999999999998.0 };
    for (int i = 0; i < 7; ++i) {
        json::Object payload;
        payload["id"] = "00000000-0b7d-4c3e-9a8f-00000000000" + std::to_string(i);
        payload["marca"] = i % 2 == 0 ? "Samsung" : "Motorola";
        payload["falla"] = notes[i];
        payload["precio"] = prices[i];
        payload["garantiaDias"] = 30 * i - 60;
        payload["entregado"] = i % 3 == 0;
        payload["notas"] = nullptr;
        payload["serie"] = json::Value::integer_from_text("123456789012345678901234567890");
        payload["fotos"] =
            json::Value(json::Array { json::Value("a.jpg"), json::Value(json::Array {}), json::Value(i) });
        json::Object operation;
        operation["operationId"] = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f40516" + std::to_string(i);
        operation["recordType"] = "repair";
        operation["recordId"] = payload["id"];
        operation["kind"] = "UPSERT";
        operation["revision"] = i + 1;
        operation["occurredAt"] = "2026-04-11T09:30:00Z";
        operation["payload"] = json::Value(std::move(payload));
        operation["attachmentHashes"] = json::Value(json::Array {});
        operations.emplace_back(std::move(operation));
    }
    json::Value batch = json::Value::object();
    batch["type"] = "syncPush";
    batch["operations"] = json::Value(std::move(operations));
    return batch;
}

// The frame of a batch of records is pinned byte for byte (by its SHA-256), so that a faster writer
// cannot change what the phone receives.
TEST(SecureJsonChannel, RecordBatchFramesKeepTheirBytes)
{
    ChannelPair channels;
    const Bytes frame = channels.pc.encrypt_json(record_batch());
    EXPECT_EQ(frame.size(), 3245U);
    EXPECT_EQ(hex_encode(sha256(frame)), "ea7b52726aac7a883435770500fe05d9ed8baf53d5107cff2f768d417f7162df");
    EXPECT_EQ(channels.phone.decrypt_json(frame), record_batch());
}

TEST(SecureJsonChannel, BothEndsDecryptEachOthersFramesInOrder)
{
    ChannelPair channels;
    for (int i = 0; i < 3; ++i) {
        json::Value message = ping();
        message["i"] = i;
        EXPECT_EQ(channels.phone.decrypt_json(channels.pc.encrypt_json(message)), message);
        EXPECT_EQ(channels.pc.decrypt_json(channels.phone.encrypt_json(message)), message);
    }
    EXPECT_EQ(channels.pc.tx_counter(), 3U);
    EXPECT_EQ(channels.pc.rx_counter(), 3U);
}

// What an operation holds is read from the frame's plaintext only when looked into, so a later frame of
// the same size must not be opened over a plaintext something read still points into.
TEST(SecureJsonChannel, ValuesReadFromAFrameOutliveTheNextFrames)
{
    ChannelPair channels;
    const auto batch = [](const char* note) {
        json::Value payload = json::Value::object();
        payload["notas"] = note;
        json::Value operation = json::Value::object();
        operation["payload"] = payload;
        json::Value message = json::Value::object();
        message["operations"] = json::Array { operation };
        return message;
    };
    const json::Value first = channels.phone.decrypt_json(channels.pc.encrypt_json(batch("primera")));
    json::Value kept = first.at("operations").at(0).at("payload");
    ASSERT_NE(kept.canonical_text(), nullptr);
    for (const char* note : { "segunda", "tercera" }) {
        EXPECT_EQ(channels.phone.decrypt_json(channels.pc.encrypt_json(batch(note))), batch(note));
    }
    EXPECT_EQ(kept.at("notas"), json::Value("primera"));
    EXPECT_EQ(first, batch("primera"));
}

TEST(SecureJsonChannel, RefusesReplayedAndReorderedFrames)
{
    ChannelPair channels;
    const Bytes first = channels.pc.encrypt_json(ping());
    const Bytes second = channels.pc.encrypt_json(ping());
    const std::string out_of_order = "Trama repetida o fuera de orden";
    // Frame 0 lost: frame 1 is refused, and frame 0 arriving afterwards is still accepted.
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(second); }), out_of_order);
    EXPECT_NO_THROW((void)channels.phone.decrypt_json(first));
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(first); }), out_of_order);
    EXPECT_NO_THROW((void)channels.phone.decrypt_json(second));
    EXPECT_EQ(channels.phone.rx_counter(), 2U);
}

struct TamperCase
{
    const char* name;
    std::size_t offset_from_start; // counted from the start when < 100, else from the end (100 + n)
    const char* message;
};

class ChannelTamper : public ::testing::TestWithParam<TamperCase>
{
};

TEST_P(ChannelTamper, OneFlippedBitIsRefused)
{
    ChannelPair channels;
    Bytes frame = channels.pc.encrypt_json(ping());
    const std::size_t offset = GetParam().offset_from_start < 100 ? GetParam().offset_from_start
                                                                  : frame.size() - (GetParam().offset_from_start - 100);
    frame[offset] ^= 0x01;
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(frame); }), GetParam().message);
    EXPECT_EQ(channels.phone.rx_counter(), 0U);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bits, ChannelTamper, ::testing::Values(
    TamperCase{"Counter", 7, "Trama repetida o fuera de orden"},
    TamperCase{"Ciphertext", 8, "No se pudo autenticar la trama Local Link"},
    TamperCase{"Tag", 101, "No se pudo autenticar la trama Local Link"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(SecureJsonChannel, FramesOfAnotherSessionOrOwnDirectionAreNotAuthentic)
{
    ChannelPair channels;
    SecureJsonChannel stranger = SecureJsonChannel::for_windows_server(C2S_KEY, S2C_KEY, SESSION + "x");
    const std::string refused = "No se pudo autenticar la trama Local Link";
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)channels.phone.decrypt_json(stranger.encrypt_json(ping())); }), refused);
    // A PC frame handed back to the PC's own channel: other key and other prefix.
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)channels.pc.decrypt_json(channels.pc.encrypt_json(ping())); }), refused);
}

TEST(SecureJsonChannel, SizeLimits)
{
    ChannelPair channels;
    const std::string bad_size = "La trama cifrada tiene un tamaño inválido";
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(Bytes(23, 0)); }), bad_size);
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)channels.phone.decrypt_json(Bytes(MAX_ENCRYPTED_FRAME_BYTES + 1, 0)); }),
        bad_size);
    // 24 bytes with the expected counter pass the size test and fail at the tag.
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(Bytes(24, 0)); }),
        "No se pudo autenticar la trama Local Link");

    // A message whose frame would be one byte too long: refused, and the counter is not spent.
    json::Value big = json::Value::object();
    const std::size_t overhead = std::string(R"({"a":""})").size() + MIN_ENCRYPTED_FRAME_BYTES;
    big["a"] = std::string(MAX_ENCRYPTED_FRAME_BYTES - overhead + 1, 'x');
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)channels.pc.encrypt_json(big); }), "El mensaje cifrado excede el límite");
    EXPECT_EQ(channels.pc.tx_counter(), 0U);
    big["a"] = std::string(MAX_ENCRYPTED_FRAME_BYTES - overhead, 'x');
    const Bytes largest = channels.pc.encrypt_json(big);
    EXPECT_EQ(largest.size(), MAX_ENCRYPTED_FRAME_BYTES);
    EXPECT_EQ(channels.phone.decrypt_json(largest), big);
}

TEST(SecureJsonChannel, ExhaustedSendCounterIsAnOverflow)
{
    SecureJsonChannel channel(
        S2C_KEY, C2S_KEY, SESSION, as_bytes("S2C1"), as_bytes("C2S1"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(message_of<OverflowError>([&] { (void)channel.encrypt_json(ping()); }),
        "Se agotó el contador de envío Local Link");
    // The largest usable counter still sends.
    SecureJsonChannel last(
        S2C_KEY, C2S_KEY, SESSION, as_bytes("S2C1"), as_bytes("C2S1"), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(last.encrypt_json(ping())[7], 0xFE);
}

TEST(SecureJsonChannel, AuthenticNonObjectLeavesTheReceiveCounter)
{
    ChannelPair channels;
    json::Value array = json::Value::array();
    array.push_back(1);
    const Bytes frame = channels.pc.encrypt_json(array);
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(frame); }),
        "El mensaje Local Link debe ser un objeto JSON");
    EXPECT_EQ(channels.phone.rx_counter(), 0U);
    // Still expected: the same frame is judged on its content again, not as a replay.
    EXPECT_EQ(message_of<ValueError>([&] { (void)channels.phone.decrypt_json(frame); }),
        "El mensaje Local Link debe ser un objeto JSON");
}

TEST(SecureJsonChannel, ConstructionChecksKeysThenPrefixes)
{
    EXPECT_EQ(message_of<ValueError>(
                  [&] { SecureJsonChannel(Bytes(16, 1), C2S_KEY, SESSION, as_bytes("S2C1"), as_bytes("C2S1")); }),
        "Las claves Local Link deben ser AES-256");
    EXPECT_EQ(message_of<ValueError>(
                  [&] { SecureJsonChannel(S2C_KEY, C2S_KEY, SESSION, as_bytes("S2C"), as_bytes("C2S1")); }),
        "El prefijo de nonce debe tener cuatro bytes");
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)SecureJsonChannel::for_mobile_client(C2S_KEY, Bytes(31, 1), SESSION); }),
        "Las claves Local Link deben ser AES-256");
}

} // namespace
} // namespace qor::local_link
