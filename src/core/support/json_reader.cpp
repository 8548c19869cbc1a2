/*
 * Turns JSON text into a `Value` in one forward walk, throwing `ParseError` with a byte offset at
 * the first problem. The text is checked as UTF-8 as a whole, then a loop with its own stack of
 * open containers reads it, so nesting costs heap memory and not call depth. Finished values
 * gather in two scratch lists shared by the open containers; a closing bracket moves the tail of
 * one list into a new array or object, which then becomes a child of the container around it. One
 * cursor is shared by the reading methods, and error offsets mostly come from where it stands.
 */
#include "core/support/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/support/json_internal.hpp"
#include "core/support/text.hpp"

namespace qor::json {

// The offset goes both into the message, as in "extra data at byte 2", and into its own field.
// `limit_exceeded` sets apart text refused for crossing a limit in the options from text that is
// malformed.
ParseError::ParseError(std::string reason, std::size_t offset, bool limit_exceeded)
    : m_what(std::move(reason) + " at byte " + std::to_string(offset))
    , m_offset(offset)
    , m_limit(limit_exceeded)
{
}

namespace {

// Good for one `run` only: the cursor, the node count and the scratch lists are never reset.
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
        // Runs before any syntax check, so a bad byte late in the text is reported ahead of a
        // syntax error near its start. `parse_string` relies on it to copy bytes of 0x80 and above
        // without looking at them.
        const std::size_t valid = text::utf8_valid_prefix(m_text);
        if (valid != m_text.size()) {
            throw ParseError("invalid UTF-8", valid);
        }
        skip_space();
        Value root = parse_document();
        skip_space();
        // Only white space may follow the root value: "1 2" fails here at byte 2.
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
        // An index and not an iterator, since the lists may reallocate while the container is
        // open. It counts into `m_members` for an object and into `m_items` for an array.
        std::size_t start = 0;
        std::string key; // pending key of an object member
    };

    // Reports the place where the cursor stands, so a caller that has read past the faulty byte
    // must step back first.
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

    // Counts scalars and containers alike, but not object keys; a `max_nodes` of 0 means no limit.
    // With a limit of 3, `[1,2]` passes and `[1,2,3]` throws at byte 5, before the last number is
    // read.
    void count_node()
    {
        ++m_nodes;
        if (m_options.max_nodes != 0 && m_nodes > m_options.max_nodes) {
            throw ParseError("too many values", m_pos, true);
        }
    }

    // Moves the cursor only on a match. What follows the word is not looked at here: "truex"
    // yields true, and the x then fails as extra data.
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
            // The stack holds the containers already open, so a `max_depth` of 2 admits `[[]]` and
            // refuses a third level; 0 refuses every container.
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
        // Must come before the number branch, which would take the minus of "-Infinity" and fail
        // on the letter after it.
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
            // With no container open the value is the whole document, and setting `finished` is
            // what ends the main loop.
            if (stack.empty()) {
                finished.emplace(std::forward<decltype(item)>(item));
                return;
            }
            Frame& owner = stack.back();
            if (owner.is_object) {
                // The key is moved out of the frame, which is free to take the key of the next
                // member.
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
            // Nested containers have already taken their children away, so all entries from
            // `start` on belong to this one. In `[1,[2,3],4]` the inner array starts at 1 and
            // takes 2 and 3, leaving only 1 in the list; the inner array itself is then added at
            // index 1, and 4 after it.
            const Frame& top = stack.back();
            if (top.is_object) {
                const auto first = m_members.begin() + static_cast<std::ptrdiff_t>(top.start);
                std::vector<Object::value_type> members(
                    std::make_move_iterator(first), std::make_move_iterator(m_members.end()));
                // Drops the moved-from entries, so the list again ends with the children of the
                // outer containers.
                m_members.erase(first, m_members.end());
                return Value(Object::from_members(std::move(members)));
            }
            const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(top.start);
            Array items(std::make_move_iterator(first), std::make_move_iterator(m_items.end()));
            m_items.erase(first, m_items.end());
            return Value(std::move(items));
        };
        // True while the innermost container has no child yet, which is when no comma may be
        // required.
        bool just_opened = true;
        while (!finished) {
            // This reference must not be used after `parse_value_start`, which may push a frame
            // and reallocate the stack.
            Frame& top = stack.back();
            const bool is_object = top.is_object;
            const char close = is_object ? '}' : ']';
            skip_space();
            if (m_pos >= m_text.size()) {
                fail(is_object ? "expecting property name enclosed in double quotes" : "expecting value");
            }
            // Tested only before a comma is taken, so a trailing comma is refused: in `[1,]` the
            // bracket is then met where a value must start.
            if (m_text[m_pos] == close) {
                ++m_pos;
                Value done = close_top();
                // The order matters: `close_top` reads the frame, so it comes before the pop, and
                // `emit` comes after it so that the value goes to the parent container.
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
                // Kept in the frame because the value may itself be a container, which is finished
                // many turns later.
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

    // Expects the cursor on a minus or a digit. It takes the longest prefix that is a JSON number
    // and leaves the rest to the caller.
    Value parse_number()
    {
        const std::size_t start = m_pos;
        if (m_text[m_pos] == '-') {
            ++m_pos;
        }
        const std::size_t int_start = m_pos;
        // A leading zero stands alone: "012" reads as 0, and the caller then fails on the 1.
        if (m_pos < m_text.size() && m_text[m_pos] == '0') {
            ++m_pos;
        } else {
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                ++m_pos;
            }
        }
        if (m_pos == int_start) {
            // A minus without digits is reported at the minus itself.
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
            // Looks ahead without moving the cursor: in "1e+" the number is 1, and the error falls
            // on the e.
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
            // The sign is not counted: with a limit of 3, "-123" passes and "1234" is refused.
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
            // `from_chars` leaves `value` untouched here, for literals too large and too small
            // alike, so returning it would turn 1e999 into 0; `parse_double` settles the result.
            if (error == std::errc::result_out_of_range) {
                const std::optional<double> checked = text::parse_double(literal, false);
                if (!checked) {
                    throw ParseError("invalid number", start);
                }
                return Value(*checked);
            }
            return Value(value);
        }
        // Becomes the integer 0, as integers have no negative zero. "-0.0" is a float and has
        // returned above with its sign.
        if (literal == "-0") {
            return Value(0);
        }
        return Value::integer_from_text(literal);
    }

    unsigned read_hex4()
    {
        // Checked once for all four digits, so the loop can index without further tests.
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
                // Steps back onto the character that is not a hex digit, so the offset names it.
                --m_pos;
                fail("invalid \\uXXXX escape");
            }
        }
        return value;
    }

    // Expects the cursor on the opening quote and leaves it just past the closing one. Serves both
    // keys and string values.
    std::string parse_string()
    {
        ++m_pos; // opening quote
        // The whole text was validated as UTF-8 up front; a text without escapes is made in one piece.
        const std::size_t start = m_pos;
        m_pos = detail::plain_run_end<false>(m_text, m_pos);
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
            // The cast matters where `char` is signed: bytes from 0x80 up would be negative and
            // pass for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("invalid control character");
            }
            if (c != '\\') {
                // The whole text was validated as UTF-8 up front: copy the run of plain bytes at once.
                const std::size_t run_end = detail::plain_run_end<false>(m_text, m_pos);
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
                // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + (0x3D
                // << 10) + 0x200 = 0x1F600.
                if (unit >= 0xD800 && unit <= 0xDBFF && m_text.substr(m_pos, 2) == "\\u") {
                    const std::size_t save = m_pos;
                    m_pos += 2;
                    const unsigned low = read_hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // The second escape is not a low half, so it is left for the next turn to
                        // read by itself; it may be a plain character or the first half of another
                        // pair.
                        m_pos = save;
                    }
                }
                // A lone surrogate is kept in its three-byte form (the writer refuses it) unless the
                // caller wants text it can write back.
                if (!m_options.keep_lone_surrogates && unit >= 0xD800 && unit <= 0xDFFF) {
                    // Reached by a lone half of either kind; a joined pair is at least 0x10000 and
                    // never falls in this range.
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
    // Held by reference, so the options must outlive the parser.
    const ParseOptions& m_options;
    std::size_t m_pos = 0;
    std::size_t m_nodes = 0;
    // Holds the waiting elements of all open arrays, outermost first; `m_members` does the same
    // for objects.
    std::vector<Value> m_items;
    std::vector<Object::value_type> m_members;
};

} // namespace

Value parse(std::string_view text, const ParseOptions& options)
{
    return Parser(text, options).run();
}

} // namespace qor::json
