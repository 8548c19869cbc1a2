/*
 * Exercises the assistant engine from typed question to structured answer: routing, module
 * visibility, figures, period comparison, client accounts, reminder drafts, debtor lists and
 * translated texts. Many tests put a recording fake behind the engine and pin the clock, so they
 * can check both the answer and how the figures were requested. A database fixture runs the same
 * engine over the real repository, where rows must be committed before a question is asked. The
 * last tests share one engine between threads and change stored preferences between two questions.
 */
#include "core/assistant/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app/config.hpp"
#include "core/assistant/assistant.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/preferences/locales.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace qor::assistant {
namespace {

// A fixed Sunday morning. "Hoy" resolves to 15 March 2026, and "este mes" and "el anterior" to the
// labels "March 2026" and "February 2026" that the comparison tests use as keys.
const DateTime NOW = make_datetime(2026, 3, 15, 10, 30);

// Fixed figures that remember how they were asked.
class FakeFigures : public BusinessFigures
{
public:
    // When this is false the engine passes true for repairs whatever the profile says;
    // SourceThatAlwaysCountsRepairsIsAskedOnce relies on that.
    [[nodiscard]] bool takes_include_repairs() const override
    {
        return takes;
    }
    // The call is recorded before the failure hook runs, so a call that throws still counts and a
    // test can tell one attempt from a retry.
    [[nodiscard]] FinancialSnapshot financial(const PeriodWindow& period, bool include_repairs) const override
    {
        asked_periods.push_back(period.label);
        repairs_flags.push_back(include_repairs);
        if (failure) {
            failure();
        }
        // Figures are looked up by the period's label, so a test must store them under the exact
        // text resolve_period produces. An unknown label gives a default snapshot instead of an
        // error, which is how tests get a period without income.
        const auto found = income.find(period.label);
        return found == income.end() ? FinancialSnapshot {} : found->second;
    }
    [[nodiscard]] StockSnapshot stock() const override
    {
        return stock_figures;
    }
    [[nodiscard]] WorkshopSnapshot workshop() const override
    {
        return workshop_figures;
    }
    [[nodiscard]] WarrantySnapshot warranties(std::chrono::sys_days today) const override
    {
        warranty_day = today;
        return warranty_figures;
    }
    // Matches by substring on the folded name, so "perez" finds "Juan Pérez". The query itself is
    // not folded here: the engine has to pass it already folded, or an accent or capital would
    // make the match fail.
    [[nodiscard]] std::vector<ClientCandidate> find_clients(
        std::string_view query, const std::string& currency_symbol, bool include_repairs) const override
    {
        searched.emplace_back(query);
        repairs_flags.push_back(include_repairs);
        std::vector<ClientCandidate> out;
        // Iterates by value on purpose: the currency symbol is written to the copy, and the stored
        // clients stay unchanged for the next question.
        for (ClientCandidate c : clients) {
            if (plain(c.name).find(query) != std::string::npos) {
                c.currency_symbol = currency_symbol;
                out.push_back(c);
            }
        }
        return out;
    }
    // Returns the whole list in stored order, with no sorting and no limit. Any shortening seen in
    // an answer is therefore the engine's work.
    [[nodiscard]] std::vector<ClientCandidate> debtors(
        const std::string& currency_symbol, bool include_repairs) const override
    {
        repairs_flags.push_back(include_repairs);
        std::vector<ClientCandidate> out = owing;
        for (auto& c : out) {
            c.currency_symbol = currency_symbol;
        }
        return out;
    }
    // An id that is not in the list gives nullopt, which the engine turns into a warning text
    // rather than a client answer.
    [[nodiscard]] std::optional<ClientCandidate> client(
        const std::string& client_id, const std::string& currency_symbol, bool include_repairs) const override
    {
        repairs_flags.push_back(include_repairs);
        for (ClientCandidate c : clients) {
            if (c.client_id == client_id) {
                c.currency_symbol = currency_symbol;
                return c;
            }
        }
        return std::nullopt;
    }

    bool takes = true;
    // Keyed by PeriodWindow::label, not by dates.
    std::map<std::string, FinancialSnapshot> income;
    // Products, phones, low stock and sale value, in that order. The zero for low stock keeps the
    // default inventory answer "happy"; a test that wants "warning" sets it above zero.
    StockSnapshot stock_figures { 10, 4, 0, 5000.0 };
    // Devices in progress, devices ready for delivery and the amount still to be collected.
    WorkshopSnapshot workshop_figures { 3, 1, 250.0 };
    // Valid warranties, then those that expire within seven days. Zero in the second place gives
    // "happy", and 2 gives "warning" in the figures test.
    WarrantySnapshot warranty_figures { 5, 0 };
    // The rows cover the display cases: a client with phone and debt, one with an empty phone that
    // is shown as a dash, and one with zero debt whose account answer is "happy". Their folded
    // names share no first name, so a search by first name finds one client until a test adds a
    // namesake.
    std::vector<ClientCandidate> clients {
        { "c1", "Juan Pérez", "809-555-0101", 150.0 },
        { "c2", "María López", "", 1250.0 },
        { "c3", "Pedro Gómez", "809-555-0103", 0.0 },
    };
    // Kept apart from clients, so the debts above do not appear in a debtor list. It starts empty,
    // which is why the debtor questions in the routing table expect "happy".
    std::vector<ClientCandidate> owing;
    // Called by financial() when set; a test puts a throwing lambda here. The other methods ignore
    // it.
    std::function<void()> failure;

    // The recorders are mutable because the interface methods are const. They grow until the fake
    // is destroyed, so an exact comparison must be made before further questions are asked or on a
    // fresh Shop.
    mutable std::vector<std::string> asked_periods;
    // Shared by financial(), find_clients(), debtors() and client(), in call order. A question
    // that searches for a client therefore adds a flag here too.
    mutable std::vector<bool> repairs_flags;
    // Holds the query as the engine passed it, which lets a test see the folding and trimming
    // applied before the search.
    mutable std::vector<std::string> searched;
    // Stays empty until warranties() is called, so a comparison with a date also proves that the
    // call took place.
    mutable std::optional<std::chrono::sys_days> warranty_day;
};

// Bundles the fake with engines built over it. The engine and the test hold the same FakeFigures,
// so figures changed after an engine was built still reach its next answer, and the recorders can
// be read from outside.
struct Shop
{
    std::shared_ptr<FakeFigures> figures = std::make_shared<FakeFigures>();

    [[nodiscard]] LocalAssistantEngine engine(json::Object preferences = {}) const
    {
        // The clock returns NOW, which makes period labels and draft times independent of the day
        // the tests run.
        return LocalAssistantEngine(figures, std::move(preferences), [] { return NOW; });
    }
};

// Builds an expected metric for comparison as a whole. The defaults matter: line("ID", "c2") also
// demands that the metric has no emphasis and no trend.
Metric line(std::string label, std::string value, bool emphasis = false, std::optional<double> trend = std::nullopt)
{
    return Metric { std::move(label), std::move(value), emphasis, trend };
}

json::Object in_language(const std::string& language)
{
    return json::Object { { "language", language } };
}

// Lets a test compare the order and number of lines in one step, apart from their amounts.
std::vector<std::string> labels_of(const AssistantResponse& answer)
{
    std::vector<std::string> labels;
    for (const auto& m : answer.metrics) {
        labels.push_back(m.label);
    }
    return labels;
}

std::vector<std::string> values_of(const AssistantResponse& answer)
{
    std::vector<std::string> values;
    for (const auto& m : answer.metrics) {
        values.push_back(m.value);
    }
    return values;
}

// One row of the routing table: the language preference and question go in, and the other fields
// must match the answer.
struct Route
{
    const char* language;
    const char* query;
    const char* kind;
    std::string title; // a title ending in "…" only has to start with the rest
    const char* emotion;
    // Left out for all rows but the reports, where the default then demands that the answer
    // carries no report kind.
    std::optional<std::string> report_kind = std::nullopt;
};

// Many questions fit more than one topic, so the table fixes the order of the engine's tests as
// much as its keywords. Moving a test in the engine can redirect questions that look unrelated.
TEST(AssistantRouting, EveryQuestionReachesItsAnswer)
{
    // The label comes from the engine's own period resolver and the same clock, so the expected
    // titles do not repeat its date format.
    const std::string today = resolve_period("hoy", NOW).label;
    // Some rows look odd but are deliberate. "productos del taller" names two topics and the
    // inventory one wins. "reporte de inventario" is offered as a financial report, since only
    // collections has a report kind of its own here. "balance de hoy" takes "hoy" for a client
    // name, finds nobody and answers with a warning. "cliente deudor" yields no name and falls
    // through to the fallback text.
    const std::vector<Route> routes = {
        { "es", "", "text", "QOR Bot", "calm" },
        { "es", "   ", "text", "QOR Bot", "calm" },
        // The export test comes first; "cobros" holds "cobro".
        { "es", "reporte de cobros", "report", "Reporte local preparado", "focused", "collections" },
        { "es", "Exportar ventas del mes", "report", "Reporte local preparado", "focused", "financial" },
        { "es", "reporte de inventario", "report", "Reporte local preparado", "focused", "financial" },
        { "es", "productos del taller", "metrics", "Inventario", "happy" },
        { "es", "inventario del taller", "metrics", "Inventario", "happy" },
        { "es", "¿Cómo va el taller?", "metrics", "Taller", "focused" },
        { "es", "garantías", "metrics", "Garantías", "happy" },
        { "es", "cobros de hoy", "clients", "Cobros pendientes", "happy" },
        { "es", "¿Quién debe?", "clients", "Cobros pendientes", "happy" },
        { "es", "¿quién me debe?", "clients", "Cobros pendientes", "happy" },
        { "es", "ventas de este mes comparado con el anterior", "comparison", "Comparación de periodos", "happy" },
        { "es", "Hola, ¿cuánto vendí hoy?", "metrics", "Resumen de " + today, "calm" },
        { "es", "ventas de hoy", "metrics", "Resumen de " + today, "calm" },
        { "es", "resumen", "metrics", "Resumen de " + resolve_period("resumen", NOW).label, "calm" },
        { "es", "ayuda", "text", "QOR Bot", "happy" },
        { "es", "Olá", "text", "QOR Bot", "happy" },
        // The name test comes before every keyword test.
        { "es", "reporte del cliente juan", "client", "Estado de cuenta", "warning" },
        { "es", "¿Cuánto debe Juan?", "client", "Estado de cuenta", "warning" },
        { "es", "WhatsApp a Juan", "whatsapp_draft", "Borrador de WhatsApp", "focused" },
        { "es", "balance de hoy", "text", "Estado de cuenta", "warning" },
        { "es", "cliente deudor", "text", "QOR Bot", "calm" },
        { "es", "cliente con deuda", "text", "QOR Bot", "calm" },
        { "en", "inventory", "metrics", "Inventory", "happy" },
        { "en", "workshop", "metrics", "Workshop", "focused" },
        { "en", "warranty", "metrics", "Warranties", "happy" },
        { "en", "debtors", "clients", "Pending collections", "happy" },
        { "en", "sales this week", "metrics", "Summary for …", "calm" },
        { "en", "compare this month with last month", "comparison", "Period comparison", "happy" },
        { "en", "export the collections", "report", "Local report ready", "focused", "collections" },
        { "en", "hello", "text", "QOR Bot", "happy" },
        { "en", "who owes me", "clients", "Pending collections", "happy" },
        { "fr", "inventaire", "metrics", "Stock", "happy" },
        { "fr", "atelier", "metrics", "Atelier", "focused" },
        { "fr", "garantie", "metrics", "Garanties", "happy" },
        { "fr", "qui doit ?", "clients", "Encaissements en attente", "happy" },
        { "fr", "qui me doit ?", "clients", "Encaissements en attente", "happy" },
        { "fr", "Qui me doit de l'argent", "clients", "Encaissements en attente", "happy" },
        { "fr", "ventes cette semaine", "metrics", "Résumé de …", "calm" },
        { "fr", "rapport de recouvrement", "report", "Rapport local prêt", "focused", "collections" },
        { "fr", "bonjour", "text", "QOR Bot", "happy" },
        { "pt-BR", "estoque", "metrics", "Estoque", "happy" },
        { "pt-BR", "oficina", "metrics", "Oficina", "focused" },
        { "pt-BR", "garantia", "metrics", "Garantias", "happy" },
        { "pt-BR", "cobranças", "clients", "Cobranças pendentes", "happy" },
        { "pt-BR", "vendas desta semana", "metrics", "Resumo de …", "calm" },
        { "pt-BR", "relatório de cobrança", "report", "Relatório local pronto", "focused", "collections" },
        { "pt-BR", "Olá", "text", "QOR Bot", "happy" },
        { "pt-BR", "quem deve", "clients", "Cobranças pendentes", "happy" },
        { "pt-BR", "quem me deve?", "clients", "Cobranças pendentes", "happy" },
    };
    // One fake serves all rows and its income map stays empty. That is why the summaries expect
    // "calm", while a comparison of two empty months is "happy".
    const Shop setup;
    for (const Route& route : routes) {
        const auto answer = setup.engine(in_language(route.language)).respond(route.query);
        // Added to the failure messages, because the loop would otherwise not tell which row
        // failed.
        const std::string where = std::string(route.language) + ": " + route.query;
        EXPECT_EQ(answer.kind, route.kind) << where;
        const std::string ellipsis = "…";
        if (route.title.ends_with(ellipsis)) {
            // Sizes are in bytes, and the ellipsis takes three in UTF-8. "Summary for …" has 15
            // bytes, so the 12 bytes of "Summary for " remain as the prefix. Cutting a single
            // character would leave part of the ellipsis in it.
            EXPECT_TRUE(answer.title.starts_with(route.title.substr(0, route.title.size() - ellipsis.size())))
                << where << " -> " << answer.title;
        } else {
            EXPECT_EQ(answer.title, route.title) << where;
        }
        EXPECT_EQ(answer.emotion, route.emotion) << where;
        EXPECT_EQ(answer.report_kind, route.report_kind) << where;
    }
}

// Fixes the wording of answers that need no figures, and that the configured assistant name
// replaces the default title.
TEST(AssistantRouting, PlainAnswersCarryTheirTexts)
{
    const Shop setup;
    const auto engine = setup.engine({ { "assistant_name", "Rara" } });
    // A question of blanks counts as not understood and gets the hint with sample questions.
    const auto fallback = engine.respond("  ");
    EXPECT_EQ(fallback.title, "Rara");
    EXPECT_EQ(fallback.message,
        "No entendí la consulta. Prueba: “ventas de esta semana”, “quién debe” o “compara este mes con el "
        "anterior”.");
    EXPECT_TRUE(fallback.metrics.empty() && fallback.context_query.empty());
    EXPECT_EQ(engine.respond("ayuda").message,
        "Puedo analizar ventas, cobros, taller, inventario y garantías por día, semana, mes, año o fechas "
        "personalizadas.");

    // The spaces around the question are there on purpose: the context query must come back
    // trimmed but with its capitals, although matching ignores case.
    const auto report = setup.engine(in_language("en")).respond("  Export sales of March  ");
    EXPECT_EQ(report.message, "Choose CSV or HTML to save and share it.");
    EXPECT_EQ(report.context_query, "Export sales of March");
    EXPECT_TRUE(setup.figures->asked_periods.empty()); // an offer reads nothing
}

// Sets figures that differ from the defaults, so a value placed in the wrong line shows up.
TEST(AssistantRouting, StockWorkshopAndWarrantyFigures)
{
    Shop setup;
    setup.figures->stock_figures = { 1200, 35, 4, 1234567.891 };
    setup.figures->workshop_figures = { 7, 0, 0.0 };
    setup.figures->warranty_figures = { 9, 2 };
    const auto engine = setup.engine({ { "currency_symbol", "RD$" }, { "currency_code", "DOP" } });

    const auto stock = engine.respond("inventario");
    // Metric equality covers emphasis as well as text. The amount 1234567.891 is rounded to two
    // decimals and grouped by thousands, with the symbol in front and the code behind.
    EXPECT_EQ(stock.metrics,
        (std::vector<Metric> { line("Productos", "1200"),
            line("Teléfonos", "35"),
            line("Stock bajo", "4", true),
            line("Valor de venta", "RD$1,234,567.89 DOP", true) }));
    EXPECT_EQ(stock.emotion, "warning");
    EXPECT_TRUE(stock.context_query.empty());

    const auto workshop = engine.respond("taller");
    // None of the three workshop lines is emphasised, and a zero amount is still written out in
    // full instead of being left out.
    EXPECT_EQ(workshop.metrics,
        (std::vector<Metric> {
            line("En proceso", "7"), line("Listos para entregar", "0"), line("Pendiente por cobrar", "RD$0.00 DOP") }));
    EXPECT_EQ(workshop.emotion, "focused");

    const auto warranties = engine.respond("garantías");
    EXPECT_EQ(warranties.metrics, (std::vector<Metric> { line("Vigentes", "9"), line("Vencen en 7 días", "2", true) }));
    EXPECT_EQ(warranties.emotion, "warning");
    // The source receives a calendar day, not a moment: 10:30 is dropped from the clock's value.
    EXPECT_EQ(setup.figures->warranty_day, std::chrono::sys_days(std::chrono::year { 2026 } / 3 / 15));
}

// A hidden module must be answered with a notice instead of its figures. There are two ways to
// hide one, the business type and the list of disabled modules, and both are covered.
TEST(AssistantModules, HiddenModulesGetTheNotice)
{
    const Shop setup;
    const json::Object commerce { { "business_type", "general_commerce" }, { "language", "pt-BR" } };
    for (const char* question : { "oficina", "garantia" }) {
        // The question is recognised first and the module checked afterwards. Without that
        // recognition the answer would be the "not understood" text instead of the notice.
        const auto answer = setup.engine(commerce).respond(question);
        EXPECT_EQ(answer.kind, "text") << question;
        EXPECT_EQ(answer.title, "QOR Bot");
        EXPECT_EQ(answer.message,
            "Este módulo está oculto para o perfil atual. Você ainda pode usar vendas, clientes, estoque e Cuadres.");
        EXPECT_EQ(answer.emotion, "calm");
    }
    // The same profile still answers inventory questions, so the notice belongs to the module and
    // does not block the assistant.
    EXPECT_EQ(setup.engine(commerce).respond("estoque").kind, "metrics");

    // Disabling "repairs" hides the workshop but leaves warranties visible, whereas the
    // general_commerce type above hides both.
    const json::Object no_repairs { { "business_disabled_modules", json::Array { "repairs" } } };
    EXPECT_EQ(setup.engine(no_repairs).respond("taller").kind, "text");
    EXPECT_EQ(setup.engine(no_repairs).respond("garantías").kind, "metrics");
    EXPECT_EQ(setup.engine({}).respond("taller").kind, "metrics");
}

// Codes are matched exactly: "EN" and "pt" are not taken for "en" and "pt-BR". A code without its
// own text gets a shorter Spanish sentence that omits the list of modules still usable.
TEST(AssistantModules, NoticeInEveryLanguage)
{
    EXPECT_EQ(LocalAssistantEngine::adaptive_notice("es"),
        "Este módulo está oculto para el perfil actual. Puedes seguir usando ventas, clientes, inventario y Cuadres.");
    EXPECT_EQ(LocalAssistantEngine::adaptive_notice("en"),
        "This module is hidden for the current profile. You can still use sales, clients, inventory and Cuadres.");
    EXPECT_EQ(LocalAssistantEngine::adaptive_notice("fr"),
        "Ce module est masqué pour le profil actuel. Vous pouvez toujours utiliser les ventes, clients, stock et "
        "Cuadres.");
    EXPECT_EQ(LocalAssistantEngine::adaptive_notice("pt-BR"),
        "Este módulo está oculto para o perfil atual. Você ainda pode usar vendas, clientes, estoque e Cuadres.");
    for (const char* other : { "de", "", "EN", "pt" }) {
        EXPECT_EQ(LocalAssistantEngine::adaptive_notice(other), "Este módulo está oculto para el perfil actual.")
            << other;
    }
}

// The summary has four lines when repairs are visible and three when they are not. The module
// setting acts twice: it removes the line and is also passed to the source as the repairs flag.
TEST(AssistantFigures, PeriodSummaryLinesFollowTheRepairsModule)
{
    Shop setup;
    const std::string today = resolve_period("hoy", NOW).label;
    // Income is sales plus repairs, 1250 + 0, and the estimated profit is 1250 - 800 = 450.
    setup.figures->income[today] = { .sales_income = 1250.0, .sales_cost = 800.0, .repair_income = 0.0 };
    const json::Object dop { { "currency_symbol", "$" }, { "currency_code", "DOP" }, { "language", "en" } };

    const auto shown = setup.engine(dop).respond("  Sales today ");
    EXPECT_EQ(shown.kind, "metrics");
    EXPECT_EQ(shown.title, "Summary for " + today);
    EXPECT_EQ(labels_of(shown), (std::vector<std::string> { "Sales", "Repairs", "Income", "Estimated profit" }));
    EXPECT_EQ(
        values_of(shown), (std::vector<std::string> { "$1,250.00 DOP", "$0.00 DOP", "$1,250.00 DOP", "$450.00 DOP" }));
    // Only the two result lines, income and profit, are emphasised; the sales line that feeds them
    // is not.
    EXPECT_EQ(shown.metrics[2].emphasis && shown.metrics[3].emphasis && !shown.metrics[0].emphasis, true);
    EXPECT_EQ(shown.context_query, "Sales today");
    EXPECT_EQ(shown.emotion, "happy");
    // One flag means that one question caused one read.
    EXPECT_EQ(setup.figures->repairs_flags, (std::vector<bool> { true }));

    json::Object commerce = dop;
    commerce["business_type"] = "general_commerce";
    const auto hidden = setup.engine(commerce).respond("Sales today");
    EXPECT_EQ(labels_of(hidden), (std::vector<std::string> { "Sales", "Income", "Estimated profit" }));
    // The last flag is checked because the earlier question already left a true in the list.
    EXPECT_EQ(setup.figures->repairs_flags.back(), false);

    // With no income stored the same question turns from "happy" to "calm".
    setup.figures->income.clear();
    EXPECT_EQ(setup.engine(dop).respond("Sales today").emotion, "calm");
}

// A source that cannot leave repairs out is asked with true even for a profile that hides them,
// and the engine does not ask again or subtract anything.
TEST(AssistantFigures, SourceThatAlwaysCountsRepairsIsAskedOnce)
{
    Shop setup;
    setup.figures->takes = false;
    const std::string today = resolve_period("hoy", NOW).label;
    setup.figures->income[today] = { .sales_income = 100.0, .repair_income = 50.0 };
    const auto answer = setup.engine({ { "business_type", "general_commerce" } }).respond("ventas de hoy");
    EXPECT_EQ(setup.figures->asked_periods.size(), 1U);
    EXPECT_EQ(setup.figures->repairs_flags, (std::vector<bool> { true }));
    // The lines still follow the profile; the figures are the source's own.
    EXPECT_EQ(labels_of(answer), (std::vector<std::string> { "Ventas", "Ingresos", "Ganancia estimada" }));
    // Index 1 is income here because the repairs line is missing. It shows 100 + 50 = 150, so the
    // visible sales line of 100 does not add up to it.
    EXPECT_EQ(answer.metrics[1].value, "$150.00 USD");
}

// An exception from the source passes through respond() unchanged, without a second attempt and
// without being turned into an answer.
TEST(AssistantFigures, QueryErrorsReachTheCallerWithoutRetry)
{
    Shop setup;
    setup.figures->failure = [] { throw TypeError("consulta rota"); };
    const auto engine = setup.engine();
    EXPECT_THROW((void)engine.respond("ventas de hoy"), TypeError);
    EXPECT_EQ(setup.figures->asked_periods.size(), 1U);
    EXPECT_THROW((void)engine.respond("compara este mes con el anterior"), TypeError);
    // The comparison throws at its first period, so it adds one call and not two; the second
    // period is not read.
    EXPECT_EQ(setup.figures->asked_periods.size(), 2U);
}

// With only the figures given, the engine uses the real clock, Spanish texts, the dollar symbol
// with the code USD, and shows all summary lines. Figures are required: a null pointer is rejected
// in the constructor.
TEST(AssistantFigures, EngineWithoutPreferencesOrClock)
{
    Shop setup;
    const LocalAssistantEngine engine(setup.figures);
    // The key must come from local_now() because this engine was not given the fixed clock.
    const std::string today = resolve_period("hoy", local_now()).label;
    setup.figures->income[today] = { .sales_income = 1250.0 };
    const auto answer = engine.respond("ventas de hoy");
    EXPECT_EQ(answer.title, "Resumen de " + today);
    EXPECT_EQ(answer.metrics[0], (line("Ventas", "$1,250.00 USD")));
    EXPECT_EQ(answer.metrics.size(), 4U); // every module shown
    EXPECT_EQ(engine.respond("taller").kind, "metrics");
    EXPECT_THROW(LocalAssistantEngine(nullptr), ValueError);
}

// One comparison: the two totals, the texts expected for them and for their difference, and the
// trend in percent.
struct ComparisonCase
{
    const char* name;
    double current;
    double earlier;
    const char* current_text;
    const char* earlier_text;
    const char* difference;
    const char* trend_text;
    // The change divided by the earlier total, times 100. For 1250 against 1000 that is 250 / 1000
    // * 100 = 25. It is empty when the earlier total is zero, since nothing can be divided by it,
    // and the text is then a dash.
    std::optional<double> trend;
    const char* emotion;
};

TEST(AssistantComparison, TotalsDifferenceAndTrend)
{
    // TinyFall shows that the sign and the emotion follow the unrounded difference. 999.9996 -
    // 1000 is -0.0004, which prints as "-$0.00" and "-0.0%" and still counts as a warning,
    // although both totals print as $1,000.00. Equal totals count as "happy".
    const std::vector<ComparisonCase> cases = {
        { "Rise", 1250.0, 1000.0, "$1,250.00 DOP", "$1,000.00 DOP", "$250.00 DOP", "+25.0%", 25.0, "happy" },
        { "Fall", 800.0, 1000.0, "$800.00 DOP", "$1,000.00 DOP", "-$200.00 DOP", "-20.0%", -20.0, "warning" },
        { "FromNothing", 500.0, 0.0, "$500.00 DOP", "$0.00 DOP", "$500.00 DOP", "—", std::nullopt, "happy" },
        { "Equal", 300.0, 300.0, "$300.00 DOP", "$300.00 DOP", "$0.00 DOP", "+0.0%", 0.0, "happy" },
        { "BothZero", 0.0, 0.0, "$0.00 DOP", "$0.00 DOP", "$0.00 DOP", "—", std::nullopt, "happy" },
        { "TinyFall", 999.9996, 1000.0, "$1,000.00 DOP", "$1,000.00 DOP", "-$0.00 DOP", "-0.0%", -0.00004, "warning" },
    };
    const json::Object dop { { "currency_symbol", "$" }, { "currency_code", "DOP" } };
    for (const auto& c : cases) {
        // A new fake for each case keeps the asked periods of earlier cases out of the exact check
        // at the end of the loop.
        Shop setup;
        // The current total is split into sales and repairs to prove that the comparison adds
        // both. For "Rise" it is 1150 + 100 = 1250; for "BothZero" the parts -100 and 100 cancel
        // out.
        setup.figures->income["March 2026"] = { .sales_income = c.current - 100.0, .repair_income = 100.0 };
        setup.figures->income["February 2026"] = { .sales_income = c.earlier };
        const auto answer = setup.engine(dop).respond(" compara este mes con el anterior ");
        EXPECT_EQ(answer.kind, "comparison") << c.name;
        EXPECT_EQ(answer.title, "Comparación de periodos");
        EXPECT_EQ(answer.message, "March 2026 frente a February 2026");
        // Stops the test here if the count is wrong, because the lines below index into the
        // metrics.
        ASSERT_EQ(answer.metrics.size(), 4U);
        EXPECT_EQ(answer.metrics[0], (line("March 2026", c.current_text, true))) << c.name;
        EXPECT_EQ(answer.metrics[1], (line("February 2026", c.earlier_text))) << c.name;
        EXPECT_EQ(answer.metrics[2].label, "\u0394"); // the Greek letter, not the increment sign
        EXPECT_EQ(answer.metrics[2].value, c.difference) << c.name;
        EXPECT_TRUE(answer.metrics[2].emphasis);
        // The metric's own trend is passed back in, so this line checks label, text and emphasis
        // only. The trend is checked with a tolerance further down.
        EXPECT_EQ(answer.metrics[3], (line("%", c.trend_text, true, answer.metrics[3].trend))) << c.name;
        // Presence is compared first, so a trend that appears for a zero earlier total fails even
        // though the block below is skipped.
        EXPECT_EQ(answer.metrics[2].trend.has_value(), c.trend.has_value()) << c.name;
        if (c.trend) {
            // Needs a tolerance because values such as 999.9996 have no exact binary form and the
            // division carries that error along.
            EXPECT_NEAR(*answer.metrics[2].trend, *c.trend, 1e-9) << c.name;
            EXPECT_EQ(answer.metrics[3].trend, answer.metrics[2].trend);
        }
        EXPECT_EQ(answer.emotion, c.emotion) << c.name;
        EXPECT_EQ(answer.context_query, "compara este mes con el anterior");
        // The current period is read before the earlier one, and each is read once.
        EXPECT_EQ(setup.figures->asked_periods, (std::vector<std::string> { "March 2026", "February 2026" }));
    }
}

// The same English question is put to all three languages: understanding it does not depend on the
// preference, only the wording of the answer does. The period labels stay in English.
TEST(AssistantComparison, LanguagesAndHiddenRepairs)
{
    const std::vector<std::pair<std::string, std::string>> messages = {
        { "en", "March 2026 versus February 2026" },
        { "fr", "March 2026 par rapport à February 2026" },
        { "pt-BR", "March 2026 contra February 2026" },
    };
    for (const auto& [language, message] : messages) {
        Shop setup;
        EXPECT_EQ(setup.engine(in_language(language)).respond("compare this month vs last month").message, message);
    }
    Shop setup;
    const auto answer = setup.engine({ { "business_disabled_modules", json::Array { "repairs" } } })
                            .respond("compara este mes con el anterior");
    EXPECT_EQ(answer.kind, "comparison");
    // Both reads must carry the setting. If one of them included repairs, the two totals would not
    // be comparable.
    EXPECT_EQ(setup.figures->repairs_flags, (std::vector<bool> { false, false }));
}

// A question and the name to be read from it. An empty name means that none was found, in which
// case the engine goes on to its keyword tests.
struct NameCase
{
    const char* question; // folded
    const char* name;
};

// client_name() expects folded text, which is why the table is written without accents or
// capitals. The rows fix where a name ends: at a time word, at "por whatsapp", or at punctuation
// such as a comma or question mark, while hyphens and apostrophes belong to it.
TEST(AssistantClientName, ReadsTheNameAfterItsKeyword)
{
    const std::vector<NameCase> cases = {
        { "cliente juan perez esta semana", "juan perez" },
        { "¿cuanto debe juan?", "juan" },
        { "whatsapp a maria", "maria" },
        { "cobrar a pedro por whatsapp", "pedro" },
        { "reporte del cliente juan", "juan" },
        { "client john smith", "john smith" },
        { "deuda de ana-maria o'neil, hoy", "ana-maria o'neil" },
        { "mensaje para luis este mes", "luis" },
        { "ecrire pour marc", "marc" },
        { "cliente juan hoy", "juan" },
        // Nothing stands before a time word that is the whole name, so it is not cut.
        { "balance de hoy", "hoy" },
        { "cliente . hoy", "hoy" },
        // A dot before a time word stays in the name.
        { "cliente juan. hoy", "juan." },
        { "cliente  juan", "juan" },
        { "cliente\u00a0juan", "juan" },
        // "cliente" is tried before "cliente de", and the optional word takes a leading "a".
        { "cliente de juan", "de juan" },
        { "whatsapp ana", "na" },
        { "mensaje a", "a" },
        { "cliente deudor", "" },
        { "cliente con deuda", "" },
        { "cliente que debe", "" },
        // An excluded name passes the question to the next pattern...
        { "cliente deudor whatsapp a maria", "maria" },
        // ...but the same pattern is never searched again.
        { "cliente deudor, cliente ana", "" },
        { "clientes con deuda", "" },
        { "cliente ¿juan?", "" },
        { "whatsapp", "" },
        { "ventas de hoy", "" },
        { "", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalAssistantEngine::client_name(c.question), c.name) << c.question;
    }
    // Repeats two cases with accents and capitals through plain(), to check that its output fits
    // what client_name() reads.
    EXPECT_EQ(LocalAssistantEngine::client_name(plain("Cliente Juan Pérez esta semana")), "juan perez");
    EXPECT_EQ(LocalAssistantEngine::client_name(plain("WhatsApp a María")), "maria");
}

// A name that matches one client is answered with the account at once. A name that matches nobody
// gives a warning text, not an empty account.
TEST(AssistantClients, OneMatchAnswersTheAccount)
{
    const Shop setup;
    const auto engine = setup.engine({ { "currency_symbol", "RD$" }, { "currency_code", "DOP" } });
    const auto maria = engine.respond(" ¿Cuánto debe María? ");
    EXPECT_EQ(maria.kind, "client");
    EXPECT_EQ(maria.title, "Estado de cuenta");
    // The empty phone is shown as a dash, while the candidate itself keeps the stored data.
    EXPECT_EQ(maria.metrics,
        (std::vector<Metric> { line("ID", "c2"), line("Tel.", "—"), line("Deuda", "RD$1,250.00 DOP", true) }));
    ASSERT_EQ(maria.candidates.size(), 1U);
    EXPECT_EQ(maria.candidates[0].client_id, "c2");
    // The symbol travels from the preferences through the search into the candidate, so a list can
    // show amounts without knowing the preferences.
    EXPECT_EQ(maria.candidates[0].currency_symbol, "RD$");
    EXPECT_EQ(maria.context_query, "¿Cuánto debe María?");
    EXPECT_EQ(maria.emotion, "warning");
    // Checked before the next questions, which would add their own searches to this list. It also
    // shows that "María?" reached the source without accent, capital or question mark.
    EXPECT_EQ(setup.figures->searched, (std::vector<std::string> { "maria" }));

    const auto pedro = setup.engine(in_language("fr")).respond("client pedro");
    EXPECT_EQ(pedro.metrics[0], (line("ID", "c3")));
    EXPECT_EQ(pedro.metrics[1], (line("Tel.", "809-555-0103")));
    // The debt line stays emphasised at zero; only the emotion changes.
    EXPECT_EQ(pedro.metrics[2], (line("Dette", "$0.00 USD", true)));
    EXPECT_EQ(pedro.emotion, "happy");

    const auto nobody = engine.respond("cliente ramona");
    EXPECT_EQ(nobody.kind, "text");
    EXPECT_EQ(nobody.message, "No encontré un cliente activo con ese nombre.");
    EXPECT_EQ(nobody.emotion, "warning");
}

// Several matches lead to a choice first. The caller then repeats the question with the chosen id,
// and the wording of the question decides again between account and draft.
TEST(AssistantClients, SeveralMatchesAskToChooseThenAnswerThePick)
{
    Shop setup;
    // Written without the accent on purpose. Both names fold to "maria", so the search returns c2
    // and c4 in stored order.
    setup.figures->clients.push_back({ "c4", "Maria Sánchez", "809-555-0104", 40.0 });
    const auto engine = setup.engine();
    for (const char* question : { "WhatsApp a María", "¿Cuánto debe María?" }) {
        const auto choose = engine.respond(question);
        EXPECT_EQ(choose.kind, "disambiguation") << question;
        EXPECT_EQ(
            choose.message, "Encontré varios clientes con ese nombre. Selecciona el correcto usando teléfono y deuda.");
        ASSERT_EQ(choose.candidates.size(), 2U);
        EXPECT_EQ(choose.candidates[0].client_id, "c2");
        EXPECT_EQ(choose.candidates[1].client_id, "c4");
        // The caller needs this text to ask again with the chosen id. A folded or shortened copy
        // would change what the user sees as their question.
        EXPECT_EQ(choose.context_query, question); // as typed: accents and capitals kept
        EXPECT_EQ(choose.emotion, "focused");
    }
    EXPECT_EQ(engine.respond("WhatsApp a María", "c4").kind, "whatsapp_draft");
    const auto account = engine.respond("¿Cuánto debe María?", "c4");
    EXPECT_EQ(account.kind, "client");
    EXPECT_EQ(account.candidates[0].name, "Maria Sánchez");
}

// Once an id is given, topic routing is skipped. "inventario" and even an empty question lead to
// the client's account, and only message words such as "mensaje" lead to a draft.
TEST(AssistantClients, SelectedCustomerOnlyChoosesBetweenAccountAndDraft)
{
    const Shop setup;
    const auto engine = setup.engine();
    for (const char* question : { "reporte", "", "inventario" }) {
        const auto answer = engine.respond(question, std::string("c1"));
        EXPECT_EQ(answer.kind, "client") << question;
        EXPECT_EQ(answer.candidates[0].client_id, "c1");
        EXPECT_EQ(answer.context_query, question);
    }
    EXPECT_EQ(engine.respond("mensaje", std::string("c1")).kind, "whatsapp_draft");
    EXPECT_EQ(engine.respond("ayuda", std::string("")).kind, "text"); // empty id: not a selection
    // An id the source does not know gives the warning text, as an unsuccessful name search does.
    const auto gone = engine.respond("", std::string("c9"));
    EXPECT_EQ(gone.kind, "text");
    EXPECT_EQ(gone.emotion, "warning");
}

// Checks the whole reminder for each language. "de" has no text of its own and gets the Spanish
// one.
TEST(AssistantDrafts, ReminderInEachLanguage)
{
    const std::vector<std::pair<std::string, std::string>> reminders = {
        { "es",
            "Hola María López, te recordamos desde Taller Sol que tu balance pendiente es $1,250.00 DOP. Si tienes "
            "alguna duda, estamos para ayudarte." },
        { "de",
            "Hola María López, te recordamos desde Taller Sol que tu balance pendiente es $1,250.00 DOP. Si tienes "
            "alguna duda, estamos para ayudarte." },
        { "en",
            "Hello María López, this is a reminder from Taller Sol. Your current balance is $1,250.00 DOP. Please "
            "contact us if you have any questions." },
        { "fr",
            "Bonjour María López, rappel de Taller Sol. Votre solde actuel est de $1,250.00 DOP. Contactez-nous "
            "pour toute question." },
        { "pt-BR",
            "Olá María López, este é um lembrete da Taller Sol. Seu saldo atual é $1,250.00 DOP. Fale conosco se "
            "tiver dúvidas." },
    };
    // The canonical form of a random (version 4) UUID: the third group starts with 4, and the
    // fourth with 8, 9, a or b.
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const Shop setup;
    for (const auto& [language, reminder] : reminders) {
        const auto engine =
            setup.engine({ { "language", language }, { "store_name", "Taller Sol" }, { "currency_code", "DOP" } });
        const auto answer = engine.respond("WhatsApp a María");
        ASSERT_EQ(answer.kind, "whatsapp_draft") << language;
        // The draft is optional, so its presence must be established before it is dereferenced
        // below.
        ASSERT_TRUE(answer.draft);
        // Refers into the answer, which has to stay alive while the draft is read.
        const WhatsAppDraft& draft = *answer.draft;
        EXPECT_EQ(draft.message, reminder) << language;
        EXPECT_TRUE(std::regex_match(draft.draft_id, canonical)) << draft.draft_id;
        EXPECT_EQ(draft.client_id, "c2");
        EXPECT_EQ(draft.client_name, "María López");
        EXPECT_EQ(draft.phone, "");
        // The creation time comes from the engine's clock, which is why it can be compared
        // exactly.
        EXPECT_EQ(draft.created_at, NOW);
        // A draft is only a proposal: the flag tells the caller to obtain a confirmation before
        // sending.
        EXPECT_TRUE(draft.requires_confirmation);
        EXPECT_EQ(answer.metrics.size(), 1U);
        EXPECT_EQ(answer.metrics[0].value, "$1,250.00 DOP");
        EXPECT_TRUE(answer.metrics[0].emphasis);
        EXPECT_EQ(answer.context_query, "WhatsApp a María");
        EXPECT_EQ(answer.emotion, "focused");
        // Asking again makes a new draft with its own id, so two answers to the same question are
        // not equal when they carry a draft.
        EXPECT_NE(engine.respond("WhatsApp a María").draft->draft_id, draft.draft_id);
    }
    const auto english = setup.engine(in_language("en")).respond("write to juan");
    EXPECT_EQ(english.title, "WhatsApp draft");
    EXPECT_EQ(english.message, "Review the message. Nothing is sent until you confirm.");
    EXPECT_EQ(english.metrics[0].label, "Debt");
    EXPECT_EQ(english.draft->phone, "809-555-0101");
}

// Inserted values must not be expanded again. If the placeholders were replaced one after another
// over the whole text, the "{store}" in the client's name would turn into the store name.
TEST(AssistantDrafts, NamesHoldingPlaceholdersStayAsWritten)
{
    Shop setup;
    setup.figures->clients = { { "c1", "Ana {store}", "1", 5.0 } };
    const auto answer =
        setup.engine({ { "store_name", "Casa {name} {period}" } }).respond("whatsapp a ana", std::string("c1"));
    EXPECT_EQ(answer.draft->message,
        "Hola Ana {store}, te recordamos desde Casa {name} {period} que tu balance pendiente es $5.00 USD. Si tienes "
        "alguna duda, estamos para ayudarte.");
}

// The list in the answer is cut to eight, but the count and the total are taken from all debtors.
// Computing them after the cut would report 8 debtors and $6,800.00.
TEST(AssistantDebtors, CountAndTotalCoverEveryDebtor)
{
    Shop setup;
    const auto none = setup.engine().respond("¿quién debe?");
    EXPECT_EQ(none.metrics,
        (std::vector<Metric> { line("Clientes con deuda", "0"), line("Pendiente por cobrar", "$0.00 USD", true) }));
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_EQ(none.emotion, "happy");

    // Counts down so that the largest debt comes first; the fake does not sort, and the order has
    // to be right before the engine cuts the list.
    for (int i = 12; i >= 1; --i) {
        setup.figures->owing.push_back({ "d" + std::to_string(i), "Deudor", "", i * 100.0 });
    }
    const auto twelve = setup.engine().respond("¿quién debe?");
    EXPECT_EQ(twelve.metrics[0].value, "12");
    // 100 * (1 + 2 + ... + 12) = 100 * 78 = 7800.
    EXPECT_EQ(twelve.metrics[1].value, "$7,800.00 USD");
    ASSERT_EQ(twelve.candidates.size(), 8U);
    EXPECT_EQ(twelve.candidates.front().client_id, "d12");
    // The first eight of the order given: d12 down to d5.
    EXPECT_EQ(twelve.candidates.back().client_id, "d5");
    EXPECT_EQ(twelve.emotion, "warning");
    EXPECT_TRUE(twelve.message.empty() && twelve.context_query.empty());
}

TEST(AssistantDebtors, TheHeaderShowsTheListsSymbolAndTheStoresCode)
{
    // The list shows the candidate's symbol before the amount; the header reads the same symbol, followed by
    // the currency code (none when the code is empty).
    struct Case
    {
        // A JSON value rather than a string, because one case stores the boolean false as the
        // symbol.
        json::Value symbol;
        json::Value code;
        std::string shown_symbol;
        std::string shown;
    };
    // An empty or non-text symbol falls back to "$". An empty code is dropped together with the
    // space before it, so the last case ends in the amount.
    const Case cases[] = {
        { json::Value("RD$"), json::Value("DOP"), "RD$", "RD$1,250.00 DOP" },
        { json::Value(""), json::Value("DOP"), "$", "$1,250.00 DOP" },
        { json::Value(false), json::Value("USD"), "$", "$1,250.00 USD" },
        { json::Value("$"), json::Value(""), "$", "$1,250.00" },
    };
    for (const Case& c : cases) {
        Shop setup;
        setup.figures->owing.push_back({ "d1", "Deudor", "", 1250.0 });
        const auto answer =
            setup.engine({ { "currency_symbol", c.symbol }, { "currency_code", c.code } }).respond("¿quién debe?");
        ASSERT_EQ(answer.candidates.size(), 1U) << c.shown;
        EXPECT_EQ(answer.candidates[0].currency_symbol, c.shown_symbol);
        EXPECT_EQ(answer.metrics[1].value, c.shown);
    }
}

// Guards the translation files against a missing key or a mistyped placeholder, which would
// otherwise show up only when a user got that answer.
TEST(AssistantTexts, EveryKeyInEveryLanguage)
{
    const auto tables = preferences::TranslationTables::load(config::get_resource_path({ "assets", "i18n" }));
    const std::vector<std::string> answers = { "summary",
        "compare",
        "income",
        "sales",
        "repairs",
        "profit",
        "versus",
        "stock",
        "products",
        "phones",
        "low",
        "value",
        "workshop",
        "active",
        "ready",
        "pending",
        "warranty",
        "valid",
        "soon",
        "collections",
        "clients",
        "debt",
        "client",
        "choose",
        "not_found",
        "draft",
        "draft_notice",
        "hello",
        "unknown",
        "export",
        "export_notice" };
    std::vector<std::string> keys = {
        "assistant.notice.hidden_module", "assistant.notice.hidden_module_short", "assistant.reminder"
    };
    for (const auto& key : answers) {
        keys.push_back("assistant.answer." + key);
    }
    for (const auto language : preferences::LANGUAGES) {
        // The key is looked for in this language's own table, so a gap in one language is reported
        // for that language.
        const auto held = tables.keys(language);
        for (const auto& key : keys) {
            EXPECT_NE(std::find(held.begin(), held.end(), key), held.end()) << language << " " << key;
        }
        // Only the two period templates take a value; a stray brace would leave a text unmerged.
        for (const auto& key : answers) {
            // Read without values, so the placeholders are still in the text and can be checked.
            const std::string text = tables.tr("assistant.answer." + key, language);
            const bool templated = key == "summary" || key == "versus";
            // Works in both directions: a plain text with a brace fails, and so does a period
            // template without one.
            EXPECT_EQ(text.find('{') != std::string::npos, templated) << language << " " << key;
            if (templated) {
                EXPECT_NE(text.find("{period}"), std::string::npos) << language << " " << key;
            }
        }
        const std::string reminder =
            tables.tr("assistant.reminder", language, { { "name", "N" }, { "store", "S" }, { "amount", "A" } });
        // All three values were supplied, so a remaining brace points to a placeholder whose name
        // does not match.
        EXPECT_EQ(reminder.find('{'), std::string::npos) << language;
    }
}

// The engine over the real repository and a shop database.
class EngineOverShopDb : public ::testing::Test
{
protected:
    // Creates the schema in a new file in a temporary directory, so each test starts with an empty
    // shop.
    EngineOverShopDb()
        : db((data.path() / "shop.db").string())
    {
        // Takes the output of init_db, which the tests do not look at.
        std::ostringstream log;
        db.init_db(log);
    }

    // Builds a new repository for each engine over the same session factory. Rows committed
    // through another session of the database are therefore visible to it.
    [[nodiscard]] LocalAssistantEngine engine(json::Object preferences = {}) const
    {
        preferences.emplace("currency_symbol", "RD$");
        preferences.emplace("currency_code", "DOP");
        return LocalAssistantEngine(sql_business_figures(std::make_shared<SqlBusinessRepository>(db.SessionLocal)),
            std::move(preferences),
            [] { return NOW; });
    }

    // Must be declared before db: the database path is built from it, and members are destroyed in
    // reverse order, so the database goes first and the directory after it.
    testing::TempDataDir data;
    persistence::Database db;
};

// Uses 25 debtors to show that the count and total are not limited to a first page of twenty.
TEST_F(EngineOverShopDb, DebtorsAnswerCountsBeyondTheFirstTwenty)
{
    auto session = db.SessionLocal();
    for (int i = 1; i <= 25; ++i) {
        persistence::ClienteDB c;
        c.id = "c" + std::to_string(i);
        c.set_nombre("Ana " + std::to_string(i));
        session.add(c);
        persistence::ClientAccountMovementDB m;
        m.id = c.id + "-charge";
        m.clientId = c.id;
        m.type = "CHARGE";
        // Minor units: i * 100 stands for an amount of i, so client c7 owes 7.00.
        m.amountMinor = i * 100;
        m.occurredAt = make_datetime(2026, 1, 1);
        session.add(m);
    }
    // A client without movements has no balance, so the count must stay at 25.
    persistence::ClienteDB settled;
    settled.id = "settled";
    settled.set_nombre("Beto");
    session.add(settled);
    // The engine reads through its own sessions, which see these rows only after the commit.
    session.commit();

    const auto answer = engine().respond("¿Quién debe?");
    EXPECT_EQ(answer.metrics[0].value, "25");
    EXPECT_EQ(answer.metrics[1].value, "RD$325.00 DOP"); // 1 + 2 + ... + 25
    ASSERT_EQ(answer.candidates.size(), 8U);
    EXPECT_EQ(answer.candidates[0], (ClientCandidate { "c25", "Ana 25", "", 25.0, "RD$" }));
    // Debtors come with the largest debt first, so eight entries run from c25 down to c18.
    EXPECT_EQ(answer.candidates[7].client_id, "c18");

    // The search matches parts of a name, so "ana 1" also finds Ana 10 to Ana 19, while "ana 7"
    // below fits only one client because "ana 17" does not contain it.
    const auto several = engine().respond("cliente ana 1");
    EXPECT_EQ(several.kind, "disambiguation");
    EXPECT_EQ(several.candidates.size(), 11U); // Ana 1, Ana 10 ... Ana 19
    const auto one = engine().respond("¿Cuánto debe Ana 7?");
    EXPECT_EQ(one.kind, "client");
    EXPECT_EQ(one.metrics[2].value, "RD$7.00 DOP");
}

// Checks that the sales and repair rows of a day end up in the right summary lines, and that days
// are compared in the order in which they are named.
TEST_F(EngineOverShopDb, SummaryReadsSalesAndDeliveredRepairs)
{
    auto session = db.SessionLocal();
    persistence::VentaDB sale;
    sale.id = "v1";
    sale.fecha = make_datetime(2026, 3, 15, 9);
    sale.totalVenta = 1250.0;
    sale.totalCosto = 700.0;
    session.add(sale);
    persistence::VentaDB yesterday;
    yesterday.id = "v0";
    // One minute before the day begins, so a period boundary that is too wide would add 999 to
    // today's sales.
    yesterday.fecha = make_datetime(2026, 3, 14, 23, 59);
    yesterday.totalVenta = 999.0;
    session.add(yesterday);
    persistence::EquipoDB repair;
    repair.id = "e1";
    // The repair counts through its delivery date and its delivered state.
    repair.estado = "Entregado";
    repair.precio = 100.0;
    repair.fechaEntrega = make_datetime(2026, 3, 15, 8);
    session.add(repair);
    session.commit();

    // Income is 1250 + 100 = 1350 and profit is 1250 - 700 + 100 = 650.
    EXPECT_EQ(values_of(engine().respond("ventas de hoy")),
        (std::vector<std::string> { "RD$1,250.00 DOP", "RD$100.00 DOP", "RD$1,350.00 DOP", "RD$650.00 DOP" }));
    // Without repairs both the line and their share disappear: income is 1250 and profit 1250 -
    // 700 = 550.
    EXPECT_EQ(values_of(engine({ { "business_type", "general_commerce" } }).respond("ventas de hoy")),
        (std::vector<std::string> { "RD$1,250.00 DOP", "RD$1,250.00 DOP", "RD$550.00 DOP" }));
    // Both days named: compared in the order named, in every language.
    const std::vector<std::string> today_first { "RD$1,350.00 DOP", "RD$999.00 DOP", "RD$351.00 DOP", "+35.1%" };
    // The same difference with the opposite sign, but measured against 1350, which gives -26.0
    // percent instead of -35.1.
    const std::vector<std::string> yesterday_first { "RD$999.00 DOP", "RD$1,350.00 DOP", "-RD$351.00 DOP", "-26.0%" };
    // The engine keeps its default language here, so the questions in other languages test
    // recognition alone. "aujourd'hui" appears with the straight and the curved apostrophe, since
    // keyboards produce both.
    for (const auto& [question, expected] : std::vector<std::pair<std::string, std::vector<std::string>>> {
             { "compara hoy vs ayer", today_first },
             { "compara hoy con ayer", today_first },
             { "compare today vs yesterday", today_first },
             { "compare hoje vs ontem", today_first },
             { "compare aujourd'hui vs hier", today_first },
             { "compare aujourd’hui et hier", today_first },
             { "compara ayer con hoy", yesterday_first },
             { "compare yesterday vs today", yesterday_first },
         }) {
        const auto compared = engine().respond(question);
        EXPECT_EQ(compared.kind, "comparison") << question;
        EXPECT_EQ(values_of(compared), expected) << question;
    }
}

// Calls respond() on one const engine from four threads and compares with answers obtained
// beforehand on a single thread.
TEST_F(EngineOverShopDb, OneEngineServesSeveralWorkersAtOnce)
{
    auto session = db.SessionLocal();
    for (int i = 1; i <= 5; ++i) {
        persistence::VentaDB sale;
        sale.id = "v" + std::to_string(i);
        sale.fecha = make_datetime(2026, 3, i);
        sale.totalVenta = 100.0 * i;
        session.add(sale);
        persistence::ClienteDB c;
        c.id = "c" + std::to_string(i);
        c.set_nombre("Cliente " + std::to_string(i));
        session.add(c);
    }
    session.commit();
    const auto shared = engine();
    // Drafts are left out because their new id would make equal questions give different answers.
    // In "cliente cliente 3" the first word is the keyword and the rest is the client's name.
    const std::vector<std::string> questions = {
        "ventas de este mes",
        "compara este mes con el anterior",
        "¿quién debe?",
        "inventario",
        "taller",
        "garantías",
        "cliente cliente 3",
    };
    std::vector<AssistantResponse> expected;
    for (const auto& question : questions) {
        expected.push_back(shared.respond(question));
    }
    std::vector<std::thread> workers;
    // The workers only count mismatches, 4 * 5 * 7 = 140 comparisons in all, and the main thread
    // makes the assertion. The counter is atomic because several threads may raise it at once.
    std::atomic<int> mismatches = 0;
    for (int w = 0; w < 4; ++w) {
        // Captures by reference, so the engine, questions and expected answers must outlive the
        // threads; the joins below ensure that.
        workers.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < questions.size(); ++i) {
                    if (shared.respond(questions[i]) != expected[i]) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    // 100 + 200 + 300 + 400 + 500 = 1500. This shows that the compared answers held real figures
    // and were not merely equal because they were empty.
    EXPECT_EQ(expected[0].metrics[0].value, "RD$1,500.00 DOP");
}

// The engine keeps a pointer to the store instead of a copy of its values, so a changed setting
// applies to the next question without building a new engine.
TEST(AssistantPreferencesSource, StoreIsReadAfreshForEachQuestion)
{
    const testing::TempDataDir data;
    preferences::PreferenceStore store(data.path() / "settings.json");
    (void)store.set("language", "fr");
    (void)store.set("business_type", "general_commerce");
    const auto figures = std::make_shared<FakeFigures>();
    // The store is passed by address and has to live as long as the engine.
    const LocalAssistantEngine engine(figures, &store, [] { return NOW; });

    const auto hidden = engine.respond("atelier");
    EXPECT_EQ(hidden.kind, "text");
    EXPECT_EQ(hidden.message, LocalAssistantEngine::adaptive_notice("fr"));
    EXPECT_EQ(engine.respond("inventaire").title, "Stock");

    (void)store.set("business_type", "technical_workshop");
    (void)store.set("language", "en");
    // The same engine that hid this module now answers, in English, although the question is still
    // the French word.
    EXPECT_EQ(engine.respond("atelier").title, "Workshop");

    // Without a source, get() returns the fallback it is given and values() is empty.
    const AssistantPreferences none;
    EXPECT_EQ(none.get("language", "es"), json::Value("es"));
    EXPECT_TRUE(none.values().empty());
    // The key exists and holds null, which is not the same as a missing key: only a missing key
    // gives the fallback.
    const AssistantPreferences mapping(json::Object { { "language", nullptr } });
    EXPECT_TRUE(mapping.get("language", "es").is_null()); // a held value is returned as it is
    EXPECT_EQ(mapping.get("store_name", "QOR Rarorive"), json::Value("QOR Rarorive"));
}

} // namespace
} // namespace qor::assistant
