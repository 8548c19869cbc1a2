// The portable archive reader on arbitrary bytes: every input must end in a snapshot or in the reader's
// own refusal, never in a crash, a hang or another kind of error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/interop/portable_backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const qor::interop::PortableSnapshot snapshot = qor::interop::backup_detail::read_archive_bytes(bytes);
        // What the reader accepts, the writer must be able to write again.
        (void)qor::interop::write_portable_archive(snapshot);
    } catch (const qor::interop::InvalidPortableBackupError&) {
    }
    return 0;
}
