#include "core/support/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/core_dump_probe.hpp"

namespace qor {
namespace {

using testing::left_out_of_core_dumps;

TEST(SecretBytes, BuffersAreLeftOutOfCoreDumpsAcrossCopiesAndGrowth)
{
    SecretBytes key(32, 0x5A);
    EXPECT_TRUE(left_out_of_core_dumps(key.data()));

    SecretBytes copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_TRUE(left_out_of_core_dumps(copy.data()));

    // Growing moves the bytes to a new buffer of the same kind; the old one is wiped and given back.
    for (int i = 0; i < 10000; ++i) {
        key.push_back(static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(key.size(), 10032U);
    EXPECT_EQ(key[31], 0x5A);
    EXPECT_TRUE(left_out_of_core_dumps(key.data()));
    EXPECT_TRUE(left_out_of_core_dumps(key.data() + key.size() - 1));

    // An ordinary heap buffer is not so marked: the probe tells the two apart.
    const std::string plain(64, 'x');
    EXPECT_FALSE(left_out_of_core_dumps(plain.data()));
}

} // namespace
} // namespace qor
