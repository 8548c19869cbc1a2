/*
 * Feeds raw JSON values for the voice switch, position and rate to voice_settings and compares the
 * outcome with a table. Each row holds either the position and words a minute it must give or
 * nullopt for silence, and one parameterized test body checks every row. The rows cover text that
 * reads as a number, text that does not, fractions, negative values and values far beyond an int.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/assistant/voice.hpp"

namespace qor::assistant {
namespace {

struct VoiceCase
{
    const char* name;
    json::Value enabled;
    json::Value position;
    json::Value rate;
    /// Expected voice position and words a minute; nullopt: the answer is not read.
    std::optional<std::pair<int, int>> expected;
};

class VoiceSettingsOf : public ::testing::TestWithParam<VoiceCase>
{
};

TEST_P(VoiceSettingsOf, ReadsTheStoredVoiceOrStaysSilent)
{
    const VoiceCase& row = GetParam();
    const std::optional<platform::VoiceSettings> settings = voice_settings(row.enabled, row.position, row.rate);
    // Fatal, because the lines below dereference row.expected once settings has a value; after
    // this check both hold one or neither does.
    ASSERT_EQ(settings.has_value(), row.expected.has_value());
    if (settings) {
        EXPECT_TRUE(settings->enabled);
        EXPECT_EQ(settings->voice_position, row.expected->first);
        EXPECT_EQ(settings->words_per_minute, row.expected->second);
    }
}

constexpr int INT_MAX_VALUE = std::numeric_limits<int>::max();

// Each row's name becomes the suffix of its test, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases,
    VoiceSettingsOf,
    ::testing::Values(VoiceCase { "Defaults", true, 0, 165, std::pair { 0, 165 } },
        VoiceCase { "VoiceOff", false, 2, 200, std::nullopt },
        VoiceCase { "EmptyTextIsOff", "", 2, 200, std::nullopt },
        VoiceCase { "PositionAsText", true, " 3 ", 180, std::pair { 3, 180 } },
        VoiceCase { "PositionNotANumber", true, "la segunda", 180, std::nullopt },
        VoiceCase { "RateNotANumber", true, 1, nullptr, std::nullopt },
        VoiceCase { "InfiniteRate", true, 1, "inf", std::nullopt },
        VoiceCase { "NanPosition", true, "nan", 165, std::nullopt },
        VoiceCase { "PositionFarBeyondAnyList", true, 1e300, 165, std::pair { INT_MAX_VALUE, 165 } },
        VoiceCase { "NegativePositionIsTheDefaultVoice", true, -40, 165, std::pair { -1, 165 } },
        VoiceCase { "ZeroRateIsTheDefaultRate", true, 0, 0, std::pair { 0, 165 } },
        VoiceCase { "NegativeRateIsTheSlowest", true, 0, -5, std::pair { 0, 1 } },
        VoiceCase { "HugeRate", true, 0, 1e300, std::pair { 0, INT_MAX_VALUE } },
        VoiceCase { "FractionsAreCut", true, 2.9, 150.7, std::pair { 2, 150 } }),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace qor::assistant
