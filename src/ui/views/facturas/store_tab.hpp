#pragma once

#include <QWidget>

#include <string>

#include "core/documents/print_settings.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/support/json.hpp"
#include "ui/screen.hpp"

class QLineEdit;
class QPlainTextEdit;

namespace qor::ui::facturas {

/// The print settings' "Tienda" tab: the store identity and terms printed on the invoice. UI thread.
class StoreTab final : public QWidget
{
public:
    /// Starts from the stored `preferences`; the phone's identity in `user_data` shows as the hints.
    StoreTab(const json::Object& preferences, const UserData& user_data, QWidget* parent = nullptr);

    /// The store a test print shows: the typed identity, or the phone's where a field is empty.
    [[nodiscard]] hardware::StoreInfo test_store_info(const UserData& user_data) const;
    /// The typed terms, as typed.
    [[nodiscard]] std::string terms() const;
    void fill(documents::SettingsForm& form) const;

private:
    QLineEdit* m_name = nullptr;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_phone = nullptr;
    QPlainTextEdit* m_terms = nullptr;
};

} // namespace qor::ui::facturas
