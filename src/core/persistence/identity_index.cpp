#include "core/persistence/identity_index.hpp"

#include <bit>
#include <functional>
#include <utility>

namespace qor::persistence {

namespace {

// Kept at most 7/8 full: linear probing stays short and a miss ends at the first free slot.
bool over_load(std::size_t entries, std::size_t slots) noexcept
{
    return entries * 8 > slots * 7;
}

} // namespace

std::size_t IdentityIndex::hash(std::string_view key) noexcept
{
    return std::hash<std::string_view>()(key);
}

void* IdentityIndex::find(std::string_view key, std::size_t hash) const noexcept
{
    if (m_size == 0) {
        return nullptr;
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.record == nullptr) {
            return nullptr;
        }
        if (slot.hash == hash && slot.key == key) {
            return slot.record;
        }
    }
}

void IdentityIndex::assign(std::string_view key, std::size_t hash, void* record)
{
    if (m_slots.empty() || over_load(m_size + 1, m_slots.size())) {
        grow(m_slots.empty() ? 64 : m_slots.size() * 2);
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        Slot& slot = m_slots[i];
        if (slot.record == nullptr) {
            slot = Slot { hash, key, record };
            ++m_size;
            return;
        }
        if (slot.hash == hash && slot.key == key) {
            // The key now views the text of the record it maps to.
            slot.key = key;
            slot.record = record;
            return;
        }
    }
}

bool IdentityIndex::erase(std::string_view key, const void* record) noexcept
{
    if (m_size == 0) {
        return false;
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = home(IdentityIndex::hash(key));
    for (;; hole = (hole + 1) & mask) {
        const Slot& slot = m_slots[hole];
        if (slot.record == nullptr) {
            return false;
        }
        if (slot.record == record && slot.key == key) {
            break;
        }
    }
    // Shift back the entries after the hole that could not sit at their home, so every entry stays
    // reachable from its home without free slots in between (no tombstones to sweep later).
    for (std::size_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
        Slot& slot = m_slots[next];
        if (slot.record == nullptr) {
            break;
        }
        const std::size_t wanted = home(slot.hash);
        // Movable when its home is not within (hole, next], cyclically.
        const bool movable = hole <= next ? (wanted <= hole || wanted > next) : (wanted <= hole && wanted > next);
        if (movable) {
            m_slots[hole] = slot;
            hole = next;
        }
    }
    m_slots[hole] = Slot {};
    --m_size;
    return true;
}

void IdentityIndex::reserve(std::size_t count)
{
    std::size_t capacity = m_slots.empty() ? 64 : m_slots.size();
    while (over_load(count, capacity)) {
        capacity *= 2;
    }
    if (capacity != m_slots.size()) {
        grow(capacity);
    }
}

void IdentityIndex::clear() noexcept
{
    m_slots = std::vector<Slot>();
    m_size = 0;
}

void IdentityIndex::grow(std::size_t capacity)
{
    std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(std::bit_ceil(capacity)));
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.record == nullptr) {
            continue;
        }
        std::size_t i = home(slot.hash);
        while (m_slots[i].record != nullptr) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
    }
}

} // namespace qor::persistence
