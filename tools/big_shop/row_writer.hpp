// One prepared INSERT per record class, made from its descriptor and the columns the file really has: the
// columns in the descriptor's order plus the legacy names the file keeps, the insert defaults applied as
// the session applies them, the protected field in its stored form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/persistence/schema.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "shop_context.hpp"

namespace qor::big_shop::detail {

template <class T> class RowWriter
{
public:
    explicit RowWriter(ShopContext& shop)
        : m_shop(shop)
        , m_table(T::table())
    {
        const auto& present = shop.connection.column_names(m_table.name);
        std::string names;
        std::string marks;
        const auto add = [&](std::size_t column, const std::string& name) {
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
            marks += marks.empty() ? "?" : ", ?";
            m_sources.push_back(column);
        };
        for (std::size_t i = 0; i < m_table.columns.size(); ++i) {
            const auto& c = m_table.columns[i];
            if (present.count(text::ascii_lower(c.column)) != 0) {
                add(i, c.column);
            }
            if (!c.legacy_column.empty() && present.count(text::ascii_lower(c.legacy_column)) != 0) {
                add(i, c.legacy_column);
            }
        }
        if (m_sources.empty()) {
            throw RuntimeError("La tabla " + m_table.name + " no existe en el archivo");
        }
        m_statement =
            &shop.connection.cached("INSERT INTO \"" + m_table.name + "\" (" + names + ") VALUES (" + marks + ")");
    }

    void write(const T& record)
    {
        persistence::Statement& statement = *m_statement;
        try {
            bind_all(record, statement);
        } catch (...) {
            statement.reset();
            throw;
        }
        statement.run();
    }

private:
    void bind_all(const T& record, persistence::Statement& statement)
    {
        int position = 0;
        for (const std::size_t source : m_sources) {
            const auto& c = m_table.columns[source];
            persistence::Value value = c.get(&record);
            if (persistence::is_null(value)) {
                if (c.insert_default.kind == persistence::Default::Kind::Constant) {
                    value = c.insert_default.constant;
                } else if (c.insert_default.kind == persistence::Default::Kind::UtcNow) {
                    // The shop's times are all given: a clock reading here would break the runs' equality.
                    throw RuntimeError("Falta " + m_table.name + "." + c.column);
                }
            } else if (c.protected_at_rest && m_shop.format == FileFormat::Current) {
                if (const auto* clear = std::get_if<std::string>(&value); clear != nullptr && !clear->empty()) {
                    value = m_shop.protect_lock(*clear);
                }
            }
            statement.bind(++position, value);
        }
    }

    ShopContext& m_shop;
    const persistence::TableInfo& m_table;
    std::vector<std::size_t> m_sources;
    persistence::Statement* m_statement = nullptr;
};

} // namespace qor::big_shop::detail
