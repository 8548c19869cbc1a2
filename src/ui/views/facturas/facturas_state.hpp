#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTabBar>
#include <QTableView>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app/logging_config.hpp"
#include "core/documents/document_list.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/support/json.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/facturas/document_table.hpp"
#include "ui/worker.hpp"

class QFrame;
class QPlainTextEdit;
class QPushButton;
class QSlider;

/// What the documents centre's parts share: its state and handlers, the settings dialog's controls and
/// small helpers. UI thread.
namespace qor::ui::facturas {

using documents::DocumentList;
using documents::DocumentRecord;
using velto::VeltoPalette;

/// Where the printers page of the system opens: the print service's own administration page.
inline constexpr const char* PRINTER_SETTINGS_URL = "http://localhost:631/printers/";

[[nodiscard]] logging::Logger& facturas_logger();
[[nodiscard]] QString qs(std::string_view text);
using velto::weighted_text;
/// A drop-down keeps a stored value that is none of its options: shown as its placeholder, read back
/// until the user picks an option.
void set_dropdown_value(QComboBox* combo, const QString& value);
[[nodiscard]] QString dropdown_value(const QComboBox* combo);
[[nodiscard]] bool file_exists(const std::optional<std::string>& path);
void remove_quietly(const std::optional<std::string>& path);
/// Shows the logo at `path` (hidden when none) `width` pixels wide in the settings dialog's preview.
void show_logo_image(QLabel* image, const std::optional<std::string>& path, double width);
/// Sizes the thermal logo preview for a logo printed `percent` of the paper's width.
void size_thermal_preview(QFrame* preview, double percent);

/// The controls of an open settings dialog.
struct ConfigControls
{
    json::Object current_preferences;
    QPointer<PageDialog> dialog;
    QLineEdit* t_store_name = nullptr;
    QLineEdit* t_store_address = nullptr;
    QLineEdit* t_store_phone = nullptr;
    QPlainTextEdit* t_terms = nullptr;
    QSlider* sld_header = nullptr;
    QSlider* sld_body = nullptr;
    QSlider* sld_logo = nullptr;
    QComboBox* dd_receipt_width = nullptr;
    QLabel* thermal_logo_value = nullptr;
    QSlider* sld_thermal_logo = nullptr;
    QFrame* thermal_logo_preview = nullptr;
    QCheckBox* sw_receipt_manual_cut = nullptr;
    QLineEdit* t_receipt_gap = nullptr;
    QComboBox* dd_label_profile = nullptr;
    QLineEdit* t_label_width = nullptr;
    QLineEdit* t_label_height = nullptr;
    QLineEdit* t_label_gap = nullptr;
    QCheckBox* sw_manual_cut = nullptr;
    QWidget* label_preview = nullptr;
    QComboBox* dd_printer = nullptr;
    QWidget* scan_indicator = nullptr;
    QLabel* img_logo_preview = nullptr;
    QLabel* a4_logo_value = nullptr;
    QPushButton* btn_upload = nullptr;
    QPushButton* btn_test_a4 = nullptr;
    QPushButton* btn_scan = nullptr;
    QPushButton* btn_test_thermal = nullptr;
    QPushButton* btn_bt = nullptr;
    /// The printer scans of this dialog (opening, the Hardware tab, "Refrescar"): only the newest is shown,
    /// and the busy ring stays until it answers.
    LoadSequence printer_scans;

    [[nodiscard]] documents::LabelFields label_fields() const
    {
        return documents::LabelFields { ss(dropdown_value(dd_label_profile)),
            ss(t_label_width->text()),
            ss(t_label_height->text()),
            ss(t_label_gap->text()),
            sw_manual_cut->isChecked() };
    }
};

/// Keeps the dialog's control record alive while the dialog exists.
class ControlsHolder final : public QObject
{
public:
    ControlsHolder(std::shared_ptr<ConfigControls> controls, QObject* parent)
        : QObject(parent)
        , m_controls(std::move(controls))
    {
    }

private:
    std::shared_ptr<ConfigControls> m_controls;
};

struct ConfigControls;

struct FacturasState : std::enable_shared_from_this<FacturasState>
{
    Page* page = nullptr;
    UserData user_data;
    preferences::PagePreferenceStore* prefs = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::filesystem::path local_logo_path;

    // The screen's state.
    DocumentList all_items;
    int font_header = 12;
    int font_body = 10;
    std::optional<std::string> logo_path;
    std::optional<std::string> invoice_logo_path;
    int logo_size = 100;
    QPointer<QLabel> current_preview_img;
    std::optional<std::string> pending_logo_path;

    QPointer<QWidget> root;
    QPointer<QLineEdit> txt_search;
    QPointer<QTabBar> tabs;
    QPointer<QTableView> data_table;
    /// The busy sign shown while the documents are read.
    QPointer<QWidget> busy;
    /// The documents the table shows, in its row order.
    DocumentRows table_rows { DocumentList {} };
    LoadSequence loads;

    void show_msg(const std::string& text, const std::string& color = {});

    void logo_step(const json::Object& preference_values);
    void render_table(const DocumentList& items);
    void filter_data();
    void run_load_data();
    void set_loading(bool loading);
    void request_delete_item(const ItemRef& item);
    void soft_delete_item(const ItemRef& item, QWidget* trigger, const QPointer<PageDialog>& dialog);
    void open_print_options(const ItemRef& item);
    void print_action(const ItemRef& item, const std::string& mode, const QPointer<PageDialog>& dialog);
    void generate_and_open_a4(
        const DocumentRecord& item, const hardware::StoreInfo& store_info, const documents::InvoiceSizes& sizes = {});
    void open_config_dialog();
    // The settings dialog's tabs and handlers, one function each.
    QWidget* config_store_tab(const std::shared_ptr<ConfigControls>& c);
    QWidget* config_design_tab(const std::shared_ptr<ConfigControls>& c);
    QWidget* config_thermal_tab(const std::shared_ptr<ConfigControls>& c);
    QWidget* config_hardware_tab(const std::shared_ptr<ConfigControls>& c);
    void connect_config_previews(const std::shared_ptr<ConfigControls>& c, QWidget* box);
    void connect_config_buttons(const std::shared_ptr<ConfigControls>& c, QWidget* box);
    void add_config_actions(const std::shared_ptr<ConfigControls>& c, PageDialog* dialog);
    void open_windows_settings();
    void scan_printers(const std::shared_ptr<ConfigControls>& controls, bool report);
};

} // namespace qor::ui::facturas
