#pragma once

class QApplication;
class QPointF;
class QWheelEvent;
class QWidget;

namespace qor::ui::velto {

/// Makes the mouse wheel change a drop-down, spin box or slider only while that control has the keyboard
/// focus; over any other such control the wheel scrolls whatever holds it (the screen's scroll area), so a
/// value the owner did not pick is never changed by scrolling past it. Scroll bars keep their wheel.
/// Installs one filter on `app`; later calls do nothing. UI thread.
void install_wheel_guard(QApplication& app);

/// Sends a copy of `event` to `target` as if it happened at `position` (in `target`'s coordinates); returns
/// whether `target` accepted it. For handing a wheel on to a widget it was not sent to. UI thread.
bool send_wheel(QWidget* target, const QWheelEvent& event, const QPointF& position);

} // namespace qor::ui::velto
