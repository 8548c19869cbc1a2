#pragma once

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
#include "ui/views/facturas/facturas_support.hpp"
#include "ui/worker.hpp"

/// The documents centre's state and handlers. UI thread.
namespace qor::ui::facturas {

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
    /// Shared with an open settings dialog, which acts only while the screen lives.
    std::shared_ptr<InvoiceLook> look = std::make_shared<InvoiceLook>();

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
    void open_config_dialog();
};

} // namespace qor::ui::facturas
