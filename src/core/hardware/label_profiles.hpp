#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/hardware/preference_source.hpp"

namespace qor::hardware {

/// The adhesive label stock in a label printer, and what its size allows. Any numbers are accepted
/// here; `profile_from_preferences` clamps and refuses.
struct LabelProfile
{
    std::string key;
    double width_mm = 0.0;
    double height_mm = 0.0;
    /// The gap between labels: the feed after a label torn off by hand.
    double gap_mm = 2.0;
    /// True: the printer never cuts; false: the label ends with the cut command.
    bool manual_cut = true;

    bool operator==(const LabelProfile&) const = default;

    /// Small font B when narrower than 60 mm or lower than 36 mm.
    [[nodiscard]] bool compact_font() const noexcept;
    /// (width - 4) / pitch (1.25 mm compact, 1.5 mm otherwise), truncated, capped at 64, then at least 22.
    [[nodiscard]] int columns() const noexcept;
    /// max(96, (height - 3) x 8) dots in lines of 24 dots, within 4..14.
    [[nodiscard]] int max_lines() const noexcept;
};

/// The preset key used when the stored key names no preset.
inline constexpr std::string_view DEFAULT_LABEL_PROFILE = "50x30";
inline constexpr std::string_view CUSTOM_LABEL_PROFILE = "custom";

/// The four presets, in this order: "50x30", "50x25", "40x30", "60x40" (gap 2 mm, cut by hand).
[[nodiscard]] const std::array<LabelProfile, 4>& label_profiles();
/// The preset of that key, or nullptr.
[[nodiscard]] const LabelProfile* find_label_profile(std::string_view key) noexcept;

/// The active profile: `label_profile` picks the preset ("custom" for any other text), the stored
/// `label_width_mm` (at least 25), `label_height_mm` (at least 20), `label_gap_mm` (at least 0) and
/// `label_manual_cut` win over it; a zero or empty size falls back to the preset's. Throws ValueError for
/// a size that does not read as a number, is not finite or exceeds 1000 mm.
[[nodiscard]] LabelProfile profile_from_preferences(const PreferenceSource& preferences);

} // namespace qor::hardware
