#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/support/text_index.hpp"

namespace qor {
namespace {

using namespace std::string_view_literals;

TEST(TextIndex, NumbersEachDistinctTextOnceInTheOrderFirstAdded)
{
    TextIndex index;
    // Texts that differ only in length, in a trailing zero byte or in one byte share a hash prefix or a record.
    const std::vector<std::string_view> texts { "a"sv, ""sv, "ab"sv, "a\0"sv, "b"sv, "ba"sv };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool added = false;
        EXPECT_EQ(index.add(texts[i], &added), i);
        EXPECT_TRUE(added) << i;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool added = true;
        EXPECT_EQ(index.add(texts[i], &added), i);
        EXPECT_FALSE(added) << i;
        EXPECT_EQ(index.find(texts[i]), i);
        EXPECT_EQ(index.text(static_cast<std::uint32_t>(i)), texts[i]);
    }
    EXPECT_EQ(index.size(), texts.size());
    EXPECT_EQ(index.find("abc"), TextIndex::npos);
    EXPECT_EQ(index.find("\0"sv), TextIndex::npos);
}

TEST(TextIndex, KeepsEveryTextAcrossItsGrowth)
{
    // Far more texts than it was sized for: the table grows many times over.
    TextIndex index(4);
    constexpr std::uint32_t COUNT = 100'000;
    const auto id = [](std::uint32_t i) { return "00000000-0000-4000-8000-" + std::to_string(1'000'000'000'000 + i); };
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        ASSERT_EQ(index.add(id(i)), i);
    }
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        ASSERT_EQ(index.find(id(i)), i);
        ASSERT_EQ(index.text(i), id(i));
    }
    EXPECT_EQ(index.find(id(COUNT)), TextIndex::npos);
    EXPECT_EQ(index.size(), COUNT);
}

} // namespace
} // namespace qor
