#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

/// Comma-separated files as RFC 4180 writes them, shared by every export.
namespace qor::csv {

/// The UTF-8 byte-order mark (EF BB BF) that spreadsheet programs need to read UTF-8.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

/// A cell as written: quoted only when it holds a comma, a double quote, CR or LF (inner quotes doubled).
/// A cell a spreadsheet would run as a formula (starting with "=", "+", "-", "@", a tab or CR) gets a
/// leading apostrophe first, unless it is a plain number ("-12.50", "-3.0%"), which stays a number.
[[nodiscard]] std::string cell(std::string_view value);

/// Writes rows to a stream; every row, the last included, ends with CR LF. The stream is used as bytes
/// (open files in binary mode). Errors of the stream surface as OSError from `write_row`.
class Writer
{
public:
    explicit Writer(std::ostream& out);
    /// Writes the byte-order mark; call before the first row.
    void write_bom();
    /// One row; an empty list writes CR LF alone.
    void write_row(const std::vector<std::string>& cells);

private:
    std::ostream& m_out;
};

/// Writes a whole CSV file atomically (the target appears complete or not at all): `rows` fills the
/// writer; `with_bom` puts the byte-order mark first. Throws OSError; an exception from `rows` leaves
/// the target as it was.
void write_file(const std::filesystem::path& target, bool with_bom, const std::function<void(Writer&)>& rows);

} // namespace qor::csv
