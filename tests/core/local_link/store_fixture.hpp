/*
 * Gives tests a throwaway data folder with a ready database, and a way to read what one logger
 * received. LinkDataDir initialises the schema in its constructor, so sessions can be opened at
 * once. LogLines collects formatted records from attach() until detach() takes it off the logger
 * again.
 */
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/temp_dir.hpp"

namespace qor::local_link::testing {

/// A fresh data directory with an initialised database whose protected fields use the test protector.
struct LinkDataDir
{
    LinkDataDir()
        : protector(std::make_shared<platform::MemorySecretProtector>())
        , database(std::make_unique<persistence::Database>((data.path() / "qor_local.db").string(), protector))
    {
        std::ostringstream ignored;
        database->init_db(ignored);
    }

    /// Runs SQL on its own connection (set-up that the public API cannot reach, and raw checks).
    std::vector<std::vector<persistence::Value>> sql(
        const std::string& text, const std::vector<persistence::Value>& params = {})
    {
        persistence::Session session = database->SessionLocal();
        auto rows = session.execute(text, params);
        session.commit();
        return rows;
    }

    // The order of these three members matters: the database is opened inside the folder and given
    // the protector, so it is built last and closed first, before the folder goes.
    qor::testing::TempDataDir data;
    std::shared_ptr<platform::MemorySecretProtector> protector;
    std::unique_ptr<persistence::Database> database;
};

/// Keeps the messages that reach one logger while the object lives.
class LogLines final : public logging::Handler
{
public:
    static std::shared_ptr<LogLines> attach(std::string_view logger_name)
    {
        auto lines = std::make_shared<LogLines>(logger_name);
        logging::get_logger(logger_name).set_level(logging::Level::Info);
        logging::get_logger(logger_name).add_handler(lines);
        return lines;
    }
    explicit LogLines(std::string_view logger_name)
        : m_name(logger_name)
    {
    }
    void detach()
    {
        logging::Logger& logger = logging::get_logger(m_name);
        // The handlers are copied, cleared and added back without this one, which keeps the others
        // in their order. The level becomes NotSet, whatever it was before attach().
        auto kept = logger.handlers();
        logger.clear_handlers();
        logger.set_level(logging::Level::NotSet);
        for (auto& handler : kept) {
            if (handler.get() != this) {
                logger.add_handler(handler);
            }
        }
    }
    void handle(const logging::LogRecord& record) override
    {
        // The mutex lets records arrive on one thread while another calls lines(), which returns a
        // copy for the same reason.
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
    }
    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace qor::local_link::testing
