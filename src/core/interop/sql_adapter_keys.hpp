#pragma once

// Record keys of a restore: a record type and canonical id as numbers, and the set a restore claims them in.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace qor::interop::adapter_detail {

/// Every record type a restore writes, in the order of their names: a type's place orders as its name.
constexpr std::array<std::string_view, 14> RECORD_TYPES = { "cashClosure",
    "cashClosureMovement",
    "client",
    "clientAccountMovement",
    "invoice",
    "phone",
    "product",
    "repair",
    "reseller",
    "sale",
    "saleItem",
    "visualCapture",
    "visualDamageMarker",
    "visualInspection" };
static_assert(std::is_sorted(RECORD_TYPES.begin(), RECORD_TYPES.end()));

/// A record type and canonical id as numbers, hashed and compared without their text: ordered as the type's
/// name and then the id's text (lowercase hex sorts as its value).
struct RecordKey
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t type = 0;

    auto operator<=>(const RecordKey& other) const
    {
        return std::tie(type, high, low) <=> std::tie(other.type, other.high, other.low);
    }
    bool operator==(const RecordKey&) const = default;
};

/// The key of an id under `type`, or none when the id is not in the canonical form every restored id takes.
[[nodiscard]] std::optional<RecordKey> id_key(std::string_view id, std::uint32_t type = 0) noexcept;

/// The key of a type and id, or none when the type is not one a restore writes or the id is not canonical.
[[nodiscard]] std::optional<RecordKey> record_key(std::string_view type, std::string_view id) noexcept;

/// A set of record keys in one open-addressed table: a restore claims one per record and child, tens of
/// thousands, and tests the links of as many against the ids it knows.
class ClaimedKeys
{
public:
    /// Room for `count` keys without growing.
    void reserve(std::size_t count);

    /// False when the key was already there.
    bool insert(const RecordKey& key);

    [[nodiscard]] bool contains(const RecordKey& key) const;

    /// Whether the canonical id is one of the keys.
    [[nodiscard]] bool contains(std::string_view id) const;

private:
    struct Slot
    {
        RecordKey key;
        bool used = false;
    };

    static std::size_t hash(const RecordKey& key) noexcept
    {
        // The ids are random or time-ordered bits; the multiply spreads the type and the low half over them.
        return static_cast<std::size_t>(
            (key.high ^ (key.low * 0x9E3779B97F4A7C15ULL) ^ key.type) * 0xBF58476D1CE4E5B9ULL >> 16);
    }

    bool place(const RecordKey& key);

    void grow();

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

} // namespace qor::interop::adapter_detail
