/*
 * Works out what fits on an adhesive label and which label is in use. profile_from_preferences
 * picks a preset as the base, then lays the stored sizes, gap and cut over it. The resulting
 * profile answers compact_font, columns and max_lines from its own sizes, so changing a size
 * changes the font and the text limits together.
 */
#include "core/hardware/label_profiles.hpp"

#include <algorithm>
#include <cmath>

#include "core/hardware/values.hpp"
#include "core/preferences/loose_values.hpp"

namespace qor::hardware {

bool LabelProfile::compact_font() const noexcept
{
    return width_mm < 60.0 || height_mm < 36.0;
}

int LabelProfile::columns() const noexcept
{
    // The pitch must follow the font choice: 50 x 30 is compact and gives 46 / 1.25 = 36 columns,
    // 60 x 40 is not and gives 56 / 1.5 = 37.
    const double pitch = compact_font() ? 1.25 : 1.5;
    // Work in doubles before narrowing: a huge width must cap, not overflow.
    const double raw = std::trunc((width_mm - 4.0) / pitch);
    return static_cast<int>(std::max(22.0, std::min(64.0, raw)));
}

int LabelProfile::max_lines() const noexcept
{
    // Height 30 gives 27 x 8 = 216 dots, so 9 lines; height 25 gives 176 dots, so 7.
    const double usable = std::max(96.0, std::trunc((height_mm - 3.0) * 8.0));
    return static_cast<int>(std::max(4.0, std::min(14.0, std::floor(usable / 24.0))));
}

const std::array<LabelProfile, 4>& label_profiles()
{
    static const std::array<LabelProfile, 4> presets { {
        { "50x30", 50.0, 30.0, 2.0, true },
        { "50x25", 50.0, 25.0, 2.0, true },
        { "40x30", 40.0, 30.0, 2.0, true },
        { "60x40", 60.0, 40.0, 2.0, true },
    } };
    return presets;
}

const LabelProfile* find_label_profile(std::string_view key) noexcept
{
    for (const LabelProfile& preset : label_profiles()) {
        if (preset.key == key) {
            // Points into the static presets, so it stays valid until the program ends.
            return &preset;
        }
    }
    return nullptr;
}

LabelProfile profile_from_preferences(const PreferenceSource& preferences)
{
    const std::string key = preferences::text_form(preferences.get("label_profile", DEFAULT_LABEL_PROFILE));
    const LabelProfile* preset = find_label_profile(key);
    // The dereference relies on the default key being one of the presets.
    const LabelProfile& base = preset != nullptr ? *preset : *find_label_profile(DEFAULT_LABEL_PROFILE);

    // `if_false` is what a false stored value (0, "", null) stands for.
    const auto size = [&](std::string_view name, double preset_value, double if_false, double minimum) {
        const json::Value stored = preferences.get(name, preset_value);
        const double value = stored.truthy() ? to_bounded_number(stored, MAX_MEDIA_MM, MSG_BAD_LABEL_SIZE) : if_false;
        // The minimum comes last: a stored width of 10 becomes 25.
        return std::max(minimum, value);
    };
    LabelProfile profile;
    profile.key = preset != nullptr ? key : std::string(CUSTOM_LABEL_PROFILE);
    profile.width_mm = size("label_width_mm", base.width_mm, base.width_mm, 25.0);
    profile.height_mm = size("label_height_mm", base.height_mm, base.height_mm, 20.0);
    // Unlike the sizes, a stored 0 gap stays 0 rather than taking the preset's.
    profile.gap_mm = size("label_gap_mm", base.gap_mm, 0.0, 0.0);
    profile.manual_cut = preferences.get("label_manual_cut", base.manual_cut).truthy();
    return profile;
}

} // namespace qor::hardware
