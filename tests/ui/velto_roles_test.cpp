/*
 * Checks that a look set by role comes from style rules held on a parent widget and reaches the
 * widgets laid out below it, and that a labelled field translates its label but not its value. The
 * role tests put the rules on a holder, show it and drain the event loop, then read fonts, colours
 * or grabbed pixels. The field test swaps the translation source, which is shared beyond the test,
 * and puts it back.
 */
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>

#include "ui/i18n.hpp"
#include "ui/velto/labelled_field.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/surfaces.hpp"

namespace qor::ui {
namespace {

TEST(VeltoRoles, AShownLabelGivenAnotherRoleTakesItsLook)
{
    QWidget holder;
    velto::hold_role_rules(
        &holder, velto::text_role_rules({ { "owed", "#95631F", 28, 700 }, { "settled", "#2A7C5D", 28, 700 } }));
    auto* column = new QVBoxLayout(&holder);
    auto* value = new QLabel(QStringLiteral("$10.00"));
    column->addWidget(value);
    holder.show();
    QApplication::processEvents();
    EXPECT_NE(value->font().pixelSize(), 28) << "no role yet: the sheet's rules leave it alone";

    // The third pass returns to a role the label has already had, so a change that works only once
    // would fail here.
    for (const char* role : { "owed", "settled", "owed" }) {
        (void)velto::change_text_role(value, role);
        QApplication::processEvents();
        EXPECT_EQ(value->font().pixelSize(), 28) << role;
        // QColor::name() writes lower-case hex, so the expected strings differ in case from the
        // rules above.
        EXPECT_EQ(value->palette().color(QPalette::WindowText).name(),
            std::string(role) == "owed" ? QStringLiteral("#95631f") : QStringLiteral("#2a7c5d"))
            << role;
    }
}

TEST(VeltoRoles, ABoxTakesItsRoleBackgroundFromTheWidgetHoldingIt)
{
    QWidget holder;
    holder.setFixedSize(200, 100);
    velto::hold_role_rules(&holder, velto::surface_role_rules({ { "photo", "#FF0000", 12 } }));
    auto* column = new QVBoxLayout(&holder);
    column->setContentsMargins(0, 0, 0, 0);
    auto* framed = new QLabel;
    auto* plain = new QLabel;
    column->addWidget(velto::set_surface_role(framed, "photo"));
    column->addWidget(plain);
    holder.show();
    QApplication::processEvents();
    const QImage shot = holder.grab().toImage();
    EXPECT_EQ(shot.pixelColor(framed->geometry().center()).name(), QStringLiteral("#ff0000"));
    EXPECT_NE(shot.pixelColor(plain->geometry().center()).name(), QStringLiteral("#ff0000"));
}

TEST(VeltoLabelledField, ShowsTheRecordsValueAsItIsUnderATranslatedLabel)
{
    set_translation_source([] { return std::string("en"); },
        [](std::string_view text, std::string_view) { return "EN:" + std::string(text); });
    const velto::LabelledField made =
        velto::labelled_field(QStringLiteral("Cliente"), QStringLiteral("Ana Pérez"), QStringLiteral("$"));
    // Reset before the ASSERT lines, which leave the test early and would let the "EN:" source
    // reach later tests.
    set_translation_source(nullptr, nullptr);
    ASSERT_NE(made.field, nullptr);
    ASSERT_NE(made.edit, nullptr);
    EXPECT_EQ(made.edit->text(), QStringLiteral("Ana Pérez"));
    EXPECT_TRUE(made.field->isAncestorOf(made.edit));
    bool labelled = false;
    for (const QLabel* label : made.field->findChildren<QLabel*>()) {
        labelled = labelled || label->text() == QStringLiteral("EN:Cliente");
    }
    EXPECT_TRUE(labelled);
    // The field has no parent, so the test frees it, and its descendant made.edit goes with it.
    delete made.field;
}

} // namespace
} // namespace qor::ui
