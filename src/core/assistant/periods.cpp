/*
 * Turns a typed question in Spanish, English, French or Portuguese into time windows that include
 * their start and exclude their end. The text is folded to lower case without accents, then
 * searched from the most exact clue to the vaguest: written dates, month names, then words such as
 * yesterday, week, month or year, with today as the fallback. A comparison looks for two periods
 * named in the text and otherwise pairs the resolved period with the one before it. The word
 * tables are constant and nothing is kept between calls; the overloads without a time argument
 * read the local clock and pass it on.
 */
#include "core/assistant/periods.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <tuple>

#include "core/support/text.hpp"

namespace qor::assistant {
namespace {

using std::chrono::days;

// The name is UTF-32 because month names are searched in decoded text, where one element is one
// character and word boundaries can be tested by index.
struct MonthName
{
    std::u32string_view name;
    int month;
};

// Folded names, matched as whole words; a name two languages share stands once.
constexpr std::array<MonthName, 46> MONTHS { {
    { U"enero", 1 },
    { U"january", 1 },
    { U"janvier", 1 },
    { U"janeiro", 1 },
    { U"febrero", 2 },
    { U"february", 2 },
    { U"fevrier", 2 },
    { U"fevereiro", 2 },
    { U"marzo", 3 },
    { U"march", 3 },
    { U"mars", 3 },
    { U"marco", 3 },
    { U"abril", 4 },
    { U"april", 4 },
    { U"avril", 4 },
    { U"mayo", 5 },
    { U"may", 5 },
    { U"mai", 5 },
    { U"junio", 6 },
    { U"june", 6 },
    { U"juin", 6 },
    { U"junho", 6 },
    { U"julio", 7 },
    { U"july", 7 },
    { U"juillet", 7 },
    { U"julho", 7 },
    { U"agosto", 8 },
    { U"august", 8 },
    { U"aout", 8 },
    { U"septiembre", 9 },
    { U"setiembre", 9 },
    { U"september", 9 },
    { U"septembre", 9 },
    { U"setembro", 9 },
    { U"octubre", 10 },
    { U"october", 10 },
    { U"octobre", 10 },
    { U"outubro", 10 },
    { U"noviembre", 11 },
    { U"november", 11 },
    { U"novembre", 11 },
    { U"novembro", 11 },
    { U"diciembre", 12 },
    { U"december", 12 },
    { U"decembre", 12 },
    { U"dezembro", 12 },
} };

// Indexed by month minus one. Month labels come from here, so they are English whatever language
// the question was typed in.
constexpr std::array<std::string_view, 12> ENGLISH_MONTHS {
    "January",
    "February",
    "March",
    "April",
    "May",
    "June",
    "July",
    "August",
    "September",
    "October",
    "November",
    "December",
};

// Stems rather than full words: "pasad" covers both "pasado" and "pasada", "dernier" also
// "derniere". They are matched as substrings, and comparison_periods also cuts them out of the
// text.
constexpr std::array<std::string_view, 7> PREVIOUS_MARKERS {
    "anterior", "pasad", "last", "previous", "dernier", "precedent", "passad"
};
constexpr std::array<std::string_view, 4> YESTERDAY_TOKENS { "ayer", "yesterday", "hier", "ontem" };
// "aujourd" stands for "aujourd'hui" whatever apostrophe was typed.
constexpr std::array<std::string_view, 4> TODAY_TOKENS { "hoy", "today", "hoje", "aujourd" };
constexpr std::array<std::string_view, 3> WEEK_TOKENS { "semana", "week", "semaine" };
constexpr std::array<std::string_view, 3> MONTH_TOKENS { "mes", "month", "mois" };
constexpr std::array<std::string_view, 3> YEAR_TOKENS { "ano", "year", "annee" };
// Adds the "versus" forms to the year words so that "2023 vs 2024" compares two years without the
// word year. The spaces inside those tokens keep them from matching within a longer word.
constexpr std::array<std::string_view, 5> YEAR_PAIR_TOKENS { "ano", "year", "annee", " vs ", " versus " };
// The space in "ce " matters: without it "mois precedent" would count as naming the current period
// too, because "precedent" contains "ce".
constexpr std::array<std::string_view, 7> CURRENT_MARKERS {
    "este", "esta", "this", "current", "ce ", "cette", "atual"
};
constexpr std::array<std::string_view, 9> COMPARISON_TOKENS {
    "compara", "comparar", "compare", "comparison", "comparaison", "comparacao", " versus ", " vs ", "diferencia"
};

constexpr std::string_view RANGE_SEPARATOR = " \u2013 ";

/// Where the first of `tokens` begins as a word of the folded text (npos when none does).
template <std::size_t N> std::size_t first_word_at(std::string_view text, const std::array<std::string_view, N>& tokens)
{
    std::size_t first = std::string_view::npos;
    for (const std::string_view token : tokens) {
        // A hit in the middle of a word is skipped and the search goes on, so "hier" is not found
        // inside "fichier". Only the start of the word is checked, which lets a stem such as
        // "aujourd" match.
        for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
            const char before = at == 0 ? ' ' : text[at - 1];
            const bool starts_word = !((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9'));
            if (starts_word) {
                // Later hits of the same token lie further right, so the first one that starts a
                // word is enough. npos is the largest value, so std::min replaces it with the
                // first real position.
                first = std::min(first, at);
                break;
            }
        }
    }
    return first;
}

// Plain substring search with no word check, which is what lets the stems in the tables match
// their endings.
template <std::size_t N> bool contains_any(std::string_view text, const std::array<std::string_view, N>& tokens)
{
    return std::any_of(tokens.begin(), tokens.end(), [text](std::string_view token) {
        return text.find(token) != std::string_view::npos;
    });
}

bool is_word(char32_t c)
{
    return c == U'_' || text::is_alnum(c);
}

// True where exactly one neighbour of the position is a word character; the outside of the text
// counts as a non-word. In "2024" that holds at 0 and at 4, but not between the digits. A position
// equal to the length is allowed.
bool boundary(const std::u32string& s, std::size_t at)
{
    const bool before = at > 0 && is_word(s[at - 1]);
    const bool after = at < s.size() && is_word(s[at]);
    return before != after;
}

/// The maximal run of decimal digits at `at` when it is 1 to `max_len` long: its value and length.
std::optional<std::pair<int, std::size_t>> digit_run(const std::u32string& s, std::size_t at, std::size_t max_len)
{
    std::size_t end = at;
    int value = 0;
    while (end < s.size() && text::is_decimal(s[end])) {
        value = value * 10 + text::decimal_value(s[end]);
        ++end;
        // A run that is too long is refused, not cut: with a limit of 2, "123" gives nothing
        // instead of 12. Stopping here also keeps the value from overflowing on a long string of
        // digits.
        if (end - at > max_len) {
            return std::nullopt;
        }
    }
    if (end == at) {
        return std::nullopt;
    }
    return std::pair { value, end - at };
}

/// "20" and two digits at `at`, followed by a word boundary: the year.
std::optional<int> year_at(const std::u32string& s, std::size_t at)
{
    // The length test comes first so the four reads stay inside the text. Only the end is checked
    // for a boundary; a caller that needs the year to start a word must test that itself.
    if (at + 4 > s.size() || s[at] != U'2' || s[at + 1] != U'0' || !text::is_decimal(s[at + 2])
        || !text::is_decimal(s[at + 3]) || !boundary(s, at + 4)) {
        return std::nullopt;
    }
    return 2000 + text::decimal_value(s[at + 2]) * 10 + text::decimal_value(s[at + 3]);
}

std::optional<DateTime> real_date(int year, int month, int day)
{
    const std::chrono::year_month_day ymd { std::chrono::year { year },
        std::chrono::month { static_cast<unsigned>(month) },
        std::chrono::day { static_cast<unsigned>(day) } };
    // The matchers accept one or two digits of any value, so this is where 31/02 or month 13 is
    // dropped before a time is built from it.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return make_datetime(year, month, day);
}

/// "YYYY-M-D" at `at`: the date's fields and the end of the match.
std::optional<std::pair<std::array<int, 3>, std::size_t>> year_first_at(const std::u32string& s, std::size_t at)
{
    if (!boundary(s, at)) {
        return std::nullopt;
    }
    if (at + 4 >= s.size() || s[at] != U'2' || s[at + 1] != U'0' || !text::is_decimal(s[at + 2])
        || !text::is_decimal(s[at + 3]) || s[at + 4] != U'-') {
        return std::nullopt;
    }
    const int year = 2000 + text::decimal_value(s[at + 2]) * 10 + text::decimal_value(s[at + 3]);
    std::size_t pos = at + 5;
    const auto month = digit_run(s, pos, 2);
    if (!month) {
        return std::nullopt;
    }
    pos += month->second;
    if (pos >= s.size() || s[pos] != U'-') {
        return std::nullopt;
    }
    ++pos;
    const auto day = digit_run(s, pos, 2);
    if (!day) {
        return std::nullopt;
    }
    pos += day->second;
    // digit_run has already taken all the digits, so this refuses a letter or underscore stuck to
    // the day, as in "2025-03-01x".
    if (!boundary(s, pos)) {
        return std::nullopt;
    }
    return std::pair { std::array { year, month->first, day->first }, pos };
}

/// "D/M/YYYY" (each separator a slash or a hyphen) at `at`.
std::optional<std::pair<std::array<int, 3>, std::size_t>> day_first_at(const std::u32string& s, std::size_t at)
{
    if (!boundary(s, at)) {
        return std::nullopt;
    }
    std::size_t pos = at;
    std::array<int, 2> parts {};
    for (int& part : parts) {
        const auto run = digit_run(s, pos, 2);
        if (!run) {
            return std::nullopt;
        }
        pos += run->second;
        if (pos >= s.size() || (s[pos] != U'/' && s[pos] != U'-')) {
            return std::nullopt;
        }
        ++pos;
        part = run->first;
    }
    const auto year = year_at(s, pos);
    if (!year) {
        return std::nullopt;
    }
    // The fields are reordered to year, month, day, as in year_first_at: "05/03/2025" gives 2025,
    // 3, 5, that is 5 March.
    return std::pair { std::array { *year, parts[1], parts[0] }, pos + 4 };
}

/// Every non-overlapping match of `match_at`, left to right.
template <typename MatchAt>
void for_each_match(
    const std::u32string& s, MatchAt match_at, const std::function<void(const std::array<int, 3>&)>& use)
{
    std::size_t at = 0;
    while (at < s.size()) {
        if (const auto found = match_at(s, at)) {
            use(found->first);
            // Resuming at the end of the match keeps matches from overlapping. The matcher must
            // return an end beyond its start or the loop would not advance.
            at = found->second;
        } else {
            ++at;
        }
    }
}

// Keeps text order and repeats: "01/03/2025 vs 05/03/2025" gives 2025 twice, which
// comparison_periods uses to tell two days of one year from two years.
std::vector<int> years_of(const std::u32string& s)
{
    std::vector<int> years;
    std::size_t at = 0;
    while (at < s.size()) {
        if (boundary(s, at)) {
            if (const auto year = year_at(s, at)) {
                years.push_back(*year);
                at += 4;
                continue;
            }
        }
        ++at;
    }
    return years;
}

std::string day_label(DateTime value)
{
    return format_time(value, "%d/%m/%Y");
}

// Both ends are shown as included days, so callers holding an exclusive end must take a day off
// first.
std::string range_label(DateTime first, DateTime last)
{
    return day_label(first) + std::string(RANGE_SEPARATOR) + day_label(last);
}

PeriodWindow day_period(DateTime value)
{
    const DateTime start = midnight(value);
    return { PeriodKind::Day, start, start + days(1), day_label(start) };
}

PeriodWindow year_period(int year)
{
    return { PeriodKind::Year, make_datetime(year, 1, 1), make_datetime(year + 1, 1, 1), std::to_string(year) };
}

int year_of(DateTime value)
{
    return fields(value).year;
}

} // namespace

// The switch has no default, so a compiler can warn when a new kind is left out; Custom and any
// unlisted value leave the switch and give "CUSTOM".
std::string_view kind_text(PeriodKind kind) noexcept
{
    switch (kind) {
    case PeriodKind::Day:
        return "DAY";
    case PeriodKind::Week:
        return "WEEK";
    case PeriodKind::Month:
        return "MONTH";
    case PeriodKind::Year:
        return "YEAR";
    case PeriodKind::Custom:
        break;
    }
    return "CUSTOM";
}

// Counts calendar days between the midnights of both ends, and returns at least 1, so an empty or
// reversed window still gives a usable divisor.
int PeriodWindow::days() const noexcept
{
    const auto span = std::chrono::floor<std::chrono::days>(midnight(end_exclusive) - midnight(start)).count();
    return span < 1 ? 1 : static_cast<int>(span);
}

// Each value mixed in here must also count in the equality of PeriodWindow; otherwise two equal
// windows could get different hashes and be missed in a lookup.
std::size_t PeriodWindowHash::operator()(const PeriodWindow& window) const noexcept
{
    std::size_t hash = std::hash<std::string> {}(window.label);
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(static_cast<std::size_t>(window.kind));
    mix(std::hash<std::int64_t> {}(window.start.time_since_epoch().count()));
    mix(std::hash<std::int64_t> {}(window.end_exclusive.time_since_epoch().count()));
    return hash;
}

// The word tables hold text in the form this returns, such as "ano" and "fevrier", so new entries
// must be written in lower case without accents to match.
std::string plain(std::string_view text)
{
    // Typed text may hold broken bytes; they fold to U+FFFD instead of failing the question.
    return text::strip_accents(text::casefold(text::utf8_replace_invalid(text)));
}

// The month must be 1 to 12, as it also indexes the name table. December ends on 1 January of the
// next year: 2024 and 12 give a window up to 2025-01-01.
PeriodWindow month_period(int year, int month)
{
    const DateTime start = make_datetime(year, month, 1);
    const DateTime end = month == 12 ? make_datetime(year + 1, 1, 1) : make_datetime(year, month + 1, 1);
    return { PeriodKind::Month,
        start,
        end,
        std::string(ENGLISH_MONTHS[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(year) };
}

// Year-first dates come before day-first ones wherever they stand: "05/03/2025 2025-01-10" gives
// 10 January, then 5 March.
std::vector<DateTime> parse_dates(std::string_view folded)
{
    const std::u32string s = text::to_utf32(text::utf8_replace_invalid(folded));
    std::vector<DateTime> dates;
    for_each_match(s, year_first_at, [&dates](const std::array<int, 3>& f) {
        if (const auto date = real_date(f[0], f[1], f[2])) {
            dates.push_back(*date);
        }
    });
    for_each_match(s, day_first_at, [&dates](const std::array<int, 3>& f) {
        const auto date = real_date(f[0], f[1], f[2]);
        // A day already found is not added again, so "2025-03-05 (05/03/2025)" stays one date and
        // resolves to a single day instead of a range.
        if (date && std::find(dates.begin(), dates.end(), *date) == dates.end()) {
            dates.push_back(*date);
        }
    });
    return dates;
}

std::vector<std::pair<int, int>> named_months(std::string_view folded, int fallback_year)
{
    const std::u32string s = text::to_utf32(text::utf8_replace_invalid(folded));
    std::vector<std::tuple<std::size_t, int, int>> found;
    for (const auto& [name, month] : MONTHS) {
        std::size_t at = 0;
        while (at < s.size()) {
            if (!boundary(s, at) || s.compare(at, name.size(), name) != 0) {
                ++at;
                continue;
            }
            std::size_t end = at + name.size();
            std::size_t after_space = end;
            while (after_space < s.size() && text::is_space(s[after_space])) {
                ++after_space;
            }
            if (after_space > end) {
                // A year counts when only whitespace separates it from the name: "marzo 2024"
                // gives March 2024, while "marzo" alone takes the fallback year.
                if (const auto year = year_at(s, after_space)) {
                    found.emplace_back(at, *year, month);
                    at = after_space + 4;
                    continue;
                }
            }
            // Without this check "mayo" would also match the entry "may", and any longer word that
            // begins with a month name would count as that month.
            if (!boundary(s, end)) {
                ++at;
                continue;
            }
            found.emplace_back(at, fallback_year, month);
            at = end;
        }
    }
    // The search ran in table order, so sorting by position restores the order of the text: "junio
    // vs marzo" must give June first, since callers take the first entries.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<int, int>> months;
    for (const auto& [position, year, month] : found) {
        const std::pair pair { year, month };
        if (std::find(months.begin(), months.end(), pair) == months.end()) {
            months.push_back(pair);
        }
    }
    return months;
}

// The first clue that matches wins, so the order of these branches is the rule: a written date
// beats a month name, which beats the relative words.
PeriodWindow resolve_period(std::string_view query, DateTime now)
{
    const std::string folded = plain(query);
    const DateTime today = midnight(now);

    const auto dates = parse_dates(folded);
    if (dates.size() >= 2) {
        // The dates may be typed in either order, and the later one is included: 05/03/2025 and
        // 01/03/2025 give 1 March up to, but not including, 6 March. The two names are references
        // into the dates vector, which must stay alive and unchanged here.
        const auto [first, last] = std::minmax(dates[0], dates[1]);
        return { PeriodKind::Custom, first, last + days(1), range_label(first, last) };
    }
    if (dates.size() == 1) {
        return day_period(dates[0]);
    }
    const auto months = named_months(folded, year_of(today));
    if (!months.empty()) {
        return month_period(months[0].first, months[0].second);
    }
    const bool previous = contains_any(folded, PREVIOUS_MARKERS);
    if (contains_any(folded, YESTERDAY_TOKENS)) {
        return day_period(today - days(1));
    }
    if (contains_any(folded, WEEK_TOKENS)) {
        DateTime start = week_window(today).start;
        if (previous) {
            start -= days(7);
        }
        return { PeriodKind::Week,
            start,
            start + days(7),
            format_time(start, "%d/%m") + std::string(RANGE_SEPARATOR) + day_label(start + days(6)) };
    }
    if (contains_any(folded, MONTH_TOKENS)) {
        // The step back starts from the first of the month, so a day missing from the shorter
        // month plays no part: on 31 March it goes from 1 March to 1 February.
        const auto f = fields(previous ? add_months(month_window(today).start, -1) : today);
        return month_period(f.year, f.month);
    }
    if (contains_any(folded, YEAR_TOKENS)) {
        const auto years = years_of(text::to_utf32(text::utf8_replace_invalid(folded)));
        // A year written out beats the relative wording; "last year" without a number takes the
        // current year minus one.
        if (!years.empty()) {
            return year_period(years.front());
        }
        return year_period(year_of(today) - (previous ? 1 : 0));
    }
    return day_period(today);
}

PeriodWindow resolve_period(std::string_view query)
{
    return resolve_period(query, local_now());
}

// Months and years step by the calendar because their lengths differ: shifting March 2025 back by
// its 31 days would start on 29 January instead of 1 February. Other kinds move back by their own
// length and end where the given period starts, so 1 to 5 March 2025 gives 24 to 28 February.
PeriodWindow previous_period(const PeriodWindow& period)
{
    if (period.kind == PeriodKind::Month) {
        const auto f = fields(midnight(period.start) - days(1));
        return month_period(f.year, f.month);
    }
    if (period.kind == PeriodKind::Year) {
        return year_period(year_of(period.start) - 1);
    }
    const auto span = period.end_exclusive - period.start;
    const DateTime start = period.start - span;
    return { period.kind, start, period.start, range_label(start, period.start - days(1)) };
}

// The pair keeps the order of the text when two months, years or days are named. In the fallback
// the resolved period comes first and the earlier one second.
std::pair<PeriodWindow, PeriodWindow> comparison_periods(std::string_view query, DateTime now)
{
    const std::string folded = plain(query);
    const auto months = named_months(folded, year_of(now));
    if (months.size() >= 2) {
        return { month_period(months[0].first, months[0].second), month_period(months[1].first, months[1].second) };
    }
    const auto years = years_of(text::to_utf32(text::utf8_replace_invalid(folded)));
    if (years.size() >= 2 && contains_any(folded, YEAR_PAIR_TOKENS)) {
        // Two dates of one year ("01/03/2025 vs 05/03/2025") ask about those days, not the year twice.
        const auto dates = parse_dates(folded);
        if (years[0] == years[1] && dates.size() >= 2) {
            return { day_period(dates[0]), day_period(dates[1]) };
        }
        return { year_period(years[0]), year_period(years[1]) };
    }
    // "hoy vs ayer", "yesterday vs today": both days are named, so they are compared in the order named.
    const std::size_t today_at = first_word_at(folded, TODAY_TOKENS);
    const std::size_t yesterday_at = first_word_at(folded, YESTERDAY_TOKENS);
    if (today_at != std::string_view::npos && yesterday_at != std::string_view::npos) {
        const DateTime today = midnight(now);
        PeriodWindow named_today = day_period(today);
        PeriodWindow named_yesterday = day_period(today - days(1));
        if (today_at < yesterday_at) {
            return { std::move(named_today), std::move(named_yesterday) };
        }
        return { std::move(named_yesterday), std::move(named_today) };
    }
    PeriodWindow current = [&] {
        // In "este mes vs mes anterior" the word "anterior" describes the second period. Left in,
        // it would make resolve_period return last month as the current one; cut out, the text
        // resolves to this month and previous_period supplies the other. With only a previous
        // marker the text stays whole, so last month is compared with the month before it.
        if (contains_any(folded, CURRENT_MARKERS) && contains_any(folded, PREVIOUS_MARKERS)) {
            std::string current_text = folded;
            for (const std::string_view marker : PREVIOUS_MARKERS) {
                current_text = text::replace_all(current_text, marker, "");
            }
            return resolve_period(current_text, now);
        }
        return resolve_period(query, now);
    }();
    // Must be computed before the return moves the current window away.
    PeriodWindow before = previous_period(current);
    return { std::move(current), std::move(before) };
}

// One clock reading serves both windows, so midnight passing during the call cannot date them from
// different days.
std::pair<PeriodWindow, PeriodWindow> comparison_periods(std::string_view query)
{
    return comparison_periods(query, local_now());
}

bool wants_comparison(std::string_view query)
{
    return contains_any(plain(query), COMPARISON_TOKENS);
}

} // namespace qor::assistant
