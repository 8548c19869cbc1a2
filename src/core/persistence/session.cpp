#include "core/persistence/session.hpp"

#include <algorithm>

#include "core/local_link/secrets.hpp"
#include "core/support/errors.hpp"

namespace qor::persistence {

namespace {

constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;
constexpr int MAX_COMMIT_FLUSHES = 100;

// The current time in snapshot form (microseconds): assigning it to a date-time field needs no parsing.
Value now_value()
{
    return static_cast<std::int64_t>(qor::utc_now().time_since_epoch().count());
}

std::string quoted(std::string_view name)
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
        out += quoted(c.column);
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

Engine::Engine(std::string path, std::shared_ptr<local_link::SecretProtector> protector)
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

local_link::SecretProtector& Engine::protector()
{
    std::lock_guard lock(m_mutex);
    if (!m_protector) {
        m_protector = local_link::default_secret_protector();
    }
    return *m_protector;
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
        sql += quoted(table.require(c.attribute).column) + " " + c.op + " ?";
        params.push_back(c.values.front());
        return;
    case Condition::Kind::IsNull:
        sql += quoted(table.require(c.attribute).column) + " IS NULL";
        return;
    case Condition::Kind::IsNotNull:
        sql += quoted(table.require(c.attribute).column) + " IS NOT NULL";
        return;
    case Condition::Kind::In:
        if (c.values.empty()) {
            sql += "0 = 1";
            return;
        }
        sql += quoted(table.require(c.attribute).column) + " IN (";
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

ListenerId SessionEvents::add_after_flush_postexec(FlushListener listener)
{
    std::lock_guard lock(m_mutex);
    const ListenerId id = m_next++;
    m_after.emplace_back(id, std::move(listener));
    return id;
}

bool SessionEvents::remove(ListenerId id)
{
    std::lock_guard lock(m_mutex);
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

std::vector<FlushListener> SessionEvents::after_flush_postexec() const
{
    std::lock_guard lock(m_mutex);
    std::vector<FlushListener> out;
    for (const auto& [id, l] : m_after) {
        out.push_back(l);
    }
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

ListenerId SessionFactory::listen_after_flush_postexec(FlushListener listener)
{
    return m_events->add_after_flush_postexec(std::move(listener));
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
    std::vector<Value> snapshot;
    std::vector<std::vector<std::shared_ptr<void>>> members;
    bool touched = false;
    std::uint64_t sequence = 0;
    std::string identity;
};

struct Session::Undo
{
    std::shared_ptr<Tracked> tracked;
    State state = State::Pending;
    std::vector<Value> snapshot;
    std::vector<std::vector<std::shared_ptr<void>>> members;
    std::string identity;
};

Session::Session(std::shared_ptr<Engine> engine, std::shared_ptr<SessionEvents> events)
    : m_engine(std::move(engine))
    , m_events(std::move(events))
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
            return local_link::protect_text(m_engine->protector(), *s);
        }
    }
    return value;
}

Value Session::memory_form(const ColumnInfo& column, Value value)
{
    if (column.protected_at_rest) {
        if (const auto* s = std::get_if<std::string>(&value);
            s != nullptr && s->rfind(local_link::PROTECTED_TEXT_PREFIX, 0) == 0) {
            return local_link::unprotect_text(m_engine->protector(), *s);
        }
    }
    return value;
}

std::shared_ptr<Session::Tracked> Session::track_loaded(
    const TableInfo& table, std::shared_ptr<void> object, std::vector<Value> snapshot, std::string key)
{
    auto t = std::make_shared<Tracked>();
    t->table = &table;
    t->object = std::move(object);
    t->state = State::Persistent;
    t->sequence = ++m_sequence;
    t->snapshot = std::move(snapshot);
    t->members.resize(table.relations.size());
    t->identity = std::move(key);
    m_tracked[t->object.get()] = t;
    return t;
}

std::vector<std::shared_ptr<void>> Session::load_rows(
    const TableInfo& table, const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = connection().cached(sql);
    std::vector<std::shared_ptr<void>> out;
    try {
        stmt.bind_all(params);
        const auto& key_column = table.key();
        const int columns = static_cast<int>(table.columns.size());
        while (stmt.step()) {
            Value key = memory_form(key_column, stmt.column(static_cast<int>(table.primary_key)));
            auto [slot, inserted] = m_identity.try_emplace(identity(table, key), nullptr);
            if (!inserted) {
                out.push_back(slot->second->object);
                continue;
            }
            try {
                auto object = table.make();
                std::vector<Value> snapshot;
                snapshot.reserve(table.columns.size());
                for (int i = 0; i < columns; ++i) {
                    const auto& c = table.columns[static_cast<std::size_t>(i)];
                    Value raw = static_cast<std::size_t>(i) == table.primary_key ? std::move(key)
                                                                                 : memory_form(c, stmt.column(i));
                    snapshot.push_back(c.load(object.get(), std::move(raw)));
                }
                slot->second = track_loaded(table, object, std::move(snapshot), slot->first).get();
                out.push_back(std::move(object));
            } catch (...) {
                m_identity.erase(slot);
                throw;
            }
        }
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.reset();
    return out;
}

std::shared_ptr<void> Session::get_impl(const TableInfo& table, const Value& key)
{
    auto found = m_identity.find(identity(table, key));
    if (found != m_identity.end()) {
        return found->second->object;
    }
    const std::string sql = "SELECT " + select_list(table) + " FROM " + quoted(table.name) + " WHERE "
        + quoted(table.key().column) + " = ?";
    auto rows = load_rows(table, sql, { key });
    return rows.empty() ? nullptr : rows.front();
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
    auto t = std::make_shared<Tracked>();
    t->table = &table;
    t->object = object;
    t->state = State::Pending;
    t->sequence = ++m_sequence;
    t->members.resize(table.relations.size());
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
    const std::string sql = "SELECT " + select_list(child) + " FROM " + quoted(child.name) + " WHERE "
        + quoted(child.require(r.foreign_key).column) + " = ? ORDER BY rowid";
    auto loaded = load_rows(child, sql, { t.snapshot[table.primary_key] });
    auto current = r.members(parent);
    auto merged = loaded;
    for (auto& m : current) {
        if (!contains_member(merged, m)) {
            merged.push_back(m);
        }
    }
    r.set_members(parent, merged);
    r.set_loaded(parent, true);
    t.members[index] = std::move(loaded);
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
        keys.push_back(found->second->snapshot[table.primary_key]);
    }
    std::unordered_map<std::string, std::vector<std::shared_ptr<void>>> by_parent;
    for (std::size_t start = 0; start < keys.size(); start += CHUNK) {
        const std::size_t end = std::min(keys.size(), start + CHUNK);
        std::string marks;
        for (std::size_t i = start; i < end; ++i) {
            marks += i == start ? "?" : ", ?";
        }
        const std::string sql = "SELECT " + select_list(child) + " FROM " + quoted(child.name) + " WHERE "
            + quoted(fk.column) + " IN (" + marks + ") ORDER BY rowid";
        const std::vector<Value> chunk(
            keys.begin() + static_cast<std::ptrdiff_t>(start), keys.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& row : load_rows(child, sql, chunk)) {
            by_parent[key_text(fk.get(row.get()))].push_back(std::move(row));
        }
    }
    for (Tracked* t : targets) {
        auto& loaded = by_parent[key_text(t->snapshot[table.primary_key])];
        auto merged = loaded;
        for (auto& m : r.members(t->object.get())) {
            if (!contains_member(merged, m)) {
                merged.push_back(m);
            }
        }
        r.set_members(t->object.get(), merged);
        r.set_loaded(t->object.get(), true);
        t->members[index] = loaded;
    }
}

bool Session::values_changed(const Tracked& t) const
{
    const void* object = t.object.get();
    const auto& columns = t.table->columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].equals(object, t.snapshot[i])) {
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
        if (!same_members(r.members(t.object.get()), t.members[i])) {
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
        auto found = m_identity.find(t.identity);
        if (found != m_identity.end() && found->second == &t) {
            m_identity.erase(found);
        }
    }
    m_tracked.erase(t.object.get()); // may destroy t: nothing touches it afterwards
}

void Session::cascade()
{
    bool changed = true;
    while (changed) {
        changed = false;
        // Only owners that are being deleted or have (or had) members need any work.
        std::vector<std::shared_ptr<Tracked>> all;
        for (const auto& [p, t] : m_tracked) {
            const auto& relations = t->table->relations;
            bool candidate = !relations.empty() && t->state == State::Deleted;
            for (std::size_t i = 0; !candidate && i < relations.size(); ++i) {
                candidate = !t->members[i].empty() || !relations[i].members(t->object.get()).empty();
            }
            if (candidate) {
                all.push_back(t);
            }
        }
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->sequence < b->sequence; });
        for (const auto& tp : all) {
            Tracked& t = *tp;
            if (m_tracked.count(t.object.get()) == 0) {
                continue;
            }
            const auto& relations = t.table->relations;
            for (std::size_t i = 0; i < relations.size(); ++i) {
                const RelationInfo& r = relations[i];
                const TableInfo& child = r.child_table();
                if (t.state == State::Deleted) {
                    // Deleting the owner deletes its children first, in the same flush.
                    if (!r.loaded(t.object.get())) {
                        load_relation(*t.table, t.object.get(), i);
                    }
                    for (const auto& m : r.members(t.object.get())) {
                        auto found = m_tracked.find(m.get());
                        if (found == m_tracked.end()) {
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
                const auto current = r.members(t.object.get());
                if (current.empty() && t.members[i].empty()) {
                    continue;
                }
                const Value parent_key = t.table->key().get(t.object.get());
                const ColumnInfo& fk = child.require(r.foreign_key);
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
                for (const auto& m : t.members[i]) {
                    if (contains_member(current, m)) {
                        continue;
                    }
                    // Orphan: a child taken out of its owner's collection is deleted.
                    auto found = m_tracked.find(m.get());
                    if (found == m_tracked.end()) {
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
    }
}

void Session::ensure_write_transaction()
{
    if (m_in_transaction) {
        return;
    }
    connection().exec("BEGIN IMMEDIATE");
    m_in_transaction = true;
    m_undo.clear();
    m_undo_seen.clear();
    m_undo.emplace_back();
    m_undo_seen.emplace_back();
}

void Session::remember(Tracked& t)
{
    if (m_undo.empty()) {
        return;
    }
    if (!m_undo_seen.back().insert(&t).second) {
        return;
    }
    // Called right before the tracked state is replaced, so the old state can be moved, not copied.
    Undo u;
    u.tracked = m_tracked.at(t.object.get());
    u.state = t.state;
    u.snapshot = std::move(t.snapshot);
    u.members = t.members;
    u.identity = t.identity;
    m_undo.back().push_back(std::move(u));
}

void Session::write_insert(Tracked& t)
{
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    auto cached = m_insert_sql.find(&table);
    if (cached == m_insert_sql.end()) {
        std::string names;
        std::string marks;
        for (const auto& c : table.columns) {
            names += (names.empty() ? "" : ", ") + quoted(c.column);
            marks += marks.empty() ? "?" : ", ?";
        }
        cached = m_insert_sql
                     .emplace(&table, "INSERT INTO " + quoted(table.name) + " (" + names + ") VALUES (" + marks + ")")
                     .first;
    }
    Statement& stmt = connection().cached(cached->second);
    try {
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const auto& c = table.columns[i];
            Value v = c.get(object);
            if (is_null(v) && c.insert_default.kind != Default::Kind::None) {
                v = c.insert_default.kind == Default::Kind::UtcNow ? now_value() : c.insert_default.constant;
                c.set(object, v);
                v = c.get(object);
            }
            stmt.bind(static_cast<int>(i + 1), stored_form(c, v));
        }
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.run();
    const ColumnInfo& key = table.key();
    if (is_null(key.get(object)) && key.type == ColumnType::Integer) {
        key.set(object, Value(connection().last_insert_rowid()));
    }
}

void Session::write_update(Tracked& t)
{
    const TableInfo& table = *t.table;
    void* object = t.object.get();
    if (table.before_update != nullptr) {
        table.before_update(object);
    }
    // The statement depends only on which columns changed: one prepared statement per set of columns.
    std::uint64_t changed = 0;
    std::vector<Value> params;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const auto& c = table.columns[i];
        if (c.update_default_now && c.equals(object, t.snapshot[i])) {
            c.set(object, now_value());
        }
        if (c.equals(object, t.snapshot[i])) {
            continue;
        }
        changed |= std::uint64_t { 1 } << i;
        params.push_back(stored_form(c, c.get(object)));
    }
    if (changed == 0) {
        return;
    }
    params.push_back(t.snapshot[table.primary_key]);
    auto& slot = m_update_statements[{ &table, changed }];
    if (slot == nullptr) {
        std::string sets;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if ((changed & (std::uint64_t { 1 } << i)) != 0) {
                sets += (sets.empty() ? "" : ", ") + quoted(table.columns[i].column) + " = ?";
            }
        }
        slot = &connection().cached(
            "UPDATE " + quoted(table.name) + " SET " + sets + " WHERE " + quoted(table.key().column) + " = ?");
    }
    try {
        slot->bind_all(params);
    } catch (...) {
        slot->reset();
        throw;
    }
    slot->run();
    if (connection().changes() != 1) {
        throw DatabaseError("UPDATE statement on table '" + table.name + "' expected to update 1 row; 0 were matched");
    }
}

void Session::write_delete(Tracked& t)
{
    const TableInfo& table = *t.table;
    const std::string sql = "DELETE FROM " + quoted(table.name) + " WHERE " + quoted(table.key().column) + " = ?";
    connection().execute(sql, { t.snapshot[table.primary_key] });
}

void Session::flush()
{
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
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
        try {
            if (!m_savepoints.empty()) {
                rollback_savepoint(m_savepoints.back());
            } else {
                rollback();
            }
        } catch (...) {
            // The original failure is the one the caller needs.
        }
        throw;
    }
    m_flushing = false;
}

void Session::apply_validators()
{
    // Validators keep derived fields (the customer search keys) equal to their sources, also when the
    // source was assigned directly rather than through a setter.
    for (const auto& [p, t] : m_tracked) {
        if (t->state == State::Deleted || t->table->validators.empty()) {
            continue;
        }
        for (const auto& v : t->table->validators) {
            const ColumnInfo& source = t->table->require(v.source);
            const bool assigned = t->state == State::Pending
                ? !is_null(source.get(t->object.get()))
                : !source.equals(t->object.get(), t->snapshot[t->table->index_of(source)]);
            if (assigned) {
                set_attribute(*t->table, t->object.get(), v.source, source.get(t->object.get()));
            }
        }
    }
}

void Session::flush_once()
{
    FlushContext context { ++m_flushes };
    // Children reached through owned collections join the session before the listeners look at it, as
    // they would have joined when they were added to the collection.
    cascade();
    apply_validators();
    for (const auto& listener : m_events->before_flush()) {
        listener(*this, context);
    }
    cascade();
    apply_validators();

    std::vector<std::shared_ptr<Tracked>> inserts;
    std::vector<std::shared_ptr<Tracked>> updates;
    std::vector<std::shared_ptr<Tracked>> deletes;
    for (const auto& [p, t] : m_tracked) {
        if (t->state == State::Pending) {
            inserts.push_back(t);
        } else if (t->state == State::Deleted) {
            deletes.push_back(t);
        } else if (is_dirty(*t)) {
            updates.push_back(t);
        }
    }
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
    // every snapshot as it was before this flush and the rollback restores from there.
    for (const auto& t : inserts) {
        write_insert(*t);
    }
    for (const auto& t : updates) {
        write_update(*t);
    }
    for (const auto& t : deletes) {
        write_delete(*t);
    }

    auto settle = [this](Tracked& t) {
        remember(t);
        const TableInfo& table = *t.table;
        t.snapshot.clear();
        t.snapshot.reserve(table.columns.size());
        for (const auto& c : table.columns) {
            t.snapshot.push_back(c.snapshot(t.object.get()));
        }
        for (std::size_t i = 0; i < table.relations.size(); ++i) {
            t.members[i] = table.relations[i].members(t.object.get());
        }
        t.touched = false;
    };
    for (const auto& t : inserts) {
        settle(*t);
        t->state = State::Persistent;
        t->identity = identity(*t->table, t->snapshot[t->table->primary_key]);
        m_identity[t->identity] = t.get();
    }
    for (const auto& t : updates) {
        settle(*t);
    }
    for (const auto& t : deletes) {
        remember(*t);
        forget(*t);
    }

    for (const auto& listener : m_events->after_flush_postexec()) {
        listener(*this, context);
    }
}

void Session::commit()
{
    if (m_flushing) {
        throw RuntimeError("La sesión ya está escribiendo sus cambios");
    }
    for (int i = 0; has_pending(); ++i) {
        if (i >= MAX_COMMIT_FLUSHES) {
            rollback();
            throw RuntimeError("Los cambios de la sesión no terminan de escribirse");
        }
        flush_pending();
    }
    if (m_in_transaction) {
        try {
            connection().exec("COMMIT");
        } catch (...) {
            rollback();
            throw;
        }
    }
    m_in_transaction = false;
    m_undo.clear();
    m_undo_seen.clear();
    m_savepoints.clear();
}

void Session::restore_levels(std::size_t from_level)
{
    while (m_undo.size() > from_level) {
        auto level = std::move(m_undo.back());
        m_undo.pop_back();
        m_undo_seen.pop_back();
        for (auto it = level.rbegin(); it != level.rend(); ++it) {
            Tracked& t = *it->tracked;
            if (!t.identity.empty()) {
                auto found = m_identity.find(t.identity);
                if (found != m_identity.end() && found->second == &t) {
                    m_identity.erase(found);
                }
            }
            t.state = it->state;
            t.snapshot = it->snapshot;
            t.members = it->members;
            t.identity = it->identity;
            m_tracked[t.object.get()] = it->tracked;
            if (t.state != State::Pending && !t.identity.empty()) {
                m_identity[t.identity] = &t;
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
            if (!table.columns[i].equals(t.object.get(), t.snapshot[i])) {
                table.columns[i].set(t.object.get(), t.snapshot[i]);
            }
        }
        for (std::size_t i = 0; i < table.relations.size(); ++i) {
            table.relations[i].set_members(t.object.get(), t.members[i]);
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
    m_undo.clear();
    m_undo_seen.clear();
    m_savepoints.clear();
    m_engine->release(std::move(m_connection));
    m_insert_sql.clear();
    m_update_statements.clear();
    m_identity.clear();
    m_tracked.clear();
}

Savepoint Session::begin_nested()
{
    flush();
    ensure_write_transaction();
    const std::uint64_t id = m_next_savepoint++;
    connection().exec("SAVEPOINT sp_" + std::to_string(id));
    m_savepoints.push_back(id);
    m_undo.emplace_back();
    m_undo_seen.emplace_back();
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
    connection().exec("RELEASE sp_" + std::to_string(id));
    // Inner savepoints released with it; their undo entries move to the enclosing level.
    const std::size_t level = position + 1;
    while (m_undo.size() > level) {
        auto inner = std::move(m_undo.back());
        m_undo.pop_back();
        m_undo_seen.pop_back();
        for (auto& u : inner) {
            if (m_undo_seen.back().insert(u.tracked.get()).second) {
                m_undo.back().push_back(std::move(u));
            }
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
    connection().exec("ROLLBACK TO " + name);
    connection().exec("RELEASE " + name);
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

std::vector<std::shared_ptr<void>> QueryCore::fetch(std::optional<std::int64_t> limit) const
{
    std::string sql = "SELECT " + select_list(*m_table) + " FROM " + quoted(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += quoted(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    std::optional<std::int64_t> effective = m_limit;
    if (limit && (!effective || *limit < *effective)) {
        effective = limit;
    }
    if (effective) {
        sql += " LIMIT ?";
        params.emplace_back(*effective);
    }
    auto rows = m_session->load_rows(*m_table, sql, params);
    for (const std::size_t relation : m_with) {
        m_session->load_relation_bulk(*m_table, rows, relation);
    }
    return rows;
}

std::int64_t QueryCore::count() const
{
    std::string inner = "SELECT 1 FROM " + quoted(m_table->name);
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
    std::string sql = "SELECT " + quoted(c.column) + " FROM " + quoted(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += quoted(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    if (m_limit) {
        sql += " LIMIT ?";
        params.emplace_back(*m_limit);
    }
    std::vector<Value> out;
    for (auto& row : m_session->connection().rows(sql, params)) {
        out.push_back(m_session->memory_form(c, std::move(row.front())));
    }
    return out;
}

int QueryCore::update(const std::vector<std::pair<std::string, Value>>& assignments) const
{
    std::string sets;
    std::vector<Value> params;
    std::vector<const ColumnInfo*> assigned;
    for (const auto& [name, value] : assignments) {
        const ColumnInfo& c = m_table->require(name);
        assigned.push_back(&c);
        sets += sets.empty() ? "" : ", ";
        sets += quoted(c.column) + " = ?";
        params.push_back(m_session->stored_form(c, value));
    }
    for (const auto& c : m_table->columns) {
        if (c.update_default_now && std::find(assigned.begin(), assigned.end(), &c) == assigned.end()) {
            sets += sets.empty() ? "" : ", ";
            sets += quoted(c.column) + " = ?";
            params.push_back(to_value(qor::utc_now()));
        }
    }
    if (sets.empty()) {
        return 0;
    }
    std::string sql = "UPDATE " + quoted(m_table->name) + " SET " + sets;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    return m_session->connection().execute(sql, params);
}

int QueryCore::remove() const
{
    std::string sql = "DELETE FROM " + quoted(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    return m_session->connection().execute(sql, params);
}

} // namespace qor::persistence
