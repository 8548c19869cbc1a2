#pragma once

/// The public face of the portable backup and its encryption, in one include:
/// ArchiveInspection, BackupAuthenticationError, BackupEncryptionMetadata, InvalidBackupEnvelopeError,
/// InvalidPortableBackupError, PortableSnapshot, decrypt_bytes, decrypt_file, dump_backup, encrypt_bytes,
/// encrypt_file, inspect_archive, inspect_envelope, load_backup, read_portable_archive,
/// write_portable_archive. The database snapshot adapter (BackupRestoreResult, create_snapshot,
/// restore_snapshot) joins them here from its own header.

#include "core/interop/encryption.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
