#include "core/persistence/session.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/app/logging_config.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

namespace {

constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;
constexpr int MAX_COMMIT_FLUSHES = 100;
constexpr int MAX_CASCADE_ROUNDS = 1000;

constexpr const char* MSG_TRANSACTION_LOST =
    "La base de datos deshizo la transacción de esta sesión por un error; deshaz los cambios (rollback) antes de "
    "seguir";
constexpr std::string_view LINK_OPEN_PREFIX = "Windows no pudo abrir el vínculo: ";

bool key_file_missing() noexcept
{
    try {
        return !std::filesystem::exists(platform::default_key_file());
    } catch (...) {
        return false; // no key store at all: the protector itself reports that
    }
}

// A stored revision that the before-update rule cannot read as an integer (only raw SQL writes one).
bool unreadable_revision(const Value& stored)
{
    if (const auto* s = std::get_if<std::string>(&stored)) {
        return !s->empty() && !text::parse_int(*s).has_value();
    }
    if (const auto* d = std::get_if<double>(&stored)) {
        return !std::isfinite(*d);
    }
    return false;
}

// Why a protected value did not open, in words about the value itself: the protector's own text speaks
// of the phone link it was first written for.
std::string open_failure_reason(const std::exception& e)
{
    std::string reason = e.what();
    if (const auto* error = dynamic_cast<const Error*>(&e); error != nullptr && !error->cause().empty()) {
        reason = error->cause();
    }
    if (reason.rfind(LINK_OPEN_PREFIX, 0) == 0) {
        reason.erase(0, LINK_OPEN_PREFIX.size());
    }
    return reason;
}

// The current time in snapshot form (microseconds): assigning it to a date-time field needs no parsing.
Value now_value()
{
    return static_cast<std::int64_t>(qor::utc_now().time_since_epoch().count());
}

std::string sql_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

std::string select_list(const TableInfo& table)
{
    std::string out;
    for (const auto& c : table.columns) {
        if (!out.empty()) {
            out += ", ";
        }
        out += sql_name(c.column);
    }
    return out;
}

std::string key_text(const Value& key)
{
    if (const auto* i = std::get_if<std::int64_t>(&key)) {
        return std::to_string(*i);
    }
    if (const auto* s = std::get_if<std::string>(&key)) {
        return *s;
    }
    if (const auto* d = std::get_if<double>(&key)) {
        return std::to_string(*d);
    }
    return {};
}

bool same_members(const std::vector<std::shared_ptr<void>>& a, const std::vector<std::shared_ptr<void>>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool contains_member(const std::vector<std::shared_ptr<void>>& list, const std::shared_ptr<void>& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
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
    if (!connection) {
        return;
    }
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
        m_key_was_missing = key_file_missing();
        m_default_protector = true;
        m_protector = platform::default_secret_protector();
    }
    return *m_protector;
}

bool Engine::protection_key_missing()
{
    std::lock_guard lock(m_mutex);
    if (m_protector) {
        return m_default_protector && m_key_was_missing;
    }
    return key_file_missing();
}

bool Engine::first_unreadable(std::string_view table, std::string_view record)
{
    std::string key(table);
    key += '\x1f';
    key += record;
    std::lock_guard lock(m_mutex);
    return m_unreadable.insert(std::move(key)).second;
}

// ---- conditions ----------------------------------------------------------------------------------

Condition operator&&(Condition a, Condition b)
{
    Condition c;
    c.kind = Condition::Kind::And;
    c.children.push_back(std::move(a));
    c.children.push_back(std::move(b));
    return c;
}

Condition operator||(Condition a, Condition b)
{
    Condition c;
    c.kind = Condition::Kind::Or;
    c.children.push_back(std::move(a));
    c.children.push_back(std::move(b));
    return c;
}

Condition operator!(Condition a)
{
    Condition c;
    c.kind = Condition::Kind::Not;
    c.children.push_back(std::move(a));
    return c;
}

Condition Column::compare(std::string op, Value value) const
{
    Condition c;
    if (persistence::is_null(value) && (op == "=" || op == "!=")) {
        c.kind = op == "=" ? Condition::Kind::IsNull : Condition::Kind::IsNotNull;
        c.attribute = m_attribute;
        return c;
    }
    c.kind = Condition::Kind::Compare;
    c.attribute = m_attribute;
    c.op = std::move(op);
    c.values.push_back(std::move(value));
    return c;
}

Condition Column::is_null() const
{
    Condition c;
    c.kind = Condition::Kind::IsNull;
    c.attribute = m_attribute;
    return c;
}

Condition Column::is_not_null() const
{
    Condition c;
    c.kind = Condition::Kind::IsNotNull;
    c.attribute = m_attribute;
    return c;
}

Condition Column::in_values(std::vector<Value> values) const
{
    Condition c;
    c.kind = Condition::Kind::In;
    c.attribute = m_attribute;
    c.values = std::move(values);
    return c;
}

namespace {

void render(const TableInfo& table, const Condition& c, std::string& sql, std::vector<Value>& params)
{
    switch (c.kind) {
    case Condition::Kind::Compare:
        sql += sql_name(table.require(c.attribute).column) + " " + c.op + " ?";
        params.push_back(c.values.front());
        return;
    case Condition::Kind::IsNull:
        sql += sql_name(table.require(c.attribute).column) + " IS NULL";
        return;
    case Condition::Kind::IsNotNull:
        sql += sql_name(table.require(c.attribute).column) + " IS NOT NULL";
        return;
    case Condition::Kind::In:
        if (c.values.empty()) {
            sql += "0 = 1";
            return;
        }
        sql += sql_name(table.require(c.attribute).column) + " IN (";
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.push_back(c.values[i]);
        }
        sql += ")";
        return;
    case Condition::Kind::And:
    case Condition::Kind::Or: {
        const char* joiner = c.kind == Condition::Kind::And ? " AND " : " OR ";
        sql += "(";
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            if (i > 0) {
                sql += joiner;
            }
            render(table, c.children[i], sql, params);
        }
        sql += ")";
        return;
    }
    case Condition::Kind::Not:
        sql += "NOT (";
        render(table, c.children.front(), sql, params);
        sql += ")";
        return;
    }
}

} // namespace

// ---- events --------------------------------------------------------------------------------------

ListenerId SessionEvents::add_before_flush(FlushListener listener)
{
    std::lock_guard lock(m_mutex);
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

struct Session::Tracked
{
    const TableInfo* table = nullptr;
    std::shared_ptr<void> object;
    State state = State::Pending;
    RowSnapshot snapshot;
    /// The members of each owned collection as last loaded or flushed; empty until one has any, so a long
    /// list of records without collections costs no allocation for them.
    std::vector<std::vector<std::shared_ptr<void>>> members;
    bool touched = false;
    std::uint64_t sequence = 0;
    std::string identity;
    /// The session's write transaction in which the values were last read or written (0: before any).
    std::uint64_t transaction = 0;
    bool unreadable_revision = false;
    /// Let go of by `expunge_clean`: a rollback no longer restores it or takes it back.
    bool dropped = false;
    /// The column the last comparison found changed: asked first by the next one, so that a changed record
    /// is found changed again at its first comparison instead of after every column before it.
    mutable std::uint32_t changed_column = 0;

    [[nodiscard]] const std::vector<std::shared_ptr<void>>& members_of(std::size_t relation) const noexcept
    {
        static const std::vector<std::shared_ptr<void>> none;
        return relation < members.size() ? members[relation] : none;
    }
    [[nodiscard]] std::vector<std::shared_ptr<void>>& members_to_write(std::size_t relation)
    {
        if (members.size() <= relation) {
            members.resize(table->relations.size());
        }
        return members[relation];
    }
};

namespace {

/// Sets a read row's key field first, so that a value read after it can be reported with its record.
void assign_key(const TableInfo& table, void* object, const Statement& stmt)
{
    const ColumnInfo& key = table.key();
    const int index = static_cast<int>(table.primary_key);
    if (key.assign_text != nullptr && stmt.column_type_is_text(index)) {
        key.assign_text(object, stmt.column_view(index));
    } else {
        key.set(object, stmt.column(index));
    }
}

} // namespace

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
            const std::size_t count = m_chunks.empty() ? 64 : std::min<std::size_t>(m_chunk_blocks * 2, 65536);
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
        if (m_size == 0 || (size + ALIGN - 1) / ALIGN * ALIGN != m_size) {
            return false;
        }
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
    std::size_t m_size = 0;
    std::vector<std::unique_ptr<std::byte[]>> m_chunks;
    std::size_t m_chunk_blocks = 0;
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
    template <class U>
    PoolAllocator(const PoolAllocator<U, Pool>& other) noexcept // NOLINT(google-explicit-constructor)
        : m_pool(other.pool())
    {
    }
    [[nodiscard]] T* allocate(std::size_t n)
    {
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

/// What one flush changed of one record's bookkeeping, to be put back when its savepoint or the
/// transaction rolls back: the state it had, the snapshot values of the columns the flush wrote, and
/// the collection members when they changed. Entries are undone newest first.
struct Session::Undo
{
    std::shared_ptr<Tracked> tracked;
    State state = State::Pending;
    std::vector<std::pair<std::size_t, Value>> columns;
    std::optional<std::vector<std::vector<std::shared_ptr<void>>>> members;
};

Session::Session(std::shared_ptr<Engine> engine, std::shared_ptr<SessionEvents> events)
    : m_engine(std::move(engine))
    , m_events(std::move(events))
    , m_entry_pool(std::make_unique<EntryPool>())
{
}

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

std::string Session::identity(const TableInfo& table, const Value& key)
{
    std::string out;
    const auto* text = std::get_if<std::string>(&key);
    out.reserve(table.name.size() + 1 + (text != nullptr ? text->size() : 20));
    out += table.name;
    out += '\x1f';
    if (text != nullptr) {
        out += *text;
    } else {
        out += key_text(key);
    }
    return out;
}

Value Session::stored_form(const ColumnInfo& column, const Value& value)
{
    if (column.protected_at_rest) {
        if (const auto* s = std::get_if<std::string>(&value); s != nullptr && !s->empty()) {
            return platform::protect_text(m_engine->protector(), *s);
        }
    }
    return value;
}

Value Session::open_protected(const TableInfo& table, const ColumnInfo& column, void* object, Value stored)
{
    const auto* s = std::get_if<std::string>(&stored);
    if (s == nullptr || s->rfind(platform::PROTECTED_TEXT_PREFIX, 0) != 0) {
        return stored;
    }
    try {
        return platform::unprotect_text(m_engine->protector(), *s);
    } catch (const std::exception& e) {
        // One value that cannot be opened (key replaced, damaged text) must not hide the record: it loads
        // with the value marked unavailable, and the stored form stays until someone assigns a new one.
        std::string record;
        if (object != nullptr) {
            record = key_text(table.key().get(object));
            if (column.mark_unavailable != nullptr) {
                column.mark_unavailable(object);
            }
        }
        if (m_engine->first_unreadable(table.name, record)) {
            logging::get_logger(PERSISTENCE_LOGGER)
                .warning("No se pudo abrir la contraseña del equipo %s; queda como no disponible: %s",
                    record,
                    open_failure_reason(e));
        }
        return Value();
    }
}

void Session::read_row(Tracked& t, const Statement& stmt)
{
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    const std::size_t columns = table.columns.size();
    RowSnapshotBuilder& snapshot = m_snapshot;
    snapshot.start(columns);
    bool unreadable = false;
    // The key first: a protected value that cannot be opened is reported with its record.
    assign_key(table, object, stmt);
    for (std::size_t i = 0; i < columns; ++i) {
        const auto& c = table.columns[i];
        if (c.assign_text != nullptr && !c.protected_at_rest && stmt.column_type_is_text(static_cast<int>(i))) {
            // Text goes from SQLite's buffer into the field and into the snapshot, which is the field's text.
            const std::string_view text = stmt.column_view(static_cast<int>(i));
            if (i != table.primary_key) {
                c.assign_text(object, text); // the key's text is in place already
            }
            snapshot.add_text(text);
            continue;
        }
        if (c.type == ColumnType::DateTime && stmt.column_type_is_text(static_cast<int>(i))) {
            // Stored times are read straight into their snapshot form, without a copy of the text.
            if (const auto time = parse_stored(stmt.column_view(static_cast<int>(i)))) {
                snapshot.add(c.load(object, Value(std::int64_t { time->time_since_epoch().count() })));
                continue;
            }
        }
        Value raw = stmt.column(static_cast<int>(i));
        if (i == table.revision) {
            unreadable = unreadable_revision(raw);
        }
        if (c.protected_at_rest) {
            raw = open_protected(table, c, object, std::move(raw));
        }
        snapshot.add(c.load(object, std::move(raw)));
    }
    t.snapshot = snapshot.finish();
    t.unreadable_revision = unreadable;
    t.transaction = m_transaction_number;
}

bool Session::stale_for_transaction(const Tracked& t) const
{
    return m_in_transaction && t.transaction != m_transaction_number && t.state == State::Persistent && !is_dirty(t);
}

std::shared_ptr<Session::Tracked> Session::new_entry()
{
    if (!m_entry_pool) {
        m_entry_pool = std::make_unique<EntryPool>(); // a session moved from and used again
    }
    return std::allocate_shared<Tracked>(PoolAllocator<Tracked, EntryPool>(m_entry_pool.get()));
}

void Session::track_loaded(const std::shared_ptr<Tracked>& t, std::size_t hash)
{
    t->state = State::Persistent;
    t->sequence = ++m_sequence;
    m_tracked[t->object.get()] = t;
    if (!t->identity.empty()) {
        // The entry's key views the record's own identity text.
        m_identity.assign(t->identity, hash, t.get());
    }
}

void Session::index_identity(Tracked& t)
{
    // The entry's key views the record's own identity text, also when it replaces another record's.
    m_identity.assign(t.identity, &t);
}

std::vector<std::shared_ptr<void>> Session::load_rows(
    const TableInfo& table, const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = connection().cached(sql);
    std::vector<std::shared_ptr<void>> out;
    try {
        stmt.bind_all(params);
        std::string key;
        // The record a new row is read into, made before the row is known to be new: making it overlaps
        // the look-ups' memory reads, which in a long list are most of their cost. A held row leaves it for
        // the next one.
        std::shared_ptr<void> spare;
        while (stmt.step()) {
            // The key's text as SQLite gives it is what identity() makes of the key value.
            key.assign(table.name);
            key += '\x1f';
            key += stmt.column_view(static_cast<int>(table.primary_key));
            const std::size_t hash = IdentityIndex::hash(key);
            m_identity.prefetch(hash);
            if (!spare) {
                spare = table.make();
            }
            m_tracked.prefetch(spare.get());
            if (auto* found = static_cast<Tracked*>(m_identity.find(key, hash)); found != nullptr) {
                Tracked& held = *found;
                if (stale_for_transaction(held)) {
                    // Unchanged and read before this write transaction: take the row as it is now.
                    read_row(held, stmt);
                }
                out.push_back(held.object);
                continue;
            }
            auto t = new_entry();
            t->table = &table;
            t->object = std::move(spare);
            // Set before the row's texts are: closing frees memory fastest in the order it was handed out.
            t->identity = key;
            // Tracked only once read: a row that fails to read leaves nothing behind.
            read_row(*t, stmt);
            track_loaded(t, hash);
            out.push_back(t->object);
        }
    } catch (...) {
        stmt.reset();
        transaction_lost();
        throw;
    }
    stmt.reset();
    return out;
}

void Session::read_detached(const TableInfo& table,
    const std::string& sql,
    const std::vector<Value>& params,
    const std::function<void*()>& next)
{
    Statement& stmt = connection().cached(sql);
    try {
        stmt.bind_all(params);
        const std::size_t columns = table.columns.size();
        while (stmt.step()) {
            void* object = next();
            // The key first: a protected value that cannot be opened is reported with its record.
            assign_key(table, object, stmt);
            for (std::size_t i = 0; i < columns; ++i) {
                const auto& c = table.columns[i];
                if (c.assign_text != nullptr && !c.protected_at_rest && stmt.column_type_is_text(static_cast<int>(i))) {
                    c.assign_text(object, stmt.column_view(static_cast<int>(i)));
                    continue;
                }
                if (c.type == ColumnType::DateTime && stmt.column_type_is_text(static_cast<int>(i))) {
                    if (const auto time = parse_stored(stmt.column_view(static_cast<int>(i)))) {
                        static_cast<void>(c.load(object, Value(std::int64_t { time->time_since_epoch().count() })));
                        continue;
                    }
                }
                Value raw = stmt.column(static_cast<int>(i));
                if (c.protected_at_rest) {
                    raw = open_protected(table, c, object, std::move(raw));
                }
                static_cast<void>(c.load(object, std::move(raw)));
            }
        }
    } catch (...) {
        stmt.reset();
        transaction_lost();
        throw;
    }
    stmt.reset();
}

std::shared_ptr<void> Session::get_impl(const TableInfo& table, const Value& key)
{
    auto* held = static_cast<Tracked*>(m_identity.find(identity(table, key)));
    if (held != nullptr) {
        if (!stale_for_transaction(*held)) {
            return held->object;
        }
    }
    const std::string sql = "SELECT " + select_list(table) + " FROM " + sql_name(table.name) + " WHERE "
        + sql_name(table.key().column) + " = ?";
    auto rows = load_rows(table, sql, { key });
    if (rows.empty()) {
        if (held != nullptr) {
            forget(*held); // removed by another writer since this session read it
        }
        return nullptr;
    }
    return rows.front();
}

std::shared_ptr<void> Session::parent_impl(const TableInfo& owner, const TableInfo& child, const void* record)
{
    for (const auto& r : owner.relations) {
        if (&r.child_table() == &child) {
            const Value key = child.require(r.foreign_key).get(record);
            return is_null(key) ? nullptr : get_impl(owner, key);
        }
    }
    throw ValueError(child.name + " no pertenece a " + owner.name);
}

void Session::add_impl(const TableInfo& table, const std::shared_ptr<void>& object)
{
    if (!object) {
        throw ValueError("No se puede agregar un registro vacío a la sesión");
    }
    auto found = m_tracked.find(object.get());
    if (found != m_tracked.end()) {
        if (found->second->state == State::Deleted) {
            found->second->state = State::Persistent;
        }
        return;
    }
    auto t = new_entry();
    t->table = &table;
    t->object = object;
    t->state = State::Pending;
    t->sequence = ++m_sequence;
    for (const auto& r : table.relations) {
        r.set_loaded(object.get(), true);
    }
    m_tracked[object.get()] = std::move(t);
}

void Session::remove_impl(const void* object)
{
    auto found = m_tracked.find(object);
    if (found == m_tracked.end()) {
        throw ValueError("El registro no pertenece a esta sesión");
    }
    Tracked& t = *found->second;
    if (t.state == State::Pending) {
        forget(t);
    } else {
        t.state = State::Deleted;
    }
}

void Session::touch_impl(const void* object)
{
    auto found = m_tracked.find(object);
    if (found == m_tracked.end()) {
        throw ValueError("El registro no pertenece a esta sesión");
    }
    found->second->touched = true;
}

std::optional<RecordRef> Session::get_record(const TableInfo& table, const Value& key)
{
    auto object = get_impl(table, key);
    if (!object) {
        return std::nullopt;
    }
    return RecordRef(&table, std::move(object));
}

std::vector<RecordRef> Session::select(const TableInfo& table,
    const std::vector<Condition>& conditions,
    const std::vector<Order>& order,
    std::int64_t limit)
{
    QueryCore query(*this, table);
    for (const auto& c : conditions) {
        query.add_where(c);
    }
    for (const auto& o : order) {
        query.add_order(o);
    }
    if (limit > 0) {
        query.set_limit(limit);
    }
    std::vector<RecordRef> out;
    for (auto& object : query.fetch(std::nullopt)) {
        out.emplace_back(&table, std::move(object));
    }
    return out;
}

void Session::expunge_clean()
{
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    for (auto it = m_tracked.begin(); it != m_tracked.end();) {
        Tracked& t = *it->second;
        if (t.state != State::Persistent || is_dirty(t)) {
            ++it;
            continue;
        }
        t.dropped = true;
        if (!t.identity.empty()) {
            m_identity.erase(t.identity, &t);
        }
        it = m_tracked.erase(it); // may destroy t
    }
}

bool Session::contains(const void* object) const noexcept
{
    return m_tracked.count(object) != 0;
}

std::size_t Session::relation_index(const TableInfo& table, const void* parent, const void* member) const
{
    for (std::size_t i = 0; i < table.relations.size(); ++i) {
        if (table.relations[i].address(parent) == member) {
            return i;
        }
    }
    throw ValueError("La colección no pertenece a " + table.name);
}

void Session::load_relation(const TableInfo& table, void* parent, std::size_t index)
{
    const RelationInfo& r = table.relations[index];
    auto found = m_tracked.find(parent);
    if (found == m_tracked.end()) {
        throw ValueError("El registro no pertenece a esta sesión");
    }
    if (found->second->state == State::Pending) {
        r.set_loaded(parent, true);
        return;
    }
    Tracked& t = *found->second;
    const TableInfo& child = r.child_table();
    const std::string sql = "SELECT " + select_list(child) + " FROM " + sql_name(child.name) + " WHERE "
        + sql_name(child.require(r.foreign_key).column) + " = ? ORDER BY rowid";
    auto loaded = load_rows(child, sql, { t.snapshot.value(table.primary_key) });
    auto current = r.members(parent);
    auto merged = loaded;
    for (auto& m : current) {
        if (!contains_member(merged, m)) {
            merged.push_back(m);
        }
    }
    r.set_members(parent, merged);
    r.set_loaded(parent, true);
    t.members_to_write(index) = std::move(loaded);
}

void Session::load_relation_bulk(
    const TableInfo& table, const std::vector<std::shared_ptr<void>>& parents, std::size_t index)
{
    constexpr std::size_t CHUNK = 500; // well under SQLite's limit on bound parameters
    const RelationInfo& r = table.relations[index];
    const TableInfo& child = r.child_table();
    const ColumnInfo& fk = child.require(r.foreign_key);
    std::vector<Tracked*> targets;
    std::vector<Value> keys;
    for (const auto& parent : parents) {
        auto found = m_tracked.find(parent.get());
        if (found == m_tracked.end() || found->second->state == State::Pending || r.loaded(parent.get())) {
            continue;
        }
        targets.push_back(found->second.get());
        keys.push_back(found->second->snapshot.value(table.primary_key));
    }
    std::unordered_map<std::string, std::vector<std::shared_ptr<void>>> by_parent;
    for (std::size_t start = 0; start < keys.size(); start += CHUNK) {
        const std::size_t end = std::min(keys.size(), start + CHUNK);
        std::string marks;
        for (std::size_t i = start; i < end; ++i) {
            marks += i == start ? "?" : ", ?";
        }
        const std::string sql = "SELECT " + select_list(child) + " FROM " + sql_name(child.name) + " WHERE "
            + sql_name(fk.column) + " IN (" + marks + ") ORDER BY rowid";
        const std::vector<Value> chunk(
            keys.begin() + static_cast<std::ptrdiff_t>(start), keys.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& row : load_rows(child, sql, chunk)) {
            by_parent[key_text(fk.get(row.get()))].push_back(std::move(row));
        }
    }
    for (Tracked* t : targets) {
        auto& loaded = by_parent[key_text(t->snapshot.value(table.primary_key))];
        auto merged = loaded;
        for (auto& m : r.members(t->object.get())) {
            if (!contains_member(merged, m)) {
                merged.push_back(m);
            }
        }
        r.set_members(t->object.get(), merged);
        r.set_loaded(t->object.get(), true);
        t->members_to_write(index) = loaded;
    }
}

bool Session::values_changed(const Tracked& t) const
{
    const void* object = t.object.get();
    const auto& columns = t.table->columns;
    const std::size_t hint = t.changed_column;
    if (hint < columns.size() && !t.snapshot.matches(columns[hint], object, hint)) {
        return true;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != hint && !t.snapshot.matches(columns[i], object, i)) {
            t.changed_column = static_cast<std::uint32_t>(i);
            return true;
        }
    }
    return false;
}

bool Session::collection_changed(const Tracked& t) const
{
    const auto& relations = t.table->relations;
    for (std::size_t i = 0; i < relations.size(); ++i) {
        const auto& r = relations[i];
        if (!same_members(r.members(t.object.get()), t.members_of(i))) {
            return true;
        }
    }
    return false;
}

bool Session::is_dirty(const Tracked& t) const
{
    return t.state == State::Persistent && (t.touched || values_changed(t) || collection_changed(t));
}

std::vector<RecordRef> Session::tracked_in_order(const std::function<bool(const Tracked&)>& keep) const
{
    std::vector<const Tracked*> list;
    for (const auto& [p, t] : m_tracked) {
        if (keep(*t)) {
            list.push_back(t.get());
        }
    }
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    std::vector<RecordRef> out;
    for (const auto* t : list) {
        out.emplace_back(t->table, t->object);
    }
    return out;
}

std::vector<RecordRef> Session::new_records() const
{
    return tracked_in_order([](const Tracked& t) { return t.state == State::Pending; });
}

std::vector<RecordRef> Session::dirty() const
{
    return tracked_in_order([this](const Tracked& t) { return is_dirty(t); });
}

std::vector<RecordRef> Session::deleted() const
{
    return tracked_in_order([](const Tracked& t) { return t.state == State::Deleted; });
}

bool Session::has_marked_pending() const
{
    for (const auto& [p, t] : m_tracked) {
        if (t->state != State::Persistent || t->touched) {
            return true;
        }
    }
    return false;
}

bool Session::has_pending() const
{
    for (const auto& [p, t] : m_tracked) {
        if (t->state != State::Persistent || is_dirty(*t)) {
            return true;
        }
    }
    return false;
}

void Session::forget(Tracked& t)
{
    if (!t.identity.empty()) {
        m_identity.erase(t.identity, &t);
    }
    m_tracked.erase(t.object.get()); // may destroy t: nothing touches it afterwards
}

void Session::move_by_foreign_key(
    const RelationInfo& relation, const TableInfo& owner, const std::shared_ptr<void>& child)
{
    // The child's foreign key now names another owner: it joins that owner's collection when the session
    // holds it loaded, without making either owner changed (only the child's field was assigned).
    const ColumnInfo& fk = relation.child_table().require(relation.foreign_key);
    auto* found = static_cast<Tracked*>(m_identity.find(identity(owner, fk.get(child.get()))));
    if (found == nullptr || found->state == State::Deleted) {
        return;
    }
    Tracked& target = *found;
    for (std::size_t i = 0; i < owner.relations.size(); ++i) {
        const RelationInfo& r = owner.relations[i];
        if (&r.child_table() != &relation.child_table() || r.foreign_key != relation.foreign_key
            || !r.loaded(target.object.get())) {
            continue;
        }
        auto members = r.members(target.object.get());
        if (!contains_member(members, child)) {
            members.push_back(child);
            r.set_members(target.object.get(), members);
            target.members_to_write(i).push_back(child);
        }
    }
}

void Session::cascade()
{
    for (int round = 0;; ++round) {
        if (round >= MAX_CASCADE_ROUNDS) {
            throw RuntimeError("Las colecciones de la sesión no llegan a un estado estable");
        }
        bool changed = false;
        // Only owners that are being deleted or have (or had) members need any work.
        std::vector<std::shared_ptr<Tracked>> all;
        for (const auto& [p, t] : m_tracked) {
            const auto& relations = t->table->relations;
            bool candidate = !relations.empty() && t->state == State::Deleted;
            for (std::size_t i = 0; !candidate && i < relations.size(); ++i) {
                candidate = !t->members_of(i).empty() || !relations[i].members(t->object.get()).empty();
            }
            if (candidate) {
                all.push_back(t);
            }
        }
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->sequence < b->sequence; });
        // Children that some owner still holds: one taken out of a collection and put in another moved,
        // it is no orphan.
        std::unordered_set<const void*> held;
        for (const auto& t : all) {
            if (t->state == State::Deleted) {
                continue;
            }
            for (const auto& r : t->table->relations) {
                for (const auto& m : r.members(t->object.get())) {
                    held.insert(m.get());
                }
            }
        }
        for (const auto& tp : all) {
            Tracked& t = *tp;
            if (m_tracked.count(t.object.get()) == 0) {
                continue;
            }
            const auto& relations = t.table->relations;
            const Value parent_key = t.table->key().get(t.object.get());
            for (std::size_t i = 0; i < relations.size(); ++i) {
                const RelationInfo& r = relations[i];
                const TableInfo& child = r.child_table();
                const ColumnInfo& fk = child.require(r.foreign_key);
                const std::size_t fk_index = child.index_of(fk);
                // A stored child whose foreign key was assigned another owner's key.
                auto moved_away = [&](const std::shared_ptr<void>& m, const Tracked& c) {
                    return c.state == State::Persistent && !fk.equals(m.get(), parent_key)
                        && !c.snapshot.matches(fk, m.get(), fk_index);
                };
                if (t.state == State::Deleted) {
                    // Deleting the owner deletes its children first, in the same flush.
                    if (!r.loaded(t.object.get())) {
                        load_relation(*t.table, t.object.get(), i);
                    }
                    for (const auto& m : r.members(t.object.get())) {
                        auto found = m_tracked.find(m.get());
                        if (found == m_tracked.end() || held.count(m.get()) != 0 || moved_away(m, *found->second)) {
                            continue;
                        }
                        if (found->second->state == State::Persistent) {
                            found->second->state = State::Deleted;
                            changed = true;
                        } else if (found->second->state == State::Pending) {
                            forget(*found->second);
                            changed = true;
                        }
                    }
                    continue;
                }
                auto current = r.members(t.object.get());
                if (current.empty() && t.members_of(i).empty()) {
                    continue;
                }
                std::vector<std::shared_ptr<void>> staying;
                for (const auto& m : current) {
                    auto found = m_tracked.find(m.get());
                    if (found != m_tracked.end() && contains_member(t.members_of(i), m)
                        && moved_away(m, *found->second)) {
                        auto& previous = t.members_to_write(i);
                        previous.erase(std::find(previous.begin(), previous.end(), m));
                        move_by_foreign_key(r, *t.table, m);
                        changed = true;
                        continue;
                    }
                    staying.push_back(m);
                }
                if (staying.size() != current.size()) {
                    r.set_members(t.object.get(), staying);
                    current = std::move(staying);
                }
                for (const auto& m : current) {
                    if (!fk.equals(m.get(), parent_key)) {
                        fk.set(m.get(), parent_key);
                    }
                    auto found = m_tracked.find(m.get());
                    if (found == m_tracked.end()) {
                        add_impl(child, m);
                        changed = true;
                    } else if (found->second->state == State::Deleted) {
                        found->second->state = State::Persistent;
                        changed = true;
                    }
                }
                for (const auto& m : t.members_of(i)) {
                    if (contains_member(current, m) || held.count(m.get()) != 0) {
                        continue;
                    }
                    // Orphan: a child taken out of its owner's collection is deleted, unless its
                    // foreign key now names another owner.
                    auto found = m_tracked.find(m.get());
                    if (found == m_tracked.end() || moved_away(m, *found->second)) {
                        continue;
                    }
                    if (found->second->state == State::Persistent) {
                        found->second->state = State::Deleted;
                        changed = true;
                    } else if (found->second->state == State::Pending) {
                        forget(*found->second);
                        changed = true;
                    }
                }
            }
        }
        if (!changed) {
            return;
        }
    }
}

void Session::check_writable() const
{
    if (m_transaction_lost) {
        throw DatabaseError(MSG_TRANSACTION_LOST, m_lost_reason);
    }
}

bool Session::transaction_lost() noexcept
{
    if (!m_in_transaction || !m_connection || m_connection->in_transaction()) {
        return false;
    }
    // SQLite ended the transaction on its own (disk full, I/O error): every savepoint went with it, and
    // a later statement would run in autocommit. Drop what was pending and refuse writes until the
    // caller rolls back.
    m_transaction_lost = true;
    m_lost_reason = m_connection->error_message();
    m_in_transaction = false;
    try {
        restore_levels(0);
        revert_unflushed();
    } catch (...) {
        // Only memory is restored here; nothing can be left in the database.
    }
    m_undo.clear();
    m_savepoints.clear();
    return true;
}

void Session::ensure_write_transaction()
{
    check_writable();
    if (m_in_transaction) {
        if (connection().in_transaction()) {
            return;
        }
        transaction_lost();
        check_writable();
    }
    // Prepared once per connection: every save begins and commits a transaction.
    static_cast<void>(connection().execute("BEGIN IMMEDIATE"));
    m_in_transaction = true;
    ++m_transaction_number;
    m_undo.clear();
    m_undo.emplace_back();
}

void Session::remember(const std::shared_ptr<Tracked>& tracked,
    std::vector<std::pair<std::size_t, Value>> columns,
    std::optional<std::vector<std::vector<std::shared_ptr<void>>>> members)
{
    if (m_undo.empty()) {
        return;
    }
    Undo u;
    u.tracked = tracked;
    u.state = tracked->state;
    u.columns = std::move(columns);
    u.members = std::move(members);
    m_undo.back().push_back(std::move(u));
}

void Session::write_insert(Tracked& t)
{
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    const std::uint64_t legacy = legacy_mask(table);
    auto cached = m_insert_statements.find(&table);
    if (cached == m_insert_statements.end()) {
        std::string names;
        std::string marks;
        for (const auto& c : table.columns) {
            names += (names.empty() ? "" : ", ") + sql_name(c.column);
            marks += marks.empty() ? "?" : ", ?";
        }
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if ((legacy & (std::uint64_t { 1 } << i)) != 0) {
                names += ", " + sql_name(table.columns[i].legacy_column);
                marks += ", ?";
            }
        }
        const std::string sql = "INSERT INTO " + sql_name(table.name) + " (" + names + ") VALUES (" + marks + ")";
        cached = m_insert_statements.emplace(&table, &connection().cached(sql)).first;
    }
    Statement& stmt = *cached->second;
    // The record's snapshot is made here (a pending record has none to keep) and most columns are bound
    // straight from it; times and protected values are bound from their stored form in m_bound. Both
    // are reserved in full first, so the bound values do not move until the statement has run.
    const std::size_t columns = table.columns.size();
    std::vector<Value>& snapshot = m_insert_values;
    snapshot.clear();
    snapshot.reserve(columns);
    m_bound.clear();
    m_bound.reserve(columns);
    m_bind_sources.clear();
    try {
        for (std::size_t i = 0; i < columns; ++i) {
            const auto& c = table.columns[i];
            Value v = c.get(object);
            if (is_null(v) && c.insert_default.kind != Default::Kind::None) {
                v = c.insert_default.kind == Default::Kind::UtcNow ? now_value() : c.insert_default.constant;
                c.set(object, v);
                v = c.get(object);
            }
            if (c.type == ColumnType::DateTime || c.protected_at_rest) {
                snapshot.push_back(c.snapshot(object));
                m_bound.push_back(c.protected_at_rest ? stored_form(c, v) : std::move(v));
                m_bind_sources.push_back(&m_bound.back());
            } else {
                snapshot.push_back(std::move(v));
                m_bind_sources.push_back(&snapshot.back());
            }
        }
        for (std::size_t i = 0; i < columns; ++i) {
            if ((legacy & (std::uint64_t { 1 } << i)) != 0) {
                m_bind_sources.push_back(m_bind_sources[i]);
            }
        }
        for (std::size_t i = 0; i < m_bind_sources.size(); ++i) {
            stmt.bind_static(static_cast<int>(i + 1), *m_bind_sources[i]);
        }
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.run();
    const ColumnInfo& key = table.key();
    if (key.type == ColumnType::Integer && key.equals(object, Value())) {
        key.set(object, Value(connection().last_insert_rowid()));
        snapshot[table.primary_key] = key.snapshot(object);
    }
    m_snapshot.start(columns);
    for (const auto& v : snapshot) {
        m_snapshot.add(v);
    }
    t.snapshot = m_snapshot.finish();
}

std::uint64_t Session::write_update(Tracked& t)
{
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    if (table.versioned && t.unreadable_revision
        && t.snapshot.matches(table.columns[table.revision], object, table.revision)) {
        // The before-update rule cannot read the stored revision: the whole write is refused.
        throw ValueError("La revisión guardada de " + table.name + " " + key_text(t.snapshot.value(table.primary_key))
            + " no es un número entero");
    }
    if (table.before_update != nullptr) {
        table.before_update(object);
    }
    // The statement depends only on which columns changed: one prepared statement per set of columns.
    const std::uint64_t legacy = legacy_mask(table);
    std::uint64_t changed = 0;
    // The values stay in m_bound until the statement has run, so SQLite need not copy them.
    std::vector<Value>& params = m_bound;
    params.clear();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const auto& c = table.columns[i];
        if (t.snapshot.matches(c, object, i)) {
            if (!c.update_default_now) {
                continue;
            }
            c.set(object, now_value());
        }
        changed |= std::uint64_t { 1 } << i;
        Value v = c.get(object);
        if (c.protected_at_rest) {
            v = stored_form(c, v);
        }
        params.push_back(std::move(v));
        if ((legacy & (std::uint64_t { 1 } << i)) != 0) {
            params.push_back(params.back());
        }
    }
    if (changed == 0) {
        return 0;
    }
    params.push_back(t.snapshot.value(table.primary_key));
    if (table.versioned) {
        params.push_back(t.snapshot.value(table.revision));
    }
    auto& slot = m_update_statements[{ &table, changed }];
    if (slot == nullptr) {
        std::string sets;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if ((changed & (std::uint64_t { 1 } << i)) != 0) {
                sets += (sets.empty() ? "" : ", ") + sql_name(table.columns[i].column) + " = ?";
                if ((legacy & (std::uint64_t { 1 } << i)) != 0) {
                    sets += ", " + sql_name(table.columns[i].legacy_column) + " = ?";
                }
            }
        }
        std::string sql =
            "UPDATE " + sql_name(table.name) + " SET " + sets + " WHERE " + sql_name(table.key().column) + " = ?";
        if (table.versioned) {
            // The revision this session read: a row another writer changed meanwhile is not matched.
            sql += " AND " + sql_name(table.columns[table.revision].column) + " IS ?";
        }
        slot = &connection().cached(sql);
    }
    try {
        for (std::size_t i = 0; i < params.size(); ++i) {
            slot->bind_static(static_cast<int>(i + 1), params[i]);
        }
    } catch (...) {
        slot->reset();
        throw;
    }
    slot->run();
    if (connection().changes() != 1) {
        if (table.versioned) {
            throw StaleDataError(std::string(MSG_STALE_RECORD),
                "UPDATE de " + table.name + " " + key_text(t.snapshot.value(table.primary_key))
                    + ": la fila cambió o ya no existe");
        }
        throw DatabaseError("UPDATE statement on table '" + table.name + "' expected to update 1 row; 0 were matched");
    }
    return changed;
}

std::uint64_t Session::legacy_mask(const TableInfo& table)
{
    if (!table.has_legacy) {
        return 0;
    }
    auto found = m_legacy.find(&table);
    if (found != m_legacy.end()) {
        return found->second;
    }
    // Only files upgraded from earlier versions keep the older columns; SQLite names compare without case.
    const auto& present = connection().column_names(table.name);
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const auto& legacy = table.columns[i].legacy_column;
        if (!legacy.empty() && present.count(text::ascii_lower(legacy)) != 0) {
            mask |= std::uint64_t { 1 } << i;
        }
    }
    m_legacy.emplace(&table, mask);
    return mask;
}

void Session::write_delete(Tracked& t)
{
    const TableInfo& table = *t.table;
    const std::string sql = "DELETE FROM " + sql_name(table.name) + " WHERE " + sql_name(table.key().column) + " = ?";
    connection().execute(sql, { t.snapshot.value(table.primary_key) });
}

void Session::flush()
{
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    check_writable();
    if (!has_pending()) {
        return;
    }
    flush_pending();
}

void Session::flush_pending()
{
    m_flushing = true;
    try {
        flush_once();
    } catch (...) {
        m_flushing = false;
        if (!transaction_lost()) {
            try {
                if (!m_savepoints.empty()) {
                    rollback_savepoint(m_savepoints.back());
                } else {
                    rollback();
                }
            } catch (...) {
                // The original failure is the one the caller needs.
            }
        }
        throw;
    }
    m_flushing = false;
}

void Session::apply_validators(Tracked& t)
{
    // Validators keep derived fields (the customer search keys) equal to their sources, also when the
    // source was assigned directly rather than through a setter.
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    for (const auto& v : table.validators) {
        const ColumnInfo& source = table.require(v.source);
        const bool assigned = t.state == State::Pending ? !source.equals(object, Value())
                                                        : !t.snapshot.matches(source, object, table.index_of(source));
        if (!assigned) {
            continue;
        }
        Value value = source.get(object);
        std::optional<std::string> text;
        if (auto* s = std::get_if<std::string>(&value)) {
            text = std::move(*s);
        } else if (!is_null(value)) {
            text = value_text(value);
        }
        table.require(v.target).set(object, Value(v.derive(text)));
    }
}

void Session::check_key(const Tracked& t) const
{
    const TableInfo& table = *t.table;
    if (t.state == State::Pending) {
        static const Value EMPTY_TEXT = std::string();
        const ColumnInfo& key = table.key();
        if (key.equals(t.object.get(), Value()) || key.equals(t.object.get(), EMPTY_TEXT)) {
            throw ValueError("No se puede guardar un registro de " + table.name + " sin su clave");
        }
    } else if (t.state == State::Persistent && !t.snapshot.matches(table.key(), t.object.get(), table.primary_key)) {
        throw ValueError("No se puede cambiar la clave de un registro guardado de " + table.name + " ("
            + key_text(t.snapshot.value(table.primary_key)) + ")");
    }
}

void Session::list_writes(FlushWrites& out, bool check_keys)
{
    out.inserts.clear();
    out.updates.clear();
    out.deletes.clear();
    // A stored record whose values all equal its snapshot has neither a source that changed nor a key
    // that changed: only new and changed records need their validators and their key checked.
    for (const auto& [p, t] : m_tracked) {
        if (t->state == State::Deleted) {
            out.deletes.push_back(t);
            continue;
        }
        if (t->state == State::Pending) {
            out.inserts.push_back(t);
        } else if (is_dirty(*t)) {
            out.updates.push_back(t);
        } else {
            continue;
        }
        if (!t->table->validators.empty()) {
            apply_validators(*t);
        }
        if (check_keys) {
            check_key(*t);
        }
    }
}

void Session::flush_once()
{
    FlushContext context { ++m_flushes, {} };
    m_after_flush = AfterFlushRan::None;
    // Children reached through owned collections join the session before the listeners look at it, as
    // they would have joined when they were added to the collection.
    cascade();
    const auto listeners = m_events->before_flush();
    FlushWrites writes;
    list_writes(writes, listeners.empty());
    if (!listeners.empty()) {
        auto by_sequence = [](const auto& a, const auto& b) { return a->sequence < b->sequence; };
        context.instances.reserve(writes.inserts.size() + writes.updates.size() + writes.deletes.size());
        for (auto* list : { &writes.inserts, &writes.updates, &writes.deletes }) {
            std::sort(list->begin(), list->end(), by_sequence);
            for (const auto& t : *list) {
                context.instances.emplace_back(t->table, t->object);
            }
        }
        context.new_count = writes.inserts.size();
        context.changed_count = writes.updates.size();
    }
    for (const auto& listener : listeners) {
        listener(*this, context);
        ++context.listeners_before;
    }
    if (!listeners.empty()) {
        // A listener may have changed or added any record: listed again, with the keys checked this time.
        cascade();
        list_writes(writes, true);
    }

    auto& inserts = writes.inserts;
    auto& updates = writes.updates;
    auto& deletes = writes.deletes;
    if (inserts.empty() && updates.empty() && deletes.empty()) {
        return;
    }
    std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) {
        return a->table->rank != b->table->rank ? a->table->rank < b->table->rank : a->sequence < b->sequence;
    });
    std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
    std::sort(deletes.begin(), deletes.end(), [](const auto& a, const auto& b) {
        return a->table->rank != b->table->rank ? a->table->rank > b->table->rank : a->sequence < b->sequence;
    });

    ensure_write_transaction();
    // Statements first; the bookkeeping below only runs when all of them succeeded, so a failure leaves
    // every snapshot of a stored record as it was before this flush and the rollback restores from
    // there (the snapshots write_insert makes belong to records that stay pending on failure).
    for (const auto& t : inserts) {
        write_insert(*t);
    }
    // The columns each update wrote, one bit each: the bookkeeping below takes only those again.
    std::vector<std::uint64_t> written(updates.size());
    for (std::size_t u = 0; u < updates.size(); ++u) {
        written[u] = write_update(*updates[u]);
    }
    for (const auto& t : deletes) {
        write_delete(*t);
    }

    m_identity.reserve(m_identity.size() + inserts.size());
    for (const auto& tracked : inserts) {
        remember(tracked, {}, std::nullopt);
        Tracked& t = *tracked;
        const TableInfo& table = *t.table;
        // The snapshot was made by write_insert.
        for (std::size_t i = 0; i < table.relations.size(); ++i) {
            auto current = table.relations[i].members(t.object.get());
            if (!current.empty() || !t.members_of(i).empty()) {
                t.members_to_write(i) = std::move(current);
            }
        }
        t.touched = false;
        t.unreadable_revision = false;
        t.transaction = m_transaction_number;
        t.state = State::Persistent;
        t.identity = identity(table, t.snapshot.value(table.primary_key));
        index_identity(t);
    }
    RowSnapshotBuilder written_row;
    for (std::size_t u = 0; u < updates.size(); ++u) {
        // Only the columns the update wrote get a new snapshot value; the old ones go to the undo entry.
        const auto& tracked = updates[u];
        Tracked& t = *tracked;
        const TableInfo& table = *t.table;
        void* object = t.object.get();
        std::vector<std::pair<std::size_t, Value>> previous;
        if (written[u] != 0) {
            written_row.start(table.columns.size());
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                if ((written[u] & (std::uint64_t { 1 } << i)) != 0) {
                    previous.emplace_back(i, t.snapshot.value(i));
                    written_row.add(table.columns[i].snapshot(object));
                } else {
                    written_row.add_from(t.snapshot, i);
                }
            }
            t.snapshot = written_row.finish_alone();
        }
        std::optional<std::vector<std::vector<std::shared_ptr<void>>>> members;
        if (collection_changed(t)) {
            members = t.members;
            for (std::size_t i = 0; i < table.relations.size(); ++i) {
                t.members_to_write(i) = table.relations[i].members(object);
            }
        }
        remember(tracked, std::move(previous), std::move(members));
        t.touched = false;
        t.unreadable_revision = false;
        t.transaction = m_transaction_number;
    }
    for (const auto& t : deletes) {
        remember(t, {}, std::nullopt);
        forget(*t);
    }

    const auto after_flush = m_events->after_flush_postexec();
    const auto& after = after_flush.listeners;
    m_after_flush = after.empty()       ? AfterFlushRan::None
        : after_flush.fields_may_change ? AfterFlushRan::MayHaveChangedFields
                                        : AfterFlushRan::LeftFieldsAlone;
    if (!after.empty()) {
        context.instances.clear();
        auto by_sequence = [](const auto& a, const auto& b) { return a->sequence < b->sequence; };
        for (auto* list : { &inserts, &updates, &deletes }) {
            std::sort(list->begin(), list->end(), by_sequence);
            for (const auto& t : *list) {
                context.instances.emplace_back(t->table, t->object);
            }
        }
    }
    for (const auto& listener : after) {
        listener(*this, context);
    }
}

void Session::commit()
{
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    check_writable();
    bool pending = has_pending();
    for (int i = 0; pending; ++i) {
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
            pending = has_marked_pending();
            break;
        case AfterFlushRan::MayHaveChangedFields:
            pending = has_pending();
            break;
        }
    }
    if (m_in_transaction) {
        try {
            static_cast<void>(connection().execute("COMMIT"));
        } catch (...) {
            rollback();
            throw;
        }
    }
    m_in_transaction = false;
    m_undo.clear();
    m_savepoints.clear();
}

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
            if (t.state == State::Pending) {
                t.snapshot.clear();
                t.identity.clear();
            }
            m_tracked[t.object.get()] = it->tracked;
            if (t.state != State::Pending && !t.identity.empty()) {
                index_identity(t);
            }
        }
    }
}

void Session::revert_unflushed()
{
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
        t.state = State::Persistent;
        t.touched = false;
        const TableInfo& table = *t.table;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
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
    m_insert_statements.clear();
    m_update_statements.clear();
    m_legacy.clear();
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
    flush();
    ensure_write_transaction();
    const std::uint64_t id = m_next_savepoint++;
    try {
        connection().exec("SAVEPOINT sp_" + std::to_string(id));
    } catch (...) {
        transaction_lost();
        throw;
    }
    m_savepoints.push_back(id);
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
        connection().exec("RELEASE " + name);
    } catch (...) {
        transaction_lost();
        throw;
    }
    restore_levels(position + 1);
    revert_unflushed();
    m_savepoints.resize(position);
}

std::vector<std::vector<Value>> Session::execute(const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = connection().cached(sql);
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
        stmt.reset();
        transaction_lost();
        throw;
    }
    stmt.reset();
    return rows;
}

std::optional<Value> Session::scalar(const std::string& sql, const std::vector<Value>& params)
{
    auto rows = execute(sql, params);
    if (rows.empty() || rows.front().empty()) {
        return std::nullopt;
    }
    return rows.front().front();
}

// ---- savepoint -----------------------------------------------------------------------------------

Savepoint::~Savepoint()
{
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
    m_session->flush();
    m_session->release_savepoint(m_id);
}

void Savepoint::rollback()
{
    if (m_session != nullptr) {
        m_session->rollback_savepoint(m_id);
    }
}

// ---- queries -------------------------------------------------------------------------------------

void QueryCore::add_where(Condition c)
{
    m_where.push_back(std::move(c));
}

void QueryCore::add_order(Order o)
{
    static_cast<void>(m_table->require(o.attribute));
    m_order.push_back(std::move(o));
}

void QueryCore::render_where(std::string& sql, std::vector<Value>& params) const
{
    for (std::size_t i = 0; i < m_where.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        render(*m_table, m_where[i], sql, params);
    }
}

std::string QueryCore::select_sql(std::vector<Value>& params, std::optional<std::int64_t> limit) const
{
    std::string sql = "SELECT " + select_list(*m_table) + " FROM " + sql_name(m_table->name);
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += sql_name(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    std::optional<std::int64_t> effective = m_limit;
    if (limit && (!effective || *limit < *effective)) {
        effective = limit;
    }
    if (effective) {
        sql += " LIMIT ?";
        params.emplace_back(*effective);
    }
    return sql;
}

std::vector<std::shared_ptr<void>> QueryCore::fetch(std::optional<std::int64_t> limit) const
{
    std::vector<Value> params;
    const std::string sql = select_sql(params, limit);
    auto rows = m_session->load_rows(*m_table, sql, params);
    for (const std::size_t relation : m_with) {
        m_session->load_relation_bulk(*m_table, rows, relation);
    }
    return rows;
}

void QueryCore::read_detached(const std::function<void*()>& next) const
{
    std::vector<Value> params;
    const std::string sql = select_sql(params, std::nullopt);
    m_session->read_detached(*m_table, sql, params, next);
}

std::int64_t QueryCore::count() const
{
    std::string inner = "SELECT 1 FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(inner, params);
    if (m_limit) {
        inner += " LIMIT ?";
        params.emplace_back(*m_limit);
    }
    auto rows = m_session->connection().rows("SELECT COUNT(*) FROM (" + inner + ")", params);
    return std::get<std::int64_t>(rows.front().front());
}

std::vector<Value> QueryCore::values(std::string_view attribute) const
{
    const ColumnInfo& c = m_table->require(attribute);
    // A protected value is opened with its record's key at hand, for the report when it cannot be.
    std::string sql =
        "SELECT " + sql_name(c.column) + ", " + sql_name(m_table->key().column) + " FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += sql_name(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    if (m_limit) {
        sql += " LIMIT ?";
        params.emplace_back(*m_limit);
    }
    std::vector<Value> out;
    std::shared_ptr<void> probe;
    for (auto& row : m_session->connection().rows(sql, params)) {
        if (!c.protected_at_rest) {
            out.push_back(std::move(row.front()));
            continue;
        }
        if (!probe) {
            probe = m_table->make();
        }
        m_table->key().set(probe.get(), row[1]);
        out.push_back(m_session->open_protected(*m_table, c, probe.get(), std::move(row.front())));
    }
    return out;
}

int QueryCore::update(const std::vector<std::pair<std::string, Value>>& assignments) const
{
    std::string sets;
    std::vector<Value> params;
    std::vector<const ColumnInfo*> assigned;
    const std::uint64_t legacy = m_session->legacy_mask(*m_table);
    for (const auto& [name, value] : assignments) {
        const ColumnInfo& c = m_table->require(name);
        assigned.push_back(&c);
        sets += sets.empty() ? "" : ", ";
        sets += sql_name(c.column) + " = ?";
        params.push_back(m_session->stored_form(c, value));
        if ((legacy & (std::uint64_t { 1 } << m_table->index_of(c))) != 0) {
            sets += ", " + sql_name(c.legacy_column) + " = ?";
            params.push_back(params.back());
        }
    }
    for (const auto& c : m_table->columns) {
        if (c.update_default_now && std::find(assigned.begin(), assigned.end(), &c) == assigned.end()) {
            sets += sets.empty() ? "" : ", ";
            sets += sql_name(c.column) + " = ?";
            params.push_back(to_value(qor::utc_now()));
        }
    }
    if (sets.empty()) {
        return 0;
    }
    std::string sql = "UPDATE " + sql_name(m_table->name) + " SET " + sets;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    try {
        return m_session->connection().execute(sql, params);
    } catch (...) {
        m_session->transaction_lost();
        throw;
    }
}

int QueryCore::remove() const
{
    std::string sql = "DELETE FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    try {
        return m_session->connection().execute(sql, params);
    } catch (...) {
        m_session->transaction_lost();
        throw;
    }
}

} // namespace qor::persistence
