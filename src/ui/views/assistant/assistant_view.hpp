#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "core/assistant/engine.hpp"
#include "core/platform/speech.hpp"
#include "ui/screen.hpp"
#include "ui/views/assistant/assistant_chat.hpp"

namespace qor::ui {

/// Builds the card of one answer for the conversation (the chat draft, the report); the panel appends
/// what it returns. UI thread.
using AssistantCardBuilder = std::function<QWidget*(const assistant::AssistantResponse& response, AssistantChat& chat)>;

/// What the assistant panel is built with beyond the page; every member has the program's default.
struct AssistantViewOptions
{
    /// What the engine reads; empty: the figures of `page.qor_database`.
    std::shared_ptr<const assistant::BusinessFigures> figures;
    /// The engine's clock; empty: the local clock.
    assistant::LocalAssistantEngine::NowProvider now;
    /// Starts one voice engine per spoken answer; empty: the panel never speaks.
    platform::SpeechEngineFactory speech;
    /// Runs a spoken answer away from the UI thread; empty: a detached thread of its own, which never
    /// keeps the program from exiting.
    std::function<void(std::function<void()>)> run_speech;
    /// The card of a "whatsapp_draft" answer; empty: the chat draft card with its confirmation.
    AssistantCardBuilder whatsapp_card;
    /// The card of a "report" answer; empty: the report card with its export buttons.
    AssistantCardBuilder report_card;
};

/// The assistant panel with the program's defaults (system voices, the shop database).
[[nodiscard]] QWidget* AssistantView(Page& page, const UserData& user_data);

/// The assistant panel: a chat card floating over the bottom right of the window above a dimming veil,
/// built hidden and not attached to the page (the dashboard puts it in the page's overlay). Questions
/// are answered on workers from the local database; every answer is shown, in the order the workers
/// finish. Reads only preferences while it is built. Throws what building its services throws. UI thread.
[[nodiscard]] QWidget* AssistantView(Page& page, const UserData& user_data, AssistantViewOptions options);

/// The system voices (espeak-ng): an engine per call, none at all once one could not start.
[[nodiscard]] platform::SpeechEngineFactory system_speech_engine();

/// Test probe: true while the panel's preference listener is still registered with the store (it is
/// withdrawn when the panel is destroyed). `panel` is what `AssistantView` returned.
[[nodiscard]] std::function<bool()> assistant_listener_probe(QWidget* panel);

} // namespace qor::ui
