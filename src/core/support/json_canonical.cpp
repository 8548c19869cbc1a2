#include "core/support/json_canonical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "core/support/json_internal.hpp"
#include "core/support/json_reader.hpp"
#include "core/support/text.hpp"

namespace qor::json {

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
            m_pos = detail::plain_run_end<true>(m_text, m_pos);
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

} // namespace qor::json
