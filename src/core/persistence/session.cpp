/*
 * Lends SQLite connections from a small pool, keeps the flush listeners, and runs the transaction
 * side of a unit of work: commit, rollback, close and nested savepoints. A session takes a
 * connection on first use and gives it back in close. Changes made in memory are undone in two
 * steps: restore_levels puts each entry's snapshot and state back from the undo levels, then
 * revert_unflushed copies snapshots into the objects, so that order matters. Undo level 0 belongs
 * to the transaction, and the savepoint at position i of m_savepoints owns level i + 1. Tracking
 * entries live in blocks of a per-session pool that has to outlive them.
 */
#include "core/persistence/session.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/persistence/session_internal.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"

namespace qor::persistence {

namespace {

// Limits only the connections kept idle, not how many are lent at once; one released beyond this
// number is closed.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;
// Ends a commit whose listeners keep adding changes after each flush.
constexpr int MAX_COMMIT_FLUSHES = 100;

bool key_file_missing() noexcept
{
    try {
        return !std::filesystem::exists(platform::default_key_file());
    } catch (...) {
        return false; // no key store at all: the protector itself reports that
    }
}

} // namespace

void throw_unknown_relation()
{
    throw ValueError("La colección no pertenece a la clase consultada");
}

void throw_multiple_rows()
{
    throw DatabaseError("Multiple rows were found when one or none was required");
}

Value to_value(DateTime v)
{
    return format_stored(v);
}

// ---- Engine --------------------------------------------------------------------------------------

Engine::Engine(std::string path, std::shared_ptr<platform::SecretProtector> protector)
    : m_path(std::move(path))
    , m_protector(std::move(protector))
{
}

Engine::~Engine() = default;

std::unique_ptr<Connection> Engine::acquire()
{
    {
        // The lock covers only the pool, so opening a new connection below does not hold up other
        // threads. The connection returned last is lent first.
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            auto c = std::move(m_idle.back());
            m_idle.pop_back();
            return c;
        }
    }
    return std::make_unique<Connection>(m_path);
}

void Engine::release(std::unique_ptr<Connection> connection) noexcept
{
    // A session that ran no statement has no connection to give back.
    if (!connection) {
        return;
    }
    // Done before taking the lock, and before pooling, so that the next borrower cannot inherit an
    // open transaction.
    if (connection->in_transaction()) {
        try {
            connection->exec("ROLLBACK");
        } catch (...) {
            return; // a connection that cannot roll back is closed, not reused
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < MAX_IDLE_CONNECTIONS) {
        m_idle.push_back(std::move(connection));
    }
}

platform::SecretProtector& Engine::protector()
{
    std::lock_guard lock(m_mutex);
    if (!m_protector) {
        // Noted before the default protector is made, so that nothing its construction does to the
        // key file can change the answer. The protector is set once and not replaced, which keeps
        // the returned reference valid after the lock is gone.
        m_key_was_missing = key_file_missing();
        m_default_protector = true;
        m_protector = platform::default_secret_protector();
    }
    return *m_protector;
}

bool Engine::protection_key_missing()
{
    std::lock_guard lock(m_mutex);
    // With a protector given at construction m_default_protector stays false, and so does the
    // answer. With none made yet, the file is looked up now.
    if (m_protector) {
        return m_default_protector && m_key_was_missing;
    }
    return key_file_missing();
}

bool Engine::first_unreadable(std::string_view table, std::string_view record)
{
    std::string key(table);
    // The separator keeps pairs such as "ab" + "c" and "a" + "bc" from giving the same key.
    key += '\x1f';
    key += record;
    std::lock_guard lock(m_mutex);
    // insert reports true only when the key was not there yet, so test and mark are one step under
    // the lock. Keys stay for the life of the engine.
    return m_unreadable.insert(std::move(key)).second;
}

// ---- events --------------------------------------------------------------------------------------

ListenerId SessionEvents::add_before_flush(FlushListener listener)
{
    std::lock_guard lock(m_mutex);
    // Both lists draw from one counter, so an id names at most one listener and remove needs
    // nothing else to find it.
    const ListenerId id = m_next++;
    m_before.emplace_back(id, std::move(listener));
    return id;
}

ListenerId SessionEvents::add_after_flush_postexec(FlushListener listener, TrackedFields fields)
{
    std::lock_guard lock(m_mutex);
    const ListenerId id = m_next++;
    m_after.emplace_back(id, std::move(listener));
    if (fields == TrackedFields::MayChange) {
        m_changing_fields.push_back(id);
    }
    return id;
}

bool SessionEvents::remove(ListenerId id)
{
    std::lock_guard lock(m_mutex);
    // Must go together with the listener, or after_flush_postexec would go on reporting that
    // fields may change. It does nothing for an id of the other list.
    std::erase(m_changing_fields, id);
    for (auto* list : { &m_before, &m_after }) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->first == id) {
                list->erase(it);
                return true;
            }
        }
    }
    return false;
}

// Returns copies, so that listeners can run without the mutex held: one that adds or removes a
// listener would otherwise block on it. Such a change does not affect a list already handed out.
std::vector<FlushListener> SessionEvents::before_flush() const
{
    std::lock_guard lock(m_mutex);
    std::vector<FlushListener> out;
    for (const auto& [id, l] : m_before) {
        out.push_back(l);
    }
    return out;
}

SessionEvents::AfterFlush SessionEvents::after_flush_postexec() const
{
    std::lock_guard lock(m_mutex);
    AfterFlush out;
    for (const auto& [id, l] : m_after) {
        out.listeners.push_back(l);
    }
    // Read under the same lock as the list, so the flag always describes exactly the listeners
    // returned with it.
    out.fields_may_change = !m_changing_fields.empty();
    return out;
}

SessionFactory::SessionFactory(std::shared_ptr<Engine> engine)
    : m_engine(std::move(engine))
    , m_events(std::make_shared<SessionEvents>())
{
}

Session SessionFactory::operator()() const
{
    // Sessions share the registry rather than copy it, so a listener added later is also visible
    // to sessions that already exist.
    return Session(m_engine, m_events);
}

ListenerId SessionFactory::listen_before_flush(FlushListener listener)
{
    return m_events->add_before_flush(std::move(listener));
}

ListenerId SessionFactory::listen_after_flush_postexec(FlushListener listener, TrackedFields fields)
{
    return m_events->add_after_flush_postexec(std::move(listener), fields);
}

bool SessionFactory::remove_listener(ListenerId id)
{
    return m_events->remove(id);
}

// ---- session -------------------------------------------------------------------------------------

/// Storage for the session's tracking entries: blocks of one size handed out again once freed, so that
/// tracking a long list costs no allocation per row and letting go of it no free per row.
class Session::EntryPool
{
public:
    EntryPool() = default;
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    /// A block of `size` bytes; nullptr when the pool serves blocks of another size.
    [[nodiscard]] void* take(std::size_t size)
    {
        // The first request fixes the block size, rounded up so that neighbouring blocks stay
        // aligned. With an ALIGN of 16, a first request of 200 bytes gives blocks of 208, and
        // later requests of 193 to 208 bytes are served too.
        if (m_size == 0) {
            m_size = (size + ALIGN - 1) / ALIGN * ALIGN;
        }
        if ((size + ALIGN - 1) / ALIGN * ALIGN != m_size) {
            return nullptr;
        }
        if (m_free != nullptr) {
            Free* block = m_free;
            unpoison(block, m_size);
            m_free = block->next;
            return block;
        }
        if (m_left == 0) {
            // Chunks hold 64, 128, 256 blocks and so on; after ten doublings they reach 65536 and
            // stay there.
            const std::size_t count = m_chunks.empty() ? 64 : std::min<std::size_t>(m_chunk_blocks * 2, 65536);
            // Allocated before any counter changes: if this throws, m_left is still 0 and the next
            // call simply tries again.
            m_chunks.push_back(std::make_unique_for_overwrite<std::byte[]>(count * m_size));
            m_chunk_blocks = count;
            m_next = m_chunks.back().get();
            m_left = count;
        }
        void* block = m_next;
        m_next += m_size;
        --m_left;
        return block;
    }
    /// Takes back a block from `take` of `size` bytes; false when it did not come from here.
    bool give(void* block, std::size_t size) noexcept
    {
        // Size alone decides. That is enough because take serves every request that rounds to
        // m_size, so a block of that size can only have come from the pool.
        if (m_size == 0 || (size + ALIGN - 1) / ALIGN * ALIGN != m_size) {
            return false;
        }
        // The link is written into the freed block itself, so the free list needs no memory of its
        // own. Chunks are not returned to the heap until the pool is destroyed.
        auto* free = ::new (block) Free;
        free->next = m_free;
        m_free = free;
        // A freed entry stays unreadable to the address sanitizer until it is handed out again.
        poison(block, m_size);
        return true;
    }

private:
    static constexpr std::size_t ALIGN = alignof(std::max_align_t);
#if defined(__SANITIZE_ADDRESS__)
    static void poison(void* block, std::size_t size) noexcept
    {
        // The link to the next free block stays readable: only the pool reads it.
        __asan_poison_memory_region(static_cast<std::byte*>(block) + sizeof(Free), size - sizeof(Free));
    }
    static void unpoison(void* block, std::size_t size) noexcept
    {
        __asan_unpoison_memory_region(block, size);
    }
#else
    static void poison(void* /*block*/, std::size_t /*size*/) noexcept
    {
    }
    static void unpoison(void* /*block*/, std::size_t /*size*/) noexcept
    {
    }
#endif
    struct Free
    {
        Free* next = nullptr;
    };
    // 0 until the first request.
    std::size_t m_size = 0;
    std::vector<std::unique_ptr<std::byte[]>> m_chunks;
    std::size_t m_chunk_blocks = 0;
    // The first unused block of the newest chunk; m_left counts the unused blocks from here on.
    std::byte* m_next = nullptr;
    std::size_t m_left = 0;
    Free* m_free = nullptr;
};

namespace {

/// Allocates from a session's entry pool; the pool outlives every entry (the session declares it before
/// everything that holds one).
template <class T, class Pool> class PoolAllocator
{
public:
    using value_type = T;
    explicit PoolAllocator(Pool* pool) noexcept
        : m_pool(pool)
    {
    }
    // std::allocate_shared rebinds the allocator to its own type, which holds the reference counts
    // and the object together. That combined size is what the pool gets to see.
    template <class U>
    PoolAllocator(const PoolAllocator<U, Pool>& other) noexcept // NOLINT(google-explicit-constructor)
        : m_pool(other.pool())
    {
    }
    [[nodiscard]] T* allocate(std::size_t n)
    {
        // Chunks are aligned for std::max_align_t and no more.
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (n == 1) {
            if (void* block = m_pool->take(sizeof(T)); block != nullptr) {
                return static_cast<T*>(block);
            }
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        // Mirrors allocate: arrays, and sizes the pool refuses, came from std::allocator and go
        // back there.
        if (n != 1 || !m_pool->give(p, sizeof(T))) {
            std::allocator<T>().deallocate(p, n);
        }
    }
    [[nodiscard]] Pool* pool() const noexcept
    {
        return m_pool;
    }
    template <class U> friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, Pool>& b) noexcept
    {
        return a.m_pool == b.pool();
    }

private:
    Pool* m_pool;
};

} // namespace

Session::Session(std::shared_ptr<Engine> engine, std::shared_ptr<SessionEvents> events)
    : m_engine(std::move(engine))
    , m_events(std::move(events))
    , m_entry_pool(std::make_unique<EntryPool>())
{
}

// Defaulted here because the header only declares EntryPool. A Savepoint keeps the address of its
// session, so a session must not be moved while one is open.
Session::Session(Session&&) noexcept = default;

Session::~Session()
{
    try {
        close();
    } catch (...) {
        // Closing only rolls back; a failure leaves nothing committed.
    }
}

Connection& Session::connection()
{
    if (!m_connection) {
        m_connection = m_engine->acquire();
    }
    return *m_connection;
}

std::shared_ptr<Session::Tracked> Session::new_entry()
{
    if (!m_entry_pool) {
        m_entry_pool = std::make_unique<EntryPool>(); // a session moved from and used again
    }
    // Entry and reference counts share one block, and the counts keep a raw pointer to the pool:
    // the last reference has to go before the pool does.
    return std::allocate_shared<Tracked>(PoolAllocator<Tracked, EntryPool>(m_entry_pool.get()));
}

void Session::commit()
{
    // Reached when a listener calls commit from inside a flush.
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    check_writable();
    bool pending = has_pending();
    for (int i = 0; pending; ++i) {
        // Flushes run for i = 0 to 99; if something is still pending at i = 100, the whole
        // transaction is undone.
        if (i >= MAX_COMMIT_FLUSHES) {
            rollback();
            throw RuntimeError("Los cambios de la sesión no terminan de escribirse");
        }
        flush_pending();
        // A flush leaves nothing pending unless a listener added to it afterwards.
        switch (m_after_flush) {
        case AfterFlushRan::None:
            pending = false;
            break;
        case AfterFlushRan::LeftFieldsAlone:
            // These listeners leave only marks, so the costly comparison of field values is
            // skipped.
            pending = has_marked_pending();
            break;
        case AfterFlushRan::MayHaveChangedFields:
            pending = has_pending();
            break;
        }
    }
    // Without a write there is no transaction open, and COMMIT would fail.
    if (m_in_transaction) {
        try {
            static_cast<void>(connection().execute("COMMIT"));
        } catch (...) {
            // Brings the records in memory back in line with a database that kept nothing.
            rollback();
            throw;
        }
    }
    m_in_transaction = false;
    // Committed changes can no longer be undone. Emptying m_savepoints also makes any Savepoint
    // still in scope inactive, so its destructor does nothing.
    m_undo.clear();
    m_savepoints.clear();
}

// Undoes the levels from from_level upwards, newest entry first, so that a record written several
// times ends with its oldest values: for A to B to C the entries hold A, then B, and applying B
// before A leaves A. Only entries and snapshots change here, not the fields of the objects.
void Session::restore_levels(std::size_t from_level)
{
    while (m_undo.size() > from_level) {
        auto level = std::move(m_undo.back());
        m_undo.pop_back();
        for (auto it = level.rbegin(); it != level.rend(); ++it) {
            Tracked& t = *it->tracked;
            if (t.dropped) {
                continue;
            }
            // The index key views the text of t.identity, so it has to go before that text is
            // cleared below.
            if (!t.identity.empty()) {
                m_identity.erase(t.identity, &t);
            }
            t.state = it->state;
            if (!it->columns.empty()) {
                std::vector<Value> values = t.snapshot.values();
                for (auto& [index, value] : it->columns) {
                    values.at(index) = std::move(value);
                }
                t.snapshot = RowSnapshot(values);
            }
            if (it->members) {
                t.members = std::move(*it->members);
            }
            // The record was new before the flush being undone, so it has no row any more;
            // revert_unflushed then drops it.
            if (t.state == State::Pending) {
                t.snapshot.clear();
                t.identity.clear();
            }
            // Tracks the record again in case the undone flush had let go of it, as with a
            // deletion.
            m_tracked[t.object.get()] = it->tracked;
            if (t.state != State::Pending && !t.identity.empty()) {
                index_identity(t);
            }
        }
    }
}

void Session::revert_unflushed()
{
    // Walks a copy that also keeps the entries alive, so that forgetting records cannot disturb
    // the loop.
    std::vector<std::shared_ptr<Tracked>> all;
    for (const auto& [p, t] : m_tracked) {
        all.push_back(t);
    }
    for (const auto& tp : all) {
        Tracked& t = *tp;
        if (t.state == State::Pending) {
            forget(t);
            continue;
        }
        // This also takes back a mark for deletion that was not yet written.
        t.state = State::Persistent;
        t.touched = false;
        const TableInfo& table = *t.table;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            // Assigns only the fields that differ from the snapshot, which must already hold the
            // values to return to.
            if (!t.snapshot.matches(table.columns[i], t.object.get(), i)) {
                table.columns[i].set(t.object.get(), t.snapshot.value(i));
            }
        }
        for (std::size_t i = 0; i < table.relations.size(); ++i) {
            table.relations[i].set_members(t.object.get(), t.members_of(i));
        }
    }
}

void Session::rollback()
{
    if (m_in_transaction && m_connection) {
        try {
            m_connection->exec("ROLLBACK");
        } catch (...) {
            // SQLite may already have rolled back after the failure (a full disk, an interrupt).
        }
    }
    // The flags are cleared even when the statement failed. Resetting m_transaction_lost is what
    // lets the session write again.
    m_in_transaction = false;
    m_transaction_lost = false;
    m_lost_reason.clear();
    restore_levels(0);
    revert_unflushed();
    m_savepoints.clear();
}

void Session::close()
{
    if (!m_engine) {
        return; // moved from
    }
    // Closing detaches every record as it is (values are not reverted) and rolls back the database side.
    if (m_in_transaction && m_connection) {
        try {
            m_connection->exec("ROLLBACK");
        } catch (...) {
            // Releasing the connection rolls back as well.
        }
    }
    m_in_transaction = false;
    m_transaction_lost = false;
    m_lost_reason.clear();
    m_undo.clear();
    m_savepoints.clear();
    m_engine->release(std::move(m_connection));
    // These statements were prepared on the connection just given back; the next one needs its
    // own.
    m_insert_statements.clear();
    m_update_statements.clear();
    m_legacy.clear();
    // Cleared while the entries still exist, since its keys view their identity texts.
    m_identity.clear();
    // Records go in the order they were first held: the allocator takes back memory in the order it
    // handed it out several times faster than in the map's scattered order.
    std::vector<std::shared_ptr<Tracked>> doomed;
    doomed.reserve(m_tracked.size());
    for (auto& [p, t] : m_tracked) {
        doomed.push_back(std::move(t));
    }
    m_tracked.clear();
    std::sort(doomed.begin(), doomed.end(), [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
    doomed.clear();
}

Savepoint Session::begin_nested()
{
    // Earlier changes are written outside the savepoint, so rolling it back does not take them
    // along.
    flush();
    // Outside a transaction SQLite would let SAVEPOINT open one itself, and releasing it would
    // then commit.
    ensure_write_transaction();
    // Ids are not reused within a session, so an ended Savepoint cannot match a later one.
    const std::uint64_t id = m_next_savepoint++;
    try {
        connection().exec("SAVEPOINT sp_" + std::to_string(id));
    } catch (...) {
        transaction_lost();
        throw;
    }
    m_savepoints.push_back(id);
    // Pushed together with the id, after the statement succeeded, to keep both stacks in step.
    m_undo.emplace_back();
    return Savepoint(*this, id);
}

void Session::nested(const std::function<void()>& work)
{
    Savepoint savepoint = begin_nested();
    try {
        work();
    } catch (...) {
        savepoint.rollback();
        throw;
    }
    savepoint.commit();
}

bool Session::savepoint_active(std::uint64_t id) const noexcept
{
    return std::find(m_savepoints.begin(), m_savepoints.end(), id) != m_savepoints.end();
}

void Session::release_savepoint(std::uint64_t id)
{
    auto it = std::find(m_savepoints.begin(), m_savepoints.end(), id);
    if (it == m_savepoints.end()) {
        return;
    }
    const auto position = static_cast<std::size_t>(it - m_savepoints.begin());
    try {
        connection().exec("RELEASE sp_" + std::to_string(id));
    } catch (...) {
        transaction_lost();
        throw;
    }
    // Inner savepoints released with it; their undo entries move to the enclosing level.
    const std::size_t level = position + 1;
    // Keeps the entries, since an outer rollback must still undo this work. With savepoints 1, 2,
    // 3 and four undo levels, releasing 2 (position 1) merges level 3 into 2 and then 2 into 1,
    // leaving two levels and savepoint 1. Appending keeps the entries in the order they were made.
    while (m_undo.size() > level) {
        auto inner = std::move(m_undo.back());
        m_undo.pop_back();
        for (auto& u : inner) {
            m_undo.back().push_back(std::move(u));
        }
    }
    m_savepoints.resize(position);
}

void Session::rollback_savepoint(std::uint64_t id)
{
    auto it = std::find(m_savepoints.begin(), m_savepoints.end(), id);
    if (it == m_savepoints.end()) {
        return;
    }
    const auto position = static_cast<std::size_t>(it - m_savepoints.begin());
    const std::string name = "sp_" + std::to_string(id);
    try {
        connection().exec("ROLLBACK TO " + name);
        // ROLLBACK TO undoes the work but leaves the savepoint open, so it is released as well.
        connection().exec("RELEASE " + name);
    } catch (...) {
        transaction_lost();
        throw;
    }
    restore_levels(position + 1);
    // begin_nested flushed first, so whatever is unflushed now was changed inside the savepoint.
    revert_unflushed();
    m_savepoints.resize(position);
}

std::vector<std::vector<Value>> Session::execute(const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = connection().cached(sql);
    // SQLite itself says whether the statement writes; plain reads do not open a transaction.
    if (!stmt.readonly()) {
        ensure_write_transaction();
    }
    std::vector<std::vector<Value>> rows;
    try {
        stmt.bind_all(params);
        while (stmt.step()) {
            std::vector<Value> row;
            for (int i = 0; i < stmt.column_count(); ++i) {
                row.push_back(stmt.column(i));
            }
            rows.push_back(std::move(row));
        }
    } catch (...) {
        // The statement is cached, so it must be reset on failure too before anyone can use it
        // again.
        stmt.reset();
        transaction_lost();
        throw;
    }
    stmt.reset();
    return rows;
}

std::optional<Value> Session::scalar(const std::string& sql, const std::vector<Value>& params)
{
    // All rows are fetched although one value is used, so a query that can match many should limit
    // itself. A NULL in that column gives an empty Value, not nullopt.
    auto rows = execute(sql, params);
    if (rows.empty() || rows.front().empty()) {
        return std::nullopt;
    }
    return rows.front().front();
}

// ---- savepoint -----------------------------------------------------------------------------------

Savepoint::~Savepoint()
{
    // The session is null after a move, and the savepoint is inactive once committed, rolled back
    // or ended with its transaction.
    if (m_session != nullptr && m_session->savepoint_active(m_id)) {
        try {
            m_session->rollback_savepoint(m_id);
        } catch (...) {
            // Leaving the scope by an error: the caller already has the error that matters.
        }
    }
}

void Savepoint::commit()
{
    if (m_session == nullptr || !m_session->savepoint_active(m_id)) {
        return;
    }
    // Flushed while the savepoint is still open, so these writes belong to it. If the flush
    // throws, the release is skipped and the destructor rolls back whatever is still active.
    m_session->flush();
    m_session->release_savepoint(m_id);
}

void Savepoint::rollback()
{
    if (m_session != nullptr) {
        // Does nothing when the savepoint has already ended, so calling it twice is harmless.
        m_session->rollback_savepoint(m_id);
    }
}

} // namespace qor::persistence
