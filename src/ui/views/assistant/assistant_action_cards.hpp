#pragma once

class QWidget;

namespace qor::assistant {
struct AssistantResponse;
}

/// The two cards of the assistant's conversation that act outside it: the chat reminder waiting for a
/// person's confirmation, and the report that is written to a file. The panel appends what they return
/// to its conversation, in a row of its own. Built on the UI thread; each keeps its own copy of `chat`.
namespace qor::ui {

struct AssistantChat;

/// The draft of a chat reminder with "cancel" and "confirm" buttons, inside the holder returned (the
/// control that cancelling hides). Confirming builds the chat link with the region of that moment and
/// opens it in the browser, where the user decides whether to send it; any press may be repeated. The
/// button labels keep the language in force now. Nothing is stored, nothing is sent by the program.
[[nodiscard]] QWidget* whatsapp_card(const assistant::AssistantResponse& response, AssistantChat& chat);

/// A report answer with a "CSV" and an "HTML / Imprimir" button. Each press writes the report again on
/// a worker (a financial report for the question's period as of that press, or the collections), then
/// tells in a bubble where it was saved and opens the folder that holds it.
[[nodiscard]] QWidget* report_card(const assistant::AssistantResponse& response, AssistantChat& chat);

} // namespace qor::ui
