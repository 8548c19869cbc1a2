#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/support/json_value.hpp"

namespace qor::json {

/// Limits of the strict reader; exceeding one is a ParseError.
struct ParseOptions
{
    std::size_t max_depth = 256; // nesting of arrays and objects
    std::size_t max_nodes = 0; // values in the document; 0 means no limit
    std::size_t max_integer_digits = 4300; // digits of one integer literal
    bool allow_non_finite = true; // the NaN, Infinity and -Infinity literals
    /// A \u escape of a lone surrogate is kept in its three-byte form (which `canonical` refuses), or,
    /// when false, read as U+FFFD so that whatever is read can be written again.
    bool keep_lone_surrogates = true;
};

/// Why a document was refused; `what()` is an English description with the byte offset.
class ParseError : public std::exception
{
public:
    ParseError(std::string reason, std::size_t offset, bool limit_exceeded = false);
    [[nodiscard]] const char* what() const noexcept override
    {
        return m_what.c_str();
    }
    [[nodiscard]] std::size_t offset() const noexcept
    {
        return m_offset;
    }
    /// True when a depth, node or digit limit stopped the reader (not a syntax error).
    [[nodiscard]] bool limit_exceeded() const noexcept
    {
        return m_limit;
    }

private:
    std::string m_what;
    std::size_t m_offset;
    bool m_limit;
};

/// Reads one JSON document from strict UTF-8 text: white space around the value only, no byte-order
/// mark, raw control characters refused inside strings, the last of duplicate keys wins, a \u escape of
/// a lone surrogate kept as its three-byte (WTF-8) form. Integers without fraction or exponent stay exact;
/// other numbers are doubles (1e999 reads as infinity). Never recurses: depth is bounded by the options.
/// Throws ParseError.
[[nodiscard]] Value parse(std::string_view text, const ParseOptions& options = {});

} // namespace qor::json
