#include "core/support/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::json {

namespace {

constexpr auto INT64_MAX_U = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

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
    if (da.size() != db.size()) {
        magnitude = da.size() < db.size() ? -1 : 1;
    } else {
        const int c = da.compare(db);
        magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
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
    if (text.find_first_of(".eE") != std::string_view::npos) {
        return Value::Kind::Float;
    }
    std::int64_t small = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), small);
    return result.ec == std::errc() ? Value::Kind::Integer : Value::Kind::BigInt;
}

} // namespace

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

const std::string_view* Value::canonical_text() const noexcept
{
    const auto* holder = std::get_if<std::shared_ptr<const CanonicalText>>(&m_data);
    return holder != nullptr ? &(*holder)->text : nullptr;
}

Value::Kind Value::canonical_kind() const noexcept
{
    return std::get<std::shared_ptr<const CanonicalText>>(m_data)->kind;
}

const Value& Value::resolved() const
{
    const auto* holder = std::get_if<std::shared_ptr<const CanonicalText>>(&m_data);
    if (holder == nullptr) {
        return *this;
    }
    const CanonicalText& canonical = **holder;
    std::call_once(canonical.read_once, [&] { canonical.read = parse(canonical.text); });
    return canonical.read;
}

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
    for (const auto& member : members) {
        emplace(member.first, member.second);
    }
}

Object Object::from_members(std::vector<value_type> members)
{
    const auto by_key = [](const value_type& left, const value_type& right) { return left.first < right.first; };
    const auto strictly_sorted = [&] {
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (!(members[i - 1].first < members[i].first)) {
                return false;
            }
        }
        return true;
    };
    // Canonical text arrives sorted; anything else is sorted once here, not member by member.
    if (!strictly_sorted()) {
        std::stable_sort(members.begin(), members.end(), by_key);
        // Of a run of equal keys the last one read wins.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i].first == members[i + 1].first) {
                continue;
            }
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

Value& Object::operator[](std::string_view key)
{
    const auto it = lower_bound(key);
    if (it != m_members.end() && it->first == key) {
        return it->second;
    }
    return m_members.emplace(it, std::string(key), Value())->second;
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value)
{
    const auto it = lower_bound(key);
    if (it != m_members.end() && it->first == key) {
        it->second = std::move(value);
        return { it, false };
    }
    return { m_members.emplace(it, std::move(key), std::move(value)), true };
}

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

Object::iterator Object::erase(const_iterator position)
{
    return m_members.erase(position);
}

bool operator==(const Object& left, const Object& right)
{
    return left.m_members == right.m_members;
}

Value Value::integer_from_text(std::string_view digits)
{
    std::int64_t small = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), small);
    if (result.ec == std::errc() && result.ptr == digits.data() + digits.size()) {
        return Value(small);
    }
    // Normalise "-0..." forms away: the reader never produces them, code might.
    return Value(BigInteger { std::string(digits) });
}

bool Value::as_bool() const
{
    if (!is_bool()) {
        wrong_kind(*this, "bool");
    }
    return std::get<bool>(resolved().m_data);
}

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
        return static_cast<double>(std::get<std::int64_t>(resolved().m_data));
    case Kind::BigInt: {
        const std::string& digits = std::get<BigInteger>(resolved().m_data).digits;
        double value = 0.0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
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

const Value& Value::at(std::string_view key) const
{
    const Object& members = as_object();
    const auto it = members.find(key);
    if (it == members.end()) {
        throw KeyError(std::string(key));
    }
    return it->second;
}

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
    if (index >= items.size()) {
        throw LookupError("list index out of range");
    }
    return items[index];
}

std::size_t Value::size() const noexcept
{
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
        return true;
    case Kind::Float:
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
    if (left.canonical_text() != nullptr || right.canonical_text() != nullptr) {
        if (left.canonical_text() != nullptr && right.canonical_text() != nullptr
            && *left.canonical_text() == *right.canonical_text()) {
            return true;
        }
        return left.resolved() == right.resolved();
    }
    if (left.is_number() && right.is_number() && left.kind() != right.kind()) {
        if (left.is_float() || right.is_float()) {
            const double a = left.is_float() ? left.as_double() : right.as_double();
            const Value& integer = left.is_float() ? right : left;
            if (!std::isfinite(a) || a != std::floor(a)) {
                return false;
            }
            if (integer.is_int()) {
                // Exact comparison: the double is integral, compare in the integer domain when it fits.
                if (a >= -9223372036854775808.0 && a < 9223372036854775808.0) {
                    return static_cast<std::int64_t>(a) == integer.as_int();
                }
                return false;
            }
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
        return left.m_data == right.m_data;
    }
}

ParseError::ParseError(std::string reason, std::size_t offset, bool limit_exceeded)
    : m_what(std::move(reason) + " at byte " + std::to_string(offset))
    , m_offset(offset)
    , m_limit(limit_exceeded)
{
}

namespace {

/// Bytes a JSON string holds as they are: neither a quote, a backslash nor a control character.
constexpr std::array<bool, 256> make_plain_table(bool ascii_only)
{
    std::array<bool, 256> table {};
    for (std::size_t byte = 0x20; byte < 256; ++byte) {
        table[byte] = byte != '"' && byte != '\\' && (!ascii_only || byte < 0x80);
    }
    return table;
}

constexpr auto PLAIN = make_plain_table(false);
constexpr auto PLAIN_ASCII = make_plain_table(true);

/// End of the run of bytes from `pos` that a JSON string holds as they are (no quote, backslash or
/// control character; with `AsciiOnly`, no byte of a multi-byte sequence either).
template <bool AsciiOnly> std::size_t plain_run_end(std::string_view text, std::size_t pos) noexcept
{
    const char* data = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them is special.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (pos + 16 <= size) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        // Unsigned "byte <= 0x1F" is min(byte, 0x1F) == byte.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                _mm_cmpeq_epi8(_mm_min_epu8(chunk, below_space), chunk));
        const int mask = _mm_movemask_epi8(special) | (AsciiOnly ? _mm_movemask_epi8(chunk) : 0);
        if (mask != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        pos += 16;
    }
#endif
    const auto& plain = AsciiOnly ? PLAIN_ASCII : PLAIN;
    while (pos < size && plain[static_cast<unsigned char>(data[pos])]) {
        ++pos;
    }
    return pos;
}

class Parser
{
public:
    Parser(std::string_view text, const ParseOptions& options)
        : m_text(text)
        , m_options(options)
    {
    }

    Value run()
    {
        const std::size_t valid = text::utf8_valid_prefix(m_text);
        if (valid != m_text.size()) {
            throw ParseError("invalid UTF-8", valid);
        }
        skip_space();
        Value root = parse_document();
        skip_space();
        if (m_pos != m_text.size()) {
            fail("extra data");
        }
        return root;
    }

private:
    // An open container: its finished children wait in the shared scratch lists from `start` on and
    // move into an array or object of exactly their number when it closes.
    struct Frame
    {
        bool is_object = false;
        std::size_t start = 0;
        std::string key; // pending key of an object member
    };

    [[noreturn]] void fail(const std::string& reason) const
    {
        throw ParseError(reason, m_pos);
    }

    void skip_space()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++m_pos;
            } else {
                break;
            }
        }
    }

    void count_node()
    {
        ++m_nodes;
        if (m_options.max_nodes != 0 && m_nodes > m_options.max_nodes) {
            throw ParseError("too many values", m_pos, true);
        }
    }

    bool consume_literal(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) == word) {
            m_pos += word.size();
            return true;
        }
        return false;
    }

    // Parses a scalar and hands it to `emit`, or opens a container (pushed on the stack; returns true).
    template <typename Emit> bool parse_value_start(std::vector<Frame>& stack, Emit& emit)
    {
        if (m_pos >= m_text.size()) {
            fail("expecting value");
        }
        count_node();
        const char c = m_text[m_pos];
        if (c == '{' || c == '[') {
            if (stack.size() >= m_options.max_depth) {
                throw ParseError("nesting too deep", m_pos, true);
            }
            ++m_pos;
            const bool is_object = c == '{';
            stack.push_back(Frame { is_object, is_object ? m_members.size() : m_items.size(), {} });
            return true;
        }
        if (c == '"') {
            emit(parse_string());
            return false;
        }
        if (consume_literal("true")) {
            emit(true);
            return false;
        }
        if (consume_literal("false")) {
            emit(false);
            return false;
        }
        if (consume_literal("null")) {
            emit(nullptr);
            return false;
        }
        if (m_options.allow_non_finite) {
            if (consume_literal("NaN")) {
                emit(std::numeric_limits<double>::quiet_NaN());
                return false;
            }
            if (consume_literal("Infinity")) {
                emit(std::numeric_limits<double>::infinity());
                return false;
            }
            if (consume_literal("-Infinity")) {
                emit(-std::numeric_limits<double>::infinity());
                return false;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            emit(parse_number());
            return false;
        }
        fail("expecting value");
    }

    Value parse_document()
    {
        std::vector<Frame> stack;
        std::optional<Value> finished;
        // Puts a completed value in the innermost open container, or makes it the document; values are
        // made in their place, not moved there.
        const auto emit = [&](auto&& item) {
            if (stack.empty()) {
                finished.emplace(std::forward<decltype(item)>(item));
                return;
            }
            Frame& owner = stack.back();
            if (owner.is_object) {
                m_members.emplace_back(std::move(owner.key), std::forward<decltype(item)>(item));
            } else {
                m_items.emplace_back(std::forward<decltype(item)>(item));
            }
        };
        if (!parse_value_start(stack, emit)) {
            return std::move(*finished);
        }
        // Moves the children of the innermost container into their own array or object.
        const auto close_top = [&]() -> Value {
            const Frame& top = stack.back();
            if (top.is_object) {
                const auto first = m_members.begin() + static_cast<std::ptrdiff_t>(top.start);
                std::vector<Object::value_type> members(
                    std::make_move_iterator(first), std::make_move_iterator(m_members.end()));
                m_members.erase(first, m_members.end());
                return Value(Object::from_members(std::move(members)));
            }
            const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(top.start);
            Array items(std::make_move_iterator(first), std::make_move_iterator(m_items.end()));
            m_items.erase(first, m_items.end());
            return Value(std::move(items));
        };
        bool just_opened = true;
        while (!finished) {
            Frame& top = stack.back();
            const bool is_object = top.is_object;
            const char close = is_object ? '}' : ']';
            skip_space();
            if (m_pos >= m_text.size()) {
                fail(is_object ? "expecting property name enclosed in double quotes" : "expecting value");
            }
            if (m_text[m_pos] == close) {
                ++m_pos;
                Value done = close_top();
                stack.pop_back();
                emit(std::move(done));
                just_opened = false;
                continue;
            }
            if (!just_opened) {
                if (m_text[m_pos] != ',') {
                    fail("expecting ',' delimiter");
                }
                ++m_pos;
                skip_space();
            }
            if (is_object) {
                if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
                    fail("expecting property name enclosed in double quotes");
                }
                top.key = parse_string();
                skip_space();
                if (m_pos >= m_text.size() || m_text[m_pos] != ':') {
                    fail("expecting ':' delimiter");
                }
                ++m_pos;
                skip_space();
            }
            just_opened = parse_value_start(stack, emit);
        }
        return std::move(*finished);
    }

    Value parse_number()
    {
        const std::size_t start = m_pos;
        if (m_text[m_pos] == '-') {
            ++m_pos;
        }
        const std::size_t int_start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '0') {
            ++m_pos;
        } else {
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                ++m_pos;
            }
        }
        if (m_pos == int_start) {
            m_pos = start;
            fail("expecting value");
        }
        bool is_float = false;
        if (m_pos + 1 < m_text.size() && m_text[m_pos] == '.' && m_text[m_pos + 1] >= '0' && m_text[m_pos + 1] <= '9') {
            is_float = true;
            ++m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                ++m_pos;
            }
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            std::size_t look = m_pos + 1;
            if (look < m_text.size() && (m_text[look] == '+' || m_text[look] == '-')) {
                ++look;
            }
            if (look < m_text.size() && m_text[look] >= '0' && m_text[look] <= '9') {
                is_float = true;
                m_pos = look;
                while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                    ++m_pos;
                }
            }
        }
        const std::string_view literal = m_text.substr(start, m_pos - start);
        // Only exact integers cost work per digit; a float literal of any length reads as a double.
        if (!is_float && m_pos - int_start > m_options.max_integer_digits) {
            throw ParseError("number literal too long", start, true);
        }
        if (is_float) {
            // The grammar is already checked; from_chars reads it exactly (and gives infinity beyond
            // the range, as 1e999 must).
            double value = 0;
            const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
            if (end != literal.data() + literal.size()) {
                throw ParseError("invalid number", start);
            }
            if (error == std::errc::result_out_of_range) {
                const std::optional<double> checked = text::parse_double(literal, false);
                if (!checked) {
                    throw ParseError("invalid number", start);
                }
                return Value(*checked);
            }
            return Value(value);
        }
        if (literal == "-0") {
            return Value(0);
        }
        return Value::integer_from_text(literal);
    }

    unsigned read_hex4()
    {
        if (m_pos + 4 > m_text.size()) {
            fail("invalid \\uXXXX escape");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                --m_pos;
                fail("invalid \\uXXXX escape");
            }
        }
        return value;
    }

    std::string parse_string()
    {
        ++m_pos; // opening quote
        // The whole text was validated as UTF-8 up front; a text without escapes is made in one piece.
        const std::size_t start = m_pos;
        m_pos = plain_run_end<false>(m_text, m_pos);
        if (m_pos < m_text.size() && m_text[m_pos] == '"') {
            ++m_pos;
            return std::string(m_text.substr(start, m_pos - 1 - start));
        }
        std::string out(m_text.substr(start, m_pos - start));
        while (true) {
            if (m_pos >= m_text.size()) {
                fail("unterminated string");
            }
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("invalid control character");
            }
            if (c != '\\') {
                // The whole text was validated as UTF-8 up front: copy the run of plain bytes at once.
                const std::size_t run_end = plain_run_end<false>(m_text, m_pos);
                out.append(m_text.data() + m_pos, run_end - m_pos);
                m_pos = run_end;
                continue;
            }
            ++m_pos;
            if (m_pos >= m_text.size()) {
                fail("unterminated string");
            }
            const char escape = m_text[m_pos++];
            switch (escape) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                unsigned unit = read_hex4();
                if (unit >= 0xD800 && unit <= 0xDBFF && m_text.substr(m_pos, 2) == "\\u") {
                    const std::size_t save = m_pos;
                    m_pos += 2;
                    const unsigned low = read_hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        m_pos = save;
                    }
                }
                // A lone surrogate is kept in its three-byte form (the writer refuses it) unless the
                // caller wants text it can write back.
                if (!m_options.keep_lone_surrogates && unit >= 0xD800 && unit <= 0xDFFF) {
                    unit = 0xFFFD;
                }
                text::append_utf8(out, static_cast<char32_t>(unit));
                break;
            }
            default:
                --m_pos;
                fail("invalid \\escape");
            }
        }
    }

    std::string_view m_text;
    const ParseOptions& m_options;
    std::size_t m_pos = 0;
    std::size_t m_nodes = 0;
    std::vector<Value> m_items;
    std::vector<Object::value_type> m_members;
};

/// Writes into a string whose size runs ahead of the text, so that each piece is one copy without a
/// call; the string is cut to the text written when the writer ends, by an exception too.
class Sink
{
public:
    explicit Sink(std::string& out)
        : m_out(out)
        , m_start(out.size())
        , m_length(out.size())
    {
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink()
    {
        m_out.resize(m_length);
    }

    /// Room for `bytes` more at the returned place; `advance` then counts what was written there.
    char* room(std::size_t bytes)
    {
        if (m_out.size() - m_length < bytes) [[unlikely]] {
            grow(bytes);
        }
        return m_out.data() + m_length;
    }
    void advance(std::size_t bytes)
    {
        m_length += bytes;
    }
    void put(char c)
    {
        *room(1) = c;
        ++m_length;
    }
    void append(std::string_view text)
    {
        if (!text.empty()) {
            std::memcpy(room(text.size()), text.data(), text.size());
            m_length += text.size();
        }
    }

private:
    [[gnu::noinline]] void grow(std::size_t bytes)
    {
        // Ahead by as much as this writer has written so far: a small value appended to a large buffer
        // fills only a little of it, and a large value still grows it in few steps.
        const std::size_t written = m_length - m_start;
        const std::size_t wanted = m_length + std::max(bytes, written + 256);
        // Room the string already holds comes first: a writer made for one short value would otherwise
        // reallocate a buffer that was kept to be written into again.
        const bool fits = m_out.capacity() >= m_length + bytes;
        m_out.resize(fits ? std::min(wanted, m_out.capacity()) : wanted);
    }

    std::string& m_out;
    std::size_t m_start;
    std::size_t m_length;
};

void write_escape(Sink& out, char c)
{
    static constexpr char HEX[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out.append("\\\"");
        return;
    case '\\':
        out.append("\\\\");
        return;
    case '\b':
        out.append("\\b");
        return;
    case '\f':
        out.append("\\f");
        return;
    case '\n':
        out.append("\\n");
        return;
    case '\r':
        out.append("\\r");
        return;
    case '\t':
        out.append("\\t");
        return;
    default: {
        const char code[] = {
            '\\', 'u', '0', '0', HEX[static_cast<unsigned char>(c) >> 4], HEX[static_cast<unsigned char>(c) & 0x0F]
        };
        out.append(std::string_view(code, sizeof(code)));
        return;
    }
    }
}

/// The quoted text, then `suffix`. Checks UTF-8 on the way: the rest of the text is checked once at its
/// first byte above ASCII, so that each byte is looked at once in the common case.
void write_string(Sink& out, std::string_view value, std::string_view suffix = {})
{
    std::size_t pos = plain_run_end<true>(value, 0);
    if (pos == value.size()) {
        // Plain ASCII, the bulk of keys and values: one piece.
        char* at = out.room(value.size() + 2 + suffix.size());
        at[0] = '"';
        if (!value.empty()) {
            std::memcpy(at + 1, value.data(), value.size());
        }
        at[value.size() + 1] = '"';
        if (!suffix.empty()) {
            std::memcpy(at + value.size() + 2, suffix.data(), suffix.size());
        }
        out.advance(value.size() + 2 + suffix.size());
        return;
    }
    out.put('"');
    out.append(value.substr(0, pos));
    bool checked = false;
    while (pos < value.size()) {
        const char c = value[pos];
        if (static_cast<unsigned char>(c) >= 0x80 && !checked) {
            if (text::utf8_valid_prefix(value.substr(pos)) != value.size() - pos) {
                throw ValueError("text is not valid UTF-8 (lone surrogate or invalid bytes)");
            }
            checked = true;
        }
        const std::size_t run_end = checked ? plain_run_end<false>(value, pos) : plain_run_end<true>(value, pos);
        if (run_end != pos) {
            out.append(value.substr(pos, run_end - pos));
            pos = run_end;
            continue;
        }
        write_escape(out, c);
        ++pos;
    }
    out.put('"');
    out.append(suffix);
}

constexpr std::size_t PREFETCH_AHEAD = 4;

void write_value(Sink& out, const Value& value, int indent, int level)
{
    if (const std::string_view* text = value.canonical_text(); text != nullptr && indent == 0) {
        out.append(*text);
        return;
    }
    const auto newline = [&](int depth) {
        if (indent > 0) {
            const auto spaces = static_cast<std::size_t>(indent * depth);
            char* at = out.room(spaces + 1);
            at[0] = '\n';
            std::memset(at + 1, ' ', spaces);
            out.advance(spaces + 1);
        }
    };
    switch (value.kind()) {
    case Value::Kind::Null:
        out.append("null");
        return;
    case Value::Kind::Bool:
        out.append(value.as_bool() ? std::string_view("true") : std::string_view("false"));
        return;
    case Value::Kind::Integer: {
        constexpr std::size_t MOST_DIGITS = 24;
        char* at = out.room(MOST_DIGITS);
        const auto written = std::to_chars(at, at + MOST_DIGITS, value.as_int());
        out.advance(static_cast<std::size_t>(written.ptr - at));
        return;
    }
    case Value::Kind::BigInt:
        out.append(value.as_big_integer().digits);
        return;
    case Value::Kind::Float: {
        const double number = value.as_double();
        if (!std::isfinite(number)) {
            throw ValueError("Out of range float values are not JSON compliant");
        }
        std::string digits;
        text::append_repr_double(digits, number);
        out.append(digits);
        return;
    }
    case Value::Kind::String:
        write_string(out, value.as_string());
        return;
    case Value::Kind::List: {
        const Array& items = value.as_array();
        out.put('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Items kept as text (a page of stored operations) each lie in memory of their own: ask for
            // their holders, and then their texts, a few items ahead, so the copies do not wait on memory.
            if (i + 2 * PREFETCH_AHEAD < items.size()) {
                __builtin_prefetch(items[i + 2 * PREFETCH_AHEAD].canonical_text());
            }
            if (i + PREFETCH_AHEAD < items.size()) {
                if (const std::string_view* ahead = items[i + PREFETCH_AHEAD].canonical_text(); ahead != nullptr) {
                    __builtin_prefetch(ahead->data());
                }
            }
            if (i != 0) {
                out.put(',');
            }
            newline(level + 1);
            write_value(out, items[i], indent, level + 1);
        }
        if (!items.empty()) {
            newline(level);
        }
        out.put(']');
        return;
    }
    case Value::Kind::Dict: {
        const Object& members = value.as_object();
        out.put('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) {
                out.put(',');
            }
            first = false;
            newline(level + 1);
            write_string(out, key, indent > 0 ? ": " : ":");
            write_value(out, member, indent, level + 1);
        }
        if (!members.empty()) {
            newline(level);
        }
        out.put('}');
        return;
    }
    }
}

/// `write_value` without indent, taking the parts in `written` as they are, met in order from `next`.
void write_with(Sink& out, const Value& value, const std::vector<WrittenPart>& written, std::size_t& next)
{
    if (next == written.size() || value.canonical_text() != nullptr) {
        write_value(out, value, 0, 0);
        return;
    }
    if (written[next].value == &value) {
        out.append(written[next].text);
        ++next;
        return;
    }
    if (value.is_array()) {
        const Array& items = value.as_array();
        out.put('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) {
                out.put(',');
            }
            write_with(out, items[i], written, next);
        }
        out.put(']');
        return;
    }
    if (value.is_object()) {
        out.put('{');
        bool first = true;
        for (const auto& [key, member] : value.as_object()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_string(out, key, ":");
            write_with(out, member, written, next);
        }
        out.put('}');
        return;
    }
    write_value(out, value, 0, 0);
}

} // namespace

/// Builds an object of members already in strictly increasing key order, as a canonical text holds them.
struct SortedMembers
{
    static Object make(std::vector<Object::value_type> members)
    {
        Object object;
        object.m_members = std::move(members);
        return object;
    }
};

namespace {

/// Builds the value of a canonical text while `CanonicalCheck` walks it: containers down to a given
/// level become arrays and objects, deeper ones are kept as their text (`Value::from_canonical`); an
/// empty one is built wherever it is, which costs less than keeping its text.
class CanonicalReader
{
public:
    /// `document`, when given, holds `text`, and kept texts point into it instead of into a copy.
    CanonicalReader(std::string_view text, std::size_t eager_levels, std::shared_ptr<const std::string> document)
        : m_text(text)
        , m_eager_levels(eager_levels)
        , m_document(std::move(document))
    {
    }

    /// Notes in `parts` the text of every container at the levels whose bits `levels` holds.
    void keep_parts(std::uint64_t levels, std::vector<std::string_view>* parts)
    {
        m_part_levels = levels;
        m_parts = parts;
    }

    /// A container opens at `at`; `level` counts it (the outermost is 1).
    void open(bool is_object, std::size_t level, std::size_t at)
    {
        if (noted(level)) {
            m_open_parts.push_back(m_parts->size());
            m_parts->emplace_back(m_text.data() + at, 0);
        }
        if (m_kept_level != 0) {
            return;
        }
        const bool empty = at + 1 < m_text.size() && m_text[at + 1] == (is_object ? '}' : ']');
        if (level > m_eager_levels && !empty) {
            m_kept_level = level;
            m_kept_start = at;
            return;
        }
        if (m_depth == m_stack.size()) {
            m_stack.emplace_back();
            m_sizes.push_back(0);
        }
        // Each container is built in its own list, sized as its last sibling was (the items of a batch
        // share their shape), so that its members are made in place and never moved again.
        Frame& frame = m_stack[m_depth];
        frame.is_object = is_object;
        if (!empty) {
            if (is_object) {
                frame.members.reserve(m_sizes[m_depth]);
            } else {
                frame.items.reserve(m_sizes[m_depth]);
            }
        }
        ++m_depth;
    }
    void key(std::string_view key)
    {
        if (m_kept_level == 0) {
            m_stack[m_depth - 1].key = key;
        }
    }
    /// False while inside a container kept as text, whose scalars need no value.
    [[nodiscard]] bool building() const noexcept
    {
        return m_kept_level == 0;
    }
    /// A scalar's literal; `number` is its value when it is a float, `escaped` tells a string with an escape.
    void scalar(std::string_view literal, bool is_float, bool escaped, double number)
    {
        if (m_kept_level != 0) {
            return;
        }
        switch (literal.front()) {
        case '"': {
            const std::string_view inside = literal.substr(1, literal.size() - 2);
            if (escaped) {
                emit(unescaped(inside));
            } else {
                emit(inside);
            }
            return;
        }
        case 't':
            emit(true);
            return;
        case 'f':
            emit(false);
            return;
        case 'n':
            emit(nullptr);
            return;
        default:
            break;
        }
        if (is_float) {
            emit(number);
        } else {
            emit(Value::integer_from_text(literal));
        }
    }
    /// The container of `level` closed just before `end`.
    void close(std::size_t level, std::size_t end)
    {
        if (noted(level)) {
            std::string_view& part = (*m_parts)[m_open_parts.back()];
            m_open_parts.pop_back();
            part = std::string_view(part.data(), static_cast<std::size_t>(m_text.data() + end - part.data()));
        }
        if (m_kept_level != 0) {
            if (level == m_kept_level) {
                m_kept_level = 0;
                if (m_document == nullptr) {
                    m_document = std::make_shared<const std::string>(m_text);
                }
                // The same place in the copy: every kept text shares the one copy of the document.
                const std::string_view part(m_document->data() + m_kept_start, end - m_kept_start);
                emit(Value::from_canonical(m_document, part));
            }
            return;
        }
        --m_depth;
        Frame& top = m_stack[m_depth];
        if (top.is_object) {
            m_sizes[m_depth] = top.members.size();
            emit(SortedMembers::make(std::move(top.members)));
        } else {
            m_sizes[m_depth] = top.items.size();
            emit(std::move(top.items));
        }
    }

    [[nodiscard]] Value take()
    {
        return std::move(m_root);
    }

private:
    struct Frame
    {
        bool is_object = false;
        std::string_view key; // of the member being read
        std::vector<Value> items;
        std::vector<Object::value_type> members;
    };

    [[nodiscard]] bool noted(std::size_t level) const noexcept
    {
        return m_parts != nullptr && level < 64 && ((m_part_levels >> level) & 1U) != 0;
    }

    /// The value made of `argument` goes to the innermost open container, or becomes the document.
    template <typename Argument> void emit(Argument&& argument)
    {
        if (m_depth == 0) {
            m_root = Value(std::forward<Argument>(argument));
        } else if (Frame& owner = m_stack[m_depth - 1]; owner.is_object) {
            owner.members.emplace_back(std::piecewise_construct,
                std::forward_as_tuple(owner.key),
                std::forward_as_tuple(std::forward<Argument>(argument)));
        } else {
            owner.items.emplace_back(std::forward<Argument>(argument));
        }
    }

    /// The text of a canonical string's inside: only the writer's escapes occur.
    static std::string unescaped(std::string_view inside)
    {
        std::size_t escape = inside.find('\\');
        std::string out(inside.substr(0, escape));
        while (escape < inside.size()) {
            const char c = inside[escape + 1];
            switch (c) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                const auto hex = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; };
                out.push_back(static_cast<char>(hex(inside[escape + 4]) * 16 + hex(inside[escape + 5])));
                escape += 4;
                break;
            }
            default: // a quote or a backslash
                out.push_back(c);
                break;
            }
            escape += 2;
            const std::size_t next = std::min(inside.find('\\', escape), inside.size());
            out.append(inside.substr(escape, next - escape));
            escape = next;
        }
        return out;
    }

    std::string_view m_text;
    std::size_t m_eager_levels;
    std::size_t m_kept_level = 0; // of the container being kept as text, 0 when none
    std::size_t m_kept_start = 0;
    std::shared_ptr<const std::string> m_document; // given, or copied at the first text kept
    std::vector<Frame> m_stack; // open containers up to `m_depth`; deeper frames stay for reuse
    std::vector<std::size_t> m_sizes; // per level, the size of the last container closed there
    std::size_t m_depth = 0;
    Value m_root;
    std::uint64_t m_part_levels = 0;
    std::vector<std::string_view>* m_parts = nullptr;
    std::vector<std::size_t> m_open_parts; // indices in `m_parts` of the noted containers still open
};

/// Walks a text once, without building anything, to tell whether it is canonical (see `is_canonical`);
/// the members of the outermost object are noted on the way when asked, and the value is built when a
/// reader is given.
class CanonicalCheck
{
public:
    using Members = std::vector<std::pair<std::string_view, std::string_view>>;

    CanonicalCheck(std::string_view text, Members* members, CanonicalReader* reader = nullptr)
        : m_text(text)
        , m_members(members)
        , m_reader(reader)
    {
    }

    bool run()
    {
        std::array<Open, MAX_DEPTH> stack; // filled as containers open, never read beyond `depth`
        std::size_t depth = 0;
        while (true) {
            const char c = peek();
            if (c == '{' || c == '[') {
                if (depth == MAX_DEPTH) {
                    return false;
                }
                if (m_reader != nullptr) {
                    m_reader->open(c == '{', depth + 1, m_pos);
                }
                ++m_pos;
                stack[depth++] = Open { c == '{', false, 0, 0 };
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++m_pos;
                    if (m_reader != nullptr) {
                        m_reader->close(depth, m_pos);
                    }
                    --depth;
                } else {
                    if (c == '{' && !member_key(stack[depth - 1], depth)) {
                        return false;
                    }
                    continue;
                }
            } else {
                const std::size_t start = m_pos;
                if (!scalar()) {
                    return false;
                }
                if (m_reader != nullptr) {
                    m_reader->scalar(part(start, m_pos - start), m_float, m_escaped, m_number);
                }
            }
            // A value has ended: note it, close what it ends, or go on to the next element.
            while (true) {
                if (depth == 0) {
                    return m_pos == m_text.size();
                }
                Open& top = stack[depth - 1];
                if (depth == 1 && top.is_object && m_members != nullptr) {
                    m_members->back().second = m_text.substr(m_value_start, m_pos - m_value_start);
                }
                const char next = peek();
                if (next == ',') {
                    ++m_pos;
                    if (top.is_object && !member_key(top, depth)) {
                        return false;
                    }
                    break;
                }
                if (next != (top.is_object ? '}' : ']')) {
                    return false;
                }
                ++m_pos;
                if (m_reader != nullptr) {
                    m_reader->close(depth, m_pos);
                }
                --depth;
            }
        }
    }

private:
    static constexpr std::size_t MAX_DEPTH = ParseOptions {}.max_depth;

    // No initializers: a check of a small text does not clear the whole stack first.
    struct Open
    {
        bool is_object;
        bool has_key;
        std::size_t key_start; // the last key, as a place in the text
        std::size_t key_size;
    };

    /// The text from `start` on of `size` bytes, both within the text.
    [[nodiscard]] std::string_view part(std::size_t start, std::size_t size) const noexcept
    {
        return { m_text.data() + start, size };
    }

    [[nodiscard]] char peek() const noexcept
    {
        return m_pos < m_text.size() ? m_text[m_pos] : '\0';
    }

    /// A member's key and colon; keys rise strictly in byte order (escaped keys are not judged).
    bool member_key(Open& object, std::size_t depth)
    {
        if (peek() != '"') {
            return false;
        }
        const std::size_t start = m_pos + 1;
        if (!string()) {
            return false;
        }
        const std::string_view key = part(start, m_pos - 1 - start);
        if (m_escaped || (object.has_key && !precedes(part(object.key_start, object.key_size), key))) {
            return false;
        }
        object.has_key = true;
        object.key_start = start;
        object.key_size = key.size();
        if (m_reader != nullptr) {
            m_reader->key(key);
        }
        if (peek() != ':') {
            return false;
        }
        ++m_pos;
        if (depth == 1 && m_members != nullptr) {
            m_value_start = m_pos;
            m_members->emplace_back(key, std::string_view());
        }
        return true;
    }

    /// Length of the well-formed UTF-8 character of two to four bytes at the current place (whose first
    /// byte is above ASCII): no overlong form, no surrogate, nothing above U+10FFFF. 0 when there is none.
    [[nodiscard]] std::size_t utf8_sequence() const noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_text.data()) + m_pos;
        const std::size_t left = m_text.size() - m_pos;
        const auto follows = [&](std::size_t count) {
            if (left <= count) {
                return false;
            }
            for (std::size_t i = 1; i <= count; ++i) {
                if ((bytes[i] & 0xC0) != 0x80) {
                    return false;
                }
            }
            return true;
        };
        const unsigned lead = bytes[0];
        if (lead >= 0xC2 && lead <= 0xDF) {
            return follows(1) ? 2 : 0;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (!follows(2) || (lead == 0xE0 && bytes[1] < 0xA0) || (lead == 0xED && bytes[1] > 0x9F)) {
                return 0;
            }
            return 3;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (!follows(3) || (lead == 0xF0 && bytes[1] < 0x90) || (lead == 0xF4 && bytes[1] > 0x8F)) {
                return 0;
            }
            return 4;
        }
        return 0;
    }

    /// Byte order of keys. Neighbouring keys are short and differ within their first few bytes, where a
    /// plain loop tells them apart sooner than a call would.
    static bool precedes(std::string_view left, std::string_view right) noexcept
    {
        const std::size_t common = std::min(left.size(), right.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (left[i] != right[i]) {
                return static_cast<unsigned char>(left[i]) < static_cast<unsigned char>(right[i]);
            }
        }
        return left.size() < right.size();
    }

    bool scalar()
    {
        const char c = peek();
        m_float = false;
        m_escaped = false;
        if (c == '"') {
            return string();
        }
        const auto word = [&](std::string_view literal) {
            if (m_text.size() - m_pos < literal.size()
                || !std::equal(literal.begin(), literal.end(), m_text.begin() + static_cast<std::ptrdiff_t>(m_pos))) {
                return false;
            }
            m_pos += literal.size();
            return true;
        };
        switch (c) {
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }

    /// A string as the writer writes it: plain bytes as they are, and only the short escapes it uses.
    bool string()
    {
        ++m_pos;
        m_escaped = false;
        while (true) {
            m_pos = plain_run_end<true>(m_text, m_pos);
            const char c = peek();
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Bytes above ASCII occur only inside strings (anywhere else the walk refuses them), so
                // UTF-8 is checked here, one character at a time.
                const std::size_t length = utf8_sequence();
                if (length == 0) {
                    return false;
                }
                m_pos += length;
                continue;
            }
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c != '\\') {
                return false; // a raw control character, or the end of the text
            }
            m_escaped = true;
            const char escape = m_pos + 1 < m_text.size() ? m_text[m_pos + 1] : '\0';
            if (escape == '"' || escape == '\\' || escape == 'b' || escape == 'f' || escape == 'n' || escape == 'r'
                || escape == 't') {
                m_pos += 2;
                continue;
            }
            // \u00xx in lower case, for a control character without a short escape only.
            if (escape != 'u' || m_pos + 6 > m_text.size() || m_text.substr(m_pos + 2, 2) != "00") {
                return false;
            }
            const char high = m_text[m_pos + 4];
            const char low = m_text[m_pos + 5];
            const bool low_hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
            if ((high != '0' && high != '1') || !low_hex) {
                return false;
            }
            const int unit = (high - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
            if (unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') {
                return false;
            }
            m_pos += 6;
        }
    }

    bool number()
    {
        const std::size_t start = m_pos;
        bool is_float = false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '.' || c == 'e' || c == 'E' || c == '+') {
                is_float = true;
            } else if (!((c >= '0' && c <= '9') || c == '-')) {
                break;
            }
            ++m_pos;
        }
        const std::string_view literal = part(start, m_pos - start);
        if (!is_float) {
            // -?(0|[1-9][0-9]*), never "-0", within the reader's digit limit.
            const std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
            return !digits.empty() && digits.size() <= ParseOptions {}.max_integer_digits
                && digits.find('-') == std::string_view::npos && (digits.front() != '0' || digits.size() == 1)
                && literal != "-0";
        }
        m_float = true;
        const bool short_decimal = is_short_decimal(literal);
        if (short_decimal && (m_reader == nullptr || !m_reader->building())) {
            return true; // judged, and nobody needs the value
        }
        double value = 0;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (error != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
            return false;
        }
        m_number = value;
        if (short_decimal) {
            return true;
        }
        m_written.clear();
        text::append_repr_double(m_written, value);
        return m_written == literal;
    }

    /// True for a float literal that is its own shortest round-trip form without writing it again: at
    /// most 15 significant digits (so no shorter decimal reads as the same double), in plain notation
    /// between 1e-4 and 1e15, no zero ending the fraction unless it is the only digit there.
    static bool is_short_decimal(std::string_view literal) noexcept
    {
        if (literal.starts_with('-')) {
            literal.remove_prefix(1);
        }
        const std::size_t point = literal.find('.');
        if (point == std::string_view::npos || point == 0 || point + 1 == literal.size()) {
            return false;
        }
        const std::string_view whole = literal.substr(0, point);
        const std::string_view fraction = literal.substr(point + 1);
        const auto all_digits = [](std::string_view part) {
            return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!all_digits(whole) || !all_digits(fraction) || (whole.size() > 1 && whole.front() == '0')
            || (fraction.size() > 1 && fraction.back() == '0')) {
            return false;
        }
        if (whole != "0") {
            return whole.size() + fraction.size() <= 15;
        }
        if (fraction == "0") {
            return true;
        }
        const std::size_t zeros = fraction.find_first_not_of('0');
        return zeros <= 3 && fraction.size() - zeros <= 15;
    }

    std::string_view m_text;
    Members* m_members;
    CanonicalReader* m_reader;
    bool m_escaped = false; // the last string read held an escape
    bool m_float = false; // the last scalar read was a float
    std::size_t m_pos = 0;
    std::size_t m_value_start = 0;
    double m_number = 0; // the last float read
    std::string m_written;
};

} // namespace

Value parse(std::string_view text, const ParseOptions& options)
{
    return Parser(text, options).run();
}

std::string canonical(const Value& value)
{
    std::string out;
    canonical_append(out, value);
    return out;
}

void canonical_append(std::string& out, const Value& value)
{
    if (value.canonical_text() == nullptr) {
        // The scalars a caller appends one at a time go straight on the end of `out`.
        switch (value.kind()) {
        case Value::Kind::Null:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += value.as_bool() ? std::string_view("true") : std::string_view("false");
            return;
        case Value::Kind::String:
            canonical_append_text(out, value.as_string());
            return;
        default:
            break;
        }
    }
    Sink sink(out);
    write_value(sink, value, 0, 0);
}

void canonical_append_text(std::string& out, std::string_view text)
{
    if (plain_run_end<true>(text, 0) == text.size()) {
        // Plain ASCII, as write_string writes it, without a writer's room made past the end and cut back.
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    Sink sink(out);
    write_string(sink, text);
}

void canonical_append_with(std::string& out, const Value& value, const std::vector<WrittenPart>& written)
{
    Sink sink(out);
    std::size_t next = 0;
    write_with(sink, value, written, next);
}

bool is_canonical(std::string_view text)
{
    return CanonicalCheck(text, nullptr).run();
}

std::optional<Value> read_canonical(std::string_view text, std::size_t eager_levels)
{
    CanonicalReader reader(text, eager_levels, nullptr);
    if (!CanonicalCheck(text, nullptr, &reader).run()) {
        return std::nullopt;
    }
    return reader.take();
}

std::optional<Value> read_canonical(std::shared_ptr<const std::string> text, std::size_t eager_levels)
{
    const std::string_view view = *text;
    CanonicalReader reader(view, eager_levels, std::move(text));
    if (!CanonicalCheck(view, nullptr, &reader).run()) {
        return std::nullopt;
    }
    return reader.take();
}

std::optional<Value> read_canonical_parts(
    std::string_view text, std::uint64_t part_levels, std::vector<std::string_view>& parts)
{
    CanonicalReader reader(text, std::numeric_limits<std::size_t>::max(), nullptr);
    reader.keep_parts(part_levels, &parts);
    if (!CanonicalCheck(text, nullptr, &reader).run()) {
        parts.clear();
        return std::nullopt;
    }
    return reader.take();
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> canonical_members(std::string_view text)
{
    CanonicalCheck::Members members;
    if (!text.starts_with('{') || !CanonicalCheck(text, &members).run()) {
        return std::nullopt;
    }
    return members;
}

std::string pretty(const Value& value, int indent)
{
    std::string out;
    {
        Sink sink(out);
        write_value(sink, value, indent, 0);
    }
    return out;
}

namespace {

std::string repr_text(const std::string& text)
{
    // Single quotes unless the text holds a single quote and no double quote.
    const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

} // namespace

std::string str(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return "None";
    case Value::Kind::Bool:
        return value.as_bool() ? "True" : "False";
    case Value::Kind::Integer:
        return std::to_string(value.as_int());
    case Value::Kind::BigInt:
        return value.as_big_integer().digits;
    case Value::Kind::Float:
        return text::repr_double(value.as_double());
    case Value::Kind::String:
        return value.as_string();
    case Value::Kind::List: {
        std::string out = "[";
        for (const Value& item : value.as_array()) {
            out += out.size() > 1 ? ", " : "";
            out += repr(item);
        }
        return out + "]";
    }
    case Value::Kind::Dict: {
        std::string out = "{";
        for (const auto& [key, item] : value.as_object()) {
            out += out.size() > 1 ? ", " : "";
            out += repr_text(key) + ": " + repr(item);
        }
        return out + "}";
    }
    }
    return {};
}

std::string loose_text(const Value& value)
{
    return value.is_null() ? std::string() : str(value);
}

std::string repr(const Value& value)
{
    return value.is_string() ? repr_text(value.as_string()) : str(value);
}

std::optional<std::string> get_string(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    return member->as_string();
}

std::optional<std::int64_t> get_int(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_int()) {
        return std::nullopt;
    }
    return member->as_int();
}

std::optional<double> get_number(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_number()) {
        return std::nullopt;
    }
    return member->as_double();
}

std::optional<bool> get_bool(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_bool()) {
        return std::nullopt;
    }
    return member->as_bool();
}

} // namespace qor::json
