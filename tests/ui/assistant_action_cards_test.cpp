#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/assistant/periods.hpp"
#include "core/assistant/repository.hpp"
#include "core/assistant/types.hpp"
#include "core/persistence/database.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/atomic_file.hpp"
#include "shop_page.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/views/assistant/assistant_action_cards.hpp"
#include "ui/views/assistant/assistant_chat.hpp"
#include "ui/worker.hpp"
#include "wait.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;

struct Bubble
{
    std::string title;
    std::string message;
    std::string emotion;
};

struct Notice
{
    std::string message;
    std::string color;
};

/// A conversation as the panel gives it to its cards: the page's store, a real report service over a
/// SQLite file, and recorders in place of the bubbles and the snack bar.
class AssistantCards : public ShopPageTest
{
protected:
    AssistantCards()
        : repository(database->SessionLocal)
        , reports_dir(data.path() / "reportes")
    {
        install_localization(page);
        chat = conversation(reports_dir);
        new QVBoxLayout(&chat_list);
        set_file_opener([this](const fs::path& folder) {
            opened_folders.push_back(folder);
            return open_folder_succeeds;
        });
    }
    ~AssistantCards() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_file_opener(nullptr);
        set_translation_source(nullptr, nullptr);
    }

    AssistantChat conversation(const fs::path& output_dir)
    {
        AssistantChat c;
        c.page = &page;
        c.palette = page.palette();
        c.prefs = &page_preferences(page);
        c.reports = std::make_shared<reports::LocalReportService>(repository, c.prefs, output_dir.string());
        c.bot_text = [this](const QString& title, const QString& message, const QString& emotion) -> QWidget* {
            bubbles.push_back({ title.toStdString(), message.toStdString(), emotion.toStdString() });
            return nullptr;
        };
        c.notify = [this](const QString& message, const QString& color) {
            notices.push_back({ message.toStdString(), color.toStdString() });
        };
        return c;
    }

    static assistant::AssistantResponse draft_answer(const std::string& phone)
    {
        assistant::AssistantResponse response;
        response.kind = "whatsapp_draft";
        response.title = "Recordatorio para Ana";
        response.message = "Revisa el mensaje antes de abrirlo.";
        assistant::WhatsAppDraft draft;
        draft.draft_id = "d1";
        draft.client_id = "c1";
        draft.client_name = "Ana";
        draft.phone = phone;
        draft.message = "Hola Ana, te recordamos tu saldo.";
        response.draft = draft;
        return response;
    }

    static assistant::AssistantResponse report_answer(std::string kind, std::string query)
    {
        assistant::AssistantResponse response;
        response.kind = "report";
        response.title = "Reporte listo";
        response.message = "Elige el formato.";
        response.report_kind = std::move(kind);
        response.context_query = std::move(query);
        return response;
    }

    /// Appends a card to the conversation, as the panel does.
    QWidget* append(QWidget* card)
    {
        chat_list.layout()->addWidget(card);
        return card;
    }

    static QPushButton* button(QWidget* card, const char* name)
    {
        auto* found = card->findChild<QPushButton*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    /// The path inside "Guardado en `...`".
    static fs::path saved_path(const Bubble& bubble)
    {
        const std::string prefix = "Guardado en `";
        EXPECT_TRUE(bubble.message.starts_with(prefix) && bubble.message.ends_with("`")) << bubble.message;
        return bubble.message.substr(prefix.size(), bubble.message.size() - prefix.size() - 1);
    }

    assistant::SqlBusinessRepository repository;
    fs::path reports_dir;
    AssistantChat chat;
    QWidget chat_list;
    std::vector<Bubble> bubbles;
    std::vector<Notice> notices;
    std::vector<fs::path> opened_folders;
    bool open_folder_succeeds = true;
};

// ---- chat reminder ----------------------------------------------------------------------------------

TEST_F(AssistantCards, ConfirmOpensTheLinkEveryPressWithTheRegionOfThatPress)
{
    std::vector<std::string> links;
    const ScopedUrlOpener opener([&links](const std::string& url) {
        links.push_back(url);
        return false; // a browser that did not start is not a failure
    });
    page_preferences(page).update({ { "region_code", "DO" } });
    QWidget* holder = append(whatsapp_card(draft_answer("55 1234 5678"), chat));
    QPushButton* confirm = button(holder, "whatsapp_confirm_button");

    confirm->click();
    confirm->click();
    page_preferences(page).update({ { "region_code", "MX" } });
    confirm->click();

    const std::string message = "?text=Hola%20Ana%2C%20te%20recordamos%20tu%20saldo.";
    EXPECT_EQ(links,
        (std::vector<std::string> { "https://wa.me/15512345678" + message,
            "https://wa.me/15512345678" + message,
            "https://wa.me/525512345678" + message }));
    ASSERT_EQ(notices.size(), 3U);
    for (const Notice& notice : notices) {
        EXPECT_EQ(notice.message, "Borrador abierto en WhatsApp. Tú decides si enviarlo.");
        EXPECT_EQ(notice.color, chat.palette.success);
    }
    EXPECT_FALSE(holder->isHidden());
    EXPECT_TRUE(confirm->isEnabled());
    EXPECT_TRUE(button(holder, "whatsapp_cancel_button")->isEnabled());
    EXPECT_TRUE(bubbles.empty());
}

TEST_F(AssistantCards, ConfirmWithoutUsablePhoneOpensNothingAndWarns)
{
    std::vector<std::string> links;
    const ScopedUrlOpener opener([&links](const std::string& url) {
        links.push_back(url);
        return true;
    });
    for (const char* phone : { "", "sin teléfono" }) {
        notices.clear();
        QWidget* holder = append(whatsapp_card(draft_answer(phone), chat));
        QPushButton* confirm = button(holder, "whatsapp_confirm_button");
        confirm->click();
        confirm->click();
        ASSERT_EQ(notices.size(), 2U) << phone;
        EXPECT_EQ(notices[0].message, "El cliente no tiene un teléfono válido");
        EXPECT_EQ(notices[0].color, chat.palette.danger);
        EXPECT_FALSE(holder->isHidden());
        EXPECT_TRUE(confirm->isEnabled());
    }
    // An answer that carries no draft at all is refused the same way, with its own sentence.
    assistant::AssistantResponse broken = draft_answer("8095550101");
    broken.draft.reset();
    QWidget* holder = append(whatsapp_card(broken, chat));
    button(holder, "whatsapp_confirm_button")->click();
    EXPECT_EQ(notices.back().message, "El borrador de WhatsApp no es válido");
    EXPECT_TRUE(links.empty());
}

TEST_F(AssistantCards, CancelHidesTheCardAndSaysNothingWasSent)
{
    std::vector<std::string> links;
    const ScopedUrlOpener opener([&links](const std::string& url) {
        links.push_back(url);
        return true;
    });
    struct Case
    {
        const char* name;
        const char* expected_title;
    };
    for (const Case& c : { Case { "", "QOR Bot" }, Case { "  ", "QOR Bot" }, Case { "Rarobot", "Rarobot" } }) {
        bubbles.clear();
        page_preferences(page).update({ { "assistant_name", c.name } });
        QWidget* holder = append(whatsapp_card(draft_answer("8095550101"), chat));
        button(holder, "whatsapp_confirm_button")->click(); // a confirmed draft can still be dropped
        button(holder, "whatsapp_cancel_button")->click();
        EXPECT_TRUE(holder->isHidden()) << c.name;
        ASSERT_EQ(bubbles.size(), 1U) << c.name;
        EXPECT_EQ(bubbles[0].title, c.expected_title);
        EXPECT_EQ(bubbles[0].message, "Borrador cancelado. No se envió ningún mensaje.");
        EXPECT_EQ(bubbles[0].emotion, "calm");
    }
    EXPECT_EQ(links.size(), 3U) << "cancelling opens and closes nothing";
}

TEST_F(AssistantCards, LabelsKeepTheLanguageOfTheMomentTheCardWasBuilt)
{
    struct Case
    {
        const char* language;
        const char* cancel;
        const char* confirm;
        const char* html;
    };
    const Case cases[] {
        { "es", "Cancelar borrador", "Confirmar y abrir WhatsApp", "HTML / Imprimir" },
        { "en", "Cancel draft", "Confirm and open WhatsApp", "HTML / Print" },
        { "fr", "Annuler le brouillon", "Confirmer et ouvrir WhatsApp", "HTML / Imprimer" },
        { "pt-BR", "Cancelar rascunho", "Confirmar e abrir o WhatsApp", "HTML / Imprimir" },
    };
    for (const Case& c : cases) {
        page_preferences(page).update({ { "language", c.language } });
        QWidget* draft = append(whatsapp_card(draft_answer("8095550101"), chat));
        QWidget* report = append(report_card(report_answer("financial", "hoy"), chat));
        page_preferences(page).update({ { "language", c.language == std::string("es") ? "en" : "es" } });
        EXPECT_EQ(button(draft, "whatsapp_cancel_button")->text().toStdString(), c.cancel);
        EXPECT_EQ(button(draft, "whatsapp_confirm_button")->text().toStdString(), c.confirm);
        EXPECT_EQ(button(report, "report_csv_button")->text().toStdString(), "CSV");
        EXPECT_EQ(button(report, "report_html_button")->text().toStdString(), c.html);
        // The draft itself is shown exactly as it will be sent.
        EXPECT_EQ(draft->findChild<QLabel*>(QStringLiteral("whatsapp_preview_label"))->text().toStdString(),
            "Hola Ana, te recordamos tu saldo.");
    }
}

// ---- report -----------------------------------------------------------------------------------------

TEST_F(AssistantCards, EachPressWritesAFileTellsWhereAndOpensItsFolder)
{
    QWidget* card = append(report_card(report_answer("financial", "ventas de este mes"), chat));
    button(card, "report_csv_button")->click();
    TRY_ASSERT_EQ(bubbles.size(), 1U);
    button(card, "report_html_button")->click();
    TRY_ASSERT_EQ(bubbles.size(), 2U);

    std::vector<std::string> extensions;
    for (const Bubble& bubble : bubbles) {
        EXPECT_EQ(bubble.title, "Reporte listo");
        EXPECT_EQ(bubble.emotion, "happy");
        const fs::path path = saved_path(bubble);
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_EQ(fs::absolute(path).parent_path(), fs::absolute(reports_dir));
        extensions.push_back(path.extension().string());
    }
    EXPECT_EQ(extensions, (std::vector<std::string> { ".csv", ".html" }));
    EXPECT_EQ(opened_folders, (std::vector<fs::path> { fs::absolute(reports_dir), fs::absolute(reports_dir) }));
}

TEST_F(AssistantCards, TheReportFollowsTheKindAndTheQuestionAsOfThePress)
{
    struct Case
    {
        const char* kind;
        const char* query;
        const char* stem;
        const char* period; // the period the financial report covers, as the question reads now
    };
    const Case cases[] {
        { "financial", "ventas de este mes", "qor_cuadre_", "este mes" },
        { "financial", "", "qor_cuadre_", "hoy" },
        { "otro", "ventas de ayer", "qor_cuadre_", "ayer" },
        { "", "", "qor_cuadre_", "hoy" },
        // The collections ignore the question.
        { "collections", "ventas de ayer", "qor_cobros_", nullptr },
    };
    for (const Case& c : cases) {
        bubbles.clear();
        const std::string before = c.period ? assistant::resolve_period(c.period).label : "";
        QWidget* card = append(report_card(report_answer(c.kind, c.query), chat));
        button(card, "report_csv_button")->click();
        TRY_ASSERT_EQ(bubbles.size(), 1U);
        const fs::path path = saved_path(bubbles[0]);
        EXPECT_TRUE(path.filename().string().starts_with(c.stem)) << c.kind << " " << path;
        const std::string contents = read_file(path);
        if (c.period != nullptr) {
            const std::string after = assistant::resolve_period(c.period).label;
            EXPECT_TRUE(contents.find("Periodo," + before) != std::string::npos
                || contents.find("Periodo," + after) != std::string::npos)
                << c.kind << " '" << c.query << "': " << contents;
        } else {
            EXPECT_EQ(contents.find("Periodo"), std::string::npos) << contents;
        }
    }
}

TEST_F(AssistantCards, FailuresBecomeAWarningBubbleAndTheCardStaysUsable)
{
    // A folder that cannot be made: its parent is a file.
    const fs::path blocker = data.path() / "no_es_carpeta";
    atomic_write(blocker, "x");
    AssistantChat blocked = conversation(blocker / "reportes");
    QWidget* card = append(report_card(report_answer("collections", ""), blocked));
    QPushButton* csv = button(card, "report_csv_button");
    csv->click();
    TRY_ASSERT_EQ(bubbles.size(), 1U);
    csv->click();
    TRY_ASSERT_EQ(bubbles.size(), 2U);
    for (const Bubble& bubble : bubbles) {
        EXPECT_EQ(bubble.title, "Reporte");
        EXPECT_EQ(bubble.emotion, "warning");
        EXPECT_TRUE(bubble.message.starts_with("No se pudo exportar: ")) << bubble.message;
    }
    EXPECT_TRUE(opened_folders.empty());

    // A folder the desktop cannot show: the file stays written and both bubbles appear.
    bubbles.clear();
    open_folder_succeeds = false;
    QWidget* working = append(report_card(report_answer("financial", "hoy"), chat));
    button(working, "report_html_button")->click();
    TRY_ASSERT_EQ(bubbles.size(), 2U);
    EXPECT_TRUE(fs::is_regular_file(saved_path(bubbles[0])));
    EXPECT_EQ(bubbles[1].title, "Reporte");
    EXPECT_TRUE(bubbles[1].message.starts_with("No se pudo exportar: ")) << bubbles[1].message;
}

TEST_F(AssistantCards, AnExportFinishingAfterItsCardIsGoneTouchesNothing)
{
    auto* card = report_card(report_answer("financial", "hoy"), chat);
    button(card, "report_csv_button")->click();
    delete card;
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(bubbles.empty());
    EXPECT_TRUE(opened_folders.empty());
}

} // namespace
} // namespace qor::ui
