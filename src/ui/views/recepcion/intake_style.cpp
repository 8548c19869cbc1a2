#include "ui/velto/styling.hpp"
#include "ui/views/recepcion/intake_state.hpp"

namespace qor::ui::intake_parts {

QString intake_rules(const velto::VeltoPalette& palette)
{
    const QString cyan = velto::css("cyan");
    // An unmarked point's number takes the palette's text colour so that it reads on the light theme too.
    return QStringLiteral("QPushButton[pattern_point=\"true\"] { background: rgba(255, 255, 255, 26); color: %2; "
                          "border: 2px solid %1; border-radius: 22px; font-size: 12px; font-weight: 700; }"
                          "QPushButton[pattern_point=\"true\"]:pressed { border-color: %2; }"
                          "QPushButton[pattern_point=\"true\"][marked=\"true\"] { background: %1; color: %3; }"
                          "QPushButton[pattern_point=\"true\"][marked=\"true\"]:pressed { border-color: %3; }"
                          "QRadioButton#radio_patron::indicator:checked, QRadioButton#radio_pin::indicator:checked, "
                          "QRadioButton#radio_pass::indicator:checked { background: %1; border: 1px solid %1; }"
                          "QRadioButton#radio_ninguno::indicator:checked { background: %4; border: 1px solid %4; }"
                          "QLineEdit#txt_password_input { border: 1px solid %1; font-size: 14px; }"
                          "QFrame#security_divider { background: %5; }"
                          "QPushButton#btn_save { background: %1; color: %6; border: none; border-radius: 10px; "
                          "font-weight: 700; }"
                          "QPushButton#btn_save:disabled { background: %5; }")
        .arg(cyan,
            velto::css(palette.text),
            velto::css("black"),
            velto::css("grey"),
            velto::css(palette.divider),
            velto::css("white"));
}

} // namespace qor::ui::intake_parts
