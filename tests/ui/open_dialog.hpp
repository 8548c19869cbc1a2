#pragma once

#include <QString>

#include "ui/page.hpp"
#include "ui/velto/dialog.hpp"

namespace qor::ui {

/// The open dialog named `name` over `page`, or nullptr.
[[nodiscard]] inline PageDialog* open_dialog_named(const Page& page, const char* name)
{
    for (QWidget* control : page.overlay()) {
        auto* dialog = qobject_cast<PageDialog*>(control);
        if (dialog != nullptr && dialog->objectName() == QLatin1String(name) && dialog->is_open()) {
            return dialog;
        }
    }
    return nullptr;
}

} // namespace qor::ui
