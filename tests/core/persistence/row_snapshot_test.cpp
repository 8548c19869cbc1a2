/*
 * Puts rows of column values into `RowSnapshot` objects, directly or through a
 * `RowSnapshotBuilder`, and compares what comes back with what went in. One list of edge values
 * feeds both the round-trip test and the test that holds `matches` against a column's own
 * `equals`. The builder is driven in one order: `start` with the column count, one add per column,
 * then `finish` or `finish_alone`. The rows are built in memory, so no database is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/row_snapshot.hpp"
#include "core/support/time.hpp"

namespace qor::persistence::testing {
namespace {

using namespace std::string_literals;

// Same kind and same bits: -0.0 is not 0.0 here, and a NaN equals itself.
bool identical(const Value& a, const Value& b)
{
    // Checked first because `std::get<double>(b)` below throws when `b` holds another kind. An
    // integer 0 against 0.0 stops here as different.
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        // `==` alone misjudges two cases: -0.0 == 0.0 is true, so the sign bits are compared as
        // well, and NaN == NaN is false, so two NaNs of the same sign are accepted separately.
        return std::signbit(*x) == std::signbit(y) && (*x == y || (std::isnan(*x) && std::isnan(y)));
    }
    return a == b;
}

const std::vector<Value>& awkward_values()
{
    // Static, so the returned reference stays valid between calls. The `s` suffix matters for
    // "a\0b": the literal keeps its three characters, while a plain C string would end at the zero
    // and store only "a".
    static const std::vector<Value> values = {
        Value(),
        std::int64_t { 0 },
        std::int64_t { -1 },
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        0.1,
        -0.0,
        0.0,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
        ""s,
        "a"s,
        std::string(15, 'q'),
        std::string(16, 'q'),
        std::string(17, 'q'),
        std::string(300, 'x') + "y",
        "a\0b"s,
        "Peña, ñandú 12 €"s,
        "12"s,
    };
    return values;
}

TEST(RowSnapshotTest, GivesBackEveryValueExactly)
{
    struct Case
    {
        const char* name;
        std::vector<Value> row;
    };
    // Reversing the list gives each value other neighbours and another offset, so a mistake that
    // depends on what precedes a value can show.
    std::vector<Value> reversed(awkward_values().rbegin(), awkward_values().rend());
    std::vector<Value> texts_only;
    for (const auto& v : awkward_values()) {
        if (std::holds_alternative<std::string>(v)) {
            texts_only.push_back(v);
        }
    }
    const std::vector<Case> cases = {
        { "every kind in one row", awkward_values() },
        { "the same, last first", reversed },
        { "texts only", texts_only },
        { "one null", { Value() } },
        { "one empty text", { ""s } },
        { "no column", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowSnapshot snapshot(c.row);
        ASSERT_EQ(snapshot.size(), c.row.size());
        EXPECT_EQ(snapshot.empty(), c.row.empty());
        const std::vector<Value> back = snapshot.values();
        ASSERT_EQ(back.size(), c.row.size());
        for (std::size_t i = 0; i < c.row.size(); ++i) {
            EXPECT_TRUE(identical(snapshot.value(i), c.row[i])) << i;
            EXPECT_TRUE(identical(back[i], c.row[i])) << i;
        }
        // Replacing one column leaves every other as it was, whatever the new value's size.
        for (std::size_t i = 0; i < c.row.size(); ++i) {
            // The replacements are a 40-character text, a null and a number, so the new value may
            // need more or less room than the old one and the values after it may have to shift.
            for (const Value& replacement : { Value(std::string(40, 'z')), Value(), Value(std::int64_t { 7 }) }) {
                RowSnapshot changed(c.row);
                changed.set(i, replacement);
                for (std::size_t j = 0; j < c.row.size(); ++j) {
                    EXPECT_TRUE(identical(changed.value(j), j == i ? replacement : c.row[j])) << i << " " << j;
                }
            }
        }
        // A row made from another one, every column taken over but one.
        RowSnapshotBuilder builder;
        for (std::size_t i = 0; i < c.row.size(); ++i) {
            // `start` is called again for each row, with the number of columns about to be added.
            // One builder makes all the rows of a case, and the text put in column i sits among
            // columns copied from `snapshot`.
            builder.start(c.row.size());
            for (std::size_t j = 0; j < c.row.size(); ++j) {
                if (j == i) {
                    builder.add(Value(std::string(40, 'z')));
                } else {
                    builder.add_from(snapshot, j);
                }
            }
            const RowSnapshot made = builder.finish_alone();
            ASSERT_EQ(made.size(), c.row.size());
            for (std::size_t j = 0; j < c.row.size(); ++j) {
                EXPECT_TRUE(identical(made.value(j), j == i ? Value(std::string(40, 'z')) : c.row[j])) << i << " " << j;
            }
        }
    }
}

TEST(RowSnapshotTest, TextAddedFromABufferIsTheSameAsTextAddedAsAValue)
{
    RowSnapshotBuilder builder;
    for (int round = 0; round < 2; ++round) {
        // The builder is reused: what one row left behind never shows in the next.
        builder.start(3);
        // Round 0 stores 200 characters and round 1 only one. If the buffer or the lengths of the
        // first row leaked into the second, column 0 would read back longer than "b".
        builder.add_text(round == 0 ? std::string(200, 'a') : "b"s);
        builder.add(Value(std::int64_t { round }));
        builder.add_text("");
        const RowSnapshot snapshot = builder.finish();
        ASSERT_EQ(snapshot.size(), 3U);
        EXPECT_EQ(snapshot.value(0), Value(round == 0 ? std::string(200, 'a') : "b"s));
        EXPECT_EQ(snapshot.value(1), Value(std::int64_t { round }));
        EXPECT_EQ(snapshot.value(2), Value(""s));
    }
}

TEST(RowSnapshotTest, RowsCutFromSharedChunksOutliveTheBuilderAndEachOther)
{
    // Enough rows to fill many chunks, one larger than a chunk, and rows let go of in an order unlike the
    // one they were made in: each row keeps its values until it goes, whatever went before it.
    auto text_of = [](std::size_t i) {
        // Multiples of 97 give 70000 characters, other rows 0 to 40. Row 41 has an empty text
        // because 41 % 41 is 0, and row 194 is 2 * 97, so it has 70000 times 'm' (194 % 26 is 12).
        return std::string(i % 97 == 0 ? 70000 : i % 41, static_cast<char>('a' + i % 26));
    };
    std::vector<RowSnapshot> rows;
    {
        // The inner block destroys the builder before any row is read, so the rows must hold on to
        // their storage themselves.
        RowSnapshotBuilder builder;
        for (std::size_t i = 0; i < 20000; ++i) {
            builder.start(2);
            builder.add_text(text_of(i));
            builder.add(Value(static_cast<std::int64_t>(i)));
            rows.push_back(builder.finish());
        }
    }
    // Moving row 5 out and back must leave it whole. Its index is odd, so the loop below still
    // expects "fffff" and 5 there.
    RowSnapshot moved = std::move(rows[5]);
    rows[5] = std::move(moved);
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        rows[i].clear();
    }
    // This snapshot is made straight from values, not by the builder, and takes the place of a
    // builder row. Its integer is 7 as well, so only the text check below needs an exception for i
    // == 7.
    rows[7] = RowSnapshot(std::vector<Value> { Value("again"s), Value(std::int64_t { 7 }) });
    for (std::size_t i = 1; i < rows.size(); i += 2) {
        ASSERT_EQ(rows[i].size(), 2U) << i;
        EXPECT_EQ(rows[i].value(0), Value(i == 7 ? "again"s : text_of(i))) << i;
        EXPECT_EQ(rows[i].value(1), Value(static_cast<std::int64_t>(i))) << i;
    }
    EXPECT_TRUE(rows[0].empty());
}

TEST(RowSnapshotTest, MatchesAnswersWhatTheColumnsOwnComparisonAnswers)
{
    // Every column of a product against every awkward value in its snapshot, for a record holding nulls
    // and one holding values: a kept value either matches the field or not, exactly as `equals` says.
    const TableInfo& table = ProductoDB::table();
    ProductoDB empty;
    ProductoDB full;
    full.id = "12";
    full.nombre = "a";
    full.codigoBarras = "";
    full.category = std::string(17, 'q');
    full.description = std::string(300, 'x') + "y";
    full.precioVenta = 0.1;
    full.precioCompra = -0.0;
    full.cantidad = 0;
    full.min_stock = -1;
    full.isDeleted = false;
    full.createdAt = *parse_stored("2025-11-03 09:15:00.250000");
    for (const ProductoDB* record : { &empty, &full }) {
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const ColumnInfo& column = table.columns[i];
            std::vector<Value> candidates = awkward_values();
            // The shared list has no date-time text, so the field's own snapshot is added. Every
            // column then meets a value taken from the record itself besides the foreign ones.
            candidates.push_back(column.snapshot(record));
            for (const Value& kept : candidates) {
                // Only column i is filled and the rest stay null, so reading from a wrong index
                // would compare the field with a null.
                std::vector<Value> row(table.columns.size());
                row[i] = kept;
                const RowSnapshot snapshot(row);
                EXPECT_EQ(snapshot.matches(column, record, i), column.equals(record, kept))
                    << column.attribute << " " << value_text(kept);
            }
            // The field's own snapshot value always matches it.
            std::vector<Value> own(table.columns.size());
            own[i] = column.snapshot(record);
            EXPECT_TRUE(RowSnapshot(own).matches(column, record, i)) << column.attribute;
        }
    }
}

} // namespace
} // namespace qor::persistence::testing
