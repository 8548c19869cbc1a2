#pragma once

#include <QString>

#include <filesystem>
#include <string>

#include "ui/velto/dialog.hpp"
#include "ui/velto/tokens.hpp"

class QThreadPool;
class QWidget;

/// The dialog that shows a record's local identifier: its QR image and its code to copy. UI thread.
namespace qor::ui::velto {

/// What one screen shows in it; texts are Spanish source texts.
struct LocalIdDialog
{
    /// The QR image's folder and the record id its file is named after, and the code it encodes.
    std::filesystem::path folder;
    std::string record_id;
    std::string code;
    /// The image's own file name inside `folder`; empty: the record's usual file (`local_qr::save_qr_png`).
    std::string file_name;
    QString title;
    QString note;
    /// The note's colour; empty: the palette's muted text.
    std::string note_color;
    /// The copy action's text; empty: an icon-only button.
    QString copy_text;
    QString copied_message;
    /// The copied message's colour (see `show_message`).
    std::string copied_color;
    /// An image that cannot be written opens nothing and says nothing (else the overlay tells why).
    bool silent_failure = false;
    /// The look the till asks for: the title centred and the code on a rounded, borderless field of white at
    /// 10 %. Every screen's image has rounded corners.
    bool centred_title = false;
    bool soft_code_field = false;
};

/// Writes the QR image of `request.code` on `pool` and then, while `screen` still exists, opens the dialog
/// "qr_dialog" over it (its image "qr_image", its code "qr_code_text", its copy action "qr_copy"). When
/// the image cannot be written no dialog opens, and the overlay reports the error unless the request is
/// `silent_failure`.
void open_local_id_dialog(
    Overlay& overlay, QWidget* screen, QThreadPool& pool, const VeltoPalette& palette, LocalIdDialog request);

} // namespace qor::ui::velto
