#pragma once

#include <optional>

#include "core/platform/speech.hpp"
#include "core/support/json.hpp"

namespace qor::assistant {

/// How an answer is read aloud with the voice preferences as stored ("assistant_voice_enabled",
/// "assistant_voice_id", "assistant_voice_rate"): nullopt when it is not read at all (the voice is off, or
/// the position or the rate is not a finite number). A position beyond any list keeps the default voice, a
/// rate of 0 is the default 165 words a minute, and no stored number overflows. Any thread.
[[nodiscard]] std::optional<platform::VoiceSettings> voice_settings(
    const json::Value& enabled, const json::Value& position, const json::Value& rate);

} // namespace qor::assistant
