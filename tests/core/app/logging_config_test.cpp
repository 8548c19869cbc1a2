#include "core/app/logging_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using qor::logging::Level;
using qor::logging::LogRecord;
using qor::logging::RotatingFileHandler;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;

namespace {

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The message part of each line ("... | INFO | message").
std::vector<std::string> messages_in(const fs::path& path)
{
    std::vector<std::string> messages;
    for (const auto& line : read_lines(path)) {
        messages.push_back(line.substr(line.rfind(" | ") + 3));
    }
    return messages;
}

LogRecord record_with(std::string message, Level level = Level::Info)
{
    LogRecord record;
    record.logger_name = "qor_rarorive";
    record.level = level;
    record.message = std::move(message);
    record.created_unix_us = 1'775'899'800'000'000; // 2026-04-11 09:30:00 UTC
    return record;
}

/// Sets the process's time zone for the life of the object.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(std::string zone)
        : m_env("TZ", std::move(zone))
    {
        ::tzset();
    }

private:
    struct Reload
    {
        Reload() = default;
        Reload(const Reload&) = delete;
        Reload& operator=(const Reload&) = delete;
        ~Reload()
        {
            ::tzset();
        }
    };
    Reload m_reload; // destroyed last: reloads the zone once TZ is restored
    ScopedEnv m_env;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Line format

struct LineCase
{
    const char* name;
    const char* zone;
    Level level;
    const char* message;
    const char* exception;
    const char* expected;
    friend void PrintTo(const LineCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class LineFormat : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(LineFormat, LocalTimeLevelAndMessage)
{
    const auto& row = GetParam();
    const ScopedTimeZone zone(row.zone);
    LogRecord record = record_with(row.message, row.level);
    record.exception = row.exception;
    EXPECT_EQ(qor::logging::format_record(record), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Records,
    LineFormat,
    ::testing::Values(LineCase { "StartupLineUtc",
                          "UTC0",
                          Level::Info,
                          "QOR Rarorive 26.4.11 startup",
                          "",
                          "2026-04-11 09:30:00 | INFO | QOR Rarorive 26.4.11 startup" },
        LineCase {
            "LocalTimeEastOfUtc", "XST-2", Level::Warning, "aviso", "", "2026-04-11 11:30:00 | WARNING | aviso" },
        LineCase {
            "LocalTimeCrossesMidnight", "XST11", Level::Critical, "x", "", "2026-04-10 22:30:00 | CRITICAL | x" },
        LineCase { "ExceptionOnFollowingLines",
            "UTC0",
            Level::Error,
            "Fatal startup failure",
            "qor::OSError: disco lleno\n  cause: ENOSPC\n",
            "2026-04-11 09:30:00 | ERROR | Fatal startup failure\nqor::OSError: disco lleno\n  cause: ENOSPC" },
        LineCase { "DebugLevelName", "UTC0", Level::Debug, "", "", "2026-04-11 09:30:00 | DEBUG | " }),
    [](const auto& row) { return std::string(row.param.name); });

struct PercentCase
{
    const char* name;
    const char* pattern;
    std::vector<std::string> args;
    const char* expected;
    friend void PrintTo(const PercentCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class PercentFormat : public ::testing::TestWithParam<PercentCase>
{
};

TEST_P(PercentFormat, MergesArgumentsIntoPlaceholders)
{
    EXPECT_EQ(qor::logging::percent_format(GetParam().pattern, GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns,
    PercentFormat,
    ::testing::Values(
        PercentCase {
            "StringsInOrder", "%s conectado desde %s", { "Pixel", "10.0.0.2" }, "Pixel conectado desde 10.0.0.2" },
        PercentCase { "EscapedPercent", "%d%% listo", { "50" }, "50% listo" },
        PercentCase { "NoArgumentsTakenLiterally", "100% y %s y %%", {}, "100% y %s y %%" },
        PercentCase { "IntegerOfFloatTruncates", "%d/%i", { "3.7", "-2.5" }, "3/-2" },
        PercentCase { "FixedSixDecimals", "%f", { "1" }, "1.000000" },
        PercentCase { "ReprTakesText", "%r", { "x" }, "x" },
        PercentCase { "MissingArgumentKeepsPlaceholder", "%s y %s", { "a" }, "a y %s" },
        PercentCase { "UnknownConversionKept", "%x %s", { "a" }, "%x a" },
        PercentCase { "TrailingPercentKept", "fin %", { "a" }, "fin %" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LogText, ArgumentsBecomeText)
{
    EXPECT_EQ(qor::logging::to_log_text(true), "True");
    EXPECT_EQ(qor::logging::to_log_text(42), "42");
    EXPECT_EQ(qor::logging::to_log_text(std::string_view("vía")), "vía");
}

// ---------------------------------------------------------------------------------------------------
// Rotation

struct RotationCase
{
    const char* name;
    std::string existing; // content of the log file before the first record
    std::vector<std::size_t> line_sizes; // bytes of each formatted line with its line end
    std::vector<std::vector<std::string>> files; // expected messages of the file, .1, .2, .3
    friend void PrintTo(const RotationCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class Rotation : public ::testing::TestWithParam<RotationCase>
{
};

namespace {

constexpr std::size_t LINE_OVERHEAD = std::string_view("2026-04-11 09:30:00 | INFO | ").size() + 1;

/// A message "rN" padded with dots so that its whole line takes `line_size` bytes.
std::string message_of(std::size_t index, std::size_t line_size)
{
    std::string message = "r" + std::to_string(index);
    message.resize(line_size - LINE_OVERHEAD, '.');
    return message;
}

std::string label_of(const std::string& message)
{
    return message.substr(0, message.find('.'));
}

} // namespace

TEST_P(Rotation, RotatesBeforeTheRecordThatWouldReachTheLimit)
{
    const auto& row = GetParam();
    const ScopedTimeZone zone("UTC0");
    const TempDir dir;
    const fs::path log = dir.path() / "qor-rarorive.log";
    if (!row.existing.empty()) {
        std::ofstream(log, std::ios::binary) << row.existing;
    }
    {
        RotatingFileHandler handler(log, 100, 3);
        for (std::size_t i = 0; i < row.line_sizes.size(); ++i) {
            handler.handle(record_with(message_of(i + 1, row.line_sizes[i])));
        }
    }
    const std::vector<fs::path> files {
        log, dir.path() / "qor-rarorive.log.1", dir.path() / "qor-rarorive.log.2", dir.path() / "qor-rarorive.log.3"
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i >= row.files.size()) {
            EXPECT_FALSE(fs::exists(files[i])) << files[i];
            continue;
        }
        std::vector<std::string> labels;
        for (const auto& line : read_lines(files[i])) {
            labels.push_back(
                line.find(" | ") == std::string::npos ? line : label_of(line.substr(line.rfind(" | ") + 3)));
        }
        EXPECT_EQ(labels, row.files[i]) << files[i];
    }
    EXPECT_FALSE(fs::exists(dir.path() / "qor-rarorive.log.4"));
}

INSTANTIATE_TEST_SUITE_P(Sizes,
    Rotation,
    ::testing::Values(RotationCase { "BelowLimitStaysInOneFile", "", { 50, 49 }, { { "r1", "r2" } } },
        RotationCase { "ReachingLimitRotatesFirst", "", { 50, 50 }, { { "r2" }, { "r1" } } },
        RotationCase { "OversizedRecordWrittenWholeIntoFreshFile", "", { 40, 250 }, { { "r2" }, { "r1" } } },
        RotationCase {
            "FourthRotationDropsOldest", "", { 60, 60, 60, 60, 60 }, { { "r5" }, { "r4" }, { "r3" }, { "r2" } } },
        RotationCase { "EarlierRunCountsWithFullSize",
            std::string(80, 'x') + "\n",
            { 40 },
            { { "r1" }, { std::string(80, 'x') } } }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RotatingFileHandlerTest, OversizedRecordStaysWholeAndUtf8)
{
    const TempDir dir;
    const fs::path log = dir.path() / "app.log";
    std::string long_text;
    for (int i = 0; i < 40; ++i) {
        long_text += "Conexión rechazada: señal débil — ";
    }
    {
        RotatingFileHandler handler(log, 64, 3);
        handler.handle(record_with(long_text));
    }
    const auto messages = messages_in(log);
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0], long_text);
}

TEST(RotatingFileHandlerTest, LinesOfConcurrentThreadsNeverInterleave)
{
    const TempDir dir;
    const fs::path log = dir.path() / "app.log";
    constexpr int THREADS = 4;
    constexpr int RECORDS = 300;
    {
        RotatingFileHandler handler(log, 10'000'000, 3);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&handler, t] {
                for (int i = 0; i < RECORDS; ++i) {
                    handler.handle(
                        record_with("hilo " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t))));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO \| hilo (\d) (a{200}|b{200}|c{200}|d{200}))");
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
    for (const auto& text : lines) {
        ASSERT_TRUE(std::regex_match(text, line)) << text;
    }
}

TEST(RotatingFileHandlerTest, UnopenableFileRaisesOSError)
{
    const TempDir dir;
    EXPECT_THROW(RotatingFileHandler(dir.path() / "missing" / "app.log", 100, 3), qor::OSError);
    EXPECT_THROW(RotatingFileHandler(dir.path(), 100, 3), qor::OSError);
}

TEST(RotatingFileHandlerTest, RecordAfterLogFileRemovedStartsAFreshFile)
{
    const TempDir dir;
    const fs::path log = dir.path() / "app.log";
    RotatingFileHandler handler(log, 100, 3);
    handler.handle(record_with("uno"));
    fs::remove(log);
    handler.handle(record_with(std::string(80, 'x')));
    handler.handle(record_with("dos"));
    EXPECT_EQ(messages_in(log), std::vector<std::string> { "dos" });
}

// ---------------------------------------------------------------------------------------------------
// Application logger

/// A temporary data directory and an application logger without handlers, before and after the test.
class AppLog : public ::testing::Test
{
protected:
    AppLog()
    {
        qor::logging::get_logger(qor::logging::LOGGER_NAME).clear_handlers();
    }
    ~AppLog() override
    {
        qor::logging::get_logger(qor::logging::LOGGER_NAME).clear_handlers();
    }
    fs::path log_path() const
    {
        return m_data.path() / "logs" / "qor-rarorive.log";
    }
    qor::testing::TempDataDir m_data;
};

TEST_F(AppLog, ConfiguringTwiceKeepsOneHandlerAndWritesEachRecordOnce)
{
    auto& first = qor::logging::configure_local_logging();
    auto& second = qor::logging::configure_local_logging();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&first, &qor::logging::get_logger("qor_rarorive"));
    ASSERT_EQ(second.handlers().size(), 1U);
    EXPECT_NE(std::dynamic_pointer_cast<RotatingFileHandler>(second.handlers().front()), nullptr);
    EXPECT_EQ(second.effective_level(), Level::Info);

    second.info("QOR Rarorive %s startup", "26.4.11");
    EXPECT_EQ(messages_in(log_path()), std::vector<std::string> { "QOR Rarorive 26.4.11 startup" });
}

TEST_F(AppLog, ChildLoggersShareTheFileWithoutTheirNames)
{
    qor::logging::configure_local_logging();
    auto& child = qor::logging::get_logger("qor_rarorive.local_link.server");
    child.debug("detalle %s", "oculto");
    child.info("Servidor en el puerto %s", 8765);
    qor::logging::configure_local_logging().debug("tampoco");

    const std::string text = read_text(log_path());
    EXPECT_THAT(
        read_lines(log_path()), ::testing::ElementsAre(::testing::EndsWith("| INFO | Servidor en el puerto 8765")));
    EXPECT_EQ(text.find("local_link"), std::string::npos);
}

TEST_F(AppLog, ScreenLoggersNeverReachTheFile)
{
    qor::logging::configure_local_logging().info("inicio");
    ::testing::internal::CaptureStderr();
    for (const char* name : { "ui.activation_view", "ui.dashboard_view" }) {
        auto& screen = qor::logging::get_logger(name);
        screen.info("info de %s", name);
        screen.warning("aviso de %s", name);
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(messages_in(log_path()), std::vector<std::string> { "inicio" });
    // Their warnings reach standard error as bare messages; their information records nowhere.
    EXPECT_EQ(errors, "aviso de ui.activation_view\naviso de ui.dashboard_view\n");
}

TEST_F(AppLog, ExceptionDescriptionFollowsTheMessage)
{
    auto& logger = qor::logging::configure_local_logging();
    try {
        throw qor::FileNotFoundError("falta qor_local.db", 2);
    } catch (const std::exception&) {
        logger.exception("Fatal startup failure");
    }
    EXPECT_THAT(read_lines(log_path()),
        ::testing::ElementsAre(::testing::EndsWith("| ERROR | Fatal startup failure"),
            "qor::FileNotFoundError: falta qor_local.db [ENOENT]"));
}

TEST_F(AppLog, SpanishTextIsWrittenAsUtf8WithoutByteOrderMark)
{
    qor::logging::configure_local_logging().warning("Vínculo rechazado: contraseña errónea (%s)", "señal");
    const std::string text = read_text(log_path());
    EXPECT_EQ(text.substr(0, 2), "20");
    EXPECT_NE(text.find("| WARNING | V\xC3\xADnculo rechazado: contrase\xC3\xB1"
                        "a err\xC3\xB3nea (se\xC3\xB1"
                        "al)\n"),
        std::string::npos);
}

TEST_F(AppLog, EarlierLinesAreKept)
{
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path(), std::ios::binary) << "2026-01-01 00:00:00 | INFO | antes\n";
    qor::logging::configure_local_logging().info("después");
    EXPECT_EQ(messages_in(log_path()), (std::vector<std::string> { "antes", "después" }));
}

TEST_F(AppLog, UnusableLocationGivesNullHandlerAndIsNotRetried)
{
    // A file where the "logs" folder belongs makes the location unusable whatever the privileges.
    std::ofstream(m_data.path() / "logs") << "estorbo";
    auto& logger = qor::logging::configure_local_logging();
    ASSERT_EQ(logger.handlers().size(), 1U);
    EXPECT_NE(std::dynamic_pointer_cast<qor::logging::NullHandler>(logger.handlers().front()), nullptr);

    ::testing::internal::CaptureStderr();
    logger.error("perdido");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    fs::remove(m_data.path() / "logs");
    auto& again = qor::logging::configure_local_logging();
    ASSERT_EQ(again.handlers().size(), 1U);
    EXPECT_NE(std::dynamic_pointer_cast<qor::logging::NullHandler>(again.handlers().front()), nullptr);
    EXPECT_FALSE(fs::exists(m_data.path() / "logs"));
}
