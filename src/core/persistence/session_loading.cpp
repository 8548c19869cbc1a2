/*
 * Reads database rows into record objects and keeps one object for each stored row the session
 * holds. Lookups by key and both relation loads go through load_rows, which finds a row in
 * m_identity by table name and key text, then either hands back the held object or fills a new one
 * with read_row and registers it with track_loaded. m_tracked holds the entries by object address,
 * while m_identity has plain pointers to them and views their identity text. Adding, removing and
 * touching change an entry in memory and leave the SQL to the flush. read_detached fills objects
 * the session does not track.
 */
#include "core/persistence/session.hpp"

#include <algorithm>

#include "core/app/logging_config.hpp"
#include "core/persistence/session_internal.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"

namespace qor::persistence {

namespace {

using detail::contains_member;
using detail::key_text;
using detail::select_list;
using detail::sql_name;
using detail::unreadable_revision;

constexpr std::string_view LINK_OPEN_PREFIX = "Windows no pudo abrir el vínculo: ";

// Why a protected value did not open, in words about the value itself: the protector's own text speaks
// of the phone link it was first written for.
std::string open_failure_reason(const std::exception& e)
{
    std::string reason = e.what();
    // An Error that carries a cause gives that text in place of what(); the prefix is then cut
    // from whichever was chosen, so "Windows no pudo abrir el vínculo: X" is reported as "X".
    if (const auto* error = dynamic_cast<const Error*>(&e); error != nullptr && !error->cause().empty()) {
        reason = error->cause();
    }
    if (reason.rfind(LINK_OPEN_PREFIX, 0) == 0) {
        reason.erase(0, LINK_OPEN_PREFIX.size());
    }
    return reason;
}

/// Sets a read row's key field first, so that a value read after it can be reported with its record.
void assign_key(const TableInfo& table, void* object, const Statement& stmt)
{
    const ColumnInfo& key = table.key();
    // The key's position in table.columns is also its position in the result, because select_list
    // names the columns in that order. A statement with another column order would fill the wrong
    // fields.
    const int index = static_cast<int>(table.primary_key);
    if (key.assign_text != nullptr && stmt.column_type_is_text(index)) {
        key.assign_text(object, stmt.column_view(index));
    } else {
        key.set(object, stmt.column(index));
    }
}

} // namespace

// ---- loading ------------------------------------------------------------------------------------

std::string Session::identity(const TableInfo& table, const Value& key)
{
    // The key of m_identity: table name, the separator byte 0x1f, then the key's text. Key 42 of
    // table T gives "T", 0x1f, "42", whether it is held as an integer or as text. load_rows builds
    // the same bytes by hand, so both must change together.
    std::string out;
    const auto* text = std::get_if<std::string>(&key);
    // 20 characters fit the longest 64-bit integer: a minus sign and 19 digits.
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

// The value as it goes into the database: write_insert and write_update bind protected columns
// through here. Null, empty text and values that are not text stay as they are, as do columns that
// are not protected.
Value Session::stored_form(const ColumnInfo& column, const Value& value)
{
    if (column.protected_at_rest) {
        if (const auto* s = std::get_if<std::string>(&value); s != nullptr && !s->empty()) {
            return platform::protect_text(m_engine->protector(), *s);
        }
    }
    return value;
}

// The reverse of stored_form. A value that is not text, or lacks the protected prefix, comes back
// unchanged, so text stored unprotected still loads. One that fails to open comes back as null.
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
        // The record's key can be read from the object here because both callers run assign_key
        // before they reach any protected column.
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

// Fills the object's fields and builds the matching snapshot in one pass, for a new entry or for a
// held one that is read again. The snapshot, the revision flag and the transaction number are set
// after the last column, so a column that throws leaves those three as they were.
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
        // Protected text must not take this shortcut: it has to pass through open_protected before
        // it reaches the field.
        if (c.assign_text != nullptr && !c.protected_at_rest && stmt.column_type_is_text(static_cast<int>(i))) {
            // Text goes from SQLite's buffer into the field and into the snapshot, which is the field's text.
            const std::string_view text = stmt.column_view(static_cast<int>(i));
            if (i != table.primary_key) {
                c.assign_text(object, text); // the key's text is in place already
            }
            snapshot.add_text(text);
            continue;
        }
        // Text that parse_stored does not accept falls through to the general path below and
        // reaches load as text.
        if (c.type == ColumnType::DateTime && stmt.column_type_is_text(static_cast<int>(i))) {
            // Stored times are read straight into their snapshot form, without a copy of the text.
            if (const auto time = parse_stored(stmt.column_view(static_cast<int>(i)))) {
                snapshot.add(c.load(object, Value(std::int64_t { time->time_since_epoch().count() })));
                continue;
            }
        }
        Value raw = stmt.column(static_cast<int>(i));
        // Judged on the raw value, before load turns it into the field's own form. Text "7" and
        // empty text pass, "abc" does not; write_update uses the flag to refuse the write while
        // the revision field is unchanged.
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

// Tells whether a held record may be older than the current write transaction. With values read
// under transaction 3, it is stale once transaction 4 has begun, until read_row stamps it with 4.
// Pending, deleted and changed records never count as stale, so reading a row again cannot
// overwrite unsaved work. The column comparison in is_dirty comes last, after the cheap tests.
bool Session::stale_for_transaction(const Tracked& t) const
{
    return m_in_transaction && t.transaction != m_transaction_number && t.state == State::Persistent && !is_dirty(t);
}

// Registers an entry that read_row has filled. The hash must be that of t->identity, and that text
// must not change while the index holds the entry.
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

// Runs a query that selects select_list(table) and returns one object per row, in row order. A row
// whose record is already held gives that same object, with any unsaved values left in place, so
// callers can compare records by pointer.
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
            // Hashed once and used three times: for the prefetch, the look-up and, if the row is
            // new, its registration.
            const std::size_t hash = IdentityIndex::hash(key);
            m_identity.prefetch(hash);
            if (!spare) {
                spare = table.make();
            }
            // The address a new record would be tracked under: moving the shared pointer into the
            // entry later does not change it.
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
            // The move leaves spare empty, so the next row makes another object.
            t->object = std::move(spare);
            // Set before the row's texts are: closing frees memory fastest in the order it was handed out.
            t->identity = key;
            // Tracked only once read: a row that fails to read leaves nothing behind.
            read_row(*t, stmt);
            track_loaded(t, hash);
            out.push_back(t->object);
        }
    } catch (...) {
        // The statement is shared through the connection's cache, so it is reset on failure as
        // well as on success; left in mid-step it would keep its read open.
        stmt.reset();
        // The error may have made SQLite end the write transaction. If so, this restores the
        // records in memory and blocks writes until a rollback; the error itself still goes to the
        // caller.
        transaction_lost();
        throw;
    }
    stmt.reset();
    return out;
}

// Reads rows the way read_row does, but into objects supplied by next, one call per row. There is
// no snapshot, no tracking entry and no identity look-up, so the session will not save changes to
// these objects, and two rows with the same key fill two objects.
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
                        // What load returns is the snapshot value, which a detached record has no
                        // use for.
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

// Answers from memory when the record is held and not stale, otherwise queries the row. A pending
// record is not found by its key, since its identity is set when the flush settles it.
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
    // For a stale record, load_rows reads the row into the object already held, so pointers the
    // caller kept stay good and show the new values.
    auto rows = load_rows(table, sql, { key });
    if (rows.empty()) {
        if (held != nullptr) {
            forget(*held); // removed by another writer since this session read it
        }
        return nullptr;
    }
    return rows.front();
}

// Follows the foreign key of a child record to its owner. Tables are matched by address, and the
// first relation of owner that leads to child decides. A null foreign key gives no parent, while a
// missing relation is an error.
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
        // Adding a record marked for removal cancels the removal, provided no flush has written it
        // yet. For a record tracked in another state, adding it again changes nothing.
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
    // A new record has no stored children to fetch, so its collections count as loaded from the
    // start.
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
    // A pending record has no row to delete, so it just leaves the session. A stored one stays
    // tracked as Deleted until the flush runs its DELETE.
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
    // The flag stays set until settle_inserts or settle_updates clears it after a flush has
    // written the record.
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
    // Zero or a negative limit means no limit.
    if (limit > 0) {
        query.set_limit(limit);
    }
    std::vector<RecordRef> out;
    for (auto& object : query.fetch(std::nullopt)) {
        out.emplace_back(&table, std::move(object));
    }
    return out;
}

// Lets go of the stored records that have no unsaved changes; pending, deleted and changed ones
// stay.
void Session::expunge_clean()
{
    // A flush walks m_tracked and calls listeners while it works, so entries must not be taken out
    // from under it.
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    for (auto it = m_tracked.begin(); it != m_tracked.end();) {
        Tracked& t = *it->second;
        if (t.state != State::Persistent || is_dirty(t)) {
            ++it;
            continue;
        }
        // An undo entry may still share this record after it leaves m_tracked, so the mark is set
        // on the record itself.
        t.dropped = true;
        // Taken out of the index first: the index views the identity text, which goes away with
        // the entry.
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

// Finds which collection of the parent a member is by comparing addresses, so member must point at
// the collection inside this very parent object.
std::size_t Session::relation_index(const TableInfo& table, const void* parent, const void* member) const
{
    for (std::size_t i = 0; i < table.relations.size(); ++i) {
        if (table.relations[i].address(parent) == member) {
            return i;
        }
    }
    throw ValueError("La colección no pertenece a " + table.name);
}

// Loads one owned collection and keeps children that were added to it before the load. With stored
// rows A and B and current members B and C, the collection becomes A, B, C, while the remembered
// members are A and B, so C still stands out as an addition at the next flush.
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
    // This refers to the entry itself and not to its slot in the map, so it stays valid when
    // load_rows adds children to m_tracked.
    Tracked& t = *found->second;
    const TableInfo& child = r.child_table();
    const std::string sql = "SELECT " + select_list(child) + " FROM " + sql_name(child.name) + " WHERE "
        + sql_name(child.require(r.foreign_key).column) + " = ? ORDER BY rowid";
    // The key comes from the snapshot, the value the stored row has, and not from the object's
    // field, which may have been assigned since.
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

// Does the work of load_relation for many parents with one query per chunk: 1200 keys take three,
// of 500, 500 and 200. Parents that are untracked, pending or already loaded are passed over
// without an error.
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
            // Rows are grouped by the text of their foreign key, so an integer 7 on one side meets
            // a text "7" on the other.
            by_parent[key_text(fk.get(row.get()))].push_back(std::move(row));
        }
    }
    for (Tracked* t : targets) {
        // A parent without children gets an empty list here, and is still marked as loaded below
        // so that it is not queried again.
        auto& loaded = by_parent[key_text(t->snapshot.value(table.primary_key))];
        auto merged = loaded;
        for (auto& m : r.members(t->object.get())) {
            if (!contains_member(merged, m)) {
                merged.push_back(m);
            }
        }
        r.set_members(t->object.get(), merged);
        r.set_loaded(t->object.get(), true);
        // The remembered members are the stored rows alone, without the extra ones merged in
        // above, as in load_relation.
        t->members_to_write(index) = loaded;
    }
}

} // namespace qor::persistence
