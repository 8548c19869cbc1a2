// A paired phone's store-settings push, as the decrypted frame's bytes, through the one applier of the
// run: its preference file, per-phone state file, logo file and the shop's local user in the database all
// live for the whole run. Each push must end in a result or in the applier's own refusal, never in a
// crash, a leak or another kind of error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "fuzz_shop.hpp"

namespace {

struct SettingsRun
{
    SettingsRun()
        : applier(std::make_shared<qor::preferences::PreferenceStore>(shop.root() / "settings.json"),
            shop.database->SessionLocal,
            shop.root() / "LocalLink" / "mobile_settings_state.json",
            shop.root() / "branding" / "brand_logo.png")
    {
    }

    qor::fuzzing::FuzzShop shop;
    qor::local_link::MobileSettingsApplier applier;
};

SettingsRun& run()
{
    static SettingsRun the_run;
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
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    qor::json::Value message;
    try {
        message = qor::local_link::decode_json_object(frame, qor::local_link::MAX_ENCRYPTED_FRAME_BYTES);
    } catch (const qor::ValueError&) {
        return 0;
    }
    try {
        const qor::local_link::MobileSettingsApplyResult result = run().applier.apply(message, qor::fuzzing::PHONE);
        (void)result.to_wire();
        (void)qor::local_link::to_profile_update(result);
    } catch (const qor::Error&) {
        // The applier's refusal, answered to the phone as an error.
    }
    return 0;
}
