/*
 * Builds the kit's controls as plain Qt widgets, passing their texts through `translate` once, at
 * creation. Two local classes replace painting: one draws a check box as a toggle, the other adds
 * a chevron to a drop-down; callers get them as ordinary `QCheckBox` and `QComboBox` pointers. The
 * label factories all start from `make_text`, and a text field is a small widget tree whose edit
 * is found again by object name. Nothing is kept between calls: a widget belongs to the parent it
 * is given, or to the caller when that is null.
 */
#include "ui/velto/controls.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"
#include "ui/velto/translate.hpp"

namespace qor::ui::velto {

namespace {

// Factories that build on `make_text` leave this call to it, so that a text already translated is
// not looked up a second time.
QString translated(const QString& text)
{
    return translate(text);
}

/// A check box drawn as a toggle: a rounded track with a round knob, then the text.
class SwitchBox final : public QCheckBox
{
public:
    SwitchBox(const QString& text, QColor accent, QWidget* parent)
        : QCheckBox(text, parent)
        , m_accent(accent)
    {
        setCursor(Qt::PointingHandCursor);
    }

    // Follows the geometry of `paintEvent`: a text 100 wide asks for 38 + 10 + 100 + 4 = 152. The
    // height is at least 26, so the 22-high track keeps 2 above and below.
    [[nodiscard]] QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return { TRACK_WIDTH + GAP + metrics.horizontalAdvance(text()) + 4,
            std::max(TRACK_HEIGHT + 4, metrics.height() + 4) };
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        const QRectF track(1, (height() - TRACK_HEIGHT) / 2.0, TRACK_WIDTH, TRACK_HEIGHT);
        // The off track is the text colour at alpha 60 of 255, so it follows the palette in light
        // and dark themes; only the on state uses the accent.
        QColor off = ink;
        off.setAlpha(60);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? m_accent : off);
        painter.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);
        const qreal knob = TRACK_HEIGHT - 6;
        // The knob is 16 across with a margin of 3 inside the track, which runs from x = 1 to 39:
        // it sits at x = 4 when off and at 39 - 16 - 3 = 20 when on.
        const qreal x = isChecked() ? track.right() - knob - 3 : track.left() + 3;
        painter.setBrush(QColor(Qt::white));
        painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
        // The track and knob were drawn without a pen, and text needs one, so it is set again
        // here.
        painter.setPen(ink);
        painter.drawText(QRectF(TRACK_WIDTH + GAP, 0, width() - TRACK_WIDTH - GAP, height()),
            Qt::AlignVCenter | Qt::AlignLeft,
            text());
    }
    // The base class accepts clicks only where the style would put its own indicator and label,
    // which doesn't match what is painted here; the whole widget toggles instead.
    bool hitButton(const QPoint& position) const override
    {
        return rect().contains(position);
    }

private:
    static constexpr int TRACK_WIDTH = 38;
    static constexpr int TRACK_HEIGHT = 22;
    static constexpr int GAP = 10;
    QColor m_accent;
};

/// A drop-down that shows it is one: an expand chevron in the text colour at its right end, drawn the
/// same whatever style the screen sets (style sheets drop the platform's arrow).
class DropdownBox final : public QComboBox
{
public:
    static constexpr int ARROW_AREA = 30;

    explicit DropdownBox(QWidget* parent)
        : QComboBox(parent)
    {
        setCursor(Qt::PointingHandCursor);
        // The style's own arrow (when any) would sit beside ours.
        setStyleSheet(QStringLiteral("QComboBox::down-arrow { image: none; border: none; width: 0; height: 0; }"
                                     "QComboBox::drop-down { border: none; width: %1px; }")
                          .arg(ARROW_AREA));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The base paints the frame and current text first; the chevron goes on top and would be
        // covered if drawn earlier.
        QComboBox::paintEvent(event);
        QPainter painter(this);
        const QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
        constexpr int SIZE = 18;
        // Centres the 18-wide icon in the 30-wide arrow area, then moves it 4 left: in a box 200
        // wide it starts at 200 - 30 + 6 - 4 = 172.
        const QRect area(width() - ARROW_AREA + (ARROW_AREA - SIZE) / 2 - 4, (height() - SIZE) / 2, SIZE, SIZE);
        make_icon(view()->isVisible() ? "EXPAND_LESS_ROUNDED" : "EXPAND_MORE_ROUNDED", ink, SIZE).paint(&painter, area);
    }
};

} // namespace

QLabel* make_text(const QString& spanish, QWidget* parent)
{
    auto* label = new QLabel(translated(spanish), parent);
    // Without this, QLabel guesses the format and would render a text that looks like markup as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* styled_text(const QString& spanish, std::string_view color, int size, bool bold, QWidget* parent)
{
    auto* label = make_text(spanish, parent);
    label->setStyleSheet(label_style(size, bold ? 700 : 400, color));
    return label;
}

QLabel* weighted_text(const QString& spanish, std::string_view color, int size, int weight, QWidget* parent)
{
    auto* label = make_text(spanish, parent);
    label->setStyleSheet(label_style(size, weight, color));
    return label;
}

QPushButton* make_button(
    const QString& spanish, ButtonKind kind, std::string_view icon, const QString& tooltip, QWidget* parent)
{
    auto* button = new QPushButton(translated(spanish), parent);
    if (!tooltip.isEmpty()) {
        button->setToolTip(translated(tooltip));
    }
    if (!icon.empty()) {
        // The icon's ink is read from the button's palette once, here; a later palette change
        // needs a new icon.
        button->setIcon(make_icon(icon, button->palette().color(QPalette::ButtonText), 18));
        button->setProperty("velto_icon", QString::fromStdString(icon_key(icon)));
    }
    // Indexed by the enum's value, so the names must stay in the order of `ButtonKind`, with one
    // for each kind.
    static constexpr const char* KIND_NAMES[] = { "elevated", "filled", "outlined", "text" };
    button->setProperty("velto_kind", QString::fromLatin1(KIND_NAMES[static_cast<int>(kind)]));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QToolButton* make_icon_button(
    std::string_view icon, const QColor& color, const QString& tooltip, QWidget* parent, int size)
{
    auto* button = new QToolButton(parent);
    button->setText(icon_glyph(icon));
    button->setFont(icon_font(size));
    button->setToolTip(translated(tooltip));
    button->setProperty("velto_icon", QString::fromStdString(icon_key(icon)));
    button->setAutoRaise(true);
    button->setFixedSize(size + 16, size + 16);
    // The three-string `arg` fills %1 to %3 in one pass and the next one fills %4. The hover fill
    // is the icon's colour at alpha 36 of 255, written as #AARRGGBB to keep its alpha.
    button->setCursor(Qt::PointingHandCursor);
    // Style sheets of screen roots set a text font size; the glyph keeps its own family and size.
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 6px; border-radius: 10px; "
                                         "font-family: \"%3\"; font-size: %4px; }"
                                         "QToolButton:hover { background: %2; }")
                              .arg(color.name(QColor::HexRgb),
                                  QColor(color.red(), color.green(), color.blue(), 36).name(QColor::HexArgb),
                                  icon_font_family())
                              .arg(size));
    return button;
}

QWidget* make_text_field(const TextFieldTexts& texts, QWidget* parent)
{
    return make_text_field(texts, FieldAffixes::Translated, parent);
}

// Stacks label, edit row and helper in a column, leaving out the parts whose text is empty.
// `affixes` governs the prefix and suffix only; label, hint and helper are translated in both
// modes.
QWidget* make_text_field(const TextFieldTexts& texts, FieldAffixes affixes, QWidget* parent)
{
    auto* field = new QWidget(parent);
    auto* column = new QVBoxLayout(field);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!texts.label.isEmpty()) {
        auto* label = make_text(texts.label, field);
        label->setObjectName(QStringLiteral("field_label"));
        column->addWidget(label);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    // Only the data branch names its label; translated affixes come from `make_text` without an
    // object name.
    const auto affix = [&](const QString& text, const char* data_name) -> QLabel* {
        if (affixes == FieldAffixes::Translated) {
            return make_text(text, field);
        }
        auto* shown = new QLabel(text, field);
        shown->setObjectName(QString::fromLatin1(data_name));
        return shown;
    };
    if (!texts.prefix.isEmpty()) {
        row->addWidget(affix(texts.prefix, "field_prefix"));
    }
    auto* edit = new QLineEdit(field);
    edit->setObjectName(QStringLiteral("field_edit"));
    edit->setPlaceholderText(translated(texts.hint));
    // The stretch of 1 gives spare width to the edit, while prefix and suffix keep their own size.
    row->addWidget(edit, 1);
    if (!texts.suffix.isEmpty()) {
        row->addWidget(affix(texts.suffix, "field_suffix"));
    }
    column->addLayout(row);
    if (!texts.helper.isEmpty()) {
        auto* helper = make_text(texts.helper, field);
        helper->setObjectName(QStringLiteral("field_helper"));
        column->addWidget(helper);
    }
    return field;
}

// The search is recursive and every field's edit has the same name, so pass the field itself: a
// container of several fields would yield just one of their edits. Null gives null, as does a
// widget without such an edit.
QLineEdit* text_field_edit(QWidget* field)
{
    return field == nullptr ? nullptr : field->findChild<QLineEdit*>(QStringLiteral("field_edit"));
}

QComboBox* make_dropdown(const std::vector<DropdownOption>& options, QWidget* parent)
{
    auto* combo = new DropdownBox(parent);
    for (const auto& option : options) {
        // An option with value "USD" and no text shows "USD" as it is. Read the choice with
        // `currentData()`, since the shown text may be translated.
        combo->addItem(option.text.isEmpty() ? option.value : translated(option.text), option.value);
    }
    return combo;
}

QCheckBox* make_check_box(const QString& spanish, QWidget* parent)
{
    return new QCheckBox(translated(spanish), parent);
}

QRadioButton* make_radio(const QString& spanish, QWidget* parent)
{
    return new QRadioButton(translated(spanish), parent);
}

QCheckBox* make_switch(const QString& spanish, QWidget* parent, const QColor& accent)
{
    auto* box = new SwitchBox(translated(spanish), accent, parent);
    // Marks the switch for code and style rules that see only a `QCheckBox`, as `SwitchBox` is
    // local to this source.
    box->setProperty("velto_switch", true);
    return box;
}

// The tab widget takes over `page` as its child; `tabs` must not be null.
int add_tab(QTabWidget* tabs, QWidget* page, const QString& spanish)
{
    return tabs->addTab(page, translated(spanish));
}

} // namespace qor::ui::velto
