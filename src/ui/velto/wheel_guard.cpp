#include "ui/velto/wheel_guard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QObject>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace qor::ui::velto {
namespace {

constexpr const char* FILTER_NAME = "velto_wheel_guard";

/// A control whose value the wheel would change.
bool holds_a_value(const QObject* watched)
{
    if (qobject_cast<const QScrollBar*>(watched) != nullptr) {
        return false;
    }
    return qobject_cast<const QComboBox*>(watched) != nullptr
        || qobject_cast<const QAbstractSpinBox*>(watched) != nullptr
        || qobject_cast<const QAbstractSlider*>(watched) != nullptr;
}

/// Offers the wheel to the control's parents, innermost first, until one takes it (the screen's scroll
/// area), as the toolkit does for a wheel nobody accepts; done here because the toolkit hands on only
/// the events of the window system, and a wheel must scroll the same whoever sent it.
void hand_to_parents(QWidget* control, const QWheelEvent* event)
{
    QPointF position = event->position();
    for (QWidget* from = control; !from->isWindow() && !from->testAttribute(Qt::WA_NoMousePropagation);) {
        QWidget* parent = from->parentWidget();
        if (parent == nullptr) {
            return;
        }
        position = from->mapToParent(position);
        if (send_wheel(parent, *event, position)) {
            return;
        }
        from = parent;
    }
}

class WheelGuard final : public QObject
{
public:
    explicit WheelGuard(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QString::fromLatin1(FILTER_NAME));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Polish && holds_a_value(watched)) {
            // A real wheel event gives wheel-focus controls the focus before anyone sees it; these controls
            // take the focus by click and Tab only, so the focus test below means the owner chose them.
            auto* control = static_cast<QWidget*>(watched);
            if (control->focusPolicy() == Qt::WheelFocus) {
                control->setFocusPolicy(Qt::StrongFocus);
            }
        } else if (event->type() == QEvent::Wheel && holds_a_value(watched)
            && !static_cast<QWidget*>(watched)->hasFocus()) {
            hand_to_parents(static_cast<QWidget*>(watched), static_cast<QWheelEvent*>(event));
            // Handled here: the control never turns, and the toolkit hands the event on no further.
            event->accept();
            return true;
        }
        return false;
    }
};

} // namespace

void install_wheel_guard(QApplication& app)
{
    if (app.findChild<QObject*>(QString::fromLatin1(FILTER_NAME), Qt::FindDirectChildrenOnly) != nullptr) {
        return;
    }
    app.installEventFilter(new WheelGuard(&app));
}

bool send_wheel(QWidget* target, const QWheelEvent& event, const QPointF& position)
{
    QWheelEvent copy(position,
        event.globalPosition(),
        event.pixelDelta(),
        event.angleDelta(),
        event.buttons(),
        event.modifiers(),
        event.phase(),
        event.inverted(),
        event.source(),
        event.pointingDevice());
    QCoreApplication::sendEvent(target, &copy);
    return copy.isAccepted();
}

} // namespace qor::ui::velto
