#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QWidget>

#include <functional>

#include "ui/velto/tokens.hpp"

class QPropertyAnimation;

/// The assistant panel's own painted controls: its avatar, and the rounded boxes that answer a press (the
/// suggestion chips, the customer rows). UI thread.
namespace qor::ui::assistant_panel {

inline constexpr int AURA_SIZE = 58;
inline constexpr double AURA_BUSY_SCALE = 1.1;

/// The round avatar whose size follows the busy state.
class Aura final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double scale READ scale WRITE set_scale)

public:
    Aura(const velto::VeltoPalette& palette, const velto::VeltoMotion& motion, QWidget* parent);

    [[nodiscard]] double scale() const noexcept
    {
        return m_scale;
    }
    void set_scale(double scale);
    /// The scale the avatar shows or is moving to.
    [[nodiscard]] double target_scale() const noexcept
    {
        return m_target;
    }
    void animate_to(double scale);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    QColor m_border;
    QColor m_accent;
    double m_scale = 1.0;
    double m_target = 1.0;
    QPropertyAnimation* m_animation = nullptr;
};

/// A rounded box that shows a press ink and runs its handler on a click.
class PressBox final : public QFrame
{
    Q_OBJECT

public:
    PressBox(QColor fill, QColor border, QColor ink, int radius, std::function<void()> on_click, QWidget* parent);
    void click();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    QColor m_border;
    QColor m_ink;
    int m_radius;
    bool m_pressed = false;
    std::function<void()> m_on_click;
};

/// The suggested questions as chips in one row when they fit in `room` pixels, in two otherwise, so that
/// none is out of sight; `ask(question)` gives a chip's click handler.
[[nodiscard]] QWidget* suggestion_chips(const velto::VeltoPalette& palette,
    const std::function<std::function<void()>(const QString& question)>& ask,
    int room,
    QWidget* parent);

} // namespace qor::ui::assistant_panel
