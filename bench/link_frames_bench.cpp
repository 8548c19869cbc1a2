// Encrypted frame throughput of the link channel next to raw AES-256-GCM on the same bytes, in the same
// run: a 1 MiB text message and a 1 MiB batch of sync records, each sealed at the PC and opened at the
// phone (canonical JSON writing, sealing, opening and strict JSON reading). The batch is sent twice: as a
// page of the PC's log, whose operations are the canonical texts the log stores, and built as values.
// The reader checks the whole message and builds the message, its list and each operation; what an
// operation holds (its payload) stays text until something looks inside.
// Run: build-release/bench/link_frames_bench

#include <cstdio>
#include <string>

#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "timing.hpp"

namespace {

using namespace qor;
using namespace qor::local_link;

const Bytes C2S_KEY(32, 0x11);
const Bytes S2C_KEY(32, 0x22);
const std::string SESSION = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
constexpr std::size_t MESSAGE_BYTES = 1 << 20;

/// A message whose canonical JSON is about MESSAGE_BYTES: one long text.
json::Value text_message()
{
    json::Value value = json::Value::object();
    value["type"] = "syncPush";
    value["data"] = std::string(MESSAGE_BYTES, 'x');
    return value;
}

std::string uuid_like(std::int64_t n)
{
    char text[64];
    std::snprintf(text,
        sizeof(text),
        "%08llx-0b7d-4c3e-9a8f-%012llx",
        static_cast<unsigned long long>((n * 2654435761LL) & 0xFFFFFFFFLL),
        static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFLL));
    return text;
}

enum class Operations
{
    Values, // each operation built as values, as a sender does for records it has just made
    StoredText // each operation as the canonical text its log holds, which a page of the PC splices in
};

/// A sync batch of repair records, about MESSAGE_BYTES in canonical JSON.
json::Value record_batch(Operations form)
{
    json::Array operations;
    std::size_t size = 0;
    for (std::int64_t i = 0; size < MESSAGE_BYTES; ++i) {
        json::Object payload;
        payload["id"] = uuid_like(i);
        payload["clientId"] = uuid_like(i + 1000000);
        payload["marca"] = i % 2 == 0 ? "Samsung" : "Motorola";
        payload["modelo"] = "Galaxy A" + std::to_string(10 + i % 40);
        payload["imei"] = std::to_string(350000000000000 + i * 7919);
        payload["falla"] = "Pantalla rota, no enciende después de una caída — revisar también el puerto de carga";
        payload["estado"] = i % 3 == 0 ? "En reparación" : "Recibido";
        payload["precio"] = 1250.0 + static_cast<double>(i % 50) * 12.5;
        payload["abono"] = 500.0;
        payload["fechaIngreso"] = "2026-04-11T09:30:00.123456";
        payload["garantiaDias"] = 30;
        payload["entregado"] = false;
        payload["notas"] = nullptr;
        SyncOperation operation;
        operation.operation_id = uuid_like(i + 2000000);
        operation.record_type = "repair";
        operation.record_id = payload["id"].as_string();
        operation.kind = "UPSERT";
        operation.revision = i + 1;
        operation.origin_device_id = uuid_like(7);
        operation.occurred_at = "2026-04-11T09:30:00Z";
        operation.payload = json::Value(std::move(payload));
        json::Value wire = operation.to_wire();
        std::string text = canonical_json_bytes(wire);
        size += text.size() + 1;
        operations.push_back(
            form == Operations::Values ? std::move(wire) : json::Value::from_canonical(std::move(text)));
    }
    json::Value batch = json::Value::object();
    batch["type"] = "syncPush";
    batch["operations"] = json::Value(std::move(operations));
    return batch;
}

/// Seals at the PC and opens at the phone, against raw AES-256-GCM on the very bytes the channel seals.
void compare(const std::string& what, const json::Value& message, double goal_share)
{
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(C2S_KEY, S2C_KEY, SESSION);
    SecureJsonChannel phone = SecureJsonChannel::for_mobile_client(C2S_KEY, S2C_KEY, SESSION);
    const std::string plaintext = canonical_json_bytes(message);
    Aes256Gcm sealer(S2C_KEY, Aes256Gcm::Mode::Seal);
    Aes256Gcm opener(S2C_KEY, Aes256Gcm::Mode::Open);
    const Bytes nonce(12, 0x01);
    const Bytes aad(60, 0x02);
    Bytes sealed(plaintext.size() + GCM_TAG_BYTES);
    Bytes opened(plaintext.size());
    const auto [ours, raw] = bench::paired_seconds(
        [&] {
            const Bytes frame = pc.encrypt_json(message);
            bench::keep(phone.decrypt_json(frame));
        },
        [&] {
            sealer.seal(nonce, aad, as_bytes(plaintext), sealed.data());
            bench::keep(opener.open(nonce, aad, sealed, opened.data()));
        });
    bench::print_share(what, static_cast<double>(plaintext.size()), ours, "raw AES-256-GCM", raw, goal_share);
}

} // namespace

int main()
{
    std::printf("Link frames, sealed at the PC and opened at the phone, next to raw AES-256-GCM on the same bytes\n");
    compare("1 MiB text message", text_message(), 0.50);
    compare("1 MiB page of sync records from the log", record_batch(Operations::StoredText), 0.25);
    compare("1 MiB batch of sync records built as values", record_batch(Operations::Values), 0.25);
    return 0;
}
