// Revisions of the records an archive carries, held at the ceiling the data layer keeps.

#include <cmath>

#include "core/interop/portable_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::interop::backup_detail {

namespace {

constexpr std::string_view MSG_REVISION_TOO_LARGE = "La copia contiene una revisión fuera de rango en ";
constexpr std::string_view MSG_BAD_REVISION = "La copia contiene una revisión no válida en ";

/// Holds a revision above what a phone can carry at that ceiling, as the exporter writes it: an older
/// version took any revision from a phone and wrote it in its own backups, which must still restore.
/// A revision no record could hold (beyond 64 bits), a fraction or a text that is not a whole number is
/// refused.
/// Returns whether the revision was capped.
bool cap_revision(json::Value* revision, const std::string& file_name)
{
    if (revision == nullptr) {
        return false;
    }
    const json::Value ceiling(persistence::MAX_REVISION);
    if (revision->is_int()) {
        if (revision->as_int() > persistence::MAX_REVISION) {
            *revision = ceiling;
            return true;
        }
        return false;
    }
    if (revision->is_number()) {
        try {
            (void)loose::read_whole_number(*revision, "revision", loose::Beyond64Bits::Saturate);
        } catch (const ValueError& error) {
            refuse(std::string(error.what()) + " en " + file_name); // a fraction is never cut to a revision
        }
        const double whole = revision->is_big_integer() ? HUGE_VAL : std::trunc(revision->as_double());
        if (whole >= 9223372036854775808.0) {
            refuse(std::string(MSG_REVISION_TOO_LARGE) + file_name);
        }
        if (whole > static_cast<double>(persistence::MAX_REVISION)) {
            *revision = ceiling;
            return true;
        }
        return false;
    }
    if (!revision->is_string() || revision->as_string().empty()) {
        return false;
    }
    const auto parsed = text::parse_int(revision->as_string());
    if (!parsed) {
        // Well-formed digits that only overflow are out of range; anything else is no whole number.
        refuse(std::string(text::parse_int_clamped(revision->as_string()) ? MSG_REVISION_TOO_LARGE : MSG_BAD_REVISION)
            + file_name);
    }
    if (*parsed > persistence::MAX_REVISION) {
        *revision = ceiling;
        return true;
    }
    return false;
}

} // namespace

std::vector<bool> cap_revisions(json::Array& records, const std::string& file_name)
{
    std::vector<bool> changed(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        bool capped = false;
        for (auto& [key, value] : records[i].as_object()) {
            if (key == "revision") {
                capped = cap_revision(&value, file_name) || capped;
            } else if (value.is_array()) {
                for (json::Value& child : value.as_array()) {
                    if (!child.is_object()) {
                        continue;
                    }
                    auto& fields = child.as_object();
                    if (const auto found = fields.find("revision"); found != fields.end()) {
                        capped = cap_revision(&found->second, file_name) || capped;
                    }
                }
            }
        }
        changed[i] = capped;
    }
    return changed;
}

} // namespace qor::interop::backup_detail
