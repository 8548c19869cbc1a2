#include "ui/views/inspection_viewer.hpp"

#include <QWidget>

#include <utility>

#include "ui/views/vistrel/vistrel_view.hpp"

namespace qor::ui {

namespace {

InspectionViewerFactory& installed()
{
    static InspectionViewerFactory factory;
    return factory;
}

} // namespace

QWidget* make_inspection_viewer(Page& page, const UserData& user_data, const std::optional<std::string>& equipment_id)
{
    const InspectionViewerFactory& factory = installed();
    return factory ? factory(page, user_data, equipment_id) : VistrelView(page, user_data, equipment_id);
}

void set_inspection_viewer_factory(InspectionViewerFactory factory)
{
    installed() = std::move(factory);
}

} // namespace qor::ui
