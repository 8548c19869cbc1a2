// The portable archive reader on arbitrary bytes: every input must end in a snapshot or in the reader's
// own refusal, never in a crash, a hang or another kind of error. It reads under the small limits of
// archive_limits.hpp, so that small inputs reach every limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive_limits.hpp"
#include "core/interop/portable_backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const qor::interop::PortableSnapshot snapshot =
            qor::interop::backup_detail::read_archive_bytes(bytes, qor::fuzzing::archive_limits());
        // What the reader accepts, the writer must be able to write again.
        (void)qor::interop::write_portable_archive(snapshot);
    } catch (const qor::interop::InvalidPortableBackupError&) {
    }
    return 0;
}
