#include "ui/views/inspection_viewer.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"

namespace qor::ui {

namespace {

InspectionViewerFactory& installed()
{
    static InspectionViewerFactory factory;
    return factory;
}

QWidget* stand_in(Page& page, const UserData& /*user_data*/, const std::optional<std::string>& /*equipment_id*/)
{
    const velto::VeltoPalette palette = page.palette();
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("inspection_viewer_stand_in"));
    auto* column = new QVBoxLayout(root);
    column->addStretch(1);
    auto* text = make_text(QStringLiteral("El visor de inspecciones estará disponible pronto."), root);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; background: transparent;")
                            .arg(velto::to_qcolor(palette.text_muted).name()));
    column->addWidget(text);
    column->addStretch(1);
    return root;
}

} // namespace

QWidget* make_inspection_viewer(Page& page, const UserData& user_data, const std::optional<std::string>& equipment_id)
{
    const InspectionViewerFactory& factory = installed();
    return factory ? factory(page, user_data, equipment_id) : stand_in(page, user_data, equipment_id);
}

void set_inspection_viewer_factory(InspectionViewerFactory factory)
{
    installed() = std::move(factory);
}

} // namespace qor::ui
