#include "core/support/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace qor::uuid {
namespace {

TEST(Uuid, RandomVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string value = uuid4();
        ASSERT_EQ(value.size(), 36U);
        EXPECT_EQ(value[14], '4');
        EXPECT_NE(std::string("89ab").find(value[19]), std::string::npos);
        EXPECT_EQ(normalize(value), value);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 200U);
}

TEST(Uuid, TimeOrderedVersionSevenOnlyIncreases)
{
    // Far more ids than one millisecond's counter holds, so that a burst runs past it and the time moves on.
    const auto now_ms = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const std::uint64_t before = now_ms();
    std::string previous;
    for (int i = 0; i < 50000; ++i) {
        const std::string value = uuid7();
        ASSERT_EQ(normalize(value), value) << value;
        ASSERT_EQ(value[14], '7') << value;
        ASSERT_NE(std::string("89ab").find(value[19]), std::string::npos) << value;
        ASSERT_LT(previous, value) << i;
        previous = value;
    }
    const std::uint64_t stamped = std::stoull(previous.substr(0, 8) + previous.substr(9, 4), nullptr, 16);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, now_ms() + 50000 / 0x800 + 1);
    EXPECT_EQ(version(previous), 7);
}

TEST(Uuid, AForkedChildNeverDrawsTheIdsItsParentWillDraw)
{
    // Random bytes are drawn a block at a time: a child must not go on with the parent's block.
    (void)uuid4();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = uuid4();
        const bool written = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::array<char, 36> read_back {};
    const ssize_t got = ::read(pipe_ends[0], read_back.data(), read_back.size());
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 36);
    const std::string in_child(read_back.data(), read_back.size());
    EXPECT_NE(in_child, uuid4());
}

TEST(Uuid, NameBasedKnownAnswers)
{
    // Reference values of the RFC 4122 name-based algorithms for the DNS name-space.
    EXPECT_EQ(uuid3(NAMESPACE_DNS, "python.org"), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
    EXPECT_EQ(uuid5(NAMESPACE_DNS, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_THROW((void)uuid5("not-a-uuid", "x"), ValueError);
}

TEST(Uuid, NormalisesAcceptedForms)
{
    const std::string canonical = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    for (const char* form : { "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
             "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
             "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e",
             "6fa459eaee8a3ca4894edb77e160355e",
             // Hyphens anywhere are dropped, as the phone's runtime does: 36 characters need not be 8-4-4-4-12.
             "6fa459eae-e8a-3ca4-894e-db77e160355e" }) {
        EXPECT_EQ(normalize(form), canonical) << form;
    }
    for (const char* bad : { "", "6fa459ea-ee8a-3ca4-894e-db77e160355", "6fa459ea-ee8a-3ca4-894e-db77e160355g" }) {
        EXPECT_FALSE(is_uuid(bad)) << bad;
    }
    EXPECT_EQ(version(canonical), 3);
}

TEST(Uuid, OnlyTheCanonicalFormIsFormatted)
{
    EXPECT_TRUE(is_formatted("6fa459ea-ee8a-3ca4-894e-db77e160355e"));
    EXPECT_TRUE(is_formatted("00000000-0000-0000-0000-000000000000"));
    using namespace std::string_literals;
    for (const std::string& form : { "6FA459EA-EE8A-3CA4-894E-DB77E160355E"s,
             "6fa459eae-e8a-3ca4-894e-db77e160355e"s,
             "6fa459ea-ee8a-3ca4-894e-db77e160355"s,
             "6fa459ea-ee8a-3ca4-894e-db77e160355ee"s,
             "6fa459ea-ee8a-3ca4-894e-db77e160355g"s,
             "6fa459ea-ee8a-3ca4-894e-db77e160355-"s,
             "6fa459ea-ee8a-3ca4-894e-db77e16035\xc3\xa9"s,
             "6fa459ea-ee8a-3ca4-894e-db77e160355\0"s,
             "{6fa459ea-ee8a-3ca4-894e-db77e16035}"s }) {
        EXPECT_FALSE(is_formatted(form)) << form;
    }
}

TEST(Uuid, EveryByteAtEveryPlaceIsJudgedByThatPlaceAlone)
{
    // Any byte at one place, next to a character at an edge of the ranges at the place before or after:
    // no neighbour can hide a wrong byte, nor a wrong byte make its neighbour look right.
    const std::string base = "0123abcd-ef45-6789-abcd-ef0123456789";
    const auto right_at = [](std::size_t place, int byte) {
        const bool hyphen_place = place == 8 || place == 13 || place == 18 || place == 23;
        return hyphen_place ? byte == '-' : (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
    };
    const std::array<int, 16> edges = {
        ',', '-', '.', '/', '0', '9', ':', '`', 'a', 'f', 'g', 'F', 0x7F, 0x80, 0xB0, 0xFF
    };
    for (std::size_t place = 0; place < base.size(); ++place) {
        for (int byte = 0; byte < 256; ++byte) {
            std::string text = base;
            text[place] = static_cast<char>(byte);
            ASSERT_EQ(is_formatted(text), right_at(place, byte)) << "place " << place << " byte " << byte;
            for (const std::size_t neighbour : { place - 1, place + 1 }) {
                if (neighbour >= base.size()) {
                    continue;
                }
                for (const int edge : edges) {
                    std::string pair = text;
                    pair[neighbour] = static_cast<char>(edge);
                    ASSERT_EQ(is_formatted(pair), right_at(place, byte) && right_at(neighbour, edge))
                        << "place " << place << " byte " << byte << " next to " << edge;
                }
            }
        }
    }
}

} // namespace
} // namespace qor::uuid
