/*
 * Lays out the equipment drop-down and the refresh button in one card. The drop-down is created in
 * the constructor, so its signals can be connected before card() places it. There is a single
 * drop-down, so card() is meant to be called once.
 */
#include "ui/views/vistrel/selector_panel.hpp"

#include <QToolButton>

#include <utility>

#include "ui/velto/controls.hpp"
#include "ui/velto/styling.hpp"
#include "ui/worker.hpp"

namespace qor::ui::vistrel_parts {

SelectorPanel::SelectorPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
    , m_equipment(viewer_combo("equipment"))
{
}

QWidget* SelectorPanel::card(QObject* receiver, std::function<void()> refresh)
{
    const VeltoPalette& palette = m_basics.palette;
    auto* selector = new QWidget;
    auto* selector_row = new QHBoxLayout(selector);
    selector_row->setContentsMargins(0, 0, 0, 0);
    selector_row->setSpacing(9);
    selector_row->addWidget(labelled(QStringLiteral("Equipo sincronizado"), m_equipment), 1);
    auto* refresh_button = velto::make_icon_button(
        "REFRESH_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Actualizar datos sincronizados"));
    refresh_button->setObjectName(QStringLiteral("refresh_button"));
    // With receiver as the context object, Qt drops the connection when it is destroyed, so
    // refresh may capture things that live as long as it does.
    QObject::connect(refresh_button,
        &QToolButton::clicked,
        receiver,
        guarded(*m_basics.page, [refresh = std::move(refresh)] { refresh(); }));
    // Bottom alignment keeps the button level with the lower edge of the labelled drop-down.
    selector_row->addWidget(refresh_button, 0, Qt::AlignBottom);
    velto::CardOptions selector_card;
    selector_card.padding = 10;
    selector_card.radius = velto::VeltoRadii::MEDIUM;
    selector_card.motion = m_basics.motion;
    return velto::velto_card(selector, palette, selector_card);
}

QComboBox* SelectorPanel::equipment() const
{
    return m_equipment;
}

} // namespace qor::ui::vistrel_parts
