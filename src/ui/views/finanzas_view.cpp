/*
 * Builds the finance screen and keeps it filled: period buttons, metric cards, three charts and a
 * movements table. The widgets are made first, with their pointers kept in one FinanzasState, and
 * then a worker reads and computes the selected period alone. When that view has been handled, a
 * second load brings the whole history into the state, and later period changes are computed from
 * it without the database. Each result is a FinancePeriodView that apply spreads over the labels,
 * charts and table model. Database reads and recomputations are numbered by separate load
 * sequences.
 */
#include "ui/views/finanzas_view.hpp"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QPen>
#include <QPieSeries>
#include <QPieSlice>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplineSeries>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

#include "core/business/cuadres.hpp"
#include "core/persistence/database.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using business::FinancePeriodView;
using velto::VeltoPalette;

/// Points drawn at most on the accumulated-profit line: a year of movements is thinned to this many
/// (evenly spaced, the last always kept), which the eye cannot tell apart at the card's size.
constexpr std::size_t MAX_LINE_POINTS = 600;
/// Up to this many points the line is drawn as a curve.
constexpr std::size_t MAX_CURVE_POINTS = 200;
/// About this many dates under the line, whatever the number of movements.
constexpr std::size_t LINE_DATE_LABELS = 6;
/// Above this many bar groups (a month's days) their labels stand upright: side by side they would not
/// fit a group's width at the usual window sizes and would all be cut to "…".
constexpr qsizetype UPRIGHT_BAR_LABELS_ABOVE = 12;

std::string whole_money(double amount, const std::string& currency)
{
    return business::money_text(amount, currency, 0);
}

// The chart comes back without an owner; chart_view puts it in a QChartView, which takes it over.
// Animations are off, so an update shows its final state at once.
QChart* bare_chart()
{
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->setBackgroundRoundness(0);
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

QChartView* chart_view(QChart* chart, const char* name, const VeltoPalette& palette)
{
    auto* view = new QChartView(chart);
    view->setObjectName(QString::fromLatin1(name));
    view->setRenderHint(QPainter::Antialiasing);
    // The frame is drawn by the chart itself: a bordered view makes its scene wider than its viewport,
    // and the view then scrolls sideways by the border's width.
    velto::style_bare(view);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // bare_chart hid the background; it is turned on again with a transparent brush so that just
    // its rounded one-pixel outline shows.
    chart->setBackgroundVisible(true);
    chart->setBackgroundBrush(Qt::transparent);
    chart->setBackgroundPen(QPen(QColor(qs(palette.divider)), 1));
    chart->setBackgroundRoundness(8);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setProperty("tooltip_bgcolor", qs(palette.surface_high));
    return view;
}

// The getters return copies of the fonts, so each is changed and set back. The grid is asked for
// on the value axes and left off on the category axes.
void style_axis(QAbstractAxis* axis, const VeltoPalette& palette, bool grid)
{
    QFont font = axis->labelsFont();
    font.setPixelSize(10);
    axis->setLabelsFont(font);
    axis->setLabelsColor(velto::to_qcolor(palette.text_muted));
    axis->setLinePen(QPen(velto::to_qcolor(palette.divider), 1));
    axis->setGridLineVisible(grid);
    axis->setGridLineColor(velto::to_qcolor(velto::with_alpha(palette.text_muted, 0.1)));
    axis->setMinorGridLineVisible(false);
    QFont title = axis->titleFont();
    title.setPixelSize(10);
    axis->setTitleFont(title);
    axis->setTitleBrush(velto::to_qcolor(palette.text_muted));
}

// Everything the screen shares between its handlers. The functions given to workers capture copies
// of the database, the data and the period; the callbacks that touch widgets capture this, so the
// state has to live as long as the root widget.
struct FinanzasState
{
    Page* page = nullptr;
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    // One of the names in business::FINANCE_PERIODS, as stored in the buttons' "period" property,
    // not the text shown on them.
    std::string period = "Mes";
    // Null until load_history succeeds. The lists are const and shared, so a running recomputation
    // keeps its own hold on them.
    std::shared_ptr<const business::FinanceData> data;
    // The period whose view was shown before the whole history was read, while it still shows.
    std::string first_period;
    // Midnight of the day the first view was shown; load_history compares it to notice that the
    // day has changed.
    DateTime first_day {};
    // Numbers both database reads, the first period and then the history; view_loads numbers the
    // recomputations, so a period click does not cancel a read.
    LoadSequence data_loads;
    LoadSequence view_loads;
    // Becomes null by itself when the widget is destroyed.
    QPointer<QWidget> root;

    QLabel* txt_inversion = nullptr;
    QLabel* txt_ventas = nullptr;
    QLabel* txt_ganancia = nullptr;
    QLabel* txt_previsto = nullptr;
    QLabel* txt_margen = nullptr;
    std::vector<QPushButton*> period_buttons;
    QChart* bar_chart = nullptr;
    QBarCategoryAxis* bar_axis_x = nullptr;
    QValueAxis* bar_axis_y = nullptr;
    QChart* line_chart = nullptr;
    // Positions of movements, labelled with the dates they fall on.
    QCategoryAxis* line_axis_x = nullptr;
    QValueAxis* line_axis_y = nullptr;
    QChart* pie_chart = nullptr;
    FinanceMovementsModel* model = nullptr;

    void style_period_buttons()
    {
        for (QPushButton* button : period_buttons) {
            const bool selected = button->property("period").toString().toStdString() == period;
            velto::style_segment_button(button, selected, palette);
        }
    }

    // Replaces the series and keeps the two axes, which make_charts added once. Bars, categories
    // and tooltips are filled in the same loop, so one index means the same group in each of them.
    void update_bar_chart(const FinancePeriodView& view)
    {
        // This also deletes the old series with its bar sets, and their hover connections go with
        // them.
        bar_chart->removeAllSeries();
        auto* series = new QBarSeries;
        series->setObjectName(QStringLiteral("finance_bars"));
        auto* income = new QBarSet(source_text(QStringLiteral("Ingreso")));
        auto* cost = new QBarSet(source_text(QStringLiteral("Gasto")));
        income->setColor(velto::to_qcolor(palette.success));
        income->setBorderColor(velto::to_qcolor(palette.success));
        cost->setColor(velto::to_qcolor(palette.danger));
        cost->setBorderColor(velto::to_qcolor(palette.danger));
        QStringList categories;
        QStringList income_tips;
        QStringList cost_tips;
        for (const auto& group : view.bars) {
            *income << group.ingreso;
            *cost << group.gasto;
            categories << qs(group.key.substr(0, 3));
            income_tips << qs("Ingreso: " + whole_money(group.ingreso, currency));
            cost_tips << qs("Gasto: " + whole_money(group.gasto, currency));
        }
        series->append(income);
        series->append(cost);
        series->setBarWidth(0.6);
        // The texts are captured by value because the local lists end with this function. The
        // index is checked against them before use, and leaving a bar hides the tooltip.
        QObject::connect(income, &QBarSet::hovered, bar_chart, [income_tips](bool status, int index) {
            if (status && index >= 0 && index < income_tips.size()) {
                QToolTip::showText(QCursor::pos(), income_tips[index]);
            } else {
                QToolTip::hideText();
            }
        });
        QObject::connect(cost, &QBarSet::hovered, bar_chart, [cost_tips](bool status, int index) {
            if (status && index >= 0 && index < cost_tips.size()) {
                QToolTip::showText(QCursor::pos(), cost_tips[index]);
            } else {
                QToolTip::hideText();
            }
        });
        bar_chart->addSeries(series);
        bar_axis_x->setCategories(categories);
        // Twelve groups keep level labels; thirteen or more are turned to -90 degrees.
        bar_axis_x->setLabelsAngle(categories.size() > UPRIGHT_BAR_LABELS_ABOVE ? -90 : 0);
        bar_axis_y->setRange(0.0, view.bar_top);
        // A series can be attached to an axis only once it is in the chart, so addSeries has to
        // come first.
        series->attachAxis(bar_axis_x);
        series->attachAxis(bar_axis_y);
        // The texts are also kept as properties of the chart, where they can be read without
        // hovering over a bar.
        bar_chart->setProperty("income_tooltips", income_tips);
        bar_chart->setProperty("cost_tooltips", cost_tips);
    }

    // Draws the accumulated profit as a line over a pale fill that reaches down to zero. The x
    // value is the movement's position in the list, not its date; dates appear just as labels on
    // the axis.
    void update_line_chart(const FinancePeriodView& view)
    {
        line_chart->removeAllSeries();
        const std::size_t count = view.accumulated.size();
        // Division rounded up. For 1,500 movements it is (1500 + 599) / 600 = 3, so positions 0,
        // 3, 6 and so on to 1497 are drawn; with 600 or fewer the step is 1.
        const std::size_t step = count > MAX_LINE_POINTS ? (count + MAX_LINE_POINTS - 1) / MAX_LINE_POINTS : 1;
        // The upper bound of the fill uses the same kind of series as the line made further down,
        // a curve up to 200 points and straight pieces from 201, so that the fill's edge follows
        // the line.
        QLineSeries* upper = count <= MAX_CURVE_POINTS ? new QSplineSeries : new QLineSeries;
        auto* lower = new QLineSeries;
        double low = 0.0;
        double high = 0.0;
        for (std::size_t i = 0; i < count; i += step) {
            upper->append(static_cast<double>(i), view.accumulated[i]);
        }
        // Adds the last movement when the step jumped over it: with 1,500 movements and a step of
        // 3 the loop ends at 1497, and 1499 is added here. The test for zero comes first because
        // count is unsigned and count - 1 would wrap round.
        if (count > 0 && (count - 1) % step != 0) {
            upper->append(static_cast<double>(count - 1), view.accumulated.back());
        }
        // The extremes are taken from the full list, so a peak lost in the thinning still fits in
        // the range. Both start at 0, which keeps the zero line in view.
        for (const double value : view.accumulated) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
        // Two points are enough for the flat lower bound at zero, from the first position to the
        // last.
        if (count > 0) {
            lower->append(0.0, 0.0);
            lower->append(static_cast<double>(count - 1), 0.0);
        }
        // The fill below the line, without an outline; the line itself is drawn over it.
        QLineSeries* line = count <= MAX_CURVE_POINTS ? new QSplineSeries : new QLineSeries;
        line->setObjectName(QStringLiteral("finance_line"));
        // The points are copied because the area takes the upper series for itself; the visible
        // line has to be a series of its own.
        line->append(upper->points());
        auto* area = new QAreaSeries(upper, lower);
        // The area draws its bounds but does not own them; they go with it when the chart clears.
        upper->setParent(area);
        lower->setParent(area);
        area->setPen(Qt::NoPen);
        area->setBrush(velto::to_qcolor(velto::with_alpha(palette.info, 0.12)));
        line_chart->addSeries(area);
        QPen pen(velto::to_qcolor(palette.info));
        pen.setWidth(3);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        line->setPen(pen);
        line_chart->addSeries(line);
        // The axis keeps its categories from one update to the next and ignores a label it already
        // has, so the old dates go first. The loop walks a copy of the labels, which makes
        // removing inside it possible.
        for (const QString& label : line_axis_x->categoriesLabels()) {
            line_axis_x->remove(label);
        }
        // The line's x counts movements; its labels are the days the movements fell on, spaced out.
        const std::size_t spacing = std::max<std::size_t>(1, count / LINE_DATE_LABELS);
        // A date is written when its position has reached next_label. With 120 movements the
        // spacing is 20: marks at 0, 7, 21, 30 and 41 give labels at 0, 21 and 41. This relies on
        // day_marks coming in rising order of position.
        std::size_t next_label = 0;
        for (const auto& [position, day] : view.day_marks) {
            if (position >= next_label) {
                line_axis_x->append(qs(format_time(day, "%d/%m")), static_cast<double>(position));
                next_label = position + spacing;
            }
        }
        // With no movements or a single one the range is still 0 to 1, so the axis never gets a
        // width of zero.
        line_axis_x->setRange(0.0, std::max<double>(1.0, static_cast<double>(count > 0 ? count - 1 : 0)));
        const double span = high - low;
        // Taken off the chart while its range changes and put back after, so that the chart measures its
        // labels anew: on the first load the room kept for the empty 0..1 range cut every label to "…".
        line_chart->removeAxis(line_axis_y);
        // Leaves 5% of the span free below, if the line goes under zero, and 10% above. From -200
        // to 800 the span is 1000 and the range -250 to 900; when every value is zero it is 0 to
        // 1.
        line_axis_y->setRange(low < 0 ? low - span * 0.05 : 0.0, high + (span > 0 ? span * 0.1 : 1.0));
        // Rounds the range just set to even tick values, so it has to follow setRange.
        line_axis_y->applyNiceNumbers();
        // removeAxis handed the axis back to the caller without deleting it; adding it again
        // returns it to the chart. This must happen before the new series are attached to it
        // below.
        line_chart->addAxis(line_axis_y, Qt::AlignLeft);
        area->attachAxis(line_axis_x);
        area->attachAxis(line_axis_y);
        line->attachAxis(line_axis_x);
        line->attachAxis(line_axis_y);
    }

    // Without a distribution an empty series is added and the ring stays blank.
    void update_pie_chart(const FinancePeriodView& view)
    {
        pie_chart->removeAllSeries();
        auto* series = new QPieSeries;
        series->setObjectName(QStringLiteral("finance_pie"));
        series->setHoleSize(0.38);
        series->setPieSize(0.9);
        if (view.distribution) {
            const auto& parts = *view.distribution;
            // Each title is the part's share of this sum: parts of 300, 150 and 50 make 500 and
            // read 60%, 30% and 10%. The slice itself gets the raw amount.
            const double total = parts[0] + parts[1] + parts[2];
            // Same order as the three parts, and the same colours as the entries of legend();
            // changing one without the other would make the legend misread the ring.
            const std::string colours[] = { palette.danger, palette.info, palette.warning };
            for (std::size_t i = 0; i < 3; ++i) {
                auto* slice =
                    series->append(qs(text::format_fixed(parts[i] / total * 100.0, 0, false) + "%"), parts[i]);
                slice->setColor(velto::to_qcolor(colours[i]));
                slice->setBorderColor(velto::to_qcolor(palette.surface_high));
                slice->setBorderWidth(2);
                // A section worth nothing keeps its title, 0%, so the three always read.
                slice->setLabelVisible(true);
                slice->setLabelPosition(QPieSlice::LabelInsideNormal);
                slice->setLabelColor(velto::to_qcolor(palette.hero_text));
                QFont font = slice->labelFont();
                font.setPixelSize(12);
                font.setBold(true);
                slice->setLabelFont(font);
                if (i == 1) {
                    slice->setExploded(true); // the profit stands out, as its larger radius
                    slice->setExplodeDistanceFactor(0.06);
                }
            }
        }
        pie_chart->addSeries(series);
    }

    // The one place where a view reaches the widgets. It uses the labels, charts and model without
    // checking them, so they must exist before the first load starts.
    void apply(const FinancePeriodView& view)
    {
        const auto& f = view.figures;
        txt_inversion->setText(qs(business::money_text(f.inversion, currency)));
        txt_ventas->setText(qs(business::money_text(f.total_ventas, currency)));
        txt_ganancia->setText(qs(business::money_text(f.ganancia, currency)));
        txt_previsto->setText(qs(business::money_text(f.deuda_taller, currency)));
        txt_margen->setText(qs(text::format_fixed(f.margen, 1, false) + "% ") + source_text(QStringLiteral("margen")));
        // Both limits are exclusive: a margin of 20.5 is shown as success, exactly 20 as warning,
        // and exactly 0 or a loss as danger.
        const std::string& colour = f.margen > 20 ? palette.success : f.margen > 0 ? palette.warning : palette.danger;
        velto::set_text_look(txt_margen, colour, 12, 400);
        txt_margen->setProperty("margin_colour", qs(colour));
        update_bar_chart(view);
        update_pie_chart(view);
        update_line_chart(view);
        model->set_rows(view.rows);
    }

    /// Recomputes the selected period from the loaded lists on a worker; only the newest is shown.
    void recompute()
    {
        // While the history has not arrived, the chosen period is computed at once from empty
        // lists. load_history puts the real figures in afterwards, because change_period has
        // cleared first_period.
        if (!data) {
            apply(business::compute_finance_period({}, period, local_now()));
            return;
        }
        // Taken before the worker starts, so that a later click gets a newer ticket and this
        // result can be told to be out of date.
        const std::uint64_t ticket = view_loads.begin();
        run_worker(
            *page,
            root.data(),
            view_loads,
            ticket,
            [data = data, period = period] { return business::compute_finance_period(*data, period, local_now()); },
            [this](const FinancePeriodView& view) { apply(view); });
    }

    // The period is set first because the two calls at the end read it. Clearing first_period
    // makes load_history recompute even if the user has gone to another period and come back,
    // since the empty view may have replaced the first one by then.
    void change_period(const std::string& name)
    {
        period = name;
        first_period.clear();
        style_period_buttons();
        recompute();
    }

    /// The screen keeps what it shows; the reason goes to the console, also when the screen went.
    [[nodiscard]] static FailureHook load_failure()
    {
        return { .handle = [](const ActionFailure& failure) { return failure.is<std::exception>(); },
            .unlogged = every_failure,
            .on_worker =
                [](const ActionFailure& failure) {
                    if (failure.is<std::exception>()) {
                        std::cout << failure.text() << std::endl;
                    }
                } };
    }

    /// Years of sales take a while to read: the period on screen is read first, alone, through the dates'
    /// indexes (the same view as the whole history gives), and the history after it is painted.
    void load_initial_data()
    {
        // The history is started from the success callback, so a first read that fails does not
        // lead to a second one.
        const std::uint64_t ticket = data_loads.begin();
        run_worker(
            *page,
            root.data(),
            data_loads,
            ticket,
            [database = database, period = period] {
                // Thrown inside the work function, so a screen without a database goes through
                // load_failure like a read that fails.
                if (!database) {
                    throw RuntimeError("La base de datos no está disponible");
                }
                // Read once and given to both calls, so that loading and computing agree on the
                // day even if midnight passes between them.
                const DateTime today = local_now();
                return business::compute_finance_period(
                    business::load_finance_period(database->SessionLocal, period, today), period, today);
            },
            [this](const FinancePeriodView& view) {
                // The user may have clicked another period during the read. This view is then
                // dropped and first_period stays empty, but the history is still loaded.
                if (view.period == period) {
                    first_period = period;
                    first_day = midnight(local_now());
                    apply(view);
                }
                // After the paint: on a busy core the two would slow each other.
                QTimer::singleShot(0, root.data(), [this] { load_history(); });
            },
            load_failure());
    }

    // Reached only after load_initial_data has succeeded, which is why the database pointer is
    // used here without another check.
    void load_history()
    {
        const std::uint64_t ticket = data_loads.begin();
        run_worker(
            *page,
            root.data(),
            data_loads,
            ticket,
            [database = database] {
                return std::make_shared<const business::FinanceData>(
                    business::load_finance_data(database->SessionLocal));
            },
            [this](std::shared_ptr<const business::FinanceData> loaded) {
                // Stored before recompute runs, which would otherwise find no data and show the
                // empty view.
                data = std::move(loaded);
                // The same period on the same day is the same view; after midnight it is another one.
                if (first_period != period || first_day != midnight(local_now())) {
                    recompute();
                }
            },
            load_failure());
    }
};

// Stacks a heading with icon and title, the body, and if given an extra widget centred underneath.
// The body has the only stretch in the column, so it takes the height the others leave of the
// card's fixed one.
QWidget* chart_card(const char* icon,
    const std::string& icon_colour,
    const char* title,
    QWidget* body,
    const VeltoPalette& palette,
    const velto::VeltoMotion& motion,
    int height,
    QWidget* extra = nullptr)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(10);
    heading->addWidget(velto::velto_icon(icon, icon_colour, palette, 17, 36, content));
    auto* text = velto::styled_text(QString::fromUtf8(title), palette.text, 14, true, content);
    heading->addWidget(text, 1);
    column->addLayout(heading);
    column->addWidget(body, 1);
    if (extra != nullptr) {
        column->addWidget(extra, 0, Qt::AlignHCenter);
    }
    velto::CardOptions options;
    options.motion = motion;
    options.padding = 15;
    options.bgcolor = palette.surface_high;
    options.height = height;
    return velto::velto_card(content, palette, options);
}

// Stands in for the chart's own legend, which bare_chart hides. The entries follow the order and
// colours of the slices in update_pie_chart.
QWidget* legend(const VeltoPalette& palette)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("finance_legend"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    const std::pair<const char*, std::string> items[] = {
        { "Costo", palette.danger },
        { "Ganancia", palette.info },
        { "Pendiente", palette.warning },
    };
    for (const auto& [label, colour] : items) {
        auto* dot = new QFrame(row);
        velto::style_dot(dot, colour, 10);
        line->addWidget(dot);
        auto* text = velto::styled_text(QString::fromUtf8(label), palette.text_muted, 10, false, row);
        line->addWidget(text);
    }
    return row;
}

} // namespace

// ---- the screen ------------------------------------------------------------------------------------

namespace {

/// The four figures the metric cards show, and the margin under the profit.
void make_figures(FinanzasState& state)
{
    const VeltoPalette& palette = state.palette;
    // Makes a label without a parent, showing a zero amount until the first apply; kpi_cards later
    // passes it to its card. The object name repeats the name of the field.
    const auto figure = [&state](const char* name, const std::string& colour) {
        auto* label = new QLabel(qs(state.currency + "0"));
        label->setObjectName(QString::fromLatin1(name));
        velto::set_text_look(label, colour, 24, 700);
        return label;
    };
    state.txt_inversion = figure("txt_inversion", palette.text);
    state.txt_ventas = figure("txt_ventas", palette.text);
    state.txt_ganancia = figure("txt_ganancia", palette.info);
    state.txt_previsto = figure("txt_previsto", palette.warning);
    state.txt_margen = new QLabel(QStringLiteral("0%"));
    state.txt_margen->setObjectName(QStringLiteral("txt_margen"));
    velto::set_text_look(state.txt_margen, palette.success, 12, 400);
}

/// The three charts with their axes, empty until the first load.
void make_charts(FinanzasState& state)
{
    const VeltoPalette& palette = state.palette;
    // The charts have no owner until add_charts puts them in views. Each axis passes to its chart
    // through addAxis, and the update methods rely on finding it there when they attach their
    // series.
    state.bar_chart = bare_chart();
    state.bar_axis_x = new QBarCategoryAxis;
    state.bar_axis_x->setTitleText(source_text(QStringLiteral("Periodo")));
    state.bar_axis_y = new QValueAxis;
    state.bar_axis_y->setTitleText(source_text(QStringLiteral("Monto")));
    state.bar_axis_y->setRange(0, 1000);
    state.bar_axis_y->setLabelFormat(QStringLiteral("%.0f"));
    style_axis(state.bar_axis_x, palette, false);
    style_axis(state.bar_axis_y, palette, true);
    state.bar_chart->addAxis(state.bar_axis_x, Qt::AlignBottom);
    state.bar_chart->addAxis(state.bar_axis_y, Qt::AlignLeft);

    state.line_chart = bare_chart();
    state.line_axis_x = new QCategoryAxis;
    state.line_axis_x->setObjectName(QStringLiteral("line_dates"));
    // Puts each label at the end value of its category, which is the movement's position, instead
    // of in the middle of the category.
    state.line_axis_x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // The first category normally ends at position 0, so starting at -1 gives it some width;
    // starting at 0 it would have none.
    state.line_axis_x->setStartValue(-1.0);
    state.line_axis_y = new QValueAxis;
    state.line_axis_y->setLabelFormat(QStringLiteral("%.0f"));
    style_axis(state.line_axis_x, palette, false);
    style_axis(state.line_axis_y, palette, true);
    state.line_chart->addAxis(state.line_axis_x, Qt::AlignBottom);
    state.line_chart->addAxis(state.line_axis_y, Qt::AlignLeft);

    state.pie_chart = bare_chart();
}

/// The movements table on the screen's model.
QTableView* movements_table(FinanzasState& state, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    // The root owns the model, because a view does not take over the model it is given.
    state.model = new FinanceMovementsModel(palette, state.currency, root);
    auto* table = new QTableView;
    table->setObjectName(QStringLiteral("data_table"));
    table->setModel(state.model);
    table->verticalHeader()->hide();
    // Fixed rows of 34 pixels are not measured one by one, whatever the number of movements.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(34);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    // Without this the table hears of mouse moves only while a button is pressed.
    table->setMouseTracking(true);
    // setItemDelegate does not take ownership either; the table as parent deletes the delegate.
    table->setItemDelegate(new RecordTableDelegate(palette, table));
    velto::style_standard_table(table, palette, velto::StandardTableLook::Selectable);
    return table;
}

/// One button per period; a click recomputes the figures for it.
QWidget* period_buttons(FinanzasState& state, QWidget* root)
{
    Page& page = *state.page;
    // A plain pointer is enough for the click handlers: their connections end with root, and
    // root's destroyed connection holds the state until then.
    FinanzasState* s = &state;
    auto* period_buttons = new QWidget;
    period_buttons->setObjectName(QStringLiteral("period_buttons"));
    auto* buttons_row = new QHBoxLayout(period_buttons);
    buttons_row->setContentsMargins(0, 0, 0, 0);
    buttons_row->setSpacing(5);
    for (const std::string_view name : business::FINANCE_PERIODS) {
        // A string_view need not end in a null character, so its length is passed along.
        auto* button = new QPushButton(source_text(QString::fromUtf8(name.data(), static_cast<int>(name.size()))));
        button->setObjectName(QStringLiteral("period_button"));
        // The name itself is stored, apart from the text shown, because change_period and
        // style_period_buttons work with it.
        button->setProperty("period", QString::fromUtf8(name.data(), static_cast<int>(name.size())));
        button->setFixedHeight(30);
        button->setCursor(Qt::PointingHandCursor);
        const std::string data(name);
        QObject::connect(button, &QPushButton::clicked, root, guarded(page, [s, data] { s->change_period(data); }));
        buttons_row->addWidget(button);
        state.period_buttons.push_back(button);
    }
    // Called once the list is filled, so the default period is marked before any click.
    state.style_period_buttons();
    return period_buttons;
}

QWidget* finance_header(const VeltoPalette& palette, QWidget* period_buttons)
{
    // The header wraps: on narrow windows the period buttons go under the title instead of widening the
    // screen past the window.
    auto* header = new velto::ResponsiveRow(velto::VeltoSpacing::MD);
    header->setObjectName(QStringLiteral("finance_header"));
    auto* title_box = new QWidget;
    velto::ScreenHeader wanted;
    wanted.icon = "QUERY_STATS_ROUNDED";
    wanted.color = palette.info;
    wanted.title = QStringLiteral("Finanzas inteligentes");
    wanted.subtitle = QStringLiteral("Rendimiento local con datos claros y accionables");
    wanted.wrap_subtitle = true;
    QHBoxLayout* title_row = velto::screen_header(wanted, palette, title_box);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_box->setLayout(title_row);
    // A row has twelve columns: the title and the controls each fill one on narrow windows and
    // share one, half each, from "lg" on.
    header->add(title_box, velto::ColumnSpans { { "xs", 12 }, { "lg", 6 } });
    auto* controls_box = new QWidget;
    auto* controls_row = new QHBoxLayout(controls_box);
    controls_row->setContentsMargins(0, 0, 0, 0);
    controls_row->setSpacing(12);
    // Pushes the badge and the buttons to the right edge of their half.
    controls_row->addStretch(1);
    controls_row->addWidget(
        velto::velto_badge(QStringLiteral("ANÁLISIS LOCAL"), palette, palette.info, "OFFLINE_BOLT_ROUNDED"));
    controls_row->addWidget(period_buttons);
    header->add(controls_box, velto::ColumnSpans { { "xs", 12 }, { "lg", 6 } });
    return header;
}

/// The four metric cards, a quarter each from medium windows on.
QWidget* kpi_cards(FinanzasState& state)
{
    const VeltoPalette& palette = state.palette;
    auto* kpi_row = new velto::ResponsiveRow(velto::VeltoSpacing::MD);
    kpi_row->setObjectName(QStringLiteral("kpi_row"));
    // Six of twelve columns put two cards in a row on small windows; three put the four side by
    // side from "md" on.
    const velto::ColumnSpans quarter { { "sm", 6 }, { "md", 3 } };
    kpi_row->add(velto::velto_metric_card(QStringLiteral("Inversión"),
                     state.txt_inversion,
                     "ACCOUNT_BALANCE_WALLET_ROUNDED",
                     palette.danger,
                     palette,
                     state.motion),
        quarter);
    kpi_row->add(
        velto::velto_metric_card(
            QStringLiteral("Ingresos"), state.txt_ventas, "PAYMENTS_ROUNDED", palette.success, palette, state.motion),
        quarter);
    // The only card with a second label, the margin that apply colours by its value.
    kpi_row->add(velto::velto_metric_card(QStringLiteral("Ganancia neta"),
                     state.txt_ganancia,
                     "TRENDING_UP_ROUNDED",
                     palette.info,
                     palette,
                     state.motion,
                     state.txt_margen),
        quarter);
    kpi_row->add(velto::velto_metric_card(QStringLiteral("Por cobrar"),
                     state.txt_previsto,
                     "SCHEDULE_ROUNDED",
                     palette.warning,
                     palette,
                     state.motion),
        quarter);
    return kpi_row;
}

/// The charts: income against costs and the distribution side by side, the accumulated profit under them.
void add_charts(FinanzasState& state, QVBoxLayout* column)
{
    const VeltoPalette& palette = state.palette;
    auto* charts_row = new velto::ResponsiveRow(14);
    charts_row->setObjectName(QStringLiteral("charts_row"));
    // Eight columns here and four for the ring fill one row on large windows; the equal height of
    // 300 keeps the two cards level.
    charts_row->add(chart_card("BAR_CHART_ROUNDED",
                        palette.success,
                        "Ingresos vs. gastos",
                        chart_view(state.bar_chart, "bar_chart", palette),
                        palette,
                        state.motion,
                        300),
        velto::ColumnSpans { { "sm", 12 }, { "lg", 8 } });
    charts_row->add(chart_card("DONUT_LARGE_ROUNDED",
                        palette.info,
                        "Distribución",
                        chart_view(state.pie_chart, "pie_chart", palette),
                        palette,
                        state.motion,
                        300,
                        legend(palette)),
        velto::ColumnSpans { { "sm", 12 }, { "lg", 4 } });
    column->addWidget(charts_row);
    column->addWidget(chart_card("SHOW_CHART_ROUNDED",
        palette.accent,
        "Evolución de la ganancia acumulada",
        chart_view(state.line_chart, "line_chart", palette),
        palette,
        state.motion,
        220));
}

/// The movements' heading and table card.
void add_movements(FinanzasState& state, QVBoxLayout* column, QTableView* table)
{
    const VeltoPalette& palette = state.palette;
    auto* detail = velto::styled_text(QStringLiteral("Detalle de movimientos"), palette.text, 16, true);
    column->addWidget(detail);
    auto* table_box = new QWidget;
    auto* table_column = new QVBoxLayout(table_box);
    table_column->setContentsMargins(0, 0, 0, 0);
    table_column->addWidget(table);
    velto::CardOptions table_card;
    table_card.motion = state.motion;
    table_card.padding = 10;
    table_card.bgcolor = palette.surface_soft;
    // The card keeps this height however many movements there are; the table scrolls inside it.
    table_card.height = 320;
    column->addWidget(velto::velto_card(table_box, palette, table_card));
}

} // namespace

// Sets up the shared state, then the widgets, then the layout, and starts loading last. The screen
// is returned before its figures are there, showing zeros and empty charts until the first view
// arrives.
QWidget* FinanzasView(Page& page, const UserData& user_data)
{
    // A shop without a database still shows the screen; its load says why it has no figures.
    const ScreenContext context = screen_context(page, user_data, NeedsDatabase::No);
    auto state = std::make_shared<FinanzasState>();
    state->page = context.page;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = context.currency;
    const VeltoPalette& palette = state->palette;

    QWidget* root = velto::screen_root(QStringLiteral("finanzas_view"), palette);
    // Set before anything is loaded, since the workers and the timer take their context widget
    // from it.
    state->root = root;
    // This connection's copy of the pointer keeps the state alive after the function returns; the
    // other handlers hold it bare. When the screen goes, both sequences are invalidated, so
    // results still under way are not applied to widgets that no longer exist.
    QObject::connect(root, &QObject::destroyed, [state]() mutable {
        state->data_loads.invalidate();
        state->view_loads.invalidate();
    });

    // The figures, charts, table and buttons have to exist before the layout steps below, which
    // take them from the state or as arguments.
    make_figures(*state);
    make_charts(*state);
    QTableView* table = movements_table(*state, root);
    QWidget* periods = period_buttons(*state, root);

    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("finanzas_body"), QMargins(20, 20, 20, 20), QMargins(0, 0, 6, 0));
    column->addWidget(finance_header(palette, periods));
    column->addWidget(kpi_cards(*state));
    add_charts(*state, column);
    add_movements(*state, column, table);

    // Comes last because apply needs the labels, the charts and the model in place.
    state->load_initial_data();
    return root;
}

} // namespace qor::ui
