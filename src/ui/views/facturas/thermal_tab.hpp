#pragma once

#include <QWidget>

#include <string>

#include "core/documents/print_settings.hpp"
#include "core/preferences/store.hpp"
#include "core/support/json.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QSlider;
class QVBoxLayout;

namespace qor::ui::facturas {

struct StoredValues;

/// The print settings' "Térmica y etiquetas" tab: the receipt's paper, logo, cut and feed, and the sticker
/// label's size with a preview of its fitted text in `currency`. UI thread.
class ThermalTab final : public QWidget
{
public:
    ThermalTab(Page& page,
        const json::Object& preferences,
        preferences::PagePreferenceStore& prefs,
        std::string currency,
        const velto::VeltoPalette& palette,
        QWidget* parent = nullptr);

    [[nodiscard]] documents::LabelFields label_fields() const;
    /// The receipt's paper width as chosen ("58", "80", or a stored value none of them).
    [[nodiscard]] std::string paper() const;
    [[nodiscard]] int logo_percent() const;
    [[nodiscard]] bool receipt_manual_cut() const;
    /// The final feed as typed, read by the caller.
    [[nodiscard]] std::string feed_gap_text() const;
    /// The receipt's choices, the feed apart.
    void fill(documents::SettingsForm& form) const;

private:
    void add_receipt_section(const StoredValues& stored, const velto::VeltoPalette& palette, QVBoxLayout* column);
    void add_label_section(const StoredValues& stored, const velto::VeltoPalette& palette, QVBoxLayout* column);
    void connect_previews(Page& page);
    void update_label_preview();
    void take_label_profile();

    preferences::PagePreferenceStore& m_prefs;
    std::string m_currency;
    QComboBox* m_receipt_width = nullptr;
    QLabel* m_thermal_logo_value = nullptr;
    QSlider* m_thermal_logo = nullptr;
    QFrame* m_thermal_logo_preview = nullptr;
    QCheckBox* m_receipt_manual_cut = nullptr;
    QLineEdit* m_receipt_gap = nullptr;
    QComboBox* m_label_profile = nullptr;
    QLineEdit* m_label_width = nullptr;
    QLineEdit* m_label_height = nullptr;
    QLineEdit* m_label_gap = nullptr;
    QCheckBox* m_manual_cut = nullptr;
    QWidget* m_label_preview = nullptr;
};

} // namespace qor::ui::facturas
