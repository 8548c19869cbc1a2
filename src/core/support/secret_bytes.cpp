#include "core/support/secret_bytes.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qor {

namespace {

std::size_t page_rounded(std::size_t bytes) noexcept
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

void* allocate_secret(std::size_t bytes)
{
    // Whole pages of our own, so that the advice covers nothing but the secret.
    const std::size_t length = page_rounded(bytes == 0 ? 1 : bytes);
    void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // A kernel without the advice still gives usable memory; the wipe on release holds either way.
    (void)::madvise(data, length, MADV_DONTDUMP);
    return data;
}

void free_secret(void* data, std::size_t bytes) noexcept
{
    if (data == nullptr) {
        return;
    }
    OPENSSL_cleanse(data, bytes);
    ::munmap(data, page_rounded(bytes == 0 ? 1 : bytes));
}

} // namespace qor
