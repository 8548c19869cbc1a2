#include "ui/views/vistrel/empty_panel.hpp"

#include <utility>

#include "ui/velto/layouts.hpp"

namespace qor::ui::vistrel_parts {

EmptyPanel::EmptyPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
{
    m_box = column_box("empty_panel", 0, m_panel);
}

QWidget* EmptyPanel::widget() const
{
    return m_box;
}

void EmptyPanel::show(const char* message)
{
    const VeltoPalette& palette = m_basics.palette;
    velto::clear_layout(m_panel);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    column->addWidget(velto::velto_icon("PHONE_ANDROID_ROUNDED", palette.accent, palette, 34, 66), 0, Qt::AlignHCenter);
    auto* title = styled(QStringLiteral("Aún no hay una inspección sincronizada"), 18, true, palette.text);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* hint = styled(QString::fromUtf8(message), 11, false, palette.text_muted);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addWidget(velto::velto_badge(QStringLiteral("CAPTURA DESDE ANDROID O iOS"), palette, palette.accent),
        0,
        Qt::AlignHCenter);
    velto::CardOptions card;
    card.padding = 28;
    card.radius = velto::VeltoRadii::LARGE;
    card.motion = m_basics.motion;
    card.border_color = palette.accent;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("empty_card"));
    m_panel->addWidget(result);
    m_box->show();
}

} // namespace qor::ui::vistrel_parts
