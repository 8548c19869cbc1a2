/*
 * Builds the cash summary screen and keeps its figures, chart and movement list in step with the
 * chosen period. CuadresView makes one shared CuadresState, has the add_ functions lay out its
 * controls and starts the first calculation. A click on "Calcular" or another kind of period goes
 * through refresh, which reads the panel, calculates on a worker and hands the result to show.
 * Exports reuse the stored report, or calculate one when there is none. Workers get copies of what
 * they need, and load tickets keep an outdated result from replacing a newer one.
 */
#include "ui/views/cuadres_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/business/cuadres.hpp"
#include "core/business/profile.hpp"
#include "core/persistence/database.hpp"
#include "core/support/text.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/cuadres_period_panel.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using business::CuadreReport;
using velto::VeltoPalette;

// Cards made at once: a page fills the view, the rest are made as the screen scrolls near them.
constexpr std::size_t CARDS_PER_PAGE = 20;

// Formats a percentage change with one decimal and an explicit sign: 12.34 gives "+12.3" and -5
// gives "-5.0". The sign is read from the formatted digits, so zero comes out as "+0.0".
std::string change_text(double change)
{
    const std::string digits = text::format_fixed(change, 1, false);
    return digits.starts_with('-') ? digits : "+" + digits;
}

// Holds what the screen's handlers share: the settings fixed when it opens, the last report and
// pointers to the controls. Handlers and worker callbacks capture this object by raw pointer, so
// it has to outlive them; the connection to the root's destroyed signal in CuadresView holds the
// owning reference.
struct CuadresState
{
    Page* page = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::shared_ptr<const business::CuadreService> service;
    // Shown in place of a calculation or an export when service is null; make_state sets one or
    // the other.
    std::string service_error;
    business::CuadreOptions options;
    // The last calculation shown, and what exports write. It is empty until a calculation
    // succeeds, and a refused or failed refresh leaves it as it was.
    std::optional<CuadreReport> report;
    // Numbers the calculations: begin takes a new ticket and is_current tells whether a ticket is
    // still the newest.
    LoadSequence loads;
    // Turns null by itself when the root is destroyed, so a later root.data() gives null and not a
    // dangling pointer.
    QPointer<QWidget> root;

    // Set by add_period_card. checked_period uses it without a null test, so refresh may run only
    // after that.
    cuadres::PeriodPanel* period_panel = nullptr;
    QLabel* title = nullptr;
    QLabel* comparison = nullptr;
    QLabel* income_value = nullptr;
    QLabel* profit_value = nullptr;
    QLabel* margin_value = nullptr;
    QLabel* pending_value = nullptr;
    // Both holders are layouts that show empties and fills again for each new report, while the
    // boxes around them stay in place.
    QVBoxLayout* chart_holder = nullptr;
    QVBoxLayout* movements_holder = nullptr;
    /// Which shown report the movement cards being added belong to; a newer one stops the older additions.
    std::uint64_t cards_generation = 0;

    void notify(const QString& message, const std::string& color) const
    {
        page->show_snack(message, color);
    }

    /// The period the panel selects; nothing when its typed dates are refused, and the snack bar says why.
    [[nodiscard]] std::optional<business::PeriodSpec> checked_period() const
    {
        // When selected_period throws, the assignment below is never reached and the optional
        // stays empty; that is how the callers learn of the refusal.
        std::optional<business::PeriodSpec> period;
        (void)try_told(*page, { .color = palette.danger, .unlogged = every_failure }, [&] {
            period = period_panel->selected_period();
        });
        return period;
    }

    // Builds one movement's card: icon, description over date, income over net. The texts get a
    // role name and no look of their own; colours and sizes come from the rules make_controls puts
    // in the root's style sheet, so a new role needs a rule there too.
    QWidget* movement_control(const business::CuadreMovement& row) const
    {
        auto* content = new QWidget;
        auto* line = new QHBoxLayout(content);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        // Any source type other than exactly "SALE" gets the second icon and the warning colour.
        const bool sale = row.source_type == "SALE";
        line->addWidget(velto::painted_icon(sale ? "POINT_OF_SALE_ROUNDED" : "HANDYMAN_ROUNDED",
            sale ? palette.info : palette.warning,
            17,
            36,
            content));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // A customer's name may be very long: it is cut, never widens the screen.
        auto* description = velto::elided_label(qs(row.description), 1, content);
        velto::set_text_role(description, "movement_description");
        texts->addWidget(description);
        auto* when = velto::make_text(qs(format_time(row.occurred_at, "%d/%m/%Y \xC2\xB7 %H:%M")), content);
        velto::set_text_role(when, "movement_when");
        texts->addWidget(when);
        line->addLayout(texts, 1);
        auto* amounts = new QVBoxLayout;
        amounts->setSpacing(2);
        auto* income = velto::make_text(qs(business::money_text(row.income, options.currency_symbol)), content);
        velto::set_text_role(income, "movement_income");
        amounts->addWidget(income, 0, Qt::AlignRight);
        auto* net = new QLabel(
            source_text(QStringLiteral("Neto")) + qs(" " + business::money_text(row.profit(), options.currency_symbol)),
            content);
        net->setObjectName(QStringLiteral("movement_net"));
        // A profit of exactly zero takes the gain role.
        velto::set_text_role(net, row.profit() >= 0 ? "movement_gain" : "movement_loss");
        amounts->addWidget(net, 0, Qt::AlignRight);
        line->addLayout(amounts);
        velto::CardOptions card;
        card.padding = 10;
        card.radius = velto::VeltoRadii::MEDIUM;
        card.motion = motion;
        card.bgcolor = palette.surface_high;
        auto* control = velto::velto_card(content, palette, card);
        control->setObjectName(QStringLiteral("movement_card"));
        return control;
    }

    // Puts a finished calculation on the screen, called from the callbacks of refresh and
    // export_report. previous serves only the comparison line; the other figures, the chart and
    // the movements come from current.
    void show(const CuadreReport& current, const CuadreReport& previous)
    {
        title->setText(qs("Cuadre \xC2\xB7 " + current.period.label));
        const auto change = current.comparison_percent(previous);
        comparison->setText(change
                ? qs(change_text(*change) + "% ") + source_text(QStringLiteral("frente al período anterior"))
                : source_text(QStringLiteral("Sin base anterior para comparar")));
        // A missing base and a change of zero are both coloured as success; only a negative change
        // gets the danger colour.
        velto::set_text_look(comparison, !change || *change >= 0 ? palette.success : palette.danger, 11);
        income_value->setText(qs(business::money_text(current.total_income, options.currency_symbol)));
        profit_value->setText(qs(business::money_text(current.net_profit, options.currency_symbol)));
        margin_value->setText(qs(text::format_fixed(current.profit_margin, 1, true) + "%"));
        pending_value->setText(qs(business::money_text(current.pending_income, options.currency_symbol)));

        // takeAt hands over the layout item but does not delete the widget it points to, so both
        // are deleted here, the widget first because it is reached through the item.
        while (QLayoutItem* item = chart_holder->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        auto* chart = velto::velto_mini_chart(
            current.chart_values, current.chart_labels, palette, motion, 172, options.currency_symbol);
        chart_holder->addWidget(chart);

        while (QLayoutItem* item = movements_holder->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (current.movements.empty()) {
            auto* empty =
                velto::styled_text(QStringLiteral("No hay movimientos en este período"), palette.text_muted, 13, false);
            empty->setObjectName(QStringLiteral("no_movements"));
            empty->setAlignment(Qt::AlignCenter);
            empty->setContentsMargins(24, 24, 24, 24);
            movements_holder->addWidget(empty);
        }
        // The movements are copied into shared storage because current is only a reference for
        // this call, while later pages read the rows as the user scrolls. The generation is raised
        // before it is passed, so these additions match cards_generation and older ones no longer
        // do.
        add_movement_cards(
            std::make_shared<const std::vector<business::CuadreMovement>>(current.movements), ++cards_generation);
        page->update();
    }

    /// Adds a card for every movement, a page at a time: the first at once, the next ones as the screen
    /// scrolls near them.
    void add_movement_cards(
        std::shared_ptr<const std::vector<business::CuadreMovement>> cards, std::uint64_t generation)
    {
        // The cards go into a widget of their own, so the next show removes them all with one
        // delete. For a report without movements it stays empty, below the message.
        auto* list = new QWidget;
        list->setObjectName(QStringLiteral("movement_list"));
        auto* list_column = new QVBoxLayout(list);
        list_column->setContentsMargins(0, 0, 0, 0);
        list_column->setSpacing(movements_holder->spacing());
        movements_holder->addWidget(list);
        // The count is shared because add_page is copied: the direct call and the copy given to
        // fill_while_in_view must go on from the same position.
        auto made = std::make_shared<std::size_t>(0);
        // Adds up to CARDS_PER_PAGE cards and returns whether some remain. With 45 movements the
        // calls add 20, 20 and 5 and return true, true and false; with none, the first call
        // returns false.
        const auto add_page = [this, list_column, cards, generation, made] {
            // Tested before list_column is touched, since show has already deleted that layout
            // when the generation is an older one.
            if (generation != cards_generation) {
                return false;
            }
            const std::size_t to = std::min(cards->size(), *made + CARDS_PER_PAGE);
            for (; *made < to; ++*made) {
                list_column->addWidget(movement_control((*cards)[*made]));
            }
            return *made < cards->size();
        };
        if (add_page()) {
            velto::fill_while_in_view(list, add_page);
        }
    }

    /// Recomputes the selected period on a worker; `then` runs after a successful calculation is shown.
    void refresh(std::function<void()> then = {})
    {
        // The dates are checked before the service, so a mistyped date is reported even when there
        // is no database.
        const std::optional<business::PeriodSpec> period = checked_period();
        if (!period) {
            return;
        }
        if (!service) {
            notify(qs(service_error), palette.danger);
            return;
        }
        // The ticket is taken only after both checks, so a refused request leaves a calculation
        // that is already running as the newest.
        const std::uint64_t ticket = loads.begin();
        // The service pointer, the period and the options are copied into the task, so it reads
        // nothing of the state from the worker.
        run_worker(
            *page,
            root.data(),
            loads,
            ticket,
            [service = service, period = *period, options = options] {
                return service->calculate_with_comparison(period, options);
            },
            [this, then = std::move(then)](const std::pair<CuadreReport, CuadreReport>& compared) {
                const auto& [current, previous] = compared;
                // Exports write this stored copy, so it is replaced together with the figures on
                // the screen.
                report = current;
                show(current, previous);
                if (then) {
                    then();
                }
            },
            { .where = "cash summary", .color = palette.danger });
    }

    // Runs when the panel reports another kind of period. That kind's fields are already shown, so
    // the calculation uses what they hold without waiting for "Calcular".
    void on_period_change()
    {
        page->update();
        refresh();
    }

    // Opens the file with the desktop's default program. A false result and an exception both
    // count as not opened, and then the path goes to the clipboard so the user can still reach the
    // file.
    void reveal(const std::filesystem::path& path) const
    {
        bool opened = false;
        try {
            opened = open_with_default_app(path);
        } catch (const std::exception&) {
            opened = false;
        }
        if (!opened) {
            page->set_clipboard(qs(path.string()));
        }
    }

    /// Writes the report of the last calculation on a worker, computing the selected period first when
    /// there is none (that calculation is then shown, as the newest load); `done` gets the file.
    void export_report(QWidget* trigger, bool as_pdf, std::function<void(const std::filesystem::path&)> done)
    {
        // Filled only when there is no report. The worker relies on that pairing: it dereferences
        // period exactly when its copy of report is empty.
        std::optional<business::PeriodSpec> period;
        if (!report) {
            period = checked_period();
            if (!period) {
                return;
            }
        }
        if (!service) {
            notify(qs(service_error), palette.danger);
            return;
        }
        // What the worker hands back: the file written and, if it had to calculate, the report
        // with its comparison, so that the UI thread can show them.
        struct Written
        {
            std::filesystem::path path;
            std::optional<std::pair<CuadreReport, CuadreReport>> computed;
        };
        // Writing a known report is not a load, so it takes no ticket and does not outdate a
        // running refresh. The 0 is never tested, since computed stays empty in that case.
        const std::uint64_t ticket = report ? 0 : loads.begin();
        run_action(
            *page,
            root.data(),
            trigger,
            [service = service, known = report, period, options = options, as_pdf] {
                Written written;
                if (!known) {
                    written.computed = service->calculate_with_comparison(*period, options);
                }
                const CuadreReport& current = known ? *known : written.computed->first;
                written.path = as_pdf ? service->export_pdf(current) : service->export_csv(current);
                return written;
            },
            [this, ticket, done = std::move(done)](const Written& written) {
                // If another load began meanwhile, this calculation is neither stored nor shown,
                // but its file has been written all the same and done still gets the path.
                if (written.computed && loads.is_current(ticket)) {
                    report = written.computed->first;
                    show(written.computed->first, written.computed->second);
                }
                done(written.path);
            });
    }

    // Exports and then opens the file. The notice follows reveal and gives the file name without
    // its folder.
    void export_file(QWidget* trigger, bool as_pdf)
    {
        export_report(trigger, as_pdf, [this, as_pdf](const std::filesystem::path& path) {
            reveal(path);
            notify(source_text(as_pdf ? QStringLiteral("PDF creado: ") : QStringLiteral("CSV creado: "))
                    + qs(path.filename().string()),
                palette.success);
        });
    }

    // Always writes a PDF and leaves the sending to the user: the file is not opened, and its path
    // is put on the clipboard.
    void share(QWidget* trigger)
    {
        export_report(trigger, true, [this](const std::filesystem::path& path) {
            page->set_clipboard(qs(path.string()));
            notify(QStringLiteral("Ruta del informe copiada; ya puedes adjuntarlo donde prefieras."), palette.info);
        });
    }
};

/// The state before any control: colours, the service over the open database and the export options.
std::shared_ptr<CuadresState> make_state(const ScreenContext& context, const json::Object& preferences)
{
    Page& page = *context.page;
    auto state = std::make_shared<CuadresState>();
    state->page = context.page;
    // This screen reads the stored look itself: an empty stored theme or accent is the default one, and
    // any stored flag that reads as yes reduces motion.
    state->palette = velto::palette_for(
        page.storage_text("velto_theme_mode").empty() ? "dark" : page.storage_text("velto_theme_mode"),
        page.storage_text("velto_accent_color").empty() ? std::string(velto::DEFAULT_ACCENT)
                                                        : page.storage_text("velto_accent_color"));
    state->motion = velto::motion_tokens(storage_bool(page, "velto_reduce_motion"));
    if (context.database) {
        // Shared, so a running task keeps the service alive through its own copy of the pointer
        // even after the state is gone.
        state->service = std::make_shared<const business::CuadreService>(context.database->SessionLocal);
    } else {
        state->service_error = "La base de datos no está disponible";
    }
    const std::string code = page.storage_text("cfg_currency_code");
    state->options.currency_symbol = context.currency;
    state->options.currency_code = code.empty() ? "USD" : code;
    // Read once from the snapshot taken when the screen opens; a later change of the preference
    // does not reach these options.
    state->options.include_repairs = business::module_visible(preferences, "repairs");
    return state;
}

/// The root, its style sheet (the movement cards' texts take their look from it, parsed once for all)
/// and the controls the state updates: fields, figures and the holders of the chart and the movements.
QWidget* make_controls(CuadresState& s)
{
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("cuadres_view"),
        palette,
        velto::text_role_rules({ { "movement_description", palette.text, 12, 700 },
            { "movement_when", palette.text_muted, 10, 400 },
            { "movement_income", palette.text, 13, 700 },
            { "movement_gain", palette.success, 10, 400 },
            { "movement_loss", palette.danger, 10, 400 } }));
    s.root = root;
    s.title = velto::styled_text(QStringLiteral("Cuadre de hoy"), palette.text, 22, true);
    s.title->setObjectName(QStringLiteral("cuadre_title"));
    s.comparison = new QLabel;
    s.comparison->setObjectName(QStringLiteral("cuadre_comparison"));
    velto::set_text_look(s.comparison, palette.text_muted, 11);
    // The dash stands until the first show, so a figure not yet calculated does not look like a
    // zero.
    const auto value_text = [&palette](const char* name) {
        auto* label = new QLabel(QStringLiteral("\u2014"));
        label->setObjectName(QString::fromLatin1(name));
        velto::set_text_look(label, palette.text, 22, 700);
        return label;
    };
    s.income_value = value_text("income_value");
    s.profit_value = value_text("profit_value");
    s.margin_value = value_text("margin_value");
    s.pending_value = value_text("pending_value");
    auto* chart_box = new QWidget;
    chart_box->setObjectName(QStringLiteral("chart_holder"));
    // The fixed height keeps the layout below from moving while show removes one chart and adds
    // the next.
    chart_box->setFixedHeight(180);
    s.chart_holder = new QVBoxLayout(chart_box);
    s.chart_holder->setContentsMargins(0, 0, 0, 0);
    auto* movements_box = new QWidget;
    movements_box->setObjectName(QStringLiteral("movements_holder"));
    s.movements_holder = new QVBoxLayout(movements_box);
    s.movements_holder->setContentsMargins(0, 0, 0, 0);
    s.movements_holder->setSpacing(8);
    return root;
}

// Places the title and comparison labels that make_controls created, so it has to run after it.
// Without a "business_type" preference, profile_title gets a default json::Value.
void add_header(QVBoxLayout* column, const CuadresState& s, const json::Object& preferences)
{
    const VeltoPalette& palette = s.palette;
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("QUERY_STATS_ROUNDED", palette.accent, palette, 25, 48));
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    heading->addWidget(s.title);
    heading->addWidget(s.comparison);
    header->addLayout(heading, 1);
    const auto business_type = preferences.find("business_type");
    const std::string profile =
        business::profile_title(business_type == preferences.end() ? json::Value() : business_type->second);
    header->addWidget(velto::velto_badge(qs(profile + " \xC2\xB7 LOCAL"), palette, palette.success), 0, Qt::AlignTop);
    column->addLayout(header);
}

/// The period's fields and the note that the official closing is made on the phone.
void add_period_card(QVBoxLayout* column, CuadresState& s)
{
    CuadresState* state = &s;
    // Both callbacks reach the panel through s.period_panel, which is set only when the
    // constructor has returned, so neither may run during construction.
    s.period_panel = new cuadres::PeriodPanel(
        *s.page, s.palette, s.motion, [state] { state->on_period_change(); }, [state] { state->refresh(); });
    column->addWidget(s.period_panel->widget());
}

// Wraps the four value labels in cards; show later writes to those same labels. With rows of 12
// columns, the spans put four cards side by side at "xl", two at "md" and one at "sm".
void add_metrics(QVBoxLayout* column, const CuadresState& s)
{
    const VeltoPalette& palette = s.palette;
    auto* metrics = new velto::ResponsiveRow(velto::VeltoSpacing::MD);
    metrics->setObjectName(QStringLiteral("cuadre_metrics"));
    const velto::ColumnSpans spans { { "sm", 12 }, { "md", 6 }, { "xl", 3 } };
    const struct
    {
        const char* title;
        QLabel* value;
        const char* icon;
        const std::string& color;
    } figures[] = {
        { "INGRESOS", s.income_value, "PAYMENTS_ROUNDED", palette.info },
        { "BENEFICIO", s.profit_value, "TRENDING_UP_ROUNDED", palette.success },
        { "MARGEN", s.margin_value, "PERCENT_ROUNDED", palette.accent },
        { "POR COBRAR", s.pending_value, "ACCOUNT_BALANCE_WALLET_ROUNDED", palette.warning },
    };
    for (const auto& figure : figures) {
        metrics->add(velto::velto_metric_card(
                         QString::fromUtf8(figure.title), figure.value, figure.icon, figure.color, palette, s.motion),
            spans);
    }
    column->addWidget(metrics);
}

/// The period's chart beside the export and share actions.
void add_analysis(QVBoxLayout* column, CuadresState& s)
{
    const VeltoPalette& palette = s.palette;
    Page& page = *s.page;
    CuadresState* state = &s;
    auto* analysis = new velto::ResponsiveRow(velto::VeltoSpacing::MD);
    auto* movement_content = new QWidget;
    auto* movement_column = new QVBoxLayout(movement_content);
    movement_column->setContentsMargins(0, 0, 0, 0);
    movement_column->addWidget(velto::styled_text(QStringLiteral("Movimiento del período"), palette.text, 14, true));
    // chart_holder is a layout, so its parent widget is the box make_controls gave it; adding that
    // box here brings the chart into the card.
    movement_column->addWidget(s.chart_holder->parentWidget());
    velto::CardOptions card;
    card.motion = s.motion;
    analysis->add(velto::velto_card(movement_content, palette, card), velto::ColumnSpans { { "sm", 12 }, { "lg", 7 } });
    auto* actions_content = new QWidget;
    auto* actions_column = new QVBoxLayout(actions_content);
    actions_column->setContentsMargins(0, 0, 0, 0);
    actions_column->setSpacing(10);
    actions_column->addWidget(velto::styled_text(QStringLiteral("Acciones profesionales"), palette.text, 14, true));
    const struct
    {
        const char* text;
        const char* icon;
        const char* name;
        std::function<void(QWidget* button)> run;
    } actions[] = {
        { "Exportar PDF",
            "PICTURE_AS_PDF_ROUNDED",
            "export_pdf_button",
            [state](QWidget* b) { state->export_file(b, true); } },
        { "Exportar CSV",
            "TABLE_VIEW_ROUNDED",
            "export_csv_button",
            [state](QWidget* b) { state->export_file(b, false); } },
        { "Compartir", "SHARE_ROUNDED", "share_button", [state](QWidget* b) { state->share(b); } },
    };
    for (const auto& action : actions) {
        auto* button = velto::make_button(QString::fromUtf8(action.text), velto::ButtonKind::Outlined, action.icon);
        button->setObjectName(QString::fromLatin1(action.name));
        button->setIcon(velto::make_icon(action.icon, velto::to_qcolor(palette.accent), 18));
        // run is copied into the handler because the actions array ends with this function. The
        // button is passed on as the trigger run_action expects, and with the root as context Qt
        // drops the connection when the root is destroyed.
        QObject::connect(
            button, &QPushButton::clicked, s.root, guarded(page, [button, run = action.run] { run(button); }));
        actions_column->addWidget(button);
    }
    actions_column->addStretch(1);
    analysis->add(velto::velto_card(actions_content, palette, card), velto::ColumnSpans { { "sm", 12 }, { "lg", 5 } });
    column->addWidget(analysis);
}

// Adds the heading and the box whose layout show fills with movements. The closing stretch takes
// the spare height, so a short list stays at the top.
void add_detail(QVBoxLayout* column, const CuadresState& s)
{
    const VeltoPalette& palette = s.palette;
    auto* detail = new QHBoxLayout;
    detail->addWidget(velto::styled_text(QStringLiteral("Detalle"), palette.text, 17, true));
    detail->addStretch(1);
    detail->addWidget(
        velto::styled_text(QStringLiteral("Las facturas no se suman dos veces"), palette.text_muted, 10, false));
    column->addLayout(detail);
    column->addWidget(s.movements_holder->parentWidget());
    column->addStretch(1);
}

} // namespace

// The order of the steps matters: the state comes first because the controls use its palette, the
// controls next because the add_ functions place them, and the first refresh last because it reads
// the period panel and its result goes into the labels and holders. One snapshot of the
// preferences serves both the state and the header.
QWidget* CuadresView(Page& page, const UserData& user_data)
{
    const json::Object preferences = page_preferences(page).snapshot();
    // Without a database the screen still opens and says so when asked for a figure.
    std::shared_ptr<CuadresState> state = make_state(screen_context(page, user_data, NeedsDatabase::No), preferences);
    QWidget* root = make_controls(*state);
    // The handlers share the state: it lives as long as the screen, and loads still running when the
    // screen goes are never applied.
    QObject::connect(root, &QObject::destroyed, [state]() mutable { state->loads.invalidate(); });
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("cuadres_body"), QMargins(20, 20, 20, 20), QMargins(0, 0, 6, 0));
    add_header(column, *state, preferences);
    add_period_card(column, *state);
    add_metrics(column, *state);
    add_analysis(column, *state);
    add_detail(column, *state);
    // The first calculation: today's summary.
    state->refresh();
    return root;
}

} // namespace qor::ui
