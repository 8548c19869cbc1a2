#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <QString>

#include "ui/velto/tokens.hpp"

class QWidget;

namespace qor::preferences {
class PreferenceStore;
}
namespace qor::reports {
class LocalReportService;
}

namespace qor::ui {

/// Looks the chat's sheet gives the labels of the answers (velto::set_text_role): titles, the small notes
/// under them and the muted lines of their rows.
inline constexpr std::string_view CHAT_TITLE_ROLE = "chat_title";
inline constexpr std::string_view CHAT_NOTE_ROLE = "chat_note";
inline constexpr std::string_view CHAT_MUTED_ROLE = "chat_muted";

class Page;

/// What the cards of the assistant's conversation use of their panel. Every member is called on the UI
/// thread; the panel outlives its cards.
struct AssistantChat
{
    Page* page = nullptr;
    /// Fixed when the panel is built.
    velto::VeltoPalette palette;
    /// The page's store: read afresh at each press (language, region, assistant name).
    preferences::PreferenceStore* prefs = nullptr;
    /// Shared by the panel and its report cards.
    std::shared_ptr<const reports::LocalReportService> reports;
    /// Appends a plain answer card (title, Markdown message, "calm", "happy", "warning" or "focused")
    /// at the end of the conversation and returns it.
    std::function<QWidget*(const QString& title, const QString& message, const QString& emotion)> bot_text;
    /// A snack-bar notice; an empty colour means the palette's `info`.
    std::function<void(const QString& message, const QString& color)> notify;
};

} // namespace qor::ui
