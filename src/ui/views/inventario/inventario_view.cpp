#include "ui/views/inventario/inventario_view.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/app/config.hpp"
#include "core/local_qr.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/inventario/inventario_state.hpp"
#include "ui/views/inventario/item_dialog.hpp"

namespace qor::ui {

namespace inventario {

// ---------------------------------------------------------------------------------------------------------
// The add button and a row's actions

void InventarioState::message(const QString& spanish, std::string_view color) const
{
    velto::show_message(*page, spanish, color.empty() ? std::string_view(palette.surface_high) : color);
}

void InventarioState::open_add_router()
{
    std::optional<ItemDialogLayout> layout;
    switch (tabs->currentIndex()) {
    case TAB_PRODUCTS:
        layout = product_dialog(palette, user.id.value_or(0));
        break;
    case TAB_PHONES:
        layout = phone_dialog(palette, user.id.value_or(0));
        break;
    default:
        return;
    }
    auto* dialog = new ItemDialog(
        *page, root.data(), palette, currency, database, assets_dir, *layout, [this] { run_load_data(); });
    dialog->open();
}

void InventarioState::open_qr_dialog(const std::string& id, business::StockKind kind)
{
    velto::LocalIdDialog request;
    if (!try_reported(*page, "local identifier", [&] {
            request.code =
                local_qr::build_local_record_uri(kind == business::StockKind::Phone ? "phone" : "product", id);
        })) {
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
            business::soft_delete_stock(database->SessionLocal, kind, id);
            return true;
        },
        [this](bool) {
            run_load_data();
            message(QStringLiteral("Elemento eliminado"), "red");
        },
        stock_failure(""));
}

FailureHook InventarioState::stock_failure(std::string prefix) const
{
    FailureHook hook = reported_failure(*page, [](const ActionFailure&) {});
    hook.on_worker = [prefix = std::move(prefix)](const ActionFailure& failure) {
        if (failure.is<std::exception>()) {
            std::cout << prefix << failure.text() << std::endl;
        }
    };
    return hook;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Building, a section at a time

QLabel* figure(const QString& text, const std::string& color, const char* name)
{
    // A figure is data: shown as it is, never translated.
    QLabel* label = velto::weighted_text({}, color, 20, 700);
    label->setText(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QLabel* named_text(const QString& spanish, const std::string& color, int size, int weight, const char* name)
{
    QLabel* label = velto::weighted_text(spanish, color, size, weight);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

void make_texts(InventarioState& s)
{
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
}

void make_figures(InventarioState& s)
{
    const velto::VeltoPalette& palette = s.palette;
    const QString zero_money = qs(s.currency) + QStringLiteral("0.00");
    s.lbl_inversion = figure(zero_money, palette.text, "lbl_inversion");
    s.lbl_ganancia = figure(zero_money, palette.text, "lbl_ganancia");
    s.lbl_productos = figure(QStringLiteral("0"), palette.text, "lbl_productos");
    s.lbl_telefonos = figure(QStringLiteral("0"), palette.text, "lbl_telefonos");
    s.lbl_low_stock = figure(QStringLiteral("0"), palette.danger, "lbl_low_stock");
    s.chart_distribution = new DonutChart;
    s.chart_distribution->setObjectName(QStringLiteral("chart_distribution"));
    s.lbl_products_mix = named_text(QStringLiteral("Productos · 0%"), palette.text, 11, 600, "lbl_products_mix");
    s.lbl_phones_mix = named_text(QStringLiteral("Celulares · 0%"), palette.text, 11, 600, "lbl_phones_mix");
    s.lbl_mix_empty = named_text(
        QStringLiteral("Agrega inventario para ver la distribución"), palette.text_muted, 10, 400, "lbl_mix_empty");
    s.lbl_mix_empty->setWordWrap(true);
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
    velto::VeltoPalette tinted = s.palette;
    tinted.accent = tint; // the heading takes the table's own tint
    QTableView* table = make_record_table(model, tinted, 56);
    // Three tables on one screen need names of their own.
    name_record_table(table, QString::fromLatin1(name));
    fit_actions_column(table, model->columnCount() - 1, action_count);
    return table;
}

void make_tables(InventarioState& s)
{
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
        s.palette.accent,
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
        s.palette.info,
        "phones_table",
        2);
    s.sales_table = make_table(s,
        s.sales_model,
        { QStringLiteral("Fecha"),
            QStringLiteral("ID Venta"),
            QStringLiteral("Total"),
            QStringLiteral("Pago"),
            QStringLiteral("Acciones") },
        s.palette.success,
        "sales_table",
        1);
    for (QTableView* table : { s.products_table, s.phones_table }) {
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
        table->horizontalHeader()->resizeSection(0, RecordTableDelegate::THUMBNAIL + 24);
    }
}

void make_controls(InventarioState& s)
{
    const velto::VeltoPalette& palette = s.palette;
    s.btn_add = velto::make_button(QStringLiteral("Nuevo Producto"), velto::ButtonKind::Filled, "ADD_ROUNDED");
    s.btn_add->setObjectName(QStringLiteral("btn_add"));
    s.btn_add->setFixedHeight(44);
    s.search_field = velto::make_text_field({ {}, QStringLiteral("Buscar en inventario..."), {}, {}, {} });
    s.txt_search = velto::text_field_edit(s.search_field);
    s.txt_search->setObjectName(QStringLiteral("txt_search"));
    s.txt_search->addAction(
        velto::make_icon("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    s.tabs = new QTabWidget;
    s.tabs->setObjectName(QStringLiteral("tabs"));
    s.tabs->setDocumentMode(true);
    velto::set_tab_look(s.tabs, palette);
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
}

QHBoxLayout* header_row(const velto::VeltoPalette& palette)
{
    velto::ScreenHeader wanted;
    wanted.icon = "INVENTORY_ROUNDED";
    wanted.color = palette.accent;
    wanted.title = QStringLiteral("Inventario inteligente");
    wanted.subtitle = QStringLiteral("Productos, celulares, stock y valor en un solo espacio");
    wanted.wrap_subtitle = true;
    QHBoxLayout* header = velto::screen_header(wanted, palette, nullptr);
    header->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette));
    return header;
}

QWidget* kpi_row(const InventarioState& s)
{
    const velto::VeltoPalette& palette = s.palette;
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
    return kpis;
}

QWidget* distribution_card(const InventarioState& s, velto::ColumnSpans& spans)
{
    const velto::VeltoPalette& palette = s.palette;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(s.chart_distribution, 0, Qt::AlignVCenter);
    auto* legend = new QVBoxLayout;
    legend->setSpacing(10);
    legend->addWidget(velto::weighted_text(QStringLiteral("Distribución por valor"), palette.text, 14, 700));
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
    row->addLayout(legend, 1);
    velto::CardOptions options;
    options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 5 } };
    options.padding = 18;
    options.motion = s.motion;
    options.bgcolor = palette.surface_high;
    spans = *options.col;
    auto* card = velto::velto_card(content, palette, options);
    card->setFixedHeight(208);
    return card;
}

QWidget* actions_card(const InventarioState& s, velto::ColumnSpans& spans)
{
    const velto::VeltoPalette& palette = s.palette;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(13);
    auto* head = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(velto::weighted_text(QStringLiteral("Gestiona sin perder el contexto"), palette.text, 16, 700));
    auto* note = velto::weighted_text(
        QStringLiteral("Busca, registra y controla el stock desde un mismo lugar."), palette.text_muted, 11, 400);
    note->setWordWrap(true);
    titles->addWidget(note);
    head->addLayout(titles, 1);
    head->addWidget(velto::velto_badge(QStringLiteral("DATOS LOCALES"), palette, {}, "OFFLINE_BOLT_ROUNDED"));
    column->addLayout(head);
    column->addWidget(s.search_field);
    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    button_row->addWidget(s.btn_add);
    column->addLayout(button_row);
    velto::CardOptions options;
    options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 7 } };
    options.padding = 18;
    options.motion = s.motion;
    options.bgcolor = palette.surface;
    spans = *options.col;
    auto* card = velto::velto_card(content, palette, options);
    card->setFixedHeight(208);
    return card;
}

QWidget* tabs_card(const InventarioState& s)
{
    velto::CardOptions options;
    options.padding = 4;
    options.motion = s.motion;
    options.bgcolor = s.palette.surface_soft;
    auto* card = velto::velto_card(s.tabs, s.palette, options);
    card->setMinimumHeight(380);
    return card;
}

void lay_out(InventarioState& s, QWidget* root)
{
    // A short window scrolls the screen down, never sideways.
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("inventario_body"), QMargins(0, 0, 0, 0), QMargins(16, 16, 16, 16));
    column->addLayout(header_row(s.palette));
    column->addWidget(kpi_row(s));
    auto* mix = new velto::ResponsiveRow(16);
    velto::ColumnSpans spans;
    QWidget* distribution = distribution_card(s, spans);
    mix->add(distribution, spans);
    QWidget* actions = actions_card(s, spans);
    mix->add(actions, spans);
    column->addWidget(mix);
    column->addWidget(tabs_card(s), 1);
}

// A row's action: the QR (0) or the deletion (1) of a product or phone, the deletion of a sale.
void wire_row_actions(InventarioState& s, QWidget* root)
{
    Page& page = *s.page;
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
}

void wire(InventarioState& s, QWidget* root)
{
    Page& page = *s.page;
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.filter_inventory(); }));
    QObject::connect(s.tabs, &QTabWidget::currentChanged, root, guarded(page, [&s] { s.handle_tab_change(); }));
    QObject::connect(s.btn_add, &QPushButton::clicked, root, guarded(page, [&s] { s.open_add_router(); }));
    wire_row_actions(s, root);
    s.products_model->set_more_request([&s] { s.fetch_more_of(TAB_PRODUCTS); });
    s.phones_model->set_more_request([&s] { s.fetch_more_of(TAB_PHONES); });
    s.sales_model->set_more_request([&s] { s.fetch_more_of(TAB_SALES); });
}

QWidget* build(const std::shared_ptr<InventarioState>& state)
{
    InventarioState& s = *state;
    QWidget* root = velto::screen_root(QStringLiteral("inventario_view"), s.palette);
    s.root = root;
    QObject::connect(root, &QObject::destroyed, [state] { state->loads.invalidate(); });
    make_texts(s);
    make_figures(s);
    make_tables(s);
    make_controls(s);
    lay_out(s, root);
    wire(s, root);
    s.filter_inventory();
    s.run_load_data();
    return root;
}

} // namespace

} // namespace inventario

QWidget* InventarioView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<inventario::InventarioState>();
    state->page = context.page;
    state->user = *context.user;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = context.currency;
    state->data_dir = config::get_user_data_path({});
    state->assets_dir = config::get_user_data_path({ "media", "products" });
    std::filesystem::create_directories(state->assets_dir);
    std::filesystem::create_directories(state->data_dir / "qrs");
    return inventario::build(state);
}

} // namespace qor::ui
