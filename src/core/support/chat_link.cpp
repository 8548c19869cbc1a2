#include "core/support/chat_link.hpp"

#include "core/support/text.hpp"

namespace qor::chat_link {

std::string build_chat_link(std::string_view phone, std::string_view message)
{
    std::string link(CHAT_BASE_URL);
    link += text::percent_encode(phone);
    link += "?text=";
    link += text::percent_encode(message, "/");
    return link;
}

} // namespace qor::chat_link
