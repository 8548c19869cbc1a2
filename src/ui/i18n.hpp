#pragma once

#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace qor::ui {

/// Translates a Spanish interface text into the language of the page that `install_localization` was
/// last given, as it is at this moment; unchanged before any install and for Spanish. Any thread.
[[nodiscard]] QString source_text(const QString& spanish);
[[nodiscard]] QString source_text(std::string_view spanish);

/// The language the text factories translate into now ("es" before any install).
[[nodiscard]] std::string current_language();

/// Test and start-up seam: where the language comes from and how a source text is translated
/// (`install_localization` points both at a page). Either may be empty (Spanish, unchanged).
void set_translation_source(std::function<std::string()> language,
    std::function<std::string(std::string_view text, std::string_view language)> translate);

} // namespace qor::ui
