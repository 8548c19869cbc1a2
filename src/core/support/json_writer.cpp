#include "core/support/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/json_internal.hpp"
#include "core/support/text.hpp"

namespace qor::json {

namespace {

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
    std::size_t pos = detail::plain_run_end<true>(value, 0);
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
        const std::size_t run_end =
            checked ? detail::plain_run_end<false>(value, pos) : detail::plain_run_end<true>(value, pos);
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
    if (detail::plain_run_end<true>(text, 0) == text.size()) {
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

std::string pretty(const Value& value, int indent)
{
    std::string out;
    {
        Sink sink(out);
        write_value(sink, value, indent, 0);
    }
    return out;
}

} // namespace qor::json
