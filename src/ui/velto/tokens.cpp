/*
 * Computes the kit's palettes, motion and layout values, and the colour arithmetic behind them,
 * without keeping any state. Colour functions first pass their input through `normalize_color`, so
 * the digit helpers meet only checked "#RRGGBB" text. `palette_for` builds its soft accent with
 * `mix`, while `readable_text` and `ink_on` try candidate colours against `contrast_ratio` until
 * one reads.
 */
#include "ui/velto/tokens.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/support/text.hpp"

namespace qor::ui::velto {

namespace {

bool is_hex_digit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the digit: any other character falls through to the last line and
// gives a meaningless number.
int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

// Values outside a byte are clamped, so 300 gives "FF" and -5 gives "00"; 184 splits into 11 and
// 8, "B8".
std::string hex_byte(long value)
{
    static constexpr std::string_view DIGITS = "0123456789ABCDEF";
    const auto byte = static_cast<std::size_t>(std::clamp(value, 0L, 255L));
    return { DIGITS[byte / 16], DIGITS[byte % 16] };
}

/// Clamps to 0..1; NaN fails both comparisons and so ends at 0.
double clamp_unit(double amount) noexcept
{
    const double low = amount > 0.0 ? amount : 0.0;
    return low < 1.0 ? low : 1.0;
}

long round_byte(double value)
{
    return static_cast<long>(qor::text::round_half_even(value));
}

} // namespace

std::string normalize_color(std::string_view value)
{
    const std::string text = qor::text::strip(value);
    // The length test comes first, so an empty text is never indexed. Names, "#RGB" and
    // "#AARRGGBB" fail here and become the default accent.
    if (text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit)) {
        return qor::text::upper(text);
    }
    return std::string(DEFAULT_ACCENT);
}

std::string mix(std::string_view first, std::string_view second, double amount)
{
    const double t = clamp_unit(amount);
    const std::string from = normalize_color(first);
    const std::string to = normalize_color(second);
    std::string out = "#";
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const std::size_t at = 1 + channel * 2;
        const int start = hex_value(from[at]) * 16 + hex_value(from[at + 1]);
        const int end = hex_value(to[at]) * 16 + hex_value(to[at + 1]);
        // Each channel moves on its own, downwards too when `end` is the smaller: black to white
        // at 0.12 gives 30.6, rounded to 31, so "#1F1F1F".
        out += hex_byte(round_byte(start + (end - start) * t));
    }
    return out;
}

std::string with_alpha(std::string_view color, double opacity)
{
    const std::string base = normalize_color(color);
    // Alpha goes in front, as Qt reads it: "#2196F3" at 0.14 becomes "#242196F3". Such a result no
    // longer passes `normalize_color`, so apply alpha after any mixing.
    return "#" + hex_byte(round_byte(clamp_unit(opacity) * 255.0)) + base.substr(1);
}

VeltoPalette palette_for(std::string_view mode, std::string_view accent)
{
    const std::string accent_color = normalize_color(accent);
    // success, warning and danger are a little darker (light) or lighter (dark) than first drawn, so that
    // text in them reads at 4.5:1 on every surface of their palette.
    // Only the exact word counts: " light" or "Light " stay dark, as the stored preference is never padded.
    if (qor::text::lower(mode) == "light") {
        // The soft accent lies 82% of the way to white: "#2196F3" becomes "#D7ECFD". `shadow`
        // carries alpha and therefore does not fit the colour arithmetic here.
        return VeltoPalette {
            .mode = "light",
            .accent = accent_color,
            .accent_soft = mix(accent_color, "#FFFFFF", 0.82),
            .canvas = std::string(PROFESSIONAL_CANVAS),
            .canvas_alt = std::string(PROFESSIONAL_CANVAS),
            .surface = std::string(PROFESSIONAL_SURFACE),
            .surface_high = std::string(PROFESSIONAL_SURFACE),
            .surface_soft = "#EEF2F6",
            .text = std::string(PROFESSIONAL_TEXT),
            .text_muted = "#5B6B7B",
            .divider = std::string(PROFESSIONAL_DIVIDER),
            .shadow = "#1A172536",
            .hero_start = std::string(PROFESSIONAL_SURFACE),
            .hero_end = std::string(PROFESSIONAL_SURFACE),
            .hero_text = std::string(PROFESSIONAL_TEXT),
            .success = "#2A7C5D",
            .warning = "#95631F",
            .danger = "#B64A58",
            .info = "#2863B8",
        };
    }
    // Every mode other than "light", an empty one included, ends here.
    return VeltoPalette {
        .mode = "dark",
        .accent = accent_color,
        .accent_soft = mix(accent_color, PROFESSIONAL_DARK_CANVAS, 0.74),
        .canvas = std::string(PROFESSIONAL_DARK_CANVAS),
        .canvas_alt = "#121D27",
        .surface = std::string(PROFESSIONAL_DARK_SURFACE),
        .surface_high = "#1D3042",
        .surface_soft = "#14212D",
        .text = "#F5F7FA",
        .text_muted = "#AAB8C6",
        .divider = "#33495C",
        .shadow = "#26000000",
        .hero_start = std::string(PROFESSIONAL_DARK_SURFACE),
        .hero_end = std::string(PROFESSIONAL_DARK_SURFACE),
        .hero_text = "#F5F7FA",
        .success = "#53B58B",
        .warning = "#D8A24A",
        .danger = "#DE7681",
        .info = "#78A4D8",
    };
}

VeltoMotion motion_tokens(bool reduced)
{
    // Besides the zero durations, a scale of 1.0 and an offset of 0.0 leave hovered and entering
    // items where they are.
    if (reduced) {
        return VeltoMotion { .reduced = true,
            .fast_ms = 0,
            .standard_ms = 0,
            .emphasis_ms = 0,
            .hover_scale = 1.0,
            .entrance_offset = 0.0 };
    }
    return VeltoMotion {};
}

bool storage_bool(std::string_view value)
{
    return text::truthy_text(value);
}

VeltoMotion card_default_motion()
{
    return VeltoMotion { .reduced = false,
        .fast_ms = 120,
        .standard_ms = 220,
        .emphasis_ms = 420,
        .hover_scale = 1.018,
        .entrance_offset = 0.025 };
}

VeltoLayout layout_for_width(double width)
{
    // Both limits belong to the wider layout: 720 is already medium and 1100 expanded. NaN fails
    // both comparisons and gives expanded.
    if (width < 720.0) {
        return VeltoLayout { "compact", 12, 12, 2, true };
    }
    if (width < 1100.0) {
        return VeltoLayout { "medium", 18, 16, 3, false };
    }
    return VeltoLayout { "expanded", 24, 20, 4, false };
}

VeltoLayout layout_for_width(std::string_view width)
{
    // Text that is no number counts as 1200, which selects the expanded layout.
    return layout_for_width(qor::text::parse_double(width, true).value_or(1200.0));
}

VeltoLayout layout_for_width(std::optional<double> width)
{
    return layout_for_width(width.value_or(1200.0));
}

double relative_luminance(std::string_view color)
{
    const std::string hex = normalize_color(color);
    double channels[3] {};
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const std::size_t at = 1 + channel * 2;
        const double value = (hex_value(hex[at]) * 16 + hex_value(hex[at + 1])) / 255.0;
        // Undoes the sRGB transfer curve before weighting: a channel of 10 (0.039) takes the
        // linear branch, 11 (0.043) the power one. The weights below add up to 1, so white gives 1
        // and black 0.
        channels[channel] = value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

double contrast_ratio(std::string_view first, std::string_view second)
{
    const double a = relative_luminance(first);
    const double b = relative_luminance(second);
    // The lighter colour is always on top, so argument order does not matter. The 0.05 keeps black
    // from dividing by zero and bounds the ratio to 1 through 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

std::vector<std::string> text_backgrounds(const VeltoPalette& palette)
{
    // `readable_text` checks against exactly this list, so a new surface that carries text has to
    // be added here. `accent_soft` makes the outcome depend on the accent as well.
    return { palette.canvas,
        palette.canvas_alt,
        palette.surface,
        palette.surface_high,
        palette.surface_soft,
        palette.hero_start,
        palette.hero_end,
        palette.accent_soft };
}

std::string readable_text(std::string_view color, const VeltoPalette& palette, double minimum)
{
    const std::vector<std::string> backgrounds = text_backgrounds(palette);
    auto reads = [&](const std::string& candidate) {
        // One background below `minimum` rejects the candidate, so the worst of them decides.
        return std::all_of(backgrounds.begin(), backgrounds.end(), [&](const std::string& background) {
            return contrast_ratio(candidate, background) >= minimum;
        });
    };
    // The smallest step towards the palette's own text colour, which reads on all of them.
    for (int step = 0; step < 100; ++step) {
        // Step 0 is the colour itself, so one that already reads comes back merely normalized; the
        // last try is 99% of the way to the text colour.
        std::string candidate = mix(color, palette.text, step / 100.0);
        if (reads(candidate)) {
            return candidate;
        }
    }
    // Returned without a check, so a `minimum` that even the text colour misses is not met.
    return normalize_color(palette.text);
}

std::string ink_on(std::string_view fill)
{
    // White wins whenever it reaches 4.5, even if the dark ink would contrast more. On "#F44336"
    // it reaches only about 3.7, so the dark ink is tried.
    for (const std::string_view ink : { std::string_view("#FFFFFF"), PROFESSIONAL_TEXT }) {
        if (contrast_ratio(ink, fill) >= 4.5) {
            return std::string(ink);
        }
    }
    // Black is certain to read here: white failing 4.5 means the fill's luminance plus 0.05
    // exceeds 1.05 / 4.5, about 0.233, which gives black more than 4.6.
    return "#000000";
}

} // namespace qor::ui::velto
