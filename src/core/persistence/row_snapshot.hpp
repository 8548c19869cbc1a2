#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/schema.hpp"

namespace qor::persistence {

/// The values a tracked record had when it was read or last written, one per column in snapshot form
/// (`ColumnInfo::snapshot`), kept in one block: a list of tracked rows holds no allocation per row for
/// them (the rows a builder makes share its chunks) instead of a vector of values and a copy of every
/// longer text. Each value comes back exactly as it was given; only the form in memory is compact.
class RowSnapshot
{
public:
    RowSnapshot() = default;
    explicit RowSnapshot(const std::vector<Value>& values);
    ~RowSnapshot();
    RowSnapshot(RowSnapshot&& other) noexcept;
    RowSnapshot& operator=(RowSnapshot&& other) noexcept;
    RowSnapshot(const RowSnapshot&) = delete;
    RowSnapshot& operator=(const RowSnapshot&) = delete;

    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_columns;
    }
    [[nodiscard]] bool empty() const noexcept
    {
        return m_columns == 0;
    }
    [[nodiscard]] Value value(std::size_t column) const;
    [[nodiscard]] std::vector<Value> values() const;
    /// What `info.equals(record, value(column))` answers, without making a copy of a kept text.
    [[nodiscard]] bool matches(const ColumnInfo& info, const void* record, std::size_t column) const;
    /// Replaces the value of one column (the block is made again).
    void set(std::size_t column, const Value& value);
    void clear() noexcept;

    struct Chunk;

private:
    friend class RowSnapshotBuilder;
    enum class Kind : std::uint8_t
    {
        Null,
        Integer,
        Real,
        Text,
    };
    struct Slot
    {
        Kind kind = Kind::Null;
        std::uint32_t size = 0; ///< bytes of a text
        std::int64_t word = 0; ///< the integer, the real's bits, or a text's offset after the slots
    };
    [[nodiscard]] std::string_view text(const Slot& slot) const noexcept
    {
        return { reinterpret_cast<const char*>(m_slots + m_columns) + slot.word, slot.size };
    }

    Slot* m_slots = nullptr; ///< the slots, then the texts; inside m_chunk
    Chunk* m_chunk = nullptr;
    std::uint32_t m_columns = 0;
};

/// Collects one row's snapshot values and makes the block; kept and reused, so that collecting costs no
/// allocation once it has seen the longest row. The blocks of the rows it makes are cut from shared
/// chunks, each freed with the last row cut from it (the builder may go first).
class RowSnapshotBuilder
{
public:
    RowSnapshotBuilder() = default;
    ~RowSnapshotBuilder();
    RowSnapshotBuilder(RowSnapshotBuilder&& other) noexcept;
    RowSnapshotBuilder& operator=(RowSnapshotBuilder&&) = delete;
    RowSnapshotBuilder(const RowSnapshotBuilder&) = delete;
    RowSnapshotBuilder& operator=(const RowSnapshotBuilder&) = delete;

    void start(std::size_t columns);
    void add(const Value& value);
    void add_text(std::string_view text);
    /// Adds one column's value of another row as it is there, without making a copy of its text first.
    void add_from(const RowSnapshot& row, std::size_t column);
    /// The row's block, cut from the chunk this builder shares among its rows.
    [[nodiscard]] RowSnapshot finish();
    /// The row's block on its own, for a row made again while others are being read (a flush's update):
    /// it keeps no other row's chunk alive.
    [[nodiscard]] RowSnapshot finish_alone();

private:
    [[nodiscard]] RowSnapshot cut(bool shared);

    std::vector<RowSnapshot::Slot> m_slots;
    std::string m_text;
    RowSnapshot::Chunk* m_chunk = nullptr; ///< the chunk being cut, held by the builder too
};

} // namespace qor::persistence
