#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qor::persistence {

/// The records a session holds, by identity text. A flat table probed in place: a lookup touches one
/// slot (and the key's text on a hash match), where a node-based map would chase three or four pointers
/// per lookup, which is most of the cost of loading a long list tracked. Each key views text owned by
/// the record it maps to, so an entry must go before that text changes or is freed.
class IdentityIndex
{
public:
    [[nodiscard]] static std::size_t hash(std::string_view key) noexcept;

    /// The record of `key`, or nullptr. `hash` is `hash(key)`.
    [[nodiscard]] void* find(std::string_view key, std::size_t hash) const noexcept;
    [[nodiscard]] void* find(std::string_view key) const noexcept
    {
        return find(key, hash(key));
    }
    /// Starts fetching the slots a look-up of `hash` reads first, for a look-up made a little later.
    void prefetch(std::size_t hash) const noexcept
    {
        if (!m_slots.empty()) {
            // A probe often runs into the next line as well.
            const auto* slot = reinterpret_cast<const char*>(m_slots.data() + home(hash));
            __builtin_prefetch(slot);
            __builtin_prefetch(slot + 64);
        }
    }
    /// Maps `key` to `record`, replacing the entry of another record with the same key.
    void assign(std::string_view key, std::size_t hash, void* record);
    void assign(std::string_view key, void* record)
    {
        assign(key, hash(key), record);
    }
    /// Removes the entry of `key` when it maps to `record`; true when it did.
    bool erase(std::string_view key, const void* record) noexcept;
    /// Room for `count` entries in all without growing.
    void reserve(std::size_t count);
    void clear() noexcept;
    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_size;
    }

private:
    struct Slot
    {
        std::size_t hash = 0;
        std::string_view key;
        void* record = nullptr;
    };
    [[nodiscard]] std::size_t home(std::size_t hash) const noexcept
    {
        return hash & (m_slots.size() - 1);
    }
    void grow(std::size_t capacity);

    std::vector<Slot> m_slots; ///< power-of-two size; `record == nullptr` marks a free slot
    std::size_t m_size = 0;
};

} // namespace qor::persistence
