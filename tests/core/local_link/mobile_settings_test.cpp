/*
 * Checks how business settings pushed by a paired phone are parsed, and how they are applied to
 * the store's files and database. The first half starts from a valid push, breaks one field at a
 * time and expects an exact refusal message from from_wire, then checks normalisation and the
 * fingerprint. The second half runs apply against a temporary data directory and looks at the logo
 * file, the preferences, the revision state file and the user row. A push counts as applied,
 * duplicate or stale by comparing its revision and fingerprint with those stored for that phone.
 * The last tests make the user write, the preference update or the disk fail partway, and check
 * what the rollback leaves behind.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/imaging/imaging.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/preferences/client_storage.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "link_testing.hpp"
#include "store_fixture.hpp"

namespace qor::local_link {
namespace {

namespace fs = std::filesystem;
using testing::message_of;

// Lower case with dashes is the form a parsed profile keeps, so tests can compare it directly with
// source_device_id and with the key under "sources" in the state file.
const std::string PHONE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string OTHER_PHONE = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

// Tests vary the size or the colour to get pictures whose bytes, and therefore whose digests,
// differ.
Bytes png_of(int width, int height, QRgb colour = qRgb(200, 30, 40))
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return to_bytes(imaging::encode_png(image));
}

// Takes the push by value, so the caller's copy stays without a logo. Text and digest are both
// computed from the same bytes and agree with each other, even when the bytes are no real picture;
// rows that need a mismatch overwrite one field afterwards.
json::Value logo_fields(json::Value push, const Bytes& png)
{
    push["logoState"] = json::Value("replace");
    push["logoPng"] = json::Value(base64url_encode(png));
    push["logoSha256"] = json::Value(hex_encode(sha256(png)));
    return push;
}

/// A valid push from PHONE.
json::Value push(std::int64_t revision = 1)
{
    // Leaves out businessType and every logo field, which are optional. Country and currency are
    // in lower case on purpose, so that accepting this push also exercises the conversion to "DO"
    // and "DOP".
    json::Object wire;
    wire["type"] = json::Value("mobileSettingsPush");
    wire["schemaVersion"] = json::Value(1);
    wire["revision"] = json::Value(revision);
    wire["sourceDeviceId"] = json::Value(PHONE);
    wire["storeName"] = json::Value("Taller Central");
    wire["storePhone"] = json::Value("809-555-0101");
    wire["storeAddress"] = json::Value("Calle 8, Santiago");
    wire["terms"] = json::Value("Garantía de 30 días");
    wire["countryIso"] = json::Value("do");
    wire["callingCode"] = json::Value("1");
    wire["currencyCode"] = json::Value("dop");
    wire["currencySymbol"] = json::Value("RD$");
    wire["fractionDigits"] = json::Value(2);
    // The colour is a 32-bit ARGB number: 0xFF is the alpha and 112233 the RGB part, which comes
    // out as "#112233". The cast is there because the literal has an unsigned type, while the wire
    // number is a signed 64-bit one.
    wire["accentColor"] = json::Value(static_cast<std::int64_t>(0xFF112233));
    return json::Value(std::move(wire));
}

// ---- the profile ---------------------------------------------------------------------------------

struct RefusedPush
{
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only characters GoogleTest accepts there: letters and digits, no spaces or dashes.
    const char* name;
    // Edits a fresh valid push in place; it may also replace the whole value, as the NotAnObject
    // row does.
    std::function<void(json::Value&)> change;
    // Compared in full, so a row also fails when the push is refused by a different rule than the
    // intended one.
    std::string message;
};

// Holds no state of its own; each row builds its push from scratch and cannot influence another.
class MobileSettingsValidation : public ::testing::TestWithParam<RefusedPush>
{
};

// Since the message must match exactly, the order of the checks inside from_wire is part of what
// is tested. Moving one check ahead of another can break rows that violate both.
TEST_P(MobileSettingsValidation, RefusesWithTheFirstFailingRule)
{
    json::Value value = push();
    GetParam().change(value);
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)MobileSettingsProfile::from_wire(value, PHONE); }), GetParam().message);
}

// Overwrites the member or adds it when the push lacks it, as with businessType. The value must
// still be an object at that point.
void set(json::Value& value, const char* key, json::Value member)
{
    value[key] = std::move(member);
}

// Keeps the order and the repeats of the items as given, which the rows about repeated and
// unsorted modules depend on.
json::Value modules(std::initializer_list<json::Value> items)
{
    return json::Value(json::Array(items));
}

// The size must not exceed that of PNG_SIGNATURE, because the end iterator is computed without a
// check. A PNG signature has 8 bytes, so 7 gives a logo one byte too short to hold it.
Bytes signature_prefix(std::size_t size)
{
    return Bytes(PNG_SIGNATURE.begin(), PNG_SIGNATURE.begin() + static_cast<std::ptrdiff_t>(size));
}

// Some rows pin the order of the rules. In CountryBeforeStoreName both the country "D1" and the
// numeric store name are invalid, and the country must be the one reported. "D O" is stopped by
// the length rule because it has three characters, while an empty country passes that rule and is
// refused as an invalid code. For numbers, true and 2.0 are not taken as integers, and a revision
// too large for 64 bits gets the same message as one above MAX_REVISION.
INSTANTIATE_TEST_SUITE_P(Pushes,
    MobileSettingsValidation,
    ::testing::Values(
        RefusedPush { "NotAnObject",
            [](json::Value& v) { v = json::Value::array(); },
            "Se esperaban los ajustes comerciales del móvil" },
        RefusedPush { "OtherType",
            [](json::Value& v) { set(v, "type", json::Value("ping")); },
            "Se esperaban los ajustes comerciales del móvil" },
        RefusedPush { "SchemaAsText",
            [](json::Value& v) { set(v, "schemaVersion", json::Value("1")); },
            "schemaVersion no es un número entero válido" },
        RefusedPush { "SchemaTwo",
            [](json::Value& v) { set(v, "schemaVersion", json::Value(2)); },
            "Versión de ajustes móviles no compatible" },
        RefusedPush {
            "RevisionZero", [](json::Value& v) { set(v, "revision", json::Value(0)); }, "Revisión de ajustes móviles inválida" },
        RefusedPush { "RevisionAboveTheCeiling",
            [](json::Value& v) { set(v, "revision", json::Value(persistence::MAX_REVISION + 1)); },
            "Revisión de ajustes móviles inválida" },
        RefusedPush { "RevisionAtInt64Max",
            [](json::Value& v) { set(v, "revision", json::Value(std::numeric_limits<std::int64_t>::max())); },
            "Revisión de ajustes móviles inválida" },
        RefusedPush { "RevisionBeyond64Bits",
            [](json::Value& v) { set(v, "revision", json::Value::integer_from_text("99999999999999999999")); },
            "Revisión de ajustes móviles inválida" },
        RefusedPush { "FractionDigitsTrue",
            [](json::Value& v) { set(v, "fractionDigits", json::Value(true)); },
            "fractionDigits no es un número entero válido" },
        RefusedPush { "FractionDigitsFloat",
            [](json::Value& v) { set(v, "fractionDigits", json::Value(2.0)); },
            "fractionDigits no es un número entero válido" },
        RefusedPush { "NoSource",
            [](json::Value& v) { v.as_object().erase("sourceDeviceId"); },
            "sourceDeviceId no es un UUID válido" },
        RefusedPush { "AnotherPhone",
            [](json::Value& v) { set(v, "sourceDeviceId", json::Value(OTHER_PHONE)); },
            "Los ajustes pertenecen a otro dispositivo móvil" },
        RefusedPush { "CountryOfThreeCharacters",
            [](json::Value& v) { set(v, "countryIso", json::Value("D O")); },
            "countryIso está vacío o excede el límite" },
        RefusedPush {
            "EmptyCountry", [](json::Value& v) { set(v, "countryIso", json::Value("")); }, "Código de país inválido" },
        RefusedPush { "CountryBeforeStoreName",
            [](json::Value& v) {
                set(v, "countryIso", json::Value("D1"));
                set(v, "storeName", json::Value(42));
            },
            "Código de país inválido" },
        RefusedPush {
            "CallingCodeWithPlus", [](json::Value& v) { set(v, "callingCode", json::Value("+1")); }, "Código telefónico inválido" },
        RefusedPush { "CurrencyCodeDigit",
            [](json::Value& v) { set(v, "currencyCode", json::Value("D0P")); },
            "Código de moneda inválido" },
        RefusedPush { "BlankCurrencySymbol",
            [](json::Value& v) { set(v, "currencySymbol", json::Value("   ")); },
            "currencySymbol está vacío o excede el límite" },
        RefusedPush { "FiveDecimals",
            [](json::Value& v) { set(v, "fractionDigits", json::Value(5)); },
            "Precisión de moneda inválida" },
        RefusedPush { "AccentBeyond32Bits",
            [](json::Value& v) { set(v, "accentColor", json::Value(std::int64_t { 4294967296 })); },
            "Color de acento inválido" },
        RefusedPush {
            "NullBusinessType", [](json::Value& v) { set(v, "businessType", json::Value()); }, "Tipo de negocio inválido" },
        RefusedPush {
            "UnknownBusinessType", [](json::Value& v) { set(v, "businessType", json::Value("shop")); }, "Tipo de negocio inválido" },
        RefusedPush { "ModuleTwice",
            [](json::Value& v) {
                set(v, "businessType", json::Value("hybrid"));
                set(v, "disabledModules", modules({ json::Value("status"), json::Value("STATUS") }));
            },
            "Módulos de negocio inválidos" },
        RefusedPush { "ModuleUnknown",
            [](json::Value& v) {
                set(v, "businessType", json::Value("hybrid"));
                set(v, "disabledModules", modules({ json::Value("kitchen") }));
            },
            "Módulos de negocio inválidos" },
        RefusedPush { "ModuleNumber",
            [](json::Value& v) {
                set(v, "businessType", json::Value("hybrid"));
                set(v, "disabledModules", modules({ json::Value(1) }));
            },
            "Módulos de negocio inválidos" },
        RefusedPush { "SeventeenModules",
            [](json::Value& v) {
                set(v, "businessType", json::Value("hybrid"));
                // Every entry is a module name that is accepted on its own, so it is the list as a
                // whole that gets refused and not an unknown name in it.
                json::Array many(17, json::Value("status"));
                set(v, "disabledModules", json::Value(std::move(many)));
            },
            "Módulos de negocio inválidos" },
        RefusedPush { "NullModules",
            [](json::Value& v) {
                set(v, "businessType", json::Value("hybrid"));
                set(v, "disabledModules", json::Value());
            },
            "Módulos de negocio inválidos" },
        RefusedPush { "LogoContentWithoutState",
            [](json::Value& v) { set(v, "logoSha256", json::Value(std::string(64, 'a'))); },
            "El logo no declaró un estado" },
        RefusedPush { "RemoveWithContent",
            [](json::Value& v) {
                set(v, "logoState", json::Value("remove"));
                set(v, "logoPng", json::Value());
            },
            "El estado del logo no admite contenido" },
        RefusedPush {
            "StateInOtherCase", [](json::Value& v) { set(v, "logoState", json::Value("Replace")); }, "Estado de logo inválido" },
        RefusedPush { "LogoTextTooLong",
            [](json::Value& v) {
                // Starts from a complete logo so that state and digest are well formed, then makes
                // the text one character longer than allowed. The digest no longer belongs to the
                // text, but the text is checked first.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoPng", json::Value(std::string(MAX_BRAND_LOGO_BASE64URL_CHARS + 1, 'A')));
            },
            "Contenido base64url del logo inválido" },
        RefusedPush { "LogoTextPadded",
            [](json::Value& v) {
                // The wire form carries no padding, so "=" is refused as an invalid character even
                // where ordinary base64 would allow it.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoPng", json::Value("AAAA=="));
            },
            "Contenido base64url del logo inválido" },
        RefusedPush { "LogoDigestUpperCase",
            [](json::Value& v) {
                // The length is right for a SHA-256 in hex, so only the upper case makes it
                // invalid; digests must be sent in lower case.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoSha256", json::Value(std::string(64, 'A')));
            },
            "SHA-256 del logo inválido" },
        RefusedPush { "LogoTextOfFiveCharacters",
            [](json::Value& v) {
                // Five characters leave one over after a group of four. That one carries 6 bits,
                // too few for a byte, so no valid text has this length. The alphabet and size
                // checks let it pass, and the decoder refuses it with its own message.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoPng", json::Value("AAAAA"));
            },
            "El valor base64url no es válido" },
        RefusedPush { "LogoTextNotCanonical",
            [](json::Value& v) {
                // "AB" stands for 12 bits, 000000 000001. The first 8 give the byte 0x00 and the
                // last 4, which are left over, are not zero. Encoding 0x00 again gives "AA", so
                // the text is not the one canonical spelling of its bytes.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoPng", json::Value("AB"));
            },
            "Contenido base64url del logo no canónico" },
        RefusedPush { "LogoShorterThanTheSignature",
            [](json::Value& v) { v = logo_fields(v, signature_prefix(7)); },
            "El logo supera el límite permitido" },
        RefusedPush { "LogoWithoutSignature",
            [](json::Value& v) { v = logo_fields(v, Bytes(8, 0x41)); },
            "El logo no tiene firma PNG" },
        RefusedPush { "LogoOfOtherDigest",
            [](json::Value& v) {
                // The digest is well formed and the picture is intact, so the comparison between
                // the two is the only check left to fail.
                v = logo_fields(v, png_of(2, 2));
                set(v, "logoSha256", json::Value(std::string(64, 'a')));
            },
            "El SHA-256 del logo no coincide" },
        RefusedPush { "StoreNameMissing",
            [](json::Value& v) { v.as_object().erase("storeName"); },
            "storeName no es texto válido" },
        RefusedPush { "StoreNameTooLong",
            [](json::Value& v) { set(v, "storeName", json::Value(std::string(121, 'x'))); },
            "storeName está vacío o excede el límite" }),
    [](const ::testing::TestParamInfo<RefusedPush>& row) { return std::string(row.param.name); });

// Changes one value object step by step and parses it again each time, so later parts still carry
// the edits made earlier, such as the trimmed store name and the unknown key.
TEST(MobileSettingsProfile, NormalisesWhatItAccepts)
{
    json::Value value = push();
    value["countryIso"] = json::Value(" do ");
    // Upper case without dashes is accepted as a spelling of PHONE, both when it is compared with
    // the expected device and when it is stored.
    value["sourceDeviceId"] = json::Value("AAAAAAAABBBB4CCC8DDDEEEEEEEEEEEE");
    // The trimmed name has 119 characters, but the four outer spaces make the raw text 123. A
    // plain name of 121 is refused, so this one passes only because trimming comes before the
    // length check.
    value["storeName"] = json::Value("  " + std::string(118, 'n') + "ñ  ");
    // Unlike the store name or the currency symbol, the phone may be empty.
    value["storePhone"] = json::Value("");
    // This is text and not a list, and is accepted only because the modules are not looked at
    // while businessType is absent.
    value["disabledModules"] = json::Value("ignored without a business type");
    value["unknownKey"] = json::Value(1);
    const MobileSettingsProfile profile = MobileSettingsProfile::from_wire(value, PHONE);
    EXPECT_EQ(profile.country_iso, "DO");
    EXPECT_EQ(profile.currency_code, "DOP");
    EXPECT_EQ(profile.source_device_id, PHONE);
    EXPECT_EQ(profile.store_name, std::string(118, 'n') + "ñ");
    EXPECT_FALSE(profile.business_type.has_value());
    EXPECT_TRUE(profile.disabled_modules.empty());
    EXPECT_FALSE(profile.logo_state.has_value());
    EXPECT_EQ(profile.accent_color(), "#112233");

    // The business type is trimmed and put in lower case before it is compared with the known
    // ones.
    value["businessType"] = json::Value(" Hybrid ");
    value["disabledModules"] = modules({ json::Value("status"), json::Value(" Repairs") });
    const MobileSettingsProfile hybrid = MobileSettingsProfile::from_wire(value, PHONE);
    EXPECT_EQ(hybrid.business_type, "hybrid");
    // The modules come out trimmed, in lower case and sorted: "status" was sent first, yet
    // "repairs" leads. Sorting keeps the order chosen by the phone from looking like a change of
    // content.
    EXPECT_EQ(hybrid.disabled_modules, (std::vector<std::string> { "repairs", "status" }));
    // "hybrid" and "general_commerce" each have a fixed accent that wins over the pushed 112233.
    // With "technical_workshop", or with no type at all, the pushed colour is used.
    EXPECT_EQ(hybrid.accent_color(), "#2B72C8");
    value["businessType"] = json::Value("general_commerce");
    value["disabledModules"] = json::Value::array();
    EXPECT_EQ(MobileSettingsProfile::from_wire(value, PHONE).accent_color(), "#1B8A70");
    value["businessType"] = json::Value("technical_workshop");
    EXPECT_EQ(MobileSettingsProfile::from_wire(value, PHONE).accent_color(), "#112233");

    // The order of the keys matters as well as their presence, because the vectors are compared
    // element by element. brand_logo_path is missing here since this push declares no logo state.
    const preferences::PreferenceValues values = hybrid.preference_values();
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : values) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> { "region_code",
            "calling_code",
            "currency_code",
            "currency_symbol",
            "currency_fraction_digits",
            "store_name",
            "store_phone",
            "store_address",
            "store_terms",
            "accent_color",
            "business_type",
            "business_type_configured",
            "business_disabled_modules" }));
}

// Only the first 8 bytes look like a PNG and the rest is filler, yet from_wire accepts it: parsing
// checks size, signature and digest but does not decode the picture. That happens later, in apply.
TEST(MobileSettingsProfile, LargestLogoIsDecoded)
{
    Bytes largest(MAX_BRAND_LOGO_BYTES, 0x5A);
    std::copy(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), largest.begin());
    const json::Value value = logo_fields(push(), largest);
    // Shows that the limit on the text and the limit on the bytes meet exactly: a logo of the
    // greatest allowed size encodes to the greatest allowed length. If one constant changes, the
    // other must follow.
    EXPECT_EQ(value.at("logoPng").as_string().size(), MAX_BRAND_LOGO_BASE64URL_CHARS);
    EXPECT_EQ(MobileSettingsProfile::from_wire(value, PHONE).logo_png->size(), MAX_BRAND_LOGO_BYTES);
}

// The fingerprint tells a repeated push from a different one under the same revision, so keys that
// parsing drops must not alter it, while another logo must.
TEST(MobileSettingsProfile, FingerprintCoversContentOnly)
{
    const json::Value base = logo_fields(push(), png_of(3, 3));
    json::Value extra = base;
    extra["comment"] = json::Value("not kept");
    const std::string fingerprint = MobileSettingsProfile::from_wire(base, PHONE).fingerprint();
    EXPECT_EQ(fingerprint.size(), 64U);
    EXPECT_EQ(MobileSettingsProfile::from_wire(extra, PHONE).fingerprint(), fingerprint);
    // Both pushes hold the same settings and differ only in the picture, 3 by 3 against 4 by 3
    // pixels.
    EXPECT_NE(MobileSettingsProfile::from_wire(logo_fields(push(), png_of(4, 3)), PHONE).fingerprint(), fingerprint);

    const MobileSettingsProfile profile = MobileSettingsProfile::from_wire(push(7), PHONE);
    // The answer to the phone carries just the type and the revision. Canonical JSON has sorted
    // keys and no spaces, which makes a comparison of the whole text possible.
    EXPECT_EQ(json::canonical(MobileSettingsApplyResult(std::string(MOBILE_SETTINGS_APPLIED), profile).to_wire()),
        R"({"revision":7,"type":"mobileSettingsApplied"})");
    // The constructor takes the result type as text and throws on one it does not know, so a
    // misspelt type cannot reach the phone.
    EXPECT_EQ(message_of<ValueError>([&] { (void)MobileSettingsApplyResult("mobileSettingsDone", profile); }),
        "Resultado de ajustes móviles inválido");
}

// ---- the applier ---------------------------------------------------------------------------------

/// A preference store whose file writes can be made to fail from the Nth update on.
class BreakingPreferences final : public preferences::PreferenceStore
{
public:
    using PreferenceStore::PreferenceStore;
    int fail_from_update = 0; // 0: never
    // Counts failed calls too, since it is raised before the check.
    int updates = 0;
    preferences::PreferenceValues update(
        const preferences::PreferenceValues& values, bool persist, bool notify_page) override
    {
        // Counting first makes fail_from_update the number of the first failing call: with 2, the
        // first update goes through and the second throws. The throw comes before the base class
        // is called, so a failed update changes nothing in the store.
        ++updates;
        if (fail_from_update != 0 && updates >= fail_from_update) {
            // 28 is ENOSPC on Linux, the error number that goes with this text.
            throw OSError("No space left on device", 28);
        }
        return PreferenceStore::update(values, persist, notify_page);
    }
};

// Every test gets its own data directory, database, preference store and applier. Tests that need
// a failure build a second applier over the same database, and mostly over the same preferences,
// then use this one to see what was left.
class MobileSettingsApplierTest : public ::testing::Test
{
protected:
    MobileSettingsApplierTest()
        : storage(dir.data.path() / "client_storage.json")
        , preferences(std::make_shared<preferences::PagePreferenceStore>(dir.data.path() / "settings.json", storage))
        , applier(preferences, dir.database->SessionLocal)
    {
        // The counter shows whether a push reaches the page callback. Capturing this is fine as
        // long as the store is not used after the fixture is gone; the extra appliers that share
        // it are locals of the test body and end earlier.
        preferences->set_page_callback(
            [this](const preferences::PreferenceValues&, const json::Object&) { ++page_told; });
    }

    // Opens a new session on each call, so a test sees what is stored in the database at that
    // moment. Returns the user with the lowest id, or null when the table is empty.
    std::shared_ptr<persistence::User> first_user()
    {
        persistence::Session session = dir.database->SessionLocal();
        return session.query<persistence::User>().order_by(persistence::asc(persistence::col("id"))).first();
    }
    // Returns the raw text and not parsed JSON, so that comparing two results also notices a file
    // rewritten in another layout.
    std::string state_text() const
    {
        return read_file(applier.state_path());
    }

    // The order of these members matters: storage needs the directory, preferences needs storage,
    // and applier needs preferences and the database. They are built from top to bottom and
    // destroyed in reverse, so the directory outlives everything that has files in it.
    testing::LinkDataDir dir;
    preferences::JsonFileClientStorage storage;
    std::shared_ptr<preferences::PagePreferenceStore> preferences;
    MobileSettingsApplier applier;
    int page_told = 0;
};

// Follows one push through everything it touches. Starting at revision 3 shows that a phone with
// no history does not have to begin at 1.
TEST_F(MobileSettingsApplierTest, FirstPushWritesLogoPreferencesStateAndUser)
{
    EXPECT_EQ(applier.state_path(), dir.data.path() / "LocalLink" / "mobile_settings_state.json");
    EXPECT_EQ(applier.logo_path(), dir.data.path() / "branding" / "brand_logo.png");
    // The branding directory is there before any push arrives, while the state file appears only
    // once one has been applied.
    EXPECT_TRUE(fs::is_directory(dir.data.path() / "branding"));
    EXPECT_FALSE(fs::exists(applier.state_path()));
    // With no user left, apply has to create one and not update an existing row, which is what the
    // checks on the user below rely on.
    dir.sql("DELETE FROM users");

    const Bytes logo = png_of(40, 20);
    json::Value value = logo_fields(push(3), logo);
    // This type brings its own accent, so the stored colour is "#1B8A70" and not the pushed
    // 112233.
    value["businessType"] = json::Value("general_commerce");
    value["disabledModules"] = modules({ json::Value("repairs") });
    const MobileSettingsApplyResult result = applier.apply(value, PHONE);

    EXPECT_EQ(result.result_type, MOBILE_SETTINGS_APPLIED);
    EXPECT_EQ(result.profile.revision, 3);
    EXPECT_EQ(result.changed_preferences,
        (std::vector<std::string> { // "DO", "1" and "DOP" are the defaults already
            "currency_symbol",
            "currency_fraction_digits",
            "store_name",
            "store_phone",
            "store_address",
            "store_terms",
            "accent_color",
            "business_type",
            "business_type_configured",
            "business_disabled_modules",
            "brand_logo_path" }));
    // apply does not notify the page by itself; the result lists the changed preferences, and
    // to_profile_update passes that list on.
    EXPECT_EQ(page_told, 0);
    EXPECT_EQ(preferences->get("store_name"), json::Value("Taller Central"));
    EXPECT_EQ(preferences->get("accent_color"), json::Value("#1B8A70"));
    EXPECT_EQ(preferences->get("brand_logo_path"), json::Value(applier.logo_path().string()));
    EXPECT_EQ(to_bytes(read_file(applier.logo_path())), logo); // a small upright logo is kept byte for byte

    const std::string fingerprint = result.profile.fingerprint();
    // Compares the exact text: keys sorted, two spaces of indent and no newline at the end. Each
    // phone has its own entry with the fingerprint and revision of its last applied push.
    EXPECT_EQ(state_text(),
        "{\n  \"activeSourceDeviceId\": \"" + PHONE + "\",\n  \"schemaVersion\": 1,\n  \"sources\": {\n    \"" + PHONE
            + "\": {\n      \"fingerprint\": \"" + fingerprint + "\",\n      \"revision\": 3\n    }\n  }\n}");

    const auto user = first_user();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->id, 1);
    EXPECT_EQ(user->username, "Administrador local");
    EXPECT_EQ(user->hashed_password, "");
    EXPECT_EQ(user->role, "admin");
    EXPECT_EQ(user->is_active, true);
    EXPECT_EQ(user->store_name, "Taller Central");
    EXPECT_EQ(user->store_phone, "809-555-0101");
    EXPECT_EQ(user->store_address, "Calle 8, Santiago");

    const MobileProfileUpdate update = to_profile_update(result);
    EXPECT_EQ(update.store_name, "Taller Central");
    EXPECT_EQ(update.changed_preferences, result.changed_preferences);
}

// Same revision and same fingerprint is a duplicate. An older revision, or the same one with other
// content, is stale. None of them may write anything.
TEST_F(MobileSettingsApplierTest, RepeatedOlderAndConflictingPushesChangeNothing)
{
    (void)applier.apply(logo_fields(push(5), png_of(8, 8)), PHONE);
    const std::string state = state_text();
    const std::string logo = read_file(applier.logo_path());
    // A change made locally after the push. If a repeated push were applied again, it would bring
    // back "Taller Central" and the loop below would notice.
    preferences->set("store_name", json::Value("Cambiado aquí"));

    struct Row
    {
        const char* name;
        json::Value value;
        std::string_view expected;
    };
    // Keeps revision 5 but has another name and no logo, so its fingerprint differs from the
    // recorded one.
    json::Value other_content = push(5);
    other_content["storeName"] = json::Value("Otro");
    const std::vector<Row> rows = { { "SameAgain", logo_fields(push(5), png_of(8, 8)), MOBILE_SETTINGS_DUPLICATE },
        { "SameRevisionOtherContent", other_content, MOBILE_SETTINGS_STALE },
        { "OlderRevision", logo_fields(push(4), png_of(8, 8)), MOBILE_SETTINGS_STALE } };
    for (const Row& row : rows) {
        const MobileSettingsApplyResult result = applier.apply(row.value, PHONE);
        EXPECT_EQ(result.result_type, row.expected) << row.name;
        EXPECT_TRUE(result.changed_preferences.empty()) << row.name;
        EXPECT_EQ(state_text(), state) << row.name;
        EXPECT_EQ(read_file(applier.logo_path()), logo) << row.name;
        EXPECT_EQ(preferences->get("store_name"), json::Value("Cambiado aquí")) << row.name;
    }
}

// A refused number must stop the push before any write, so state and preferences are compared with
// their values from before.
TEST_F(MobileSettingsApplierTest, AFractionWhereAWholeNumberBelongsIsRefusedAndChangesNothing)
{
    (void)applier.apply(push(5), PHONE);
    const std::string state = state_text();
    const json::Value store_name = preferences->get("store_name");
    const json::Value digits = preferences->get("currency_fraction_digits");
    struct Row
    {
        const char* field;
        double value;
    };
    // Each fraction would turn into an acceptable value if it were cut off: 6.5 to 6, newer than
    // the stored 5; 2.5 to 2 decimals; 1.5 to schema 1. Only a strict type check refuses them.
    for (const Row& row : { Row { "revision", 6.5 }, Row { "fractionDigits", 2.5 }, Row { "schemaVersion", 1.5 } }) {
        json::Value newer = push(6);
        newer["storeName"] = json::Value("Otro nombre");
        newer[row.field] = json::Value(row.value);
        EXPECT_EQ(message_of<ValueError>([&] { (void)applier.apply(newer, PHONE); }),
            std::string(row.field) + " no es un número entero válido");
        EXPECT_EQ(state_text(), state) << row.field;
        EXPECT_EQ(preferences->get("store_name"), store_name) << row.field;
        EXPECT_EQ(preferences->get("currency_fraction_digits"), digits) << row.field;
    }
}

TEST_F(MobileSettingsApplierTest, NewerPushWithTheSameValuesIsStillRecorded)
{
    (void)applier.apply(push(1), PHONE);
    // Alters the user row behind the applier's back. The second push changes no preference, yet it
    // must still record revision 2 and write the user again, so neither step may be skipped when
    // changed_preferences is empty.
    dir.sql("UPDATE users SET store_name = 'otro'");
    const MobileSettingsApplyResult result = applier.apply(push(2), PHONE);
    EXPECT_EQ(result.result_type, MOBILE_SETTINGS_APPLIED);
    EXPECT_TRUE(result.changed_preferences.empty());
    EXPECT_NE(state_text().find("\"revision\": 2"), std::string::npos);
    EXPECT_EQ(first_user()->store_name, "Taller Central");
}

// Revisions in the state file are read leniently, unlike those on the wire. What cannot be read as
// a number counts as no earlier revision, so a damaged entry does not lock a phone out.
TEST_F(MobileSettingsApplierTest, StoredRevisionsAreReadLoosely)
{
    struct Row
    {
        const char* name;
        json::Value entry;
        std::int64_t pushed;
        std::string_view expected;
    };
    // "x" can never equal a real fingerprint of 64 characters, so no row can end as a duplicate.
    const auto entry = [](json::Value revision) {
        json::Object object;
        object["fingerprint"] = json::Value("x");
        object["revision"] = std::move(revision);
        return json::Value(std::move(object));
    };
    // " 7 " is read as 7, which makes revision 6 stale. 7.9 is cut to 7: a push of 7 has the same
    // revision but another fingerprint and is stale, while 8 is newer and applies.
    const std::vector<Row> rows = {
        { "Missing", json::Value(json::Object { { "fingerprint", json::Value("x") } }), 1, MOBILE_SETTINGS_APPLIED },
        { "Null", entry(json::Value()), 1, MOBILE_SETTINGS_APPLIED },
        { "List", entry(json::Value::array()), 1, MOBILE_SETTINGS_APPLIED },
        { "Letters", entry(json::Value("siete")), 1, MOBILE_SETTINGS_APPLIED },
        { "Text", entry(json::Value(" 7 ")), 6, MOBILE_SETTINGS_STALE },
        { "Fraction", entry(json::Value(7.9)), 7, MOBILE_SETTINGS_STALE }, // same revision, other fingerprint
        { "FractionBelow", entry(json::Value(7.9)), 8, MOBILE_SETTINGS_APPLIED },
        { "NotAnObject", json::Value(12), 1, MOBILE_SETTINGS_APPLIED },
    };
    for (const Row& row : rows) {
        json::Object sources;
        sources[PHONE] = row.entry;
        // Replaces the whole file for each row, so the revision recorded by the row before has no
        // effect. The file has no activeSourceDeviceId, which is accepted.
        atomic_write(applier.state_path(),
            json::canonical(json::Value(
                json::Object { { "schemaVersion", json::Value(1) }, { "sources", json::Value(std::move(sources)) } })));
        EXPECT_EQ(applier.apply(push(row.pushed), PHONE).result_type, row.expected) << row.name;
    }
}

TEST_F(MobileSettingsApplierTest, UnreadableStateCountsAsEmpty)
{
    // In turn: an unsupported schema version, valid JSON that is not an object, text that is not
    // JSON, and a key with the byte 0xFF, which can never occur in valid UTF-8.
    for (const std::string& content : { std::string(R"({"schemaVersion": 2, "sources": {}})"),
             std::string("[1, 2]"),
             std::string("not json"),
             std::string("{\"schemaVersion\": 1, \"sources\": {\"\xff\": 1}}") }) {
        atomic_write(applier.state_path(), content);
        EXPECT_EQ(applier.apply(push(1), PHONE).result_type, MOBILE_SETTINGS_APPLIED) << content;
        // The file is rewritten with just the phone that pushed; nothing of the unreadable content
        // is carried over.
        EXPECT_EQ(json::parse(state_text()).at("sources").size(), 1U) << content;
    }
    // A temporary file left by an earlier failed write is simply reused.
    atomic_write(fs::path(applier.state_path().string() + ".tmp"), "garbage left behind");
    EXPECT_EQ(applier.apply(push(2), PHONE).result_type, MOBILE_SETTINGS_APPLIED);
    EXPECT_FALSE(fs::exists(applier.state_path().string() + ".tmp"));
}

// Revisions are compared per phone: revision 1 from the second phone applies although the first
// one is already at 9. The entry of the first stays, and activeSourceDeviceId moves to the phone
// applied last.
TEST_F(MobileSettingsApplierTest, EachPhoneHasItsOwnRevisions)
{
    (void)applier.apply(push(9), PHONE);
    json::Value second = push(1);
    // Must match the device passed to apply, otherwise the push is refused as belonging to another
    // phone.
    second["sourceDeviceId"] = json::Value(OTHER_PHONE);
    EXPECT_EQ(applier.apply(second, OTHER_PHONE).result_type, MOBILE_SETTINGS_APPLIED);
    const json::Value state = json::parse(state_text());
    EXPECT_EQ(state.at("sources").size(), 2U);
    EXPECT_EQ(state.at("activeSourceDeviceId"), json::Value(OTHER_PHONE));
}

TEST_F(MobileSettingsApplierTest, LogoStatesReplaceRemoveAndKeep)
{
    (void)applier.apply(logo_fields(push(1), png_of(5, 5)), PHONE);
    const std::string logo = read_file(applier.logo_path());
    json::Value keep = push(2);
    // Differs from leaving the logo fields out only on the wire; the file and its preference stay
    // as they were.
    keep["logoState"] = json::Value("unchanged");
    (void)applier.apply(keep, PHONE);
    EXPECT_EQ(read_file(applier.logo_path()), logo);
    EXPECT_EQ(preferences->get("brand_logo_path"), json::Value(applier.logo_path().string()));

    json::Value remove = push(3);
    remove["logoState"] = json::Value("remove");
    const MobileSettingsApplyResult removed = applier.apply(remove, PHONE);
    EXPECT_FALSE(fs::exists(applier.logo_path()));
    EXPECT_EQ(preferences->get("brand_logo_path"), json::Value(""));
    // The logo path comes after the other changed preferences, and removing the logo counts as a
    // change to it.
    EXPECT_EQ(removed.changed_preferences.back(), "brand_logo_path");
    remove["revision"] = json::Value(4); // no file to remove: still applied
    EXPECT_EQ(applier.apply(remove, PHONE).result_type, MOBILE_SETTINGS_APPLIED);
}

TEST_F(MobileSettingsApplierTest, LargeOrTurnedLogoIsNormalisedAndADamagedOneRefused)
{
    (void)applier.apply(logo_fields(push(1), png_of(2048, 1000)), PHONE);
    // The longer side is brought down to the limit and the proportions are kept: 2048 by 1000 is
    // halved, which gives the height of 500.
    const QImage stored = imaging::decode(read_file(applier.logo_path()));
    EXPECT_EQ(stored.width(), MAX_BRAND_LOGO_SIDE);
    EXPECT_EQ(stored.height(), 500);

    Bytes damaged = png_of(30, 30);
    // The cut takes the closing IEND chunk of 12 bytes and 8 bytes before it. logo_fields computes
    // the digest after the cut, so signature and digest pass in from_wire and the push is refused
    // only when apply decodes the picture, before anything is written.
    damaged.resize(damaged.size() - 20); // the signature survives, the picture does not
    const std::string before_state = state_text();
    EXPECT_EQ(message_of<ValueError>([&] { (void)applier.apply(logo_fields(push(2), damaged), PHONE); }),
        "El logo no es una imagen PNG válida");
    EXPECT_EQ(state_text(), before_state);
    EXPECT_EQ(imaging::decode(read_file(applier.logo_path())).width(), MAX_BRAND_LOGO_SIDE);
}

// The user is written after the logo, the preferences and the state, so a failure there means that
// all three have to be put back.
TEST_F(MobileSettingsApplierTest, FailedUserWriteRollsEverythingBack)
{
    (void)applier.apply(logo_fields(push(1), png_of(6, 6)), PHONE);
    const std::string logo = read_file(applier.logo_path());
    const json::Object before = preferences->snapshot();
    json::Value with_active = json::parse(state_text());

    // Shares preferences and data directory with the fixture's applier; only the step that writes
    // the user is replaced, by one that throws.
    MobileSettingsApplier failing(preferences, dir.database->SessionLocal, {}, {}, [](const MobileSettingsProfile&) {
        throw DatabaseError("database is locked");
    });
    // Another size and colour, so a logo file that was not restored would differ from the saved
    // bytes.
    json::Value value = logo_fields(push(2), png_of(7, 7, qRgb(1, 2, 3)));
    value["storeName"] = json::Value("Nuevo nombre");
    EXPECT_EQ(message_of<DatabaseError>([&] { (void)failing.apply(value, PHONE); }), "database is locked");
    EXPECT_EQ(preferences->snapshot(), before);
    // Neither the update nor its reversal reaches the page callback.
    EXPECT_EQ(page_told, 0);
    EXPECT_EQ(read_file(applier.logo_path()), logo);
    const json::Value restored = json::parse(state_text());
    // The restored state keeps the recorded revisions but not activeSourceDeviceId, so the test
    // compares "sources" and not the whole text.
    EXPECT_EQ(restored.at("sources"), with_active.at("sources"));
    EXPECT_FALSE(restored.contains("activeSourceDeviceId"));

    // With nothing before it, the rollback removes what the push wrote.
    fs::remove(applier.state_path());
    // With the state and logo files gone there is no earlier content to restore, so undoing the
    // push means deleting what it wrote.
    fs::remove(applier.logo_path());
    EXPECT_THROW((void)failing.apply(value, PHONE), DatabaseError);
    EXPECT_FALSE(fs::exists(applier.state_path()));
    EXPECT_FALSE(fs::exists(applier.logo_path()));
    // The push was never recorded: the same push applies once the database accepts it.
    EXPECT_EQ(applier.apply(value, PHONE).result_type, MOBILE_SETTINGS_APPLIED);
}

/// While it lives, no file of this process may grow past `bytes`: writes beyond fail with EFBIG as they
/// would on a full disk (the signal that would end the process meanwhile is ignored).
class FileSizeLimit
{
public:
    // The signal is ignored in the initialiser, before the limit drops, because the default action
    // of SIGXFSZ ends the process. The checks use EXPECT since ASSERT returns from the function
    // and cannot be used in a constructor.
    explicit FileSizeLimit(rlim_t bytes)
        : m_previous_handler(std::signal(SIGXFSZ, SIG_IGN))
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_previous), 0);
        // Copies the old limits and lowers only the soft one. The hard limit stays, so the
        // destructor can raise the soft one again without special rights.
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    // Undoes the steps in reverse: the old limit returns first, and only then can the signal have
    // its former effect again.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    // The limit belongs to the whole process, so a copy would restore it a second time, perhaps
    // while another object still needs it lowered.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // What std::signal returned, kept so that the handler in place before this object is put back.
    void (*m_previous_handler)(int);
    rlimit m_previous {};
};

TEST_F(MobileSettingsApplierTest, APushFailingOnAFullDiskKeepsTheStateSoOlderPushesStayStale)
{
    json::Value current = push(5);
    current["storeName"] = json::Value("Tienda v5");
    ASSERT_EQ(applier.apply(current, PHONE).result_type, MOBILE_SETTINGS_APPLIED);
    const std::string state = state_text();

    json::Value newer = push(6);
    newer["storeName"] = json::Value("Tienda v6");
    {
        // 16 bytes is less than any of the JSON files written here needs. The inner block ends the
        // limit before the checks, so the later pushes can write again.
        const FileSizeLimit full(16);
        EXPECT_THROW((void)applier.apply(newer, PHONE), OSError);
    }
    // The failed push, and its failed rollback, left the previous file as it was.
    EXPECT_EQ(state_text(), state);
    EXPECT_EQ(preferences->get("store_name"), json::Value("Tienda v5"));

    json::Value older = push(3);
    older["storeName"] = json::Value("Tienda vieja v3");
    // This is what the kept state is for. If the failure had lost revision 5, revision 3 would
    // look like a first push and bring back the old name.
    EXPECT_EQ(applier.apply(older, PHONE).result_type, MOBILE_SETTINGS_STALE);
    EXPECT_EQ(preferences->get("store_name"), json::Value("Tienda v5"));
    // With room again, the newer push applies.
    EXPECT_EQ(applier.apply(newer, PHONE).result_type, MOBILE_SETTINGS_APPLIED);
    EXPECT_EQ(preferences->get("store_name"), json::Value("Tienda v6"));
}

TEST_F(MobileSettingsApplierTest, RollbackThatFailsStillLeavesThePushUnrecorded)
{
    // Has a settings file of its own, so the failures injected here do not touch the fixture's
    // preferences. Its update counter is still at 0 when the push below starts.
    auto breaking = std::make_shared<BreakingPreferences>(dir.data.path() / "other-settings.json");
    MobileSettingsApplier fragile(breaking, dir.database->SessionLocal, {}, {}, [](const MobileSettingsProfile&) {
        throw DatabaseError("database is locked");
    });
    (void)applier.apply(push(1), PHONE);
    breaking->fail_from_update = 2; // the push's own update works, the restoring one fails
    // The caller sees the error of the failed restore and not the "database is locked" that
    // started the rollback.
    EXPECT_EQ(message_of<OSError>([&] { (void)fragile.apply(push(2), PHONE); }), "No space left on device");
    // The state goes back to revision 1 even though restoring the preferences failed, so the phone
    // can send revision 2 again and have it applied.
    EXPECT_EQ(json::parse(state_text()).at("sources").at(PHONE).at("revision"), json::Value(1));
}

TEST_F(MobileSettingsApplierTest, AFailedRollbackOfTheStateKeepsTheFileSoOlderPushesStayStale)
{
    json::Value current = push(5);
    current["storeName"] = json::Value("Tienda v5");
    ASSERT_EQ(applier.apply(current, PHONE).result_type, MOBILE_SETTINGS_APPLIED);

    // The push's own state is written; then the user's write fails with the disk full, so the state
    // cannot be put back either.
    std::optional<FileSizeLimit> full;
    // Captures the optional by reference, so the limit outlives the callback and is still in force
    // while the rollback runs.
    MobileSettingsApplier failing(
        preferences, dir.database->SessionLocal, {}, {}, [&full](const MobileSettingsProfile&) {
            // Starting the limit here, and not before apply, lets the state of revision 7 be
            // written first. emplace builds the object in place, which is needed because it cannot
            // be copied.
            full.emplace(16);
            throw DatabaseError("database or disk is full");
        });
    json::Value newer = push(7);
    newer["storeName"] = json::Value("Tienda v7");
    // Leaves open whether the error of the user write or that of the failed rollback comes out;
    // what matters is the file afterwards.
    EXPECT_ANY_THROW((void)failing.apply(newer, PHONE));
    // Lifts the limit before the next push, which must be judged stale by its revision and not
    // fail for lack of space.
    full.reset();

    ASSERT_TRUE(fs::is_regular_file(applier.state_path()));
    json::Value older = push(3);
    older["storeName"] = json::Value("Tienda vieja v3");
    // Holds whether the file still has revision 7 or is back at 5, since 3 is older than both. For
    // the same reason the last check only rules out the old name and does not choose between v5
    // and v7.
    EXPECT_EQ(applier.apply(older, PHONE).result_type, MOBILE_SETTINGS_STALE);
    EXPECT_NE(preferences->get("store_name"), json::Value("Tienda vieja v3"));
}
} // namespace
} // namespace qor::local_link
