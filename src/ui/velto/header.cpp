#include "ui/velto/header.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"

namespace qor::ui::velto {

QHBoxLayout* screen_header(const ScreenHeader& wanted, const VeltoPalette& palette, QWidget* parent)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto_icon(wanted.icon, wanted.color, palette, wanted.icon_size, wanted.box_size, parent));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = styled_text(wanted.title, palette.text, wanted.title_size, true, parent);
    if (!wanted.title_name.isEmpty()) {
        title->setObjectName(wanted.title_name);
    }
    title->setWordWrap(wanted.wrap);
    titles->addWidget(title);
    if (!wanted.subtitle.isEmpty()) {
        auto* subtitle = styled_text(wanted.subtitle, palette.text_muted, wanted.subtitle_size, false, parent);
        subtitle->setWordWrap(wanted.wrap || wanted.wrap_subtitle);
        titles->addWidget(subtitle);
    }
    header->addLayout(titles, 1);
    return header;
}

} // namespace qor::ui::velto
