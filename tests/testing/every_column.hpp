#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/persistence/schema.hpp"

/// A shop in which every column of every synchronised table holds a value of its own: neither null nor
/// its default, and different from every other column's. The columns come from the table descriptors, so
/// a column added to a record class is filled (and compared by the tests built on this) without a word
/// here; only columns whose values must keep a rule (links, limits, derived keys) are named below.
namespace qor::testing {

/// The shop tables the phone synchronises, referenced tables first: the ten record kinds and the five
/// tables of their children.
[[nodiscard]] const std::vector<const persistence::TableInfo*>& synchronised_tables();

/// Ids of the rows of each table of the filled shop, by table name, in the order they were made.
struct EveryColumnShop
{
    std::map<std::string, std::vector<std::string>> ids;

    [[nodiscard]] const std::string& id(const persistence::TableInfo& table, std::size_t row = 0) const
    {
        return ids.at(table.name).at(row);
    }
};

/// Rows of every synchronised table, committed in one session: two records of each kind (so that a link can
/// be edited to another), the first repair with the four pictures it may carry (its main picture is the first
/// of them), the first inspection with a capture from each of its eight angles and two damage markers, the
/// first sale with two lines and the first cash closure with two movements; each second record has one child
/// of each list. Every picture is a file of its own bytes under `pictures`. Dates are whole seconds, the
/// precision the portable and wire forms keep. The record flags are false: a record marked deleted leaves a
/// backup's restore and a phone's push as a deletion, which other tests cover.
[[nodiscard]] EveryColumnShop fill_every_column(persistence::Database& database, const std::filesystem::path& pictures);

/// An edit of one column alone: the row it is made on and the value it writes.
struct ColumnEdit
{
    std::string id;
    persistence::Value value;
};

/// The edit of `column` of `table` in the filled shop: a value different from the one the fill wrote,
/// neither null nor the default, and within the column's rules (a link names another filled row, a photo
/// moves to a free position, a child moves to a parent with room for it).
[[nodiscard]] ColumnEdit edit_of(
    const EveryColumnShop& shop, const persistence::TableInfo& table, const persistence::ColumnInfo& column);

/// The columns a class keeps equal to a function of another (the customer search keys): an edit never
/// assigns them on their own.
[[nodiscard]] bool derived_column(const persistence::TableInfo& table, const persistence::ColumnInfo& column);

/// The bytes of a file (empty when there is none).
[[nodiscard]] std::string file_bytes(const std::filesystem::path& path);

} // namespace qor::testing
