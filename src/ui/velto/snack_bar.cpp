/*
 * Shows one message at a time in a frame on a window and hides it again when a single-shot timer
 * runs out. `show_text` rebuilds colours, text and icon for each message and restarts the timer;
 * `close_text`, also the timer's target, empties the bar. `place` ignores a hidden bar, so it has
 * to come after `show_text`.
 */
#include "ui/velto/snack_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <string>

#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

namespace {

// The first match ends the search, so the order of the table matters: with the bare warning sign
// first, the variation selector of the longer mark would be left at the head of the text.
struct LeadingMark
{
    QStringView mark;
    std::string_view icon;
};

// Emoji the messages open with: no font on these systems has them, and a box would show instead.
constexpr LeadingMark LEADING_MARKS[] = {
    { u"✅", "CHECK_CIRCLE_ROUNDED" },
    { u"⚠️", "WARNING_ROUNDED" },
    { u"⚠", "WARNING_ROUNDED" },
};
constexpr int MARK_ICON_SIZE = 18;

} // namespace

SnackBar::SnackBar(QWidget* window)
    : QFrame(window)
{
    setObjectName(QStringLiteral("page_snack_bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 12, 18, 12);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("page_snack_text"));
    m_label->setWordWrap(true);
    row->addWidget(m_label);
    hide();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    QObject::connect(m_timer, &QTimer::timeout, this, [this] { close_text(); });
}

void SnackBar::show_text(const QString& text, std::string_view fill, const VeltoPalette& palette)
{
    const std::string shown_fill = fill.empty() ? palette.surface_high : std::string(fill);
    // A coloured bar (an error, a warning) takes the ink that reads on it.
    const std::string ink = fill.empty() ? palette.text : ink_on(shown_fill);
    setStyleSheet(QStringLiteral("QFrame#page_snack_bar { background: %1; border: 1px solid %2; border-radius: 12px; }"
                                 "QLabel#page_snack_text { color: %3; font-size: 13px; background: transparent; }")
                      .arg(QString::fromStdString(shown_fill),
                          QString::fromStdString(palette.divider),
                          QString::fromStdString(ink)));
    m_text = text;
    QString shown = text;
    if (m_icon != nullptr) {
        // Deletion waits for the event loop, so the old icon is hidden at once; it would otherwise
        // stand beside the new message.
        m_icon->hide();
        m_icon->deleteLater();
        m_icon = nullptr;
    }
    for (const LeadingMark& leading : LEADING_MARKS) {
        if (shown.startsWith(leading.mark)) {
            shown = shown.mid(leading.mark.size()).trimmed();
            m_icon = make_icon_label(leading.icon, to_qcolor(ink), MARK_ICON_SIZE, this);
            m_icon->setObjectName(QStringLiteral("page_snack_icon"));
            static_cast<QHBoxLayout*>(layout())->insertWidget(0, m_icon, 0, Qt::AlignVCenter);
            break;
        }
    }
    m_label->setText(shown);
    show();
    raise();
    // Starting a running timer begins its count anew, so a replacing message gets the full time.
    m_timer->start(DURATION_MS);
}

void SnackBar::close_text()
{
    m_timer->stop();
    hide();
    m_label->clear();
    m_text.clear();
}

QString SnackBar::text() const
{
    return isHidden() ? QString() : m_text;
}

void SnackBar::place(const QRect& area)
{
    if (isHidden()) {
        return;
    }
    // An area 1000 wide gives 560, one of 400 gives 352, and one of 100 gives the floor of 120,
    // wider than the area itself.
    const int width = std::min(560, std::max(area.width() - 48, 120));
    const int height = sizeHint().height();
    setGeometry(area.center().x() - width / 2, area.bottom() - height - 24, width, height);
    raise();
}

} // namespace qor::ui::velto
