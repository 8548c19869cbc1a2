/*
 * Starts the real program on temporary folders and checks how it opens, how it refuses to, and how
 * it ends. The tests judge it from outside, by its output, its log, its exit status and the files
 * it leaves. Each start is first awaited through a line on standard output, one for a loaded
 * program and another for the fatal screen; only then do the tests look at files, send signals or
 * close it. Runs within one test share the data and runtime folders, so a later run meets what an
 * earlier one left. Helpers probe local ports, and a table of obstacles feeds the data folder
 * failures.
 */
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/persistence/sqlite.hpp"
#include "e2e/program_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace {

TEST_F(ProgramStartTest, StartsToTheAccessScreenAndRefusesASecondInstance)
{
    QProcessEnvironment hostile;
    // A plugin folder planted in the environment must not stop the local window from opening.
    hostile.insert(QStringLiteral("QT_PLUGIN_PATH"), QString::fromStdString((data_dir() / "plugins").string()));
    // The variables given here are laid over the fixture's own, so the data folder, runtime folder
    // and offscreen platform still apply.
    QProcess& first = start_program(hostile);
    QByteArray output;
    ASSERT_TRUE(wait_for_output(first, "Modo local cargado correctamente", output))
        << output.toStdString() << first.readAllStandardError().toStdString();
    // wait_for_output gathers everything since the start, so this also shows that nothing was
    // printed before the first line.
    EXPECT_TRUE(output.startsWith("Iniciando QOR Rarorive\n")) << output.toStdString();

    EXPECT_TRUE(wait_for_log(first, QStringLiteral(" | INFO | Application UI loaded"))) << log_text().toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains(QStringLiteral(" | INFO | QOR Rarorive 26.4.11 startup"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Fatal startup failure"))) << log.toStdString();
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "qor_local.db"));

    // Uses the same data and runtime folders as the first process, which still runs and holds the
    // lock.
    QProcess& second = start_program();
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    // Being refused counts as an orderly end with status 0; the message on standard error is what
    // tells it apart.
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(
        QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("QOR Rarorive ya está abierto.")));
    EXPECT_FALSE(QString::fromUtf8(second.readAllStandardOutput()).contains(QStringLiteral("Iniciando QOR Rarorive")));
    // The refused process opened the log but never started up.
    EXPECT_EQ(log_text().count(QStringLiteral("QOR Rarorive 26.4.11 startup")), 1);

    EXPECT_EQ(first.state(), QProcess::Running) << "the first instance keeps running";
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10000));
}

// With umask 022, files asked for as 0666 come out as 0644 and folders asked for as 0777 as 0755.
// The 0600 and 0700 expected below therefore appear only if the program sets its modes itself.
TEST_F(ProgramStartTest, DataFolderAndFilesArePrivateUnderAPermissiveUmask)
{
    // Started as a desktop session starts programs, with a umask that lets others read new files.
    const mode_t previous = ::umask(022);
    // A child inherits the umask at the moment it starts, and start_program returns only after
    // waiting for that, so the test's own umask can be put back right after.
    QProcess& program = start_program();
    ::umask(previous);
    QByteArray output;
    ASSERT_TRUE(wait_for_output(program, "Modo local cargado correctamente", output)) << output.toStdString();
    ASSERT_TRUE(wait_for_log(program, QStringLiteral(" | INFO | Application UI loaded"))) << log_text().toStdString();

    // The mask keeps the set-id and sticky bits too, so equality with 0700 also means that none of
    // them is set.
    const auto mode_of = [](const std::filesystem::path& path) {
        return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::mask);
    };
    // Checked apart because the recursive walk lists what is inside the folder, not the folder
    // itself.
    EXPECT_EQ(mode_of(data_dir()), 0700U);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
        SCOPED_TRACE(entry.path().string());
        if (entry.is_directory()) {
            EXPECT_EQ(mode_of(entry.path()), 0700U);
        } else if (entry.is_regular_file()) {
            EXPECT_EQ(mode_of(entry.path()), 0600U);
            ++files;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "qor_local.db-wal")) << "the database is open in WAL mode";
    // A walk that met no files would pass every mode check, so the count shows there was something
    // to check.
    EXPECT_GE(files, 3) << "database, its WAL and the log at least";
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

TEST_F(ProgramStartTest, TheLockIsFreedWhenTheFirstInstanceEnds)
{
    QProcess& first = start_program();
    QByteArray output;
    ASSERT_TRUE(wait_for_output(first, "Modo local cargado correctamente", output)) << output.toStdString();
    // kill sends SIGKILL, which the program cannot handle: no cleanup of its own runs, and the
    // lock has to come free without it.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));

    QProcess& next = start_program();
    QByteArray next_output;
    EXPECT_TRUE(wait_for_output(next, "Modo local cargado correctamente", next_output)) << next_output.toStdString();
    next.terminate();
    EXPECT_TRUE(next.waitForFinished(10000));
}

// A logout, a shutdown or Ctrl+C ends the program as closing its window does: the status is 0, what the
// start committed is in the database file itself and its write-ahead log is folded back.
TEST_F(ProgramStartTest, TerminationSignalsCloseTheProgramAsItsWindowDoes)
{
    const std::filesystem::path database = data_dir() / "qor_local.db";
    const std::filesystem::path wal = data_dir() / "qor_local.db-wal";
    // Both passes use the same database, so the second one starts on what the first left behind,
    // the probe table included.
    for (const int number : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        QProcess& program = start_program();
        QByteArray output;
        ASSERT_TRUE(wait_for_output(program, "Modo local cargado correctamente", output)) << output.toStdString();
        ASSERT_TRUE(wait_for_log(program, QStringLiteral(" | INFO | Application UI loaded")))
            << log_text().toStdString();
        {
            // A write committed beside the program's own, which a start may already have folded back.
            qor::persistence::Connection writer(database.string());
            writer.exec("CREATE TABLE IF NOT EXISTS signal_probe (n INTEGER)");
            // The signal's number marks the row, so each pass can find its own write later.
            writer.exec("INSERT INTO signal_probe (n) VALUES (" + std::to_string(number) + ")");
        }
        // The writer has closed, but SQLite drops the log only when the last connection closes,
        // and the program still has the database open. Without a filled log here, the check after
        // the exit would prove nothing.
        ASSERT_TRUE(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > 0)
            << "the committed write is in the write-ahead log";
        // Sent by number because QProcess's own terminate covers only SIGTERM.
        ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), number), 0);
        ASSERT_TRUE(program.waitForFinished(15000)) << "the program kept running";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        // A log that is gone and one cut to zero bytes both count as folded back. This must come
        // before the connection below, which could itself fold the log back when it opens and
        // closes the database.
        EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0)
            << std::filesystem::file_size(wal) << " bytes left in the write-ahead log";
        qor::persistence::Connection check(database.string());
        // SQLite answers with a single row reading "ok" when it finds no damage.
        EXPECT_EQ(std::get<std::string>(check.rows("PRAGMA integrity_check").front().front()), "ok");
        EXPECT_GE(std::get<std::int64_t>(check.rows("SELECT COUNT(*) FROM users").front().front()), 1);
        // Exactly one row carries this signal's number, since each pass inserts its own once.
        EXPECT_EQ(
            std::get<std::int64_t>(
                check.rows("SELECT COUNT(*) FROM signal_probe WHERE n = " + std::to_string(number)).front().front()),
            1);
    }
}

/// A port on 127.0.0.1 that nothing listens on right now.
int free_local_port()
{
    // Binding to port 0 makes the kernel choose a free port; it is read back and the socket
    // closed, so the number is free when the function returns but not reserved.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

bool something_listens_on(int port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // On loopback a port without a listener refuses at once, so a failed connection is taken as
    // nobody listening.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(client);
    return connected;
}

TEST_F(ProgramStartTest, RemoteDisplayOptionIsIgnored)
{
    // The toolkit's VNC platform would serve the window on this port to anyone who connects.
    const int port = free_local_port();
    // Qt lets -platform on the command line override the QT_QPA_PLATFORM variable the fixture
    // sets, so the option would take effect if it reached the toolkit. Port 40123, for example,
    // gives "vnc:port=40123".
    QProcess& program = start_program({}, { QStringLiteral("-platform"), QStringLiteral("vnc:port=%1").arg(port) });
    QByteArray output;
    ASSERT_TRUE(wait_for_output(program, "Modo local cargado correctamente", output)) << output.toStdString();
    // Asked only after the program has loaded; earlier, a closed port could just mean that the
    // window was not up yet.
    EXPECT_FALSE(something_listens_on(port));
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

// The inner folder keeps the one at the database's path from being empty, so a plain remove would
// not clear it away.
TEST_F(ProgramStartTest, UnusableDatabaseEndsOnTheFatalScreen)
{
    // A folder where the database file belongs: the database cannot be opened.
    std::filesystem::create_directories(data_dir() / "qor_local.db" / "blocked");
    QProcess& program = start_program();
    QByteArray output;
    ASSERT_TRUE(wait_for_output(program, "No se pudo iniciar QOR Rarorive", output)) << output.toStdString();
    EXPECT_FALSE(output.contains("Modo local cargado correctamente"));
    EXPECT_TRUE(wait_for_log(program, QStringLiteral(" | ERROR | Fatal startup failure"))) << log_text().toStdString();
    const QString log = log_text();
    EXPECT_FALSE(log.contains(QStringLiteral("Application UI loaded")));
    // The window stays open on the error screen until the user closes it.
    EXPECT_EQ(program.state(), QProcess::Running);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

TEST_F(ProgramStartTest, AnEmptiedDatabaseBesideAShopsFilesEndsOnTheFatalScreenAndIsLeftAsItWas)
{
    // The first run creates a real shop, including the device id that later shows the folder was
    // in use.
    QProcess& first = start_program();
    QByteArray output;
    ASSERT_TRUE(wait_for_output(first, "Modo local cargado correctamente", output)) << output.toStdString();
    first.terminate();
    // The program must have ended before its files are cut down, or it could still write to them.
    ASSERT_TRUE(first.waitForFinished(10000));
    const std::filesystem::path database = data_dir() / "qor_local.db";
    const std::filesystem::path device_id = data_dir() / "LocalLink" / "windows_device_id.txt";
    ASSERT_TRUE(std::filesystem::is_regular_file(device_id));
    // Read at once, before the second start, to have the text the file must still hold at the end.
    const QString device_id_before = [&device_id] {
        QFile file(QString::fromStdString(device_id.string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    // A copy that stopped at 0 bytes, and nothing of the old file beside it.
    std::filesystem::resize_file(database, 0);
    // Removing a file that is not there is no error, so it does not matter whether the first run
    // left these two behind.
    std::filesystem::remove(data_dir() / "qor_local.db-wal");
    std::filesystem::remove(data_dir() / "qor_local.db-shm");

    QProcess& second = start_program();
    // The text still holds the first run's success line, which would make the check for its
    // absence fail.
    output.clear();
    ASSERT_TRUE(wait_for_output(second, "No se pudo iniciar QOR Rarorive", output)) << output.toStdString();
    EXPECT_FALSE(output.contains("Modo local cargado correctamente"));
    EXPECT_TRUE(wait_for_log(second, QStringLiteral(" | ERROR | Fatal startup failure"))) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("está vacía (0 bytes)"))) << log_text().toStdString();
    EXPECT_EQ(second.state(), QProcess::Running) << "the window stays on the error screen";
    second.terminate();
    EXPECT_TRUE(second.waitForFinished(10000));

    // Looked at after the process has ended, so a write made during closing would be seen as well.
    EXPECT_EQ(std::filesystem::file_size(database), 0U) << "no fresh schema was written over the shop";
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "qor_local.db-wal"));
    QFile file(QString::fromStdString(device_id.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // An unchanged id shows that the failed start did not give the shop a new identity.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), device_id_before);
}

// The counterpart of the test above: the database is just as empty, but no other file in the
// folder speaks of a shop, so the start must go ahead.
TEST_F(ProgramStartTest, AnEmptyDatabaseInAFolderWithNoShopStartsAsANewShop)
{
    std::filesystem::create_directories(data_dir());
    QFile empty(QString::fromStdString((data_dir() / "qor_local.db").string()));
    // Opening for writing is enough to create the file with 0 bytes.
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QProcess& program = start_program();
    QByteArray output;
    ASSERT_TRUE(wait_for_output(program, "Modo local cargado correctamente", output)) << output.toStdString();
    EXPECT_GT(std::filesystem::file_size(data_dir() / "qor_local.db"), 0U);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

// Does not use start_program, which would set the offscreen platform unless told otherwise and
// keep the display variables. With both of those removed, xcb has no display to connect to.
TEST_F(ProgramStartTest, NoWindowSystemEndsWithAMessageAndStatusOne)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QOR_RARORIVE_DATA_DIR"), QString::fromStdString(data_dir().string()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime_dir().string()));
    // Not in the fixture's list, so TearDown does not know it; QProcess kills a process still
    // running when the object is destroyed.
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QOR_PROGRAM_PATH));
    ASSERT_TRUE(program.waitForFinished(30000));
    // Qt by default aborts when no platform plugin can start, which QProcess would report as a
    // crash instead of a normal exit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "the toolkit's failure must not abort";
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("Qt platform plugin"));
}

// One way to make the data folder unusable, with what the program must say about it.
struct DataFolderCase
{
    const char* name;
    /// Makes the obstacle under the temporary folder and returns the data directory to use.
    std::function<std::filesystem::path(const std::filesystem::path& temp)> arrange;
    /// What the cause says, on standard error (and in the log when one could be opened).
    const char* cause;
    // False where the data folder itself cannot be created, so there is no place for a log; the
    // test then looks only at standard error.
    bool log_opens;
};

class DataFolderFailure : public ProgramStartTest, public ::testing::WithParamInterface<DataFolderCase>
{
};

TEST_P(DataFolderFailure, EndsOnTheFatalScreenNamingTheCause)
{
    const DataFolderCase& row = GetParam();
    const std::filesystem::path data = row.arrange(temp_path());
    QProcess& program = start_program_in(data);
    QByteArray output;
    // The text after << is evaluated only on failure, so a passing wait does not use up the
    // standard error that is read further down.
    ASSERT_TRUE(wait_for_output(program, "No se pudo iniciar QOR Rarorive", output))
        << output.toStdString() << program.readAllStandardError().toStdString();
    EXPECT_FALSE(output.contains("Modo local cargado correctamente"));
    // The window stays open on the error screen: the process did not abort.
    EXPECT_EQ(program.state(), QProcess::Running);
    QByteArray errors;
    // Waits at most 50 times 100 ms, about 5 s, as the cause may arrive after the line on standard
    // output. Each read empties the buffer, so the pieces are added up.
    for (int attempt = 0; attempt < 50 && !errors.contains(row.cause); ++attempt) {
        program.waitForReadyRead(100);
        errors += program.readAllStandardError();
    }
    EXPECT_TRUE(errors.contains("Fatal startup failure: ")) << errors.toStdString();
    EXPECT_TRUE(errors.contains(row.cause)) << errors.toStdString();
    if (row.log_opens) {
        // Looks in the row's own folder, because wait_for_log would read the fixture's default
        // one.
        EXPECT_TRUE(wait_for_log_in(program, data, QString::fromUtf8(row.cause))) << log_text_in(data).toStdString();
    }
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

INSTANTIATE_TEST_SUITE_P(Obstacles,
    DataFolderFailure,
    ::testing::Values(DataFolderCase { "AFileInThePath",
                          [](const std::filesystem::path& temp) {
                              // A regular file used as a folder in the path makes the system fail
                              // with "Not a directory".
                              QFile blocker(QString::fromStdString((temp / "blocker").string()));
                              EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
                              return temp / "blocker" / "data";
                          },
                          "Not a directory",
                          false },
        DataFolderCase { "ANameOver255Bytes",
            [](const std::filesystem::path& temp) { return temp / std::string(256, 'n'); },
            "File name too long",
            false },
        DataFolderCase { "APathTooLongForTheDatabase",
            [](const std::filesystem::path& temp) {
                std::filesystem::path data = temp;
                // Each pass adds a separator and 100 letters: a temporary path of 20 characters
                // grows to 121, 222, 323, 424 and 525, then stops. Every name stays below 255
                // bytes and the whole far below the system's path limit, so the folder and log can
                // be made, while SQLite's usual 512-byte limit on Unix is passed.
                while (data.string().size() < 520) {
                    data /= std::string(100, 'd');
                }
                return data;
            },
            "demasiado larga para SQLite",
            true }),
    [](const ::testing::TestParamInfo<DataFolderCase>& row) { return std::string(row.param.name); });

} // namespace
