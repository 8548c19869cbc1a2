#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/assistant/types.hpp"
#include "core/preferences/regions.hpp"

/// The one road by which an assistant reminder leaves the program: a click-to-chat link, built only after
/// a person has confirmed the draft. The program never sends the message; the user does, in the browser.
namespace qor::assistant {

/// Whether a person has just confirmed a draft. A scoped enumeration, so that no bool, number or text can
/// stand for it: every call site names `Confirmation::Confirmed` or `Confirmation::Pending`.
enum class Confirmation : unsigned char
{
    Pending,
    Confirmed
};

/// The chat link of `draft`: the click-to-chat base address, the phone in international form as digits
/// only (completed by the rules of `region_code` when written without its country code), "?text=" and the
/// percent-encoded message. Checks, in this order, each ending the call: no draft or a draft that does
/// not ask for confirmation (ValueError), anything but `Confirmation::Confirmed` (PermissionError), a
/// phone without a digit (ValueError). Reads only its arguments; any thread.
[[nodiscard]] std::string confirmed_whatsapp_url(const std::optional<WhatsAppDraft>& draft,
    Confirmation confirmed,
    std::string_view region_code = preferences::DEFAULT_REGION_CODE);

} // namespace qor::assistant
