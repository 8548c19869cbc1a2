#include "ui/velto/snack_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <string>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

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
                                 "QLabel { color: %3; font-size: 13px; background: transparent; }")
                      .arg(QString::fromStdString(shown_fill),
                          QString::fromStdString(palette.divider),
                          QString::fromStdString(ink)));
    m_label->setText(text);
    show();
    raise();
    m_timer->start(DURATION_MS);
}

void SnackBar::close_text()
{
    m_timer->stop();
    hide();
    m_label->clear();
}

QString SnackBar::text() const
{
    return isHidden() ? QString() : m_label->text();
}

void SnackBar::place(const QRect& area)
{
    if (isHidden()) {
        return;
    }
    const int width = std::min(560, std::max(area.width() - 48, 120));
    const int height = sizeHint().height();
    setGeometry(area.center().x() - width / 2, area.bottom() - height - 24, width, height);
    raise();
}

} // namespace qor::ui::velto
