#pragma once

#include <QWidget>

#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/facturas/facturas_support.hpp"

class QLabel;
class QPushButton;
class QSlider;

namespace qor::ui::facturas {

/// The print settings' "Diseño" tab: the A4 page's font sizes and logo, with its preview. UI thread.
class DesignTab final : public QWidget
{
public:
    DesignTab(const InvoiceLook& look, const VeltoPalette& palette, QWidget* parent = nullptr);

    /// The sizes as the sliders stand.
    [[nodiscard]] documents::InvoiceSizes sizes() const;
    void fill(documents::SettingsForm& form) const;
    [[nodiscard]] QPushButton* upload_button() const;
    [[nodiscard]] QPushButton* preview_button() const;
    /// Where the logo is shown, picked or stored.
    [[nodiscard]] QLabel* logo_preview() const;

private:
    QSlider* m_header = nullptr;
    QSlider* m_body = nullptr;
    QSlider* m_logo = nullptr;
    QLabel* m_logo_value = nullptr;
    QLabel* m_logo_preview = nullptr;
    QPushButton* m_upload = nullptr;
    QPushButton* m_preview = nullptr;
};

} // namespace qor::ui::facturas
