#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

/// Dense numbers 0, 1, 2, ... for distinct texts, in the order they were first added. Made for the many keys
/// one statement reads (ids of customers, repairs): the texts share one buffer instead of an allocation each,
/// and a look-up is one hash, one probe of a flat table and one read of the text. Not for concurrent use.
class TextIndex
{
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    /// Room for `expected` texts before the table grows.
    explicit TextIndex(std::size_t expected = 0);

    /// The number of `text`, added as the next number when new (`added` then set). Throws OverflowError
    /// past 2^32 - 1 texts or 4 GiB of them.
    std::uint32_t add(std::string_view text, bool* added = nullptr);
    /// The number of `text`; npos when it was never added.
    [[nodiscard]] std::uint32_t find(std::string_view text) const noexcept;
    /// The text of a number below `size()`; valid until the next `add`.
    [[nodiscard]] std::string_view text(std::uint32_t number) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_offsets.size();
    }

private:
    /// The slot holding `text`, or the empty slot where it would go.
    [[nodiscard]] std::size_t slot_of(std::string_view text, std::uint64_t hash) const noexcept;
    void grow();

    /// Per slot: 0 when empty, else the text's hash in the high half and its record's offset + 1 in the low
    /// half, so that a probe mostly reads the slot and the one record it names. A power of two, at most half
    /// full.
    std::vector<std::uint64_t> m_slots;
    /// Records of the texts, each its number, its length (both 32 bits, native order) and its bytes.
    std::string m_records;
    /// Offset of each number's record.
    std::vector<std::uint32_t> m_offsets;
    /// Hash of each number's text, so that growing the table hashes nothing again.
    std::vector<std::uint64_t> m_hashes;
};

} // namespace qor
