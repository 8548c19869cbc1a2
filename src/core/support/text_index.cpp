#include "core/support/text_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "core/support/errors.hpp"

namespace qor {

namespace {

constexpr std::size_t MIN_SLOTS = 16;
constexpr std::size_t HEADER = 2 * sizeof(std::uint32_t);
constexpr std::uint64_t LOW_HALF = 0xFFFF'FFFFULL;

std::size_t slots_for(std::size_t texts)
{
    return std::bit_ceil(std::max(MIN_SLOTS, texts * 2));
}

std::uint64_t hash_of(std::string_view text) noexcept
{
    return std::hash<std::string_view> {}(text);
}

std::uint32_t read_u32(const char* at) noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

TextIndex::TextIndex(std::size_t expected)
    : m_slots(slots_for(expected), 0)
{
    m_offsets.reserve(expected);
    m_hashes.reserve(expected);
}

std::size_t TextIndex::slot_of(std::string_view text, std::uint64_t hash) const noexcept
{
    const std::size_t mask = m_slots.size() - 1;
    const std::uint64_t tag = hash & ~LOW_HALF;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = m_slots[slot];
        if (held == 0) {
            return slot;
        }
        if ((held & ~LOW_HALF) != tag) {
            continue;
        }
        const char* record = m_records.data() + ((held & LOW_HALF) - 1);
        if (read_u32(record + sizeof(std::uint32_t)) == text.size()
            && std::memcmp(record + HEADER, text.data(), text.size()) == 0) {
            return slot;
        }
    }
}

std::uint32_t TextIndex::add(std::string_view text, bool* added)
{
    const std::uint64_t hash = hash_of(text);
    std::size_t slot = slot_of(text, hash);
    if (m_slots[slot] != 0) {
        if (added != nullptr) {
            *added = false;
        }
        return read_u32(m_records.data() + ((m_slots[slot] & LOW_HALF) - 1));
    }
    // The low half holds offset + 1, so an offset reaches at most 2^32 - 2.
    if (m_offsets.size() >= npos - 1 || text.size() > std::numeric_limits<std::uint32_t>::max()
        || m_records.size() + HEADER + text.size() >= LOW_HALF) {
        throw OverflowError("Demasiados textos distintos para un índice.");
    }
    if ((m_offsets.size() + 1) * 2 > m_slots.size()) {
        grow();
        slot = slot_of(text, hash);
    }
    const auto number = static_cast<std::uint32_t>(m_offsets.size());
    const auto offset = static_cast<std::uint32_t>(m_records.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    m_records.append(reinterpret_cast<const char*>(&number), sizeof number);
    m_records.append(reinterpret_cast<const char*>(&length), sizeof length);
    m_records.append(text);
    m_offsets.push_back(offset);
    m_hashes.push_back(hash);
    m_slots[slot] = (hash & ~LOW_HALF) | (static_cast<std::uint64_t>(offset) + 1);
    if (added != nullptr) {
        *added = true;
    }
    return number;
}

std::uint32_t TextIndex::find(std::string_view text) const noexcept
{
    const std::uint64_t held = m_slots[slot_of(text, hash_of(text))];
    return held == 0 ? npos : read_u32(m_records.data() + ((held & LOW_HALF) - 1));
}

std::string_view TextIndex::text(std::uint32_t number) const noexcept
{
    const char* record = m_records.data() + m_offsets[number];
    return { record + HEADER, read_u32(record + sizeof(std::uint32_t)) };
}

void TextIndex::grow()
{
    std::vector<std::uint64_t> slots(m_slots.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t number = 0; number < m_offsets.size(); ++number) {
        const std::uint64_t hash = m_hashes[number];
        std::size_t slot = hash & mask;
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = (hash & ~LOW_HALF) | (static_cast<std::uint64_t>(m_offsets[number]) + 1);
    }
    m_slots = std::move(slots);
}

} // namespace qor
