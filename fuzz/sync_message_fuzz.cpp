// What a paired phone sends after the handshake, as the decrypted frame's bytes, handed to the one sync
// engine of the run over one database and attachment store: pushes of every record type, pulls, acks,
// status, bootstrap requests and confirmations, attachment uploads and downloads. Each message must end
// in a reply or in the engine's own refusal (which closes only that connection), never in a crash, a leak
// or another kind of error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/local_link/access_contracts.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/support/errors.hpp"
#include "fuzz_shop.hpp"

namespace {

struct SyncRun
{
    SyncRun()
        : engine(shop.database->SessionLocal, shop.attachments, qor::fuzzing::DESKTOP)
    {
        peer.mobile_device_id = qor::fuzzing::PHONE;
        peer.device_name = "Teléfono";
        peer.platform = "android";
    }

    qor::fuzzing::FuzzShop shop;
    qor::local_link::SyncEngine engine;
    qor::local_link::StoredLink peer;
};

SyncRun& run()
{
    static SyncRun the_run;
    return the_run;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)run();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<qor::json::Value> decoded = qor::fuzzing::phone_message(data, size);
    if (!decoded) {
        return 0;
    }
    const qor::json::Value& message = *decoded;
    try {
        (void)run().engine.handle_message(run().peer, message);
    } catch (const qor::Error&) {
        // The engine's refusal: the server answers it by closing this phone's connection.
    }
    return 0;
}
