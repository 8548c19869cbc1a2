#include "core/support/csv.hpp"

#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::csv {

namespace {

bool starts_formula(std::string_view value)
{
    if (value.empty()) {
        return false;
    }
    const char first = value.front();
    return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
}

bool plain_number(std::string_view value)
{
    if (!value.empty() && value.back() == '%') {
        value.remove_suffix(1);
    }
    if (value.empty() || text::is_space(static_cast<unsigned char>(value.front()))
        || text::is_space(static_cast<unsigned char>(value.back()))) {
        return false;
    }
    for (const char c : value) {
        if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+') {
            return false; // no exponent, "inf" or "nan": only what the exports write
        }
    }
    return text::parse_double(value).has_value();
}

} // namespace

std::string cell(std::string_view value)
{
    std::string safe;
    if (starts_formula(value) && !plain_number(value)) {
        safe.push_back('\'');
    }
    safe.append(value);
    if (safe.find_first_of(",\"\r\n") == std::string::npos) {
        return safe;
    }
    std::string quoted = "\"";
    for (const char c : safe) {
        if (c == '"') {
            quoted.push_back('"');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

Writer::Writer(std::ostream& out)
    : m_out(out)
{
}

void Writer::write_bom()
{
    m_out << UTF8_BOM;
}

void Writer::write_row(const std::vector<std::string>& cells)
{
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            m_out.put(',');
        }
        m_out << cell(cells[i]);
    }
    m_out << "\r\n";
    if (!m_out) {
        throw OSError("No se pudo escribir el archivo CSV.");
    }
}

void write_file(const std::filesystem::path& target, bool with_bom, const std::function<void(Writer&)>& rows)
{
    atomic_write(target, [&](std::ostream& out) {
        Writer writer(out);
        if (with_bom) {
            writer.write_bom();
        }
        rows(writer);
    });
}

} // namespace qor::csv
