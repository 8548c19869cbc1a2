#pragma once

#include <QObject>

#include <functional>
#include <string>

#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"

class QPlainTextEdit;

namespace qor::ui::taller {

/// The dialog that edits the status message sent to a repair's customer ("template_dialog"): it shows the
/// stored template, else `in_use`; "Guardar" hands the text to `saved` and then stores it in the client storage.
/// It lives as long as its dialog. UI thread.
class MessageTemplateDialog final : public QObject
{
public:
    MessageTemplateDialog(Page& page,
        const velto::VeltoPalette& palette,
        const std::string& in_use,
        std::function<void(std::string)> saved);

    [[nodiscard]] PageDialog* dialog() const noexcept
    {
        return m_dialog;
    }
    /// Shows the dialog over the screen whose root is `screen`, which it goes with.
    void open(QWidget* screen);

private:
    void save();

    Page& m_page;
    std::function<void(std::string)> m_saved;
    PageDialog* m_dialog = nullptr;
    QPlainTextEdit* m_text = nullptr;
};

} // namespace qor::ui::taller
