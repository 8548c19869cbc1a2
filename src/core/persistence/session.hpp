#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/persistence/identity_index.hpp"
#include "core/persistence/pointer_map.hpp"
#include "core/persistence/row_snapshot.hpp"
#include "core/persistence/schema.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/errors.hpp"

namespace qor::platform {
class SecretProtector;
}

namespace qor::persistence {

/// Logger of the data layer (a child of the application logger).
inline constexpr std::string_view PERSISTENCE_LOGGER = "qor_rarorive.persistence";

/// A flush found that another writer changed or removed a row after this session read it; nothing of
/// the flush was written and the session was rolled back. The message is the sentence a screen shows.
class StaleDataError : public DatabaseError
{
public:
    using DatabaseError::DatabaseError;
};

/// The sentence of every StaleDataError.
inline constexpr std::string_view MSG_STALE_RECORD = "Otro equipo modificó este registro; vuelve a abrirlo.";

/// The connections to one database file: a small pool, each connection lent to one session at a time.
/// Thread-safe. Also holds the protector of the fields kept protected at rest.
class Engine
{
public:
    /// Opens no connection yet; the file is created at the first one.
    explicit Engine(std::string path, std::shared_ptr<platform::SecretProtector> protector = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    [[nodiscard]] const std::string& path() const noexcept
    {
        return m_path;
    }
    /// A connection from the pool (or a new one). Throws DatabaseError.
    [[nodiscard]] std::unique_ptr<Connection> acquire();
    /// Gives a connection back; one left inside a transaction is rolled back first.
    void release(std::unique_ptr<Connection> connection) noexcept;
    /// The protector of fields kept protected at rest; the platform's default one is made on first use.
    [[nodiscard]] platform::SecretProtector& protector();
    /// True when the platform's key file was missing when the default protector was (or would now be)
    /// made: values protected before cannot be opened. False with a protector given at construction.
    [[nodiscard]] bool protection_key_missing();
    /// True the first time it is called for `record` of `table`: a value that cannot be opened is logged
    /// once per record and process, not at every read.
    [[nodiscard]] bool first_unreadable(std::string_view table, std::string_view record);

private:
    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::shared_ptr<platform::SecretProtector> m_protector;
    bool m_default_protector = false;
    bool m_key_was_missing = false;
    std::unordered_set<std::string> m_unreadable;
};

// ---- query conditions ---------------------------------------------------------------------------

/// Converts plain C++ values into stored values (booleans 0/1, date-times in the stored text form).
[[nodiscard]] inline Value to_value(const Value& v)
{
    return v;
}
[[nodiscard]] inline Value to_value(std::nullopt_t)
{
    return {};
}
[[nodiscard]] inline Value to_value(std::nullptr_t)
{
    return {};
}
[[nodiscard]] inline Value to_value(bool v)
{
    return static_cast<std::int64_t>(v ? 1 : 0);
}
[[nodiscard]] inline Value to_value(int v)
{
    return static_cast<std::int64_t>(v);
}
[[nodiscard]] inline Value to_value(long v)
{
    return static_cast<std::int64_t>(v);
}
[[nodiscard]] inline Value to_value(long long v)
{
    return static_cast<std::int64_t>(v);
}
[[nodiscard]] inline Value to_value(double v)
{
    return v;
}
[[nodiscard]] inline Value to_value(const char* v)
{
    return std::string(v);
}
[[nodiscard]] inline Value to_value(std::string_view v)
{
    return std::string(v);
}
[[nodiscard]] inline Value to_value(const std::string& v)
{
    return v;
}
[[nodiscard]] Value to_value(DateTime v);
template <class T> [[nodiscard]] Value to_value(const std::optional<T>& v)
{
    return v ? to_value(*v) : Value();
}

/// A filter on one record class, built from `col(...)` comparisons joined with && and ||. Values are
/// always bound as parameters, never written into the SQL text.
class Condition
{
public:
    enum class Kind
    {
        Compare,
        IsNull,
        IsNotNull,
        In,
        And,
        Or,
        Not,
    };
    Kind kind = Kind::Compare;
    std::string attribute;
    std::string op;
    std::vector<Value> values;
    std::vector<Condition> children;

    friend Condition operator&&(Condition a, Condition b);
    friend Condition operator||(Condition a, Condition b);
    friend Condition operator!(Condition a);
};

/// A named attribute (or alias) of the queried class.
class Column
{
public:
    explicit Column(std::string attribute)
        : m_attribute(std::move(attribute))
    {
    }
    [[nodiscard]] const std::string& attribute() const noexcept
    {
        return m_attribute;
    }
    /// `== nullopt` means IS NULL, `!= nullopt` IS NOT NULL.
    template <class V> [[nodiscard]] Condition operator==(const V& v) const
    {
        return compare("=", to_value(v));
    }
    template <class V> [[nodiscard]] Condition operator!=(const V& v) const
    {
        return compare("!=", to_value(v));
    }
    template <class V> [[nodiscard]] Condition operator<(const V& v) const
    {
        return compare("<", to_value(v));
    }
    template <class V> [[nodiscard]] Condition operator<=(const V& v) const
    {
        return compare("<=", to_value(v));
    }
    template <class V> [[nodiscard]] Condition operator>(const V& v) const
    {
        return compare(">", to_value(v));
    }
    template <class V> [[nodiscard]] Condition operator>=(const V& v) const
    {
        return compare(">=", to_value(v));
    }
    [[nodiscard]] Condition is_null() const;
    [[nodiscard]] Condition is_not_null() const;
    /// Membership; an empty list matches nothing.
    template <class V> [[nodiscard]] Condition in(const std::vector<V>& list) const
    {
        std::vector<Value> values;
        values.reserve(list.size());
        for (const auto& v : list) {
            values.push_back(to_value(v));
        }
        return in_values(std::move(values));
    }
    [[nodiscard]] Condition in_values(std::vector<Value> values) const;

private:
    [[nodiscard]] Condition compare(std::string op, Value value) const;
    std::string m_attribute;
};

[[nodiscard]] inline Column col(std::string attribute)
{
    return Column(std::move(attribute));
}

struct Order
{
    std::string attribute;
    bool descending = false;
};
[[nodiscard]] inline Order asc(const Column& c)
{
    return Order { c.attribute(), false };
}
[[nodiscard]] inline Order desc(const Column& c)
{
    return Order { c.attribute(), true };
}

// ---- records held by a session --------------------------------------------------------------------

/// A record of any class as the session's sets and events hand it out.
class RecordRef
{
public:
    RecordRef(const TableInfo* table, std::shared_ptr<void> object)
        : m_table(table)
        , m_object(std::move(object))
    {
    }
    [[nodiscard]] const TableInfo& table() const noexcept
    {
        return *m_table;
    }
    /// The record as class T, or nullptr when it is of another class.
    template <class T> [[nodiscard]] std::shared_ptr<T> as() const
    {
        if (m_table != &table_of<T>()) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(m_object);
    }
    template <class T> [[nodiscard]] bool is() const noexcept
    {
        return m_table == &table_of<T>();
    }
    [[nodiscard]] Value get(std::string_view attribute) const
    {
        return get_attribute(*m_table, m_object.get(), attribute);
    }
    void set(std::string_view attribute, const Value& value) const
    {
        set_attribute(*m_table, m_object.get(), attribute, value);
    }
    [[nodiscard]] const std::shared_ptr<void>& object() const noexcept
    {
        return m_object;
    }

private:
    const TableInfo* m_table;
    std::shared_ptr<void> m_object;
};

/// Handed to flush listeners. `flush_number` counts the session's flushes from 1. `instances` lists the
/// records of the flush: for `before_flush` those with something to write when the flush starts (new,
/// then changed, then marked for deletion, each in the order the session first held them); for
/// `after_flush_postexec` those the flush wrote, in the same order.
struct FlushContext
{
    std::uint64_t flush_number = 0;
    std::vector<RecordRef> instances;
    /// For `before_flush`: how many of `instances` are new, and how many changed ones follow them.
    std::size_t new_count = 0;
    std::size_t changed_count = 0;
    /// For `before_flush`: the listeners of this flush that ran before this one. With none, `instances` is
    /// still what the session would list now; a listener before may have changed records since.
    std::size_t listeners_before = 0;
};

class Session;
using FlushListener = std::function<void(Session&, FlushContext&)>;
using ListenerId = std::uint64_t;

/// What an `after_flush_postexec` listener does to the records the session tracks. After a flush whose
/// listeners may have assigned fields, a commit compares every tracked record again to see whether it must
/// flush once more; one that only adds, removes or touches records through the session leaves marks the
/// session finds without comparing any values.
enum class TrackedFields
{
    MayChange, ///< may assign fields or change collections of tracked records
    LeftAlone, ///< assigns none; may add, remove or touch records through the session
};

/// Listeners shared by every session of one factory. Thread-safe; listeners run on the flushing thread.
class SessionEvents
{
public:
    ListenerId add_before_flush(FlushListener listener);
    ListenerId add_after_flush_postexec(FlushListener listener, TrackedFields fields = TrackedFields::MayChange);
    /// Removes a listener from whichever event holds it; false when unknown.
    bool remove(ListenerId id);
    [[nodiscard]] std::vector<FlushListener> before_flush() const;
    struct AfterFlush
    {
        std::vector<FlushListener> listeners;
        /// Whether one of `listeners` may assign fields of tracked records.
        bool fields_may_change = false;
    };
    [[nodiscard]] AfterFlush after_flush_postexec() const;

private:
    mutable std::mutex m_mutex;
    ListenerId m_next = 1;
    std::vector<std::pair<ListenerId, FlushListener>> m_before;
    std::vector<std::pair<ListenerId, FlushListener>> m_after;
    /// The `after_flush_postexec` listeners that may assign fields of tracked records.
    std::vector<ListenerId> m_changing_fields;
};

class QueryCore;
template <class T> class Query;
/// Throws DatabaseError for a query that expected at most one row and found more.
[[noreturn]] void throw_multiple_rows();
/// Throws ValueError for a collection that is not an owned collection of the queried class.
[[noreturn]] void throw_unknown_relation();
class Savepoint;

/// A unit of work on one connection. Used by one thread at a time; never shared.
///
///     auto s = db.SessionLocal();
///     auto c = s.get<ClienteDB>(id);                                   // nullptr when missing
///     auto live = s.query<ClienteDB>().where(col("is_deleted") == false)
///                     .order_by(desc(col("createdAt"))).limit(50).all();
///     c->direccion = "Calle 8";                                        // dirty: the value changed
///     s.add(ClienteDB { .id = uuid::uuid4() });                        // pending until the flush
///     s.commit();                                                      // IntegrityError on a refused write
///
/// - Reads before the first write run outside a transaction; the first write opens it with
///   BEGIN IMMEDIATE, so two writers wait for each other (5 s) instead of dead-locking. Work that reads
///   and then writes under one lock calls `ensure_write_transaction()` first: reads after it see the
///   rows as they are inside the transaction, also for records the session already held unchanged.
/// - Every UPDATE of a versioned record carries the revision the session read; when another writer
///   changed or removed the row in between, the flush throws StaleDataError and writes nothing.
/// - When SQLite ends the transaction on its own (disk full, I/O error), the failing call throws
///   SQLite's error, everything pending is dropped as by `rollback()`, and every further flush and
///   commit is refused until `rollback()` is called.
/// - Identity map: one object per row per session; `get` and queries hand out the same object.
/// - No autoflush: queries and `get` never see rows added or changed and not yet flushed.
/// - A loaded record is dirty when a value differs from what was loaded or last flushed, when it was
///   `touch`ed, or when one of its owned collections gained or lost a member. Assigning a field its
///   current value is no change.
/// - Loaded values stay readable after commit, rollback and close (nothing is expired).
/// - Destroying or closing a session rolls back whatever was not committed.
class Session
{
public:
    Session(std::shared_ptr<Engine> engine, std::shared_ptr<SessionEvents> events);
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// The record with that key: the session's own copy when it holds one, else read from the database;
    /// nullptr when there is none. Rows added and not flushed are not found.
    template <class T, class K> [[nodiscard]] std::shared_ptr<T> get(const K& key)
    {
        return std::static_pointer_cast<T>(get_impl(table_of<T>(), to_value(key)));
    }

    template <class T> [[nodiscard]] Query<T> query();

    /// Makes a new record pending (or takes back a detached one). Returns the managed object: keep
    /// using it, not the value passed in.
    template <class T> std::shared_ptr<T> add(T record)
    {
        auto object = std::make_shared<T>(std::move(record));
        add_impl(table_of<T>(), object);
        return object;
    }
    template <class T> std::shared_ptr<T> add(std::shared_ptr<T> object)
    {
        add_impl(table_of<T>(), object);
        return object;
    }
    /// Marks a record for deletion at the next flush (its owned children go with it); a pending record
    /// is simply dropped.
    template <class T> void remove(const std::shared_ptr<T>& object)
    {
        remove_impl(object.get());
    }
    /// Marks a loaded record changed although no value differs (its revision rises at the next flush).
    template <class T> void touch(const std::shared_ptr<T>& object)
    {
        touch_impl(object.get());
    }
    /// Loads the members of an owned collection of a stored parent (once); returns the collection.
    template <class P, class C> Children<C>& load(const std::shared_ptr<P>& parent, Children<C> P::*member)
    {
        auto& children = (*parent).*member;
        if (!children.loaded) {
            load_relation(table_of<P>(), parent.get(), relation_index(table_of<P>(), parent.get(), &children));
        }
        return children;
    }
    /// The owner of a child record through the owner's collection of that child class (`EquipoDB` of an
    /// `EquipoFotoDB`, `ClienteDB` of a `ClientAccountMovementDB`): read by the child's foreign key, like
    /// `get`. nullptr when the key is empty or names no row.
    template <class P, class C> [[nodiscard]] std::shared_ptr<P> parent(const std::shared_ptr<C>& child)
    {
        return std::static_pointer_cast<P>(parent_impl(table_of<P>(), table_of<C>(), child.get()));
    }

    /// Lets go of every held record with nothing to write (stored, unchanged, not marked for deletion), so
    /// later flushes no longer look at them: work that writes many records one step at a time calls it
    /// after each step. A dropped record is detached as by `close`: `get` and queries load its row
    /// afresh, and a rollback neither restores its values nor takes it back.
    void expunge_clean();

    /// True when the session holds this object.
    [[nodiscard]] bool contains(const void* object) const noexcept;

    // Untyped access, for code that handles records of many classes through their descriptors (the
    // sync engine, the backup adapter). Same rules as the typed calls.

    /// A new empty record of the class (not yet in the session).
    [[nodiscard]] static RecordRef make_record(const TableInfo& table)
    {
        return RecordRef(&table, table.make());
    }
    /// The record with that key, or nullopt.
    [[nodiscard]] std::optional<RecordRef> get_record(const TableInfo& table, const Value& key);
    void add_record(const RecordRef& record)
    {
        add_impl(record.table(), record.object());
    }
    void remove_record(const RecordRef& record)
    {
        remove_impl(record.object().get());
    }
    void touch_record(const RecordRef& record)
    {
        touch_impl(record.object().get());
    }
    /// Records of the class matching all `conditions`, in `order`, at most `limit` (0: no limit).
    [[nodiscard]] std::vector<RecordRef> select(const TableInfo& table,
        const std::vector<Condition>& conditions,
        const std::vector<Order>& order = {},
        std::int64_t limit = 0);

    /// Writes every pending change inside the open transaction (opening it when needed). On failure the
    /// transaction (or the innermost savepoint) is rolled back and the error propagates: IntegrityError
    /// for a refused constraint, DatabaseError otherwise.
    void flush();
    /// Flushes until nothing is pending, then commits.
    void commit();
    /// Discards every flushed and pending change of the transaction; loaded records get back the values
    /// they had in the database, and records added since are dropped from the session.
    void rollback();
    /// Rolls back in the database what is not committed, detaches every record as it is in memory and
    /// gives the connection back. The session stays usable (it starts empty).
    void close();

    /// Flushes, then opens a savepoint. Commit the returned scope to release it; leaving it otherwise
    /// rolls back to the savepoint, restoring the in-memory values of the records involved.
    [[nodiscard]] Savepoint begin_nested();
    /// Runs `work` inside a savepoint: released when it returns, rolled back when it throws (rethrown).
    void nested(const std::function<void()>& work);

    /// Application keys private to this session, kept for its whole life.
    [[nodiscard]] std::map<std::string, std::any>& info() noexcept
    {
        return m_info;
    }

    /// Records added and not yet written, in the order they were added.
    [[nodiscard]] std::vector<RecordRef> new_records() const;
    /// Loaded records with changes not yet written.
    [[nodiscard]] std::vector<RecordRef> dirty() const;
    /// Records marked for deletion and not yet written.
    [[nodiscard]] std::vector<RecordRef> deleted() const;
    /// True when a flush would write anything.
    [[nodiscard]] bool has_pending() const;

    /// Raw SQL with positional parameters, run at once (a write opens the transaction first). Returns
    /// the rows it produced. Bypasses hooks, defaults and the identity map.
    std::vector<std::vector<Value>> execute(const std::string& sql, const std::vector<Value>& params = {});
    /// First column of the first row, or nullopt when there is no row.
    [[nodiscard]] std::optional<Value> scalar(const std::string& sql, const std::vector<Value>& params = {});

    /// The connection of this session (opened on first use).
    [[nodiscard]] Connection& connection();
    [[nodiscard]] Engine& engine() noexcept
    {
        return *m_engine;
    }

    /// Opens the write transaction (BEGIN IMMEDIATE) unless it is open: reads after it run inside it.
    /// Throws DatabaseError when SQLite ended the session's transaction and `rollback()` was not called.
    void ensure_write_transaction();

    // Used by Query and Savepoint.
    [[nodiscard]] std::vector<std::shared_ptr<void>> load_rows(
        const TableInfo& table, const std::string& sql, const std::vector<Value>& params);
    /// Fills `next()` (a fresh record each call) from each row, leaving the session as it was.
    void read_detached(const TableInfo& table,
        const std::string& sql,
        const std::vector<Value>& params,
        const std::function<void*()>& next);
    void release_savepoint(std::uint64_t id);
    void rollback_savepoint(std::uint64_t id);
    [[nodiscard]] bool savepoint_active(std::uint64_t id) const noexcept;

private:
    struct Tracked;
    struct Undo;
    class EntryPool;
    enum class State
    {
        Pending,
        Persistent,
        Deleted,
    };

    std::shared_ptr<void> get_impl(const TableInfo& table, const Value& key);
    void read_row(Tracked& t, const Statement& stmt);
    [[nodiscard]] bool stale_for_transaction(const Tracked& t) const;
    [[nodiscard]] Value open_protected(const TableInfo& table, const ColumnInfo& column, void* object, Value stored);
    void move_by_foreign_key(const RelationInfo& relation, const TableInfo& owner, const std::shared_ptr<void>& child);
    void check_writable() const;
    bool transaction_lost() noexcept;
    /// Refuses a new record without its key, or a stored one whose key changed.
    void check_key(const Tracked& t) const;
    [[nodiscard]] std::uint64_t legacy_mask(const TableInfo& table);
    std::shared_ptr<void> parent_impl(const TableInfo& owner, const TableInfo& child, const void* record);
    void add_impl(const TableInfo& table, const std::shared_ptr<void>& object);
    void remove_impl(const void* object);
    void touch_impl(const void* object);
    std::size_t relation_index(const TableInfo& table, const void* parent, const void* member) const;
    void load_relation(const TableInfo& table, void* parent, std::size_t relation);
    void load_relation_bulk(
        const TableInfo& table, const std::vector<std::shared_ptr<void>>& parents, std::size_t relation);
    [[nodiscard]] std::shared_ptr<Tracked> new_entry();
    /// Tracks the entry of a record just read (its table, object and identity set); `hash` is
    /// IdentityIndex::hash of the identity.
    void track_loaded(const std::shared_ptr<Tracked>& t, std::size_t hash);
    [[nodiscard]] bool values_changed(const Tracked& t) const;
    [[nodiscard]] bool collection_changed(const Tracked& t) const;
    [[nodiscard]] bool is_dirty(const Tracked& t) const;
    /// Whether a record is new, marked for deletion or touched: what is pending when no field changed.
    [[nodiscard]] bool has_marked_pending() const;
    /// The tracked records that `keep` selects, in the order they were first tracked.
    [[nodiscard]] std::vector<RecordRef> tracked_in_order(const std::function<bool(const Tracked&)>& keep) const;
    void flush_pending();
    struct FlushWrites
    {
        std::vector<std::shared_ptr<Tracked>> inserts;
        std::vector<std::shared_ptr<Tracked>> updates;
        std::vector<std::shared_ptr<Tracked>> deletes;
    };
    /// What a flush writes, in the session's order; brings derived columns up to date on the way.
    void list_writes(FlushWrites& out, bool check_keys);
    void flush_once();
    /// Lists what this flush writes, with the before-flush listeners run on the way.
    void collect_writes(FlushWrites& writes, FlushContext& context);
    /// Each of `writes` added to the listeners' instances, every list sorted into the order of tracking.
    static void list_in_sequence(FlushWrites& writes, FlushContext& context);
    /// The bookkeeping of records just inserted or updated, once every statement of the flush succeeded.
    void settle_inserts(const std::vector<std::shared_ptr<Tracked>>& inserts);
    void settle_updates(
        const std::vector<std::shared_ptr<Tracked>>& updates, const std::vector<std::uint64_t>& written);
    void apply_validators(Tracked& t);
    void cascade();
    /// The owners whose collections a cascade round looks at, in the order they were first tracked.
    [[nodiscard]] std::vector<std::shared_ptr<Tracked>> cascade_owners() const;
    /// One owned collection of `owner` brought in line with its members; true when anything changed.
    bool cascade_relation(
        Tracked& owner, std::size_t relation, const Value& parent_key, const std::unordered_set<const void*>& held);
    /// Deletes a child along with its owner (or lets go of a new one); false when it was neither.
    bool drop_child(Tracked& child);
    void write_insert(Tracked& t);
    /// Writes a changed record's changed columns; answers which ones it wrote, one bit each.
    std::uint64_t write_update(Tracked& t);
    void write_delete(Tracked& t);
    void remember(const std::shared_ptr<Tracked>& tracked,
        std::vector<std::pair<std::size_t, Value>> columns,
        std::optional<std::vector<std::vector<std::shared_ptr<void>>>> members);
    void restore_levels(std::size_t from_level);
    void revert_unflushed();
    void forget(Tracked& t);
    void index_identity(Tracked& t);
    [[nodiscard]] Value stored_form(const ColumnInfo& column, const Value& value);
    [[nodiscard]] static std::string identity(const TableInfo& table, const Value& key);

    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<SessionEvents> m_events;
    std::unique_ptr<Connection> m_connection;
    bool m_in_transaction = false;
    /// Counts the write transactions this session opened; records read in an earlier one are read again
    /// by `get` and queries inside the current one.
    std::uint64_t m_transaction_number = 0;
    bool m_transaction_lost = false;
    std::string m_lost_reason;
    std::unordered_map<const TableInfo*, std::uint64_t> m_legacy;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_flushes = 0;
    bool m_flushing = false;
    enum class AfterFlushRan
    {
        None,
        LeftFieldsAlone,
        MayHaveChangedFields,
    };
    /// The `after_flush_postexec` listeners the last flush ran.
    AfterFlushRan m_after_flush = AfterFlushRan::None;
    /// Declared before everything that holds a tracking entry, so it goes last.
    std::unique_ptr<EntryPool> m_entry_pool;
    PointerMap<std::shared_ptr<Tracked>> m_tracked;
    /// Records (Tracked) by identity; each key views the identity text of the record it maps to.
    IdentityIndex m_identity;
    std::vector<std::vector<Undo>> m_undo;
    std::vector<std::uint64_t> m_savepoints;
    std::uint64_t m_next_savepoint = 1;
    std::map<std::string, std::any> m_info;
    /// Prepared INSERT statements of this session's connection, by table.
    std::unordered_map<const TableInfo*, Statement*> m_insert_statements;
    /// Values bound to the statement being run (bound without a copy, alive until it has run).
    std::vector<Value> m_bound;
    std::vector<const Value*> m_bind_sources;
    /// The snapshot values of the record being inserted (bound without a copy, like m_bound).
    std::vector<Value> m_insert_values;
    RowSnapshotBuilder m_snapshot;
    struct UpdateKeyHash
    {
        std::size_t operator()(const std::pair<const TableInfo*, std::uint64_t>& key) const noexcept
        {
            return std::hash<const void*>()(key.first) ^ (std::hash<std::uint64_t>()(key.second) * 31U);
        }
    };
    /// Prepared UPDATE statements of this session's connection, by table and set of changed columns.
    std::unordered_map<std::pair<const TableInfo*, std::uint64_t>, Statement*, UpdateKeyHash> m_update_statements;

    friend class QueryCore;
};

/// A savepoint scope from `Session::begin_nested`. `commit` releases it; destruction without commit
/// rolls back to it.
class Savepoint
{
public:
    Savepoint(Session& session, std::uint64_t id)
        : m_session(&session)
        , m_id(id)
    {
    }
    ~Savepoint();
    Savepoint(Savepoint&& other) noexcept
        : m_session(other.m_session)
        , m_id(other.m_id)
    {
        other.m_session = nullptr;
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    /// Flushes the writes made inside and releases the savepoint.
    void commit();
    /// Rolls back to the savepoint.
    void rollback();

private:
    Session* m_session;
    std::uint64_t m_id;
};

/// The untyped part of a query.
class QueryCore
{
public:
    QueryCore(Session& session, const TableInfo& table)
        : m_session(&session)
        , m_table(&table)
    {
    }
    void add_where(Condition c);
    void add_order(Order o);
    void set_limit(std::int64_t n) noexcept
    {
        m_limit = n;
    }
    void add_with(std::size_t relation)
    {
        m_with.push_back(relation);
    }
    [[nodiscard]] std::vector<std::shared_ptr<void>> fetch(std::optional<std::int64_t> limit) const;
    void read_detached(const std::function<void*()>& next) const;
    [[nodiscard]] std::int64_t count() const;
    [[nodiscard]] std::vector<Value> values(std::string_view attribute) const;
    int update(const std::vector<std::pair<std::string, Value>>& assignments) const;
    int remove() const;

private:
    void render_where(std::string& sql, std::vector<Value>& params) const;
    [[nodiscard]] std::string select_sql(std::vector<Value>& params, std::optional<std::int64_t> limit) const;
    Session* m_session;
    const TableInfo* m_table;
    std::vector<Condition> m_where;
    std::vector<Order> m_order;
    std::optional<std::int64_t> m_limit;
    std::vector<std::size_t> m_with;
};

/// A query of one record class. Conditions given to several `where` calls are joined with AND.
template <class T> class Query
{
public:
    explicit Query(Session& session)
        : m_core(session, table_of<T>())
    {
    }
    Query& where(Condition c)
    {
        m_core.add_where(std::move(c));
        return *this;
    }
    /// Shorthand for where(col(attribute) == value).
    template <class V> Query& filter_by(std::string attribute, const V& value)
    {
        return where(col(std::move(attribute)) == value);
    }
    Query& order_by(Order o)
    {
        m_core.add_order(std::move(o));
        return *this;
    }
    Query& order_by(const Column& c)
    {
        return order_by(asc(c));
    }
    Query& limit(std::int64_t n)
    {
        m_core.set_limit(n);
        return *this;
    }
    /// Also loads an owned collection of every record found, with one query per collection (not one per
    /// record): `query<EquipoDB>().with(&EquipoDB::photos)`.
    template <class C> Query& with(Children<C> T::*member)
    {
        static const T probe {};
        const void* address = &(probe.*member);
        const auto& relations = table_of<T>().relations;
        for (std::size_t i = 0; i < relations.size(); ++i) {
            if (relations[i].address(&probe) == address) {
                m_core.add_with(i);
                return *this;
            }
        }
        throw_unknown_relation();
    }
    [[nodiscard]] std::vector<std::shared_ptr<T>> all() const
    {
        auto rows = m_core.fetch(std::nullopt);
        std::vector<std::shared_ptr<T>> out;
        out.reserve(rows.size());
        for (auto& p : rows) {
            out.push_back(std::static_pointer_cast<T>(std::move(p)));
        }
        return out;
    }
    /// The matching rows as plain values, in the query's order, for a list that only shows them: nothing
    /// is tracked for change detection and the identity map is neither read nor filled, so the records
    /// hold what the file holds (this session's unflushed changes are not seen) and saving them means
    /// loading them through `get` or `all`. Collections asked for with `with` are not loaded.
    [[nodiscard]] std::vector<T> read() const
    {
        std::vector<T> out;
        m_core.read_detached([&out]() -> void* { return &out.emplace_back(); });
        return out;
    }
    /// The first row or nullptr.
    [[nodiscard]] std::shared_ptr<T> first() const
    {
        auto rows = m_core.fetch(1);
        return rows.empty() ? nullptr : std::static_pointer_cast<T>(rows.front());
    }
    /// The only row or nullptr; more than one row throws DatabaseError.
    [[nodiscard]] std::shared_ptr<T> one_or_none() const;
    [[nodiscard]] std::int64_t count() const
    {
        return m_core.count();
    }
    /// One column of the matching rows, in the query's order.
    [[nodiscard]] std::vector<Value> values(std::string_view attribute) const
    {
        return m_core.values(attribute);
    }
    /// Set-based update, run at once: no hook, no validators, but update defaults apply; records already
    /// loaded are not refreshed. Returns the number of rows changed.
    int update(const std::vector<std::pair<std::string, Value>>& assignments) const
    {
        return m_core.update(assignments);
    }
    /// Set-based delete, run at once (database cascades apply). Returns the number of rows deleted.
    int remove() const
    {
        return m_core.remove();
    }

private:
    QueryCore m_core;
};

template <class T> std::shared_ptr<T> Query<T>::one_or_none() const
{
    auto rows = m_core.fetch(2);
    if (rows.size() > 1) {
        throw_multiple_rows();
    }
    return rows.empty() ? nullptr : std::static_pointer_cast<T>(rows.front());
}

template <class T> Query<T> Session::query()
{
    return Query<T>(*this);
}

/// The session factory (`SessionLocal`): makes independent sessions on one engine and carries the
/// flush events every one of them runs. Thread-safe.
class SessionFactory
{
public:
    explicit SessionFactory(std::shared_ptr<Engine> engine);
    /// A new session.
    [[nodiscard]] Session operator()() const;
    [[nodiscard]] Engine& engine() const noexcept
    {
        return *m_engine;
    }
    [[nodiscard]] const std::shared_ptr<Engine>& engine_ptr() const noexcept
    {
        return m_engine;
    }
    /// `before_flush`: runs at the start of every flush that has something to write, before the layer
    /// decides what to write; what the listener adds or changes is written by the same flush.
    ListenerId listen_before_flush(FlushListener listener);
    /// `after_flush_postexec`: runs after the flush's statements, inside the transaction; records the
    /// listener adds are written by the next flush (a commit flushes until nothing is pending).
    ListenerId listen_after_flush_postexec(FlushListener listener, TrackedFields fields = TrackedFields::MayChange);
    /// Removes a listener; false when it was not registered.
    bool remove_listener(ListenerId id);

private:
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<SessionEvents> m_events;
};

} // namespace qor::persistence
