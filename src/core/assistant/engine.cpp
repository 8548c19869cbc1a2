/*
 * Answers a shop owner's typed question by matching word lists: the text is folded once, a client
 * name or a topic is looked for, and one handler builds the AssistantResponse from figures,
 * settings and translated text. respond makes a Question, which carries the settings, clock and
 * data source through that one answer, and tries the topics in a fixed order in which the first
 * match wins. Figures come through the BusinessFigures interface, which SqlFigures fulfils with
 * the SQL repository. The engine keeps no conversation state, so a follow-up has to bring its
 * question and client id along.
 */
#include "core/assistant/engine.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "core/assistant/repository.hpp"
#include "core/business/profile.hpp"
#include "core/preferences/locales.hpp"
#include "core/preferences/regions.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::assistant {
namespace {

using preferences::tr;
using Words = std::span<const std::string_view>;

constexpr std::string_view EM_DASH = "\u2014";
constexpr std::string_view DELTA = "\u0394";
// Limits only the debtors listed; the count and total of the answer cover them all.
constexpr std::size_t SHOWN_DEBTORS = 8;
// Passed by SqlFigures, since find_clients of the interface has no limit parameter.
constexpr std::size_t CLIENT_SEARCH_LIMIT = 20;

// Folded substrings, tested anywhere in the folded question without regard to word edges.
constexpr std::array<std::string_view, 5> EXPORT_TOKENS { "export", "reporte", "report", "rapport", "relatorio" };
// Does not route a question: report_offer uses it to choose between a collections and a financial
// report.
constexpr std::array<std::string_view, 7> COLLECTION_TOKENS {
    "cobro", "deuda", "debe", "collection", "debt", "recouvrement", "cobranca"
};
constexpr std::array<std::string_view, 7> STOCK_TOKENS {
    "stock", "inventario", "inventaire", "inventory", "estoque", "produit", "producto"
};
constexpr std::array<std::string_view, 6> WORKSHOP_TOKENS {
    "taller", "reparacion", "repair", "workshop", "atelier", "oficina"
};
constexpr std::array<std::string_view, 3> WARRANTY_TOKENS { "garantia", "warranty", "garantie" };
// Beyond the short forms, the ways an owner asks who owes *them* ("¿quién me debe?", "who owes me",
// "quem me deve", "qui me doit"): the fallback text itself suggests them.
constexpr std::array<std::string_view, 15> DEBTOR_TOKENS { "quien debe",
    "quienes deben",
    "quien me debe",
    "quienes me deben",
    "who owes",
    "quem deve",
    "quem me deve",
    "qui doit",
    "qui me doit",
    "por cobrar",
    "cobros",
    "collections",
    "debtors",
    "recouvrement",
    "cobrancas" };
constexpr std::array<std::string_view, 17> FINANCIAL_TOKENS { "venta",
    "vente",
    "sales",
    "venda",
    "ingreso",
    "income",
    "recette",
    "revenu",
    "ganancia",
    "benefice",
    "profit",
    "balance",
    "bilan",
    "resumen",
    "summary",
    "resume",
    "compar" };
// A period alone, such as "hoy", is enough for a summary, as respond treats these words like the
// financial ones.
constexpr std::array<std::string_view, 13> PERIOD_TOKENS {
    "hoy", "today", "aujourd", "hoje", "semana", "week", "semaine", "mes", "month", "mois", "ano", "year", "annee"
};
constexpr std::array<std::string_view, 8> GREETING_TOKENS {
    "hola", "hello", "bonjour", "ola", "ayuda", "help", "aide", "ajuda"
};
// Tested on a question whose client is already known, where a hit turns the client card into a
// message draft.
constexpr std::array<std::string_view, 7> MESSAGE_TOKENS {
    "whatsapp", "mensaje", "message", "mensagem", "escribir", "write", "ecrire"
};

// A name is searched for after one of `keywords` and white space; `optional_words` (when not empty)
// may stand between them, as "WhatsApp a María".
struct NamePattern
{
    Words keywords;
    Words optional_words;
};

constexpr std::array<std::string_view, 3> CLIENT_KEYWORDS { "cliente", "client", "cliente de" };
constexpr std::array<std::string_view, 7> MESSAGE_KEYWORDS {
    "whatsapp", "mensaje", "message", "mensagem", "escribir", "write", "ecrire"
};
constexpr std::array<std::string_view, 4> MESSAGE_TO_WORDS { "a", "to", "para", "pour" };
constexpr std::array<std::string_view, 4> DEBT_KEYWORDS { "cuanto debe", "deuda de", "cobrar a", "balance de" };
// client_name tries these in order and moves to the next when one gives no usable name.
const std::array<NamePattern, 3> NAME_PATTERNS {
    NamePattern { CLIENT_KEYWORDS, {} },
    NamePattern { MESSAGE_KEYWORDS, MESSAGE_TO_WORDS },
    NamePattern { DEBT_KEYWORDS, {} },
};

// Cut in this order; each keeps what stands before its first occurrence.
constexpr std::array<std::string_view, 6> STOP_WORDS {
    " hoy", " esta semana", " este mes", " este ano", " por whatsapp", " whatsapp"
};
// Phrases that can follow "cliente" without being a name: "cliente con deuda" is not a search for
// "con deuda".
constexpr std::array<std::string_view, 3> EXCLUDED_NAMES { "deudor", "que debe", "con deuda" };

// An empty list gives false. An empty word would match any text, so the lists must not hold one.
bool contains_any(std::string_view text, Words words)
{
    return std::any_of(words.begin(), words.end(), [text](std::string_view word) {
        return text.find(word) != std::string_view::npos;
    });
}

// Covers lower-case ASCII only, as the folded text is what gets searched. The blank lets a name
// run over several words, and a question mark or comma ends it.
bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '\'' || c == '-';
}

// Byte length of the white-space character at `pos` (Unicode white space, as the name patterns read
// it), or 0.
std::size_t space_length(std::string_view text, std::size_t pos)
{
    if (pos >= text.size()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead >= 0x80 && lead < 0xC0) {
        return 0; // inside a character
    }
    // The lead byte tells the length in UTF-8: 0xC2 announces two bytes, 0xE2 three, 0xF0 four.
    std::size_t length = 1;
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    const std::string_view unit = text.substr(pos, length);
    if (length > 1 && text::utf8_valid_prefix(unit) != length) {
        return 0;
    }
    const std::u32string decoded = length == 1 ? std::u32string(1, lead) : text::to_utf32(unit);
    return decoded.size() == 1 && text::is_space(decoded.front()) ? length : 0;
}

// The positions a greedy white-space run starting at `pos` may stop at, longest first; with
// `at_least_one` the empty run is not among them.
std::vector<std::size_t> space_stops(std::string_view text, std::size_t pos, bool at_least_one)
{
    // With two blanks at position 5, the stops are 7 and 6, and also 5 when the empty run is
    // allowed. They are gathered from short to long and then reversed.
    std::vector<std::size_t> stops;
    if (!at_least_one) {
        stops.push_back(pos);
    }
    for (std::size_t length = space_length(text, pos); length > 0; length = space_length(text, pos)) {
        pos += length;
        stops.push_back(pos);
    }
    std::reverse(stops.begin(), stops.end());
    return stops;
}

// The name group that the pattern captures when its match starts at `start`, read as a backtracking
// engine reads "keyword\s+(?:optional)?\s*([a-z0-9 .'-]+)": alternatives left to right, greedy runs
// giving back one character at a time.
std::optional<std::string_view> name_at(std::string_view text, std::size_t start, const NamePattern& pattern)
{
    // Greedy run of name characters; nothing follows it in the pattern, so the first character is
    // enough for a match and no shorter run has to be tried.
    const auto group_at = [text](std::size_t pos) -> std::optional<std::string_view> {
        if (pos >= text.size() || !is_name_char(text[pos])) {
            return std::nullopt;
        }
        std::size_t end = pos;
        while (end < text.size() && is_name_char(text[end])) {
            ++end;
        }
        return text.substr(pos, end - pos);
    };
    // In "whatsapp a maria" the keyword ends at 8, the blank leads to 9, "a" is taken as the
    // optional word, and the next blank leads to "maria" at 11.
    for (const std::string_view keyword : pattern.keywords) {
        if (text.substr(start, keyword.size()) != keyword) {
            continue;
        }
        // At least one blank is required, so "mensajes" does not count as "mensaje" plus a name.
        for (const std::size_t after_space : space_stops(text, start + keyword.size(), true)) {
            if (pattern.optional_words.empty()) {
                if (auto group = group_at(after_space)) {
                    return group;
                }
                continue;
            }
            std::vector<std::string_view> choices(pattern.optional_words.begin(), pattern.optional_words.end());
            // The empty choice matches anywhere, which lets "mensaje maria" work; it comes last so
            // that a "para" is taken as the link word and not as part of the name.
            choices.emplace_back(); // then without the optional word
            for (const std::string_view word : choices) {
                if (text.substr(after_space, word.size()) != word) {
                    continue;
                }
                for (const std::size_t name_start : space_stops(text, after_space + word.size(), false)) {
                    if (auto group = group_at(name_start)) {
                        return group;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

// An earlier position wins over an earlier keyword, as in a regular expression search. The
// returned view points into text and is valid only as long as that text is.
std::optional<std::string_view> leftmost_name(std::string_view text, const NamePattern& pattern)
{
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (auto group = name_at(text, start, pattern)) {
            return group;
        }
    }
    return std::nullopt;
}

// Only the ends are cut: " sr. perez. " becomes "sr. perez". Once a first character is found a
// last one exists, so the length cannot wrap.
std::string_view strip_blanks_and_dots(std::string_view value)
{
    const auto first = value.find_first_not_of(" .");
    if (first == std::string_view::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(" .") - first + 1);
}

std::string answer_text(std::string_view key, const std::string& language, const preferences::TextValues& values = {})
{
    return tr("assistant.answer." + std::string(key), language, values);
}

Metric metric(std::string label, std::string value, bool emphasis = false, std::optional<double> trend = std::nullopt)
{
    return Metric { std::move(label), std::move(value), emphasis, trend };
}

std::string count_text(std::int64_t count)
{
    return std::to_string(count);
}

// No percentage means no base to compare with and shows a dash. 12.5 becomes "+12.5%", while a
// negative value brings its own sign.
std::string trend_text(std::optional<double> percentage)
{
    if (!percentage) {
        return std::string(EM_DASH);
    }
    std::string fixed = text::format_fixed(*percentage, 1);
    if (fixed.empty() || fixed.front() != '-') {
        fixed.insert(fixed.begin(), '+');
    }
    return fixed + "%";
}

// An answer's amount with the store's currency: symbol, grouped amount and code ("$1,250.00 DOP").
std::string shown_money(double amount, const std::string& symbol, const std::string& code)
{
    return preferences::format_money(amount, symbol, code);
}

// The flag controls the repairs row only; the totals come from the snapshot, whose query is given
// the flag separately.
std::vector<Metric> financial_metrics(const FinancialSnapshot& snapshot,
    const std::string& language,
    const std::string& symbol,
    const std::string& code,
    bool include_repairs)
{
    std::vector<Metric> metrics;
    metrics.push_back(metric(answer_text("sales", language), shown_money(snapshot.sales_income, symbol, code)));
    if (include_repairs) {
        metrics.push_back(metric(answer_text("repairs", language), shown_money(snapshot.repair_income, symbol, code)));
    }
    metrics.push_back(
        metric(answer_text("income", language), shown_money(snapshot.total_income(), symbol, code), true));
    metrics.push_back(metric(answer_text("profit", language), shown_money(snapshot.profit(), symbol, code), true));
    return metrics;
}

// The symbol as the screens show it: an empty or false setting shows "$".
std::string shown_symbol(const json::Value& stored)
{
    return preferences::shown_currency_symbol(stored.truthy() ? loose::text_form(stored) : std::string());
}

// An empty or false code leaves the amount without one.
std::string shown_code(const json::Value& stored)
{
    return stored.truthy() ? loose::text_form(stored) : std::string();
}

// One question with everything read once for it: the settings, the clock and the folded text.
struct Question
{
    // Members are set in the order of their declaration below: prefs and raw come first because
    // text, language, symbol and code are worked out from them. Moving one above them would read
    // an unset member.
    Question(const BusinessFigures& source, const AssistantPreferences& settings, std::string trimmed, DateTime asked)
        : figures(source)
        , prefs(settings)
        , raw(std::move(trimmed))
        , text(plain(raw))
        , language(preferences::normalize_language(pref("language", "es")))
        , symbol(shown_symbol(pref("currency_symbol", "$")))
        , code(shown_code(pref("currency_code", "USD")))
        , now(asked)
    {
    }

    [[nodiscard]] json::Value pref(std::string_view key, const json::Value& fallback) const
    {
        return prefs.get(key, fallback);
    }

    // Read afresh each time: a profile change applies from the next question on.
    [[nodiscard]] bool allows(std::string_view module) const
    {
        return business::module_visible(prefs.values(), module);
    }

    // A source that cannot leave repairs out is asked with its own default instead.
    [[nodiscard]] bool repairs_option(bool include_repairs) const
    {
        return figures.takes_include_repairs() ? include_repairs : true;
    }

    [[nodiscard]] FinancialSnapshot financial(const PeriodWindow& period, bool include_repairs) const
    {
        return figures.financial(period, repairs_option(include_repairs));
    }
    [[nodiscard]] std::vector<ClientCandidate> find_clients(std::string_view name, bool include_repairs) const
    {
        return figures.find_clients(name, symbol, repairs_option(include_repairs));
    }
    [[nodiscard]] std::vector<ClientCandidate> debtors(bool include_repairs) const
    {
        return figures.debtors(symbol, repairs_option(include_repairs));
    }
    [[nodiscard]] std::optional<ClientCandidate> client(const std::string& client_id, bool include_repairs) const
    {
        return figures.client(client_id, symbol, repairs_option(include_repairs));
    }

    [[nodiscard]] std::string copy(std::string_view key, const preferences::TextValues& values = {}) const
    {
        return answer_text(key, language, values);
    }
    [[nodiscard]] std::string money(double amount) const
    {
        return shown_money(amount, symbol, code);
    }
    [[nodiscard]] std::string assistant_name() const
    {
        return loose::text_form(pref("assistant_name", "QOR Bot"));
    }

    [[nodiscard]] AssistantResponse text_answer(std::string title, std::string message, std::string emotion) const
    {
        AssistantResponse answer;
        answer.kind = "text";
        answer.title = std::move(title);
        answer.message = std::move(message);
        answer.emotion = std::move(emotion);
        return answer;
    }
    [[nodiscard]] AssistantResponse module_notice() const
    {
        return text_answer(assistant_name(), LocalAssistantEngine::adaptive_notice(language), "calm");
    }
    [[nodiscard]] AssistantResponse not_found() const
    {
        return text_answer(copy("client"), copy("not_found"), "warning");
    }

    // References, not copies: a Question lives only inside one respond call, and the engine that
    // holds both outlives it.
    const BusinessFigures& figures;
    const AssistantPreferences& prefs;
    const std::string raw;
    const std::string text;
    const std::string language;
    const std::string symbol;
    const std::string code;
    const DateTime now;
};

// Sets the income of the two periods side by side: 1,000 now against 800 earlier gives a
// difference of 200 and a trend of +25.0%. Both periods are read with the same repairs flag, so
// like is compared with like.
AssistantResponse comparison(const Question& q)
{
    const auto [current_period, earlier_period] = comparison_periods(q.raw, q.now);
    const bool include_repairs = q.allows("repairs");
    const FinancialSnapshot current = q.financial(current_period, include_repairs);
    const FinancialSnapshot earlier = q.financial(earlier_period, include_repairs);
    const double difference = current.total_income() - earlier.total_income();
    std::optional<double> percentage;
    // With no earlier income there is nothing to divide by; the percentage stays empty and
    // trend_text shows a dash.
    if (earlier.total_income() != 0.0) {
        percentage = difference / earlier.total_income() * 100.0;
    }
    AssistantResponse answer;
    answer.kind = "comparison";
    answer.title = q.copy("compare");
    answer.message = current_period.label + " " + q.copy("versus", { { "period", earlier_period.label } });
    answer.metrics = {
        metric(current_period.label, q.money(current.total_income()), true),
        metric(earlier_period.label, q.money(earlier.total_income())),
        metric(std::string(DELTA), q.money(difference), true, percentage),
        metric("%", trend_text(percentage), true, percentage),
    };
    answer.context_query = q.raw;
    answer.emotion = difference >= 0.0 ? "happy" : "warning";
    return answer;
}

AssistantResponse period_summary(const Question& q)
{
    // Comparison wording is tested first, since such a question can also hold financial or period
    // words and would otherwise get a single period.
    if (wants_comparison(q.raw)) {
        return comparison(q);
    }
    // Periods are read from the raw question, not from the folded text used for the word lists.
    const PeriodWindow period = resolve_period(q.raw, q.now);
    const bool include_repairs = q.allows("repairs");
    const FinancialSnapshot snapshot = q.financial(period, include_repairs);
    AssistantResponse answer;
    answer.kind = "metrics";
    answer.title = q.copy("summary", { { "period", period.label } });
    answer.metrics = financial_metrics(snapshot, q.language, q.symbol, q.code, include_repairs);
    answer.context_query = q.raw;
    answer.emotion = snapshot.total_income() > 0.0 ? "happy" : "calm";
    return answer;
}

// Serves a client picked by id as well as a single name match. The record is read by id here, and
// an id that finds no client gives the not-found answer.
AssistantResponse client_response(const Question& q, const std::string& client_id)
{
    const auto client = q.client(client_id, q.allows("repairs"));
    if (!client) {
        return q.not_found();
    }
    const std::string debt = q.money(client->debt);
    AssistantResponse answer;
    answer.context_query = q.raw;
    // The question decides the form: with "whatsapp a maria" the client gets a draft, without a
    // message word a card with phone and debt. This also holds when the client was picked by id
    // and the question came along again.
    if (contains_any(q.text, MESSAGE_TOKENS)) {
        const std::string store = loose::text_form(q.pref("store_name", "QOR Rarorive"));
        // One pass: a name or store holding "{store}" stays as written.
        std::string message =
            tr("assistant.reminder", q.language, { { "name", client->name }, { "store", store }, { "amount", debt } });
        answer.kind = "whatsapp_draft";
        answer.title = q.copy("draft");
        answer.message = q.copy("draft_notice");
        answer.metrics = { metric(q.copy("debt"), debt, true) };
        // Nothing is sent here. The draft carries its own id and asks for confirmation, and holds
        // the debt as already formatted text inside the message.
        answer.draft = WhatsAppDraft { .draft_id = uuid::uuid4(),
            .client_id = client->client_id,
            .client_name = client->name,
            .phone = client->phone,
            .message = std::move(message),
            .created_at = q.now,
            .requires_confirmation = true };
        answer.emotion = "focused";
        return answer;
    }
    answer.kind = "client";
    answer.title = q.copy("client");
    answer.metrics = {
        metric("ID", client->client_id),
        metric("Tel.", client->phone.empty() ? std::string(EM_DASH) : client->phone),
        metric(q.copy("debt"), debt, true),
    };
    answer.candidates = { *client };
    answer.emotion = client->debt > 0.0 ? "warning" : "happy";
    return answer;
}

// No match gives the not-found answer, one match the client's own answer, and several a list to
// choose from. With the list goes the original question, so that a call to respond with the same
// question and the chosen id ends in client_response.
AssistantResponse named_client(const Question& q, const std::string& name)
{
    const auto matches = q.find_clients(name, q.allows("repairs"));
    if (matches.empty()) {
        return q.not_found();
    }
    if (matches.size() > 1) {
        AssistantResponse answer;
        answer.kind = "disambiguation";
        answer.title = q.copy("client");
        answer.message = q.copy("choose");
        answer.candidates = matches;
        answer.context_query = q.raw;
        answer.emotion = "focused";
        return answer;
    }
    return client_response(q, matches.front().client_id);
}

// Only offers the report; no file is made here. "reporte de cobros" holds "cobro" and becomes a
// collections offer, "reporte de ventas" a financial one.
AssistantResponse report_offer(const Question& q)
{
    AssistantResponse answer;
    answer.kind = "report";
    answer.title = q.copy("export");
    answer.message = q.copy("export_notice");
    answer.report_kind = contains_any(q.text, COLLECTION_TOKENS) ? "collections" : "financial";
    answer.context_query = q.raw;
    answer.emotion = "focused";
    return answer;
}

AssistantResponse stock_answer(const Question& q)
{
    const StockSnapshot stock = q.figures.stock();
    AssistantResponse answer;
    answer.kind = "metrics";
    answer.title = q.copy("stock");
    answer.metrics = {
        metric(q.copy("products"), count_text(stock.product_count)),
        metric(q.copy("phones"), count_text(stock.phone_count)),
        metric(q.copy("low"), count_text(stock.low_stock_count), stock.low_stock_count > 0),
        metric(q.copy("value"), q.money(stock.retail_value), true),
    };
    answer.emotion = stock.low_stock_count != 0 ? "warning" : "happy";
    return answer;
}

AssistantResponse workshop_answer(const Question& q)
{
    // Checked before the figures are read, so a hidden module is not queried and only its notice
    // is shown.
    if (!q.allows("repairs")) {
        return q.module_notice();
    }
    const WorkshopSnapshot workshop = q.figures.workshop();
    AssistantResponse answer;
    answer.kind = "metrics";
    answer.title = q.copy("workshop");
    answer.metrics = {
        metric(q.copy("active"), count_text(workshop.in_progress)),
        metric(q.copy("ready"), count_text(workshop.ready), workshop.ready > 0),
        metric(q.copy("pending"), q.money(workshop.pending_amount), workshop.pending_amount > 0.0),
    };
    answer.emotion = "focused";
    return answer;
}

AssistantResponse warranty_answer(const Question& q)
{
    if (!q.allows("warranties")) {
        return q.module_notice();
    }
    // The source takes a date, so floor cuts the time of day: 15:30 and 09:00 give the same day.
    const WarrantySnapshot warranties = q.figures.warranties(std::chrono::floor<std::chrono::days>(q.now));
    AssistantResponse answer;
    answer.kind = "metrics";
    answer.title = q.copy("warranty");
    answer.metrics = {
        metric(q.copy("valid"), count_text(warranties.active)),
        metric(q.copy("soon"), count_text(warranties.expiring_soon), warranties.expiring_soon > 0),
    };
    answer.emotion = warranties.expiring_soon != 0 ? "warning" : "happy";
    return answer;
}

AssistantResponse debtors_answer(const Question& q)
{
    const auto debtors = q.debtors(q.allows("repairs"));
    // Adds up the whole list before it is cut: with 11 debtors the count says 11, the total covers
    // 11 and 8 are shown, in the order the source gave them.
    double total = 0.0;
    for (const auto& debtor : debtors) {
        total += debtor.debt;
    }
    AssistantResponse answer;
    answer.kind = "clients";
    answer.title = q.copy("collections");
    answer.metrics = {
        metric(q.copy("clients"), count_text(static_cast<std::int64_t>(debtors.size()))),
        metric(q.copy("pending"), q.money(total), true),
    };
    answer.candidates.assign(debtors.begin(), debtors.begin() + std::min(debtors.size(), SHOWN_DEBTORS));
    answer.emotion = debtors.empty() ? "happy" : "warning";
    return answer;
}

// What the application's repository offers, behind the engine's interface.
class SqlFigures final : public BusinessFigures
{
public:
    // Shares ownership of the repository, which stays alive as long as this adapter does. The null
    // check is done by sql_business_figures before it gets here.
    explicit SqlFigures(std::shared_ptr<const SqlBusinessRepository> repository)
        : m_repository(std::move(repository))
    {
    }

    [[nodiscard]] FinancialSnapshot financial(const PeriodWindow& period, bool include_repairs) const override
    {
        return m_repository->financial(period, include_repairs);
    }
    [[nodiscard]] StockSnapshot stock() const override
    {
        return m_repository->stock();
    }
    [[nodiscard]] WorkshopSnapshot workshop() const override
    {
        return m_repository->workshop();
    }
    [[nodiscard]] WarrantySnapshot warranties(std::chrono::sys_days today) const override
    {
        return m_repository->warranties(today);
    }
    [[nodiscard]] std::vector<ClientCandidate> find_clients(
        std::string_view query, const std::string& currency_symbol, bool include_repairs) const override
    {
        return m_repository->find_clients(query, currency_symbol, CLIENT_SEARCH_LIMIT, include_repairs);
    }
    // Every debtor: the answer counts and adds them all, and shows only the first few.
    [[nodiscard]] std::vector<ClientCandidate> debtors(
        const std::string& currency_symbol, bool include_repairs) const override
    {
        return m_repository->debtors(currency_symbol, std::numeric_limits<std::size_t>::max(), include_repairs);
    }
    [[nodiscard]] std::optional<ClientCandidate> client(
        const std::string& client_id, const std::string& currency_symbol, bool include_repairs) const override
    {
        return m_repository->client(client_id, currency_symbol, include_repairs);
    }

private:
    std::shared_ptr<const SqlBusinessRepository> m_repository;
};

} // namespace

// Reads the live store through a plain pointer, which it does not own, so the store has to outlive
// this object.
AssistantPreferences::AssistantPreferences(const preferences::PreferenceStore* store)
    : m_store(store)
{
}

AssistantPreferences::AssistantPreferences(json::Object mapping)
    : m_mapping(std::move(mapping))
{
}

// The store, when there is one, answers alone. Otherwise the mapping is searched, and a missing
// key or a missing mapping gives the fallback.
json::Value AssistantPreferences::get(std::string_view key, const json::Value& fallback) const
{
    if (m_store != nullptr) {
        return m_store->get(key, fallback);
    }
    if (m_mapping) {
        const auto found = m_mapping->find(key);
        if (found != m_mapping->end()) {
            return found->second;
        }
    }
    return fallback;
}

json::Object AssistantPreferences::values() const
{
    if (m_store != nullptr) {
        return m_store->snapshot();
    }
    return m_mapping.value_or(json::Object {});
}

// An empty now_provider is replaced by the local clock; passing one in fixes the time that
// periods, drafts and warranties are worked out from.
LocalAssistantEngine::LocalAssistantEngine(
    std::shared_ptr<const BusinessFigures> repository, AssistantPreferences preferences, NowProvider now_provider)
    : m_repository(std::move(repository))
    , m_preferences(std::move(preferences))
    , m_now(now_provider ? std::move(now_provider) : NowProvider([] { return local_now(); }))
{
    if (!m_repository) {
        throw ValueError("El asistente necesita una fuente de datos del negocio.");
    }
}

// The order decides between questions that fit several topics. "exportar ventas" holds an export
// and a sales word and gets the report offer; "cobros de hoy" lists the debtors, as their words
// come before the period words; "hola, ventas de hoy" gets the sales summary, as greetings come
// last.
AssistantResponse LocalAssistantEngine::respond(
    std::string_view query, const std::optional<std::string>& selected_client_id) const
{
    // The clock is read once, so the periods and the draft of one answer share the same moment.
    const Question q(*m_repository, m_preferences, text::strip(query), m_now());

    // A picked client outranks the wording; an empty id counts as no pick.
    if (selected_client_id && !selected_client_id->empty()) {
        return client_response(q, *selected_client_id);
    }
    // Names go before topics: "cuanto debe maria" is about one client and not about a list.
    if (const std::string name = client_name(q.text); !name.empty()) {
        return named_client(q, name);
    }
    if (contains_any(q.text, EXPORT_TOKENS)) {
        return report_offer(q);
    }
    if (contains_any(q.text, STOCK_TOKENS)) {
        return stock_answer(q);
    }
    if (contains_any(q.text, WORKSHOP_TOKENS)) {
        return workshop_answer(q);
    }
    if (contains_any(q.text, WARRANTY_TOKENS)) {
        return warranty_answer(q);
    }
    if (contains_any(q.text, DEBTOR_TOKENS)) {
        return debtors_answer(q);
    }
    if (contains_any(q.text, FINANCIAL_TOKENS) || contains_any(q.text, PERIOD_TOKENS)) {
        return period_summary(q);
    }
    if (contains_any(q.text, GREETING_TOKENS)) {
        return q.text_answer(q.assistant_name(), q.copy("hello"), "happy");
    }
    return q.text_answer(q.assistant_name(), q.copy("unknown"), "calm");
}

// A listed language gets the full notice; any other gets the short one in the default language, so
// an unknown code is never looked up.
std::string LocalAssistantEngine::adaptive_notice(std::string_view language)
{
    const bool known = std::find(preferences::LANGUAGES.begin(), preferences::LANGUAGES.end(), language)
        != preferences::LANGUAGES.end();
    return known ? tr("assistant.notice.hidden_module", language)
                 : tr("assistant.notice.hidden_module_short", preferences::DEFAULT_LANGUAGE);
}

// For "mensaje para ana por whatsapp" the group is "ana por whatsapp", and the stop words cut it
// to "ana". An excluded phrase or an empty rest sends the search on to the next pattern; an empty
// result tells respond to go by topic.
std::string LocalAssistantEngine::client_name(std::string_view folded)
{
    for (const NamePattern& pattern : NAME_PATTERNS) {
        const auto group = leftmost_name(folded, pattern);
        if (!group) {
            continue;
        }
        std::string_view value = strip_blanks_and_dots(*group);
        for (const std::string_view stop : STOP_WORDS) {
            // find gives npos when the stop word is absent, and substr then keeps the whole value.
            // " por whatsapp" has to be cut before " whatsapp", or "ana por" would be left.
            value = value.substr(0, value.find(stop));
        }
        if (!value.empty() && std::find(EXCLUDED_NAMES.begin(), EXCLUDED_NAMES.end(), value) == EXCLUDED_NAMES.end()) {
            return std::string(value);
        }
    }
    return {};
}

// Refuses a null repository here, because SqlFigures calls it without a check.
std::shared_ptr<const BusinessFigures> sql_business_figures(std::shared_ptr<const SqlBusinessRepository> repository)
{
    if (!repository) {
        throw ValueError("El asistente necesita una fuente de datos del negocio.");
    }
    return std::make_shared<SqlFigures>(std::move(repository));
}

} // namespace qor::assistant
