/*
 * Limits a dialog's content to the window less 120 by 220 pixels, with a floor of 320 by 260.
 */
#include "ui/views/taller/dialog_size.hpp"

#include <QWidget>

#include <algorithm>

#include "ui/page.hpp"

namespace qor::ui::taller {

QSize fitted(const Page& page, QSize wanted)
{
    const QSize window = page.window()->size();
    return { std::clamp(window.width() - 120, 320, wanted.width()),
        std::clamp(window.height() - 220, 260, wanted.height()) };
}

} // namespace qor::ui::taller
