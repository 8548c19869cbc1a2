// Encrypted frame throughput of the link channel next to raw AES-256-GCM on the same bytes.
// Run: build/bench/link_frames_bench (or --benchmark_filter=1048576).

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/stream.hpp"

namespace {

using namespace qor;
using namespace qor::local_link;

const Bytes C2S_KEY(32, 0x11);
const Bytes S2C_KEY(32, 0x22);
const std::string SESSION = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";

/// A message whose canonical JSON is about `size` bytes.
json::Value message_of_size(std::size_t size)
{
    json::Value value = json::Value::object();
    value["type"] = "syncPush";
    value["data"] = std::string(size, 'x');
    return value;
}

void set_throughput(benchmark::State& state, std::size_t bytes_per_iteration)
{
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes_per_iteration));
}

/// encrypt_json at the PC, decrypt_json at the phone: canonical JSON, sealing, opening and strict JSON reading.
void BM_ChannelFrameRoundTrip(benchmark::State& state)
{
    const json::Value message = message_of_size(static_cast<std::size_t>(state.range(0)));
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(C2S_KEY, S2C_KEY, SESSION);
    SecureJsonChannel phone = SecureJsonChannel::for_mobile_client(C2S_KEY, S2C_KEY, SESSION);
    for (auto _ : state) {
        const Bytes frame = pc.encrypt_json(message);
        benchmark::DoNotOptimize(phone.decrypt_json(frame));
    }
    set_throughput(state, canonical_json_bytes(message).size());
}

/// The same, through length-prefixed frames over the in-memory stream on one event loop.
void BM_FramedEncryptedJsonOverPipe(benchmark::State& state)
{
    const json::Value message = message_of_size(static_cast<std::size_t>(state.range(0)));
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(C2S_KEY, S2C_KEY, SESSION);
    SecureJsonChannel phone = SecureJsonChannel::for_mobile_client(C2S_KEY, S2C_KEY, SESSION);
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    pipe.a.keep_written(false);
    for (auto _ : state) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await write_encrypted_json(pipe.a, pc, message);
                benchmark::DoNotOptimize(co_await read_encrypted_json(pipe.b, phone));
            },
            asio::detached);
        io.run();
        io.restart();
    }
    set_throughput(state, canonical_json_bytes(message).size());
}

/// Raw AES-256-GCM seal and open of the very bytes the channel encrypts, one context per direction.
void BM_RawAesGcmRoundTrip(benchmark::State& state)
{
    const std::string plaintext = canonical_json_bytes(message_of_size(static_cast<std::size_t>(state.range(0))));
    Aes256Gcm sealer(S2C_KEY, Aes256Gcm::Mode::Seal);
    Aes256Gcm opener(S2C_KEY, Aes256Gcm::Mode::Open);
    const Bytes nonce(12, 0x01);
    const Bytes aad(60, 0x02);
    Bytes sealed(plaintext.size() + GCM_TAG_BYTES);
    Bytes opened(plaintext.size());
    for (auto _ : state) {
        sealer.seal(nonce, aad, as_bytes(plaintext), sealed.data());
        benchmark::DoNotOptimize(opener.open(nonce, aad, sealed, opened.data()));
        benchmark::ClobberMemory();
    }
    set_throughput(state, plaintext.size());
}

/// The JSON share of a round trip: canonical writing and strict reading of the same message, no crypto.
void BM_JsonCodecRoundTrip(benchmark::State& state)
{
    const json::Value message = message_of_size(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string bytes = canonical_json_bytes(message);
        benchmark::DoNotOptimize(decode_json_object(bytes, MAX_ENCRYPTED_FRAME_BYTES));
    }
    set_throughput(state, canonical_json_bytes(message).size());
}

BENCHMARK(BM_ChannelFrameRoundTrip)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_FramedEncryptedJsonOverPipe)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawAesGcmRoundTrip)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_JsonCodecRoundTrip)->Arg(1024)->Arg(1 << 20);

} // namespace
