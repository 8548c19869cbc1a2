#pragma once

#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

/// What the viewer shows while it has no inspection: what it is for and where the evidence comes from.
/// UI thread.
class EmptyPanel
{
public:
    explicit EmptyPanel(ViewerBasics basics);
    EmptyPanel(const EmptyPanel&) = delete;
    EmptyPanel& operator=(const EmptyPanel&) = delete;

    [[nodiscard]] QWidget* widget() const;
    /// Shows the empty state with `message` under its title.
    void show(const char* message);

private:
    ViewerBasics m_basics;
    QWidget* m_box = nullptr;
    QVBoxLayout* m_panel = nullptr;
};

} // namespace qor::ui::vistrel_parts
