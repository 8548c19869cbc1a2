/*
 * Makes the small labels, inputs and cards that the viewer's panels are assembled from. Fixed
 * Spanish captions take a translating route, while names and figures take a separate one that
 * shows them unchanged. Text made in small numbers gets its colour and size directly, and text
 * repeated on many cards gets a role that the screen's style sheet resolves. The larger builders,
 * `kpi_card` and `titled_section`, combine these labels with an icon and wrap the result in a
 * card. No state is kept here, so each call returns new widgets that the caller has to place.
 */
#include "ui/views/vistrel/viewer_parts_internal.hpp"

#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/data_text.hpp"
#include "ui/velto/lists.hpp"

namespace qor::ui::vistrel_parts {

QLabel* styled(const QString& spanish, int size, bool bold, const std::string& color)
{
    return velto::styled_text(spanish, color, size, bold);
}

QLabel* data_label(const QString& text, int size, bool bold, const std::string& color)
{
    return velto::data_text(text, color, size, bold ? 700 : 400);
}

QLabel* card_label(const QString& spanish, std::string_view role)
{
    return velto::set_text_role(velto::make_text(spanish), role);
}

QLabel* card_data(const QString& text, std::string_view role)
{
    auto* label = new QLabel(text);
    // QLabel guesses the format by default, so data that happens to contain tags such as "<b>"
    // would be drawn as markup instead of being shown literally.
    label->setTextFormat(Qt::PlainText);
    return velto::set_text_role(label, role);
}

QString tr(const char* spanish)
{
    return source_text(QString::fromUtf8(spanish));
}

QString shown_date(const std::optional<DateTime>& value)
{
    // The missing case is handled here because `date_label` returns its own "Sin fecha"
    // untranslated. A present date is shown with its time, the default of `date_label`.
    return value ? QString::fromStdString(date_label(value)) : tr("Sin fecha");
}

std::string whole(double value)
{
    // The cast to an integer drops the decimals std::to_string would print for a double, "4"
    // instead of "4.000000". The value must be finite and fit a long long, or the cast is
    // undefined.
    return std::to_string(static_cast<long long>(text::round_half_even(value)));
}

// With no current entry, currentData is an invalid QVariant whose string is empty, so it reads as
// nothing chosen. An entry stored with empty data reads the same way.
std::optional<std::string> value_of(const QComboBox* box)
{
    const QString value = box->currentData().toString();
    return value.isEmpty() ? std::nullopt : std::optional<std::string>(value.toStdString());
}

QComboBox* viewer_combo(const char* name)
{
    auto* box = velto::make_dropdown({});
    box->setObjectName(QString::fromLatin1(name));
    // The size hint comes from the minimum length of 8 characters rather than from the longest
    // entry, so a long name arriving with a load does not widen the row.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
    return box;
}

QWidget* labelled(const QString& spanish, QWidget* control, int width)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(velto::make_text(spanish, box));
    column->addWidget(control);
    // A width of zero or less leaves the box to the surrounding layout.
    if (width > 0) {
        box->setFixedWidth(width);
    }
    return box;
}

// The layout handed back through `layout` belongs to the returned box, so the caller's pointer is
// good only while that box lives.
QWidget* column_box(const char* name, int spacing, QVBoxLayout*& layout)
{
    auto* box = new QWidget;
    box->setObjectName(QString::fromLatin1(name));
    layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return box;
}

// `label` is UTF-8 Spanish source text and gets translated; `value` is shown exactly as given, so
// the caller formats it first.
velto::VeltoCard* kpi_card(const ViewerBasics& basics,
    std::string_view icon,
    const char* label,
    const std::string& value,
    const std::string& color)
{
    const VeltoPalette& palette = basics.palette;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* number = card_data(qs(value), "vistrel_value");
    number->setObjectName(QStringLiteral("kpi_value"));
    texts->addWidget(number);
    auto* caption = card_label(QString::fromUtf8(label), "vistrel_caption");
    caption->setObjectName(QStringLiteral("kpi_caption"));
    texts->addWidget(caption);
    row->addLayout(texts, 1);
    velto::CardOptions card;
    // Spans are whole columns: five tiles share a line from xl on.
    card.col = velto::ColumnSpans { { "sm", 6 }, { "md", 4 }, { "xl", 2 } };
    card.padding = 10;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = basics.motion;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("kpi_card"));
    return result;
}

QWidget* titled_section(const ViewerBasics& basics,
    std::string_view icon,
    const std::string& color,
    const char* title,
    const char* subtitle,
    QWidget* extra,
    QWidget* body)
{
    const VeltoPalette& palette = basics.palette;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(9);
    header->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(styled(QString::fromUtf8(title), 16, true, palette.text));
    auto* hint = styled(QString::fromUtf8(subtitle), 9, false, palette.text_muted);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    // The stretch of 1 gives the texts all spare width, which pushes `extra` to the right edge of
    // the header.
    header->addLayout(texts, 1);
    header->addWidget(extra);
    column->addLayout(header);
    column->addWidget(body);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = basics.motion;
    return velto::velto_card(content, palette, card);
}

} // namespace qor::ui::vistrel_parts
