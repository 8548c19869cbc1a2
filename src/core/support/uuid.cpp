#include "core/support/uuid.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <pthread.h>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"
#include "core/support/random.hpp"

namespace qor::uuid {

namespace {

using Raw = std::array<std::uint8_t, 16>;

/// Lower-case 8-4-4-4-12 text, written in place (ids are formatted on every operation a phone exchanges).
std::string format(const Raw& raw)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t at = 0;
    for (const std::uint8_t byte : raw) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            ++at;
        }
        out[at++] = DIGITS[byte >> 4];
        out[at++] = DIGITS[byte & 0x0F];
    }
    return out;
}

/// The hyphenated 8-4-4-4-12 form in any case, which nearly every id the program reads has, without the
/// copies of the general reading. nullopt leaves the text to that reading.
std::optional<Raw> parse_hyphenated(std::string_view text)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    Raw raw {};
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            continue;
        }
        const int value = hex_digit_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        raw[digits / 2] = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : raw[digits / 2] | value);
        ++digits;
    }
    return raw;
}

std::optional<Raw> parse(std::string_view text)
{
    if (const std::optional<Raw> hyphenated = parse_hyphenated(text)) {
        return hyphenated;
    }
    std::string hex;
    std::string value(text);
    for (const std::string_view prefix : { std::string_view("urn:"), std::string_view("uuid:") }) {
        for (std::size_t at = value.find(prefix); at != std::string::npos; at = value.find(prefix)) {
            value.erase(at, prefix.size());
        }
    }
    std::size_t start = value.find_first_not_of("{}");
    std::size_t end = value.find_last_not_of("{}");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    for (const char c : value.substr(start, end - start + 1)) {
        if (c != '-') {
            hex.push_back(c);
        }
    }
    if (hex.size() != 32) {
        return std::nullopt;
    }
    try {
        const Bytes bytes = hex_decode(hex);
        Raw raw {};
        std::copy(bytes.begin(), bytes.end(), raw.begin());
        return raw;
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

std::string name_based(std::string_view name_space, std::string_view name, const EVP_MD* digest, int version)
{
    const std::optional<Raw> space = parse(name_space);
    if (!space) {
        throw ValueError("badly formed hexadecimal UUID string");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash {};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context != nullptr && EVP_DigestInit_ex(context, digest, nullptr) == 1
        && EVP_DigestUpdate(context, space->data(), space->size()) == 1
        && EVP_DigestUpdate(context, name.data(), name.size()) == 1
        && EVP_DigestFinal_ex(context, hash.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || length < 16) {
        throw RuntimeError("digest unavailable for name-based UUID");
    }
    Raw raw {};
    std::copy_n(hash.begin(), 16, raw.begin());
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | (version << 4));
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
    return format(raw);
}

/// Counts the forks of this process, so that a child never takes the bytes its parent drew. Asking for the
/// process id instead was a system call per id.
std::atomic<std::uint64_t> g_forks { 0 };

std::uint64_t forks_so_far()
{
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}

/// Sixteen bytes from the secure source, drawn a block at a time: a draw of its own per id cost more than
/// writing the row the id names. A block is never shared with a forked child, and bytes are wiped once used.
void id_random(Raw& raw)
{
    struct Block
    {
        std::array<std::uint8_t, 512> bytes {};
        std::size_t used = 512;
        std::uint64_t forks = 0;
    };
    thread_local Block block;
    const std::uint64_t forks = forks_so_far();
    if (block.used + raw.size() > block.bytes.size() || block.forks != forks) {
        random_fill(block.bytes.data(), block.bytes.size());
        block.used = 0;
        block.forks = forks;
    }
    std::uint8_t* next = block.bytes.data() + block.used;
    std::copy_n(next, raw.size(), raw.begin());
    std::fill_n(next, raw.size(), std::uint8_t { 0 });
    block.used += raw.size();
}

} // namespace

bool is_formatted(std::string_view text) noexcept
{
    // Asked of every id of a backup several times over: eight characters at a time, each word checked
    // against the places its hyphens must hold, with no branch per character.
    if (text.size() != 36) {
        return false;
    }
    constexpr std::uint64_t ONES = 0x0101010101010101U;
    constexpr std::uint64_t HIGH = 0x8080808080808080U;
    // The high bit of each byte of an ASCII word: set where the byte lies in [low, high].
    const auto in_range = [](std::uint64_t word, std::uint8_t low, std::uint8_t high) {
        const std::uint64_t at_least = word + ONES * (0x80U - low);
        const std::uint64_t above = word + ONES * (0x7FU - high);
        return at_least & ~above & HIGH;
    };
    // Words at 0, 8, 16, 24 and 28 cover all 36 characters; a set byte marks a hyphen's place.
    static constexpr std::array<std::size_t, 5> OFFSETS = { 0, 8, 16, 24, 28 };
    static constexpr std::array<std::uint64_t, 5> HYPHENS = [] {
        std::array<std::uint64_t, 5> masks {};
        for (std::size_t word = 0; word < masks.size(); ++word) {
            for (std::size_t byte = 0; byte < 8; ++byte) {
                const std::size_t place = OFFSETS[word] + byte;
                if (place == 8 || place == 13 || place == 18 || place == 23) {
                    masks[word] |= std::uint64_t { 0x80 } << (8 * byte);
                }
            }
        }
        return masks;
    }();
    std::uint64_t wrong = 0;
    for (std::size_t word = 0; word < OFFSETS.size(); ++word) {
        // The first character in the lowest byte.
        std::uint64_t bytes = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&bytes, text.data() + OFFSETS[word], sizeof bytes);
        } else {
            for (std::size_t byte = 0; byte < 8; ++byte) {
                bytes |= std::uint64_t { static_cast<unsigned char>(text[OFFSETS[word] + byte]) } << (8 * byte);
            }
        }
        const std::uint64_t ascii = ~bytes & HIGH;
        const std::uint64_t hex = in_range(bytes, '0', '9') | in_range(bytes, 'a', 'f');
        const std::uint64_t hyphen = in_range(bytes, '-', '-');
        const std::uint64_t right = ascii & ((hex & ~HYPHENS[word]) | (hyphen & HYPHENS[word]));
        wrong |= right ^ HIGH;
    }
    return wrong == 0;
}

std::string uuid4()
{
    Raw raw {};
    id_random(raw);
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
    return format(raw);
}

std::string uuid7()
{
    // The 12 bits after the version count within one millisecond, starting at a random value below half
    // their range so that a burst has room to count up; when they run out, the time moves on by one.
    static constexpr std::uint16_t COUNTER_LIMIT = 0x0FFF;
    static std::mutex lock;
    static std::uint64_t last_ms = 0;
    static std::uint16_t counter = 0;
    Raw raw {};
    id_random(raw);
    const auto wall_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint64_t ms = 0;
    std::uint16_t sequence = 0;
    {
        const std::lock_guard guard(lock);
        // A clock set back keeps the last time: the order of the ids matters more than their time.
        if (wall_ms > last_ms) {
            last_ms = wall_ms;
            counter = static_cast<std::uint16_t>(((raw[6] << 8) | raw[7]) & 0x07FF);
        } else if (counter < COUNTER_LIMIT) {
            ++counter;
        } else {
            ++last_ms;
            counter = static_cast<std::uint16_t>(((raw[6] << 8) | raw[7]) & 0x07FF);
        }
        ms = last_ms;
        sequence = counter;
    }
    for (int i = 5; i >= 0; --i) {
        raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms & 0xFF);
        ms >>= 8;
    }
    raw[6] = static_cast<std::uint8_t>(0x70 | (sequence >> 8));
    raw[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
    return format(raw);
}

std::string uuid3(std::string_view name_space, std::string_view name)
{
    return name_based(name_space, name, EVP_md5(), 3);
}

std::string uuid5(std::string_view name_space, std::string_view name)
{
    return name_based(name_space, name, EVP_sha1(), 5);
}

std::optional<std::string> normalize(std::string_view text)
{
    // Ids read back from the log and the wire are nearly always in this form already.
    if (is_formatted(text)) {
        return std::string(text);
    }
    const std::optional<Raw> raw = parse(text);
    if (!raw) {
        return std::nullopt;
    }
    return format(*raw);
}

bool is_uuid(std::string_view text)
{
    return is_formatted(text) || parse(text).has_value();
}

std::optional<int> version(std::string_view text)
{
    const std::optional<Raw> raw = parse(text);
    if (!raw) {
        return std::nullopt;
    }
    return (*raw)[6] >> 4;
}

} // namespace qor::uuid
