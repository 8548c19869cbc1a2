#include "ui/views/facturas/hardware_tab.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "core/hardware/printer_manager.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/facturas/facturas_support.hpp"
#include "ui/views/facturas/settings_fields_internal.hpp"

namespace qor::ui::facturas {

using velto::ButtonKind;
using velto::make_button;

HardwareTab::HardwareTab(
    Page& page, QWidget* screen, const json::Object& preferences, const VeltoPalette& palette, QWidget* parent)
    : QWidget(parent)
    , m_page(page)
    , m_screen(screen)
    , m_palette(palette)
{
    const StoredValues stored { preferences };
    auto* hardware_column = new QVBoxLayout(this);
    hardware_column->addWidget(velto::make_text(QStringLiteral("Impresora"), this));
    auto* printer_row = new QHBoxLayout;
    m_printer = velto::make_dropdown({}, this);
    m_printer->setObjectName(QStringLiteral("dd_printer"));
    set_dropdown_value(m_printer, qs(stored.text("printer_name")));
    printer_row->addWidget(m_printer, 1);
    m_scan_indicator = new velto::BusyRing(20, velto::to_qcolor(palette.accent), this);
    m_scan_indicator->setObjectName(QStringLiteral("scan_indicator"));
    m_scan_indicator->setFixedSize(20, 20);
    m_scan_indicator->setVisible(false);
    printer_row->addWidget(m_scan_indicator);
    m_scan = make_button(QStringLiteral("Refrescar"), ButtonKind::Elevated, "REFRESH", {}, this);
    m_scan->setObjectName(QStringLiteral("btn_scan"));
    printer_row->addWidget(m_scan);
    hardware_column->addLayout(printer_row);
    hardware_column->addSpacing(10);
    m_test = make_button(QStringLiteral("Prueba térmica"), ButtonKind::Filled, "PRINT_ROUNDED", {}, this);
    m_test->setObjectName(QStringLiteral("btn_test_thermal"));
    velto::style_filled_button(m_test, palette.warning, palette, velto::FilledSize::Action);
    hardware_column->addWidget(m_test, 0, Qt::AlignLeft);
    QFrame* bt_divider = divider(palette, this);
    bt_divider->setObjectName(QStringLiteral("bt_divider"));
    hardware_column->addWidget(bt_divider);
    m_bluetooth = make_button(QStringLiteral("Bluetooth (Windows)"), ButtonKind::Elevated, "BLUETOOTH", {}, this);
    m_bluetooth->setObjectName(QStringLiteral("btn_bt"));
#ifndef Q_OS_WIN
    // Bluetooth printers are paired in the Windows settings; here printing goes to the system's print queues
    // only, so the button would promise what this computer cannot do. Its divider goes with it, or the tab
    // would end in a line with nothing under it.
    m_bluetooth->setVisible(false);
    bt_divider->setVisible(false);
#endif
    hardware_column->addWidget(m_bluetooth, 0, Qt::AlignLeft);
    hardware_column->addStretch(1);
}

void HardwareTab::scan_printers(bool report)
{
    m_scan_indicator->setVisible(true);
    QPointer<QComboBox> dropdown(m_printer);
    QPointer<QWidget> indicator(m_scan_indicator);
    // The dialog outlives its screen for a moment after the screen goes; a reading then tells nothing.
    QObject* bound = m_screen.isNull() ? static_cast<QObject*>(m_printer) : m_screen.data();
    run_worker(
        m_page,
        bound,
        m_scans,
        m_scans.begin(),
        [] { return hardware::PrinterManager::get_system_printers(); },
        [page = &m_page, palette = m_palette, dropdown, indicator, report](const std::vector<std::string>& names) {
            if (dropdown.isNull()) {
                return;
            }
            if (!indicator.isNull()) {
                indicator->setVisible(false);
            }
            const QString selected = dropdown_value(dropdown.data());
            dropdown->clear();
            for (const std::string& name : names) {
                dropdown->addItem(qs(name), qs(name));
            }
            set_dropdown_value(dropdown.data(), selected);
            if (report) {
                show_msg(*page, palette, "Encontrados: " + std::to_string(names.size()));
            }
        },
        { .where = "documents",
            .prefix = QStringLiteral("No se pudo buscar impresoras: "),
            .color = m_palette.danger,
            .handle = [dropdown, indicator](const ActionFailure& failure) {
                if (dropdown.isNull()) {
                    // The dialog went: only the log learns of it.
                    (void)failure.owner_sentence("documents");
                    return failure.is<std::exception>();
                }
                if (!indicator.isNull()) {
                    indicator->setVisible(false);
                }
                return false;
            } });
}

std::string HardwareTab::printer() const
{
    return ss(dropdown_value(m_printer));
}

QPushButton* HardwareTab::scan_button() const
{
    return m_scan;
}

QPushButton* HardwareTab::test_button() const
{
    return m_test;
}

QPushButton* HardwareTab::bluetooth_button() const
{
    return m_bluetooth;
}

} // namespace qor::ui::facturas
