#pragma once

#include <functional>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

class QComboBox;

namespace qor::ui::vistrel_parts {

/// The synchronised repair to look at and the refresh button, in their card. UI thread.
class SelectorPanel
{
public:
    explicit SelectorPanel(ViewerBasics basics);
    SelectorPanel(const SelectorPanel&) = delete;
    SelectorPanel& operator=(const SelectorPanel&) = delete;

    /// The card; its refresh button calls `refresh` while `receiver` lives.
    [[nodiscard]] QWidget* card(QObject* receiver, std::function<void()> refresh);
    [[nodiscard]] QComboBox* equipment() const;

private:
    ViewerBasics m_basics;
    QComboBox* m_equipment = nullptr;
};

} // namespace qor::ui::vistrel_parts
