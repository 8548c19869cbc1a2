#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

#include "core/support/json.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

class QComboBox;
class QPushButton;

namespace qor::ui::facturas {

/// The print settings' "Hardware" tab: the printer, read from the system's print queues, and the test
/// and Bluetooth buttons. UI thread.
class HardwareTab final : public QWidget
{
public:
    /// A printer reading is shown only while this tab and `screen` (the documents screen, when given) exist.
    HardwareTab(Page& page,
        QWidget* screen,
        const json::Object& preferences,
        const velto::VeltoPalette& palette,
        QWidget* parent = nullptr);

    /// Reads the installed printers into the list, keeping the choice; `report` says how many were found.
    /// Only the newest reading is shown, and the busy ring stays until it answers.
    void scan_printers(bool report);
    /// The chosen printer, or the stored one none of the list.
    [[nodiscard]] std::string printer() const;
    [[nodiscard]] QPushButton* scan_button() const;
    [[nodiscard]] QPushButton* test_button() const;
    [[nodiscard]] QPushButton* bluetooth_button() const;

private:
    Page& m_page;
    QPointer<QWidget> m_screen;
    velto::VeltoPalette m_palette;
    QComboBox* m_printer = nullptr;
    QWidget* m_scan_indicator = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_bluetooth = nullptr;
    LoadSequence m_scans;
};

} // namespace qor::ui::facturas
