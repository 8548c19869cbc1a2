#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"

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
#include <mutex>
#include <shared_mutex>

#include "core/preferences/locales.hpp"
#include "ui/page.hpp"
#include "ui/velto/icons.hpp"

namespace qor::ui {

namespace {

// Controls are also made on worker threads, so the source is read under a shared lock.
std::shared_mutex g_mutex;
std::function<std::string()> g_language;
std::function<std::string(std::string_view, std::string_view)> g_translate;

QString translated(const QString& text)
{
    return text.isEmpty() ? text : source_text(text);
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
        QColor off = ink;
        off.setAlpha(60);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? m_accent : off);
        painter.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);
        const qreal knob = TRACK_HEIGHT - 6;
        const qreal x = isChecked() ? track.right() - knob - 3 : track.left() + 3;
        painter.setBrush(QColor(Qt::white));
        painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
        painter.setPen(ink);
        painter.drawText(QRectF(TRACK_WIDTH + GAP, 0, width() - TRACK_WIDTH - GAP, height()),
            Qt::AlignVCenter | Qt::AlignLeft,
            text());
    }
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
        QComboBox::paintEvent(event);
        QPainter painter(this);
        const QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
        constexpr int SIZE = 18;
        const QRect area(width() - ARROW_AREA + (ARROW_AREA - SIZE) / 2 - 4, (height() - SIZE) / 2, SIZE, SIZE);
        velto::make_icon(view()->isVisible() ? "EXPAND_LESS_ROUNDED" : "EXPAND_MORE_ROUNDED", ink, SIZE)
            .paint(&painter, area);
    }
};

} // namespace

void set_translation_source(
    std::function<std::string()> language, std::function<std::string(std::string_view, std::string_view)> translate)
{
    std::unique_lock lock(g_mutex);
    g_language = std::move(language);
    g_translate = std::move(translate);
}

std::string current_language()
{
    std::shared_lock lock(g_mutex);
    if (!g_language) {
        return "es";
    }
    std::string language = g_language();
    return language.empty() ? std::string("es") : language;
}

QString source_text(std::string_view spanish)
{
    std::function<std::string(std::string_view, std::string_view)> translate;
    {
        std::shared_lock lock(g_mutex);
        translate = g_translate;
    }
    if (!translate || spanish.empty()) {
        return QString::fromUtf8(spanish.data(), static_cast<qsizetype>(spanish.size()));
    }
    const std::string language = current_language();
    if (language == "es") {
        return QString::fromUtf8(spanish.data(), static_cast<qsizetype>(spanish.size()));
    }
    return QString::fromStdString(translate(spanish, language));
}

QString source_text(const QString& spanish)
{
    const QByteArray bytes = spanish.toUtf8();
    return source_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QLabel* make_text(const QString& spanish, QWidget* parent)
{
    auto* label = new QLabel(translated(spanish), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* styled_text(const QString& spanish, std::string_view color, int size, bool bold, QWidget* parent)
{
    auto* label = make_text(spanish, parent);
    label->setStyleSheet(label_style(size, bold, std::string(color)));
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
        button->setIcon(velto::make_icon(icon, button->palette().color(QPalette::ButtonText), 18));
        button->setProperty("velto_icon", QString::fromStdString(velto::icon_key(icon)));
    }
    static constexpr const char* KIND_NAMES[] = { "elevated", "filled", "outlined", "text" };
    button->setProperty("velto_kind", QString::fromLatin1(KIND_NAMES[static_cast<int>(kind)]));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QToolButton* make_icon_button(
    std::string_view icon, const QColor& color, const QString& tooltip, QWidget* parent, int size)
{
    auto* button = new QToolButton(parent);
    button->setText(velto::icon_glyph(icon));
    button->setFont(velto::icon_font(size));
    button->setToolTip(translated(tooltip));
    button->setProperty("velto_icon", QString::fromStdString(velto::icon_key(icon)));
    button->setAutoRaise(true);
    button->setFixedSize(size + 16, size + 16);
    button->setCursor(Qt::PointingHandCursor);
    // Style sheets of screen roots set a text font size; the glyph keeps its own family and size.
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 6px; border-radius: 10px; "
                                         "font-family: \"%3\"; font-size: %4px; }"
                                         "QToolButton:hover { background: %2; }")
                              .arg(color.name(QColor::HexRgb),
                                  QColor(color.red(), color.green(), color.blue(), 36).name(QColor::HexArgb),
                                  velto::icon_font_family())
                              .arg(size));
    return button;
}

QWidget* make_text_field(const TextFieldTexts& texts, QWidget* parent)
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
    if (!texts.prefix.isEmpty()) {
        row->addWidget(make_text(texts.prefix, field));
    }
    auto* edit = new QLineEdit(field);
    edit->setObjectName(QStringLiteral("field_edit"));
    edit->setPlaceholderText(translated(texts.hint));
    row->addWidget(edit, 1);
    if (!texts.suffix.isEmpty()) {
        row->addWidget(make_text(texts.suffix, field));
    }
    column->addLayout(row);
    if (!texts.helper.isEmpty()) {
        auto* helper = make_text(texts.helper, field);
        helper->setObjectName(QStringLiteral("field_helper"));
        column->addWidget(helper);
    }
    return field;
}

QLineEdit* text_field_edit(QWidget* field)
{
    return field == nullptr ? nullptr : field->findChild<QLineEdit*>(QStringLiteral("field_edit"));
}

QComboBox* make_dropdown(const std::vector<DropdownOption>& options, QWidget* parent)
{
    auto* combo = new DropdownBox(parent);
    for (const auto& option : options) {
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
    box->setProperty("velto_switch", true);
    return box;
}

int add_tab(QTabWidget* tabs, QWidget* page, const QString& spanish)
{
    return tabs->addTab(page, translated(spanish));
}

void install_localization(Page& page)
{
    // The language is the page store's as it is when each control is made; the store is shared so a
    // control built on a worker thread after the page is gone still reads a live object.
    page_preferences(page);
    std::shared_ptr<preferences::PagePreferenceStore> store = page._qor_preference_store;
    set_translation_source([store]() -> std::string { return preferences::normalize_language(store->get("language")); },
        [](std::string_view text, std::string_view language) { return preferences::tr_source(text, language); });
}

} // namespace qor::ui
