/*
 * Implements the JSON value and its sorted member container, including values that hold only their
 * canonical text until something looks inside. Such a value answers its kind from a tag set at
 * construction. The const accessors check that kind first and then go through `resolved`, which
 * parses the text once and keeps the result in a holder shared by all copies. The mutable
 * accessors call `materialize` instead, which gives the value its own tree. Objects depend on
 * their members staying sorted by key without duplicates, since each lookup is a binary search.
 * Equality compares numbers by value across kinds and applies the same rule to nested items.
 */
#include "core/support/json_value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/support/errors.hpp"
#include "core/support/json_reader.hpp"

namespace qor::json {

namespace {

constexpr auto INT64_MAX_U = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Naming the actual kind does not parse canonical text. [[noreturn]] lets `as_double` end its
// default case without a return.
[[noreturn]] void wrong_kind(const Value& value, std::string_view wanted)
{
    throw TypeError("expected " + std::string(wanted) + ", got " + std::string(value.type_name()));
}

// Compares two decimal integer texts numerically ("-12" < "3").
int compare_integer_text(std::string_view a, std::string_view b)
{
    const bool neg_a = !a.empty() && a.front() == '-';
    const bool neg_b = !b.empty() && b.front() == '-';
    if (neg_a != neg_b) {
        return neg_a ? -1 : 1;
    }
    std::string_view da = neg_a ? a.substr(1) : a;
    std::string_view db = neg_b ? b.substr(1) : b;
    int magnitude = 0;
    // Without leading zeros the longer number has the larger magnitude; at equal length, text
    // order is numeric order.
    if (da.size() != db.size()) {
        magnitude = da.size() < db.size() ? -1 : 1;
    } else {
        const int c = da.compare(db);
        magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Between two negatives the larger magnitude is the smaller number: for "-12" and "-3" the
    // magnitude is 1, so the result is -1.
    return neg_a ? -magnitude : magnitude;
}

// Member keys are short and looked up all the time: compared in place, byte by byte as unsigned (the
// order std::string gives), without a library call per step of a search.
bool key_less(std::string_view left, std::string_view right) noexcept
{
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (left[i] != right[i]) {
            return static_cast<unsigned char>(left[i]) < static_cast<unsigned char>(right[i]);
        }
    }
    return left.size() < right.size();
}

bool same_key(std::string_view left, std::string_view right) noexcept
{
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

/// A value's canonical text, read into the value only when something looks inside.
struct CanonicalText
{
    // `text` views either this string or `document`, so whichever backs it must stay unchanged
    // while the holder lives.
    std::string own; // the text, unless it lies in `document`
    std::shared_ptr<const std::string> document;
    std::string_view text;
    Value::Kind kind = Value::Kind::Null;
    mutable std::once_flag read_once;
    mutable Value read;
};

namespace {

/// The kind of value a canonical text holds, from its first bytes.
Value::Kind kind_of_canonical(std::string_view text)
{
    // The first byte settles everything but numbers, which fall through to the checks below; the
    // text must already be canonical, as nothing is validated here.
    switch (text.empty() ? '\0' : text.front()) {
    case '{':
        return Value::Kind::Dict;
    case '[':
        return Value::Kind::List;
    case '"':
        return Value::Kind::String;
    case 't':
    case 'f':
        return Value::Kind::Bool;
    case 'n':
        return Value::Kind::Null;
    default:
        break;
    }
    // A fraction or exponent marks a double even when the value is whole: "1.0" is a Float, "1" an
    // Integer.
    if (text.find_first_of(".eE") != std::string_view::npos) {
        return Value::Kind::Float;
    }
    std::int64_t small = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), small);
    // Overflow is what tells the two integer kinds apart: 9223372036854775807 is an Integer,
    // 9223372036854775808 fails the conversion and is a BigInt.
    return result.ec == std::errc() ? Value::Kind::Integer : Value::Kind::BigInt;
}

} // namespace

// The order matters: the kind is read before `text` is moved away, and the view is taken from
// `own` after the move, because a short string keeps its bytes inside the object and they change
// address when moved.
Value Value::from_canonical(std::string text)
{
    auto holder = std::make_shared<CanonicalText>();
    holder->kind = kind_of_canonical(text);
    holder->own = std::move(text);
    holder->text = holder->own;
    Value value;
    value.m_data = std::shared_ptr<const CanonicalText>(std::move(holder));
    return value;
}

// `part` is not copied, so it must point into the string `document` owns; the holder's share of
// that string keeps the view valid.
Value Value::from_canonical(std::shared_ptr<const std::string> document, std::string_view part)
{
    auto holder = std::make_shared<CanonicalText>();
    holder->kind = kind_of_canonical(part);
    holder->document = std::move(document);
    holder->text = part;
    Value value;
    value.m_data = std::shared_ptr<const CanonicalText>(std::move(holder));
    return value;
}

// The pointer leads into the shared holder, so it lasts only as long as some value still refers to
// that holder; after `materialize` this returns nullptr.
const std::string_view* Value::canonical_text() const noexcept
{
    const auto* holder = std::get_if<std::shared_ptr<const CanonicalText>>(&m_data);
    return holder != nullptr ? &(*holder)->text : nullptr;
}

// Valid only when the variant holds canonical text. `kind` calls it just for that alternative and
// casts the other variant indexes straight to Kind, so the order of Kind and of the variant must
// stay in step.
Value::Kind Value::canonical_kind() const noexcept
{
    return std::get<std::shared_ptr<const CanonicalText>>(m_data)->kind;
}

// The reference is either this value or the tree inside the shared holder, which other copies may
// be reading too; it must not be changed through here.
const Value& Value::resolved() const
{
    const auto* holder = std::get_if<std::shared_ptr<const CanonicalText>>(&m_data);
    if (holder == nullptr) {
        return *this;
    }
    const CanonicalText& canonical = **holder;
    // Threads looking into copies of one value at the same time wait for a single parse. If the
    // parse throws, the flag stays unset and the next look tries again.
    std::call_once(canonical.read_once, [&] { canonical.read = parse(canonical.text); });
    return canonical.read;
}

// Copies the tree rather than moving it out, because the holder may be shared. The copy is
// complete before `m_data` is assigned, since that assignment may release the holder the tree
// lives in.
void Value::materialize()
{
    if (canonical_text() != nullptr) {
        Value copy = resolved();
        m_data = std::move(copy.m_data);
    }
}

Value::Value(unsigned long value)
    : Value(static_cast<unsigned long long>(value))
{
}

Value::Value(unsigned long long value)
{
    // 9223372036854775807 is still stored as int64; 9223372036854775808 becomes its decimal text,
    // as a cast would turn it negative.
    if (value > INT64_MAX_U) {
        m_data = BigInteger { std::to_string(value) };
    } else {
        m_data = static_cast<std::int64_t>(value);
    }
}

Object::Object(std::initializer_list<value_type> members)
{
    // Like std::map: of repeated keys the first one stays.
    m_members.reserve(members.size());
    // Each insertion searches and may shift later members, which suits short literal lists;
    // `from_members` is the way for bulk input.
    for (const auto& member : members) {
        emplace(member.first, member.second);
    }
}

// Establishes the sorted, duplicate-free order that `lower_bound` needs, whatever order the input
// has.
Object Object::from_members(std::vector<value_type> members)
{
    const auto by_key = [](const value_type& left, const value_type& right) { return left.first < right.first; };
    const auto strictly_sorted = [&] {
        for (std::size_t i = 1; i < members.size(); ++i) {
            // Strictly less also rules out equal neighbours, so passing this check means there are
            // no duplicates to remove either.
            if (!(members[i - 1].first < members[i].first)) {
                return false;
            }
        }
        return true;
    };
    // Canonical text arrives sorted; anything else is sorted once here, not member by member.
    if (!strictly_sorted()) {
        // The sort must be stable: equal keys have to keep their input order for the last one to
        // be recognisable below.
        std::stable_sort(members.begin(), members.end(), by_key);
        // Of a run of equal keys the last one read wins.
        std::size_t kept = 0;
        // Compacts in place. Input b=1, a=2, b=3 sorts to a=2, b=1, b=3; a stays in slot 0, b=1 is
        // skipped because b follows, b=3 moves to slot 1, and the tail from slot 2 is erased.
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i].first == members[i + 1].first) {
                continue;
            }
            // Avoids moving a member onto itself, which could lose its contents.
            if (kept != i) {
                members[kept] = std::move(members[i]);
            }
            ++kept;
        }
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    }
    Object object;
    object.m_members = std::move(members);
    return object;
}

// Gives the member with this key or the place where it would be inserted to keep the order, so
// callers must still compare the key.
Object::iterator Object::lower_bound(std::string_view key)
{
    return std::lower_bound(m_members.begin(), m_members.end(), key, [](const value_type& member, std::string_view k) {
        return key_less(member.first, k);
    });
}

Object::iterator Object::find(std::string_view key)
{
    const auto it = lower_bound(key);
    return it != m_members.end() && same_key(it->first, key) ? it : m_members.end();
}

Object::const_iterator Object::find(std::string_view key) const
{
    // The cast is sound because the search changes nothing; the result converts to a const
    // iterator.
    return const_cast<Object*>(this)->find(key);
}

Value& Object::at(std::string_view key)
{
    const auto it = find(key);
    if (it == end()) {
        throw std::out_of_range("no member " + std::string(key));
    }
    return it->second;
}

const Value& Object::at(std::string_view key) const
{
    return const_cast<Object*>(this)->at(key);
}

// Inserting at the position found keeps the order without a second search. It may reallocate or
// shift members, so earlier references and iterators are no longer valid.
Value& Object::operator[](std::string_view key)
{
    const auto it = lower_bound(key);
    if (it != m_members.end() && it->first == key) {
        return it->second;
    }
    return m_members.emplace(it, std::string(key), Value())->second;
}

// The flag is true for a new member and false when an existing one got the new value.
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value)
{
    const auto it = lower_bound(key);
    if (it != m_members.end() && it->first == key) {
        it->second = std::move(value);
        return { it, false };
    }
    return { m_members.emplace(it, std::move(key), std::move(value)), true };
}

// The arguments are taken by value, so something moved in is gone even when the key was present
// and nothing was added.
std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value)
{
    const auto it = lower_bound(key);
    if (it != m_members.end() && it->first == key) {
        return { it, false };
    }
    return { m_members.emplace(it, std::move(key), std::move(value)), true };
}

std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Value value)
{
    return emplace(std::move(key), std::move(value));
}

std::pair<Object::iterator, bool> Object::insert(value_type member)
{
    return emplace(std::move(member.first), std::move(member.second));
}

std::size_t Object::erase(std::string_view key)
{
    const auto it = find(key);
    if (it == end()) {
        return 0;
    }
    m_members.erase(it);
    return 1;
}

// Returns the position after the removed member, so a loop can go on from there.
Object::iterator Object::erase(const_iterator position)
{
    return m_members.erase(position);
}

bool operator==(const Object& left, const Object& right)
{
    // Both sides are sorted, so insertion order has no influence. Member values compare by `Value`
    // equality, which makes {"a": 1} equal to {"a": 1.0}.
    return left.m_members == right.m_members;
}

Value Value::integer_from_text(std::string_view digits)
{
    std::int64_t small = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), small);
    // Both tests are needed: the number must fit in int64 and the whole text must have been
    // consumed.
    if (result.ec == std::errc() && result.ptr == digits.data() + digits.size()) {
        return Value(small);
    }
    // Normalise "-0..." forms away: the reader never produces them, code might.
    return Value(BigInteger { std::string(digits) });
}

// As in the other accessors, the kind is checked first, so a wrong kind is refused without parsing
// canonical text.
bool Value::as_bool() const
{
    if (!is_bool()) {
        wrong_kind(*this, "bool");
    }
    return std::get<bool>(resolved().m_data);
}

// A BigInt is refused, not truncated.
std::int64_t Value::as_int() const
{
    if (!is_int()) {
        wrong_kind(*this, "int");
    }
    return std::get<std::int64_t>(resolved().m_data);
}

double Value::as_double() const
{
    switch (kind()) {
    case Kind::Float:
        return std::get<double>(resolved().m_data);
    case Kind::Integer:
        // Beyond 2^53 not every integer has a double, so this may round: 9007199254740993 gives
        // 9007199254740992.0.
        return static_cast<double>(std::get<std::int64_t>(resolved().m_data));
    case Kind::BigInt: {
        const std::string& digits = std::get<BigInteger>(resolved().m_data).digits;
        double value = 0.0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // An integer of, say, 400 digits lies beyond the largest double and is reported instead of
        // becoming infinity.
        if (result.ec == std::errc::result_out_of_range) {
            throw OverflowError("int too large to convert to float");
        }
        return value;
    }
    default:
        wrong_kind(*this, "number");
    }
}

const std::string& Value::as_string() const
{
    if (!is_string()) {
        wrong_kind(*this, "str");
    }
    return std::get<std::string>(resolved().m_data);
}

const BigInteger& Value::as_big_integer() const
{
    if (!is_big_integer()) {
        wrong_kind(*this, "big int");
    }
    return std::get<BigInteger>(resolved().m_data);
}

const Array& Value::as_array() const
{
    if (!is_array()) {
        wrong_kind(*this, "list");
    }
    return std::get<Array>(resolved().m_data);
}

Array& Value::as_array()
{
    if (!is_array()) {
        wrong_kind(*this, "list");
    }
    // Needed before handing out a mutable reference: a change must not reach copies sharing the
    // holder, and the writer would otherwise still write the old text.
    materialize();
    return std::get<Array>(m_data);
}

const Object& Value::as_object() const
{
    if (!is_object()) {
        wrong_kind(*this, "dict");
    }
    return std::get<Object>(resolved().m_data);
}

Object& Value::as_object()
{
    if (!is_object()) {
        wrong_kind(*this, "dict");
    }
    // Detaches from the shared text for the same reason as in the array accessor.
    materialize();
    return std::get<Object>(m_data);
}

const Value* Value::find(std::string_view key) const
{
    if (!is_object()) {
        return nullptr;
    }
    const Object& members = std::get<Object>(resolved().m_data);
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// Unlike `find`, which answers nullptr in both cases, this tells a missing key (KeyError) from a
// value that is not an object (TypeError).
const Value& Value::at(std::string_view key) const
{
    const Object& members = as_object();
    const auto it = members.find(key);
    if (it == members.end()) {
        throw KeyError(std::string(key));
    }
    return it->second;
}

// Even a lookup of a present key turns canonical text into an own tree, because the reference
// returned can be written through. Adding a member invalidates references to the others.
Value& Value::operator[](std::string_view key)
{
    if (is_null()) {
        m_data = Object {};
    }
    Object& members = as_object();
    const auto it = members.find(key);
    if (it != members.end()) {
        return it->second;
    }
    return members.emplace(std::string(key), Value()).first->second;
}

const Value& Value::at(std::size_t index) const
{
    const Array& items = as_array();
    // The index is unsigned, so a negative number converted to it is huge and ends up here too.
    if (index >= items.size()) {
        throw LookupError("list index out of range");
    }
    return items[index];
}

std::size_t Value::size() const noexcept
{
    // For canonical text this parses the whole value, not just its outer level.
    if (is_array()) {
        return std::get<Array>(resolved().m_data).size();
    }
    if (is_object()) {
        return std::get<Object>(resolved().m_data).size();
    }
    return 0;
}

void Value::push_back(Value item)
{
    if (is_null()) {
        m_data = Array {};
    }
    as_array().push_back(std::move(item));
}

bool Value::truthy() const noexcept
{
    switch (kind()) {
    case Kind::Null:
        return false;
    case Kind::Bool:
        return std::get<bool>(resolved().m_data);
    case Kind::Integer:
        return std::get<std::int64_t>(resolved().m_data) != 0;
    case Kind::BigInt:
        // A BigInteger lies outside the int64 range, so it cannot be zero.
        return true;
    case Kind::Float:
        // Negative zero is false like 0.0, while NaN is true because it differs from 0.0.
        return std::get<double>(resolved().m_data) != 0.0;
    case Kind::String:
        return !std::get<std::string>(resolved().m_data).empty();
    case Kind::List:
        return !std::get<Array>(resolved().m_data).empty();
    case Kind::Dict:
        return !std::get<Object>(resolved().m_data).empty();
    }
    return false;
}

std::string_view Value::type_name() const noexcept
{
    switch (kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "bool";
    // Both integer kinds share one name, so messages do not show how an integer is stored.
    case Kind::Integer:
    case Kind::BigInt:
        return "int";
    case Kind::Float:
        return "float";
    case Kind::String:
        return "str";
    case Kind::List:
        return "list";
    case Kind::Dict:
        return "dict";
    }
    return "unknown";
}

bool operator==(const Value& left, const Value& right)
{
    using Kind = Value::Kind;
    // Identical texts are equal without parsing. Differing texts prove nothing, since 1 and 1.0
    // are equal, so both sides are then read and compared as trees.
    if (left.canonical_text() != nullptr || right.canonical_text() != nullptr) {
        if (left.canonical_text() != nullptr && right.canonical_text() != nullptr
            && *left.canonical_text() == *right.canonical_text()) {
            return true;
        }
        return left.resolved() == right.resolved();
    }
    // Bool is not a number here, so true and 1 fall through to the kind check and are unequal.
    if (left.is_number() && right.is_number() && left.kind() != right.kind()) {
        if (left.is_float() || right.is_float()) {
            const double a = left.is_float() ? left.as_double() : right.as_double();
            const Value& integer = left.is_float() ? right : left;
            // Infinity, NaN and fractions equal no integer; this also keeps them away from the
            // conversions below.
            if (!std::isfinite(a) || a != std::floor(a)) {
                return false;
            }
            if (integer.is_int()) {
                // Exact comparison: the double is integral, compare in the integer domain when it fits.
                if (a >= -9223372036854775808.0 && a < 9223372036854775808.0) {
                    // Converting the integer to double instead could round: 9007199254740993 would
                    // wrongly equal 9007199254740992.0. The upper bound 2^63 is excluded because
                    // it does not fit in int64 and the cast would be undefined.
                    return static_cast<std::int64_t>(a) == integer.as_int();
                }
                return false;
            }
            // The largest double has 309 digits before the point, so with a sign it fits. Fixed
            // notation with no decimals writes the exact integer the double holds.
            std::array<char, 400> buffer {};
            const auto result =
                std::to_chars(buffer.data(), buffer.data() + buffer.size(), a, std::chars_format::fixed, 0);
            return compare_integer_text(
                       std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())),
                       integer.as_big_integer().digits)
                == 0;
        }
        return false; // an int64 and a big integer never hold the same value
    }
    if (left.kind() != right.kind()) {
        return false;
    }
    switch (left.kind()) {
    case Kind::Null:
        return true;
    case Kind::Float:
        return std::get<double>(left.m_data) == std::get<double>(right.m_data);
    default:
        // Kinds match, so the variant compares like with like. Arrays and objects come back to
        // this operator for each item, so [1] equals [1.0].
        return left.m_data == right.m_data;
    }
}

} // namespace qor::json
