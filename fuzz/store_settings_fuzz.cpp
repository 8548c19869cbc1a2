// A paired phone's store-settings push, as the decrypted frame's bytes, through the one applier of the
// run: its preference file, per-phone state file, logo file and the shop's local user in the database all
// live for the whole run. Each push must end in a result or in the applier's own refusal, never in a
// crash, a leak or another kind of error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

SettingsRun& run();

/// What a push may change on disk: the preference, state and logo files (an absent file reads as "-").
std::string files_on_disk()
{
    std::string all;
    for (const char* name : { "settings.json", "LocalLink/mobile_settings_state.json", "branding/brand_logo.png" }) {
        std::ifstream file(run().shop.root() / name, std::ios::binary);
        all += file ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string("-");
        all += '\0';
    }
    return all;
}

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
    const std::optional<qor::json::Value> decoded = qor::fuzzing::phone_message(data, size);
    if (!decoded) {
        return 0;
    }
    const qor::json::Value& message = *decoded;
    const std::string before = files_on_disk();
    try {
        const qor::local_link::MobileSettingsApplyResult result = run().applier.apply(message, qor::fuzzing::PHONE);
        (void)result.to_wire();
        (void)qor::local_link::to_profile_update(result);
    } catch (const qor::Error&) {
        // The applier's refusal, answered to the phone as an error: nothing on disk has changed.
        if (files_on_disk() != before) {
            __builtin_trap();
        }
    }
    return 0;
}
