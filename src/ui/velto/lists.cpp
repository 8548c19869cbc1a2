#include "ui/velto/lists.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"

namespace qor::ui::velto {

namespace {

QString hex(std::string_view color)
{
    return to_qcolor(color).name(QColor::HexArgb);
}

class PaintedIcon final : public QFrame
{
public:
    PaintedIcon(std::string_view icon, std::string_view color, int size, int box_size, QWidget* parent)
        : QFrame(parent)
        , m_glyph(icon_glyph(icon))
        , m_font(icon_font(size))
        , m_ink(to_qcolor(color))
        , m_fill(to_qcolor(with_alpha(color, 0.10)))
        , m_border(to_qcolor(with_alpha(color, 0.28)))
    {
        setObjectName(QStringLiteral("velto_icon"));
        setFixedSize(box_size, box_size);
        setProperty("fill", QString::fromStdString(with_alpha(color, 0.10)));
        setProperty("border", QString::fromStdString(with_alpha(color, 0.28)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = std::min<qreal>(VeltoRadii::MEDIUM, area.height() / 2.0);
        painter.setPen(QPen(m_border, 1));
        painter.setBrush(m_fill);
        painter.drawRoundedRect(area, radius, radius);
        painter.setFont(m_font);
        painter.setPen(m_ink);
        painter.drawText(rect(), Qt::AlignCenter, m_glyph);
    }

private:
    QString m_glyph;
    QFont m_font;
    QColor m_ink;
    QColor m_fill;
    QColor m_border;
};

/// Asks for more items whenever the end of its content comes near the view, once per turn of the loop.
class InViewFiller final : public QObject
{
public:
    InViewFiller(QWidget* content, std::function<bool()> add_more)
        : QObject(content)
        , m_content(content)
        , m_add_more(std::move(add_more))
    {
        content->installEventFilter(this);
        schedule();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if (type == QEvent::Resize || type == QEvent::Show || type == QEvent::LayoutRequest
            || (watched != m_content && type == QEvent::Wheel)) {
            schedule();
        }
        return false;
    }

private:
    void schedule()
    {
        if (m_scheduled || m_done) {
            return;
        }
        m_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_scheduled = false;
            check();
        });
    }

    QScrollArea* area()
    {
        if (m_area.isNull()) {
            for (QWidget* up = m_content->parentWidget(); up != nullptr; up = up->parentWidget()) {
                if (auto* found = qobject_cast<QScrollArea*>(up)) {
                    m_area = found;
                    found->viewport()->installEventFilter(this);
                    QObject::connect(
                        found->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { schedule(); });
                    QObject::connect(
                        found->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { schedule(); });
                    break;
                }
            }
        }
        return m_area.data();
    }

    void check()
    {
        if (m_done || !m_content->isVisible()) {
            return;
        }
        QScrollArea* scroll = area();
        if (scroll == nullptr) {
            return;
        }
        QWidget* view = scroll->viewport();
        const int end = m_content->mapTo(view, QPoint(0, m_content->height())).y();
        if (end > 2 * view->height()) {
            return;
        }
        m_done = !m_add_more();
        // The layout places what was added before the next look.
        schedule();
    }

    QWidget* m_content;
    QPointer<QScrollArea> m_area;
    std::function<bool()> m_add_more;
    bool m_scheduled = false;
    bool m_done = false;
};

} // namespace

QString text_role_rules(const std::vector<TextRole>& roles)
{
    QString rules;
    for (const TextRole& role : roles) {
        rules += QStringLiteral("QLabel[velto_text=\"%1\"] { color: %2; font-size: %3px; font-weight: %4; "
                                "font-style: %5;%6 background: transparent; }")
                     .arg(QString::fromStdString(role.role), hex(role.color))
                     .arg(role.size)
                     .arg(role.weight)
                     .arg(role.italic ? QStringLiteral("italic") : QStringLiteral("normal"),
                         role.monospace ? QStringLiteral(" font-family: monospace;") : QString());
    }
    return rules;
}

QLabel* set_text_role(QLabel* label, std::string_view role)
{
    label->setProperty("velto_text", QString::fromUtf8(role.data(), static_cast<qsizetype>(role.size())));
    return label;
}

QFrame* painted_icon(std::string_view icon, std::string_view color, int size, int box_size, QWidget* parent)
{
    return new PaintedIcon(icon, color, size, box_size, parent);
}

QLabel* pixmap_icon(std::string_view icon, std::string_view color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(make_icon(icon, to_qcolor(color), size).pixmap(size, size));
    label->setFixedSize(size, size);
    label->setProperty("velto_icon", QString::fromUtf8(icon.data(), static_cast<qsizetype>(icon.size())));
    return label;
}

QFrame* role_badge(const QString& text, const VeltoPalette& palette, std::string_view color, std::string_view role)
{
    const std::string tint = color.empty() ? palette.accent : std::string(color);
    auto* badge = rounded_frame(to_qcolor(with_alpha(tint, 0.08)), to_qcolor(with_alpha(tint, 0.24)), VeltoRadii::PILL);
    badge->setObjectName(QStringLiteral("velto_badge"));
    badge->setProperty("tint", QString::fromStdString(tint));
    badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(10, 5, 10, 5);
    auto* label = new QLabel(text, badge);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("velto_badge_text"));
    row->addWidget(set_text_role(label, role));
    return badge;
}

TextRole badge_text_role(std::string_view role, const VeltoPalette& palette, std::string_view color)
{
    const std::string tint = color.empty() ? palette.accent : std::string(color);
    return TextRole { std::string(role), badge_ink(palette, tint), 10, 700 };
}

void fill_while_in_view(QWidget* content, std::function<bool()> add_more)
{
    (void)new InViewFiller(content, std::move(add_more));
}

} // namespace qor::ui::velto
