#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/persistence/sqlite.hpp"
#include "core/support/time.hpp"

/// Table descriptors: how a plain record struct maps to its SQLite table. A record class declares its
/// columns once (types, defaults, aliases, indexes, constraints, owned child collections); the session,
/// the creation of missing tables and the queries all work from that one declaration.
namespace qor::persistence {

/// Field types of the record classes. The SQLite type of a table made from a declaration is the second
/// column of `sql_type`.
enum class ColumnType
{
    Text,
    LongText,
    Integer,
    BigInteger,
    Real,
    Boolean,
    DateTime,
};

/// VARCHAR, TEXT, INTEGER, BIGINT, FLOAT, BOOLEAN or DATETIME.
[[nodiscard]] std::string_view sql_type(ColumnType type) noexcept;

/// Insert default of a column: none, a constant, or the current UTC time (read once per field).
struct Default
{
    enum class Kind
    {
        None,
        Constant,
        UtcNow,
    };
    Kind kind = Kind::None;
    Value constant;
};

struct ForeignKey
{
    std::string table;
    std::string column;
    bool cascade_delete = false;
};

struct ColumnInfo
{
    std::string attribute; ///< name used by code (`createdAt`)
    std::string column; ///< name in SQLite (`created_at` for the legacy change fields)
    ColumnType type = ColumnType::Text;
    bool nullable = true;
    bool primary_key = false;
    bool protected_at_rest = false; ///< stored through the secret protector, read back in clear
    /// Marks the record's stored value as one that could not be opened (the field then holds nothing).
    void (*mark_unavailable)(void* record) = nullptr;
    /// Older name of the same value that files upgraded from earlier versions still carry (`venta_id`
    /// for `ventaId`); written together with the column wherever the file has it.
    std::string legacy_column;
    Default insert_default;
    bool update_default_now = false;
    std::optional<ForeignKey> foreign_key;
    /// The field in its stored form (date-times as text).
    Value (*get)(const void* record) = nullptr;
    /// Assigns from the stored or the snapshot form.
    void (*set)(void* record, const Value& value) = nullptr;
    /// The field in its snapshot form: the stored form, except date-times as integer microseconds, so
    /// that change detection needs no text formatting.
    Value (*snapshot)(const void* record) = nullptr;
    /// True when the field equals a value in snapshot form.
    bool (*equals)(const void* record, const Value& snapshot) = nullptr;
    /// Assigns a value read from the database and returns its snapshot form.
    Value (*load)(void* record, Value&& stored) = nullptr;
    /// Text fields only: assigns a stored text straight from the database's buffer (for text in a text
    /// field the stored, the field's and the snapshot form are one text).
    void (*assign_text)(void* record, std::string_view text) = nullptr;
    /// Text fields only: what `equals` answers for a text snapshot value, without making the value.
    bool (*equals_text)(const void* record, std::string_view text) = nullptr;
};

struct IndexInfo
{
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct UniqueInfo
{
    std::string name; ///< may be empty (unnamed)
    std::vector<std::string> columns;
};

struct CheckInfo
{
    std::string name;
    std::string expression;
};

/// Keeps a derived field equal to a function of a source field (the customer search keys).
struct ValidatorInfo
{
    std::string source;
    std::string target;
    std::string (*derive)(const std::optional<std::string>& value) = nullptr;
};

struct TableInfo;

/// An owned child collection: cascade of every operation from parent to children, orphans deleted.
struct RelationInfo
{
    std::string name;
    const TableInfo& (*child_table)() = nullptr;
    std::string foreign_key; ///< attribute of the child holding the parent's key
    std::vector<std::shared_ptr<void>> (*members)(void* parent) = nullptr;
    void (*set_members)(void* parent, const std::vector<std::shared_ptr<void>>& members) = nullptr;
    bool (*loaded)(const void* parent) = nullptr;
    void (*set_loaded)(void* parent, bool loaded) = nullptr;
    const void* (*address)(const void* parent) = nullptr;
};

struct TableInfo
{
    std::string name;
    int rank = 0; ///< parents have lower ranks than the tables that refer to them
    std::vector<ColumnInfo> columns;
    std::vector<std::pair<std::string, std::string>> aliases; ///< alias -> attribute
    std::vector<IndexInfo> indexes;
    std::vector<UniqueInfo> uniques;
    std::vector<CheckInfo> checks;
    std::vector<ValidatorInfo> validators;
    std::vector<RelationInfo> relations;
    void (*before_update)(void* record) = nullptr;
    std::shared_ptr<void> (*make)() = nullptr;
    std::size_t primary_key = 0;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    /// Column of `revision`, or NONE.
    std::size_t revision = NONE;
    /// True for the records whose updates the before-update hook stamps with a new revision: their
    /// UPDATEs carry the revision read, so a row another writer changed is never overwritten.
    bool versioned = false;
    /// True when a column has a legacy name.
    bool has_legacy = false;

    /// Column of an attribute or alias; nullptr when the class has none.
    [[nodiscard]] const ColumnInfo* find(std::string_view attribute_or_alias) const noexcept;
    /// Same, throwing ValueError "... no tiene el atributo ..." when unknown.
    [[nodiscard]] const ColumnInfo& require(std::string_view attribute_or_alias) const;
    [[nodiscard]] std::size_t index_of(const ColumnInfo& column) const noexcept
    {
        return static_cast<std::size_t>(&column - columns.data());
    }
    [[nodiscard]] const ColumnInfo& key() const noexcept
    {
        return columns[primary_key];
    }
};

/// Reads an attribute (or alias) of a record by name. Throws ValueError for an unknown name.
[[nodiscard]] Value get_attribute(const TableInfo& table, const void* record, std::string_view name);
/// Assigns an attribute (or alias) by name and runs the class's validators at once, as an assignment in
/// code would. Throws ValueError for an unknown name.
void set_attribute(const TableInfo& table, void* record, std::string_view name, const Value& value);

/// The descriptor of a record class: `T::table()`.
template <class T> [[nodiscard]] const TableInfo& table_of()
{
    return T::table();
}

/// A record made with attributes (or aliases) given by name, validators included:
/// `make<VentaItemDB>({{"venta_id", std::string("v1")}})`. Throws ValueError for a name the class lacks.
template <class T> [[nodiscard]] T make(std::initializer_list<std::pair<std::string_view, Value>> attributes)
{
    T record;
    for (const auto& [name, value] : attributes) {
        set_attribute(table_of<T>(), &record, name, value);
    }
    return record;
}

/// An owned collection of child records. A new parent starts with an empty, loaded collection; a parent
/// read from the database gets its members from `Session::load` (or a query's `with`). Adding a member
/// stores it with the parent at the next flush (its foreign key set to the parent's key); taking one
/// out deletes it at the next flush.
template <class C> struct Children
{
    std::vector<std::shared_ptr<C>> items;
    bool loaded = false;

    void add(std::shared_ptr<C> child)
    {
        items.push_back(std::move(child));
    }
    /// Takes the member out (it is deleted at the next flush). False when it was not a member.
    bool remove(const std::shared_ptr<C>& child)
    {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (*it == child) {
                items.erase(it);
                return true;
            }
        }
        return false;
    }
    [[nodiscard]] auto begin() const
    {
        return items.begin();
    }
    [[nodiscard]] auto end() const
    {
        return items.end();
    }
    [[nodiscard]] std::size_t size() const noexcept
    {
        return items.size();
    }
    [[nodiscard]] bool empty() const noexcept
    {
        return items.empty();
    }
};

namespace detail {

// Conversion of a field to and from a stored value, for each field type a record may use.
[[nodiscard]] inline Value encode(const std::string& v)
{
    return v;
}
[[nodiscard]] inline Value encode(const std::optional<std::string>& v)
{
    return v ? Value(*v) : Value();
}
[[nodiscard]] inline Value encode(const std::optional<std::int64_t>& v)
{
    return v ? Value(*v) : Value();
}
[[nodiscard]] inline Value encode(const std::optional<double>& v)
{
    return v ? Value(*v) : Value();
}
[[nodiscard]] inline Value encode(const std::optional<bool>& v)
{
    return v ? Value(static_cast<std::int64_t>(*v ? 1 : 0)) : Value();
}
[[nodiscard]] Value encode(const std::optional<DateTime>& v);

void decode(const Value& value, std::string& out);
void decode(const Value& value, std::optional<std::string>& out);
void decode(const Value& value, std::optional<std::int64_t>& out);
void decode(const Value& value, std::optional<double>& out);
void decode(const Value& value, std::optional<bool>& out);
void decode(const Value& value, std::optional<DateTime>& out);

[[nodiscard]] inline bool same(const std::string& field, const Value& v)
{
    const auto* s = std::get_if<std::string>(&v);
    return s != nullptr && *s == field;
}
[[nodiscard]] inline bool same(const std::optional<std::string>& field, const Value& v)
{
    if (!field) {
        return is_null(v);
    }
    const auto* s = std::get_if<std::string>(&v);
    return s != nullptr && *s == *field;
}
[[nodiscard]] inline bool same(const std::optional<DateTime>& field, const Value& v)
{
    if (!field) {
        return is_null(v);
    }
    const auto* micros = std::get_if<std::int64_t>(&v);
    return micros != nullptr && *micros == field->time_since_epoch().count();
}
template <class F> [[nodiscard]] bool same(const F& field, const Value& v)
{
    return encode(field) == v;
}

[[nodiscard]] inline Value snap(const std::optional<DateTime>& v)
{
    return v ? Value(static_cast<std::int64_t>(v->time_since_epoch().count())) : Value();
}
template <class F> [[nodiscard]] Value snap(const F& field)
{
    return encode(field);
}

template <class F> [[nodiscard]] Value load_field(Value&& stored, F& field)
{
    decode(stored, field);
    if (same(field, stored)) {
        return std::move(stored);
    }
    return snap(field);
}

template <class M> struct MemberTraits;
template <class C, class F> struct MemberTraits<F C::*>
{
    using Class = C;
    using Field = F;
};

template <auto Member> Value get_member(const void* record)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    return encode(static_cast<const C*>(record)->*Member);
}
template <auto Member> void set_member(void* record, const Value& value)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    decode(value, static_cast<C*>(record)->*Member);
}
template <auto Member> Value snapshot_member(const void* record)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    return snap(static_cast<const C*>(record)->*Member);
}
template <auto Member> Value load_member(void* record, Value&& stored)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    return load_field(std::move(stored), static_cast<C*>(record)->*Member);
}
template <class F>
inline constexpr bool IS_TEXT_FIELD = std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>;
template <auto Member> void assign_text_member(void* record, std::string_view text)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    auto& field = static_cast<C*>(record)->*Member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
        field.assign(text);
    } else if (field) {
        field->assign(text);
    } else {
        field.emplace(text);
    }
}
template <auto Member> bool equals_text_member(const void* record, std::string_view text)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    const auto& field = static_cast<const C*>(record)->*Member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
        return field == text;
    } else {
        return field && *field == text;
    }
}
template <auto Member> bool equals_member(const void* record, const Value& value)
{
    using C = typename MemberTraits<decltype(Member)>::Class;
    return same(static_cast<const C*>(record)->*Member, value);
}

template <auto Member> std::vector<std::shared_ptr<void>> relation_members(void* parent)
{
    using P = typename MemberTraits<decltype(Member)>::Class;
    const auto& children = static_cast<P*>(parent)->*Member;
    return std::vector<std::shared_ptr<void>>(children.items.begin(), children.items.end());
}
template <auto Member> void relation_set_members(void* parent, const std::vector<std::shared_ptr<void>>& members)
{
    using P = typename MemberTraits<decltype(Member)>::Class;
    using Coll = typename MemberTraits<decltype(Member)>::Field;
    using C = typename decltype(Coll::items)::value_type::element_type;
    auto& children = static_cast<P*>(parent)->*Member;
    children.items.clear();
    for (const auto& m : members) {
        children.items.push_back(std::static_pointer_cast<C>(m));
    }
}
template <auto Member> bool relation_loaded(const void* parent)
{
    using P = typename MemberTraits<decltype(Member)>::Class;
    return (static_cast<const P*>(parent)->*Member).loaded;
}
template <auto Member> void relation_set_loaded(void* parent, bool loaded)
{
    using P = typename MemberTraits<decltype(Member)>::Class;
    (static_cast<P*>(parent)->*Member).loaded = loaded;
}
template <auto Member> const void* relation_address(const void* parent)
{
    using P = typename MemberTraits<decltype(Member)>::Class;
    return &(static_cast<const P*>(parent)->*Member);
}

} // namespace detail

/// Builds a TableInfo for record class T, column by column in declaration order.
template <class T> class TableBuilder
{
public:
    TableBuilder(std::string name, int rank)
    {
        m_info.name = std::move(name);
        m_info.rank = rank;
        m_info.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
    }

    /// Adds a column; `column_name` empty means the attribute's own name.
    template <auto Member> TableBuilder& column(std::string attribute, ColumnType type, std::string column_name = {})
    {
        ColumnInfo c;
        c.column = column_name.empty() ? attribute : std::move(column_name);
        c.attribute = std::move(attribute);
        c.type = type;
        c.get = &detail::get_member<Member>;
        c.set = &detail::set_member<Member>;
        c.equals = &detail::equals_member<Member>;
        c.snapshot = &detail::snapshot_member<Member>;
        c.load = &detail::load_member<Member>;
        if constexpr (detail::IS_TEXT_FIELD<typename detail::MemberTraits<decltype(Member)>::Field>) {
            c.equals_text = &detail::equals_text_member<Member>;
            if (type == ColumnType::Text || type == ColumnType::LongText) {
                c.assign_text = &detail::assign_text_member<Member>;
            }
        }
        m_info.columns.push_back(std::move(c));
        return *this;
    }
    TableBuilder& primary_key()
    {
        m_info.columns.back().primary_key = true;
        m_info.columns.back().nullable = false;
        m_info.primary_key = m_info.columns.size() - 1;
        return *this;
    }
    TableBuilder& not_null()
    {
        m_info.columns.back().nullable = false;
        return *this;
    }
    TableBuilder& default_value(Value value)
    {
        m_info.columns.back().insert_default = Default { Default::Kind::Constant, std::move(value) };
        return *this;
    }
    TableBuilder& default_now()
    {
        m_info.columns.back().insert_default = Default { Default::Kind::UtcNow, {} };
        return *this;
    }
    TableBuilder& update_now()
    {
        m_info.columns.back().update_default_now = true;
        return *this;
    }
    TableBuilder& references(std::string table, std::string column, bool cascade_delete = false)
    {
        m_info.columns.back().foreign_key = ForeignKey { std::move(table), std::move(column), cascade_delete };
        return *this;
    }
    TableBuilder& protected_at_rest()
    {
        m_info.columns.back().protected_at_rest = true;
        return *this;
    }
    /// Protected at rest, with a boolean member set when a stored value cannot be opened.
    template <auto Flag> TableBuilder& protected_at_rest()
    {
        m_info.columns.back().protected_at_rest = true;
        m_info.columns.back().mark_unavailable = [](void* record) {
            using C = typename detail::MemberTraits<decltype(Flag)>::Class;
            static_cast<C*>(record)->*Flag = true;
        };
        return *this;
    }
    TableBuilder& legacy_column(std::string name)
    {
        m_info.columns.back().legacy_column = std::move(name);
        m_info.has_legacy = true;
        return *this;
    }
    TableBuilder& alias(std::string alias, std::string attribute)
    {
        m_info.aliases.emplace_back(std::move(alias), std::move(attribute));
        return *this;
    }
    TableBuilder& index(std::string name, std::vector<std::string> columns, bool unique = false)
    {
        m_info.indexes.push_back(IndexInfo { std::move(name), std::move(columns), unique });
        return *this;
    }
    TableBuilder& unique(std::string name, std::vector<std::string> columns)
    {
        m_info.uniques.push_back(UniqueInfo { std::move(name), std::move(columns) });
        return *this;
    }
    TableBuilder& check(std::string name, std::string expression)
    {
        m_info.checks.push_back(CheckInfo { std::move(name), std::move(expression) });
        return *this;
    }
    TableBuilder& validator(
        std::string source, std::string target, std::string (*derive)(const std::optional<std::string>&))
    {
        m_info.validators.push_back(ValidatorInfo { std::move(source), std::move(target), derive });
        return *this;
    }
    template <auto Member, class C> TableBuilder& children(std::string name, std::string foreign_key)
    {
        RelationInfo r;
        r.name = std::move(name);
        r.child_table = &C::table;
        r.foreign_key = std::move(foreign_key);
        r.members = &detail::relation_members<Member>;
        r.set_members = &detail::relation_set_members<Member>;
        r.loaded = &detail::relation_loaded<Member>;
        r.set_loaded = &detail::relation_set_loaded<Member>;
        r.address = &detail::relation_address<Member>;
        m_info.relations.push_back(std::move(r));
        return *this;
    }
    TableBuilder& before_update(void (*hook)(void*))
    {
        m_info.before_update = hook;
        return *this;
    }
    [[nodiscard]] TableInfo build()
    {
        // Sessions track changed columns in a 64-bit mask.
        if (m_info.columns.size() > 64) {
            throw std::logic_error("too many columns in " + m_info.name);
        }
        for (std::size_t i = 0; i < m_info.columns.size(); ++i) {
            if (m_info.columns[i].attribute == "revision") {
                m_info.revision = i;
            }
        }
        m_info.versioned = m_info.before_update != nullptr && m_info.revision != TableInfo::NONE;
        return std::move(m_info);
    }

private:
    TableInfo m_info;
};

} // namespace qor::persistence
