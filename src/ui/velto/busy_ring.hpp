#pragma once

#include <QColor>
#include <QWidget>

namespace qor::ui::velto {

/// A spinning arc that shows work in progress; it turns only while it is visible. UI thread.
class BusyRing final : public QWidget
{
public:
    BusyRing(int side, QColor color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_color;
    int m_angle = 0;
    int m_timer = 0;
};

} // namespace qor::ui::velto
