/*
 * Builds the workshop's status board: four lanes of jobs, each with a counter card and a tab.
 * EstadosView fills a shared state; build makes the controls, starts the first load and ties the
 * refresh button to the same load. run_load_data_thread reads the whole board on a worker, and its
 * callback passes the lanes one by one to update_lane, which sets the counter and shows either the
 * job cards or the empty card. A lane is known by its index, so the per-lane arrays must keep the
 * same order.
 */
#include "ui/views/estados_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <memory>
#include <string>

#include "core/business/status_board.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/job_cards.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::BoardJob;
using velto::VeltoPalette;

namespace {

// The fixed texts, icon and object name of one lane. object_name names the lane's stack and, with
// a suffix, its counter: "lane_active" gives "lane_active_count".
struct LaneLook
{
    const char* metric_title;
    const char* tab_label;
    const char* icon;
    const char* object_name;
};

// The position is the lane number. It has to match the order of the lanes load_board returns and
// that of lane_colors, or jobs would appear under another lane's title.
constexpr std::array<LaneLook, 4> LANE_LOOKS { {
    { "En proceso", "EN PROCESO", "TIMELAPSE_ROUNDED", "lane_active" },
    { "Reparados", "REPARADOS", "CHECK_CIRCLE_ROUNDED", "lane_ready" },
    { "No reparados", "NO REPARADOS", "CANCEL_ROUNDED", "lane_unrepaired" },
    { "Entregados", "ENTREGADOS", "DONE_ALL_ROUNDED", "lane_delivered" },
} };

// The refresh handler and the load callback reach this object by plain reference or pointer, so it
// has to last as long as the screen. Entry n of each array belongs to lane n.
struct EstadosState
{
    Page* page = nullptr;
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::array<QLabel*, 4> counts {};
    std::array<QStackedWidget*, 4> grids {};
    std::array<JobCardView*, 4> cards {};
    std::array<LaneJobsModel*, 4> jobs {};
    std::array<std::string, 4> lane_colors;
    QPointer<QWidget> root;
    LoadSequence loads;

    [[nodiscard]] QWidget* empty_card() const;
    void update_lane(std::size_t lane, std::shared_ptr<const std::vector<BoardJob>> items);
    void run_load_data_thread();
};

// Makes a new card at each call; update_lane calls it only when the lane has no empty page yet.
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

// Replaces one lane's jobs. items must not be null and lane must be below 4, since neither is
// checked.
void EstadosState::update_lane(std::size_t lane, std::shared_ptr<const std::vector<BoardJob>> items)
{
    // The size and the emptiness are read before items is moved into the model, because the
    // pointer cannot be relied on after that.
    counts[lane]->setText(QString::number(items->size()));
    // Every job gets its card in the lane's painted grid; an empty lane shows the empty-lane card instead.
    const bool empty = items->empty();
    jobs[lane]->set_jobs(std::move(items));
    QStackedWidget* stack = grids[lane];
    // Looks only among the stack's direct children, where addWidget puts its pages. The result is
    // null when the lane has no empty page.
    QWidget* shown_empty = stack->findChild<QWidget*>(QStringLiteral("empty_lane"), Qt::FindDirectChildrenOnly);
    if (!empty) {
        // Deleting the page also takes it out of the stack; when there was none, deleting null
        // does nothing.
        delete shown_empty;
        stack->setCurrentWidget(cards[lane]);
        return;
    }
    // A lane that stays empty keeps its page, so repeated loads do not pile up copies.
    if (shown_empty == nullptr) {
        // The card keeps its own height at the top of the lane.
        shown_empty = new QWidget;
        shown_empty->setObjectName(QStringLiteral("empty_lane"));
        auto* column = new QVBoxLayout(shown_empty);
        column->setContentsMargins(12, 12, 12, 12);
        column->addWidget(empty_card());
        column->addStretch(1);
        stack->addWidget(shown_empty);
    }
    stack->setCurrentWidget(shown_empty);
}

// Loads all the lanes together. Each call takes a new ticket, so after two quick refreshes the
// second is the current one. The task holds its own copy of the database pointer, which keeps the
// database alive while it reads.
void EstadosState::run_load_data_thread()
{
    run_worker(
        *page,
        root.data(),
        loads,
        loads.begin(),
        [database = database] { return business::load_board(database->SessionLocal); },
        [this](const business::BoardLanes& board) {
            // board is only a const reference, so each lane is copied into shared storage that the
            // model can take. The loop follows the board's own lane count, which must not exceed
            // the 4 entries of the state's arrays.
            for (std::size_t lane = 0; lane < board.lanes.size(); ++lane) {
                update_lane(lane, std::make_shared<const std::vector<BoardJob>>(board.lanes[lane]));
            }
        });
}

QWidget* build(const std::shared_ptr<EstadosState>& state)
{
    EstadosState& s = *state;
    const VeltoPalette& palette = s.palette;
    // Same order as LANE_LOOKS, and set before the loop that hands these colours to the cards,
    // views and tab icons.
    s.lane_colors = { palette.warning, palette.success, palette.danger, palette.info };
    QWidget* root = velto::screen_root(QStringLiteral("estados_view"), palette);
    s.root = root;
    // The copy of state in this lambda keeps it alive after EstadosView returns; the refresh
    // handler below has only a plain reference.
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

        // The card view is the first page added, which Qt makes the current one, so a lane shows
        // an empty grid until a load finds it without jobs and update_lane adds the empty page.
        auto* grid = new QStackedWidget;
        grid->setObjectName(QString::fromLatin1(look.object_name));
        s.cards[lane] = new JobCardView(palette, s.lane_colors[lane], grid);
        s.jobs[lane] = new LaneJobsModel(s.currency, s.cards[lane]);
        s.cards[lane]->setModel(s.jobs[lane]);
        grid->addWidget(s.cards[lane]);
        s.grids[lane] = grid;
        const int index = velto::add_tab(tabs, grid, QString::fromUtf8(look.tab_label));
        tabs->setTabIcon(index, velto::make_icon(look.icon, velto::to_qcolor(s.lane_colors[lane]), 18));
    }
    velto::set_tab_look(tabs, palette);
    column->addWidget(metric_row);

    // The first load starts before the panel is built, as the board's order of construction has it.
    Page& page = *s.page;
    QObject::connect(refresh, &QToolButton::clicked, root, guarded(page, [&s] { s.run_load_data_thread(); }));
    // The counters, stacks, views and models update_lane uses were all made in the loop above, so
    // a result has somewhere to go even though the panel around the tabs comes later.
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
    // The stretch gives the panel the height left over by the header and the counters.
    column->addWidget(board_panel, 1);
    return root;
}

} // namespace

// Copies what the board needs out of the screen context, so the state does not depend on that
// local object. The database pointer must be set, since the load uses it without a test.
QWidget* EstadosView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<EstadosState>();
    state->page = context.page;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = context.currency;
    return build(state);
}

} // namespace qor::ui
