/*
 * Finds which tracked objects differ from their last recorded state and brings parent-child
 * collections into line with the tracked set. Change detection compares each live object with its
 * snapshot and each live collection with the member list remembered in its Tracked entry. The
 * cascade gathers the owners in sequence order, applies deletions, moves, additions and orphan
 * removal relation by relation, and repeats until a round changes nothing. Both halves share
 * m_tracked, keyed by object address, so an entry dropped by one step must be looked up again
 * before later steps use it.
 */
#include "core/persistence/session.hpp"

#include <algorithm>

#include "core/persistence/session_internal.hpp"
#include "core/support/errors.hpp"

namespace qor::persistence {

namespace {

using detail::contains_member;

constexpr int MAX_CASCADE_ROUNDS = 1000;

// Compares object addresses position by position, so [a, b] and [b, a] count as different and
// reordering a collection makes its owner dirty.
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

} // namespace

// ---- changes and cascade -------------------------------------------------------------------------

bool Session::values_changed(const Tracked& t) const
{
    const void* object = t.object.get();
    const auto& columns = t.table->columns;
    const std::size_t hint = t.changed_column;
    // The column that differed last time is tried first, so an object that stays changed is
    // usually recognised after one comparison. An index outside the table simply falls through to
    // the full scan.
    if (hint < columns.size() && !t.snapshot.matches(columns[hint], object, hint)) {
        return true;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != hint && !t.snapshot.matches(columns[i], object, i)) {
            // Only a search hint is stored here, which is why a const check may write it; the
            // answer does not depend on it.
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
    // The cheap flag is tested before the column and collection comparisons. Pending and deleted
    // entries are not dirty, even when touched.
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
    // Walking m_tracked gives no useful order, so sorting by sequence makes the result repeatable.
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

// Looks only at states and the touched flag. A plain field assignment or an edited collection on a
// persistent object goes unnoticed here; has_pending also compares contents, at a higher cost.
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
        // Must precede the erase from m_tracked, because it still reads t.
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
        // A relation matches when it has the same child table and foreign key. Unloaded
        // collections are left alone.
        if (&r.child_table() != &relation.child_table() || r.foreign_key != relation.foreign_key
            || !r.loaded(target.object.get())) {
            continue;
        }
        auto members = r.members(target.object.get());
        if (!contains_member(members, child)) {
            members.push_back(child);
            r.set_members(target.object.get(), members);
            // The remembered list grows together with the live one; otherwise collection_changed
            // would report the new owner as dirty.
            target.members_to_write(i).push_back(child);
        }
    }
}

// Returns whether anything changed. An already deleted child gives false, which lets the cascade
// settle. A pending child is forgotten outright, so the reference may dangle after the call.
bool Session::drop_child(Tracked& child)
{
    if (child.state == State::Persistent) {
        child.state = State::Deleted;
        return true;
    }
    if (child.state == State::Pending) {
        forget(child);
        return true;
    }
    return false;
}

std::vector<std::shared_ptr<Session::Tracked>> Session::cascade_owners() const
{
    // Only owners that are being deleted or have (or had) members need any work.
    std::vector<std::shared_ptr<Tracked>> all;
    for (const auto& [p, t] : m_tracked) {
        const auto& relations = t->table->relations;
        // A deleted owner qualifies even with empty collections, since its children may still have
        // to be loaded.
        bool candidate = !relations.empty() && t->state == State::Deleted;
        for (std::size_t i = 0; !candidate && i < relations.size(); ++i) {
            candidate = !t->members_of(i).empty() || !relations[i].members(t->object.get()).empty();
        }
        if (candidate) {
            all.push_back(t);
        }
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->sequence < b->sequence; });
    return all;
}

bool Session::cascade_relation(
    Tracked& t, std::size_t i, const Value& parent_key, const std::unordered_set<const void*>& held)
{
    bool changed = false;
    const RelationInfo& r = t.table->relations[i];
    const TableInfo& child = r.child_table();
    const ColumnInfo& fk = child.require(r.foreign_key);
    const std::size_t fk_index = child.index_of(fk);
    // A stored child whose foreign key was assigned another owner's key.
    auto moved_away = [&](const std::shared_ptr<void>& m, const Tracked& c) {
        // With owner key 1, a child whose snapshot holds 1 and whose field now holds 2 has moved
        // away. If snapshot and field both hold 2, nobody reassigned the key, so the child is not
        // treated as moved.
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
            // drop_child stands left of the || so that it runs even when changed is already true.
            changed = drop_child(*found->second) || changed;
        }
        return changed;
    }
    auto current = r.members(t.object.get());
    if (current.empty() && t.members_of(i).empty()) {
        return changed;
    }
    std::vector<std::shared_ptr<void>> staying;
    for (const auto& m : current) {
        auto found = m_tracked.find(m.get());
        // The child must also be in the remembered list. One newly put into this collection stays,
        // and its foreign key is overwritten below.
        if (found != m_tracked.end() && contains_member(t.members_of(i), m) && moved_away(m, *found->second)) {
            auto& previous = t.members_to_write(i);
            // Removing it from the remembered list keeps this owner from looking changed and keeps
            // the orphan pass from seeing the child.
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
        // Moved children have already left current; otherwise this would overwrite their newly
        // assigned key.
        if (!fk.equals(m.get(), parent_key)) {
            fk.set(m.get(), parent_key);
        }
        auto found = m_tracked.find(m.get());
        if (found == m_tracked.end()) {
            add_impl(child, m);
            // The new child is not in this round's owner list, so another round is needed to visit
            // its own collections.
            changed = true;
        } else if (found->second->state == State::Deleted) {
            // Membership in a live owner's collection outweighs an earlier deletion mark.
            found->second->state = State::Persistent;
            changed = true;
        }
    }
    // If the remembered list is [a, b] and the live one [a], only b reaches drop_child, provided
    // no other live owner holds it.
    for (const auto& m : t.members_of(i)) {
        if (contains_member(current, m) || held.count(m.get()) != 0) {
            continue;
        }
        // Orphan: a child taken out of its owner's collection is deleted, unless its foreign key now names
        // another owner.
        auto found = m_tracked.find(m.get());
        if (found == m_tracked.end() || moved_away(m, *found->second)) {
            continue;
        }
        changed = drop_child(*found->second) || changed;
    }
    return changed;
}

void Session::cascade()
{
    for (int round = 0;; ++round) {
        // Rounds 0 to 999 may run; a cascade still changing things after them throws.
        if (round >= MAX_CASCADE_ROUNDS) {
            throw RuntimeError("Las colecciones de la sesión no llegan a un estado estable");
        }
        bool changed = false;
        // These shared pointers keep entries alive when forget erases them from m_tracked during
        // the round.
        const std::vector<std::shared_ptr<Tracked>> all = cascade_owners();
        // Children that some owner still holds: one taken out of a collection and put in another moved,
        // it is no orphan.
        std::unordered_set<const void*> held;
        for (const auto& t : all) {
            // Members of a deleted owner do not count as held, or its deletion would never reach
            // them.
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
            // An earlier owner in this round may have forgotten this one.
            if (m_tracked.count(t.object.get()) == 0) {
                continue;
            }
            const Value parent_key = t.table->key().get(t.object.get());
            for (std::size_t i = 0; i < t.table->relations.size(); ++i) {
                changed = cascade_relation(t, i, parent_key, held) || changed;
            }
        }
        // A child marked deleted after its own turn passes the deletion on in the next round, so
        // only a round without changes proves the work complete.
        if (!changed) {
            return;
        }
    }
}

} // namespace qor::persistence
