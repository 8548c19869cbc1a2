/*
 * Edits the status message template and saves it in two places: the caller's copy, through the
 * callback, and the client storage. The constructor builds the dialog, open() shows it, and save()
 * runs the callback, the storage write, the closing and the confirmation in that order.
 */
#include "ui/views/taller/message_template_dialog.hpp"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>

#include <utility>

#include "core/business/workshop.hpp"
#include "core/support/json.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/layouts.hpp"

namespace qor::ui::taller {

using velto::styled_text;

MessageTemplateDialog::MessageTemplateDialog(
    Page& page, const velto::VeltoPalette& palette, const std::string& in_use, std::function<void(std::string)> saved)
    : m_page(page)
    , m_saved(std::move(saved))
{
    const std::string stored = page.storage_text(business::TEMPLATE_STORAGE_KEY);
    auto* hint =
        styled_text(QStringLiteral("Usa estas variables: {cliente}, {equipo}, {estado}, {precio}"), "grey", 12, false);
    hint->setWordWrap(true);
    auto* label = styled_text(QStringLiteral("Plantilla de Mensaje"), palette.text_muted, 12, false);
    // An empty stored text counts as none, so the field then starts from the template in use.
    m_text = new QPlainTextEdit(qs(stored.empty() ? in_use : stored));
    m_text->setObjectName(QStringLiteral("template_text"));
    m_text->setFixedHeight(150);
    m_dialog = new PageDialog(
        QStringLiteral("Configurar Mensaje WhatsApp"), velto::column_box(500, { hint, label, m_text }), palette);
    m_dialog->setObjectName(QStringLiteral("template_dialog"));
    // Parent ownership means this object must be created with new. It also lets the save action
    // capture a plain `this`, as the button cannot outlive it.
    setParent(m_dialog); // goes with its dialog
    QPointer<PageDialog> alive(m_dialog);
    m_dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(m_page, alive); });
    m_dialog->add_action(
        QStringLiteral("Guardar"), [this] { save(); }, true);
}

void MessageTemplateDialog::open(QWidget* screen)
{
    velto::open_screen_dialog(m_page, screen, m_dialog);
}

void MessageTemplateDialog::save()
{
    const std::string text = ss(m_text->toPlainText());
    // The screen takes the template first: a storage write that fails leaves it in use, the dialog open.
    if (m_saved) {
        m_saved(text);
    }
    // If this throws, the lines below are skipped, so the confirmation appears only after the
    // write has returned.
    m_page.client_storage().set(business::TEMPLATE_STORAGE_KEY, json::Value(text));
    velto::close_screen_dialog(m_page, QPointer<PageDialog>(m_dialog));
    velto::show_message(m_page, source_text(QStringLiteral("Plantilla guardada!")), "green");
}

} // namespace qor::ui::taller
