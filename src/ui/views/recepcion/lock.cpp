#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/views/recepcion/intake_state.hpp"
#include "ui/views/recepcion/recepcion_view.hpp"

namespace qor::ui {

namespace intake_parts {

namespace {

/// Shows a point as marked or not: the screen's sheet draws it by its "marked" property.
void show_marked(QPushButton* point, bool marked)
{
    point->setProperty("marked", marked);
    point->style()->unpolish(point);
    point->style()->polish(point);
    point->update();
}

} // namespace

void IntakeState::add_pattern_point(QPushButton* point, int number)
{
    if (std::find(selected_pattern.begin(), selected_pattern.end(), number) != selected_pattern.end()) {
        return;
    }
    selected_pattern.push_back(number);
    show_marked(point, true);
}

void IntakeState::clear_pattern()
{
    selected_pattern.clear();
    change_security_mode(MODE_PATTERN);
}

QWidget* IntakeState::render_pattern_grid()
{
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("pattern_grid"));
    auto* column = new QVBoxLayout(grid);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* points = new QVBoxLayout;
    points->setSpacing(10);
    for (int r = 0; r < 3; ++r) {
        auto* row = row_layout(10);
        row->addStretch(1);
        for (int c = 0; c < 3; ++c) {
            const int number = r * 3 + c + 1;
            auto* point = new QPushButton(QString::number(number), grid);
            point->setObjectName(QStringLiteral("pattern_point_%1").arg(number));
            point->setProperty("pattern_point", true);
            point->setFixedSize(45, 45);
            point->setCursor(Qt::PointingHandCursor);
            // A redrawn grid shows the points already captured, so what is saved is what is seen.
            const bool marked =
                std::find(selected_pattern.begin(), selected_pattern.end(), number) != selected_pattern.end();
            point->setProperty("marked", marked);
            QObject::connect(point, &QPushButton::clicked, point, guarded(*page, [this, point, number] {
                add_pattern_point(point, number);
            }));
            row->addWidget(point);
        }
        row->addStretch(1);
        points->addLayout(row);
    }
    column->addLayout(points);
    auto* clear = velto::make_button(QStringLiteral("Limpiar"), velto::ButtonKind::Text, "CLEAR", {}, grid);
    clear->setObjectName(QStringLiteral("pattern_clear"));
    clear->setIcon(velto::make_icon("CLEAR", velto::to_qcolor(palette.accent), 18));
    clear->setMinimumHeight(30);
    QObject::connect(clear, &QPushButton::clicked, clear, guarded(*page, [this] { clear_pattern(); }));
    column->addWidget(clear, 0, Qt::AlignHCenter);
    return grid;
}

void IntakeState::change_security_mode(const std::string& mode)
{
    current_security_mode = mode;
    QLayout* layout = security_content->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            if (widget != password_field) {
                // Out of the tree at once (a search finds only the new entry); deleted once its events end.
                widget->setParent(nullptr);
                widget->deleteLater();
            }
        }
        delete item;
    }
    if (mode == MODE_PATTERN) {
        layout->addWidget(render_pattern_grid());
    } else if (mode == MODE_PIN || mode == MODE_PASS) {
        const bool pin = mode == MODE_PIN;
        password_label->setText(source_text(pin ? QStringLiteral("PIN Numérico") : QStringLiteral("Contraseña")));
        txt_password_input->setInputMethodHints(pin ? Qt::ImhDigitsOnly : Qt::ImhNone);
        txt_password_input->clear();
        layout->addWidget(password_field);
        password_field->show();
    } else if (mode == MODE_NONE) {
        auto* notice = new QWidget;
        notice->setObjectName(QStringLiteral("no_lock_notice"));
        auto* column = new QVBoxLayout(notice);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(
            velto::make_icon_label("LOCK_OPEN", velto::to_qcolor("grey"), 40, notice), 0, Qt::AlignHCenter);
        column->addWidget(
            velto::styled_text(QStringLiteral("Sin Bloqueo"), "grey", 13, false, notice), 0, Qt::AlignHCenter);
        layout->addWidget(notice);
    }
}

QWidget* lock_choice(IntakeState& s)
{
    auto* radios = new QWidget;
    s.radio_security = new QButtonGroup(radios);
    auto* row = row_layout(5);
    radios->setLayout(row);
    row->addStretch(1);
    struct Choice
    {
        const char* value;
        const char* label;
        const char* name;
    };
    int id = 0;
    for (const Choice& choice : { Choice { MODE_PATTERN, "Patrón", "radio_patron" },
             Choice { MODE_PIN, "PIN", "radio_pin" },
             Choice { MODE_PASS, "Pass", "radio_pass" },
             Choice { MODE_NONE, "No", "radio_ninguno" } }) {
        auto* radio = velto::make_radio(QString::fromUtf8(choice.label), radios);
        radio->setObjectName(QString::fromLatin1(choice.name));
        radio->setProperty("mode", QString::fromUtf8(choice.value));
        s.radio_security->addButton(radio, id++);
        row->addWidget(radio);
    }
    row->addStretch(1);
    s.radio_security->button(0)->setChecked(true);
    QObject::connect(s.radio_security, &QButtonGroup::idClicked, radios, guarded(*s.page, [&s](int clicked) {
        s.change_security_mode(ss(s.radio_security->button(clicked)->property("mode").toString()));
    }));
    return radios;
}

} // namespace intake_parts

std::string compose_lock_text(const std::string& mode, const std::vector<int>& pattern, const std::string& code)
{
    using namespace intake_parts;
    if (mode == MODE_PATTERN) {
        if (pattern.empty()) {
            return "Sin Patrón";
        }
        std::string text = "Patrón: ";
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            text += (i == 0 ? "" : "-") + std::to_string(pattern[i]);
        }
        return text;
    }
    if (mode == MODE_PIN || mode == MODE_PASS) {
        return mode + ": " + code;
    }
    return "Sin Bloqueo";
}

} // namespace qor::ui
