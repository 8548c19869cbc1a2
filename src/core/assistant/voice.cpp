#include "core/assistant/voice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/support/loose_values.hpp"

namespace qor::assistant {

std::optional<platform::VoiceSettings> voice_settings(
    const json::Value& enabled, const json::Value& position, const json::Value& rate)
{
    platform::VoiceSettings settings;
    settings.enabled = enabled.truthy();
    if (!settings.enabled) {
        return std::nullopt;
    }
    const std::optional<double> index = loose::to_float(position);
    const std::optional<double> words = loose::to_float(rate);
    if (!index || !words || !std::isfinite(*index) || !std::isfinite(*words)) {
        return std::nullopt;
    }
    constexpr double INT_LIMIT = std::numeric_limits<int>::max();
    settings.voice_position = static_cast<int>(std::clamp(*index, -1.0, INT_LIMIT));
    settings.words_per_minute = *words == 0.0 ? 165 : static_cast<int>(std::clamp(*words, 1.0, INT_LIMIT));
    return settings;
}

} // namespace qor::assistant
