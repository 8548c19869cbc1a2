/*
 * Builds and reads ZIP archives held in memory. On the writing side, Writer::add compresses a
 * payload, appends its local header and data to the caller's buffer and keeps a Record;
 * Writer::finish turns those records into the central directory, without which the archive cannot
 * be read back. On the reading side, the Reader constructor works from the end record to the
 * directory and gives each kept entry its position and limit, and Reader::read then checks one
 * entry and sends it to the decoder for its method. The three decoders share BoundedOutput, which
 * holds their output to the declared size, and both sides share the little-endian helpers and the
 * CRC.
 */
#include "core/interop/zip.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "core/support/text.hpp"

namespace qor::interop::zip {

namespace {

// Signatures are kept as the numbers that get_le and put_le handle, so 0x04034b50 stands in the
// archive as the bytes 50 4B 03 04.
constexpr std::uint32_t SIG_LOCAL = 0x04034b50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_END = 0x06054b50;
constexpr std::uint32_t SIG_END64 = 0x06064b50;
constexpr std::uint32_t SIG_END64_LOCATOR = 0x07064b50;
// Sizes of the fixed part of each record. Names, extra fields and comments come after it and are
// counted separately.
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t END64_LOCATOR_SIZE = 20;
constexpr std::uint16_t VERSION_20 = 20;
// These settings shape the compressed bytes, so changing one changes every archive the writer
// produces, even for equal input.
constexpr int DEFLATE_LEVEL = 6;
// Passed to zlib negated, which selects raw DEFLATE with no zlib header or checksum, the form ZIP
// entries hold.
constexpr int WINDOW_BITS = 15;
constexpr int MEMORY_LEVEL = 8;

// Code page 437, bytes 0x80 to 0xFF (the lower half is ASCII).
// clang-format off
constexpr std::array<char32_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

void put_le(std::string& out, std::uint64_t value, int width)
{
    // Lowest byte first. Only the low `width` bytes of `value` are written, so the value has to
    // fit the field.
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Reads `width` bytes (at most 8) as a little-endian number. There is no bounds check here:
// callers first make sure that offset + width lies inside `data`.
std::uint64_t get_le(std::string_view data, std::size_t offset, int width)
{
    // Starts from the highest byte and shifts it up: 50 4B 03 04 becomes 0x04, 0x0403, 0x04034B
    // and finally 0x04034B50.
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more would
        // otherwise extend its sign over the higher bits.
        value = (value << 8) | static_cast<std::uint8_t>(data[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

// CRC-32 of uncompressed bytes, stored by Writer::add and compared by Reader::read. crc32_z takes
// a size_t length, so large data needs no splitting as it would with the 32-bit length of crc32.
std::uint32_t crc32_of(std::string_view data)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

/// Decoder output that never grows beyond `expected` bytes. Memory grows with what really comes out,
/// not with what a header declares, so a small hostile entry cannot make the reader reserve its limit.
class BoundedOutput
{
public:
    // `expected` must be below the 64-bit maximum, because expected + 1 is computed from it;
    // Reader::read makes sure of that before it calls a decoder.
    explicit BoundedOutput(std::uint64_t expected)
        : m_expected(expected)
    {
        // Starts at 64 KiB at most: an entry declared as 100 bytes gets 101, one declared as
        // 100000 gets 65536.
        m_out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, 1 << 16)));
    }
    // Where the decoder writes next. Fetch it after room(), since room() may resize the buffer and
    // move it.
    char* cursor()
    {
        return m_out.data() + m_used;
    }
    /// Room for the next call; one byte more than expected in total, so an overlong stream shows itself.
    std::size_t room()
    {
        // Doubles only when full and stops at expected + 1. For 100000 declared bytes the sizes
        // are 65536, then 100001. As advance() keeps m_used at or below m_expected, the result is
        // never 0, so a decoder always has space to make progress.
        if (m_used == m_out.size()) {
            const std::uint64_t grown = std::min<std::uint64_t>(m_expected + 1, m_out.size() * 2);
            m_out.resize(static_cast<std::size_t>(grown));
        }
        return m_out.size() - m_used;
    }
    // Must follow each decoder call with the number of bytes it wrote. With 100 bytes expected, a
    // 101st lands in the spare byte and is caught here, before the buffer could grow any further.
    void advance(std::size_t count)
    {
        m_used += count;
        if (m_used > m_expected) {
            throw EntryReadError("entry data longer than declared");
        }
    }
    std::size_t used() const
    {
        return m_used;
    }
    // Cuts off the unused tail and moves the buffer out, so this is the last call on the object.
    std::string take()
    {
        m_out.resize(m_used);
        return std::move(m_out);
    }

private:
    // Declared size of the entry; the buffer may reach one byte more.
    std::uint64_t m_expected;
    std::string m_out;
    // Bytes really decoded. The size of m_out is the space allotted so far, not the amount of
    // output.
    std::size_t m_used = 0;
};

// Decodes a raw DEFLATE stream, feeding input and taking output in rounds until zlib reports the
// end of the stream. Output shorter than `expected` is returned as it is; Reader::read compares
// the length.
std::string inflate_raw(std::string_view input, std::uint64_t expected)
{
    z_stream stream {};
    if (inflateInit2(&stream, -WINDOW_BITS) != Z_OK) {
        throw EntryReadError("inflateInit2 failed");
    }
    // Created only after a successful init, so inflateEnd runs on every way out, including the
    // throws below and in BoundedOutput.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    BoundedOutput out(expected);
    std::size_t consumed = 0;
    while (true) {
        // zlib counts in 32-bit fields, so each round offers at most 1 GiB of input and output;
        // larger data takes more rounds.
        const std::size_t in_chunk = std::min<std::size_t>(input.size() - consumed, 1u << 30);
        const std::size_t out_chunk = std::min<std::size_t>(out.room(), 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
        stream.avail_in = static_cast<uInt>(in_chunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.cursor());
        stream.avail_out = static_cast<uInt>(out_chunk);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // avail_in and avail_out now hold what was left over, so the differences are the bytes
        // used and produced in this round.
        consumed += in_chunk - stream.avail_in;
        out.advance(out_chunk - stream.avail_out);
        // Tested before the error cases. Input left after the end of the stream is ignored.
        if (result == Z_STREAM_END) {
            break;
        }
        // Z_BUF_ERROR only means that no progress was possible in this call, so it is not treated
        // as damage.
        if (result != Z_OK && result != Z_BUF_ERROR) {
            throw EntryReadError(std::string("deflate data damaged: ") + (stream.msg ? stream.msg : "zlib"));
        }
        // A truncated stream ends up here: one round uses the last input and returns Z_OK, and the
        // next, with nothing to read and space to write, gets Z_BUF_ERROR.
        if (result == Z_BUF_ERROR && consumed == input.size()) {
            throw EntryReadError("deflate stream ends early");
        }
    }
    return out.take();
}

// Same round-by-round scheme as inflate_raw, but the test for a truncated stream differs because
// libbz2 reports a lack of input in another way.
std::string bunzip(std::string_view input, std::uint64_t expected)
{
    bz_stream stream {};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        throw EntryReadError("BZ2_bzDecompressInit failed");
    }
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, BZ2_bzDecompressEnd);
    BoundedOutput out(expected);
    std::size_t consumed = 0;
    while (true) {
        const std::size_t in_chunk = std::min<std::size_t>(input.size() - consumed, 1u << 30);
        const std::size_t out_chunk = std::min<std::size_t>(out.room(), 1u << 30);
        stream.next_in = const_cast<char*>(input.data() + consumed);
        stream.avail_in = static_cast<unsigned>(in_chunk);
        stream.next_out = out.cursor();
        stream.avail_out = static_cast<unsigned>(out_chunk);
        const int result = BZ2_bzDecompress(&stream);
        consumed += in_chunk - stream.avail_in;
        const std::size_t produced = out_chunk - stream.avail_out;
        out.advance(produced);
        if (result == BZ_STREAM_END) {
            break;
        }
        if (result != BZ_OK) {
            throw EntryReadError("bzip2 data damaged");
        }
        // BZ2_bzDecompress returns BZ_OK even when it has run out of input, so a truncated stream
        // is recognised by a round with no input left and no output. Without this test the loop
        // would never end.
        if (consumed == input.size() && produced == 0) {
            throw EntryReadError("bzip2 stream ends early");
        }
    }
    return out.take();
}

// Decodes an LZMA entry in two stages: the small header in front yields the decoder options, then
// the raw stream behind it goes through the same kind of loop as the other decoders.
std::string unlzma(std::string_view input, std::uint64_t expected)
{
    // ZIP's LZMA entries: 2 bytes of encoder version, 2 bytes of properties size, the LZMA1
    // properties, then a raw LZMA1 stream (its end marker optional).
    if (input.size() < 4) {
        throw EntryReadError("lzma header truncated");
    }
    const auto props_size = static_cast<std::size_t>(get_le(input, 2, 2));
    // With the usual 5 bytes of properties the compressed stream starts at byte 9, which is 4 +
    // props_size.
    if (input.size() < 4 + props_size) {
        throw EntryReadError("lzma properties truncated");
    }
    lzma_filter filters[2] {};
    filters[0].id = LZMA_FILTER_LZMA1;
    // Marks the end of the filter chain; liblzma reads the array up to this id.
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(
            &filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(input.data() + 4), props_size)
        != LZMA_OK) {
        throw EntryReadError("lzma properties invalid");
    }
    // lzma_properties_decode allocates the options with malloc when given no allocator, so they
    // are released with free.
    std::unique_ptr<void, void (*)(void*)> options(filters[0].options, free);
    // The declared dictionary may be as large as 4 GiB; back-references can never reach further than the
    // output produced so far, so a dictionary of the declared output size decodes the same stream.
    auto* lzma_options = static_cast<lzma_options_lzma*>(filters[0].options);
    // Example: a declared dictionary of 4 GiB with 1000 bytes expected becomes 4096, the smallest
    // size liblzma accepts. A dictionary already smaller than the output keeps its size.
    lzma_options->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lzma_options->dict_size, std::max<std::uint64_t>(expected, LZMA_DICT_SIZE_MIN)));
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        throw EntryReadError("lzma decoder unavailable");
    }
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, lzma_end);
    const std::string_view body = input.substr(4 + props_size);
    BoundedOutput out(expected);
    std::size_t consumed = 0;
    while (true) {
        // liblzma counts in size_t, so the whole remaining input and free space can be offered
        // without the 1 GiB limit used above.
        const std::size_t in_chunk = body.size() - consumed;
        const std::size_t out_chunk = out.room();
        stream.next_in = reinterpret_cast<const std::uint8_t*>(body.data() + consumed);
        stream.avail_in = in_chunk;
        stream.next_out = reinterpret_cast<std::uint8_t*>(out.cursor());
        stream.avail_out = out_chunk;
        const lzma_ret result = lzma_code(&stream, LZMA_RUN);
        consumed += in_chunk - stream.avail_in;
        const std::size_t produced = out_chunk - stream.avail_out;
        out.advance(produced);
        if (result == LZMA_STREAM_END) {
            break;
        }
        // LZMA_BUF_ERROR stands for a lack of progress, which the test below sorts into a normal
        // end or a truncated stream.
        if (result != LZMA_OK && result != LZMA_BUF_ERROR) {
            throw EntryReadError("lzma data damaged");
        }
        if (consumed == body.size() && produced == 0) {
            // Without an end marker the stream simply stops once the declared size is out.
            if (out.used() == expected) {
                break;
            }
            throw EntryReadError("lzma stream ends early");
        }
    }
    return out.take();
}

} // namespace

// Turns the stored bytes of a name into UTF-8. The reader uses it for both the directory name and
// the local header name, so the two can be compared as text. NUL characters are kept; the Reader
// constructor does the cutting.
std::string decode_name(std::string_view raw, bool utf8)
{
    if (utf8) {
        if (!text::is_valid_utf8(raw)) {
            throw ArchiveFormatError("entry name is not valid UTF-8");
        }
        return std::string(raw);
    }
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // Bytes from 0x80 up index the table directly: 0x82 gives entry 2, U+00E9, which
            // append_utf8 adds as UTF-8.
            text::append_utf8(out, CP437_HIGH[byte - 0x80]);
        }
    }
    return out;
}

// Compresses in memory in a single pass, with no loop: the buffer is sized up front, so anything
// but a finished stream counts as a failure.
std::string deflate_raw(std::string_view payload)
{
    z_stream stream {};
    if (deflateInit2(&stream, DEFLATE_LEVEL, Z_DEFLATED, -WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    // deflateBound needs the initialised stream, as its answer depends on the settings. It is an
    // upper limit for the compressed size, so the buffer has to be trimmed afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(payload.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The whole payload goes in first, then the stream is finished: the same bytes as compressing the
    // payload in one piece and flushing, as the phone's writer does.
    if (deflate(&stream, Z_NO_FLUSH) != Z_OK || deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(stream.total_out);
    return out;
}

// Remembers how much the buffer already holds, because offsets in the archive count from its own
// first byte. If `out` holds 100 bytes, the first entry still gets offset 0. The writer keeps a
// reference, so the buffer must outlive it.
Writer::Writer(std::string& out)
    : m_out(out)
    , m_start(out.size())
{
}

void Writer::add(std::string_view name, std::string_view payload)
{
    if (m_finished) {
        throw std::logic_error("zip writer already finished");
    }
    // Compression comes before the first write to m_out. The header needs the compressed size, and
    // a failure here leaves the buffer as it was.
    const std::string compressed = deflate_raw(payload);
    Record record {
        .name = std::string(name),
        .flags = text::is_ascii(name) ? std::uint16_t { 0 } : FLAG_UTF8,
        .crc = crc32_of(payload),
        .compressed_size = static_cast<std::uint32_t>(compressed.size()),
        .uncompressed_size = static_cast<std::uint32_t>(payload.size()),
        .offset = static_cast<std::uint32_t>(m_out.size() - m_start),
    };
    // The fields below add up to LOCAL_HEADER_SIZE, and their order is fixed by the format. The
    // two zeros are the time and the length of the extra field.
    put_le(m_out, SIG_LOCAL, 4);
    put_le(m_out, VERSION_20, 2);
    put_le(m_out, record.flags, 2);
    put_le(m_out, METHOD_DEFLATE, 2);
    put_le(m_out, 0, 2);
    put_le(m_out, FIXED_DOS_DATE, 2);
    put_le(m_out, record.crc, 4);
    put_le(m_out, record.compressed_size, 4);
    put_le(m_out, record.uncompressed_size, 4);
    put_le(m_out, name.size(), 2);
    put_le(m_out, 0, 2);
    m_out.append(name);
    m_out.append(compressed);
    // finish() repeats these values in the central directory; the two copies have to agree for the
    // entry to be read.
    m_records.push_back(std::move(record));
}

void Writer::finish()
{
    // A second call does nothing, so the directory cannot be written twice.
    if (m_finished) {
        return;
    }
    m_finished = true;
    // Relative to the archive, like the entry offsets. With 100 bytes already in the buffer and
    // 250 bytes of entries, this is 250.
    const std::size_t directory_start = m_out.size() - m_start;
    // One central record per entry, in the order of the add() calls, which is also the order
    // Reader::entries() returns.
    for (const Record& record : m_records) {
        put_le(m_out, SIG_CENTRAL, 4);
        put_le(m_out, VERSION_20, 2); // made by: 2.0 on MS-DOS
        put_le(m_out, VERSION_20, 2);
        put_le(m_out, record.flags, 2);
        put_le(m_out, METHOD_DEFLATE, 2);
        put_le(m_out, 0, 2);
        put_le(m_out, FIXED_DOS_DATE, 2);
        put_le(m_out, record.crc, 4);
        put_le(m_out, record.compressed_size, 4);
        put_le(m_out, record.uncompressed_size, 4);
        put_le(m_out, record.name.size(), 2);
        put_le(m_out, 0, 2); // extra
        put_le(m_out, 0, 2); // comment
        put_le(m_out, 0, 2); // disk
        put_le(m_out, 0, 2); // internal attributes
        put_le(m_out, FIXED_EXTERNAL_ATTRIBUTES, 4);
        put_le(m_out, record.offset, 4);
        m_out.append(record.name);
    }
    // Must be measured before the end record is appended. Continuing the numbers above, a 60-byte
    // directory leaves 410 bytes in the buffer, and 410 - 100 - 250 = 60.
    const std::size_t directory_size = m_out.size() - m_start - directory_start;
    put_le(m_out, SIG_END, 4);
    put_le(m_out, 0, 2);
    put_le(m_out, 0, 2);
    // The count appears twice: entries on this disk and entries in total, equal for an archive on
    // a single disk.
    put_le(m_out, m_records.size(), 2);
    put_le(m_out, m_records.size(), 2);
    put_le(m_out, directory_size, 4);
    put_le(m_out, directory_start, 4);
    // The comment length of 0 leaves the end record as the last 22 bytes, which find_directory
    // tries first.
    put_le(m_out, 0, 2);
}

namespace {

/// Where the central directory lies, and by how much bytes prepended to the archive shift every offset.
struct Directory
{
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t concat = 0;
};

/// Finds the end record (ZIP64's when there is one) and the central directory it names.
Directory find_directory(std::string_view archive)
{
    const std::size_t file_size = archive.size();
    if (file_size < END_SIZE) {
        throw ArchiveFormatError("no end of central directory record");
    }
    // The end record sits at the very end unless a comment follows it (at most 65535 bytes).
    std::size_t location = std::string_view::npos;
    const std::size_t last = file_size - END_SIZE;
    // Quick case: the signature stands exactly 22 bytes before the end and the comment length is
    // 0.
    if (get_le(archive, last, 4) == SIG_END && get_le(archive, last + 20, 2) == 0) {
        location = last;
    } else {
        // Looks only at the last 65536 + 22 bytes, or at the whole file if it is shorter; for
        // 100000 bytes the search starts at 34442. rfind picks the last signature, and a match
        // with fewer than 22 bytes from there to the end is rejected.
        const std::size_t search_start = file_size > (1u << 16) + END_SIZE ? file_size - (1u << 16) - END_SIZE : 0;
        const std::string_view window = archive.substr(search_start);
        const std::size_t found = window.rfind(std::string_view("PK\x05\x06", 4));
        if (found == std::string_view::npos || window.size() - found < END_SIZE) {
            throw ArchiveFormatError("no end of central directory record");
        }
        location = search_start + found;
    }
    std::uint64_t total_entries = get_le(archive, location + 10, 2);
    std::uint64_t directory_size = get_le(archive, location + 12, 4);
    std::uint64_t directory_offset = get_le(archive, location + 16, 4);
    std::uint64_t trailer = 0;

    // A ZIP64 locator, if there is one, lies directly before the end record, and the ZIP64 end
    // record is looked for directly before that. With the end record at 1000, these are 980 and
    // 924. If no record signature stands there, the 16-bit and 32-bit values above stay in force.
    if (location >= END64_LOCATOR_SIZE && get_le(archive, location - END64_LOCATOR_SIZE, 4) == SIG_END64_LOCATOR) {
        const std::size_t locator = location - END64_LOCATOR_SIZE;
        const auto disk = get_le(archive, locator + 4, 4);
        const auto disks = get_le(archive, locator + 16, 4);
        if (disk != 0 || disks > 1) {
            throw ArchiveFormatError("archives spanning several disks are not supported");
        }
        if (locator >= END64_SIZE && get_le(archive, locator - END64_SIZE, 4) == SIG_END64) {
            const std::size_t record = locator - END64_SIZE;
            total_entries = get_le(archive, record + 32, 8);
            directory_size = get_le(archive, record + 40, 8);
            directory_offset = get_le(archive, record + 48, 8);
            // The 76 bytes of both ZIP64 records lie between the directory and the end record and
            // must be left out of the distance computed below.
            trailer = END64_SIZE + END64_LOCATOR_SIZE;
        }
    }
    (void)total_entries;
    // Bytes prepended to the archive (a self-extracting stub) shift every offset by `concat`. ZIP64
    // values are 64-bit: compare without ever adding them up.
    if (trailer > location || directory_size > location - trailer
        || directory_offset > location - trailer - directory_size) {
        throw ArchiveFormatError("bad offset for central directory");
    }
    Directory directory;
    directory.size = directory_size;
    // The directory has to end where the trailer begins; what remains is the prefix. With the end
    // record at 1000, a size of 200 and a stated offset of 700, the prefix is 100 and the
    // directory really starts at 800.
    directory.concat = location - directory_size - directory_offset - trailer;
    directory.start = directory_offset + directory.concat;
    return directory;
}

/// Takes the 64-bit sizes and offset a ZIP64 extra field gives for the ones the header left at their maximum.
void read_extra_fields(std::string_view extra, EntryInfo& info)
{
    // Walks the list of type, length and data. Fewer than 4 bytes left cannot hold another field
    // and are ignored.
    while (extra.size() >= 4) {
        const auto type = get_le(extra, 0, 2);
        const auto length = static_cast<std::size_t>(get_le(extra, 2, 2));
        if (length + 4 > extra.size()) {
            throw ArchiveFormatError("corrupt extra field");
        }
        if (type == 0x0001) {
            std::string_view fields = extra.substr(4, length);
            // Takes the next 8 bytes and moves on, so the order of the three calls below is the
            // order of the values in the field.
            auto take = [&](std::uint64_t& value) {
                if (fields.size() < 8) {
                    throw ArchiveFormatError("corrupt ZIP64 extra field");
                }
                value = get_le(fields, 0, 8);
                fields.remove_prefix(8);
            };
            // Only values at their 32-bit maximum are present in the field. If just the compressed
            // size is 0xFFFFFFFF, the first 8 bytes belong to it and not to the uncompressed size.
            if (info.uncompressed_size == 0xFFFFFFFFu) {
                take(info.uncompressed_size);
            }
            if (info.compressed_size == 0xFFFFFFFFu) {
                take(info.compressed_size);
            }
            if (info.header_offset == 0xFFFFFFFFu) {
                take(info.header_offset);
            }
        }
        extra.remove_prefix(length + 4);
    }
}

/// The central directory header at `at`, its offset not yet shifted; `raw_name` and `record_size` (the
/// header with its name, extra field and comment) are set beside it.
EntryInfo read_central_header(
    std::string_view archive, std::size_t at, std::string_view& raw_name, std::size_t& record_size)
{
    // The caller has already checked that the 46 fixed bytes at `at` lie inside the archive; the
    // variable part is checked here once its lengths are known.
    const std::size_t file_size = archive.size();
    if (get_le(archive, at, 4) != SIG_CENTRAL) {
        throw ArchiveFormatError("bad magic number for central directory");
    }
    EntryInfo info;
    info.version_made_by = static_cast<std::uint16_t>(get_le(archive, at + 4, 2));
    info.version_needed = static_cast<std::uint16_t>(get_le(archive, at + 6, 2));
    info.flags = static_cast<std::uint16_t>(get_le(archive, at + 8, 2));
    info.method = static_cast<std::uint16_t>(get_le(archive, at + 10, 2));
    info.mod_time = static_cast<std::uint16_t>(get_le(archive, at + 12, 2));
    info.mod_date = static_cast<std::uint16_t>(get_le(archive, at + 14, 2));
    info.crc = static_cast<std::uint32_t>(get_le(archive, at + 16, 4));
    info.compressed_size = get_le(archive, at + 20, 4);
    info.uncompressed_size = get_le(archive, at + 24, 4);
    const auto name_length = static_cast<std::size_t>(get_le(archive, at + 28, 2));
    const auto extra_length = static_cast<std::size_t>(get_le(archive, at + 30, 2));
    const auto comment_length = static_cast<std::size_t>(get_le(archive, at + 32, 2));
    info.internal_attributes = static_cast<std::uint16_t>(get_le(archive, at + 36, 2));
    info.external_attributes = static_cast<std::uint32_t>(get_le(archive, at + 38, 4));
    info.header_offset = get_le(archive, at + 42, 4);
    const std::size_t variable = name_length + extra_length + comment_length;
    if (at + CENTRAL_HEADER_SIZE + variable > file_size) {
        throw ArchiveFormatError("truncated central directory");
    }
    // A view into the archive, not a copy. The caller decodes it with the flags of this record.
    raw_name = archive.substr(at + CENTRAL_HEADER_SIZE, name_length);
    // Must come after the 32-bit sizes and offset are stored, because their values decide what is
    // read from the extra field.
    read_extra_fields(archive.substr(at + CENTRAL_HEADER_SIZE + name_length, extra_length), info);
    record_size = CENTRAL_HEADER_SIZE + variable;
    return info;
}

} // namespace

Reader::Reader(std::string_view archive, std::size_t keep_entries)
    : m_data(archive)
{
    // Walks the directory once, then gives each kept entry the limit of its space, which needs the
    // offsets gathered on the way. An exception from here means that no reader exists.
    const std::size_t file_size = archive.size();
    const Directory directory = find_directory(archive);
    const std::uint64_t concat = directory.concat;
    const std::uint64_t directory_start = directory.start;

    std::vector<std::uint64_t> offsets;
    std::uint64_t position = directory_start;
    const std::uint64_t directory_end = directory_start + directory.size;
    // The walk goes by the size of the directory, and m_count counts the records met on the way.
    // Each record is at least 46 bytes long, so the position moves forward in every round.
    while (position < directory_end) {
        if (position + CENTRAL_HEADER_SIZE > file_size) {
            throw ArchiveFormatError("truncated central directory");
        }
        std::string_view raw_name;
        std::size_t record_size = 0;
        EntryInfo info = read_central_header(archive, static_cast<std::size_t>(position), raw_name, record_size);
        // Turns the stored offset into a position in m_data, so read() needs no knowledge of
        // prepended bytes.
        info.header_offset += concat;
        offsets.push_back(info.header_offset);
        if (m_entries.size() < keep_entries) {
            info.full_name = decode_name(raw_name, (info.flags & FLAG_UTF8) != 0);
            // Without a NUL, find returns npos and the whole name is kept.
            info.name = info.full_name.substr(0, info.full_name.find('\0'));
            m_entries.push_back(std::move(info));
        } else {
            // Names of records beyond those kept are checked all the same.
            (void)decode_name(raw_name, (info.flags & FLAG_UTF8) != 0);
        }
        ++m_count;
        position += record_size;
        // Holds the list to keep_entries + 1 offsets, so its memory does not grow with the
        // directory. With keep_entries at 2, the offset of the fourth record is added and dropped
        // again.
        if (offsets.size() > keep_entries + 1) {
            offsets.pop_back();
        }
    }
    // Each entry may use the space up to the next local header, or up to the central directory.
    std::sort(offsets.begin(), offsets.end());
    for (EntryInfo& info : m_entries) {
        // upper_bound finds the first strictly greater offset, so entries that share an offset get
        // the same limit. With offsets 0, 120 and 300 and the directory at 500, the entry at 120
        // ends at 300 and the one at 300 ends at 500.
        const auto next = std::upper_bound(offsets.begin(), offsets.end(), info.header_offset);
        info.end_offset = next == offsets.end() ? directory_start : std::min(*next, directory_start);
    }
}

// Expects an entry from entries(), whose header_offset is already shifted and whose end_offset is
// set. All checks on position, name, flags and sizes come before any data is decoded.
std::string Reader::read(const EntryInfo& entry) const
{
    const std::uint64_t file_size = m_data.size();
    // Offsets and sizes may come from 64-bit fields: every bound is checked by subtraction.
    if (entry.header_offset > file_size || file_size - entry.header_offset < LOCAL_HEADER_SIZE) {
        throw EntryReadError("truncated file header");
    }
    const auto at = static_cast<std::size_t>(entry.header_offset);
    if (get_le(m_data, at, 4) != SIG_LOCAL) {
        throw EntryReadError("bad magic number for file header");
    }
    const auto local_flags = static_cast<std::uint16_t>(get_le(m_data, at + 6, 2));
    const auto name_length = static_cast<std::size_t>(get_le(m_data, at + 26, 2));
    const auto extra_length = static_cast<std::size_t>(get_le(m_data, at + 28, 2));
    // Uses the lengths from the local header, since its extra field may differ from the one in the
    // directory. An entry at 100 with a 5-byte name and no extra field has its data at 135.
    const std::uint64_t data_start = entry.header_offset + LOCAL_HEADER_SIZE + name_length + extra_length;
    if (data_start > file_size) {
        throw EntryReadError("truncated file header");
    }
    if ((entry.flags & FLAG_PATCHED) != 0) {
        throw EntryReadError("compressed patched data is not supported");
    }
    if ((entry.flags & FLAG_STRONG_ENCRYPTION) != 0) {
        throw EntryReadError("strong encryption is not supported");
    }
    std::string local_name;
    try {
        // The local header's own flags decide how its name is decoded. A malformed name concerns
        // only this entry, so the error is passed on as EntryReadError.
        local_name = decode_name(m_data.substr(at + LOCAL_HEADER_SIZE, name_length), (local_flags & FLAG_UTF8) != 0);
    } catch (const ArchiveFormatError& error) {
        throw EntryReadError(error.what());
    }
    // Compares with the name before its cut at a NUL, as the local name is not cut either.
    if (local_name != entry.full_name) {
        throw EntryReadError("file name in directory and header differ");
    }
    if ((entry.flags & FLAG_ENCRYPTED) != 0) {
        throw EntryReadError("entry is encrypted");
    }
    if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATE && entry.method != METHOD_BZIP2
        && entry.method != METHOD_LZMA) {
        throw EntryReadError("compression method not supported");
    }
    // The data must end before the next known header or the directory. The first test keeps the
    // subtraction in the second from wrapping.
    if (data_start > entry.end_offset || entry.compressed_size > entry.end_offset - data_start) {
        throw EntryReadError("overlapped entries");
    }
    if (entry.compressed_size > file_size - data_start) {
        throw EntryReadError("entry data truncated");
    }
    const std::string_view input =
        m_data.substr(static_cast<std::size_t>(data_start), static_cast<std::size_t>(entry.compressed_size));
    // Below this limit the size fits size_t, and expected + 1 in BoundedOutput cannot overflow.
    if (entry.uncompressed_size > std::numeric_limits<std::size_t>::max() / 2) {
        throw EntryReadError("entry too large");
    }
    std::string output;
    switch (entry.method) {
    case METHOD_STORED:
        if (input.size() < entry.uncompressed_size) {
            throw EntryReadError("stored data ends early");
        }
        // Stored data beyond the declared size is left out; the CRC below is taken over the part
        // that is kept.
        output.assign(input.substr(0, static_cast<std::size_t>(entry.uncompressed_size)));
        break;
    case METHOD_DEFLATE:
        output = inflate_raw(input, entry.uncompressed_size);
        break;
    case METHOD_BZIP2:
        output = bunzip(input, entry.uncompressed_size);
        break;
    // Only LZMA can arrive here, because other methods were refused above. A newly supported
    // method needs both that test and a case here.
    default:
        output = unlzma(input, entry.uncompressed_size);
        break;
    }
    // The decoders already throw on output that is too long, so this catches streams that end
    // properly but yield too little.
    if (output.size() != entry.uncompressed_size) {
        throw EntryReadError("entry length differs from the central directory");
    }
    if (crc32_of(output) != entry.crc) {
        throw EntryReadError("bad CRC-32");
    }
    return output;
}

} // namespace qor::interop::zip
