#pragma once

#include <string>
#include <string_view>

/// Text for HTML documents.
namespace qor::html {

/// The text with `&`, `<`, `>`, `"` and `'` written as `&amp;`, `&lt;`, `&gt;`, `&quot;` and `&#x27;`, so
/// that it reads literally inside element content and in quoted attribute values. Bytes pass unchanged
/// otherwise (UTF-8 stays UTF-8). Any thread.
[[nodiscard]] std::string escape(std::string_view text);

} // namespace qor::html
