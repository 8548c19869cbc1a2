#include "core/assistant/whatsapp.hpp"

#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"

namespace qor::assistant {

std::string confirmed_whatsapp_url(
    const std::optional<WhatsAppDraft>& draft, Confirmation confirmed, std::string_view region_code)
{
    if (!draft || !draft->requires_confirmation) {
        throw ValueError("El borrador de WhatsApp no es válido");
    }
    if (confirmed != Confirmation::Confirmed) {
        throw PermissionError("Se requiere confirmación humana antes de abrir WhatsApp");
    }
    std::string digits = preferences::normalize_phone(draft->phone, region_code);
    digits.erase(0, digits.find_first_not_of('+'));
    if (digits.empty()) {
        throw ValueError("El cliente no tiene un teléfono válido");
    }
    return chat_link::build_chat_link(digits, draft->message);
}

} // namespace qor::assistant
