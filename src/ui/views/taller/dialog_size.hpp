#pragma once

#include <QSize>

namespace qor::ui {
class Page;
}

/// How big the workshop's dialogs are drawn. UI thread.
namespace qor::ui::taller {

/// A dialog content's size: `wanted` where the window leaves room around the dialog, else what is left.
[[nodiscard]] QSize fitted(const Page& page, QSize wanted);

} // namespace qor::ui::taller
