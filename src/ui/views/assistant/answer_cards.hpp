#pragma once

#include <QString>

#include <functional>
#include <string>
#include <string_view>

#include "core/assistant/types.hpp"
#include "ui/velto/tokens.hpp"

class QLabel;
class QWidget;

/// The cards of the assistant's own answers (a text, figures, customers to choose from) and the looks
/// the conversation's sheet gives them. The panel appends what they return. UI thread.
namespace qor::ui::assistant_panel {

/// A text in the UTF-8 of the core's strings.
[[nodiscard]] QString qtext(std::string_view text);

/// The answer's colour for an emotion: warning, happy (success), otherwise the accent.
[[nodiscard]] std::string emotion_color(const velto::VeltoPalette& palette, std::string_view emotion);

/// A label of plain text; `wrap` lets it break lines at any width it is given.
[[nodiscard]] QLabel* text_label_of(const QString& shown, QWidget* parent, bool wrap);
/// A label of the conversation, in the look the chat's sheet gives `role` (see chat_rules).
[[nodiscard]] QLabel* chat_label(const QString& shown, std::string_view role, QWidget* parent, bool wrap);

/// The looks of the answers' texts, bubbles and dividers, parsed once with the chat's sheet however long
/// the conversation grows.
[[nodiscard]] QString chat_rules(const velto::VeltoPalette& palette);

/// A plain answer: the title beside an icon in the emotion's colour, over a Markdown message.
[[nodiscard]] QWidget* text_card(
    const velto::VeltoPalette& palette, const QString& title, const QString& message, const QString& emotion);
/// The figures of an answer under its title, the emphasised ones in the trend's colour.
[[nodiscard]] QWidget* metrics_card(const velto::VeltoPalette& palette, const assistant::AssistantResponse& response);
/// The customers an answer lets the owner choose from; `choose(query, client_id)` runs on a row's click.
[[nodiscard]] QWidget* clients_card(const velto::VeltoPalette& palette,
    const assistant::AssistantResponse& response,
    const std::function<std::function<void()>(const std::string& query, const std::string& client_id)>& choose);

} // namespace qor::ui::assistant_panel
