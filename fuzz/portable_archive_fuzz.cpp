// The portable archive reader on arbitrary bytes: every input must end in a snapshot or in the reader's
// own refusal, never in a crash, a hang or another kind of error. It reads under the small limits of
// archive_limits.hpp, so that small inputs reach every limit. The restore's reading, which keeps the texts
// records were read from, must only ever keep a record's own canonical text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive_limits.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/support/json.hpp"

namespace {

void check_kept(const qor::json::Value& value, const qor::interop::backup_detail::KeptTexts& texts)
{
    if (const std::string_view* kept = texts.find(value); kept != nullptr && *kept != qor::json::canonical(value)) {
        std::abort();
    }
    if (value.is_array()) {
        for (const qor::json::Value& item : value.as_array()) {
            check_kept(item, texts);
        }
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.as_object()) {
            check_kept(item, texts);
        }
    }
}

} // namespace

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
    try {
        const auto loaded = qor::interop::backup_detail::load_backup_with_texts(qor::interop::ArchiveSource(bytes));
        for (const auto& [name, records] : loaded.snapshot.collections) {
            for (const qor::json::Value& record : records) {
                check_kept(record, loaded.texts);
            }
        }
    } catch (const qor::interop::InvalidPortableBackupError&) {
    }
    return 0;
}
