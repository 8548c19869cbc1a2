/*
 * Speaks queued texts through espeak-ng, or renders them into memory, and chooses and cleans what
 * is spoken. An engine object holds just its voice, rate and queue; these reach the library when a
 * run starts, under one process-wide mutex, because the library's state is global. A run takes the
 * queue, opens the output, installs the callback, then applies voice and rate, submits the texts
 * and synchronises. Samples travel back through the sink pointer handed over with each text.
 * speak_answer drives a whole engine life for one answer and swallows its failures.
 */
#include "core/platform/speech.hpp"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <array>
#include <mutex>

#include "core/support/text.hpp"

namespace qor::platform {
namespace {

// A function-local static is created on first use, so an engine built during another file's static
// initialisation still finds a constructed mutex.
std::mutex& library_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string status_text(espeak_ng_STATUS status)
{
    std::array<char, 512> buffer {};
    espeak_ng_GetStatusCodeMessage(status, buffer.data(), buffer.size());
    return buffer.data();
}

// `step` is a Spanish infinitive phrase that completes "La voz falló al ...", for example "elegir
// la voz".
void check(espeak_ng_STATUS status, std::string_view step)
{
    if (status != ENS_OK) {
        throw SpeechError("La voz falló al " + std::string(step) + ": " + status_text(status));
    }
}

/// Loads the library's data once; the caller holds the library mutex.
void ensure_initialized()
{
    static bool ready = false;
    if (ready) {
        return;
    }
    // Null selects the library's default data location.
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    // The context is released before check, which may throw and would otherwise leak it.
    espeak_ng_ClearErrorContext(&context);
    check(status, "iniciar el motor");
    // Set after the check has passed, so a failed start is tried again by the next engine
    // constructed.
    ready = true;
}

// Brings tags to one comparable spelling: " en_US " becomes "en-us".
std::string normalized_tag(std::string_view tag)
{
    std::string out = text::ascii_lower(text::strip(tag));
    for (char& c : out) {
        if (c == '_') {
            c = '-';
        }
    }
    return out;
}

std::string base_language(const std::string& tag)
{
    // Without a hyphen, find returns npos and substr keeps the whole tag: "pt-br" gives "pt", "es"
    // stays "es".
    return tag.substr(0, tag.find('-'));
}

// Receives each block of samples from the library. The user_data pointer is the sink given to
// espeak_ng_Synthesize; when it is null the block is ignored. Returning 0 tells the library to
// continue, whereas 1 would stop the synthesis.
int on_samples(short* wav, int count, espeak_EVENT* events)
{
    if (wav != nullptr && count > 0 && events != nullptr && events->user_data != nullptr) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), wav, wav + count);
    }
    return 0;
}

/// Voice, rate and the queued texts through the engine; the caller holds the library mutex.
void synthesize_all(
    const std::string& voice, int rate, const std::vector<std::string>& queue, std::vector<std::int16_t>* sink)
{
    try {
        if (!voice.empty()) {
            check(espeak_ng_SetVoiceByName(voice.c_str()), "elegir la voz");
        }
        // Set on every run, because the rate lives in the library and may still be the one another
        // engine left there.
        check(espeak_ng_SetParameter(espeakRATE, rate, 0), "fijar la velocidad");
        for (const std::string& text : queue) {
            // The size counts the terminating zero, as the library expects. An end position of 0
            // means no limit, so the whole text is spoken.
            check(espeak_ng_Synthesize(
                      text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, sink),
                "hablar");
        }
    } catch (const SpeechError&) {
        // The library keeps a failure until the next synchronisation; without this the next answer
        // would fail with this one's error.
        (void)espeak_ng_Synchronize();
        throw;
    }
    // Waits for the end of the output and reports failures that surface only then. For synthesis
    // into memory, the sink must stay alive until this returns.
    check(espeak_ng_Synchronize(), "terminar de hablar");
}

} // namespace

std::optional<std::size_t> voice_for_language(const std::vector<Voice>& voices, std::string_view language)
{
    const std::string wanted = normalized_tag(language);
    const std::string base = base_language(wanted);
    // Returns the index of the lowest-priority-number match over all voices and their tags. The
    // strict comparison keeps the earlier voice on a tie; best_priority has no meaning until
    // `best` is set.
    const auto find = [&voices](const auto& matches) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        int best_priority = 0;
        for (std::size_t i = 0; i < voices.size(); ++i) {
            for (const VoiceLanguage& entry : voices[i].languages) {
                if (matches(normalized_tag(entry.tag)) && (!best || entry.priority < best_priority)) {
                    best = i;
                    best_priority = entry.priority;
                }
            }
        }
        return best;
    };
    if (wanted.empty()) {
        return std::nullopt;
    }
    // For "es_MX" the three passes look for "es-mx", then "es", then any tag whose base is "es",
    // such as "es-419". A later pass runs only if the earlier found nothing, so an exact tag wins
    // even over a better priority number elsewhere.
    if (auto exact = find([&](const std::string& tag) { return tag == wanted; })) {
        return exact;
    }
    if (auto bare = find([&](const std::string& tag) { return tag == base; })) {
        return bare;
    }
    return find([&](const std::string& tag) { return base_language(tag) == base; });
}

std::string clean_for_voice(std::string_view text)
{
    std::string kept;
    for (const char c : text) {
        // These four are ASCII, and ASCII bytes never occur inside a multi-byte UTF-8 character,
        // so filtering byte by byte leaves accented letters whole.
        if (c != '*' && c != '#' && c != '_' && c != '`') {
            kept.push_back(c);
        }
    }
    std::string out;
    // Splitting after the marks are gone avoids double blanks: "a # b" first becomes "a", two
    // blanks, "b", and then "a b".
    for (const std::string& word : text::split_whitespace(kept)) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += word;
    }
    return out;
}

EspeakSpeechEngine::EspeakSpeechEngine()
{
    const std::lock_guard lock(library_mutex());
    ensure_initialized();
}

std::vector<Voice> EspeakSpeechEngine::voices()
{
    const std::lock_guard lock(library_mutex());
    std::vector<Voice> out;
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    // The list is a null-terminated array of pointers owned by the library; its strings are copied
    // while the mutex is held.
    for (; list != nullptr && *list != nullptr; ++list) {
        const espeak_VOICE& v = **list;
        Voice voice { v.identifier != nullptr ? v.identifier : "", v.name != nullptr ? v.name : "", {} };
        // Pairs of a priority byte and a zero-terminated tag, ended by a zero byte.
        for (const char* p = v.languages; p != nullptr && *p != '\0';) {
            const std::string tag(p + 1);
            if (!tag.empty()) {
                voice.languages.push_back({ normalized_tag(tag), static_cast<unsigned char>(*p) });
            }
            // Skips the priority byte, the tag and its zero. For the bytes 5 'e' 'n' 0 0 the step
            // is 4, landing on the closing zero.
            p += 1 + tag.size() + 1;
        }
        out.push_back(std::move(voice));
    }
    return out;
}

void EspeakSpeechEngine::set_voice(const std::string& identifier)
{
    // Merely stored; an unknown identifier is not noticed until a run tries to load the voice.
    m_voice = identifier;
}

void EspeakSpeechEngine::set_rate(int words_per_minute)
{
    m_rate = words_per_minute;
}

void EspeakSpeechEngine::say(std::string_view text)
{
    // Checked while queueing, so a bad text is rejected at its own call and leaves the queue
    // unchanged.
    if (!text::is_valid_utf8(text)) {
        throw ValueError("El texto para la voz no es UTF-8 válido");
    }
    m_queue.emplace_back(text);
}

void EspeakSpeechEngine::run_and_wait()
{
    const std::lock_guard lock(library_mutex());
    // The queue is taken before anything can fail, so texts from a failed run are not spoken again
    // by the next. The explicit clear is needed because a moved-from vector has unspecified
    // contents.
    const std::vector<std::string> queue = std::move(m_queue);
    m_queue.clear();
    // No sink: the callback only keeps samples when synthesising into memory.
    espeak_SetSynthCallback(on_samples);
    check(espeak_ng_InitializeOutput(
              static_cast<espeak_ng_OUTPUT_MODE>(ENOUTPUT_MODE_SYNCHRONOUS | ENOUTPUT_MODE_SPEAK_AUDIO), 0, nullptr),
        "abrir la salida de audio");
    synthesize_all(m_voice, m_rate, queue, nullptr);
}

SpeechAudio EspeakSpeechEngine::synthesize_queued()
{
    const std::lock_guard lock(library_mutex());
    const std::vector<std::string> queue = std::move(m_queue);
    m_queue.clear();
    SpeechAudio audio;
    // Synchronous mode without the audio flag: samples go to the callback and no sound device is
    // opened.
    check(espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr), "preparar la síntesis");
    espeak_SetSynthCallback(on_samples);
    audio.sample_rate = espeak_ng_GetSampleRate();
    synthesize_all(m_voice, m_rate, queue, &audio.samples);
    return audio;
}

void speak_answer(
    const SpeechEngineFactory& start_engine, const VoiceSettings& settings, std::string_view text) noexcept
{
    if (!start_engine || !settings.enabled) {
        return;
    }
    try {
        const std::shared_ptr<SpeechEngine> engine = start_engine();
        if (!engine) {
            return;
        }
        const std::vector<Voice> voices = engine->voices();
        // The negative test comes before the cast to an unsigned type. With 3 voices, positions 0
        // to 2 select one, while -1 or 3 skips set_voice.
        if (settings.voice_position >= 0 && static_cast<std::size_t>(settings.voice_position) < voices.size()) {
            engine->set_voice(voices[static_cast<std::size_t>(settings.voice_position)].identifier);
        }
        engine->set_rate(settings.words_per_minute);
        engine->say(clean_for_voice(text));
        engine->run_and_wait();
    } catch (...) { // NOLINT(bugprone-empty-catch): a spoken answer is a courtesy; text answers go on
    }
}

RecordingSpeechEngine::RecordingSpeechEngine(std::vector<Voice> voices)
    : available(std::move(voices))
{
}

std::vector<Voice> RecordingSpeechEngine::voices()
{
    return available;
}

void RecordingSpeechEngine::set_voice(const std::string& identifier)
{
    voice = identifier;
}

void RecordingSpeechEngine::set_rate(int words_per_minute)
{
    rate = words_per_minute;
}

void RecordingSpeechEngine::say(std::string_view text)
{
    // Applies the same UTF-8 rule as the real engine, so tests see the same rejection.
    if (!text::is_valid_utf8(text)) {
        throw ValueError("El texto para la voz no es UTF-8 válido");
    }
    queued.emplace_back(text);
}

void RecordingSpeechEngine::run_and_wait()
{
    // Appended, so `spoken` accumulates over several runs while `queued` shows what is still
    // waiting.
    spoken.insert(spoken.end(), queued.begin(), queued.end());
    queued.clear();
}

} // namespace qor::platform
