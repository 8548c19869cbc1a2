#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/temp_dir.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/velto/controls.hpp"

namespace qor::ui {
namespace {

using velto::add_tab;
using velto::ButtonKind;
using velto::make_button;
using velto::make_check_box;
using velto::make_dropdown;
using velto::make_icon_button;
using velto::make_radio;
using velto::make_switch;
using velto::make_text;
using velto::make_text_field;
using velto::text_field_edit;

class TranslatedControls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        set_translation_source([this] { return language; },
            [](std::string_view text, std::string_view lang) {
                return "[" + std::string(lang) + "] " + std::string(text);
            });
    }
    void TearDown() override
    {
        set_translation_source(nullptr, nullptr);
    }
    std::string language = "en";
};

TEST_F(TranslatedControls, TextsAreTranslatedAtConstructionOnly)
{
    std::unique_ptr<QLabel> label(make_text(QStringLiteral("Inventario")));
    EXPECT_EQ(label->text(), QStringLiteral("[en] Inventario"));
    label->setText(QStringLiteral("Asignado después"));
    EXPECT_EQ(label->text(), QStringLiteral("Asignado después"));
    language = "fr";
    std::unique_ptr<QPushButton> button(
        make_button(QStringLiteral("Guardar"), ButtonKind::Filled, "SAVE_ROUNDED", QStringLiteral("Guardar cambios")));
    EXPECT_EQ(button->text(), QStringLiteral("[fr] Guardar"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("[fr] Guardar cambios"));
    EXPECT_EQ(label->text(), QStringLiteral("Asignado después"));
}

TEST_F(TranslatedControls, EveryTextPropertyOfEveryFactory)
{
    std::unique_ptr<QToolButton> icon(make_icon_button("LOCK_ROUNDED", Qt::white, QStringLiteral("Bloquear")));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("[en] Bloquear"));
    std::unique_ptr<QWidget> field(make_text_field({ QStringLiteral("Nombre"),
        QStringLiteral("Escribe"),
        QStringLiteral("Ayuda"),
        QStringLiteral("RD$"),
        QStringLiteral("kg") }));
    EXPECT_EQ(field->findChild<QLabel*>(QStringLiteral("field_label"))->text(), QStringLiteral("[en] Nombre"));
    EXPECT_EQ(field->findChild<QLabel*>(QStringLiteral("field_helper"))->text(), QStringLiteral("[en] Ayuda"));
    QLineEdit* edit = text_field_edit(field.get());
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("[en] Escribe"));
    EXPECT_TRUE(edit->text().isEmpty());
    std::unique_ptr<QComboBox> combo(
        make_dropdown({ { QStringLiteral("cash"), QStringLiteral("Efectivo") }, { QStringLiteral("Tarjeta"), {} } }));
    EXPECT_EQ(combo->itemText(0), QStringLiteral("[en] Efectivo"));
    EXPECT_EQ(combo->itemData(0).toString(), QStringLiteral("cash"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Tarjeta")); // made from its stored value alone
    std::unique_ptr<QCheckBox> check(make_check_box(QStringLiteral("Activo")));
    std::unique_ptr<QRadioButton> radio(make_radio(QStringLiteral("Patrón")));
    std::unique_ptr<QCheckBox> toggle(make_switch(QStringLiteral("Voz")));
    EXPECT_EQ(check->text(), QStringLiteral("[en] Activo"));
    EXPECT_EQ(radio->text(), QStringLiteral("[en] Patrón"));
    EXPECT_EQ(toggle->text(), QStringLiteral("[en] Voz"));
    QTabWidget tabs;
    EXPECT_EQ(tabs.tabText(add_tab(&tabs, new QWidget, QStringLiteral("General"))), QStringLiteral("[en] General"));
}

TEST_F(TranslatedControls, AFieldsDataAffixesAreShownAsTheyAreBesideItsEdit)
{
    const velto::TextFieldTexts texts { QStringLiteral("Importe"), {}, {}, QStringLiteral("RD$"), QStringLiteral("%") };
    std::unique_ptr<QWidget> translated(make_text_field(texts));
    EXPECT_EQ(translated->findChildren<QLabel*>().at(1)->text(), QStringLiteral("[en] RD$"));

    std::unique_ptr<QWidget> field(make_text_field(texts, velto::FieldAffixes::AsData));
    EXPECT_EQ(field->findChild<QLabel*>(QStringLiteral("field_label"))->text(), QStringLiteral("[en] Importe"));
    auto* prefix = field->findChild<QLabel*>(QStringLiteral("field_prefix"));
    auto* suffix = field->findChild<QLabel*>(QStringLiteral("field_suffix"));
    ASSERT_NE(prefix, nullptr);
    ASSERT_NE(suffix, nullptr);
    EXPECT_EQ(prefix->text(), QStringLiteral("RD$"));
    EXPECT_EQ(suffix->text(), QStringLiteral("%"));
    // Prefix, edit and suffix in one row, in that order.
    field->resize(300, 60);
    field->show();
    QLineEdit* edit = text_field_edit(field.get());
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(prefix->geometry().center().y(), edit->geometry().center().y());
    EXPECT_LT(prefix->geometry().right(), edit->geometry().left());
    EXPECT_LT(edit->geometry().right(), suffix->geometry().left());
}

TEST_F(TranslatedControls, SpanishAndEmptyTextsPassUnchanged)
{
    language = "es";
    EXPECT_EQ(source_text(QStringLiteral("Inventario")), QStringLiteral("Inventario"));
    language = "en";
    EXPECT_EQ(source_text(QString()), QString());
}

TEST(InstallLocalization, ReadsThePageStoreLanguageAtEachConstruction)
{
    testing::TempDataDir data;
    Page page(data.path() / "client_storage.json");
    install_localization(page);
    EXPECT_EQ(current_language(), "es");
    page_preferences(page).update({ { "language", "pt_br" } });
    EXPECT_EQ(current_language(), "pt-BR");
    set_translation_source(nullptr, nullptr);
}

} // namespace
} // namespace qor::ui
