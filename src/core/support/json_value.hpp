#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qor::json {

class Value;
struct CanonicalText;
struct SortedMembers;

/// Ordered sequence of values.
using Array = std::vector<Value>;
/// Members keyed by UTF-8 text, kept sorted in one flat array (no node per member, so that a shop's
/// backup of millions of members fits in memory). Byte order of UTF-8 equals code-point order, so
/// iteration is already the canonical member order. The interface is the part of std::map the project
/// uses; unlike std::map, adding or removing a member moves the others (references do not survive it).
class Object
{
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    Object() = default;
    Object(std::initializer_list<value_type> members);
    /// Members in any order; of repeated keys the last one wins.
    [[nodiscard]] static Object from_members(std::vector<value_type> members);

    [[nodiscard]] iterator begin() noexcept;
    [[nodiscard]] iterator end() noexcept;
    [[nodiscard]] const_iterator begin() const noexcept;
    [[nodiscard]] const_iterator end() const noexcept;
    [[nodiscard]] const_iterator cbegin() const noexcept;
    [[nodiscard]] const_iterator cend() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    void clear() noexcept;

    [[nodiscard]] iterator find(std::string_view key);
    [[nodiscard]] const_iterator find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] std::size_t count(std::string_view key) const;
    /// Throws std::out_of_range when absent.
    [[nodiscard]] Value& at(std::string_view key);
    [[nodiscard]] const Value& at(std::string_view key) const;
    /// The member, made (as null) when absent.
    Value& operator[](std::string_view key);

    std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
    /// Adds the member unless the key is present (then nothing changes).
    std::pair<iterator, bool> emplace(std::string key, Value value);
    std::pair<iterator, bool> try_emplace(std::string key, Value value);
    std::pair<iterator, bool> insert(value_type member);

    std::size_t erase(std::string_view key);
    iterator erase(const_iterator position);
    /// Removes the members `remove` holds for, as std::erase_if does on a map; returns how many.
    template <typename Predicate> std::size_t erase_if(Predicate remove);

    friend bool operator==(const Object& left, const Object& right);

private:
    friend struct SortedMembers; // the canonical reader's members arrive in order and are taken as they are

    [[nodiscard]] iterator lower_bound(std::string_view key);

    std::vector<value_type> m_members;
};

/// An integer outside the signed 64-bit range, kept exactly as its decimal text ("-" then digits).
struct BigInteger
{
    std::string digits;
    bool operator==(const BigInteger&) const = default;
};

/// A JSON value as the project reads and writes it: null, bool, integer (exact, any size), double,
/// UTF-8 text, array or object. Integers and doubles stay apart (1 and 1.0 are different values on the
/// wire), but compare equal by numeric value like the phone's runtime does.
class Value
{
public:
    enum class Kind
    {
        Null,
        Bool,
        Integer,
        BigInt,
        Float,
        String,
        List,
        Dict
    };

    Value() = default;
    Value(std::nullptr_t)
    {
    }
    Value(bool value)
        : m_data(value)
    {
    }
    Value(int value)
        : m_data(static_cast<std::int64_t>(value))
    {
    }
    Value(long value)
        : m_data(static_cast<std::int64_t>(value))
    {
    }
    Value(long long value)
        : m_data(static_cast<std::int64_t>(value))
    {
    }
    Value(unsigned value)
        : m_data(static_cast<std::int64_t>(value))
    {
    }
    /// Values above INT64_MAX become a BigInteger.
    Value(unsigned long value);
    Value(unsigned long long value);
    Value(double value)
        : m_data(value)
    {
    }
    Value(const char* text)
        : m_data(std::in_place_type<std::string>, text)
    {
    }
    Value(std::string text)
        : m_data(std::move(text))
    {
    }
    Value(std::string_view text)
        : m_data(std::in_place_type<std::string>, text)
    {
    }
    Value(Array items)
        : m_data(std::move(items))
    {
    }
    Value(Object members)
        : m_data(std::move(members))
    {
    }
    Value(BigInteger big)
        : m_data(std::move(big))
    {
    }

    /// A value given by its canonical text (as `canonical` writes it, which the caller has checked, e.g.
    /// with `is_canonical`): written out as it is, without being read; read, it is the value the text
    /// holds, parsed once on the first look inside.
    [[nodiscard]] static Value from_canonical(std::string text);
    /// As above for the canonical text `part`, which lies inside `document` (kept while the value lives).
    [[nodiscard]] static Value from_canonical(std::shared_ptr<const std::string> document, std::string_view part);
    /// The text of a value made by `from_canonical`, nullptr for any other.
    [[nodiscard]] const std::string_view* canonical_text() const noexcept;

    /// An integer given by its decimal text; fits in int64 when it can.
    [[nodiscard]] static Value integer_from_text(std::string_view digits);
    [[nodiscard]] static Value array()
    {
        return Value(Array {});
    }
    [[nodiscard]] static Value object()
    {
        return Value(Object {});
    }

    [[nodiscard]] Kind kind() const noexcept
    {
        const std::size_t index = m_data.index();
        return index < CANONICAL_INDEX ? static_cast<Kind>(index) : canonical_kind();
    }
    [[nodiscard]] bool is_null() const noexcept
    {
        return kind() == Kind::Null;
    }
    [[nodiscard]] bool is_bool() const noexcept
    {
        return kind() == Kind::Bool;
    }
    /// An integer that fits in int64.
    [[nodiscard]] bool is_int() const noexcept
    {
        return kind() == Kind::Integer;
    }
    [[nodiscard]] bool is_big_integer() const noexcept
    {
        return kind() == Kind::BigInt;
    }
    /// Any integer, of any size (bool excluded).
    [[nodiscard]] bool is_integer() const noexcept
    {
        return is_int() || is_big_integer();
    }
    [[nodiscard]] bool is_float() const noexcept
    {
        return kind() == Kind::Float;
    }
    /// An integer or a double (bool excluded).
    [[nodiscard]] bool is_number() const noexcept
    {
        return is_integer() || is_float();
    }
    [[nodiscard]] bool is_string() const noexcept
    {
        return kind() == Kind::String;
    }
    [[nodiscard]] bool is_array() const noexcept
    {
        return kind() == Kind::List;
    }
    [[nodiscard]] bool is_object() const noexcept
    {
        return kind() == Kind::Dict;
    }

    /// Accessors throw TypeError when the value is of another kind.
    [[nodiscard]] bool as_bool() const;
    [[nodiscard]] std::int64_t as_int() const;
    /// The double of a Float, or an integer converted to double (a BigInteger may round).
    [[nodiscard]] double as_double() const;
    [[nodiscard]] const std::string& as_string() const;
    [[nodiscard]] const BigInteger& as_big_integer() const;
    [[nodiscard]] const Array& as_array() const;
    [[nodiscard]] Array& as_array();
    [[nodiscard]] const Object& as_object() const;
    [[nodiscard]] Object& as_object();

    /// Member lookup on an object; nullptr when absent or when this is not an object.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const
    {
        return find(key) != nullptr;
    }
    /// Member of an object; throws KeyError when absent, TypeError when not an object.
    [[nodiscard]] const Value& at(std::string_view key) const;
    /// Member of an object, made (as null) when absent; a null value first becomes an empty object.
    Value& operator[](std::string_view key);
    /// Element of an array; throws LookupError when out of range.
    [[nodiscard]] const Value& at(std::size_t index) const;
    /// Size of an array or object, 0 otherwise.
    [[nodiscard]] std::size_t size() const noexcept;
    /// Appends to an array; a null value first becomes an empty array.
    void push_back(Value item);

    /// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
    [[nodiscard]] bool truthy() const noexcept;

    /// A short name of the kind, for messages ("null", "bool", "int", "float", "str", "list", "dict").
    [[nodiscard]] std::string_view type_name() const noexcept;

    friend bool operator==(const Value& left, const Value& right);

private:
    static constexpr std::size_t CANONICAL_INDEX = 8;
    [[nodiscard]] Kind canonical_kind() const noexcept;
    /// This value, or the one its canonical text holds.
    [[nodiscard]] const Value& resolved() const;
    /// Replaces canonical text by the value it holds, before a change.
    void materialize();

    std::variant<std::monostate,
        bool,
        std::int64_t,
        BigInteger,
        double,
        std::string,
        Array,
        Object,
        std::shared_ptr<const CanonicalText>>
        m_data;
};

inline Object::iterator Object::begin() noexcept
{
    return m_members.begin();
}

inline Object::iterator Object::end() noexcept
{
    return m_members.end();
}

inline Object::const_iterator Object::begin() const noexcept
{
    return m_members.begin();
}

inline Object::const_iterator Object::end() const noexcept
{
    return m_members.end();
}

inline Object::const_iterator Object::cbegin() const noexcept
{
    return m_members.cbegin();
}

inline Object::const_iterator Object::cend() const noexcept
{
    return m_members.cend();
}

inline std::size_t Object::size() const noexcept
{
    return m_members.size();
}

inline bool Object::empty() const noexcept
{
    return m_members.empty();
}

template <typename Predicate> std::size_t Object::erase_if(Predicate remove)
{
    return std::erase_if(m_members, remove);
}

inline void Object::clear() noexcept
{
    m_members.clear();
}

inline bool Object::contains(std::string_view key) const
{
    return find(key) != end();
}

inline std::size_t Object::count(std::string_view key) const
{
    return contains(key) ? 1 : 0;
}

} // namespace qor::json
