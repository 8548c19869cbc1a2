#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

/// Memory for key material: kept out of core dumps and wiped when it is given back.
namespace qor {

/// Pages of their own for `bytes` bytes, excluded from core dumps (MADV_DONTDUMP). Throws
/// std::bad_alloc when the system has none to give.
[[nodiscard]] void* allocate_secret(std::size_t bytes);
/// Wipes the `bytes` bytes at `data` and gives their pages back. Null is ignored.
void free_secret(void* data, std::size_t bytes) noexcept;

/// An allocator over allocate_secret and free_secret: every buffer a container drops, when it grows or
/// dies, is wiped before it is freed.
template <typename T> class SecretAllocator
{
public:
    using value_type = T;

    SecretAllocator() noexcept = default;
    template <typename U> SecretAllocator(const SecretAllocator<U>&) noexcept
    {
    }

    [[nodiscard]] T* allocate(std::size_t count)
    {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_secret(count * sizeof(T)));
    }
    void deallocate(T* data, std::size_t count) noexcept
    {
        free_secret(data, count * sizeof(T));
    }

    template <typename U> bool operator==(const SecretAllocator<U>&) const noexcept
    {
        return true;
    }
};

/// Bytes of a key or secret (the master key, pairing secrets, derived link keys). Reads like Bytes and
/// passes as a ByteView; copy it into Bytes only to hand it to the outside (a file, a test).
using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

} // namespace qor
