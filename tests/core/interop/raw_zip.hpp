/*
 * Assembles a ZIP archive byte by byte, so that tests can produce archives whose headers disagree
 * with their contents. Each entry yields a local header with its data, appended to the output, and
 * a central directory record, gathered in a second string; that directory and the end record
 * follow after the last entry. An optional field left unset is worked out from the entry, while a
 * set one is written as given. Nothing is checked, so a contradictory entry gives a contradictory
 * archive.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/interop/zip.hpp"

namespace qor::interop::testing {

/// One entry of a hand-made archive; every field another writer (or an attacker) might set.
struct RawEntry
{
    std::string name;
    std::string payload;
    std::uint16_t method = zip::METHOD_DEFLATE; // 0 and 8 are encoded; any other leaves the payload as is
    std::uint16_t flags = 0;
    // Uncompressed size written in both headers in place of the payload's length; the compressed
    // size still comes from the data.
    std::optional<std::uint32_t> declared_size = std::nullopt;
    std::optional<std::uint32_t> crc = std::nullopt;
    // Replaces the name in the local header only, so the two records of one entry can disagree.
    std::optional<std::string> local_name = std::nullopt;
    /// Written in the central directory record only (a ZIP64 field, for instance).
    std::string central_extra = {};
    std::optional<std::uint32_t> central_offset = std::nullopt;
};

// Appends the low `width` bytes, lowest first, and drops the rest: 0x04034b50 with width 4 gives
// 50 4B 03 04. A width above 8 would shift by 64 bits or more, which is undefined.
inline void put_le(std::string& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

/// Builds an archive from raw entries, with optional bytes before it and a comment after it.
inline std::string build_zip(
    const std::vector<RawEntry>& entries, const std::string& prefix = {}, const std::string& comment = {})
{
    std::string out = prefix;
    std::string directory;
    for (const RawEntry& entry : entries) {
        const std::string data = entry.method == zip::METHOD_DEFLATE ? zip::deflate_raw(entry.payload) : entry.payload;
        // ZIP defines the checksum over the uncompressed bytes, hence the payload and not `data`.
        const std::uint32_t crc = entry.crc.value_or(static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(entry.payload.data()), entry.payload.size())));
        const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.payload.size()));
        const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;
        // Must be taken before the header is appended. The prefix is left out, so the first entry
        // has offset 0 however many bytes precede the archive.
        const std::size_t offset = out.size() - prefix.size();
        put_le(out, 0x04034b50, 4);
        put_le(out, 20, 2);
        put_le(out, entry.flags, 2);
        put_le(out, entry.method, 2);
        put_le(out, 0, 2);
        put_le(out, 0x21, 2);
        put_le(out, crc, 4);
        put_le(out, data.size(), 4);
        put_le(out, size, 4);
        put_le(out, local_name.size(), 2);
        put_le(out, 0, 2);
        out += local_name;
        out += data;

        put_le(directory, 0x02014b50, 4);
        put_le(directory, 20, 2);
        put_le(directory, 20, 2);
        put_le(directory, entry.flags, 2);
        put_le(directory, entry.method, 2);
        put_le(directory, 0, 2);
        put_le(directory, 0x21, 2);
        put_le(directory, crc, 4);
        put_le(directory, data.size(), 4);
        put_le(directory, size, 4);
        put_le(directory, entry.name.size(), 2);
        put_le(directory, entry.central_extra.size(), 2);
        put_le(directory, 0, 2);
        put_le(directory, 0, 2);
        put_le(directory, 0, 2);
        put_le(directory, 0, 4);
        put_le(directory, entry.central_offset.value_or(static_cast<std::uint32_t>(offset)), 4);
        directory += entry.name;
        directory += entry.central_extra;
    }
    const std::size_t directory_offset = out.size() - prefix.size();
    out += directory;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    // Both counts hold 16 bits: 65,537 entries would be written as 1.
    put_le(out, entries.size() & 0xFFFF, 2);
    put_le(out, entries.size() & 0xFFFF, 2);
    put_le(out, directory.size(), 4);
    put_le(out, directory_offset, 4);
    put_le(out, comment.size(), 2);
    out += comment;
    return out;
}

} // namespace qor::interop::testing
