#pragma once

#include <string>
#include <string_view>

/// Click-to-chat links: chat messages leave the program only as a link opened in the browser, where the
/// user reviews and sends them.
namespace qor::chat_link {

/// The chat service's click-to-chat base address; the phone text follows it directly.
inline constexpr std::string_view CHAT_BASE_URL = "https://wa.me/";

/// CHAT_BASE_URL, the phone, "?text=" and the message. Both are percent-encoded as UTF-8: the phone with
/// nothing kept beyond letters, digits and "_.-~" (so no character of it can start a query or a path),
/// the message keeping "/" as well. The phone is otherwise used as given: callers decide which
/// characters to drop and whether a calling code is needed.
[[nodiscard]] std::string build_chat_link(std::string_view phone, std::string_view message);

} // namespace qor::chat_link
