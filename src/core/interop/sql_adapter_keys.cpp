/*
 * Turns a record type and id into a fixed-size numeric key and keeps such keys in a hash table
 * with linear probing. id_key packs the id's digits, record_key adds the type's place in
 * RECORD_TYPES, and ClaimedKeys walks from a key's hash until it meets the key or a free slot.
 * That walk ends because insert and reserve grow the table before it is more than half full, and
 * slots are never freed one by one, so no chain breaks.
 */
#include "core/interop/sql_adapter_keys.hpp"

#include "core/support/uuid.hpp"

namespace qor::interop::adapter_detail {

std::optional<RecordKey> id_key(std::string_view id, std::uint32_t type) noexcept
{
    if (!uuid::is_formatted(id)) {
        return std::nullopt;
    }
    // Asked of every id a restore claims, links, compares or finds stored: once the form is checked, each
    // digit has its fixed place, and '0'-'9' and 'a'-'f' give their value without a branch.
    const auto nibble = [id](std::size_t digit) {
        // The dashes stand after the 8th, 12th, 16th and 20th digits.
        const std::size_t place =
            digit + (digit >= 8 ? 1 : 0) + (digit >= 12 ? 1 : 0) + (digit >= 16 ? 1 : 0) + (digit >= 20 ? 1 : 0);
        const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(id[place]));
        // '7' is 0x37, giving 7 + 0; 'b' is 0x62, giving 2 + 9 = 11.
        return (c & 0xFU) + 9 * (c >> 6);
    };
    RecordKey key;
    key.type = type;
    for (std::size_t digit = 0; digit < 16; ++digit) {
        key.high = (key.high << 4) | nibble(digit);
        key.low = (key.low << 4) | nibble(digit + 16);
    }
    return key;
}

std::optional<RecordKey> record_key(std::string_view type, std::string_view id) noexcept
{
    const auto* found = std::lower_bound(RECORD_TYPES.begin(), RECORD_TYPES.end(), type);
    if (found == RECORD_TYPES.end() || *found != type) {
        return std::nullopt;
    }
    return id_key(id, static_cast<std::uint32_t>(found - RECORD_TYPES.begin()));
}

void ClaimedKeys::reserve(std::size_t count)
{
    while (count * 2 > m_slots.size()) {
        grow();
    }
}

bool ClaimedKeys::insert(const RecordKey& key)
{
    // The room is checked before the key is looked up, so even a duplicate may grow the table.
    if ((m_count + 1) * 2 > m_slots.size()) {
        grow();
    }
    return place(key);
}

bool ClaimedKeys::contains(const RecordKey& key) const
{
    if (m_slots.empty()) {
        return false;
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (!slot.used) {
            return false;
        }
        if (slot.key == key) {
            return true;
        }
    }
}

bool ClaimedKeys::contains(std::string_view id) const
{
    // The key is built with type 0, so only keys inserted under type 0 can match.
    const auto key = id_key(id);
    return key && contains(*key);
}

bool ClaimedKeys::place(const RecordKey& key)
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        Slot& slot = m_slots[i];
        if (!slot.used) {
            slot = Slot { key, true };
            ++m_count;
            return true;
        }
        if (slot.key == key) {
            return false;
        }
    }
}

void ClaimedKeys::grow()
{
    // Sizes run 1024, 2048, 4096 and so on: the masks in place and contains need a power of two.
    // After the swap `old` holds the previous slots, and place counts them again from zero.
    std::vector<Slot> old(std::max<std::size_t>(1024, m_slots.size() * 2));
    old.swap(m_slots);
    m_count = 0;
    for (const Slot& slot : old) {
        if (slot.used) {
            place(slot.key);
        }
    }
}

} // namespace qor::interop::adapter_detail
