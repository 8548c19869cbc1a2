#pragma once

#include <QSize>

#include <vector>

class QWidget;

namespace qor::ui {
class Page;
}

/// How the workshop's dialogs lay out their content. UI thread.
namespace qor::ui::taller {

/// A dialog content's size: `wanted` where the window leaves room around the dialog, else what is left.
[[nodiscard]] QSize fitted(const Page& page, QSize wanted);
/// A column of `children`, `width` wide.
[[nodiscard]] QWidget* column_box(int width, std::vector<QWidget*> children, int spacing = 10);

} // namespace qor::ui::taller
