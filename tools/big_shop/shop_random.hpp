// Deterministic randomness of the generated shop: one small generator per record, seeded from the run's seed,
// the family and the record's index, so a record's values never depend on how many records came before it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qor::big_shop::detail {

[[nodiscard]] constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

/// xoshiro256** seeded through splitmix64.
class Random
{
public:
    Random(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) noexcept
    {
        std::uint64_t x = splitmix64(seed ^ splitmix64(stream * 0x100000001B3ULL ^ splitmix64(index)));
        for (auto& word : m_state) {
            x = splitmix64(x);
            word = x;
        }
    }

    std::uint64_t next() noexcept
    {
        const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
        const std::uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = rotl(m_state[3], 45);
        return result;
    }

    /// Uniform in [0, 1).
    double unit() noexcept
    {
        return static_cast<double>(next() >> 11) * 0x1.0p-53;
    }

    /// Uniform in [low, high], both included.
    std::int64_t between(std::int64_t low, std::int64_t high) noexcept
    {
        if (high <= low) {
            return low;
        }
        const auto span = static_cast<std::uint64_t>(high - low) + 1;
        return low + static_cast<std::int64_t>(next() % span);
    }

    bool chance(double probability) noexcept
    {
        return unit() < probability;
    }

    template <class T, std::size_t N> const T& pick(const std::array<T, N>& values) noexcept
    {
        return values[static_cast<std::size_t>(next() % N)];
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept
    {
        return (x << k) | (x >> (64 - k));
    }

    std::array<std::uint64_t, 4> m_state {};
};

} // namespace qor::big_shop::detail
