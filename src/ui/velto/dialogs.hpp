#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <string_view>

#include "ui/velto/dialog.hpp"
#include "ui/velto/tokens.hpp"

class QWidget;

/// The dialogs and messages every screen shows, one way each. UI thread.
namespace qor::ui::velto {

/// Shows a Spanish `text` (translated as shown) in the snack bar on `color`: a palette colour, or a named
/// one with its Material value ("green" is #4CAF50); empty: the overlay's own surface and ink.
void show_message(Overlay& overlay, const QString& text, std::string_view color);

/// Opens `dialog` over the screen whose root is `screen`: the dialog's handlers use the screen's state,
/// so it goes with the screen when it is still open then; closing it destroys it.
void open_screen_dialog(Overlay& overlay, QWidget* screen, Dialog* dialog);
/// Closes `dialog`. By reference: a write that finishes late closes its own dialog, never one opened
/// since, and nothing when it is already gone.
void close_screen_dialog(Overlay& overlay, const QPointer<Dialog>& dialog);

/// The texts and look of a delete confirmation; texts are Spanish source texts.
struct DeleteConfirmation
{
    QString title;
    /// A line beside a warning sign above the message; empty: none.
    QString heading;
    QString message;
    /// The action that keeps the record; empty: no such action.
    QString cancel_text;
    QString confirm_text;
    QString cancel_name;
    QString confirm_name = QStringLiteral("delete_confirm");
    /// The confirming action filled in the danger colour; otherwise its text is in that colour.
    bool filled = false;
    /// The confirming action's colour; empty: the palette's danger colour.
    std::string confirm_color;
    /// The text's width: fixed when above 0, otherwise up to 460.
    int width = 0;
};

/// A delete confirmation named "delete_dialog". `confirm` gets its button (the trigger `run_action` keeps
/// busy) and the dialog; the cancel action closes it with `close_screen_dialog`. Open it with
/// `open_screen_dialog`.
[[nodiscard]] Dialog* delete_confirmation(Overlay& overlay,
    const DeleteConfirmation& texts,
    const VeltoPalette& palette,
    std::function<void(QWidget* button, const QPointer<Dialog>& dialog)> confirm);

} // namespace qor::ui::velto
