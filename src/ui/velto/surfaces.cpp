/*
 * Styles boxes by role: `set_surface_role` tags a widget with the `velto_surface` property, and
 * the rules from `surface_role_rules`, set on a widget around it by `hold_role_rules`, match that
 * tag. Labels change their text role here as well.
 */
#include "ui/velto/surfaces.hpp"

#include <QFrame>
#include <QLabel>
#include <QStyle>

#include "ui/velto/lists.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

namespace {

QString role_name(std::string_view role)
{
    return QString::fromUtf8(role.data(), static_cast<qsizetype>(role.size()));
}

} // namespace

QFrame* divider_line(const VeltoPalette& palette, QWidget* parent)
{
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette.divider)));
    return divider;
}

QString surface_role_rules(const std::vector<SurfaceRole>& roles)
{
    QString rules;
    for (const SurfaceRole& role : roles) {
        rules +=
            QStringLiteral("*[velto_surface=\"%1\"] { background: %2;").arg(role_name(role.role), css(role.background));
        if (role.radius > 0) {
            rules += QStringLiteral(" border-radius: %1px;").arg(role.radius);
        }
        // Without this declaration the box keeps whatever border its other rules or its style give
        // it.
        if (role.borderless) {
            rules += QStringLiteral(" border: none;");
        }
        rules += QStringLiteral(" }");
    }
    return rules;
}

QWidget* set_surface_role(QWidget* widget, std::string_view role)
{
    // Tag the widget before it is first shown: Qt does not match property selectors again when the
    // property changes later.
    widget->setProperty("velto_surface", role_name(role));
    return widget;
}

void hold_role_rules(QWidget* holder, const QString& rules)
{
    // This replaces the holder's previous sheet, so text and surface rules must arrive joined in
    // one string.
    holder->setStyleSheet(rules);
}

QLabel* change_text_role(QLabel* label, std::string_view role)
{
    (void)set_text_role(label, role);
    // A property read by the rules is looked at again only when the label is polished again.
    label->style()->unpolish(label);
    label->style()->polish(label);
    return label;
}

} // namespace qor::ui::velto
