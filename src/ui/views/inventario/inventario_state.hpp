#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QTableView>
#include <QVariant>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/business/stock.hpp"
#include "core/business/stock_lists.hpp"
#include "core/persistence/database.hpp"
#include "ui/page.hpp"
#include "ui/screen.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/inventario/donut_chart.hpp"
#include "ui/worker.hpp"

/// What the stock screen's parts share: its state and handlers. UI thread.
namespace qor::ui::inventario {

enum ProductColumn
{
    P_FOTO,
    P_CODIGO,
    P_PRODUCTO,
    P_CATEGORIA,
    P_STOCK,
    P_COSTO,
    P_VENTA,
    P_REVENDEDOR,
    P_ACCIONES,
};

enum PhoneColumn
{
    T_FOTO,
    T_EQUIPO,
    T_IMEI,
    T_ESTADO,
    T_COSTO,
    T_VENTA,
    T_REVENDEDOR,
    T_STOCK,
    T_ACCIONES,
};

enum SaleColumn
{
    S_FECHA,
    S_ID,
    S_TOTAL,
    S_PAGO,
    S_ACCIONES,
};

enum Tab
{
    TAB_PRODUCTS,
    TAB_PHONES,
    TAB_SALES,
};

struct InventarioState
{
    Page* page = nullptr;
    UserData user;
    std::shared_ptr<persistence::Database> database;
    velto::VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::filesystem::path assets_dir;
    std::filesystem::path data_dir;

    std::shared_ptr<business::StockLists> lists = std::make_shared<business::StockLists>();
    std::uint64_t next_generation = 0;
    std::vector<std::size_t> shown_products;
    std::vector<std::size_t> shown_phones;
    std::vector<std::size_t> shown_sales;

    QPointer<QWidget> root;
    QLabel* lbl_inversion = nullptr;
    QLabel* lbl_ganancia = nullptr;
    QLabel* lbl_productos = nullptr;
    QLabel* lbl_telefonos = nullptr;
    QLabel* lbl_low_stock = nullptr;
    DonutChart* chart_distribution = nullptr;
    QLabel* lbl_products_mix = nullptr;
    QLabel* lbl_phones_mix = nullptr;
    QLabel* lbl_mix_empty = nullptr;
    QWidget* search_field = nullptr;
    QLineEdit* txt_search = nullptr;
    QTabWidget* tabs = nullptr;
    QPushButton* btn_add = nullptr;
    RecordTableModel* products_model = nullptr;
    RecordTableModel* phones_model = nullptr;
    RecordTableModel* sales_model = nullptr;
    QTableView* products_table = nullptr;
    QTableView* phones_table = nullptr;
    QTableView* sales_table = nullptr;
    LoadSequence loads;
    // Per tab: its list read anew for a search, and its next page asked for by scrolling.
    std::array<LoadSequence, 3> list_loads;
    std::array<LoadSequence, 3> page_loads;

    // Texts the rows repeat, translated once per screen.
    QString no_name;
    QString general;
    QString device;
    QString no_model;
    QString no_state;
    QString no_method;
    QString qr_tip;
    QString delete_tip;
    QString empty_products;
    QString empty_phones;
    QString empty_sales;

    // Loading and the lists (stock_tables.cpp).
    void run_load_data();
    /// How a failed read or delete is told: its line (`prefix` and the error's text) on standard output,
    /// written even when the screen went before the reply, then reported as a load without a hook.
    [[nodiscard]] FailureHook stock_failure(std::string prefix) const;
    void apply_lists(std::shared_ptr<business::StockLists> read);
    void apply_figures(const business::StockFigures& f);
    void filter_inventory();
    template <class Row, class Filter, class Cell>
    void show_list(int tab,
        business::StockList<Row> business::StockLists::*member,
        RecordTableModel* model,
        QTableView* table,
        std::vector<std::size_t>& shown,
        const QString& empty,
        Filter filter,
        Cell cell);
    template <class Row> void read_list_anew(int tab, business::StockList<Row> business::StockLists::*member);
    template <class Row, class Filter>
    void fetch_more(int tab,
        business::StockList<Row> business::StockLists::*member,
        RecordTableModel* model,
        std::vector<std::size_t>& shown,
        Filter filter);
    void fetch_more_of(int tab);
    void handle_tab_change();

    // The rows' cells (stock_cells.cpp).
    [[nodiscard]] QVariant product_cell(int row, int column, int role) const;
    [[nodiscard]] QVariant phone_cell(int row, int column, int role) const;
    enum class Price
    {
        Cost,
        Sale,
        Reseller
    };
    /// One of the three prices of a product or phone: cost muted, sale bold in green, reseller in blue.
    [[nodiscard]] QVariant price_cell(double amount, Price price, int role) const;
    /// The QR and delete buttons of a stock row.
    [[nodiscard]] QVariant row_actions() const;
    [[nodiscard]] QVariant sale_cell(int row, int column, int role) const;
    [[nodiscard]] static QVariant placeholder(
        const QString& text, int column, int role, const velto::VeltoPalette& palette);

    // The add button and a row's actions (inventario_view.cpp).
    void open_add_router();
    void open_qr_dialog(const std::string& id, business::StockKind kind);
    void delete_item(QWidget* trigger, const std::string& id, business::StockKind kind);
    void message(const QString& spanish, std::string_view color) const;
};

} // namespace qor::ui::inventario
