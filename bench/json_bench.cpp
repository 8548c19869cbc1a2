// The strict JSON reader and canonical writer next to nlohmann's reader and writer on the same
// documents, in the same run. Run: build-release/bench/json_bench

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/local_link/codec.hpp"
#include "core/support/json.hpp"
#include "timing.hpp"

namespace {

constexpr std::size_t TARGET_BYTES = 1 << 20;
constexpr std::size_t MAX_PAYLOAD_BYTES = 8 << 20;
/// Our side may take at most this multiple of nlohmann's time.
constexpr double GOAL_TIME_RATIO = 1.0;

/// A sync-like batch of records mixing every kind of value, about 1 MiB in its canonical form.
qor::json::Value record_batch()
{
    using qor::json::Value;
    Value records = Value::array();
    std::size_t approximate = 0;
    for (std::int64_t i = 0; approximate < TARGET_BYTES; ++i) {
        Value record = Value::object();
        record["id"] = "3f1c2a7e-" + std::to_string(100000 + i) + "-4d2b-9a61-0c8e5b7d1f42";
        record["nombre"] = "Reparación de pantalla nº " + std::to_string(i) + " — cliente \"Núñez\"\n";
        record["telefono"] = "+34 600 " + std::to_string(i % 1000);
        record["precioVenta"] = 19.99 + static_cast<double>(i) * 0.01;
        record["cantidad"] = i % 17;
        record["revision"] = i;
        record["isDeleted"] = i % 11 == 0;
        record["deletedAt"] = nullptr;
        record["updatedAt"] = "2026-04-11T09:30:00.123456";
        Value tags = Value::array();
        tags.push_back("taller");
        tags.push_back(1e-05 * static_cast<double>(i + 1));
        tags.push_back(Value::object());
        record["extra"] = tags;
        approximate += qor::json::canonical(record).size() + 1;
        records.push_back(std::move(record));
    }
    Value document = Value::object();
    document["type"] = "sync.push";
    document["operations"] = std::move(records);
    return document;
}

/// One long text, as a large message carries it.
qor::json::Value text_message()
{
    qor::json::Value document = qor::json::Value::object();
    document["type"] = "syncPush";
    document["data"] = std::string(TARGET_BYTES, 'x') + "ñ\"\n";
    return document;
}

void compare(const std::string& name, const qor::json::Value& document)
{
    const std::string text = qor::local_link::canonical_json_bytes(document);
    if (!(qor::local_link::decode_json_object(text, MAX_PAYLOAD_BYTES) == document)) {
        std::printf("%s: the decoded document differs from the encoded one\n", name.c_str());
        return;
    }
    const nlohmann::json reference = nlohmann::json::parse(text);
    if (reference.dump() != text) {
        // Same members in the same order and the same escapes: both writers produce the same bytes.
        std::printf("%s: note, nlohmann writes %zu bytes where we write %zu\n",
            name.c_str(),
            reference.dump().size(),
            text.size());
    }

    const auto [our_read, their_read] = qor::bench::paired_seconds(
        [&] { qor::bench::keep(qor::local_link::decode_json_object(text, MAX_PAYLOAD_BYTES)); },
        [&] { qor::bench::keep(nlohmann::json::parse(text)); });
    qor::bench::print_time_ratio(name + ", read", our_read, "nlohmann::json::parse", their_read, GOAL_TIME_RATIO);

    const auto [our_write, their_write] =
        qor::bench::paired_seconds([&] { qor::bench::keep(qor::local_link::canonical_json_bytes(document)); },
            [&] { qor::bench::keep(reference.dump()); });
    qor::bench::print_time_ratio(name + ", write", our_write, "nlohmann::json::dump", their_write, GOAL_TIME_RATIO);
}

} // namespace

int main()
{
    std::printf("Strict JSON reader and canonical writer next to nlohmann on the same 1 MiB documents\n");
    compare("1 MiB batch of records", record_batch());
    compare("1 MiB text message", text_message());
    return 0;
}
