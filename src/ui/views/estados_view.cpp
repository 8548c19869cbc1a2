#include "ui/views/estados_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <memory>
#include <string>

#include "core/business/status_board.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::BoardJob;
using velto::VeltoPalette;

namespace {

// Every job gets its card, made a page at a time as the lane scrolls near it, so that a lane of years of
// deliveries opens as fast as a lane of ten.
constexpr std::size_t CARDS_PER_PAGE = 12;

struct LaneLook
{
    const char* metric_title;
    const char* tab_label;
    const char* icon;
    const char* object_name;
};

constexpr std::array<LaneLook, 4> LANE_LOOKS { {
    { "En proceso", "EN PROCESO", "TIMELAPSE_ROUNDED", "lane_active" },
    { "Reparados", "REPARADOS", "CHECK_CIRCLE_ROUNDED", "lane_ready" },
    { "No reparados", "NO REPARADOS", "CANCEL_ROUNDED", "lane_unrepaired" },
    { "Entregados", "ENTREGADOS", "DONE_ALL_ROUNDED", "lane_delivered" },
} };

std::string badge_role(const std::string& color)
{
    return "job_status_" + text::ascii_lower(color.starts_with('#') ? color.substr(1) : color);
}

struct EstadosState
{
    Page* page = nullptr;
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::array<QLabel*, 4> counts {};
    std::array<QScrollArea*, 4> grids {};
    std::array<std::string, 4> lane_colors;
    QPointer<QWidget> root;
    LoadSequence loads;

    [[nodiscard]] QWidget* equipment_card(const BoardJob& job, const std::string& color) const;
    [[nodiscard]] QWidget* empty_card() const;
    void update_lane(std::size_t lane, std::shared_ptr<const std::vector<BoardJob>> items);
    void run_load_data_thread();
};

QWidget* EstadosState::equipment_card(const BoardJob& job, const std::string& color) const
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    auto* top = new QHBoxLayout;
    top->addWidget(velto::painted_icon("BUILD_CIRCLE_ROUNDED", color, 18, 38));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    // Names and data are shown as the translate-at-construction rule shows any text: known phrases translated.
    auto* equipment = velto::elided_label(source_text(qs(business::board_equipment_text(job))));
    equipment->setObjectName(QStringLiteral("job_equipment"));
    velto::set_text_role(equipment, "job_equipment");
    auto* client = velto::elided_label(source_text(qs(business::board_client_text(job))));
    velto::set_text_role(client, "job_muted");
    names->addWidget(equipment);
    names->addWidget(client);
    top->addLayout(names, 1);
    auto* price = new QLabel(qs(business::board_price_text(job, currency)));
    price->setObjectName(QStringLiteral("job_price"));
    velto::set_text_role(price, "job_price");
    top->addWidget(price);
    column->addLayout(top);

    auto* status_row = new QHBoxLayout;
    auto* badge =
        velto::role_badge(source_text(qs(business::board_status_text(job))), palette, color, badge_role(color));
    badge->setObjectName(QStringLiteral("job_status"));
    status_row->addWidget(badge);
    status_row->addStretch(1);
    status_row->addWidget(
        velto::set_text_role(velto::make_text(source_text(qs(business::board_received_text(job)))), "job_received"));
    column->addLayout(status_row);

    auto* failure = velto::elided_label(source_text(qs(business::board_failure_text(job))), 2);
    velto::set_text_role(failure, "job_failure");
    column->addWidget(failure);

    auto* bottom = new QHBoxLayout;
    auto* order = new QLabel(qs(business::board_order_label(job)));
    order->setObjectName(QStringLiteral("job_order"));
    velto::set_text_role(order, "job_order");
    bottom->addWidget(order);
    bottom->addStretch(1);
    bottom->addWidget(velto::pixmap_icon("ARROW_FORWARD_ROUNDED", color, 15));
    column->addLayout(bottom);

    velto::CardOptions options;
    options.padding = 14;
    options.motion = motion;
    options.bgcolor = palette.surface_high;
    options.border_color = color;
    options.col = velto::ColumnSpans { { "xs", 12 }, { "md", 6 }, { "lg", 4 }, { "xxl", 3 } };
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("job_card"));
    return card;
}

QWidget* EstadosState::empty_card() const
{
    auto* content = new QWidget;
    content->setFixedHeight(160);
    auto* column = new QVBoxLayout(content);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(velto::velto_icon("INBOX_ROUNDED", palette.text_muted, palette, 22, 48), 0, Qt::AlignCenter);
    column->addWidget(velto::styled_text(QStringLiteral("No hay equipos en este estado"), palette.text, 13, true),
        0,
        Qt::AlignCenter);
    auto* hint = velto::styled_text(
        QStringLiteral("La bandeja se actualizará al cambiar el flujo del taller."), palette.text_muted, 10, false);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    velto::CardOptions options;
    options.motion = motion;
    options.bgcolor = palette.surface_soft;
    options.col = velto::ColumnSpans { { "xs", 12 } };
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("empty_lane_card"));
    return card;
}

void EstadosState::update_lane(std::size_t lane, std::shared_ptr<const std::vector<BoardJob>> items)
{
    counts[lane]->setText(QString::number(items->size()));
    // The cards are made a page at a time, the first at once and the next ones as the lane scrolls near them.
    // Each page is a grid of its own, so that a page added to a long lane lays out only itself: its rows are
    // full at every breakpoint (a page holds a multiple of 1, 2, 3 and 4 cards), so the pages read as one grid.
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("lane_grid"));
    auto* pages = new QVBoxLayout(grid);
    pages->setContentsMargins(12, 12, 12, 12);
    pages->setSpacing(14);
    if (items->empty()) {
        auto* row = new velto::ResponsiveRow(14);
        row->add(empty_card(), velto::ColumnSpans { { "xs", 12 } });
        pages->addWidget(row);
    }
    auto made = std::make_shared<std::size_t>(0);
    auto row = std::make_shared<QPointer<velto::ResponsiveRow>>();
    const auto add_cards = [this, lane, pages, items, made, row] {
        const std::size_t to = std::min(items->size(), *made + CARDS_PER_PAGE);
        for (; *made < to; ++*made) {
            if (*made % CARDS_PER_PAGE == 0 || row->isNull()) {
                *row = new velto::ResponsiveRow(14);
                pages->addWidget(row->data());
            }
            QWidget* card = equipment_card((*items)[*made], lane_colors[lane]);
            (*row)->add(card, static_cast<velto::VeltoCard*>(card)->col());
        }
        return *made < items->size();
    };
    // The cards keep their own height at the top of the lane; replacing the scroll area's widget deletes
    // the previous grid with its cards.
    auto* holder = new QWidget;
    auto* holder_column = new QVBoxLayout(holder);
    holder_column->setContentsMargins(0, 0, 0, 0);
    holder_column->addWidget(grid);
    holder_column->addStretch(1);
    grids[lane]->setWidget(holder);
    if (!items->empty() && add_cards()) {
        velto::fill_while_in_view(grid, add_cards);
    }
}

void EstadosState::run_load_data_thread()
{
    run_worker(
        *page,
        root.data(),
        loads,
        loads.begin(),
        [database = database] { return business::load_board(database->SessionLocal); },
        [this](const business::BoardLanes& board) {
            for (std::size_t lane = 0; lane < board.lanes.size(); ++lane) {
                update_lane(lane, std::make_shared<const std::vector<BoardJob>>(board.lanes[lane]));
            }
        });
}

QWidget* build(const std::shared_ptr<EstadosState>& state)
{
    EstadosState& s = *state;
    const VeltoPalette& palette = s.palette;
    s.lane_colors = { palette.warning, palette.success, palette.danger, palette.info };
    // The cards' texts take their look from the screen's sheet, parsed once however many cards there are.
    std::vector<velto::TextRole> roles {
        { "job_equipment", palette.text, 14, 700 },
        { "job_price", palette.text, 12, 700 },
        { "job_muted", palette.text_muted, 11, 400 },
        { "job_received", palette.text_muted, 10, 400 },
        { "job_failure", palette.text_muted, 11, 400, true },
        { "job_order", palette.text_muted, 9, 400, false, true },
    };
    for (const std::string& color : s.lane_colors) {
        roles.push_back(velto::badge_text_role(badge_role(color), palette, color));
    }
    QWidget* root = velto::screen_root(QStringLiteral("estados_view"), palette, velto::text_role_rules(roles));
    s.root = root;
    QObject::connect(root, &QObject::destroyed, [state] { state->loads.invalidate(); });

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    velto::ScreenHeader wanted;
    wanted.icon = "ACCOUNT_TREE_ROUNDED";
    wanted.color = palette.accent;
    wanted.title = QStringLiteral("Monitor de estados");
    wanted.subtitle = QStringLiteral("El flujo completo del taller en una sola mirada");
    wanted.wrap = true;
    QHBoxLayout* header = velto::screen_header(wanted, palette, nullptr);
    header->addWidget(velto::velto_badge(QStringLiteral("EN VIVO · LOCAL"), palette, {}, "BOLT_ROUNDED"));
    auto* refresh = velto::make_icon_button(
        "REFRESH_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Actualizar"), root);
    refresh->setObjectName(QStringLiteral("btn_refresh"));
    header->addWidget(refresh);
    column->addLayout(header);

    auto* metric_row = new velto::ResponsiveRow(12);
    metric_row->setObjectName(QStringLiteral("metric_row"));
    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("lane_tabs"));
    tabs->setDocumentMode(true);
    for (std::size_t lane = 0; lane < LANE_LOOKS.size(); ++lane) {
        const LaneLook& look = LANE_LOOKS[lane];
        auto* count = new QLabel(QStringLiteral("0"));
        count->setObjectName(QStringLiteral("%1_count").arg(QString::fromLatin1(look.object_name)));
        velto::set_text_look(count, palette.text, 21, 700);
        s.counts[lane] = count;
        const velto::ColumnSpans spans { { "sm", 6 }, { "md", 3 } };
        metric_row->add(velto::velto_metric_card(QString::fromUtf8(look.metric_title),
                            count,
                            look.icon,
                            s.lane_colors[lane],
                            palette,
                            s.motion,
                            nullptr,
                            spans),
            spans);

        auto* grid = new QScrollArea;
        grid->setObjectName(QString::fromLatin1(look.object_name));
        grid->setWidgetResizable(true);
        grid->setFrameShape(QFrame::NoFrame);
        grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        grid->setWidget(new QWidget);
        s.grids[lane] = grid;
        const int index = velto::add_tab(tabs, grid, QString::fromUtf8(look.tab_label));
        tabs->setTabIcon(index, velto::make_icon(look.icon, velto::to_qcolor(s.lane_colors[lane]), 18));
    }
    velto::set_tab_look(tabs, palette);
    column->addWidget(metric_row);

    // The first load starts before the panel is built, as the board's order of construction has it.
    Page& page = *s.page;
    QObject::connect(refresh, &QToolButton::clicked, root, guarded(page, [&s] { s.run_load_data_thread(); }));
    s.run_load_data_thread();

    auto* panel_content = new QWidget;
    auto* panel_column = new QVBoxLayout(panel_content);
    panel_column->setContentsMargins(0, 0, 0, 0);
    panel_column->addWidget(tabs);
    velto::CardOptions card;
    card.padding = 4;
    card.motion = s.motion;
    card.bgcolor = palette.surface_soft;
    auto* board_panel = velto::velto_card(panel_content, palette, card);
    board_panel->setObjectName(QStringLiteral("board_panel"));
    column->addWidget(board_panel, 1);
    return root;
}

} // namespace

QWidget* EstadosView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<EstadosState>();
    take_page_basics(*state, page, user_data);
    return build(state);
}

} // namespace qor::ui
