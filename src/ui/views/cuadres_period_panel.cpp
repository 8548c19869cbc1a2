/*
 * Builds the card where the user picks a period and asks for a calculation, and turns its fields
 * into a period for the caller. Changing the kind of period swaps the single reference date for a
 * pair of dates, or back, and then tells the owner through one callback; the button calls another.
 * The dates are checked only when selected_period is called, which throws ValueError for a date it
 * cannot read.
 */
#include "ui/views/cuadres_period_panel.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui::cuadres {

namespace {

// clang-format off
const std::vector<std::pair<const char*, const char*>> PERIOD_LABELS {
    { "DAY", "Día" }, { "WEEK", "Semana" }, { "MONTH", "Mes" }, { "YEAR", "Año" }, { "CUSTOM", "Personalizado" },
};
// clang-format on

QWidget* date_field(const QString& label, const QString& today, int width, const char* name)
{
    // The object name goes on the outer field, not on the line edit inside it, so a lookup by this
    // name finds the wrapper and text_field_edit is needed to reach the text.
    auto* field = velto::make_text_field(velto::TextFieldTexts { label, {}, {}, {}, {} });
    field->setObjectName(QString::fromLatin1(name));
    velto::text_field_edit(field)->setText(today);
    field->setFixedWidth(width);
    return field;
}

/// The date typed in a field; ValueError names the field when it is not an ISO date.
DateTime parse_date(QWidget* field, const char* field_name)
{
    // An unreadable date comes back as an empty optional. It becomes an error that names the
    // field, because a custom period has two dates and the user must know which one to correct.
    const auto day = parse_iso_date(velto::text_field_edit(field)->text().toStdString());
    if (!day) {
        throw ValueError(std::string(field_name) + " debe usar el formato AAAA-MM-DD.");
    }
    return *day;
}

/// The note beside the period's fields: this computer analyses, the phone closes.
QHBoxLayout* closing_note(const velto::VeltoPalette& palette)
{
    auto* info_row = new QHBoxLayout;
    info_row->setSpacing(10);
    info_row->addWidget(velto::velto_icon("PHONE_ANDROID_ROUNDED", palette.info, palette, 18, 38));
    auto* info_texts = new QVBoxLayout;
    info_texts->setSpacing(2);
    info_texts->addWidget(
        velto::styled_text(QStringLiteral("El cierre oficial se confirma en el móvil"), palette.text, 12, true));
    auto* info_hint = velto::styled_text(
        QStringLiteral("En esta PC puedes calcular, comparar y exportar sin modificar el cierre principal."),
        palette.text_muted,
        10,
        false);
    info_hint->setWordWrap(true);
    info_texts->addWidget(info_hint);
    info_row->addLayout(info_texts, 1);
    info_row->addWidget(velto::velto_badge(QStringLiteral("ANÁLISIS"), palette, palette.info));
    return info_row;
}

} // namespace

// Builds the controls and keeps pointers to those that selected_period reads. The changed callback
// is kept as a member, while calculate moves into the button's handler, since nothing else calls
// it.
PeriodPanel::PeriodPanel(Page& page,
    const velto::VeltoPalette& palette,
    const velto::VeltoMotion& motion,
    std::function<void()> changed,
    std::function<void()> calculate)
    : m_changed(std::move(changed))
{
    std::vector<velto::DropdownOption> options;
    // The codes are plain ASCII, but labels such as "Día" hold accents and have to be decoded as
    // UTF-8 or they would show wrong characters. The code becomes the option's value, which the
    // other methods compare.
    for (const auto& [value, label] : PERIOD_LABELS) {
        options.push_back(velto::DropdownOption { QString::fromLatin1(value), QString::fromUtf8(label) });
    }
    // Read once, so the three date fields start on the same day even if midnight passes while the
    // card is being built.
    const QString today = qs(format_time(local_now(), "%Y-%m-%d"));
    m_period_type = velto::make_dropdown(options);
    m_period_type->setObjectName(QStringLiteral("period_type"));
    m_anchor = date_field(QStringLiteral("Fecha de referencia"), today, 190, "anchor");
    m_custom_start = date_field(QStringLiteral("Desde"), today, 160, "custom_start");
    m_custom_end = date_field(QStringLiteral("Hasta (incluido)"), today, 160, "custom_end");
    m_custom_controls = new QWidget;
    m_custom_controls->setObjectName(QStringLiteral("custom_controls"));
    auto* custom_row = new QHBoxLayout(m_custom_controls);
    custom_row->setContentsMargins(0, 0, 0, 0);
    custom_row->setSpacing(10);
    custom_row->addWidget(m_custom_start);
    custom_row->addWidget(m_custom_end);
    // Hidden from the start because only the custom kind uses these two dates; show_fields_of_kind
    // brings them back when it is chosen.
    m_custom_controls->hide();

    auto* period_field = new QWidget;
    auto* period_column = new QVBoxLayout(period_field);
    period_column->setContentsMargins(0, 0, 0, 0);
    period_column->setSpacing(4);
    period_column->addWidget(velto::make_text(QStringLiteral("Período"), period_field));
    m_period_type->setParent(period_field);
    period_column->addWidget(m_period_type);
    period_field->setFixedWidth(180);
    // The handler captures this panel, which is valid because the panel and the dropdown both end
    // up belonging to the same card.
    QObject::connect(m_period_type,
        qOverload<int>(&QComboBox::currentIndexChanged),
        m_period_type,
        guarded(page, [this] { show_fields_of_kind(); }));
    auto* calculate_button =
        velto::make_button(QStringLiteral("Calcular"), velto::ButtonKind::Elevated, "REFRESH_ROUNDED");
    calculate_button->setObjectName(QStringLiteral("calculate_button"));
    // The glyphs take the colour of the button's text in this screen's style.
    calculate_button->setIcon(velto::make_icon("REFRESH_ROUNDED", QColor(Qt::white), 18));
    QObject::connect(calculate_button,
        &QPushButton::clicked,
        calculate_button,
        guarded(page, [calculate = std::move(calculate)] { calculate(); }));
    auto* content = new QWidget;
    auto* content_column = new QVBoxLayout(content);
    content_column->setContentsMargins(0, 0, 0, 0);
    content_column->setSpacing(10);
    auto* period_row = new QHBoxLayout;
    period_row->setSpacing(10);
    period_row->addWidget(period_field, 0, Qt::AlignBottom);
    period_row->addWidget(m_anchor, 0, Qt::AlignBottom);
    period_row->addWidget(m_custom_controls, 0, Qt::AlignBottom);
    period_row->addWidget(calculate_button, 0, Qt::AlignBottom);
    period_row->addStretch(1);
    content_column->addLayout(period_row);
    content_column->addLayout(closing_note(palette));
    velto::CardOptions card;
    card.motion = motion;
    m_card = velto::velto_card(content, palette, card);
    setParent(m_card); // goes with its card
}

// Reads only the fields that the chosen kind uses, so a half-typed date in a hidden field raises
// no error. It can throw ValueError, and callers have to be ready for that.
business::PeriodSpec PeriodPanel::selected_period() const
{
    std::string kind = m_period_type->currentData().toString().toStdString();
    // With no option selected the dropdown has no data and gives an empty text, which is treated
    // as a single day.
    if (kind.empty()) {
        kind = "DAY";
    }
    if (kind == "CUSTOM") {
        const DateTime start = parse_date(m_custom_start, "Desde");
        const DateTime inclusive_end = parse_date(m_custom_end, "Hasta");
        // The user types the last day to include, while the period gets the day after it as its
        // end. With "Hasta" on the 31st the end is the 1st of the next month, so the whole of the
        // 31st is covered.
        return business::resolve_period("CUSTOM", std::nullopt, start, inclusive_end + std::chrono::days(1));
    }
    return business::resolve_period(kind, parse_date(m_anchor, "Fecha de referencia"));
}

// Shows either the reference date or the custom pair, never both. The owner is told after the
// swap, so its callback already finds the new fields in place.
void PeriodPanel::show_fields_of_kind()
{
    const bool is_custom = m_period_type->currentData().toString() == QStringLiteral("CUSTOM");
    m_custom_controls->setVisible(is_custom);
    m_anchor->setVisible(!is_custom);
    // The callback is optional: calling an empty std::function would throw std::bad_function_call.
    if (m_changed) {
        m_changed();
    }
}

} // namespace qor::ui::cuadres
