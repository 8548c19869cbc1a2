#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/local_link/codec.hpp"
#include "core/support/json.hpp"

namespace {

constexpr std::size_t TARGET_BYTES = 1 << 20;
constexpr std::size_t MAX_PAYLOAD_BYTES = 8 << 20;

/// A sync-like batch of records mixing every kind of value, about 1 MiB in its canonical form.
qor::json::Value make_document()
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

const qor::json::Value& document()
{
    static const qor::json::Value value = make_document();
    return value;
}

void canonical_encode(benchmark::State& state)
{
    const auto& value = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = qor::local_link::canonical_json_bytes(value);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(canonical_encode)->Unit(benchmark::kMillisecond);

void canonical_decode(benchmark::State& state)
{
    const std::string text = qor::local_link::canonical_json_bytes(document());
    if (!(qor::local_link::decode_json_object(text, MAX_PAYLOAD_BYTES) == document())) {
        state.SkipWithError("the decoded document differs from the encoded one");
        return;
    }
    for (auto _ : state) {
        qor::json::Value value = qor::local_link::decode_json_object(text, MAX_PAYLOAD_BYTES);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(canonical_decode)->Unit(benchmark::kMillisecond);

void canonical_round_trip(benchmark::State& state)
{
    const std::string text = qor::local_link::canonical_json_bytes(document());
    for (auto _ : state) {
        std::string again =
            qor::local_link::canonical_json_bytes(qor::local_link::decode_json_object(text, MAX_PAYLOAD_BYTES));
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(canonical_round_trip)->Unit(benchmark::kMillisecond);

} // namespace
