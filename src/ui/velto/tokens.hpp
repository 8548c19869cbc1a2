#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Velto design tokens: the palette, motion, layout, spacing and radius values every screen draws with.
/// Pure values and functions without any toolkit call; safe from any thread.
namespace qor::ui::velto {

inline constexpr std::string_view DEFAULT_ACCENT = "#2863B8";
inline constexpr std::string_view PROFESSIONAL_CANVAS = "#F5F7FA";
inline constexpr std::string_view PROFESSIONAL_SURFACE = "#FFFFFF";
inline constexpr std::string_view PROFESSIONAL_TEXT = "#172536";
inline constexpr std::string_view PROFESSIONAL_ACCENT = "#2863B8";
inline constexpr std::string_view PROFESSIONAL_DIVIDER = "#DDE5EE";
inline constexpr std::string_view PROFESSIONAL_DARK_CANVAS = "#101820";
inline constexpr std::string_view PROFESSIONAL_DARK_SURFACE = "#172536";
/// Edition badge text of the dashboard's hero and module header.
inline constexpr std::string_view VELTO_BRAND = "QOR VELTO PROFESSIONAL";

/// The 19 colour roles of one theme. Colours are "#RRGGBB", `shadow` is "#AARRGGBB".
struct VeltoPalette
{
    std::string mode;
    std::string accent;
    std::string accent_soft;
    std::string canvas;
    std::string canvas_alt;
    std::string surface;
    std::string surface_high;
    std::string surface_soft;
    std::string text;
    std::string text_muted;
    std::string divider;
    std::string shadow;
    std::string hero_start;
    std::string hero_end;
    std::string hero_text;
    std::string success;
    std::string warning;
    std::string danger;
    std::string info;

    bool operator==(const VeltoPalette&) const = default;
};

/// Motion timings in milliseconds and the hover lift.
struct VeltoMotion
{
    bool reduced = false;
    int fast_ms = 120;
    int standard_ms = 180;
    int emphasis_ms = 300;
    double hover_scale = 1.005;
    double entrance_offset = 0.01;

    bool operator==(const VeltoMotion&) const = default;
};

/// Page metrics for one band of window widths.
struct VeltoLayout
{
    std::string name;
    int page_padding = 0;
    int section_gap = 0;
    int nav_columns = 0;
    bool hero_compact = false;

    bool operator==(const VeltoLayout&) const = default;
};

/// Spacing scale in logical pixels.
struct VeltoSpacing
{
    static constexpr int XS = 4;
    static constexpr int SM = 8;
    static constexpr int MD = 12;
    static constexpr int LG = 16;
    static constexpr int XL = 24;
    static constexpr int XXL = 32;
};

/// Corner radii in logical pixels; PILL rounds the ends fully.
struct VeltoRadii
{
    static constexpr int SMALL = 8;
    static constexpr int MEDIUM = 12;
    static constexpr int LARGE = 16;
    static constexpr int HERO = 18;
    static constexpr int PILL = 999;
};

/// The palette of a theme mode and accent. The mode is light only when, lower-cased, it is exactly
/// "light"; an accent that is not "#" and six hex digits becomes DEFAULT_ACCENT. Never throws.
[[nodiscard]] VeltoPalette palette_for(std::string_view mode = "dark", std::string_view accent = DEFAULT_ACCENT);

/// The normal or the reduced motion record.
[[nodiscard]] VeltoMotion motion_tokens(bool reduced = false);
/// Whether a stored text means yes: "true", "1", "yes", "on", "si" or "sí", in any case, spaces around.
[[nodiscard]] bool storage_bool(std::string_view value);

/// The motion record a card uses when it is given none: a stronger lift, never reduced.
[[nodiscard]] VeltoMotion card_default_motion();

/// Layout band of a window width: compact below 720, medium below 1100, expanded otherwise (NaN too).
[[nodiscard]] VeltoLayout layout_for_width(double width);
/// Same for a width given as text; text that is not a number counts as 1200.
[[nodiscard]] VeltoLayout layout_for_width(std::string_view width);
/// An absent width counts as 1200.
[[nodiscard]] VeltoLayout layout_for_width(std::optional<double> width);

/// "#AARRGGBB": the normalised colour with alpha = clamp(opacity, 0, 1) * 255 rounded half to even
/// (NaN gives 0). A colour that is not "#RRGGBB" falls back to DEFAULT_ACCENT.
[[nodiscard]] std::string with_alpha(std::string_view color, double opacity);

/// The colour trimmed and upper-cased when it is "#" and six hex digits, else DEFAULT_ACCENT.
[[nodiscard]] std::string normalize_color(std::string_view value);

/// The "#RRGGBB" colour `amount` (clamped to 0..1, NaN as 0) of the way from `first` to `second`, each
/// channel rounded half to even.
[[nodiscard]] std::string mix(std::string_view first, std::string_view second, double amount);

/// WCAG relative luminance of a "#RRGGBB" colour (anything else counts as DEFAULT_ACCENT).
[[nodiscard]] double relative_luminance(std::string_view color);
/// WCAG contrast ratio of two colours, from 1 to 21.
[[nodiscard]] double contrast_ratio(std::string_view first, std::string_view second);

/// The palette's colours that text is drawn on: canvases, surfaces, the hero and `accent_soft`.
[[nodiscard]] std::vector<std::string> text_backgrounds(const VeltoPalette& palette);
/// `color` as text: unchanged when it reads at `minimum` (WCAG AA: 4.5 for body text) on every text
/// background of the palette, else moved the smallest step towards the palette's `text` that does. The
/// accent, chosen freely by the shop, goes through this wherever it colours text.
[[nodiscard]] std::string readable_text(std::string_view color, const VeltoPalette& palette, double minimum = 4.5);
/// Text colour on a filled background: white when it reads at 4.5:1, else the dark text colour (black
/// when even that does not).
[[nodiscard]] std::string ink_on(std::string_view fill);

} // namespace qor::ui::velto
