#include "core/business/profile.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/preferences/business_profile.hpp"
#include "core/support/json.hpp"

namespace qor::business {
namespace {

using json::Value;
using preferences::normalize_business_type;
using preferences::normalize_disabled_modules;

Value prefs(std::initializer_list<json::Object::value_type> members)
{
    return Value(json::Object(members));
}

Value list(std::initializer_list<Value> items)
{
    return Value(json::Array(items));
}

struct VisibilityCase
{
    friend void PrintTo(const VisibilityCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    Value preferences;
    const char* module;
    bool visible;
};

class ModuleVisible : public ::testing::TestWithParam<VisibilityCase>
{
};

TEST_P(ModuleVisible, FollowsTypeAndDisabledList)
{
    const auto& row = GetParam();
    EXPECT_EQ(module_visible(row.preferences, row.module), row.visible);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Profiles, ModuleVisible, ::testing::Values(
    VisibilityCase{"EmptyMapping", prefs({}), "repairs", true},
    VisibilityCase{"NullMapping", Value(nullptr), "repairs", true},
    VisibilityCase{"NotAMapping", list({Value("general_commerce")}), "repairs", true},
    VisibilityCase{"CommerceHidesRepairsTrimmed", prefs({{"business_type", Value("general_commerce")}}), " Repairs ", false},
    VisibilityCase{"CommerceHidesReception", prefs({{"business_type", Value("general_commerce")}}), "reception", false},
    VisibilityCase{"CommerceHidesStatus", prefs({{"business_type", Value("general_commerce")}}), "status", false},
    VisibilityCase{"CommerceHidesVistrel", prefs({{"business_type", Value("general_commerce")}}), "vistrel", false},
    VisibilityCase{"CommerceHidesWarranties", prefs({{"business_type", Value(" GENERAL_COMMERCE ")}}), "warranties", false},
    VisibilityCase{"CommerceKeepsStock", prefs({{"business_type", Value("general_commerce")}}), "stock", true},
    VisibilityCase{"WorkshopShowsRepairs", prefs({{"business_type", Value("technical_workshop")}}), "repairs", true},
    VisibilityCase{"WorkshopShowsStock", prefs({{"business_type", Value("technical_workshop")}}), "stock", true},
    VisibilityCase{"WorkshopDisabledVistrel", prefs({{"business_type", Value("technical_workshop")},
                                                      {"business_disabled_modules", list({Value("Vistrel")})}}), "vistrel", false},
    VisibilityCase{"HybridShowsRepairs", prefs({{"business_type", Value("hybrid")}}), "repairs", true},
    VisibilityCase{"HybridDisabledRepairs", prefs({{"business_type", Value("hybrid")},
                                                    {"business_disabled_modules", list({Value("repairs")})}}), "repairs", false},
    VisibilityCase{"HybridDisabledOtherModule", prefs({{"business_type", Value("hybrid")},
                                                        {"business_disabled_modules", list({Value("status")})}}), "repairs", true},
    VisibilityCase{"OnlyTechnicalCanBeDisabled", prefs({{"business_disabled_modules", list({Value("stock")})}}), "stock", true},
    VisibilityCase{"DisabledNotAList", prefs({{"business_disabled_modules", Value("repairs")}}), "repairs", true},
    VisibilityCase{"UnknownTypeIsHybrid", prefs({{"business_type", Value("bogus")}}), "vistrel", true},
    VisibilityCase{"NullTypeIsHybrid", prefs({{"business_type", Value(nullptr)}}), "warranties", true}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST(BusinessType, NormalisesToOneOfThree)
{
    const std::vector<std::pair<Value, std::string>> rows {
        { Value(" Hybrid "), "hybrid" },
        { Value("shop"), "hybrid" },
        { Value("TECHNICAL_WORKSHOP"), "technical_workshop" },
        { Value("general_commerce"), "general_commerce" },
        { Value(nullptr), "hybrid" },
        { Value(false), "hybrid" },
        { Value(0), "hybrid" },
        { Value(""), "hybrid" },
        { list({ Value("general_commerce") }), "hybrid" },
    };
    for (const auto& [value, expected] : rows) {
        EXPECT_EQ(normalize_business_type(value), expected) << json::canonical(value);
        EXPECT_EQ(is_commerce(value), expected == "general_commerce") << json::canonical(value);
    }
}

TEST(DisabledModules, KeepDistinctTechnicalNamesSorted)
{
    EXPECT_EQ(normalize_disabled_modules(list(
                  { Value("Status"), Value("repairs"), Value(" status "), Value("stock"), Value(7), Value(nullptr) })),
        (std::vector<std::string> { "repairs", "status" }));
    EXPECT_EQ(normalize_disabled_modules(list({ Value("warranties"), Value("reception"), Value("vistrel") })),
        (std::vector<std::string> { "reception", "vistrel", "warranties" }));
    EXPECT_TRUE(normalize_disabled_modules(Value("repairs")).empty());
    EXPECT_TRUE(normalize_disabled_modules(Value(nullptr)).empty());
    EXPECT_TRUE(normalize_disabled_modules(json::Value::object()).empty());
}

TEST(ProfileTitle, SpanishTitleOfTheNormalisedType)
{
    EXPECT_EQ(profile_title(Value("general_commerce")), "Comercio");
    EXPECT_EQ(profile_title(Value(" Technical_Workshop")), "Taller técnico");
    EXPECT_EQ(profile_title(Value("hybrid")), "Taller y comercio");
    EXPECT_EQ(profile_title(Value(nullptr)), "Taller y comercio");
    EXPECT_EQ(profile_title(Value("bogus")), "Taller y comercio");
}

} // namespace
} // namespace qor::business
