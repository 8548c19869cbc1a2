#include "core/persistence/session.hpp"

#include <algorithm>

#include "core/persistence/session_internal.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

namespace {

using detail::key_text;
using detail::sql_name;
using detail::unreadable_revision;

constexpr const char* MSG_TRANSACTION_LOST =
    "La base de datos deshizo la transacción de esta sesión por un error; deshaz los cambios (rollback) antes de "
    "seguir";

// The current time in snapshot form (microseconds): assigning it to a date-time field needs no parsing.
Value now_value()
{
    return static_cast<std::int64_t>(qor::utc_now().time_since_epoch().count());
}

} // namespace

// ---- flush ---------------------------------------------------------------------------------------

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

void Session::list_in_sequence(FlushWrites& writes, FlushContext& context)
{
    auto by_sequence = [](const auto& a, const auto& b) { return a->sequence < b->sequence; };
    for (auto* list : { &writes.inserts, &writes.updates, &writes.deletes }) {
        std::sort(list->begin(), list->end(), by_sequence);
        for (const auto& t : *list) {
            context.instances.emplace_back(t->table, t->object);
        }
    }
}

void Session::collect_writes(FlushWrites& writes, FlushContext& context)
{
    // Children reached through owned collections join the session before the listeners look at it, as
    // they would have joined when they were added to the collection.
    cascade();
    const auto listeners = m_events->before_flush();
    list_writes(writes, listeners.empty());
    if (!listeners.empty()) {
        context.instances.reserve(writes.inserts.size() + writes.updates.size() + writes.deletes.size());
        list_in_sequence(writes, context);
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
}

void Session::settle_inserts(const std::vector<std::shared_ptr<Tracked>>& inserts)
{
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
}

void Session::settle_updates(
    const std::vector<std::shared_ptr<Tracked>>& updates, const std::vector<std::uint64_t>& written)
{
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
}

void Session::flush_once()
{
    FlushContext context { ++m_flushes, {} };
    m_after_flush = AfterFlushRan::None;
    FlushWrites writes;
    collect_writes(writes, context);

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

    settle_inserts(inserts);
    settle_updates(updates, written);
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
        list_in_sequence(writes, context);
    }
    for (const auto& listener : after) {
        listener(*this, context);
    }
}

} // namespace qor::persistence
