/*
 * Packs the column values of a row into one block, an array of fixed-size slots followed by the
 * bytes of its texts, and turns them back into values on request. The builder gathers slots and
 * texts in two reusable buffers: start, then one add call per column in column order, then finish
 * or finish_alone, which copy both buffers into a chunk. The buffers stay filled afterwards, so
 * start must come before the next row. Chunks are counted by their holders in a plain integer, so
 * rows sharing one must not be made or destroyed on several threads at once.
 */
#include "core/persistence/row_snapshot.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "core/support/errors.hpp"

namespace qor::persistence {

/// Space for the blocks of many rows; freed when neither a row nor the builder holds it any more.
struct alignas(alignof(std::max_align_t)) RowSnapshot::Chunk
{
    // One for each row cut from the chunk, plus one while a builder is still cutting from it.
    std::size_t holders = 0;
    std::size_t used = 0; ///< slots handed out
    std::size_t capacity = 0; ///< slots in all
    [[nodiscard]] Slot* slots() noexcept
    {
        return reinterpret_cast<Slot*>(this + 1);
    }
};

namespace {

// Small enough that a few rows kept from a long list hold little memory, large enough that a list of
// 100,000 rows makes a few hundred chunks.
constexpr std::size_t CHUNK_SLOTS = 4096;
// The slots start right after the header, so its size must keep them aligned.
static_assert(sizeof(RowSnapshot::Chunk) % alignof(std::max_align_t) == 0);

RowSnapshot::Chunk* new_chunk(std::size_t slots, std::size_t slot_size)
{
    void* memory = ::operator new(sizeof(RowSnapshot::Chunk) + slots * slot_size);
    auto* chunk = ::new (memory) RowSnapshot::Chunk;
    // This first hold passes to the caller: the row itself for a chunk of its own, otherwise the
    // builder.
    chunk->holders = 1;
    chunk->capacity = slots;
    return chunk;
}

void release(RowSnapshot::Chunk* chunk) noexcept
{
    if (chunk != nullptr && --chunk->holders == 0) {
        // Placement new made the header in raw memory, so it is destroyed and freed in two steps.
        chunk->~Chunk();
        ::operator delete(static_cast<void*>(chunk));
    }
}

} // namespace

RowSnapshot::~RowSnapshot()
{
    release(m_chunk);
}

RowSnapshot::RowSnapshot(RowSnapshot&& other) noexcept
    : m_slots(std::exchange(other.m_slots, nullptr))
    , m_chunk(std::exchange(other.m_chunk, nullptr))
    , m_columns(std::exchange(other.m_columns, 0))
{
}

RowSnapshot& RowSnapshot::operator=(RowSnapshot&& other) noexcept
{
    // On self-assignment, release could free the very block the row goes on using.
    if (this != &other) {
        release(m_chunk);
        m_slots = std::exchange(other.m_slots, nullptr);
        m_chunk = std::exchange(other.m_chunk, nullptr);
        m_columns = std::exchange(other.m_columns, 0);
    }
    return *this;
}

RowSnapshot::RowSnapshot(const std::vector<Value>& values)
{
    RowSnapshotBuilder builder;
    builder.start(values.size());
    for (const auto& v : values) {
        builder.add(v);
    }
    *this = builder.finish_alone();
}

// The column is not checked and must be below size(). A text comes back as a copy that outlives
// the row.
Value RowSnapshot::value(std::size_t column) const
{
    const Slot& slot = m_slots[column];
    switch (slot.kind) {
    case Kind::Integer:
        return slot.word;
    case Kind::Real:
        return std::bit_cast<double>(slot.word);
    case Kind::Text:
        return std::string(text(slot));
    case Kind::Null:
        break;
    }
    return {};
}

std::vector<Value> RowSnapshot::values() const
{
    std::vector<Value> out;
    out.reserve(m_columns);
    for (std::size_t i = 0; i < m_columns; ++i) {
        out.push_back(value(i));
    }
    return out;
}

bool RowSnapshot::matches(const ColumnInfo& info, const void* record, std::size_t column) const
{
    const Slot& slot = m_slots[column];
    // A null slot, or a field without equals_text, takes the general comparison below.
    if (slot.kind == Kind::Text && info.equals_text != nullptr) {
        return info.equals_text(record, text(slot));
    }
    return info.equals(record, value(column));
}

void RowSnapshot::set(std::size_t column, const Value& value)
{
    std::vector<Value> all = values();
    // A column out of range throws here, before the row has changed.
    all.at(column) = value;
    *this = RowSnapshot(all);
}

void RowSnapshot::clear() noexcept
{
    release(m_chunk);
    m_chunk = nullptr;
    m_slots = nullptr;
    m_columns = 0;
}

RowSnapshotBuilder::~RowSnapshotBuilder()
{
    release(m_chunk);
}

RowSnapshotBuilder::RowSnapshotBuilder(RowSnapshotBuilder&& other) noexcept
    : m_slots(std::move(other.m_slots))
    , m_text(std::move(other.m_text))
    , m_chunk(std::exchange(other.m_chunk, nullptr))
{
}

void RowSnapshotBuilder::start(std::size_t columns)
{
    // Clearing keeps the capacity, and m_chunk is left alone so the next row continues in the same
    // chunk.
    m_slots.clear();
    m_slots.reserve(columns);
    m_text.clear();
}

void RowSnapshotBuilder::add(const Value& value)
{
    // A new slot is Null, which is what remains when none of the branches matches.
    RowSnapshot::Slot slot;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        slot.kind = RowSnapshot::Kind::Integer;
        slot.word = *i;
    } else if (const auto* d = std::get_if<double>(&value)) {
        slot.kind = RowSnapshot::Kind::Real;
        slot.word = std::bit_cast<std::int64_t>(*d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        add_text(*s);
        return;
    }
    m_slots.push_back(slot);
}

void RowSnapshotBuilder::add_text(std::string_view text)
{
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw ValueError("Un valor de texto es demasiado largo para guardarse");
    }
    RowSnapshot::Slot slot;
    slot.kind = RowSnapshot::Kind::Text;
    slot.size = static_cast<std::uint32_t>(text.size());
    // An offset stays right when m_text reallocates and when its bytes move to the block: "abc"
    // then "de" get 0 and 3.
    slot.word = static_cast<std::int64_t>(m_text.size());
    m_text.append(text);
    m_slots.push_back(slot);
}

void RowSnapshotBuilder::add_from(const RowSnapshot& row, std::size_t column)
{
    const RowSnapshot::Slot& slot = row.m_slots[column];
    // A text slot's offset counts within its own row's block, so the text is added anew; other
    // slots hold their whole value and are copied.
    if (slot.kind == RowSnapshot::Kind::Text) {
        add_text(row.text(slot));
        return;
    }
    m_slots.push_back(slot);
}

RowSnapshot RowSnapshotBuilder::finish()
{
    return cut(true);
}

RowSnapshot RowSnapshotBuilder::finish_alone()
{
    return cut(false);
}

RowSnapshot RowSnapshotBuilder::cut(bool shared)
{
    using Slot = RowSnapshot::Slot;
    RowSnapshot out;
    if (m_slots.empty()) {
        return out;
    }
    // Text bytes are rounded up to whole slots, which keeps the next row's slots aligned. With
    // 16-byte slots, 3 columns and 20 bytes of text need 3 + 2 = 5.
    const std::size_t needed = m_slots.size() + (m_text.size() + sizeof(Slot) - 1) / sizeof(Slot);
    RowSnapshot::Chunk* chunk = nullptr;
    // A row too big for a standard chunk gets its own, and the builder's current chunk stays open
    // for later rows.
    if (!shared || needed > CHUNK_SLOTS) {
        chunk = new_chunk(needed, sizeof(Slot)); // held by the row alone
    } else {
        // With 4090 of 4096 slots used, a row of 6 still fits, while one of 7 starts a new chunk.
        if (m_chunk == nullptr || m_chunk->capacity - m_chunk->used < needed) {
            release(m_chunk);
            m_chunk = new_chunk(CHUNK_SLOTS, sizeof(Slot));
        }
        chunk = m_chunk;
        ++chunk->holders;
    }
    Slot* block = chunk->slots() + chunk->used;
    chunk->used += needed;
    std::memcpy(static_cast<void*>(block), m_slots.data(), m_slots.size() * sizeof(Slot));
    if (!m_text.empty()) {
        // The texts must follow the last slot directly, because RowSnapshot::text looks for them
        // at m_slots + m_columns.
        std::memcpy(static_cast<void*>(block + m_slots.size()), m_text.data(), m_text.size());
    }
    out.m_slots = block;
    out.m_chunk = chunk;
    out.m_columns = static_cast<std::uint32_t>(m_slots.size());
    return out;
}

} // namespace qor::persistence
