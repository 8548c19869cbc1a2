/*
 * Checks how a free-text question in Spanish, English, French or Portuguese becomes a date window.
 * The tests follow the path of a question: folding the text, reading digit dates and month names,
 * choosing one window, then stepping back to an earlier window or pairing two for a comparison.
 * The larger tests are tables whose input doubles as the failure message. The clock is passed in
 * as an argument, so results don't depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/assistant/periods.hpp"
#include "core/support/errors.hpp"

namespace qor::assistant {
namespace {

DateTime d(int year, int month, int day)
{
    return make_datetime(year, month, day);
}

// Wednesday 05/03/2025 in the afternoon: the time of day must never shift a window.
const DateTime NOW = make_datetime(2025, 3, 5, 15, 20);

// The end is the first instant after the window: 5 March 2025 runs from d(2025, 3, 5) to d(2025,
// 3, 6). A label that shows a range names the last day inside instead.
struct Expected
{
    PeriodKind kind;
    DateTime start;
    DateTime end_exclusive;
    std::string label;
};

// Kinds and dates are compared as text so that a failure prints readable values, and EXPECT lets
// one wrong field leave the others checked.
void expect_window(const PeriodWindow& actual, const Expected& expected, const std::string& context)
{
    EXPECT_EQ(kind_text(actual.kind), kind_text(expected.kind)) << context;
    EXPECT_EQ(format_stored(actual.start), format_stored(expected.start)) << context;
    EXPECT_EQ(format_stored(actual.end_exclusive), format_stored(expected.end_exclusive)) << context;
    EXPECT_EQ(actual.label, expected.label) << context;
}

TEST(PeriodFolding, FoldsCaseBeforeDroppingNonSpacingMarks)
{
    // For İ, case folding gives an i plus a combining dot, which the second step then removes. ø
    // and æ stay because they have no separate mark to drop. Spaces and punctuation pass through,
    // and a byte that isn't valid UTF-8 becomes the replacement character instead of causing a
    // failure.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "", "" },
        { "\u0301\u0308", "" },
        { "  01/03-2025 _x ", "  01/03-2025 _x " },
        { "Comparación", "comparacion" },
        { "Diciembre", "diciembre" },
        { "AÑO", "ano" },
        { "Août", "aout" },
        { "FÉVRIER", "fevrier" },
        { "Comparação de MESES", "comparacao de meses" },
        { "Straße", "strasse" },
        { "\u0130", "i" },
        { "Øre Æble", "øre æble" },
        { "bad \xff byte", "bad \uFFFD byte" },
    };
    for (const auto& [input, folded] : cases) {
        EXPECT_EQ(plain(input), folded) << input;
    }
}

TEST(PeriodWindowRecord, DaysNeverBelowOneAndEqualityCoversEveryField)
{
    // days() is the distance between the bounds with a floor of one. The week from 3 to 10 March
    // gives 7, while the empty and the backwards window both give 1, so a caller can divide by the
    // result.
    const PeriodWindow one { PeriodKind::Day, d(2025, 3, 5), d(2025, 3, 6), "05/03/2025" };
    const PeriodWindow empty { PeriodKind::Custom, d(2025, 3, 5), d(2025, 3, 5), "x" };
    const PeriodWindow backwards { PeriodKind::Custom, d(2025, 3, 5), d(2025, 3, 1), "x" };
    const PeriodWindow week { PeriodKind::Week, d(2025, 3, 3), d(2025, 3, 10), "03/03 – 09/03/2025" };
    EXPECT_EQ(one.days(), 1);
    EXPECT_EQ(empty.days(), 1);
    EXPECT_EQ(backwards.days(), 1);
    EXPECT_EQ(week.days(), 7);

    PeriodWindow relabelled = one;
    relabelled.label = "other";
    EXPECT_NE(relabelled, one);
    PeriodWindow rekinded = one;
    rekinded.kind = PeriodKind::Custom;
    EXPECT_NE(rekinded, one);
    const PeriodWindow copy = one;
    EXPECT_EQ(copy, one);
    // Equal windows must hash alike, or an unordered container could hold the same window twice.
    EXPECT_EQ(PeriodWindowHash {}(copy), PeriodWindowHash {}(one));
}

TEST(MonthPeriod, CoversTheCalendarMonthWithAnEnglishLabel)
{
    // December's end carries into 1 January of the next year.
    const auto december = month_period(2025, 12);
    expect_window(december, { PeriodKind::Month, d(2025, 12, 1), d(2026, 1, 1), "December 2025" }, "2025-12");
    EXPECT_EQ(december.days(), 31);
    EXPECT_EQ(month_period(2026, 3).label, "March 2026");
    EXPECT_EQ(month_period(2028, 2).days(), 29);
    EXPECT_EQ(month_period(2026, 2).days(), 28);
    // Months 0 and 13 are rejected, not carried into a neighbouring year.
    EXPECT_THROW((void)month_period(2026, 13), ValueError);
    EXPECT_THROW((void)month_period(2026, 0), ValueError);
}

TEST(DigitDates, ReadsYearFirstThenDayFirstForms)
{
    // Year-first dates take hyphens alone, while day-first ones accept slashes and hyphens, even
    // mixed. 03/15/2026 yields nothing because there is no month 15 and the fields aren't swapped
    // to fit. A date glued to another letter or digit is skipped, as is one the calendar lacks,
    // such as 31/04/2026.
    const std::vector<std::pair<std::string, std::vector<DateTime>>> cases {
        { "2026-3-5", { d(2026, 3, 5) } },
        { "05/03/2026", { d(2026, 3, 5) } },
        { "03/15/2026", {} },
        { "1/2-2026", { d(2026, 2, 1) } },
        { "2026/03/05", {} },
        { "05.03.2026", {} },
        { "05/03/26", {} },
        { "01/02/1999", {} },
        { "2026-03-05t10:30", {} },
        { "005/03/2026", {} },
        { "05/03/20261", {} },
        { "2026-02-30", {} },
        { "31/04/2026", {} },
        { "2028-02-29", { d(2028, 2, 29) } },
        { "2026-02-29", {} },
        { "del 10/03/2026 al 2026-03-01", { d(2026, 3, 1), d(2026, 3, 10) } },
        { "del 2026-03-10 al 2026-03-01", { d(2026, 3, 10), d(2026, 3, 1) } },
        { "2026-03-05 y 2026-03-05", { d(2026, 3, 5), d(2026, 3, 5) } },
        { "2026-03-05 y 05/03/2026", { d(2026, 3, 5) } },
        { "05/03/2026 y 5-3-2026", { d(2026, 3, 5) } },
        { "sin fechas", {} },
    };
    // Year-first matches lead whatever their place in the text, so in "del 10/03/2026 al
    // 2026-03-01" the second date comes out first. A day-first match is dropped if its day is
    // already listed, but two equal year-first matches are both kept.
    for (const auto& [text, dates] : cases) {
        EXPECT_EQ(parse_dates(text), dates) << text;
    }
}

TEST(NamedMonths, FindsWholeWordNamesInOrderOfMention)
{
    using Months = std::vector<std::pair<int, int>>;
    // A year counts only when nothing but whitespace separates it from the month, so "marzo de
    // 2025" falls back to the default 2026. Repeats collapse on the pair of year and month: "marzo
    // y marzo 2026" gives one entry, "marzo 2025 y marzo 2024" gives two.
    const std::vector<std::pair<std::string, Months>> cases {
        { "marzo", { { 2026, 3 } } },
        { "marzo 2025 y abril", { { 2025, 3 }, { 2026, 4 } } },
        { "abril y marzo", { { 2026, 4 }, { 2026, 3 } } },
        { "marzo y marzo 2026", { { 2026, 3 } } },
        { "marzo 2025 y marzo 2024", { { 2025, 3 }, { 2024, 3 } } },
        { "marzo de 2025", { { 2026, 3 } } },
        { "marzo 1999", { { 2026, 3 } } },
        { "marzo 20251", { { 2026, 3 } } },
        { "marzo\n 2025", { { 2025, 3 } } },
        { "setiembre", { { 2026, 9 } } },
        { "how much may i sell", { { 2026, 5 } } },
        { "pago de marco", { { 2026, 3 } } },
        { "ventes de mars", { { 2026, 3 } } },
        { "vendas de fevereiro e julho", { { 2026, 2 }, { 2026, 7 } } },
        { "aout 2024", { { 2024, 8 } } },
        { "Marzo", {} },
        { "mayor venta", {} },
        { "marzo2025", {} },
        { "dic mar", {} },
        { "ventas de hoy", {} },
    };
    for (const auto& [text, months] : cases) {
        // The text goes in unfolded, which is why Marzo with a capital finds nothing. Callers have
        // to fold it first.
        EXPECT_EQ(named_months(text, 2026), months) << text;
    }
}

struct ResolveCase
{
    DateTime now;
    std::vector<std::string> questions; // the same question in several languages
    Expected window;
};

TEST(ResolvePeriod, RecognisesTheSpanOfAQuestionInFourLanguages)
{
    // This day is a Wednesday, so this week, last week and last month all reach back into 2024.
    const DateTime new_year = make_datetime(2025, 1, 1, 9, 0);
    // The rows fix which clue wins when several meet. A month name beats pasado, so "marzo pasado"
    // asked in March 2025 is that same March, and a written year wins in "año pasado 2022".
    // Yesterday beats this week. A bare year needs a word for year beside it, so "ventas 2024"
    // falls back to today.
    const std::vector<ResolveCase> cases {
        { NOW,
            { "", "cuanto vendí", "how much did i sell", "combien ai-je vendu", "quanto vendi", "ventas 2024" },
            { PeriodKind::Day, d(2025, 3, 5), d(2025, 3, 6), "05/03/2025" } },
        { NOW,
            { "del 10/03/2025 al 01/03/2025",
                "from 2025-03-01 to 10/03/2025",
                "du 01/03/2025 au 10/03/2025 puis 20/03/2025",
                "de 10-03-2025 até 1/3/2025" },
            { PeriodKind::Custom, d(2025, 3, 1), d(2025, 3, 11), "01/03/2025 – 10/03/2025" } },
        { NOW,
            { "ventas del 2025-03-04", "sales on 04/03/2025", "ventes du 4/3/2025", "vendas de 2025-3-4" },
            { PeriodKind::Day, d(2025, 3, 4), d(2025, 3, 5), "04/03/2025" } },
        { NOW,
            { "ventas de diciembre", "sales in December", "ventes de décembre", "vendas de dezembro" },
            { PeriodKind::Month, d(2025, 12, 1), d(2026, 1, 1), "December 2025" } },
        { NOW,
            { "diciembre 2024", "december 2024 sales", "décembre 2024", "dezembro 2024" },
            { PeriodKind::Month, d(2024, 12, 1), d(2025, 1, 1), "December 2024" } },
        { NOW,
            { "marzo pasado", "last march", "mars dernier", "março passado" },
            { PeriodKind::Month, d(2025, 3, 1), d(2025, 4, 1), "March 2025" } },
        { NOW,
            { "ayer", "ayer y esta semana", "yesterday", "hier", "ontem" },
            { PeriodKind::Day, d(2025, 3, 4), d(2025, 3, 5), "04/03/2025" } },
        { NOW,
            { "esta semana", "ventas semanales", "this week", "cette semaine", "esta semana" },
            { PeriodKind::Week, d(2025, 3, 3), d(2025, 3, 10), "03/03 – 09/03/2025" } },
        { make_datetime(2025, 3, 10, 8, 0),
            { "esta semana", "this week" },
            { PeriodKind::Week, d(2025, 3, 10), d(2025, 3, 17), "10/03 – 16/03/2025" } },
        { make_datetime(2025, 3, 9, 23, 59),
            { "esta semana", "cette semaine" },
            { PeriodKind::Week, d(2025, 3, 3), d(2025, 3, 10), "03/03 – 09/03/2025" } },
        { new_year,
            { "esta semana", "this week", "cette semaine", "esta semana" },
            { PeriodKind::Week, d(2024, 12, 30), d(2025, 1, 6), "30/12 – 05/01/2025" } },
        { new_year,
            { "la semana pasada", "last week", "la semaine dernière", "semana passada" },
            { PeriodKind::Week, d(2024, 12, 23), d(2024, 12, 30), "23/12 – 29/12/2024" } },
        { new_year,
            { "el mes pasado", "last month", "le mois dernier", "mês passado" },
            { PeriodKind::Month, d(2024, 12, 1), d(2025, 1, 1), "December 2024" } },
        { NOW,
            { "este mes", "this month", "ce mois", "este mês" },
            { PeriodKind::Month, d(2025, 3, 1), d(2025, 4, 1), "March 2025" } },
        { NOW,
            { "el año pasado", "last year", "l'année dernière", "ano passado" },
            { PeriodKind::Year, d(2024, 1, 1), d(2025, 1, 1), "2024" } },
        { NOW,
            { "este año", "this year", "cette année", "este ano" },
            { PeriodKind::Year, d(2025, 1, 1), d(2026, 1, 1), "2025" } },
        { NOW,
            { "año 2022", "año pasado 2022", "year 2022", "année 2022", "ano 2022" },
            { PeriodKind::Year, d(2022, 1, 1), d(2023, 1, 1), "2022" } },
    };
    for (const auto& c : cases) {
        // Two dates are sorted and the later day is included: 10/03 to 01/03 starts on 1 March and
        // ends before 11 March. A third date is ignored. Weeks start on Monday, so Sunday 9 March
        // at 23:59 still belongs to the week of the 3rd.
        for (const auto& question : c.questions) {
            expect_window(resolve_period(question, c.now), c.window, question);
        }
    }
}

TEST(PreviousPeriod, StepsBackByTheWindowsKindAndLength)
{
    // Months and years step back by calendar unit, the other kinds by their own number of days. 1
    // to 10 March is 10 days, which gives 19 to 28 February. The new end is the old start, so the
    // windows touch without overlapping.
    const std::vector<std::pair<PeriodWindow, Expected>> cases {
        { month_period(2025, 1), { PeriodKind::Month, d(2024, 12, 1), d(2025, 1, 1), "December 2024" } },
        { month_period(2025, 3), { PeriodKind::Month, d(2025, 2, 1), d(2025, 3, 1), "February 2025" } },
        { resolve_period("año 2000", NOW), { PeriodKind::Year, d(1999, 1, 1), d(2000, 1, 1), "1999" } },
        { resolve_period("del 01/03/2025 al 10/03/2025", NOW),
            { PeriodKind::Custom, d(2025, 2, 19), d(2025, 3, 1), "19/02/2025 – 28/02/2025" } },
        { resolve_period("", NOW), { PeriodKind::Day, d(2025, 3, 4), d(2025, 3, 5), "04/03/2025 – 04/03/2025" } },
        { resolve_period("esta semana", NOW),
            { PeriodKind::Week, d(2025, 2, 24), d(2025, 3, 3), "24/02/2025 – 02/03/2025" } },
    };
    for (const auto& [period, before] : cases) {
        // Days, weeks and custom ranges are labelled here with two full dates, even for a single
        // day, unlike the shorter labels resolve_period gives to days and weeks.
        expect_window(previous_period(period), before, period.label);
    }
}

struct ComparisonCase
{
    std::vector<std::string> questions;
    Expected current;
    Expected other;
};

TEST(ComparisonPeriods, PairsThePeriodAskedAboutWithItsReference)
{
    const Expected january { PeriodKind::Month, d(2025, 1, 1), d(2025, 2, 1), "January 2025" };
    const Expected february { PeriodKind::Month, d(2025, 2, 1), d(2025, 3, 1), "February 2025" };
    const Expected march { PeriodKind::Month, d(2025, 3, 1), d(2025, 4, 1), "March 2025" };
    const Expected december { PeriodKind::Month, d(2024, 12, 1), d(2025, 1, 1), "December 2024" };
    const Expected y2023 { PeriodKind::Year, d(2023, 1, 1), d(2024, 1, 1), "2023" };
    const Expected y2024 { PeriodKind::Year, d(2024, 1, 1), d(2025, 1, 1), "2024" };
    const Expected y2025 { PeriodKind::Year, d(2025, 1, 1), d(2026, 1, 1), "2025" };
    const Expected today { PeriodKind::Day, d(2025, 3, 5), d(2025, 3, 6), "05/03/2025" };
    // This label comes from stepping back from today, while named_yesterday comes from a question
    // that names the day. The text thus shows which path produced the window.
    const Expected yesterday { PeriodKind::Day, d(2025, 3, 4), d(2025, 3, 5), "04/03/2025 – 04/03/2025" };
    const Expected named_yesterday { PeriodKind::Day, d(2025, 3, 4), d(2025, 3, 5), "04/03/2025" };
    const Expected last_week { PeriodKind::Week, d(2025, 2, 24), d(2025, 3, 3), "24/02 – 02/03/2025" };
    const Expected week_before { PeriodKind::Week, d(2025, 2, 17), d(2025, 2, 24), "17/02/2025 – 23/02/2025" };
    // Two different months, years or days are paired in the order named, and a third is left out.
    // Otherwise the resolved window is paired with the one before it: "compara marzo" gives March
    // and February, and "enero vs enero" counts as one month, so it gives January and December.
    const std::vector<ComparisonCase> cases {
        { { "compara enero con febrero",
              "compare january with february",
              "comparer janvier et février",
              "comparar janeiro com fevereiro" },
            january,
            february },
        { { "ventas 2024 vs 2025", "sales 2024 versus 2025", "ventes 2024 vs 2025", "vendas 2024 vs 2025" },
            y2024,
            y2025 },
        { { "ventas 2025 vs 2024",
              "compara 01/03/2025 vs 05/03/2024",
              "sales year 2025 and 2024",
              "année 2025 et 2024",
              "ano 2025 e 2024" },
            y2025,
            y2024 },
        { { "compara 2024 con 2023", "compare 2024 with 2023", "comparer 2024 avec 2023", "comparar 2024 com 2023" },
            today,
            yesterday },
        { { "este año vs el año pasado",
              "this year vs last year",
              "cette année vs l'année dernière",
              "este ano vs o ano passado" },
            y2025,
            y2024 },
        { { "compara marzo", "compare march", "comparer mars", "comparar março" }, march, february },
        { { "enero vs enero", "january vs january", "janvier vs janvier", "janeiro vs janeiro" }, january, december },
        { { "compara la semana pasada",
              "compare last week",
              "comparer la semaine dernière",
              "comparar semana passada" },
            last_week,
            week_before },
        { { "año 2023 vs 2024 vs 2025" }, y2023, y2024 },
        // Both days named: compared in the order named.
        { { "compara hoy vs ayer",
              "compare today vs yesterday",
              "compare hoje vs ontem",
              "compare aujourd'hui vs hier",
              "comparer aujourd’hui et hier",
              "compara hoy con ayer" },
            today,
            named_yesterday },
        { { "compara ayer vs hoy",
              "compare yesterday with today",
              "compare ontem com hoje",
              "comparer hier avec aujourd'hui" },
            named_yesterday,
            today },
        { { "este mes vs el mes pasado",
              "this month vs last month",
              "ce mois vs le mois dernier",
              "este mês vs o mês passado" },
            march,
            february },
    };
    // Bare years form a pair when vs or versus joins them or a word for year is present. "compara
    // 2024 con 2023" has neither, so it ends as today against yesterday.
    for (const auto& c : cases) {
        for (const auto& question : c.questions) {
            const auto [current, other] = comparison_periods(question, NOW);
            expect_window(current, c.current, question);
            expect_window(other, c.other, question);
        }
    }
}

TEST(ComparisonPeriods, TwoDatesOfOneYearCompareThoseDays)
{
    // Pairing the years read inside the dates would compare 2025 with itself.
    const std::vector<std::string> questions { "compara 01/03/2025 vs 05/03/2025",
        "compare 2025-03-01 vs 2025-03-05",
        "comparer 01/03/2025 vs 05/03/2025",
        "comparar 01/03/2025 vs 05/03/2025" };
    // Each side is a one-day window, not one range from the first date to the second as
    // resolve_period makes of two dates.
    for (const auto& question : questions) {
        const auto [current, other] = comparison_periods(question, NOW);
        expect_window(current, { PeriodKind::Day, d(2025, 3, 1), d(2025, 3, 2), "01/03/2025" }, question);
        expect_window(other, { PeriodKind::Day, d(2025, 3, 5), d(2025, 3, 6), "05/03/2025" }, question);
    }
    // The later day leads because the question names it first; dates aren't sorted here as they
    // are for a custom range.
    const auto [later, earlier] = comparison_periods("05/03/2025 vs 01/03/2025", NOW);
    EXPECT_EQ(later.label, "05/03/2025");
    EXPECT_EQ(earlier.label, "01/03/2025");
}

TEST(WantsComparison, LooksForComparisonWordsInTheFoldedQuestion)
{
    // vs counts only with text on both sides, so "vs 2025" and "2024 vs" are no comparison.
    // Callers pass the question as typed, with capitals and accents.
    const std::vector<std::pair<std::string, bool>> cases {
        { "comparar ventas", true },
        { "Comparação de meses", true },
        { "2024 VS 2025", true },
        { "compare this month", true },
        { "comparaison des ventes", true },
        { "diferencia con ayer", true },
        { "sales 2024 versus 2025", true },
        { "vs 2025", false },
        { "2024 vs", false },
        { "", false },
        { "ventas de hoy", false },
    };
    for (const auto& [question, expected] : cases) {
        EXPECT_EQ(wants_comparison(question), expected) << question;
    }
}

} // namespace
} // namespace qor::assistant
