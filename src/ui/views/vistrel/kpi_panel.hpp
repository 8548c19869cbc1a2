#pragma once

#include <QLabel>
#include <QPointer>

#include <string>
#include <vector>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

/// The viewer's figures over the listed repairs: repairs, inspections, evidence, active damage and the
/// average condition. UI thread.
class KpiPanel
{
public:
    explicit KpiPanel(ViewerBasics basics);
    KpiPanel(const KpiPanel&) = delete;
    KpiPanel& operator=(const KpiPanel&) = delete;

    [[nodiscard]] QWidget* widget() const;
    void render(const std::vector<InspectedEquipment>& equipment);

private:
    void build(const std::string (&values)[5]);

    ViewerBasics m_basics;
    /// A tile's figure and caption, and the caption's Spanish source.
    struct Tile
    {
        QPointer<QLabel> value;
        QPointer<QLabel> caption;
        const char* spanish = nullptr;
    };
    /// In the tiles' order; empty until the first render.
    std::vector<Tile> m_tiles;
    QVBoxLayout* m_holder = nullptr;
    QWidget* m_box = nullptr;
};

} // namespace qor::ui::vistrel_parts
