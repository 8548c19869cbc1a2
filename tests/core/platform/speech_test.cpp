/*
 * Tests the path from an answer's text to speech: picking a voice for a language tag, cleaning
 * markup out of the text, then queueing and speaking it. A recording engine shows what would be
 * spoken without making a sound, and a broken one shows that failures do not reach the caller. The
 * last tests run the real eSpeak engine and look at the samples it produces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/speech.hpp"

namespace qor::platform {
namespace {

TEST(VoiceChoice, PrefersTheExactTagThenTheBareLanguageThenAnyRegion)
{
    // Each voice lists its tags with a priority, where the lower number wins. For pt, voice 4 with
    // priority 5 beats voice 3 with 6, though it comes later.
    const std::vector<Voice> voices {
        { "gmw/en-029", "English (Caribbean)", { { "en-029", 5 }, { "en", 10 } } },
        { "gmw/en-US", "English (America)", { { "en-us", 2 }, { "en", 3 } } },
        { "roa/fr-BE", "French (Belgium)", { { "fr-be", 5 }, { "fr", 8 } } },
        { "roa/pt-BR", "Portuguese (Brazil)", { { "pt-br", 5 }, { "pt", 6 } } },
        { "roa/pt", "Portuguese (Portugal)", { { "pt", 5 }, { "pt-pt", 5 } } },
        { "roa/fr", "French", { { "fr-fr", 5 }, { "fr", 5 } } },
        { "roa/es-419", "Spanish (Latin America)", { { "es-419", 5 } } },
    };
    // Expected values are positions in the list above. Case, surrounding spaces and underscore
    // against hyphen make no difference. pt-AO has no exact match and falls back to pt, voice 4;
    // es has no bare entry, so the regional es-419 is taken.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases {
        { "pt-BR", 3 },
        { "pt_br", 3 },
        { "pt", 4 },
        { "pt-AO", 4 },
        { "fr", 5 },
        { "fr-BE", 2 },
        { "fr-CA", 5 },
        { "en", 1 },
        { "EN-gb", 1 },
        { "en-029", 0 },
        { " en-us ", 1 },
        { "es", 6 },
        { "es-MX", 6 },
        { "de", {} },
        { "", {} },
    };
    for (const auto& [tag, expected] : cases) {
        EXPECT_EQ(voice_for_language(voices, tag), expected) << tag;
    }
    EXPECT_EQ(voice_for_language({}, "es"), std::nullopt);
}

TEST(CleanForVoice, DropsMarkupAndFoldsWhiteSpace)
{
    // Markup characters vanish without leaving a space, so total_general becomes one word, while a
    // run of white space becomes a single space and is trimmed at the ends. The no-break space and
    // the em space count as white space too; accents and the euro sign stay.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "**Ventas**\n`1200`\n# hoy", "Ventas 1200 hoy" },
        { "total_general", "totalgeneral" },
        { "", "" },
        { " \t\n\u00a0 ", "" },
        { "a\u2003\u2003b", "a b" },
        { "Año: 5 €", "Año: 5 €" },
    };
    for (const auto& [input, cleaned] : cases) {
        EXPECT_EQ(clean_for_voice(input), cleaned) << input;
    }
}

TEST(RecordingSpeech, SpeaksWhatWasQueuedAndRefusesBrokenText)
{
    RecordingSpeechEngine engine({ { "a", "A", { { "es", 5 } } } });
    engine.set_rate(165);
    engine.say("hola");
    // The byte 0xff never occurs in UTF-8. The refused text is not queued either, since just hola
    // is spoken below.
    EXPECT_THROW(engine.say("bad \xff"), ValueError);
    engine.run_and_wait();
    EXPECT_EQ(engine.spoken, std::vector<std::string> { "hola" });
    EXPECT_TRUE(engine.queued.empty());
}

// The settings are, in order, whether to speak, the voice's position and the rate. An empty
// expected voice means that none was chosen.
struct SpeakCase
{
    const char* name;
    VoiceSettings settings;
    std::string expected_voice;
};

TEST(SpeakAnswer, ChoosesTheVoiceByPositionAndSpeaksTheCleanedText)
{
    const std::vector<Voice> voices { { "v0", "A", {} }, { "v1", "B", {} }, { "v2", "C", {} } };
    // With three voices the valid positions are 0 to 2, so 3 and -1 leave the voice unset, yet the
    // text is still spoken.
    const std::vector<SpeakCase> cases {
        { "third voice", { true, 2, 200 }, "v2" },
        { "past the end", { true, 3, 200 }, "" },
        { "negative", { true, -1, 200 }, "" },
    };
    for (const auto& c : cases) {
        // The test keeps its own shared pointer, so the recording can be read after speak_answer
        // returns.
        auto engine = std::make_shared<RecordingSpeechEngine>(voices);
        speak_answer([engine] { return engine; }, c.settings, "**Ventas**\n hoy");
        EXPECT_EQ(engine->voice, c.expected_voice) << c.name;
        EXPECT_EQ(engine->rate, 200) << c.name;
        EXPECT_EQ(engine->spoken, std::vector<std::string> { "Ventas hoy" }) << c.name;
    }

    auto silent = std::make_shared<RecordingSpeechEngine>(voices);
    int started = 0;
    speak_answer(
        [&] {
            ++started;
            return silent;
        },
        { false, 0, 165 },
        "hola");
    // With speech turned off the factory is not even called, so no engine is started.
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(silent->spoken.empty());
}

// Accepts voice, rate and text, then fails on playback, so the error comes at the last step.
class BrokenSpeechEngine final : public SpeechEngine
{
public:
    std::vector<Voice> voices() override
    {
        return {};
    }
    void set_voice(const std::string&) override
    {
    }
    void set_rate(int) override
    {
    }
    void say(std::string_view) override
    {
    }
    void run_and_wait() override
    {
        throw SpeechError("sin audio");
    }
};

TEST(SpeakAnswer, SwallowsEveryFailure)
{
    // The four cases fail at different points: during playback, inside the factory, with no
    // factory at all, and with a factory that returns null.
    EXPECT_NO_THROW(speak_answer([] { return std::make_shared<BrokenSpeechEngine>(); }, {}, "hola"));
    EXPECT_NO_THROW(
        speak_answer([]() -> std::shared_ptr<SpeechEngine> { throw SpeechError("sin motor"); }, {}, "hola"));
    EXPECT_NO_THROW(speak_answer({}, {}, "hola"));
    EXPECT_NO_THROW(speak_answer([] { return std::shared_ptr<SpeechEngine>(); }, {}, "hola"));
    // An empty cleaned text is still handed to the engine.
    auto engine = std::make_shared<RecordingSpeechEngine>(std::vector<Voice> {});
    speak_answer([engine] { return engine; }, {}, " ** ");
    EXPECT_EQ(engine->spoken, std::vector<std::string> { "" });
    // The rate was not given, so 165 is the default, and the default settings have speech turned
    // on.
    EXPECT_EQ(engine->rate, 165);
}

TEST(EspeakSpeech, SynthesisesEachLanguageIntoAudio)
{
    EspeakSpeechEngine engine;
    const auto voices = engine.voices();
    ASSERT_FALSE(voices.empty());
    // The engine's own priorities pick the main voice of a language, not a regional one.
    EXPECT_EQ(voices[*voice_for_language(voices, "fr")].identifier, "roa/fr");
    EXPECT_EQ(voices[*voice_for_language(voices, "pt-BR")].identifier, "roa/pt-BR");
    const std::vector<std::pair<std::string, std::string>> cases {
        { "es", "Ventas de hoy: mil doscientos pesos." },
        { "en", "Sales today: one thousand two hundred." },
        { "fr", "Ventes du jour : mille deux cents." },
        { "pt-BR", "Vendas de hoje: mil e duzentos reais." },
    };
    for (const auto& [language, sentence] : cases) {
        const auto position = voice_for_language(voices, language);
        // Stops the test before the empty optional would be dereferenced on the next line.
        ASSERT_TRUE(position.has_value()) << language;
        // One engine serves the languages in turn, so the voice is set again before each sentence
        // is queued.
        engine.set_voice(voices[*position].identifier);
        engine.set_rate(165);
        engine.say(sentence);
        const SpeechAudio audio = engine.synthesize_queued();
        EXPECT_GT(audio.sample_rate, 0) << language;
        // Well over a few tenths of a second of sound, and not silence.
        EXPECT_GT(audio.samples.size(), static_cast<std::size_t>(audio.sample_rate) / 2) << language;
        EXPECT_TRUE(std::any_of(audio.samples.begin(), audio.samples.end(), [](std::int16_t s) { return s != 0; }))
            << language;
    }
}

TEST(EspeakSpeech, RefusesUnknownVoicesAndBrokenText)
{
    EspeakSpeechEngine engine;
    // The byte 0xc3 opens a two-byte UTF-8 sequence, but the text ends there.
    EXPECT_THROW(engine.say("bad \xc3"), ValueError);
    // An unknown voice is accepted here without complaint; the error appears when the queued text
    // is synthesised.
    engine.set_voice("no/such-voice");
    engine.say("hola");
    EXPECT_THROW((void)engine.synthesize_queued(), SpeechError);
}

TEST(EspeakSpeech, AFailedPlaybackDoesNotSpoilTheNextAnswer)
{
    EspeakSpeechEngine engine;
    engine.say("hola");
    // Playback may succeed or fail with a SpeechError, depending on the computer. Any other
    // exception still fails the test.
    try {
        engine.run_and_wait();
    } catch (const SpeechError&) {
        // A computer without a sound device; the next synthesis must still work.
    }
    engine.say("hola");
    EXPECT_FALSE(engine.synthesize_queued().samples.empty());
}

} // namespace
} // namespace qor::platform
