/*
 * Lets the user type the store name, address, phone and terms for the invoice. Saved overrides
 * fill the fields, while the identity received from the phone appears only as placeholder text, so
 * an empty field stays empty when read. The typed values leave in two ways: as a store for test
 * output, and as entries of the settings form when saving.
 */
#include "ui/views/facturas/store_tab.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <optional>

#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/controls.hpp"
#include "ui/views/facturas/facturas_support.hpp"
#include "ui/views/facturas/settings_fields_internal.hpp"

namespace qor::ui::facturas {

namespace {

/// The phone's store identity is data, shown as it is; only the fixed hints are translated.
QString store_hint(const std::optional<std::string>& value, const char* fallback)
{
    // A missing and an empty value are treated alike, so the field never shows a blank hint.
    return value && !value->empty() ? qs(*value) : source_text(QString::fromUtf8(fallback));
}

} // namespace

StoreTab::StoreTab(const json::Object& preferences, const UserData& user_data, QWidget* parent)
    : QWidget(parent)
{
    // This only refers to the preferences and is used within the constructor, so the tab keeps no
    // link to them afterwards.
    const StoredValues stored { preferences };
    auto* store_column = new QVBoxLayout(this);
    m_name = add_text_field(store_column,
        this,
        QStringLiteral("Nombre en la factura (opcional)"),
        store_hint(user_data.store_name, "Nombre recibido desde el móvil"),
        "t_store_name");
    m_address = add_text_field(store_column,
        this,
        QStringLiteral("Dirección en la factura (opcional)"),
        store_hint(user_data.store_address, "Dirección recibida desde el móvil"),
        "t_store_address");
    m_phone = add_text_field(store_column,
        this,
        QStringLiteral("Teléfono en la factura (opcional)"),
        store_hint(user_data.store_phone, "Teléfono recibido desde el móvil"),
        "t_store_phone");
    // Only the saved override is put in as text. Filling in the phone's value here would make fill
    // save it as if the user had typed it.
    m_name->setText(qs(stored.text("invoice_store_name")));
    m_address->setText(qs(stored.text("invoice_store_address")));
    m_phone->setText(qs(stored.text("invoice_store_phone")));
    store_column->addWidget(velto::make_text(QStringLiteral("Términos de la factura"), this));
    m_terms = new QPlainTextEdit(this);
    m_terms->setObjectName(QStringLiteral("t_terms"));
    m_terms->setFixedHeight(100);
    m_terms->setPlainText(qs(stored.text("invoice_terms")));
    store_column->addWidget(m_terms);
    store_column->addStretch(1);
}

hardware::StoreInfo StoreTab::test_store_info(const UserData& user_data) const
{
    // The fields are passed on as typed, with user_data beside them to stand in for the empty
    // ones.
    return documents::test_store_info(ss(m_name->text()), ss(m_address->text()), ss(m_phone->text()), user_data);
}

std::string StoreTab::terms() const
{
    return ss(m_terms->toPlainText());
}

void StoreTab::fill(documents::SettingsForm& form) const
{
    // Empty fields are written as empty strings, without falling back to the phone's identity.
    form.store_name = ss(m_name->text());
    form.store_address = ss(m_address->text());
    form.store_phone = ss(m_phone->text());
    form.terms = terms();
}

} // namespace qor::ui::facturas
