/*
 * Assembles one style sheet text from the palette, so that repeated labels, dots and rails are
 * styled by selector instead of each carrying a sheet. The colours are fixed when the text is
 * built.
 */
#include "ui/velto/lists.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

QString vistrel_rules(const VeltoPalette& palette)
{
    QString rules = velto::text_role_rules({
        { "vistrel_value", palette.text, 22, 700 },
        { "vistrel_caption", palette.text_muted, 9, 400 },
        { "vistrel_note", palette.text_muted, 10, 400 },
        { "vistrel_title", palette.text, 12, 700 },
        { "vistrel_phase", palette.text, 11, 700 },
        { "vistrel_score", palette.text, 13, 700 },
        { "vistrel_mini_phase", palette.text, 10, 700 },
    });
    // A dot takes the colour of its severity (severity_color), named by its "dot_color" property.
    for (const std::string_view severity : { "LOW", "MEDIUM", "HIGH" }) {
        const QString color = velto::css(severity_color(severity, palette));
        // The selector compares text, so a dot's property must hold exactly the string
        // `velto::css` gives here. A radius of 9 makes the 18 pixel dot round.
        rules += QStringLiteral("QFrame#marker_dot[dot_color=\"%1\"] { background: %1; border: 2px solid #FFFFFF; "
                                "border-radius: 9px; }")
                     .arg(color);
    }
    // Qt matches property selectors when a widget is polished, so a rail whose "history_rail"
    // changes later needs polishing again.
    return rules
        + QStringLiteral("QFrame[history_rail=\"selected\"] { background: %1; border-radius: 2px; }"
                         "QFrame[history_rail=\"plain\"] { background: %2; border-radius: 2px; }")
              .arg(velto::css(palette.accent), velto::css(palette.divider));
}

} // namespace qor::ui::vistrel_parts
