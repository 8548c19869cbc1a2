#include "ui/velto/dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "core/app/logging_config.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/styling.hpp"
#include "ui/velto/translate.hpp"

namespace qor::ui::velto {

namespace {

QString qcolor_text(std::string_view color)
{
    return QString::fromStdString(std::string(color));
}

/// A dialog's title: the whole text stays the label's text, but it is drawn cut with an ellipsis at the
/// width the dialog gives it, and asks for no more than a dialog's usual width (a customer's name may be
/// hundreds of characters long).
class DialogTitle final : public QLabel
{
public:
    using QLabel::QLabel;

    [[nodiscard]] QSize sizeHint() const override
    {
        const QSize whole = QLabel::sizeHint();
        return { std::min(whole.width(), MAX_HINT_WIDTH), whole.height() };
    }
    [[nodiscard]] QSize minimumSizeHint() const override
    {
        return { 0, QLabel::minimumSizeHint().height() };
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        const QRect area = contentsRect();
        painter.drawText(area,
            static_cast<int>((alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter),
            fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }

private:
    static constexpr int MAX_HINT_WIDTH = 560;
};

/// Between a title's icon and its text.
constexpr int TITLE_ICON_SPACING = 12;

/// A dialog's content: as large as the content asks, scrolling up and down (never sideways) when a short
/// window leaves less, so that its controls never overlap.
class DialogBody final : public QScrollArea
{
public:
    explicit DialogBody(QWidget* parent)
        : QScrollArea(parent)
    {
        setObjectName(QStringLiteral("dialog_body"));
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
    }

    [[nodiscard]] QSize sizeHint() const override
    {
        // QScrollArea caps its hint at a few dozen text lines; a dialog asks for what its content needs.
        const QWidget* content = widget();
        if (content == nullptr) {
            return { 0, 0 };
        }
        QSize hint = content->sizeHint().expandedTo(content->minimumSize()).boundedTo(content->maximumSize());
        if (content->hasHeightForWidth()) {
            hint.setHeight(std::max(hint.height(), content->heightForWidth(hint.width())));
        }
        // Room for the scroll bar a short window brings, so that it never takes width from the content.
        return { hint.width() + scroll_bar_width(), hint.height() };
    }
    [[nodiscard]] QSize minimumSizeHint() const override
    {
        const QWidget* content = widget();
        return { (content != nullptr ? content->minimumSizeHint().width() : 0) + scroll_bar_width(), 0 };
    }

private:
    [[nodiscard]] int scroll_bar_width() const
    {
        return verticalScrollBar()->sizeHint().width();
    }
};

} // namespace

Dialog::Dialog(const QString& title, QWidget* content, const VeltoPalette& palette, QWidget* parent)
    : QWidget(parent)
    , m_palette(palette)
{
    setObjectName(QStringLiteral("page_dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 18);
    column->setSpacing(14);
    // Dialogs live in the overlay, outside every screen's root: they take the screen look themselves, so
    // that their labels, fields and drop-downs read in both themes.
    setStyleSheet(screen_style_sheet(palette));
    auto* heading = new DialogTitle(translate(title), this);
    m_title = heading;
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("dialog_title"));
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 700; background: transparent;")
                               .arg(qcolor_text(palette.text)));
    m_title_row = new QHBoxLayout;
    m_title_row->setSpacing(TITLE_ICON_SPACING);
    m_title_row->addWidget(heading, 1);
    column->addLayout(m_title_row);
    if (content != nullptr) {
        auto* body = new DialogBody(this);
        body->setWidget(content);
        content->setAutoFillBackground(false);
        column->addWidget(body, 1);
    }
    m_actions_row = new QWidget(this);
    auto* actions = new QHBoxLayout(m_actions_row);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->addStretch(1);
    column->addWidget(m_actions_row);
    hide();
}

void Dialog::center_title()
{
    m_title->setAlignment(Qt::AlignCenter);
}

void Dialog::set_title_icon(QWidget* icon)
{
    delete m_title_icon.data();
    m_title_icon = icon;
    if (icon == nullptr) {
        return;
    }
    icon->setParent(this);
    if (icon->objectName().isEmpty()) {
        icon->setObjectName(QStringLiteral("dialog_title_icon"));
    }
    m_title_row->insertWidget(0, icon, 0, Qt::AlignVCenter);
}

void Dialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(to_qcolor(m_palette.divider), 1));
    painter.setBrush(to_qcolor(m_palette.surface_high));
    painter.drawRoundedRect(area, VeltoRadii::LARGE, VeltoRadii::LARGE);
}

QWidget* Dialog::add_action(const QString& text, std::function<void()> on_click, bool primary)
{
    auto* button = make_button(text, primary ? ButtonKind::Filled : ButtonKind::Text, {}, {}, m_actions_row);
    const QString fill = primary ? qcolor_text(m_palette.accent) : QStringLiteral("transparent");
    const QString ink = qcolor_text(primary ? ink_on(m_palette.accent) : readable_text(m_palette.accent, m_palette));
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; padding: 8px 16px; "
                       "font-weight: 600; }")
            .arg(fill, ink));
    m_actions_row->layout()->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, this, [this, on_click = std::move(on_click)] {
        try {
            on_click();
        } catch (...) {
            if (m_report) {
                m_report(std::current_exception());
            } else {
                logging::get_logger("ui.page").exception("Dialog action failed");
            }
        }
    });
    return button;
}

QWidget* Dialog::add_action(const QString& text, std::function<void(QWidget* button)> on_click, bool primary)
{
    auto self = std::make_shared<QPointer<QWidget>>();
    QWidget* button = add_action(
        text,
        [self, on_click = std::move(on_click)] {
            if (!self->isNull()) {
                on_click(self->data());
            }
        },
        primary);
    *self = button;
    return button;
}

} // namespace qor::ui::velto
