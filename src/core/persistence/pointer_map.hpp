#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qor::persistence {

/// A map from object addresses to values kept in one flat table, for the records a session holds: a
/// lookup touches one slot where a node-based map chases several pointers, which shows in a session that
/// loads a long list. Erasing leaves a marker, so erasing while iterating visits every other entry once;
/// only inserting may move entries (and invalidates iterators). The order of iteration is unspecified.
template <class V> class PointerMap
{
public:
    using value_type = std::pair<const void*, V>;

    template <class Slot> class Iterator
    {
    public:
        Iterator(Slot* slot, Slot* end)
            : m_slot(slot)
            , m_end(end)
        {
            skip();
        }
        Slot& operator*() const noexcept
        {
            return *m_slot;
        }
        Slot* operator->() const noexcept
        {
            return m_slot;
        }
        Iterator& operator++() noexcept
        {
            ++m_slot;
            skip();
            return *this;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept
        {
            return a.m_slot == b.m_slot;
        }

    private:
        friend class PointerMap;
        void skip() noexcept
        {
            while (m_slot != m_end && !held(m_slot->first)) {
                ++m_slot;
            }
        }
        Slot* m_slot;
        Slot* m_end;
    };
    using iterator = Iterator<value_type>;
    using const_iterator = Iterator<const value_type>;

    [[nodiscard]] iterator begin() noexcept
    {
        return { m_slots.data(), m_slots.data() + m_slots.size() };
    }
    [[nodiscard]] iterator end() noexcept
    {
        return { m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size() };
    }
    [[nodiscard]] const_iterator begin() const noexcept
    {
        return { m_slots.data(), m_slots.data() + m_slots.size() };
    }
    [[nodiscard]] const_iterator end() const noexcept
    {
        return { m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size() };
    }

    [[nodiscard]] iterator find(const void* key) noexcept
    {
        const std::size_t i = locate(key);
        return i == NOT_FOUND ? end() : iterator(m_slots.data() + i, m_slots.data() + m_slots.size());
    }
    [[nodiscard]] const_iterator find(const void* key) const noexcept
    {
        const std::size_t i = locate(key);
        return i == NOT_FOUND ? end() : const_iterator(m_slots.data() + i, m_slots.data() + m_slots.size());
    }
    [[nodiscard]] std::size_t count(const void* key) const noexcept
    {
        return locate(key) == NOT_FOUND ? 0 : 1;
    }
    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_size;
    }

    /// Starts fetching the slot a look-up or insert of `key` reads first, for one made a little later.
    void prefetch(const void* key) const noexcept
    {
        if (!m_slots.empty()) {
            // A probe often runs into the next line as well.
            const auto* slot = reinterpret_cast<const char*>(m_slots.data() + home(key));
            __builtin_prefetch(slot);
            __builtin_prefetch(slot + 64);
        }
    }

    /// The value of `key`, inserted empty when missing.
    V& operator[](const void* key)
    {
        if (const std::size_t i = locate(key); i != NOT_FOUND) {
            return m_slots[i].second;
        }
        if (m_slots.empty() || (m_size + m_erased + 1) * 8 > m_slots.size() * 7) {
            // Erase markers are swept when they, not the entries, fill the table.
            rehash(
                m_slots.empty() ? 64 : ((m_size + 1) * 16 > m_slots.size() * 7 ? m_slots.size() * 2 : m_slots.size()));
        }
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = home(key);
        while (held(m_slots[i].first)) {
            i = (i + 1) & mask;
        }
        if (m_slots[i].first == erased_marker()) {
            --m_erased;
        }
        m_slots[i].first = key;
        ++m_size;
        return m_slots[i].second;
    }

    /// Removes the entry of `key`; the number removed (0 or 1).
    std::size_t erase(const void* key) noexcept
    {
        const std::size_t i = locate(key);
        if (i == NOT_FOUND) {
            return 0;
        }
        release(m_slots[i]);
        return 1;
    }
    /// Removes the entry at `it`; the iterator of the next entry.
    iterator erase(iterator it) noexcept
    {
        iterator next = it;
        ++next;
        release(*it.m_slot);
        return next;
    }

    void clear() noexcept
    {
        // Values are destroyed after the map is empty: a destructor never sees a half-cleared map.
        std::vector<value_type> doomed = std::exchange(m_slots, {});
        m_size = 0;
        m_erased = 0;
    }

private:
    static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
    static const void* erased_marker() noexcept
    {
        static const char marker = 0;
        return &marker;
    }
    static bool held(const void* key) noexcept
    {
        return key != nullptr && key != erased_marker();
    }
    [[nodiscard]] std::size_t home(const void* key) const noexcept
    {
        // Addresses of heap objects share their low bits: mix them before masking.
        std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 32;
        return static_cast<std::size_t>(h) & (m_slots.size() - 1);
    }
    [[nodiscard]] std::size_t locate(const void* key) const noexcept
    {
        if (m_size == 0 || !held(key)) {
            return NOT_FOUND;
        }
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            const void* k = m_slots[i].first;
            if (k == key) {
                return i;
            }
            if (k == nullptr) {
                return NOT_FOUND;
            }
        }
    }
    void release(value_type& slot) noexcept
    {
        V doomed = std::move(slot.second);
        slot.second = V();
        slot.first = erased_marker();
        --m_size;
        ++m_erased;
    }
    void rehash(std::size_t capacity)
    {
        std::vector<value_type> old = std::exchange(m_slots, std::vector<value_type>(std::bit_ceil(capacity)));
        m_erased = 0;
        const std::size_t mask = m_slots.size() - 1;
        for (auto& slot : old) {
            if (!held(slot.first)) {
                continue;
            }
            std::size_t i = home(slot.first);
            while (m_slots[i].first != nullptr) {
                i = (i + 1) & mask;
            }
            m_slots[i] = std::move(slot);
        }
    }

    std::vector<value_type> m_slots; ///< power-of-two size; a null key marks a free slot
    std::size_t m_size = 0;
    std::size_t m_erased = 0;
};

} // namespace qor::persistence
