#pragma once

class QApplication;

namespace qor::ui::velto {

/// Makes the mouse wheel change a drop-down, spin box or slider only while that control has the keyboard
/// focus; over any other such control the wheel scrolls whatever holds it (the screen's scroll area), so a
/// value the owner did not pick is never changed by scrolling past it. Scroll bars keep their wheel.
/// Installs one filter on `app`; later calls do nothing. UI thread.
void install_wheel_guard(QApplication& app);

} // namespace qor::ui::velto
