// A backup archive restored into the live shop database of the run: the archive reader, then the restore
// that replaces the records and stages the pictures. Each archive must end restored or refused, never in a
// crash, a leak or another kind of error, and a restored shop must still back up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/support/errors.hpp"
#include "fuzz_shop.hpp"

namespace {

qor::fuzzing::FuzzShop& shop()
{
    static qor::fuzzing::FuzzShop the_shop;
    return the_shop;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)shop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qor::interop::PortableSnapshot snapshot;
    try {
        snapshot = qor::interop::backup_detail::read_archive_bytes(bytes);
    } catch (const qor::interop::InvalidPortableBackupError&) {
        return 0;
    }
    qor::interop::SnapshotAdapterOptions options;
    options.images_dir = shop().root() / "Images";
    try {
        (void)qor::interop::restore_snapshot(snapshot, shop().database->SessionLocal, options);
    } catch (const qor::Error&) {
        // Refused: the restore rolled back, the shop is as it was.
        return 0;
    }
    (void)qor::interop::create_snapshot(shop().database->SessionLocal, options);
    return 0;
}
