#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/assistant/engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/speech.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "shop_page.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/fits_window.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/views/assistant/assistant_view.hpp"
#include "ui/worker.hpp"
#include "wait.hpp"

namespace qor::ui {
namespace {

using assistant::ClientCandidate;

/// Every text read aloud, from any thread.
struct SpeechLog
{
    std::mutex mutex;
    std::vector<std::string> spoken;
    std::vector<std::string> voices;
    std::vector<int> rates;
    std::vector<std::thread::id> threads;

    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return spoken.size();
    }
};

/// The recording engine, reporting what it spoke to the log when it has spoken it.
class LoggedSpeech final : public platform::SpeechEngine
{
public:
    explicit LoggedSpeech(std::shared_ptr<SpeechLog> log)
        : m_log(std::move(log))
        , m_engine({ { "es-voice", "Español", {} }, { "en-voice", "English", {} } })
    {
    }
    std::vector<platform::Voice> voices() override
    {
        return m_engine.voices();
    }
    void set_voice(const std::string& identifier) override
    {
        m_engine.set_voice(identifier);
    }
    void set_rate(int words_per_minute) override
    {
        m_engine.set_rate(words_per_minute);
    }
    void say(std::string_view text) override
    {
        m_engine.say(text);
    }
    void run_and_wait() override
    {
        m_engine.run_and_wait();
        std::lock_guard lock(m_log->mutex);
        for (const auto& text : m_engine.spoken) {
            m_log->spoken.push_back(text);
        }
        m_log->voices.push_back(m_engine.voice);
        m_log->rates.push_back(m_engine.rate.value_or(-1));
        m_log->threads.push_back(std::this_thread::get_id());
    }

private:
    std::shared_ptr<SpeechLog> m_log;
    platform::RecordingSpeechEngine m_engine;
};

/// Figures for the cases the shop database cannot hold: a failing source, a slow one, odd debts.
class ScriptedFigures final : public assistant::BusinessFigures
{
public:
    std::string failure;
    std::vector<ClientCandidate> owing;
    std::shared_future<void> gate;

    assistant::FinancialSnapshot financial(const assistant::PeriodWindow&, bool) const override
    {
        if (gate.valid()) {
            gate.wait();
        }
        if (!failure.empty()) {
            throw OSError(failure);
        }
        return { .sales_income = 1500.0, .sales_cost = 500.0, .sales_count = 3 };
    }
    assistant::StockSnapshot stock() const override
    {
        return { 0, 0, 0, 0.0 };
    }
    assistant::WorkshopSnapshot workshop() const override
    {
        return { 0, 0, 0.0 };
    }
    assistant::WarrantySnapshot warranties(std::chrono::sys_days) const override
    {
        return { 0, 0 };
    }
    std::vector<ClientCandidate> find_clients(std::string_view, const std::string&, bool) const override
    {
        return {};
    }
    std::vector<ClientCandidate> debtors(const std::string&, bool) const override
    {
        return owing;
    }
    std::optional<ClientCandidate> client(const std::string&, const std::string&, bool) const override
    {
        return std::nullopt;
    }
};

/// The conversation's entries by kind: "bot", "user", "metrics", "clients", "card".
using Kinds = std::vector<std::string>;

QString label_of(QWidget* root, const char* name)
{
    auto* label = root == nullptr ? nullptr : root->findChild<QLabel*>(QString::fromLatin1(name));
    return label == nullptr ? QStringLiteral("<missing %1>").arg(QString::fromLatin1(name)) : label->text();
}

class AssistantPanelTest : public ShopPageTest
{
protected:
    AssistantPanelTest()
    {
        install_localization(page);
        speech = std::make_shared<SpeechLog>();
    }
    ~AssistantPanelTest() override
    {
        delete panel.data();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    void customer(const std::string& id, const std::string& name, const std::string& phone, std::int64_t owed_minor)
    {
        auto session = database->SessionLocal();
        persistence::ClienteDB client;
        client.id = id;
        client.set_nombre(name);
        client.set_telefono(phone);
        session.add(client);
        session.commit();
        persistence::ClientAccountMovementDB charge;
        charge.id = id + "-charge";
        charge.clientId = id;
        charge.type = "CHARGE";
        charge.amountMinor = owed_minor;
        charge.occurredAt = make_datetime(2025, 1, 1);
        session.add(charge);
        session.commit();
    }

    void sale_today(const std::string& id, double total)
    {
        auto session = database->SessionLocal();
        persistence::VentaDB sale;
        sale.id = id;
        sale.fecha = local_now();
        sale.totalVenta = total;
        sale.totalCosto = total / 2;
        session.add(sale);
        session.commit();
    }

    /// Speech runs at once on the UI thread, so what is (not) spoken is known when an answer shows.
    AssistantViewOptions options()
    {
        AssistantViewOptions made;
        made.speech = [log = speech] { return std::make_shared<LoggedSpeech>(log); };
        made.run_speech = [](std::function<void()> task) { task(); };
        return made;
    }

    QWidget* build(AssistantViewOptions made)
    {
        panel = AssistantView(page, UserData {}, std::move(made));
        page.append_overlay(panel);
        panel->show();
        return panel;
    }
    QWidget* build()
    {
        return build(options());
    }

    /// The conversation's entries, oldest first.
    std::vector<QWidget*> entries()
    {
        std::vector<QWidget*> out;
        QLayout* list = panel->findChild<QWidget*>(QStringLiteral("assistant_chat_list"))->layout();
        for (int index = 0; index < list->count(); ++index) {
            if (QWidget* widget = list->itemAt(index)->widget()) {
                out.push_back(widget);
            }
        }
        return out;
    }
    Kinds kinds()
    {
        Kinds out;
        for (QWidget* entry : entries()) {
            out.push_back(entry->property("entry").toString().toStdString());
        }
        return out;
    }
    /// Waits until the conversation holds `count` entries and every question is answered.
    void settle(int count)
    {
        (void)QTest::qWaitFor(
            [&] {
                QCoreApplication::processEvents();
                return static_cast<int>(entries().size()) >= count && worker_pool().activeThreadCount() == 0;
            },
            5000);
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    QLineEdit* input()
    {
        return panel->findChild<QLineEdit*>(QStringLiteral("assistant_input"));
    }
    QString status()
    {
        return label_of(panel, "assistant_status");
    }
    void click_chip(int index)
    {
        auto chips = panel->findChildren<QWidget*>(QStringLiteral("assistant_chip"));
        ASSERT_EQ(chips.size(), 4);
        QTest::mouseClick(chips[index], Qt::LeftButton, {}, QPoint(10, 10));
    }
    void send(const QString& typed)
    {
        input()->setText(typed);
        panel->findChild<QToolButton*>(QStringLiteral("assistant_send"))->click();
    }

    std::shared_ptr<SpeechLog> speech;
    QPointer<QWidget> panel;
};

// -------------------------------------------------------------------------------------------------------
// Building the panel

struct LanguageCase
{
    const char* language;
    const char* hint;
    const char* status;
    const char* first_chip;
    const char* second_chip;
    const char* close;
};

class AssistantLanguages : public AssistantPanelTest, public ::testing::WithParamInterface<LanguageCase>
{
};

TEST_P(AssistantLanguages, WelcomeHintStatusAndChipsInThePanelsLanguage)
{
    const LanguageCase& row = GetParam();
    page_preferences(page).update({ { "language", row.language } });
    build();
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(input()->placeholderText(), QString::fromUtf8(row.hint));
    EXPECT_EQ(status(), QString::fromUtf8(row.status));
    EXPECT_EQ(label_of(panel, "assistant_name"), QStringLiteral("QOR Bot"));
    ASSERT_EQ(kinds(), Kinds { "bot" });
    QWidget* welcome = entries().front();
    EXPECT_EQ(label_of(welcome, "assistant_card_title"), QStringLiteral("QOR Bot"));
    auto* message = welcome->findChild<QLabel*>(QStringLiteral("assistant_card_message"));
    EXPECT_EQ(message->textFormat(), Qt::MarkdownText);
    EXPECT_EQ(message->text().toStdString(), preferences::tr("assistant.welcome", row.language));
    EXPECT_EQ(welcome->findChild<QWidget*>(QStringLiteral("assistant_card_icon"))->property("color").toString(),
        QString::fromStdString(velto::palette_for("dark").success));
    auto chips = panel->findChildren<QWidget*>(QStringLiteral("assistant_chip"));
    ASSERT_EQ(chips.size(), 4);
    EXPECT_EQ(label_of(chips[0], "velto_badge_text"), QString::fromUtf8(row.first_chip));
    // "Comparar mes" is no known interface phrase: it reads the same in every language.
    EXPECT_EQ(label_of(chips[1], "velto_badge_text"), QString::fromUtf8(row.second_chip));
    // The questions themselves go out in Spanish.
    EXPECT_EQ(chips[1]->property("question").toString(), QStringLiteral("compara este mes con el anterior"));
    EXPECT_EQ(
        panel->findChild<QToolButton*>(QStringLiteral("assistant_close"))->toolTip(), QString::fromUtf8(row.close));
}

INSTANTIATE_TEST_SUITE_P(Languages,
    AssistantLanguages,
    ::testing::Values(LanguageCase { "es",
                          "Pregunta por ventas, cobros, taller o stock…",
                          "LOCAL · PRIVADO",
                          "Ventas hoy",
                          "Comparar mes",
                          "Cerrar" },
        LanguageCase { "en",
            "Ask about sales, collections, workshop or stock…",
            "LOCAL · PRIVATE",
            "Sales today",
            "Comparar mes",
            "Close" },
        LanguageCase { "fr",
            "Demandez les ventes, encaissements, atelier ou stock…",
            "LOCAL · PRIVÉ",
            "Ventes du jour",
            "Comparar mes",
            "Fermer" },
        LanguageCase { "pt-BR",
            "Pergunte sobre vendas, cobranças, oficina ou estoque…",
            "LOCAL · PRIVADO",
            "Vendas hoje",
            "Comparar mes",
            "Fechar" }),
    [](const auto& row) {
        std::string name = row.param.language;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

TEST_F(AssistantPanelTest, LiveChangesReachTheHintStatusAndNameOnly)
{
    page_preferences(page).update({ { "assistant_name", "Rari" } });
    build();
    EXPECT_EQ(label_of(panel, "assistant_name"), QStringLiteral("Rari"));
    page_preferences(page).update({ { "language", "en" } });
    EXPECT_EQ(input()->placeholderText(), QStringLiteral("Ask about sales, collections, workshop or stock…"));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVATE"));
    page_preferences(page).update({ { "assistant_name", "Tina" } });
    EXPECT_EQ(label_of(panel, "assistant_name"), QStringLiteral("Tina"));
    // The welcome already posted keeps its name and language.
    QWidget* welcome = entries().front();
    EXPECT_EQ(label_of(welcome, "assistant_card_title"), QStringLiteral("Rari"));
    EXPECT_EQ(welcome->findChild<QLabel*>(QStringLiteral("assistant_card_message"))->text().toStdString(),
        preferences::tr("assistant.welcome", "es"));
    // A change made on another thread reaches the panel on its own thread.
    std::thread([this] { page_preferences(page).update({ { "language", "fr" } }, true, false); }).join();
    TRY_EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVÉ"));
}

TEST_F(AssistantPanelTest, ThePreferenceListenerIsWithdrawnWithThePanel)
{
    build();
    const auto listening = assistant_listener_probe(panel);
    EXPECT_TRUE(listening());
    delete panel.data();
    EXPECT_FALSE(listening());
    page_preferences(page).update({ { "language", "en" }, { "assistant_name", "Rari" } });
}

TEST_F(AssistantPanelTest, ReduceMotionChangesTheAuraWithoutAnimation)
{
    for (const bool reduced : { false, true }) {
        page_preferences(page).update({ { "reduce_motion", reduced } });
        build();
        auto* aura = panel->findChild<QWidget*>(QStringLiteral("assistant_aura"));
        EXPECT_EQ(aura->property("animation_ms").toInt(), reduced ? 0 : 180);
        delete panel.data();
    }
}

TEST_F(AssistantPanelTest, TheCardFloatsAtTheBottomRightAndShortensInALowWindow)
{
    page.window()->show();
    build();
    auto* shell = panel->findChild<QWidget*>(QStringLiteral("assistant_shell"));
    EXPECT_EQ(panel->geometry(), page.window()->rect());
    EXPECT_EQ(shell->geometry(), QRect(1280 - 18 - 438, 860 - 76 - 660, 438, 660));
    page.set_window_size(800, 600, 800, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(shell->geometry(), QRect(800 - 18 - 438, 18, 438, 600 - 76 - 18));
    for (const char* language : { "es", "en", "fr", "pt-BR" }) {
        page_preferences(page).update({ { "language", language } });
        delete panel.data();
        build();
        EXPECT_EQ(
            sideways_problems(page.window(), 800, { "assistant_send", "assistant_close" }), std::vector<std::string> {})
            << language;
    }
    page.window()->hide();
}

// -------------------------------------------------------------------------------------------------------
// Asking

TEST_F(AssistantPanelTest, BlankQuestionsAreIgnored)
{
    build();
    send(QStringLiteral("   "));
    input()->setText(QStringLiteral(" \t "));
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(kinds(), Kinds { "bot" });
    EXPECT_EQ(input()->text(), QStringLiteral(" \t "));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVADO"));
}

TEST_F(AssistantPanelTest, AChipAsksItsQuestionAndLeavesTheTypedText)
{
    sale_today("s1", 1500.0);
    build();
    input()->setText(QStringLiteral("a medio escribir"));
    click_chip(0);
    EXPECT_EQ(input()->text(), QStringLiteral("a medio escribir"));
    EXPECT_EQ(status(), QStringLiteral("ANALIZANDO DATOS LOCALES…"));
    EXPECT_DOUBLE_EQ(
        panel->findChild<QWidget*>(QStringLiteral("assistant_aura"))->property("target_scale").toDouble(), 1.1);
    ASSERT_EQ(entries().size(), 2U);
    EXPECT_EQ(label_of(entries()[1], "assistant_bubble_text"), QStringLiteral("ventas de hoy"));
    EXPECT_EQ(entries()[1]->findChild<QWidget*>(QStringLiteral("assistant_user_bubble"))->width(), 310);
    settle(3);
    EXPECT_EQ(kinds(), (Kinds { "bot", "user", "metrics" }));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVADO"));
    EXPECT_DOUBLE_EQ(
        panel->findChild<QWidget*>(QStringLiteral("assistant_aura"))->property("target_scale").toDouble(), 1.0);

    // Typed with Enter: the field empties, the question is echoed as typed.
    input()->setText(QStringLiteral("  ¿Stock bajo?  "));
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(input()->text(), QString());
    EXPECT_EQ(label_of(entries()[3], "assistant_bubble_text"), QStringLiteral("¿Stock bajo?"));
    settle(5);
    EXPECT_EQ(kinds(), (Kinds { "bot", "user", "metrics", "user", "metrics" }));
}

TEST_F(AssistantPanelTest, TwoQuestionsInARowGetTwoBubblesAndTwoAnswers)
{
    build();
    send(QStringLiteral("ventas de hoy"));
    send(QStringLiteral("hola"));
    EXPECT_EQ(kinds(), (Kinds { "bot", "user", "user" }));
    settle(5);
    Kinds shown = kinds();
    ASSERT_EQ(shown.size(), 5U);
    // The answers come in the order their workers finish.
    std::sort(shown.begin() + 3, shown.end());
    EXPECT_EQ(shown, (Kinds { "bot", "user", "user", "bot", "metrics" }));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVADO"));
}

TEST_F(AssistantPanelTest, DebtorsListCustomersAndARowAsksAboutThatCustomer)
{
    customer("c-ana", "Ana Pérez", "809-555-0101", 123450);
    customer("c-luis", "Luis Gómez", "", 5000);
    build();
    click_chip(2);
    settle(4);
    ASSERT_EQ(kinds(), (Kinds { "bot", "user", "metrics", "clients" }));
    QWidget* clients = entries()[3];
    auto rows = clients->findChildren<QWidget*>(QStringLiteral("assistant_client_row"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(label_of(rows[0], "assistant_client_name"), QStringLiteral("Ana Pérez"));
    EXPECT_EQ(label_of(rows[0], "assistant_client_subtitle"), QStringLiteral("809-555-0101  ·  $1,234.50"));
    EXPECT_EQ(label_of(rows[1], "assistant_client_subtitle"), QStringLiteral("Sin teléfono  ·  $50.00"));

    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(status(), QStringLiteral("ANALIZANDO DATOS LOCALES…"));
    const Kinds now = kinds();
    EXPECT_EQ(std::count(now.begin(), now.end(), "user"), 1); // no bubble for a chosen customer
    settle(5);
    ASSERT_EQ(kinds(), (Kinds { "bot", "user", "metrics", "clients", "metrics" }));
    // The account of the chosen customer, asked by its id.
    QStringList values;
    for (auto* value : entries()[4]->findChildren<QLabel*>(QStringLiteral("assistant_metric_value"))) {
        values << value->text();
    }
    EXPECT_TRUE(values.contains(QStringLiteral("c-luis"))) << values.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(speech->count(), 1U); // only the account is read aloud, not the list
}

// Answers come one after another for as long as the owner asks: none parses a style sheet of its own, and
// their texts still show in the palette's colours.
TEST_F(AssistantPanelTest, AnswersTakeTheirLookFromTheChatsSheet)
{
    customer("c-ana", "Ana Pérez", "809-555-0101", 123450);
    build();
    click_chip(2);
    settle(4);
    ASSERT_EQ(kinds(), (Kinds { "bot", "user", "metrics", "clients" }));
    for (QWidget* entry : entries()) {
        for (QWidget* widget : entry->findChildren<QWidget*>()) {
            EXPECT_TRUE(widget->styleSheet().isEmpty())
                << widget->objectName().toStdString() << " " << widget->metaObject()->className();
        }
    }
    const auto ink = [](QWidget* entry, const char* name) {
        auto* label = entry->findChild<QLabel*>(QString::fromLatin1(name));
        label->ensurePolished();
        return label->palette().color(QPalette::WindowText);
    };
    const velto::VeltoPalette palette = page.palette();
    EXPECT_EQ(ink(entries()[3], "assistant_client_name"), velto::to_qcolor(palette.text));
    EXPECT_EQ(ink(entries()[3], "assistant_client_subtitle"), velto::to_qcolor(palette.text_muted));
    EXPECT_EQ(ink(entries()[2], "assistant_card_title"), velto::to_qcolor(palette.text));
}

TEST_F(AssistantPanelTest, DraftsAndReportsGetTheirActionCards)
{
    customer("c-ana", "Ana Pérez", "809-555-0101", 123450);
    build();
    send(QStringLiteral("mensaje a Ana Pérez"));
    settle(3);
    send(QStringLiteral("exportar reporte del mes"));
    settle(5);
    ASSERT_EQ(kinds(), (Kinds { "bot", "user", "card", "user", "card" }));
    EXPECT_NE(entries()[2]->findChild<QWidget*>(QStringLiteral("whatsapp_card")), nullptr);
    EXPECT_NE(entries()[4]->findChild<QWidget*>(QStringLiteral("report_card")), nullptr);
    // The draft is read aloud; the report offer is not.
    EXPECT_EQ(speech->count(), 1U);
    // Cancelling the draft answers in the same conversation.
    entries()[2]->findChild<QAbstractButton*>(QStringLiteral("whatsapp_cancel_button"))->click();
    EXPECT_EQ(kinds().back(), "bot");
}

TEST_F(AssistantPanelTest, CustomerRowsWriteDebtsTheSameWayInEveryRegion)
{
    auto figures = std::make_shared<ScriptedFigures>();
    figures->owing = {
        { "a", "Ana", "", 0.0, "RD$" }, { "b", "Beto", "809", 1234567.891, "$" }, { "c", "Carla", "", -50.0, "$" }
    };
    page_preferences(page).update({ { "language", "en" } });
    auto made = options();
    made.figures = figures;
    build(std::move(made));
    send(QStringLiteral("quién debe"));
    settle(4);
    auto rows = entries()[3]->findChildren<QWidget*>(QStringLiteral("assistant_client_row"));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(label_of(rows[0], "assistant_client_subtitle"), QStringLiteral("No phone  ·  RD$0.00"));
    EXPECT_EQ(label_of(rows[1], "assistant_client_subtitle"), QStringLiteral("809  ·  $1,234,567.89"));
    EXPECT_EQ(label_of(rows[2], "assistant_client_subtitle"), QStringLiteral("No phone  ·  $-50.00"));
}

TEST_F(AssistantPanelTest, AFailingEngineShowsTheWarningCardAndSpeaksNothing)
{
    auto figures = std::make_shared<ScriptedFigures>();
    figures->failure = "disco dañado";
    page_preferences(page).update({ { "assistant_name", "Rari" } });
    auto made = options();
    made.figures = figures;
    build(std::move(made));
    click_chip(0);
    settle(3);
    ASSERT_EQ(kinds(), (Kinds { "bot", "user", "bot" }));
    QWidget* card = entries()[2];
    EXPECT_EQ(label_of(card, "assistant_card_title"), QStringLiteral("QOR Bot"));
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("assistant_card_message"))->text(),
        QStringLiteral("No pude completar el análisis local: disco dañado"));
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("assistant_card_icon"))->property("color").toString(),
        QString::fromStdString(velto::palette_for("dark").warning));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVADO"));
    EXPECT_EQ(speech->count(), 0U);
}

TEST_F(AssistantPanelTest, ALanguageChangeWhileBusyShowsTheIdleTextAtOnce)
{
    auto figures = std::make_shared<ScriptedFigures>();
    std::promise<void> release;
    figures->gate = release.get_future().share();
    auto made = options();
    made.figures = figures;
    build(std::move(made));
    click_chip(0);
    EXPECT_EQ(status(), QStringLiteral("ANALIZANDO DATOS LOCALES…"));
    page_preferences(page).update({ { "language", "en" } });
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVATE"));
    click_chip(0);
    EXPECT_EQ(status(), QStringLiteral("ANALYZING LOCAL DATA…"));
    release.set_value();
    settle(5);
    EXPECT_EQ(kinds(), (Kinds { "bot", "user", "user", "metrics", "metrics" }));
    EXPECT_EQ(status(), QStringLiteral("LOCAL · PRIVATE"));
}

TEST_F(AssistantPanelTest, APanelGoneBeforeItsAnswerIsNotTouched)
{
    auto figures = std::make_shared<ScriptedFigures>();
    std::promise<void> release;
    figures->gate = release.get_future().share();
    auto made = options();
    made.figures = figures;
    build(std::move(made));
    click_chip(0);
    delete panel.data();
    release.set_value();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(speech->count(), 0U);
}

// -------------------------------------------------------------------------------------------------------
// Spoken answers

TEST_F(AssistantPanelTest, AMetricsAnswerIsReadAsTitleAndFigures)
{
    sale_today("s1", 1500.0);
    page_preferences(page).update({ { "assistant_voice_id", 1 }, { "assistant_voice_rate", 200 } });
    build();
    click_chip(0);
    settle(3);
    QWidget* card = entries()[2];
    std::string expected = label_of(card, "assistant_card_title").toStdString() + ".";
    const auto labels = card->findChildren<QLabel*>(QStringLiteral("assistant_metric_label"));
    const auto values = card->findChildren<QLabel*>(QStringLiteral("assistant_metric_value"));
    ASSERT_EQ(labels.size(), values.size());
    ASSERT_FALSE(labels.isEmpty());
    for (qsizetype i = 0; i < labels.size(); ++i) {
        expected += (i == 0 ? " " : ". ") + labels[i]->text().toStdString() + ": " + values[i]->text().toStdString();
    }
    std::lock_guard lock(speech->mutex);
    ASSERT_EQ(speech->spoken.size(), 1U);
    EXPECT_EQ(speech->spoken[0], platform::clean_for_voice(expected));
    EXPECT_EQ(speech->voices[0], "en-voice");
    EXPECT_EQ(speech->rates[0], 200);
}

TEST_F(AssistantPanelTest, AVoicePositionBeyondAnyListKeepsTheDefaultVoice)
{
    page_preferences(page).update({ { "assistant_voice_id", std::int64_t { 1 } << 40 } });
    build();
    send(QStringLiteral("hola"));
    settle(3);
    TRY_ASSERT_EQ(speech->count(), 1U);
    std::lock_guard lock(speech->mutex);
    EXPECT_EQ(speech->voices[0], "");
    EXPECT_EQ(speech->rates[0], 165);
}

TEST_F(AssistantPanelTest, ListsReportsAndSilencedVoicesAreNotRead)
{
    customer("c-ana", "Ana Pérez", "809-555-0101", 123450);
    build();
    send(QStringLiteral("quién debe"));
    settle(4);
    send(QStringLiteral("exportar reporte del mes"));
    settle(6);
    EXPECT_EQ(speech->count(), 0U);
    page_preferences(page).update({ { "assistant_voice_enabled", false } });
    send(QStringLiteral("stock bajo"));
    settle(8);
    const Kinds shown = kinds();
    EXPECT_EQ(Kinds(shown.begin() + std::min<std::ptrdiff_t>(6, std::ssize(shown)), shown.end()),
        (Kinds { "user", "metrics" }));
    EXPECT_EQ(speech->count(), 0U);
}

TEST_F(AssistantPanelTest, WithoutAnInjectedRunnerSpeechRunsOnItsOwnThread)
{
    auto made = options();
    made.run_speech = nullptr;
    build(std::move(made));
    send(QStringLiteral("hola"));
    settle(3);
    TRY_ASSERT_EQ(speech->count(), 1U);
    std::lock_guard lock(speech->mutex);
    EXPECT_NE(speech->threads[0], std::this_thread::get_id());
}

// -------------------------------------------------------------------------------------------------------
// On the dashboard

TEST_F(AssistantPanelTest, TheDashboardShowsTheRealPanelAndTheVeilLetsItsButtonThrough)
{
    page.window()->show();
    auto* dashboard = DashboardView(page, UserData {});
    page.add(dashboard);
    panel = page.qor_assistant_view.data();
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->objectName(), QStringLiteral("assistant_panel"));
    auto* button = dashboard->findChild<QToolButton*>(QStringLiteral("assistant_button"));
    button->click();
    ASSERT_FALSE(panel->isHidden());
    // A click on the dimmed window over the assistant button reaches the button, which hides the panel.
    const QPoint over_button = button->mapTo(page.window(), button->rect().center());
    QTest::mouseClick(panel, Qt::LeftButton, {}, panel->mapFrom(page.window(), over_button));
    EXPECT_TRUE(panel->isHidden());
    button->click();
    panel->findChild<QToolButton*>(QStringLiteral("assistant_close"))->click();
    EXPECT_TRUE(panel->isHidden());
    page.window()->hide();
}

TEST_F(AssistantPanelTest, APanelThatCannotBeBuiltLeavesTheDashboardWorking)
{
    DashboardOptions made;
    made.assistant_factory = [](Page&, const UserData&) -> QWidget* { throw OSError("sin carpeta de reportes"); };
    DashboardWidget* dashboard = nullptr;
    ASSERT_NO_THROW(dashboard = DashboardView(page, UserData {}, made));
    page.add(dashboard);
    EXPECT_TRUE(page.qor_assistant_view.isNull());
    EXPECT_TRUE(page.overlay().empty());
    dashboard->findChild<QToolButton*>(QStringLiteral("assistant_button"))->click();
    EXPECT_FALSE(page.snack_open());
}

} // namespace
} // namespace qor::ui
