#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/errors.hpp"

/// Our own layer over the computer's text-to-speech voices, shaped by what the assistant does with them:
/// list the voices, pick one, set the rate, queue a text and speak it to the end. espeak-ng is the
/// engine; tests use the recording engine. Texts are UTF-8 only.
namespace qor::platform {

/// The engine could not start, load a voice or produce sound; the message names the step.
class SpeechError : public OSError
{
public:
    using OSError::OSError;
};

struct VoiceLanguage
{
    /// Lower case: "es", "pt-br", "en-gb".
    std::string tag;
    /// How well the voice fits the tag: lower is better.
    int priority = 5;
    friend bool operator==(const VoiceLanguage&, const VoiceLanguage&) = default;
};

struct Voice
{
    /// What `set_voice` takes.
    std::string identifier;
    std::string name;
    std::vector<VoiceLanguage> languages;
};

/// One engine per spoken answer; not shared between threads.
class SpeechEngine
{
public:
    virtual ~SpeechEngine() = default;
    [[nodiscard]] virtual std::vector<Voice> voices() = 0;
    virtual void set_voice(const std::string& identifier) = 0;
    /// Words per minute.
    virtual void set_rate(int words_per_minute) = 0;
    /// Queues a text; throws ValueError when it is not UTF-8.
    virtual void say(std::string_view text) = 0;
    /// Speaks everything queued and returns when it has been spoken.
    virtual void run_and_wait() = 0;
};

/// Position of the voice best fitting a language tag ("es", "pt-BR", "en_US"): a voice with that exact
/// tag, else one with the bare language ("pt"), else one of the same language in another region; the
/// best priority wins within each step, then the first listed.
[[nodiscard]] std::optional<std::size_t> voice_for_language(
    const std::vector<Voice>& voices, std::string_view language);

/// An answer text made fit to be read aloud: "*", "#", "_" and "`" removed, every run of white space
/// made one blank, the ends trimmed.
[[nodiscard]] std::string clean_for_voice(std::string_view text);

/// 16-bit mono samples.
struct SpeechAudio
{
    int sample_rate = 0;
    std::vector<std::int16_t> samples;
};

/// espeak-ng. The library keeps one global state, so every call is serialised process-wide.
class EspeakSpeechEngine final : public SpeechEngine
{
public:
    /// Throws SpeechError when the library or its data cannot be loaded.
    EspeakSpeechEngine();
    [[nodiscard]] std::vector<Voice> voices() override;
    void set_voice(const std::string& identifier) override;
    void set_rate(int words_per_minute) override;
    void say(std::string_view text) override;
    /// Plays on the default audio output; SpeechError when there is none.
    void run_and_wait() override;
    /// Synthesises the queued texts into memory instead of playing them, and clears the queue.
    [[nodiscard]] SpeechAudio synthesize_queued();

private:
    std::string m_voice;
    int m_rate = 165;
    std::vector<std::string> m_queue;
};

/// Remembers every call (tests).
class RecordingSpeechEngine final : public SpeechEngine
{
public:
    explicit RecordingSpeechEngine(std::vector<Voice> voices);
    [[nodiscard]] std::vector<Voice> voices() override;
    void set_voice(const std::string& identifier) override;
    void set_rate(int words_per_minute) override;
    void say(std::string_view text) override;
    void run_and_wait() override;

    std::vector<Voice> available;
    std::string voice;
    std::optional<int> rate;
    std::vector<std::string> queued;
    std::vector<std::string> spoken;
};

/// How answers are read aloud, as the assistant's settings hold it.
struct VoiceSettings
{
    bool enabled = true;
    /// Position in the engine's list of voices; out of range keeps the engine's default voice.
    int voice_position = 0;
    int words_per_minute = 165;
};

/// Starts one engine.
using SpeechEngineFactory = std::function<std::shared_ptr<SpeechEngine>()>;

/// Reads one answer aloud from start to end on the calling thread: nothing at all when speech is off or
/// there is no engine; otherwise a fresh engine, the chosen voice, the rate and the cleaned text. A
/// failure (no engine, no sound device, a voice that will not load) only ends the speech: the
/// conversation goes on without it.
void speak_answer(
    const SpeechEngineFactory& start_engine, const VoiceSettings& settings, std::string_view text) noexcept;

} // namespace qor::platform
