/*
 * Builds the widgets of the velto kit one at a time and reads them back through accessors, Qt
 * properties and named children, next to plain checks of the helpers that compute chart data,
 * geometry, spans, icons and colours. A typical case takes a palette, hands it to a builder, keeps
 * the returned widget in a unique_ptr and compares it with the palette's fields or with literal
 * values. Hover is simulated by events sent straight to the widget, so only the accent test shows
 * a window. Two suites run over tables of small records, whose name field also names the test.
 */
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QSplineSeries>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::velto {
namespace {

// sendEvent delivers synchronously, so the widget has handled the event when this returns and the
// caller can read target_scale() on its next line.
void hover(QWidget* widget, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QCoreApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
}

TEST(VeltoCard, DefaultsFromPalette)
{
    const VeltoPalette palette = palette_for();
    // The builder is given no parent, so the test owns the card and has to free it.
    std::unique_ptr<VeltoCard> card(velto_card(new QLabel(QStringLiteral("x")), palette));
    EXPECT_EQ(card->bgcolor(), palette.surface_high);
    EXPECT_EQ(card->border_color(), palette.divider);
    EXPECT_EQ(card->rail_color(), palette.accent);
    EXPECT_EQ(card->padding(), 16);
    EXPECT_EQ(card->radius(), 16);
    EXPECT_FALSE(card->clickable());
    EXPECT_FALSE(card->has_hover_handler());
    EXPECT_DOUBLE_EQ(card->scale(), 1.0);
    EXPECT_EQ(card->animation_ms(), 120);
    hover(card.get(), true);
    EXPECT_DOUBLE_EQ(card->target_scale(), 1.0); // no handler without a click
}

// The fallback works field by field: background and border end as the palette's surface_high and
// divider, while the rail colour set here is kept in place of the accent.
TEST(VeltoCard, EmptyColoursTakeDefaults)
{
    const VeltoPalette palette = palette_for("light");
    CardOptions options;
    options.bgcolor = "";
    options.border_color = "";
    options.rail_color = "#168CD8";
    std::unique_ptr<VeltoCard> card(velto_card(nullptr, palette, options));
    EXPECT_EQ(card->bgcolor(), palette.surface_high);
    EXPECT_EQ(card->border_color(), palette.divider);
    EXPECT_EQ(card->rail_color(), "#168CD8");
}

struct HoverCase
{
    const char* name;
    // Without a record the card uses a lift of its own, 1.018, larger than the 1.005 that
    // motion_tokens(false) gives.
    std::optional<VeltoMotion> motion;
    bool hover_handler;
    // Target scale expected while the pointer is inside; 1.0 means the card does not lift.
    double lifted;
};

class CardHover : public ::testing::TestWithParam<HoverCase>
{
};

// Sends enter, leave and one click to a card that has a click handler. It compares target_scale(),
// where the animation is heading, and not scale(), so it need not wait for the animation to run.
// Under reduced motion the card stays clickable but has no hover handler.
TEST_P(CardHover, LiftsByTheMotionRecordAndClicks)
{
    int clicks = 0;
    CardOptions options;
    options.on_click = [&clicks] { ++clicks; };
    options.motion = GetParam().motion;
    std::unique_ptr<VeltoCard> card(velto_card(nullptr, palette_for(), options));
    EXPECT_TRUE(card->clickable());
    EXPECT_EQ(card->has_hover_handler(), GetParam().hover_handler);
    hover(card.get(), true);
    EXPECT_DOUBLE_EQ(card->target_scale(), GetParam().lifted);
    hover(card.get(), false);
    EXPECT_DOUBLE_EQ(card->target_scale(), 1.0);
    card->click();
    EXPECT_EQ(clicks, 1);
}

// The lambda turns a row's name into the last part of the test's name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases,
    CardHover,
    ::testing::Values(HoverCase { "CardDefaultMotion", std::nullopt, true, 1.018 },
        HoverCase { "NormalMotion", motion_tokens(false), true, 1.005 },
        HoverCase { "ReducedMotion", motion_tokens(true), false, 1.0 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(VeltoIcon, GlyphTakesColourWhileFillFallsBack)
{
    // The colour name reaches the glyph alone. The box's fill and border are tints of 2863B8,
    // written with alpha first: 1A is 26 of 255, about 10 percent, and 47 is 71 of 255, about 28
    // percent.
    std::unique_ptr<QFrame> box(velto_icon("HANDYMAN_ROUNDED", "red", palette_for(), 22, 42));
    EXPECT_EQ(box->size(), QSize(42, 42));
    EXPECT_EQ(box->property("fill").toString(), QStringLiteral("#1A2863B8"));
    EXPECT_EQ(box->property("border").toString(), QStringLiteral("#472863B8"));
    auto* glyph = box->findChild<QLabel*>();
    // An assertion that stops the test, since the lines below dereference the pointer.
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->property("velto_icon").toString(), QStringLiteral("handyman"));
    EXPECT_TRUE(glyph->styleSheet().contains(QStringLiteral("#fff44336"))); // Material red
}

TEST(VeltoBadge, WithoutColourUsesAccent)
{
    const VeltoPalette palette = palette_for();
    std::unique_ptr<QFrame> badge(velto_badge(QStringLiteral("NUEVO"), palette));
    EXPECT_EQ(badge->property("tint").toString(), QString::fromStdString(palette.accent));
    // The accent again with alpha in front: 14 is 20 of 255, about 8 percent, for the fill, and 3D
    // is 61 of 255, about 24 percent, for the border.
    EXPECT_EQ(badge->property("fill").toString(), QStringLiteral("#142863B8"));
    EXPECT_EQ(badge->property("border").toString(), QStringLiteral("#3D2863B8"));
    EXPECT_EQ(badge->findChildren<QLabel*>().size(), 1); // text alone, no glyph
    // The glyph is a QLabel as well, so a badge with an icon holds two of them.
    std::unique_ptr<QFrame> with_icon(velto_badge(QStringLiteral("OK"), palette, "#53B58B", "CHECK_CIRCLE_ROUNDED"));
    EXPECT_EQ(with_icon->findChildren<QLabel*>().size(), 2);
}

// Seen as "ANALISIS" and "RECIBIDO DEL MOVIL": at the badges' small bold size a capital's accent rises
// above the font's ascent, and a label only as tall as its line cut it off at its top edge.
TEST(VeltoBadge, AccentsOfCapitalsAreDrawnWhole)
{
    const VeltoPalette palette = palette_for("dark");
    for (const QString& text : { QStringLiteral("ANÁLISIS"), QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL") }) {
        QWidget host;
        host.setStyleSheet(screen_style_sheet(palette)); // as every screen has it
        auto* row = new QHBoxLayout(&host);
        row->setContentsMargins(0, 0, 0, 0);
        // The alignment keeps the badge at its own size hint. Stretched by the layout, the label
        // could gain spare room above its letters and the check would pass without proving
        // anything.
        row->addWidget(velto_badge(text, palette, palette.info), 0, Qt::AlignTop | Qt::AlignLeft);
        host.show();
        // Lets the pending layout and style work finish, so that the grab below shows the label at
        // its final size.
        QCoreApplication::processEvents();
        const QImage image = host.findChild<QLabel*>(QStringLiteral("velto_badge_text"))->grab().toImage();
        // The bottom right pixel stands for the background; whatever differs from it in the top
        // row is counted as ink.
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        int top_ink = 0;
        for (int x = 0; x < image.width(); ++x) {
            top_ink += image.pixel(x, 0) != background ? 1 : 0;
        }
        EXPECT_EQ(top_ink, 0) << text.toStdString() << ": ink reaches the top edge, where it is cut";
    }
}

TEST(VeltoMetricCard, HasTitleValueAndOptionalSubtitle)
{
    const VeltoPalette palette = palette_for();
    auto* value = new QLabel(QStringLiteral("12"));
    // The object names let the test find these same labels inside the card later, which proves
    // that they became its descendants and are freed with it.
    value->setObjectName(QStringLiteral("value"));
    auto* subtitle = new QLabel(QStringLiteral("hoy"));
    subtitle->setObjectName(QStringLiteral("subtitle"));
    std::unique_ptr<VeltoCard> card(velto_metric_card(
        QStringLiteral("Ventas"), value, "PAYMENTS_ROUNDED", "#53B58B", palette, motion_tokens(), subtitle));
    EXPECT_NE(card->findChild<QLabel*>(QStringLiteral("value")), nullptr);
    EXPECT_NE(card->findChild<QLabel*>(QStringLiteral("subtitle")), nullptr);
    // Metric cards are tighter than a plain card, whose padding and radius are both 16.
    EXPECT_EQ(card->padding(), 12);
    EXPECT_EQ(card->radius(), 12);
    EXPECT_FALSE(card->clickable());
}

struct NavCase
{
    const char* name;
    bool compact;
    bool featured;
    int height;
    int padding;
    int radius;
    // Expected border as alpha followed by colour, or empty where the card should use the
    // palette's divider.
    const char* border;
};

class NavCard : public ::testing::TestWithParam<NavCase>
{
};

// Builds the same long-titled entry in each combination of full or compact and plain or featured,
// then checks size, colours, title and click. Being featured changes the background in both forms.
TEST_P(NavCard, FormAndFeaturedSettings)
{
    const VeltoPalette palette = palette_for();
    // The leading 3 is the entry's number, which returns in the object name nav_card_3.
    NavSpec nav_spec { 3,
        QStringLiteral("Inventario con un título muy largo que no cabe en una sola línea de la tarjeta"),
        QStringLiteral("Stock"),
        "INVENTORY_2_ROUNDED",
        "#168CD8",
        std::nullopt,
        GetParam().featured };
    int opened = 0;
    std::unique_ptr<VeltoCard> card(velto_nav_card(
        nav_spec, palette, motion_tokens(), [&opened] { ++opened; }, GetParam().compact));
    // At a width of 220 the long title cannot fit on its line. The height is passed back as it
    // stands, so the next check still sees the one the builder chose.
    card->resize(220, card->height());
    EXPECT_EQ(card->height(), GetParam().height);
    EXPECT_EQ(card->padding(), GetParam().padding);
    EXPECT_EQ(card->radius(), GetParam().radius);
    EXPECT_EQ(card->bgcolor(), GetParam().featured ? palette.surface_high : palette.surface);
    EXPECT_EQ(card->border_color(), GetParam().border[0] == '\0' ? palette.divider : std::string(GetParam().border));
    EXPECT_EQ(card->objectName(), QStringLiteral("nav_card_3"));
    auto* title = card->findChild<QLabel*>(QStringLiteral("nav_title"));
    ASSERT_NE(title, nullptr);
    // The label's text is the shortened one, so the whole title has to be read from this property.
    EXPECT_EQ(title->property("full_text").toString(), nav_spec.title);
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))); // cut to one line with an ellipsis
    EXPECT_FALSE(title->text().contains(QLatin1Char('\n')));
    card->click();
    EXPECT_EQ(opened, 1);
}

// Featuring adds 10 to the height of the full tile, 132 to 142, but leaves the compact row at 76.
// The border's alpha differs too: 6B is 107 of 255, about 42 percent, and 5C is 92 of 255, about
// 36 percent.
INSTANTIATE_TEST_SUITE_P(Cases,
    NavCard,
    ::testing::Values(NavCase { "FullTile", false, false, 132, 16, 16, "" },
        NavCase { "FeaturedFullTile", false, true, 142, 16, 16, "#6B168CD8" },
        NavCase { "CompactRow", true, false, 76, 8, 12, "" },
        NavCase { "FeaturedCompactRow", true, true, 76, 8, 12, "#5C168CD8" }),
    [](const auto& row) { return std::string(row.param.name); });

// The lift depends on there being something to click: with no handler, a motion record alone does
// not bring a hover handler.
TEST(NavCardWithoutHandler, ShowsWithoutClickOrLift)
{
    NavSpec nav_spec { 0, QStringLiteral("A"), QStringLiteral("B"), "HOME_ROUNDED", "#2863B8", std::nullopt, false };
    std::unique_ptr<VeltoCard> card(velto_nav_card(nav_spec, palette_for(), motion_tokens(), nullptr));
    EXPECT_FALSE(card->clickable());
    EXPECT_FALSE(card->has_hover_handler());
}

TEST(PrepareMiniChart, EmptySeriesHasSevenZerosAndUnitRange)
{
    const MiniChartData data = prepare_mini_chart({}, {});
    for (std::size_t index = 0; index < 7; ++index) {
        EXPECT_EQ(data.values[index], 0.0);
        EXPECT_EQ(data.labels[index], "");
    }
    // The maximum falls back to 1.0 because the chart's axis is scaled from it; a maximum of 0
    // would leave the axis without any height.
    EXPECT_EQ(data.maximum, 1.0);
    // A tooltip is the label, two spaces and the amount, so a blank label leaves the two spaces in
    // front.
    EXPECT_EQ(data.tooltips[0], "  $0.00");
}

TEST(PrepareMiniChart, ClampsNegativesAndNaNAndPadsAtTheFront)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MiniChartData data = prepare_mini_chart({ 5.0, -3.0, nan, 12.5 }, { "L", "M", "X" });
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(data.values, (std::array<double, 7> { 0, 0, 0, 5.0, 0.0, 0.0, 12.5 }));
    EXPECT_EQ(data.maximum, 12.5);
    EXPECT_EQ(data.labels, (std::array<std::string, 7> { "", "", "", "", "L", "M", "X" }));
}

TEST(PrepareMiniChart, KeepsTheLastSevenAndFormatsTooltips)
{
    // Ten values go in and the first three are dropped before the maximum is taken; otherwise it
    // would be 9e9 and flatten the rest. The single label belongs to the last slot.
    const MiniChartData data = prepare_mini_chart({ 9e9, 8e9, 7e9, 1, 2, 3, 4, 5, 6, 1234.5 }, { "L" }, "RD$");
    EXPECT_EQ(data.values, (std::array<double, 7> { 1, 2, 3, 4, 5, 6, 1234.5 }));
    EXPECT_EQ(data.maximum, 1234.5);
    EXPECT_EQ(data.tooltips[6], "L  RD$1,234.50");
    EXPECT_EQ(data.tooltips[0], "  RD$1.00");
}

TEST(VeltoMiniChart, ChartSettings)
{
    const VeltoPalette palette = palette_for();
    std::unique_ptr<QWidget> chart(velto_mini_chart({ 10, 20 }, { "lun", "mar" }, palette, motion_tokens(), 142, "$"));
    EXPECT_EQ(chart->height(), 142);
    auto* view = chart->findChild<QChartView*>(QStringLiteral("mini_chart_view"));
    ASSERT_NE(view, nullptr);
    // The view is 24 lower than the whole widget, here 142 to 118 and further down 172 to 148.
    EXPECT_EQ(view->height(), 118);
    EXPECT_EQ(view->chart()->animationDuration(), 180);
    auto* axis_y = qobject_cast<QValueAxis*>(view->chart()->axes(Qt::Vertical).front());
    ASSERT_NE(axis_y, nullptr);
    // The axis leaves 18 percent of headroom over the largest value: 20 gives 23.6.
    EXPECT_DOUBLE_EQ(axis_y->max(), 20 * 1.18);
    auto* axis_x = qobject_cast<QValueAxis*>(view->chart()->axes(Qt::Horizontal).front());
    // The range covers slots 0 to 6 with a margin of 0.2 on either side.
    EXPECT_DOUBLE_EQ(axis_x->min(), -0.2);
    EXPECT_DOUBLE_EQ(axis_x->max(), 6.2);
    auto* series = qobject_cast<QSplineSeries*>(view->chart()->series().front());
    ASSERT_NE(series, nullptr);
    // Two values were given, yet the curve has a point for each of the seven slots.
    EXPECT_EQ(series->count(), 7);
    EXPECT_EQ(series->pen().width(), 3);
    // Labels are aligned to the end like the values, so "mar" is in slot 6 and slot 0 stays blank.
    EXPECT_EQ(chart->findChild<QLabel*>(QStringLiteral("mini_chart_label_6"))->text(), QStringLiteral("mar"));
    EXPECT_EQ(chart->findChild<QLabel*>(QStringLiteral("mini_chart_label_0"))->text(), QString());

    // The reduced motion record must switch the animation off altogether, and empty input must
    // still give a complete chart.
    std::unique_ptr<QWidget> still(velto_mini_chart({}, {}, palette, motion_tokens(true), 172));
    auto* still_view = still->findChild<QChartView*>(QStringLiteral("mini_chart_view"));
    EXPECT_EQ(still_view->height(), 148);
    EXPECT_EQ(still_view->chart()->animationOptions(), QChart::NoAnimation);
}

TEST(CircuitGeometry, NodesFollowHeightAndTracesFollowEdges)
{
    const CircuitGeometry at_default = circuit_geometry(1000, 240);
    EXPECT_EQ(at_default.nodes[3].top(), 201);
    EXPECT_EQ(at_default.nodes[4].top(), 149);
    EXPECT_EQ(at_default.nodes[0], QRect(28, 33, 12, 12));
    EXPECT_EQ(at_default.traces[0], QRect(28, 38, 220, 2));
    // Traces on the right are measured back from the right edge, here to x 774, and the lower ones
    // up from the bottom: trace 6 lies at y 204 and trace 8 at 184.
    EXPECT_EQ(at_default.traces[3], QRect(1000 - 36 - 190, 62, 190, 2));
    EXPECT_EQ(at_default.traces[6], QRect(82, 240 - 34 - 2, 260, 2));
    EXPECT_EQ(at_default.traces[8], QRect(1000 - 74 - 270, 240 - 54 - 2, 270, 2));
    // Positions are not clamped: in a widget only 80 high, node 4 starts above the top edge.
    EXPECT_LT(circuit_geometry(400, 80).nodes[4].top(), 0);
    std::unique_ptr<QWidget> background(velto_circuit_background(palette_for("light"), 240));
    EXPECT_EQ(background->height(), 240);
    // The background is decoration, so mouse events must pass through it to what lies beneath.
    EXPECT_TRUE(background->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(ResponsiveSpans, FallBackToSmallerBreakpoints)
{
    const ColumnSpans spans { { "xs", 12 }, { "sm", 6 }, { "md", 4 } };
    EXPECT_EQ(span_at(spans, "xs"), 12);
    EXPECT_EQ(span_at(spans, "sm"), 6);
    // There is no entry for xl, so the nearest smaller one, md, decides. With no entries at all
    // the span is the full 12.
    EXPECT_EQ(span_at(spans, "xl"), 4);
    EXPECT_EQ(span_at({}, "md"), 12);
    // A breakpoint begins at its own width: 575 is still xs and 576 already sm.
    EXPECT_EQ(breakpoint_for_width(575), "xs");
    EXPECT_EQ(breakpoint_for_width(576), "sm");
    EXPECT_EQ(breakpoint_for_width(1400), "xxl");
}

TEST(Icons, NamesMapToCodePointsAndTheFontLoads)
{
    // The key is the name in lower case without its _ROUNDED ending; the lookup below also accepts
    // a name already in that form, such as smart_toy.
    EXPECT_EQ(icon_key("HANDYMAN_ROUNDED"), "handyman");
    EXPECT_EQ(icon_code_point("HANDYMAN_ROUNDED"), char32_t { 0xf10b });
    EXPECT_EQ(icon_code_point("smart_toy"), char32_t { 0xf06c });
    EXPECT_EQ(icon_code_point("ADD_TO_QUEUE_ROUNDED"), char32_t { 0xe05c });
    // An unknown name gives an empty optional, so the caller can tell it from a real glyph.
    EXPECT_FALSE(icon_code_point("NO_SUCH_ICON_ROUNDED").has_value());
    EXPECT_FALSE(icon_font_family().isEmpty());
    EXPECT_FALSE(make_icon("LOCK_ROUNDED", Qt::white, 20).isNull());
}

} // namespace
} // namespace qor::ui::velto

namespace qor::ui::velto {
namespace {

TEST(NamedColours, TakeTheirMaterialValues)
{
    EXPECT_EQ(to_qcolor("red"), QColor(0xF4, 0x43, 0x36));
    // Surrounding spaces and letter case are ignored.
    EXPECT_EQ(to_qcolor(" Cyan "), QColor(0x00, 0xBC, 0xD4));
    EXPECT_EQ(to_qcolor("grey"), QColor(0x9E, 0x9E, 0x9E));
    EXPECT_EQ(to_qcolor("orange"), QColor(0xFF, 0x98, 0x00));
    EXPECT_EQ(to_qcolor("transparent").alpha(), 0);
    // The text has alpha first, while this QColor constructor takes it last.
    EXPECT_EQ(to_qcolor("#802863B8"), QColor(0x28, 0x63, 0xB8, 0x80));
    // Text that is no colour gives black instead of an invalid QColor.
    EXPECT_EQ(to_qcolor("no es un color"), QColor(Qt::black));
}

} // namespace
} // namespace qor::ui::velto
