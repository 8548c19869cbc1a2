/*
 * Checks confirmed_whatsapp_url both while compiling and while running. The concepts and
 * static_asserts stop the build if the confirmation could be replaced by a plain value or left
 * out. The tests then walk tables of cases through the refusals, the completion of the phone by
 * region and the encoding of the message. The draft helper builds the draft that the rows vary.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/assistant/whatsapp.hpp"
#include "core/support/errors.hpp"

namespace qor::assistant {
namespace {

// The confirmation cannot be passed by accident: neither a bool nor a number converts to it.
template <class Flag>
concept TakesAsConfirmation = requires(const std::optional<WhatsAppDraft>& draft, Flag flag)
{
    // This call is not evaluated: the concept only asks whether it compiles for the given Flag
    // type.
    confirmed_whatsapp_url(draft, flag);
};
static_assert(TakesAsConfirmation<Confirmation>);
static_assert(!TakesAsConfirmation<bool>);
static_assert(!TakesAsConfirmation<int>);
static_assert(!TakesAsConfirmation<const char*>);
// Nor can it be left out.
template <class Draft>
concept TakesDraftAlone = requires(const Draft& draft)
{
    confirmed_whatsapp_url(draft);
};
// Holds as long as the confirmation parameter has no default argument; adding one breaks the build
// here.
static_assert(!TakesDraftAlone<std::optional<WhatsAppDraft>>);

// Leaves requires_confirmation at its default, and the accepted cases depend on that default
// asking for confirmation: the same draft with the flag set to false is refused.
WhatsAppDraft draft(std::string phone, std::string message = "Hola")
{
    WhatsAppDraft d;
    d.draft_id = "d1";
    d.client_id = "c1";
    d.client_name = "Ana";
    d.phone = std::move(phone);
    d.message = std::move(message);
    d.created_at = make_datetime(2026, 12, 17, 9, 0);
    return d;
}

TEST(ConfirmedWhatsAppUrl, RefusalsComeInOrderWithTheirOwnKindAndSentence)
{
    WhatsAppDraft unconfirmable = draft("8095550101");
    unconfirmable.requires_confirmation = false;
    const std::string INVALID_DRAFT = "El borrador de WhatsApp no es válido";
    const std::string NOT_CONFIRMED = "Se requiere confirmación humana antes de abrir WhatsApp";
    const std::string NO_PHONE = "El cliente no tiene un teléfono válido";
    // Names the exception a row expects: Value for ValueError, Permission for PermissionError.
    enum class Kind
    {
        Value,
        Permission
    };
    struct Case
    {
        const char* name;
        std::optional<WhatsAppDraft> draft;
        Confirmation confirmed;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases {
        { "absent draft, confirmed", std::nullopt, Confirmation::Confirmed, Kind::Value, INVALID_DRAFT },
        // The draft is checked before the confirmation.
        { "absent draft, not confirmed", std::nullopt, Confirmation::Pending, Kind::Value, INVALID_DRAFT },
        { "draft not asking for confirmation", unconfirmable, Confirmation::Confirmed, Kind::Value, INVALID_DRAFT },
        { "valid draft, pending", draft("8095550101"), Confirmation::Pending, Kind::Permission, NOT_CONFIRMED },
        // A value forced into the type is no confirmation either: only Confirmed is.
        { "forced value", draft("8095550101"), static_cast<Confirmation>(7), Kind::Permission, NOT_CONFIRMED },
        // The confirmation is checked before the phone.
        { "no phone, pending", draft(""), Confirmation::Pending, Kind::Permission, NOT_CONFIRMED },
        { "empty phone", draft(""), Confirmation::Confirmed, Kind::Value, NO_PHONE },
        { "phone without digits", draft("sin teléfono"), Confirmation::Confirmed, Kind::Value, NO_PHONE },
        { "only plus signs", draft("++"), Confirmation::Confirmed, Kind::Value, NO_PHONE },
    };
    for (const Case& c : cases) {
        try {
            (void)confirmed_whatsapp_url(c.draft, c.confirmed, "DO");
            // Reached only if the call returns. The failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PermissionError& e) {
            // Which handler runs shows what was thrown, so it has to be compared with the kind the
            // row asked for.
            EXPECT_EQ(c.kind, Kind::Permission) << c.name;
            EXPECT_EQ(e.what(), c.message) << c.name;
        } catch (const ValueError& e) {
            EXPECT_EQ(c.kind, Kind::Value) << c.name;
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(ConfirmedWhatsAppUrl, PhoneIsCompletedByTheRegionUnlessItCarriesItsCountry)
{
    struct Case
    {
        const char* phone;
        const char* region;
        const char* expected;
    };
    // Punctuation is dropped and the region's code put in front: "809-555-0101" in DO becomes 1
    // and 8095550101. In ES the leading zero goes too, so "0612 345 678" becomes 34 and 612345678.
    const Case cases[] {
        { "809-555-0101", "DO", "https://wa.me/18095550101?text=Hola" },
        { "(809) 555-0101", "US", "https://wa.me/18095550101?text=Hola" },
        { "55 1234 5678", "MX", "https://wa.me/525512345678?text=Hola" },
        { "0612 345 678", "ES", "https://wa.me/34612345678?text=Hola" },
        // Written with "+" and its country code: the region does not matter.
        { "+34 612 345 678", "DO", "https://wa.me/34612345678?text=Hola" },
        { "+34 612 345 678", "MX", "https://wa.me/34612345678?text=Hola" },
        { "+1 809 555 0101", "BR", "https://wa.me/18095550101?text=Hola" },
        // An unlisted region counts as the default one.
        { "8095550101", "XX", "https://wa.me/18095550101?text=Hola" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(confirmed_whatsapp_url(draft(c.phone), Confirmation::Confirmed, c.region), c.expected)
            << c.phone << " in " << c.region;
    }
    // Leaves the region argument out; the result must be the one DO gives.
    EXPECT_EQ(
        confirmed_whatsapp_url(draft("8095550101"), Confirmation::Confirmed), "https://wa.me/18095550101?text=Hola")
        << "the default region";
}

TEST(ConfirmedWhatsAppUrl, MessageIsPercentEncodedKeepingSlashAndUnreserved)
{
    struct Case
    {
        const char* message;
        const char* encoded;
    };
    // Escapes are made for each UTF-8 byte: "í" is the two bytes C3 AD and gives %C3%AD, and the
    // emoji gives four escapes. A space becomes %20 and not "+", while a typed "+" becomes %2B, so
    // the two cannot be confused.
    const Case cases[] {
        { "", "" },
        { "Hola Ana", "Hola%20Ana" },
        { "a-b.c_d~e/f", "a-b.c_d~e/f" },
        { "Línea 1\nLínea 2", "L%C3%ADnea%201%0AL%C3%ADnea%202" },
        { "¿Pagas $1,250.00 hoy?", "%C2%BFPagas%20%241%2C250.00%20hoy%3F" },
        { "a+b=c&d#e%f", "a%2Bb%3Dc%26d%23e%25f" },
        { "Señora Peña 🙂", "Se%C3%B1ora%20Pe%C3%B1a%20%F0%9F%99%82" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(confirmed_whatsapp_url(draft("8095550101", c.message), Confirmation::Confirmed, "DO"),
            std::string("https://wa.me/18095550101?text=") + c.encoded)
            << c.message;
    }
}

} // namespace
} // namespace qor::assistant
