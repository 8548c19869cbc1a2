#include "ui/views/inventario_view.hpp"

#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/stock.hpp"
#include "core/imaging/imaging.hpp"
#include "core/local_qr.hpp"
#include "core/persistence/database.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"
#include "ui/i18n.hpp"
#include "ui/image_file.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::StockPhone;
using business::StockProduct;
using business::StockSale;
using velto::VeltoPalette;

// ---------------------------------------------------------------------------------------------------------
// Donut chart

DonutChart::DonutChart(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(176, 156);
}

void DonutChart::set_sections(std::vector<DonutSection> sections, const QColor& title_color)
{
    m_sections = std::move(sections);
    m_title_color = title_color;
    update();
}

void DonutChart::paintEvent(QPaintEvent* /*event*/)
{
    double total = 0;
    for (const auto& section : m_sections) {
        total += section.value;
    }
    if (total <= 0) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int outer = std::min(width(), height()) / 2 - 2;
    const int hole = 32;
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QRectF outer_box(centre.x() - outer, centre.y() - outer, 2.0 * outer, 2.0 * outer);
    const QRectF inner_box(centre.x() - hole, centre.y() - hole, 2.0 * hole, 2.0 * hole);
    // The gap between sections, as an angle at the middle of the ring.
    const double gap = m_sections.size() > 1 ? 6.0 / ((outer + hole) / 2.0) * 180.0 / std::numbers::pi : 0.0;
    double start = 90.0;
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    for (const auto& section : m_sections) {
        const double sweep = section.value / total * 360.0;
        const double drawn = std::max(0.0, sweep - gap);
        QPainterPath path;
        path.arcMoveTo(outer_box, start - gap / 2);
        path.arcTo(outer_box, start - gap / 2, -drawn);
        path.arcTo(inner_box, start - gap / 2 - drawn, drawn);
        path.closeSubpath();
        painter.fillPath(path, section.color);
        const double middle = (start - sweep / 2) * std::numbers::pi / 180.0;
        const double radius = (outer + hole) / 2.0;
        const QPointF at(centre.x() + radius * std::cos(middle), centre.y() - radius * std::sin(middle));
        painter.setPen(m_title_color);
        painter.drawText(QRectF(at.x() - 22, at.y() - 9, 44, 18), Qt::AlignCenter, section.title);
        start -= sweep;
    }
}

namespace {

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

QLabel* styled_text(const QString& spanish, const std::string& color, int size, int weight, QWidget* parent = nullptr)
{
    auto* label = make_text(spanish, parent);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(css(color))
                             .arg(size)
                             .arg(weight));
    return label;
}

QFont bold_font()
{
    QFont font;
    font.setBold(true);
    return font;
}

bool photo_exists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::path(path), error);
}

// One tab's list as read: its rows (products and telephones: whether each photo exists), where its next
// page starts, and what it was read for.
template <class Row> struct StockList
{
    std::vector<Row> rows;
    std::vector<bool> photo;
    std::optional<business::PageCursor> more;
    /// The search as typed when read, and what the database searched for (empty: every row).
    std::string read_for;
    std::string searched;
    /// Every row of the list is here: it is searched where it is held.
    bool every_row = false;
    /// Tells a page read for an earlier list of the tab from one for this list.
    std::uint64_t generation = 0;
};

struct StockLists
{
    StockList<StockProduct> products;
    StockList<StockPhone> phones;
    StockList<StockSale> sales;
};

template <class Row>
using PageLoader = business::StockPage<Row> (*)(
    persistence::Session&, std::string_view, const std::optional<business::PageCursor>&, std::size_t);

template <class Row> void add_page(StockList<Row>& list, business::StockPage<Row> page)
{
    for (Row& row : page.rows) {
        if constexpr (requires { row.image_path; }) {
            list.photo.push_back(photo_exists(row.image_path));
        }
        list.rows.push_back(std::move(row));
    }
    list.more = std::move(page.more);
}

// The first rows of a list: the whole list when it fits in one read, else the rows `search` matches, which
// the database finds among every row. `may_fit`: false when the list was already found longer than a read.
template <class Row>
StockList<Row> read_list(
    persistence::Session& session, PageLoader<Row> load, const std::string& search, bool may_fit = true)
{
    StockList<Row> list;
    list.read_for = search;
    const bool searched = !text::strip(search).empty();
    business::StockPage<Row> page;
    if (may_fit || !searched) {
        page = load(session, {}, std::nullopt, STOCK_WINDOW_ROWS);
        list.every_row = !page.more.has_value();
    }
    if (!list.every_row && searched) {
        page = load(session, search, std::nullopt, STOCK_WINDOW_ROWS);
        list.searched = search;
    }
    add_page(list, std::move(page));
    return list;
}

// The picked photo copied into the photo folder under a new name, the extension kept as picked; nullopt
// when it is no sound JPEG or PNG picture or cannot be copied (the item is then saved without a photo).
// The copy is the file's own bytes, written atomically.
std::optional<std::string> copy_photo(const std::string& picked, const std::filesystem::path& folder)
{
    try {
        const std::filesystem::path source(picked);
        const std::string bytes = imaging::read_image_file(source);
        const imaging::ImageFormat format = imaging::sniff_format(bytes);
        if (format != imaging::ImageFormat::Jpeg && format != imaging::ImageFormat::Png) {
            return std::nullopt;
        }
        const imaging::ImageSize size = imaging::read_dimensions(bytes);
        if (size.width <= 0 || size.height <= 0 || size.width * size.height > imaging::MAX_IMAGE_PIXELS) {
            return std::nullopt;
        }
        imaging::verify_structure(bytes);
        std::filesystem::create_directories(folder);
        const std::filesystem::path target = folder / (uuid::uuid4() + source.extension().string());
        atomic_write(target, bytes);
        return target.string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct InventarioState
{
    Page* page = nullptr;
    UserData user;
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::string language;
    std::filesystem::path assets_dir;
    std::filesystem::path data_dir;

    std::shared_ptr<StockLists> lists = std::make_shared<StockLists>();
    std::uint64_t next_generation = 0;
    std::vector<std::size_t> shown_products;
    std::vector<std::size_t> shown_phones;
    std::vector<std::size_t> shown_sales;

    std::optional<std::string> selected_image_path;
    QPointer<QLabel> current_img_control;
    QPointer<QWidget> current_icon_control;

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

    void show_msg(const QString& text, std::string_view color = {});
    void show_dialog(PageDialog* dialog);
    void close_dialog(PageDialog* dialog);

    void run_load_data();
    void apply_lists(std::shared_ptr<StockLists> read);
    void apply_figures(const business::StockFigures& f);
    void filter_inventory();
    template <class Row, class Filter, class Cell>
    void show_list(int tab,
        StockList<Row> StockLists::*member,
        PageLoader<Row> load,
        RecordTableModel* model,
        QTableView* table,
        std::vector<std::size_t>& shown,
        const QString& empty,
        Filter filter,
        Cell cell);
    template <class Row> void read_list_anew(int tab, StockList<Row> StockLists::*member, PageLoader<Row> load);
    template <class Row, class Filter>
    void fetch_more(int tab,
        StockList<Row> StockLists::*member,
        PageLoader<Row> load,
        RecordTableModel* model,
        std::vector<std::size_t>& shown,
        Filter filter);
    void handle_tab_change();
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
    [[nodiscard]] static QVariant placeholder(const QString& text, int column, int role, const VeltoPalette& palette);

    void open_add_router();
    void open_add_product_dialog();
    void open_add_phone_dialog();
    QWidget* photo_tile(const std::string& icon, const std::string& color);
    void pick_photo();
    void on_file_picked(const QStringList& files);
    void save_item(PageDialog* dialog,
        QWidget* trigger,
        bool phone,
        std::function<std::string(persistence::SessionFactory&, const std::string& photo)> store);

    void open_qr_dialog(const std::string& id, business::StockKind kind);
    void delete_item(QWidget* trigger, const std::string& id, business::StockKind kind);
};

// ---------------------------------------------------------------------------------------------------------
// Messages and dialogs

void InventarioState::show_msg(const QString& text, std::string_view color)
{
    page->show_snack(text, color.empty() ? palette.surface_high : ss(velto::to_qcolor(color).name()));
    page->update();
}

void InventarioState::show_dialog(PageDialog* dialog)
{
    page->open_dialog(dialog);
    page->update();
}

void InventarioState::close_dialog(PageDialog* dialog)
{
    page->close_dialog(dialog);
    page->update();
}

// ---------------------------------------------------------------------------------------------------------
// Loading and figures

void InventarioState::run_load_data()
{
    const std::uint64_t ticket = loads.begin();
    for (LoadSequence& sequence : list_loads) {
        sequence.invalidate();
    }
    for (LoadSequence& sequence : page_loads) {
        sequence.invalidate();
    }
    // The rows show as soon as they are read; the figures over every row follow.
    auto rows_read = ui_handover<std::shared_ptr<StockLists>>(
        *page, root.data(), loads, ticket, [this](std::shared_ptr<StockLists> read) { apply_lists(std::move(read)); });
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database = database, search = ss(txt_search->text()), rows_read = std::move(rows_read)] {
            try {
                persistence::Session session = database->SessionLocal();
                auto read = std::make_shared<StockLists>();
                read->products = read_list(session, business::load_product_page, search);
                read->phones = read_list(session, business::load_phone_page, search);
                read->sales = read_list(session, business::load_sale_page, search);
                rows_read(std::move(read));
                return business::stock_totals(session);
            } catch (const std::exception& error) {
                std::cout << "Error inventario: " << error.what() << std::endl;
                throw;
            }
        },
        [this](const business::StockFigures& figures) { apply_figures(figures); });
}

void InventarioState::apply_lists(std::shared_ptr<StockLists> read)
{
    lists = std::move(read);
    lists->products.generation = ++next_generation;
    lists->phones.generation = ++next_generation;
    lists->sales.generation = ++next_generation;
    filter_inventory();
}

void InventarioState::apply_figures(const business::StockFigures& f)
{
    lbl_inversion->setText(qs(business::whole_money(f.total_inv, currency)));
    lbl_ganancia->setText(qs(business::whole_money(f.potential_profit(), currency)));
    lbl_productos->setText(QString::number(f.count_prods));
    lbl_telefonos->setText(QString::number(f.count_tels));
    lbl_low_stock->setText(QString::number(f.count_low));

    const auto [product_percent, phone_percent] = business::inventory_distribution(f.val_prods, f.val_tels);
    const QString products_pct = qs(business::whole_percent(product_percent)) + QStringLiteral("%");
    const QString phones_pct = qs(business::whole_percent(phone_percent)) + QStringLiteral("%");
    // The legend follows the interface language after a load as it did before it.
    lbl_products_mix->setText(source_text(QStringLiteral("Productos")) + QStringLiteral(" · ") + products_pct);
    lbl_phones_mix->setText(source_text(QStringLiteral("Celulares")) + QStringLiteral(" · ") + phones_pct);
    lbl_mix_empty->setVisible(product_percent == 0 && phone_percent == 0);
    std::vector<DonutSection> sections;
    if (f.val_prods > 0) {
        sections.push_back({ f.val_prods, velto::to_qcolor(palette.accent), products_pct });
    }
    if (f.val_tels > 0) {
        sections.push_back({ f.val_tels, velto::to_qcolor(palette.info), phones_pct });
    }
    chart_distribution->set_sections(std::move(sections), velto::to_qcolor(palette.hero_text));
}

// ---------------------------------------------------------------------------------------------------------
// Search, tabs and rows

void InventarioState::filter_inventory()
{
    switch (tabs->currentIndex()) {
    case TAB_PRODUCTS:
        show_list(TAB_PRODUCTS,
            &StockLists::products,
            business::load_product_page,
            products_model,
            products_table,
            shown_products,
            empty_products,
            business::filter_products,
            [this](int r, int c, int role) { return product_cell(r, c, role); });
        break;
    case TAB_PHONES:
        show_list(TAB_PHONES,
            &StockLists::phones,
            business::load_phone_page,
            phones_model,
            phones_table,
            shown_phones,
            empty_phones,
            business::filter_phones,
            [this](int r, int c, int role) { return phone_cell(r, c, role); });
        break;
    default:
        show_list(TAB_SALES,
            &StockLists::sales,
            business::load_sale_page,
            sales_model,
            sales_table,
            shown_sales,
            empty_sales,
            business::filter_sales,
            [this](int r, int c, int role) { return sale_cell(r, c, role); });
        break;
    }
}

template <class Row, class Filter, class Cell>
void InventarioState::show_list(int tab,
    StockList<Row> StockLists::*member,
    PageLoader<Row> load,
    RecordTableModel* model,
    QTableView* table,
    std::vector<std::size_t>& shown,
    const QString& empty,
    Filter filter,
    Cell cell)
{
    const std::string needle = ss(txt_search->text());
    const StockList<Row>& list = (*lists).*member;
    if (!list.every_row && list.read_for != needle) {
        read_list_anew(tab, member, load); // meanwhile the rows read are narrowed
    }
    shown = filter(list.rows, needle);
    model->reset_rows(static_cast<int>(shown.size()), std::move(cell));
    model->set_more_rows(list.more.has_value());
    // An empty list says so across the whole table, wrapped, instead of in its first column.
    (void)set_empty_text(table, empty, palette);
}

template <class Row>
void InventarioState::read_list_anew(int tab, StockList<Row> StockLists::*member, PageLoader<Row> load)
{
    LoadSequence& sequence = list_loads[static_cast<std::size_t>(tab)];
    page_loads[static_cast<std::size_t>(tab)].invalidate();
    run_worker(
        *page,
        root.data(),
        sequence,
        sequence.begin(),
        [database = database, load, search = ss(txt_search->text())] {
            persistence::Session session = database->SessionLocal();
            // Only a list found longer than a read is read anew for a search.
            return std::make_shared<StockList<Row>>(read_list(session, load, search, false));
        },
        [this, tab, member](const std::shared_ptr<StockList<Row>>& read) {
            (*lists).*member = std::move(*read);
            ((*lists).*member).generation = ++next_generation;
            if (tabs->currentIndex() == tab) {
                filter_inventory();
            }
        });
}

template <class Row, class Filter>
void InventarioState::fetch_more(int tab,
    StockList<Row> StockLists::*member,
    PageLoader<Row> load,
    RecordTableModel* model,
    std::vector<std::size_t>& shown,
    Filter filter)
{
    const StockList<Row>& list = (*lists).*member;
    if (!list.more) {
        model->set_more_rows(false);
        return;
    }
    LoadSequence& sequence = page_loads[static_cast<std::size_t>(tab)];
    run_worker(
        *page,
        root.data(),
        sequence,
        sequence.begin(),
        [database = database, load, search = list.searched, after = *list.more] {
            persistence::Session session = database->SessionLocal();
            business::StockPage<Row> next = load(session, search, after, STOCK_PAGE_ROWS);
            StockList<Row> checked; // the photos are looked for here, off the UI thread
            add_page(checked, std::move(next));
            return std::make_shared<StockList<Row>>(std::move(checked));
        },
        [this, tab, member, model, &shown, filter, generation = list.generation](
            const std::shared_ptr<StockList<Row>>& next) {
            StockList<Row>& now = (*lists).*member;
            if (now.generation != generation) {
                return; // the list this page continues was read anew meanwhile
            }
            now.rows.insert(
                now.rows.end(), std::make_move_iterator(next->rows.begin()), std::make_move_iterator(next->rows.end()));
            now.photo.insert(now.photo.end(), next->photo.begin(), next->photo.end());
            now.more = next->more;
            if (tabs->currentIndex() != tab) {
                return; // shown from the list when the tab is chosen
            }
            const std::size_t before = shown.size();
            shown = filter(now.rows, ss(txt_search->text()));
            // The rows shown stay in place (scroll kept) and the new ones come after them.
            if (model->rowCount() == static_cast<int>(before) && shown.size() >= before) {
                model->append_rows(static_cast<int>(shown.size()));
            } else {
                filter_inventory();
                return;
            }
            model->set_more_rows(now.more.has_value());
        });
}

void InventarioState::handle_tab_change()
{
    const int idx = tabs->currentIndex();
    btn_add->setVisible(idx != TAB_SALES);
    if (idx == TAB_PRODUCTS || idx == TAB_PHONES) {
        const bool products = idx == TAB_PRODUCTS;
        btn_add->setText(source_text(products ? QStringLiteral("Nuevo Producto") : QStringLiteral("Nuevo Celular")));
        btn_add->setIcon(velto::make_icon(
            products ? "ADD_ROUNDED" : "PHONE_IPHONE_ROUNDED", velto::to_qcolor(palette.hero_text), 18));
        btn_add->setProperty("role_color", qs(products ? palette.accent : palette.info));
        btn_add->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                           "padding: 0 18px; font-weight: 600; }")
                .arg(css(products ? palette.accent : palette.info), css(palette.hero_text)));
    }
    filter_inventory();
}

QVariant InventarioState::placeholder(const QString& text, int column, int role, const VeltoPalette& palette)
{
    if (column != 0) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return text;
    }
    if (role == Qt::ForegroundRole) {
        return velto::to_qcolor(palette.text_muted);
    }
    return {};
}

QVariant InventarioState::price_cell(double amount, Price price, int role) const
{
    if (role == Qt::DisplayRole) {
        return qs(business::whole_money(amount, currency));
    }
    if (role == Qt::ForegroundRole) {
        return velto::to_qcolor(
            price == Price::Cost ? palette.text_muted : (price == Price::Sale ? palette.success : palette.info));
    }
    if (role == Qt::FontRole && price == Price::Sale) {
        return bold_font();
    }
    return {};
}

QVariant InventarioState::row_actions() const
{
    return action_list({ { "QR_CODE_2_ROUNDED", velto::to_qcolor(palette.info), qr_tip },
        { "DELETE_ROUNDED", velto::to_qcolor(palette.danger), delete_tip } });
}

QVariant InventarioState::product_cell(int row, int column, int role) const
{
    if (shown_products.empty()) {
        return placeholder(empty_products, column, role, palette);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= shown_products.size()) {
        return {};
    }
    const std::size_t index = shown_products[static_cast<std::size_t>(row)];
    const StockProduct& p = lists->products.rows[index];
    const bool low = p.low_stock();
    switch (column) {
    case P_FOTO:
        if (lists->products.photo[index]) {
            return role == ImagePathRole ? QVariant(qs(p.image_path)) : QVariant();
        }
        if (role == ActionsRole) {
            return action_list({ { "INVENTORY_2_ROUNDED", velto::to_qcolor(palette.accent), {} } });
        }
        break;
    case P_CODIGO:
        if (role == Qt::DisplayRole) {
            return p.codigoBarras.empty() ? QStringLiteral("--") : qs(p.codigoBarras);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case P_PRODUCTO:
        if (role == Qt::DisplayRole) {
            return p.nombre.empty() ? no_name : qs(p.nombre);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text);
        }
        break;
    case P_CATEGORIA:
        if (role == Qt::DisplayRole) {
            return p.category.empty() ? general : qs(p.category);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case P_STOCK:
        if (role == Qt::DisplayRole) {
            return qs(business::stock_number(p.cantidad));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(low ? palette.danger : palette.text);
        }
        if (role == ActionsRole && low) {
            return action_list({ { "WARNING_ROUNDED", velto::to_qcolor(palette.danger), {} } });
        }
        break;
    case P_COSTO:
        return price_cell(p.precioCompra, Price::Cost, role);
    case P_VENTA:
        return price_cell(p.precioVenta, Price::Sale, role);
    case P_REVENDEDOR:
        return price_cell(p.precioRevendedor, Price::Reseller, role);
    case P_ACCIONES:
        return role == ActionsRole ? row_actions() : QVariant();
    default:
        break;
    }
    return {};
}

QVariant InventarioState::phone_cell(int row, int column, int role) const
{
    if (shown_phones.empty()) {
        return placeholder(empty_phones, column, role, palette);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= shown_phones.size()) {
        return {};
    }
    const std::size_t index = shown_phones[static_cast<std::size_t>(row)];
    const StockPhone& p = lists->phones.rows[index];
    switch (column) {
    case T_FOTO:
        if (lists->phones.photo[index]) {
            return role == ImagePathRole ? QVariant(qs(p.image_path)) : QVariant();
        }
        if (role == ActionsRole) {
            return action_list({ { "SMARTPHONE_ROUNDED", velto::to_qcolor(palette.info), {} } });
        }
        break;
    case T_EQUIPO:
        if (role == Qt::DisplayRole) {
            return p.marca.empty() ? device : qs(p.marca);
        }
        if (role == Qt::FontRole) {
            return bold_font();
        }
        if (role == SecondaryTextRole) {
            return p.modelo.empty() ? no_model : qs(p.modelo);
        }
        break;
    case T_IMEI:
        if (role == Qt::DisplayRole) {
            return p.imei1.empty() ? QStringLiteral("--") : qs(p.imei1);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case T_ESTADO:
        if (role == BadgeTextRole) {
            return p.condicion.empty() ? no_state : qs(p.condicion);
        }
        if (role == BadgeColorRole) {
            return velto::to_qcolor(palette.info);
        }
        break;
    case T_COSTO:
        return price_cell(p.precioCompra, Price::Cost, role);
    case T_VENTA:
        return price_cell(p.precioVenta, Price::Sale, role);
    case T_REVENDEDOR:
        return price_cell(p.precioRevendedor, Price::Reseller, role);
    case T_STOCK:
        if (role == Qt::DisplayRole) {
            return p.cantidad_text.empty() || p.cantidad_text == "0" ? QStringLiteral("0") : qs(p.cantidad_text);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text);
        }
        break;
    case T_ACCIONES:
        return role == ActionsRole ? row_actions() : QVariant();
    default:
        break;
    }
    return {};
}

QVariant InventarioState::sale_cell(int row, int column, int role) const
{
    if (shown_sales.empty()) {
        return placeholder(empty_sales, column, role, palette);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= shown_sales.size()) {
        return {};
    }
    const StockSale& s = lists->sales.rows[shown_sales[static_cast<std::size_t>(row)]];
    switch (column) {
    case S_FECHA:
        if (role == Qt::DisplayRole) {
            return source_text(s.fecha_label);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case S_ID:
        if (role == Qt::DisplayRole) {
            return qs(s.id).left(8);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.accent);
        }
        if (role == Qt::ToolTipRole) {
            return qs(s.id);
        }
        break;
    case S_TOTAL:
        if (role == Qt::DisplayRole) {
            return qs(business::cents_money(s.totalVenta, currency));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.success);
        }
        if (role == Qt::FontRole) {
            return bold_font();
        }
        break;
    case S_PAGO:
        if (role == Qt::DisplayRole) {
            return s.metodoPago.empty() ? no_method : qs(s.metodoPago);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case S_ACCIONES:
        if (role == ActionsRole) {
            return action_list({ { "DELETE_ROUNDED", velto::to_qcolor(palette.danger), delete_tip } });
        }
        break;
    default:
        break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Add dialogs and saving

void InventarioState::open_add_router()
{
    switch (tabs->currentIndex()) {
    case TAB_PRODUCTS:
        open_add_product_dialog();
        break;
    case TAB_PHONES:
        open_add_phone_dialog();
        break;
    default:
        break;
    }
}

QWidget* InventarioState::photo_tile(const std::string& icon_name, const std::string& color)
{
    selected_image_path.reset();
    auto* tile = new QToolButton;
    tile->setObjectName(QStringLiteral("photo_tile"));
    tile->setFixedSize(120, 120);
    tile->setCursor(Qt::PointingHandCursor);
    tile->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: 14px; border: none; }")
                            .arg(css(palette.surface_high)));
    auto* column = new QVBoxLayout(tile);
    column->setSpacing(5);
    column->setContentsMargins(6, 6, 6, 6);
    auto* img = new QLabel(tile);
    img->setObjectName(QStringLiteral("photo_preview"));
    img->setFixedSize(100, 100);
    img->setScaledContents(false);
    img->setAlignment(Qt::AlignCenter);
    img->hide();
    QFrame* icon = velto::velto_icon(icon_name, color, palette, 24, 54, tile);
    icon->setObjectName(QStringLiteral("photo_icon"));
    auto* caption = styled_text(QStringLiteral("Foto"), palette.text_muted, 10, 400, tile);
    column->addStretch(1);
    column->addWidget(img, 0, Qt::AlignHCenter);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(caption, 0, Qt::AlignHCenter);
    column->addStretch(1);
    current_img_control = img;
    current_icon_control = icon;
    QObject::connect(tile, &QToolButton::clicked, tile, guarded(*page, [this] { pick_photo(); }));
    return tile;
}

void InventarioState::pick_photo()
{
    page->pick_files(source_text(QStringLiteral("Foto")),
        { QStringLiteral("jpg"), QStringLiteral("png") },
        false,
        [this, alive = QPointer<QWidget>(root)](const QStringList& files) {
            if (!alive.isNull()) {
                on_file_picked(files);
            }
        });
}

void InventarioState::on_file_picked(const QStringList& files)
{
    if (files.isEmpty()) {
        return; // a cancelled picker keeps the previous pick
    }
    selected_image_path = ss(files.front());
    if (!current_img_control.isNull()) {
        QImageReader reader(files.front());
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        if (size.isValid() && !size.isEmpty()) {
            reader.setScaledSize(size.scaled(100, 100, Qt::KeepAspectRatioByExpanding));
        }
        const QImage image = reader.read();
        current_img_control->setPixmap(QPixmap::fromImage(
            image.copy(std::max(0, (image.width() - 100) / 2), std::max(0, (image.height() - 100) / 2), 100, 100)));
        current_img_control->show();
    }
    if (!current_icon_control.isNull()) {
        current_icon_control->hide();
    }
}

struct FieldLayout
{
    const char* name;
    const char* label;
    const char* initial;
    int width; // 0: fills the row
    bool money;
    const char* hint = nullptr;
};

QLineEdit* add_field(std::vector<QWidget*>& boxes, const FieldLayout& shape, const std::string& currency)
{
    QWidget* field = make_text_field({ QString::fromUtf8(shape.label),
        shape.hint ? QString::fromUtf8(shape.hint) : QString(),
        {},
        shape.money ? qs(currency) : QString(),
        {} });
    if (shape.width > 0) {
        field->setFixedWidth(shape.width);
    }
    QLineEdit* edit = text_field_edit(field);
    edit->setObjectName(QString::fromLatin1(shape.name));
    edit->setText(QString::fromUtf8(shape.initial));
    boxes.push_back(field);
    return edit;
}

QHBoxLayout* row_of(const std::vector<QWidget*>& widgets, bool spread)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (spread && i > 0) {
            row->addStretch(1);
        }
        row->addWidget(widgets[i], widgets[i]->maximumWidth() >= QWIDGETSIZE_MAX ? 1 : 0);
    }
    if (!spread) {
        row->addStretch(1);
    }
    return row;
}

QLabel* section_title(const QString& spanish, const std::string& color, const VeltoPalette& palette)
{
    return styled_text(spanish, velto::readable_text(color, palette), 12, 700);
}

QFrame* divider(const VeltoPalette& palette)
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette.divider)));
    return line;
}

void InventarioState::open_add_product_dialog()
{
    QWidget* tile = photo_tile("ADD_PHOTO_ALTERNATE_ROUNDED", palette.accent);
    std::vector<QWidget*> boxes;
    QLineEdit* t_code = add_field(boxes, { "t_code", "Código", "", 150, false }, currency);
    t_code->addAction(
        velto::make_icon("QR_CODE", velto::to_qcolor(palette.text_muted), 16), QLineEdit::LeadingPosition);
    QLineEdit* t_name = add_field(boxes, { "t_name", "Nombre del Producto", "", 0, false }, currency);
    QLineEdit* t_cat = add_field(boxes, { "t_cat", "Categoría", "", 150, false, "Ej: Audio" }, currency);
    QLineEdit* t_buy = add_field(boxes, { "t_buy", "Costo", "", 100, true }, currency);
    QLineEdit* t_sell = add_field(boxes, { "t_sell", "P. Venta", "", 100, true }, currency);
    QLineEdit* t_rev = add_field(boxes, { "t_rev", "P. Revendedor", "", 140, true }, currency);
    QLineEdit* t_stk = add_field(boxes, { "t_stk", "Stock", "1", 80, false }, currency);
    QLineEdit* t_min = add_field(boxes, { "t_min", "Min", "5", 60, false }, currency);
    t_sell->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(palette.success)));
    t_rev->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(palette.info)));

    auto* content = new QWidget;
    content->setFixedWidth(500);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(tile, 0, Qt::AlignTop);
    auto* fields = new QVBoxLayout;
    fields->addWidget(boxes[0], 0, Qt::AlignLeft);
    fields->addWidget(boxes[1]);
    fields->addWidget(boxes[2], 0, Qt::AlignLeft);
    top->addLayout(fields, 1);
    column->addLayout(top);
    column->addWidget(divider(palette));
    column->addWidget(section_title(QStringLiteral("Precios y finanzas"), palette.accent, palette));
    column->addLayout(row_of({ boxes[3], boxes[4], boxes[5] }, true));
    column->addSpacing(5);
    column->addWidget(section_title(QStringLiteral("Inventario"), palette.warning, palette));
    column->addLayout(row_of({ boxes[6], boxes[7] }, false));

    auto* dialog = new PageDialog(QStringLiteral("Nuevo Producto"), content, palette);
    dialog->setObjectName(QStringLiteral("product_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] {
        if (!alive.isNull()) {
            close_dialog(alive.data());
        }
    });
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, t_name, t_code, t_cat, t_buy, t_sell, t_rev, t_stk, t_min](QWidget* button) {
            if (alive.isNull() || t_name->text().isEmpty()) {
                return;
            }
            business::ProductInput input { ss(t_name->text()),
                ss(t_code->text()),
                ss(t_cat->text()),
                ss(t_buy->text()),
                ss(t_sell->text()),
                ss(t_rev->text()),
                ss(t_stk->text()),
                ss(t_min->text()) };
            save_item(alive.data(),
                button,
                false,
                [input, user_id = user.id.value_or(0)](auto& sessions, const std::string& photo) {
                    return business::save_product(sessions, input, user_id, photo, local_now());
                });
        },
        true);
    save->setObjectName(QStringLiteral("dialog_save"));
    show_dialog(dialog);
}

void InventarioState::open_add_phone_dialog()
{
    QWidget* tile = photo_tile("PHONE_IPHONE_ROUNDED", palette.info);
    std::vector<QWidget*> boxes;
    QLineEdit* t_mar = add_field(boxes, { "t_mar", "Marca", "", 0, false }, currency);
    QLineEdit* t_mod = add_field(boxes, { "t_mod", "Modelo", "", 0, false }, currency);
    QLineEdit* t_col = add_field(boxes, { "t_col", "Color", "", 120, false }, currency);
    QLineEdit* t_i1 = add_field(boxes, { "t_i1", "IMEI 1", "", 0, false }, currency);
    QLineEdit* t_i2 = add_field(boxes, { "t_i2", "IMEI 2", "", 0, false }, currency);
    QLineEdit* t_c = add_field(boxes, { "t_c", "Costo", "", 100, true }, currency);
    QLineEdit* t_v = add_field(boxes, { "t_v", "Venta", "", 100, true }, currency);
    QLineEdit* t_r = add_field(boxes, { "t_r", "Revendedor", "", 100, true }, currency);
    QLineEdit* t_s = add_field(boxes, { "t_s", "Stock", "1", 70, false }, currency);
    QLineEdit* t_m = add_field(boxes, { "t_m", "Min", "1", 60, false }, currency);
    t_v->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(palette.success)));
    t_r->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(palette.info)));
    auto choices = [](std::initializer_list<const char*> values) {
        std::vector<DropdownOption> options;
        for (const char* value : values) {
            options.push_back({ QString::fromUtf8(value), {} }); // shown and stored as the key
        }
        return options;
    };
    QComboBox* d_cap = make_dropdown(choices({ "64GB", "128GB", "256GB", "512GB", "1TB" }));
    d_cap->setObjectName(QStringLiteral("d_cap"));
    d_cap->setCurrentIndex(1);
    d_cap->setFixedWidth(120);
    d_cap->setToolTip(QStringLiteral("GB"));
    QComboBox* d_con = make_dropdown(choices({ "Nuevo", "Grado A", "Grado B", "Refurbished" }));
    d_con->setObjectName(QStringLiteral("d_con"));
    d_con->setCurrentIndex(1);
    d_con->setToolTip(source_text(QStringLiteral("Estado")));

    auto* content = new QWidget;
    content->setFixedWidth(620);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(tile, 0, Qt::AlignTop);
    auto* fields = new QVBoxLayout;
    fields->addLayout(row_of({ boxes[0], boxes[1] }, false));
    fields->addLayout(row_of({ d_cap, boxes[2] }, false));
    fields->addWidget(d_con);
    top->addLayout(fields, 1);
    column->addLayout(top);
    column->addWidget(divider(palette));
    column->addLayout(row_of({ boxes[3], boxes[4] }, false));
    column->addWidget(section_title(QStringLiteral("Precios"), palette.accent, palette));
    column->addLayout(row_of({ boxes[5], boxes[6], boxes[7] }, false));
    column->addWidget(section_title(QStringLiteral("Inventario"), palette.warning, palette));
    column->addLayout(row_of({ boxes[8], boxes[9] }, false));
    (void)t_m; // telephones keep no minimum: the field is shown, never stored

    auto* dialog = new PageDialog(QStringLiteral("Nuevo Celular"), content, palette);
    dialog->setObjectName(QStringLiteral("phone_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] {
        if (!alive.isNull()) {
            close_dialog(alive.data());
        }
    });
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, t_mar, t_mod, t_col, d_cap, d_con, t_i1, t_i2, t_c, t_v, t_r, t_s](QWidget* button) {
            if (alive.isNull() || t_mar->text().isEmpty()) {
                return;
            }
            business::PhoneInput input { ss(t_mar->text()),
                ss(t_mod->text()),
                ss(t_col->text()),
                ss(d_cap->currentData().toString()),
                ss(d_con->currentData().toString()),
                ss(t_i1->text()),
                ss(t_i2->text()),
                ss(t_c->text()),
                ss(t_v->text()),
                ss(t_r->text()),
                ss(t_s->text()) };
            save_item(alive.data(),
                button,
                true,
                [input, user_id = user.id.value_or(0)](auto& sessions, const std::string& photo) {
                    return business::save_phone(sessions, input, user_id, photo, local_now());
                });
        },
        true);
    save->setObjectName(QStringLiteral("dialog_save"));
    show_dialog(dialog);
}

void InventarioState::save_item(PageDialog* dialog,
    QWidget* trigger,
    bool phone,
    std::function<std::string(persistence::SessionFactory&, const std::string& photo)> store)
{
    struct Outcome
    {
        std::optional<std::string> error;
    };
    QPointer<PageDialog> alive(dialog);
    run_action(
        *page,
        root.data(),
        trigger,
        [database = database, picked = selected_image_path, folder = assets_dir, store = std::move(store), phone] {
            Outcome outcome;
            try {
                std::string photo;
                if (picked && !picked->empty()) {
                    photo = copy_photo(*picked, folder).value_or(std::string());
                }
                (void)store(database->SessionLocal, photo);
            } catch (const std::exception& error) {
                std::cout << (phone ? "Error save phone: " : "Error save prod: ") << error.what() << std::endl;
                outcome.error = owner_failure(phone ? "save phone" : "save product", error);
            }
            return outcome;
        },
        [this, alive, phone](const Outcome& outcome) {
            if (outcome.error) {
                // The dialog stays open with everything as typed.
                show_msg(source_text(qs(*outcome.error)), palette.danger);
                return;
            }
            if (!alive.isNull()) {
                close_dialog(alive.data());
            }
            run_load_data();
            show_msg(
                source_text(phone ? QStringLiteral("Celular agregado") : QStringLiteral("Producto agregado")), "green");
        });
}

// ---------------------------------------------------------------------------------------------------------
// Record QR and deletion

void InventarioState::open_qr_dialog(const std::string& id, business::StockKind kind)
{
    velto::LocalIdDialog request;
    try {
        request.code = local_qr::build_local_record_uri(kind == business::StockKind::Phone ? "phone" : "product", id);
    } catch (...) {
        page->report_exception(std::current_exception(), "local identifier");
        return;
    }
    request.folder = data_dir;
    request.record_id = id;
    request.title = QStringLiteral("Identificador local");
    request.note = QStringLiteral("Identifica este registro sin usar Internet.");
    request.copy_text = QStringLiteral("Copiar código");
    request.copied_message = QStringLiteral("Código local copiado");
    request.copied_color = "green";
    velto::open_local_id_dialog(*page, root.data(), worker_pool(), palette, std::move(request));
}

void InventarioState::delete_item(QWidget* trigger, const std::string& id, business::StockKind kind)
{
    run_action(
        *page,
        root.data(),
        trigger,
        [database = database, id, kind] {
            try {
                business::soft_delete_stock(database->SessionLocal, kind, id);
            } catch (const std::exception& error) {
                std::cout << error.what() << std::endl;
                throw;
            }
            return true;
        },
        [this](bool) {
            run_load_data();
            show_msg(source_text(QStringLiteral("Elemento eliminado")), "red");
        });
}

// ---------------------------------------------------------------------------------------------------------
// Building

QLabel* figure(const QString& text, const std::string& color, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 20px; font-weight: 700; background: transparent;").arg(css(color)));
    return label;
}

QTableView* make_table(InventarioState& s,
    RecordTableModel*& model,
    const QStringList& headers,
    const std::string& tint,
    const char* name,
    int action_count)
{
    QStringList translated;
    for (const QString& header : headers) {
        translated << source_text(header);
    }
    model = new RecordTableModel(translated);
    VeltoPalette tinted = s.palette;
    tinted.accent = tint; // the heading takes the table's own tint
    QTableView* table = make_record_table(model, tinted, 56);
    // The helper styles its view by the name "record_table"; three tables on one screen need names of their own.
    table->setStyleSheet(
        table->styleSheet().replace(QStringLiteral("#record_table"), QStringLiteral("#") + QString::fromLatin1(name)));
    table->setObjectName(QString::fromLatin1(name));
    fit_actions_column(table, model->columnCount() - 1, action_count);
    return table;
}

QWidget* build(const std::shared_ptr<InventarioState>& state)
{
    InventarioState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("inventario_view"), palette);
    s.root = root;
    QObject::connect(root, &QObject::destroyed, [state] { state->loads.invalidate(); });

    s.no_name = source_text(QStringLiteral("Sin nombre"));
    s.general = source_text(QStringLiteral("General"));
    s.device = source_text(QStringLiteral("Equipo"));
    s.no_model = source_text(QStringLiteral("Sin modelo"));
    s.no_state = source_text(QStringLiteral("Sin estado"));
    s.no_method = source_text(QStringLiteral("Sin método"));
    s.qr_tip = source_text(QStringLiteral("Ver QR local"));
    s.delete_tip = source_text(QStringLiteral("Eliminar"));
    s.empty_products = source_text(QStringLiteral("Aún no hay productos"));
    s.empty_phones = source_text(QStringLiteral("Aún no hay celulares"));
    s.empty_sales = source_text(QStringLiteral("Aún no hay ventas"));

    // Figures.
    const QString zero_money = qs(s.currency) + QStringLiteral("0.00");
    s.lbl_inversion = figure(zero_money, palette.text, "lbl_inversion");
    s.lbl_ganancia = figure(zero_money, palette.text, "lbl_ganancia");
    s.lbl_productos = figure(QStringLiteral("0"), palette.text, "lbl_productos");
    s.lbl_telefonos = figure(QStringLiteral("0"), palette.text, "lbl_telefonos");
    s.lbl_low_stock = figure(QStringLiteral("0"), palette.danger, "lbl_low_stock");
    s.chart_distribution = new DonutChart;
    s.chart_distribution->setObjectName(QStringLiteral("chart_distribution"));
    s.lbl_products_mix = styled_text(QStringLiteral("Productos · 0%"), palette.text, 11, 600);
    s.lbl_products_mix->setObjectName(QStringLiteral("lbl_products_mix"));
    s.lbl_phones_mix = styled_text(QStringLiteral("Celulares · 0%"), palette.text, 11, 600);
    s.lbl_phones_mix->setObjectName(QStringLiteral("lbl_phones_mix"));
    s.lbl_mix_empty =
        styled_text(QStringLiteral("Agrega inventario para ver la distribución"), palette.text_muted, 10, 400);
    s.lbl_mix_empty->setObjectName(QStringLiteral("lbl_mix_empty"));
    s.lbl_mix_empty->setWordWrap(true);

    // Tables.
    s.products_table = make_table(s,
        s.products_model,
        { QStringLiteral("Foto"),
            QStringLiteral("Código"),
            QStringLiteral("Producto"),
            QStringLiteral("Categoría"),
            QStringLiteral("Stock"),
            QStringLiteral("Costo"),
            QStringLiteral("Venta"),
            QStringLiteral("Revendedor"),
            QStringLiteral("Acciones") },
        palette.accent,
        "products_table",
        2);
    s.phones_table = make_table(s,
        s.phones_model,
        { QStringLiteral("Foto"),
            QStringLiteral("Equipo"),
            QStringLiteral("IMEI"),
            QStringLiteral("Estado"),
            QStringLiteral("Costo"),
            QStringLiteral("Venta"),
            QStringLiteral("Revendedor"),
            QStringLiteral("Stock"),
            QStringLiteral("Acciones") },
        palette.info,
        "phones_table",
        2);
    s.sales_table = make_table(s,
        s.sales_model,
        { QStringLiteral("Fecha"),
            QStringLiteral("ID Venta"),
            QStringLiteral("Total"),
            QStringLiteral("Pago"),
            QStringLiteral("Acciones") },
        palette.success,
        "sales_table",
        1);
    for (QTableView* table : { s.products_table, s.phones_table }) {
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
        table->horizontalHeader()->resizeSection(0, RecordTableDelegate::THUMBNAIL + 24);
    }

    // Controls wired to the handlers.
    s.btn_add = make_button(QStringLiteral("Nuevo Producto"), ButtonKind::Filled, "ADD_ROUNDED");
    s.btn_add->setObjectName(QStringLiteral("btn_add"));
    s.btn_add->setFixedHeight(44);
    QWidget* search = make_text_field({ {}, QStringLiteral("Buscar en inventario..."), {}, {}, {} });
    s.txt_search = text_field_edit(search);
    s.txt_search->setObjectName(QStringLiteral("txt_search"));
    s.txt_search->addAction(
        velto::make_icon("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    s.tabs = new QTabWidget;
    s.tabs->setObjectName(QStringLiteral("tabs"));
    s.tabs->setDocumentMode(true);
    s.tabs->setStyleSheet(QStringLiteral("QTabBar::tab { color: %1; padding: 8px 14px; background: transparent; }"
                                         "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }"
                                         "QTabWidget::pane { border: none; }")
                              .arg(css(palette.text_muted), css(palette.text), css(palette.accent)));
    const std::pair<QTableView*, std::pair<const char*, const char*>> tab_titles[] = {
        { s.products_table, { "PRODUCTOS", "SHOPPING_BAG_ROUNDED" } },
        { s.phones_table, { "CELULARES", "SMARTPHONE_ROUNDED" } },
        { s.sales_table, { "HISTORIAL FACTURAS", "RECEIPT_LONG_ROUNDED" } },
    };
    for (const auto& [table, title] : tab_titles) {
        auto* holder = new QWidget;
        auto* holder_column = new QVBoxLayout(holder);
        holder_column->setContentsMargins(10, 10, 10, 10);
        holder_column->addWidget(table);
        s.tabs->addTab(holder,
            velto::make_icon(title.second, velto::to_qcolor(palette.text_muted), 16),
            source_text(QString::fromUtf8(title.first)));
    }
    s.handle_tab_change(); // the index-0 look of the add button

    // Layout.
    // A short window scrolls the screen down, never sideways.
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("inventario_body"), QMargins(0, 0, 0, 0), QMargins(16, 16, 16, 16));

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("INVENTORY_ROUNDED", palette.accent, palette, 25, 50));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styled_text(QStringLiteral("Inventario inteligente"), palette.text, 25, 700));
    auto* subtitle = styled_text(
        QStringLiteral("Productos, celulares, stock y valor en un solo espacio"), palette.text_muted, 11, 400);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette));
    column->addLayout(header);

    auto* kpis = new velto::ResponsiveRow(12);
    kpis->setObjectName(QStringLiteral("kpis"));
    const struct
    {
        const char* title;
        QLabel* value;
        const char* icon;
        std::string color;
        velto::ColumnSpans spans;
    } cards[] = {
        { "Inversión",
            s.lbl_inversion,
            "ACCOUNT_BALANCE_WALLET_ROUNDED",
            palette.warning,
            { { "sm", 6 }, { "md", 4 }, { "lg", 3 } } },
        { "Ganancia potencial",
            s.lbl_ganancia,
            "TRENDING_UP_ROUNDED",
            palette.success,
            { { "sm", 6 }, { "md", 4 }, { "lg", 3 } } },
        { "Productos",
            s.lbl_productos,
            "INVENTORY_2_ROUNDED",
            palette.accent,
            { { "sm", 6 }, { "md", 4 }, { "lg", 2 } } },
        { "Celulares", s.lbl_telefonos, "SMARTPHONE_ROUNDED", palette.info, { { "sm", 6 }, { "md", 6 }, { "lg", 2 } } },
        { "Stock bajo", s.lbl_low_stock, "WARNING_ROUNDED", palette.danger, { { "sm", 6 }, { "md", 6 }, { "lg", 2 } } },
    };
    for (const auto& card : cards) {
        kpis->add(velto::velto_metric_card(QString::fromUtf8(card.title),
                      card.value,
                      card.icon,
                      card.color,
                      palette,
                      s.motion,
                      nullptr,
                      card.spans),
            card.spans);
    }
    column->addWidget(kpis);

    auto* mix = new velto::ResponsiveRow(16);
    auto* distribution_content = new QWidget;
    auto* distribution_row = new QHBoxLayout(distribution_content);
    distribution_row->setContentsMargins(0, 0, 0, 0);
    distribution_row->setSpacing(16);
    distribution_row->addWidget(s.chart_distribution, 0, Qt::AlignVCenter);
    auto* legend = new QVBoxLayout;
    legend->setSpacing(10);
    legend->addWidget(styled_text(QStringLiteral("Distribución por valor"), palette.text, 14, 700));
    for (const auto& [label, colour] :
        { std::pair { s.lbl_products_mix, palette.accent }, std::pair { s.lbl_phones_mix, palette.info } }) {
        auto* line = new QHBoxLayout;
        line->setSpacing(7);
        auto* square = velto::rounded_frame(velto::to_qcolor(colour), velto::to_qcolor(colour), 5);
        square->setFixedSize(9, 9);
        line->addWidget(square);
        line->addWidget(label, 1);
        legend->addLayout(line);
    }
    legend->addWidget(s.lbl_mix_empty);
    legend->addStretch(1);
    distribution_row->addLayout(legend, 1);
    velto::CardOptions distribution_options;
    distribution_options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 5 } };
    distribution_options.padding = 18;
    distribution_options.motion = s.motion;
    distribution_options.bgcolor = palette.surface_high;
    auto* distribution_card = velto::velto_card(distribution_content, palette, distribution_options);
    distribution_card->setFixedHeight(208);
    mix->add(distribution_card, distribution_options.col);

    auto* actions_content = new QWidget;
    auto* actions_column = new QVBoxLayout(actions_content);
    actions_column->setContentsMargins(0, 0, 0, 0);
    actions_column->setSpacing(13);
    auto* actions_head = new QHBoxLayout;
    auto* actions_titles = new QVBoxLayout;
    actions_titles->setSpacing(2);
    actions_titles->addWidget(styled_text(QStringLiteral("Gestiona sin perder el contexto"), palette.text, 16, 700));
    auto* actions_note = styled_text(
        QStringLiteral("Busca, registra y controla el stock desde un mismo lugar."), palette.text_muted, 11, 400);
    actions_note->setWordWrap(true);
    actions_titles->addWidget(actions_note);
    actions_head->addLayout(actions_titles, 1);
    actions_head->addWidget(velto::velto_badge(QStringLiteral("DATOS LOCALES"), palette, {}, "OFFLINE_BOLT_ROUNDED"));
    actions_column->addLayout(actions_head);
    actions_column->addWidget(search);
    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    button_row->addWidget(s.btn_add);
    actions_column->addLayout(button_row);
    velto::CardOptions actions_options;
    actions_options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 7 } };
    actions_options.padding = 18;
    actions_options.motion = s.motion;
    actions_options.bgcolor = palette.surface;
    auto* actions_card = velto::velto_card(actions_content, palette, actions_options);
    actions_card->setFixedHeight(208);
    mix->add(actions_card, actions_options.col);
    column->addWidget(mix);

    velto::CardOptions tabs_options;
    tabs_options.padding = 4;
    tabs_options.motion = s.motion;
    tabs_options.bgcolor = palette.surface_soft;
    auto* tabs_card = velto::velto_card(s.tabs, palette, tabs_options);
    tabs_card->setMinimumHeight(380);
    column->addWidget(tabs_card, 1);

    // Wiring.
    Page& page = *s.page;
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.filter_inventory(); }));
    QObject::connect(s.tabs, &QTabWidget::currentChanged, root, guarded(page, [&s] { s.handle_tab_change(); }));
    QObject::connect(s.btn_add, &QPushButton::clicked, root, guarded(page, [&s] { s.open_add_router(); }));
    auto wire = [&s, &page, root](QTableView* table, auto handler) {
        QObject::connect(record_table_delegate(table),
            &RecordTableDelegate::action_triggered,
            root,
            guarded(
                page, [&s, handler](int row, int column_index, int action) { handler(s, row, column_index, action); }));
    };
    wire(s.products_table, [](InventarioState& st, int row, int column_index, int action) {
        if (column_index != P_ACCIONES || st.shown_products.empty()) {
            return;
        }
        const std::string id = st.lists->products.rows[st.shown_products[static_cast<std::size_t>(row)]].id;
        action == 0 ? st.open_qr_dialog(id, business::StockKind::Product)
                    : st.delete_item(st.products_table, id, business::StockKind::Product);
    });
    wire(s.phones_table, [](InventarioState& st, int row, int column_index, int action) {
        if (column_index != T_ACCIONES || st.shown_phones.empty()) {
            return;
        }
        const std::string id = st.lists->phones.rows[st.shown_phones[static_cast<std::size_t>(row)]].id;
        action == 0 ? st.open_qr_dialog(id, business::StockKind::Phone)
                    : st.delete_item(st.phones_table, id, business::StockKind::Phone);
    });
    wire(s.sales_table, [](InventarioState& st, int row, int column_index, int /*action*/) {
        if (column_index != S_ACCIONES || st.shown_sales.empty()) {
            return;
        }
        st.delete_item(st.sales_table,
            st.lists->sales.rows[st.shown_sales[static_cast<std::size_t>(row)]].id,
            business::StockKind::Sale);
    });

    s.products_model->set_more_request([&s] {
        s.fetch_more(TAB_PRODUCTS,
            &StockLists::products,
            business::load_product_page,
            s.products_model,
            s.shown_products,
            business::filter_products);
    });
    s.phones_model->set_more_request([&s] {
        s.fetch_more(TAB_PHONES,
            &StockLists::phones,
            business::load_phone_page,
            s.phones_model,
            s.shown_phones,
            business::filter_phones);
    });
    s.sales_model->set_more_request([&s] {
        s.fetch_more(TAB_SALES,
            &StockLists::sales,
            business::load_sale_page,
            s.sales_model,
            s.shown_sales,
            business::filter_sales);
    });
    s.filter_inventory();
    s.run_load_data();
    return root;
}

} // namespace

QWidget* InventarioView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<InventarioState>();
    state->page = &page;
    state->user = user_data;
    state->database = page.database();
    state->palette = page.palette();
    state->motion = page.motion();
    state->currency = page.currency_symbol();
    state->language = page.storage_text("cfg_language", "es");
    state->data_dir = config::get_user_data_path({});
    state->assets_dir = config::get_user_data_path({ "media", "products" });
    std::filesystem::create_directories(state->assets_dir);
    std::filesystem::create_directories(state->data_dir / "qrs");
    return build(state);
}

} // namespace qor::ui
