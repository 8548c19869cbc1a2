#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/assistant/repository.hpp"

namespace qor::preferences {
class PreferenceStore;
}

namespace qor::reports {

/// A report written to disk.
struct ReportFile
{
    /// As finally formed: a relative destination stays relative.
    std::string path;
    /// "text/csv" or "text/html".
    std::string mime_type;
    std::string title;

    friend bool operator==(const ReportFile&, const ReportFile&) = default;
};

/// Writes the shop's figures as CSV tables or printable HTML pages, always in Spanish. Reads the
/// preferences and the clock afresh at every export; holds no other state and takes no lock of its own.
/// Errors of the repository, the preferences or the file system reach the caller; a failed write leaves
/// no temporary file and an earlier file of the same name unchanged.
class LocalReportService
{
public:
    using NowProvider = std::function<DateTime()>;

    /// `preferences` may be null (built-in defaults, repairs shown). An empty `output_dir` means the
    /// "reports" folder of the user data directory, created now; no `now_provider` means local time.
    explicit LocalReportService(const assistant::SqlBusinessRepository& repository,
        const preferences::PreferenceStore* preferences = nullptr,
        std::string output_dir = {},
        NowProvider now_provider = {});

    /// The money figures of `period` ("cuadre"). `file_format` is "csv" or "html" in any letter case
    /// (empty means "csv"); anything else throws ValueError before any file or folder is made. An empty
    /// `destination` means a time-stamped name in the output folder; the extension is appended when the
    /// destination lacks it.
    ReportFile export_financial(const assistant::PeriodWindow& period,
        std::string_view file_format = "csv",
        const std::string& destination = {}) const;
    /// The customers who owe, largest debt first ("cobros").
    ReportFile export_collections(std::string_view file_format = "csv", const std::string& destination = {}) const;

    [[nodiscard]] const std::string& output_dir() const noexcept
    {
        return m_output_dir;
    }

private:
    const assistant::SqlBusinessRepository& m_repository;
    const preferences::PreferenceStore* m_preferences;
    std::string m_output_dir;
    NowProvider m_now;
};

} // namespace qor::reports
