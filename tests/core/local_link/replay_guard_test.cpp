#include "core/local_link/replay_guard.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace qor::local_link {
namespace {

const Bytes NONCE(16, 0x42);
const std::string PHONE_A = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string PHONE_B = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";

Bytes nonce_number(std::size_t value)
{
    Bytes nonce(16, 0);
    nonce[0] = static_cast<std::uint8_t>(value & 0xFF);
    nonce[1] = static_cast<std::uint8_t>(value >> 8);
    return nonce;
}

bool accepted(NonceReplayGuard& guard, const std::string& phone, const Bytes& nonce, std::int64_t now)
{
    try {
        guard.accept(phone, nonce, now);
        return true;
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "La solicitud de reconexión ya fue utilizada");
        return false;
    }
}

TEST(NonceReplayGuard, RefusesAPairUntilItsWindowHasPassed)
{
    NonceReplayGuard guard(600);
    EXPECT_TRUE(accepted(guard, PHONE_A, NONCE, 1000));
    EXPECT_FALSE(accepted(guard, PHONE_A, NONCE, 1500)); // a refusal does not refresh the entry
    EXPECT_FALSE(accepted(guard, PHONE_A, NONCE, 1600));
    EXPECT_TRUE(accepted(guard, PHONE_A, NONCE, 1601));
    EXPECT_FALSE(accepted(guard, PHONE_A, NONCE, 2201)); // recorded again at 1601
}

TEST(NonceReplayGuard, TheSameNonceFromTwoPhonesPassesTwice)
{
    NonceReplayGuard guard;
    EXPECT_TRUE(accepted(guard, PHONE_A, NONCE, 1000));
    EXPECT_TRUE(accepted(guard, PHONE_B, NONCE, 1000));
}

TEST(NonceReplayGuard, KeepsTheNewestPairsWithinItsCapacity)
{
    NonceReplayGuard guard(600, 2048);
    for (std::size_t i = 0; i < 2049; ++i) {
        ASSERT_TRUE(accepted(guard, PHONE_A, nonce_number(i), 1000));
    }
    EXPECT_EQ(guard.size(), 2048U);
    EXPECT_FALSE(accepted(guard, PHONE_A, nonce_number(2048), 1000));
    EXPECT_TRUE(accepted(guard, PHONE_A, nonce_number(0), 1000)); // pushed out, so it passes ...
    EXPECT_TRUE(accepted(guard, PHONE_A, nonce_number(1), 1000)); // ... and pushes out the then oldest
}

TEST(NonceReplayGuard, ExpiryStopsAtTheFirstLiveEntry)
{
    NonceReplayGuard guard(600);
    ASSERT_TRUE(accepted(guard, PHONE_A, nonce_number(1), 2000));
    ASSERT_TRUE(accepted(guard, PHONE_A, nonce_number(2), 1000)); // the clock was set back
    ASSERT_TRUE(accepted(guard, PHONE_B, nonce_number(3), 2500));
    EXPECT_EQ(guard.size(), 3U);
    EXPECT_FALSE(accepted(guard, PHONE_A, nonce_number(2), 2500));
}

TEST(NonceReplayGuard, CapacityZeroRemembersNothing)
{
    NonceReplayGuard guard(600, 0);
    EXPECT_TRUE(accepted(guard, PHONE_A, NONCE, 1000));
    EXPECT_TRUE(accepted(guard, PHONE_A, NONCE, 1000));
}

} // namespace
} // namespace qor::local_link
