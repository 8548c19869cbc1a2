/*
 * Turns colour strings into labels, icon boxes and cards with fixed looks. Text colours pass
 * through text_ink, which styled_label reaches by way of restyle_label, so new and restyled labels
 * get the same contrast, while fills, borders and icons use their colours as given. The widgets
 * come back without a parent, so the caller must place them in a layout or delete them.
 */
#include "ui/activation/access_parts.hpp"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include <string>

#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui::access {

logging::Logger& screen_logger()
{
    return logging::get_logger(ACTIVATION_LOGGER);
}

QColor colour(const char* hex)
{
    return QColor(QString::fromLatin1(hex));
}

QString text_ink(const char* color)
{
    // Tries mixes in steps of one hundredth and stops at the first that passes on both
    // backgrounds, which keeps the result near the given colour. Step 99 is the last, so the pure
    // ink is the fallback.
    for (int step = 0; step < 100; ++step) {
        const std::string candidate = velto::mix(color, ACCESS_INK, step / 100.0);
        if (velto::contrast_ratio(candidate, ACCESS_WHITE) >= 4.5
            && velto::contrast_ratio(candidate, ACCESS_BG) >= 4.5) {
            return QString::fromStdString(candidate);
        }
    }
    return QString::fromLatin1(ACCESS_INK);
}

QLabel* styled_label(const QString& text, const char* color, int size, bool bold, bool centred)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    restyle_label(label, color, size, bold);
    if (centred) {
        label->setAlignment(Qt::AlignCenter);
    }
    return label;
}

void restyle_label(QLabel* label, const char* color, int size, bool bold)
{
    velto::set_text_look(label, text_ink(color).toStdString(), size, bold ? 700 : 400);
}

QFrame* _icon_box(std::string_view icon, const char* color, int icon_size, int box_size)
{
    auto* box = new QFrame;
    box->setFixedSize(box_size, box_size);
    velto::set_box_look(box, { .fill = ACCESS_SOFT_BLUE, .border = "#BCD0EE", .radius = 12 });
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(velto::make_icon_label(icon, colour(color), icon_size, box), 0, Qt::AlignCenter);
    return box;
}

QFrame* _card(QLayout* content, int padding)
{
    auto* card = new QFrame;
    velto::set_box_look(card, { .fill = ACCESS_WHITE, .border = ACCESS_BORDER, .radius = 16 });
    content->setContentsMargins(padding, padding, padding, padding);
    // The card takes ownership of the layout and becomes the parent of the widgets in it.
    card->setLayout(content);
    return card;
}

} // namespace qor::ui::access
