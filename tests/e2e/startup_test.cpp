#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "e2e/program_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace {

TEST_F(ProgramStartTest, StartsToTheAccessScreenAndRefusesASecondInstance)
{
    QProcessEnvironment hostile;
    // A plugin folder planted in the environment must not stop the local window from opening.
    hostile.insert(QStringLiteral("QT_PLUGIN_PATH"), QString::fromStdString((data_dir() / "plugins").string()));
    QProcess& first = start_program(hostile);
    QByteArray output;
    ASSERT_TRUE(wait_for_output(first, "Modo local cargado correctamente", output))
        << output.toStdString() << first.readAllStandardError().toStdString();
    EXPECT_TRUE(output.startsWith("Iniciando QOR Rarorive\n")) << output.toStdString();

    EXPECT_TRUE(wait_for_log(first, QStringLiteral(" | INFO | Application UI loaded"))) << log_text().toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains(QStringLiteral(" | INFO | QOR Rarorive 26.4.11 startup"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Fatal startup failure"))) << log.toStdString();
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "qor_local.db"));

    QProcess& second = start_program();
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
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

TEST_F(ProgramStartTest, TheLockIsFreedWhenTheFirstInstanceEnds)
{
    QProcess& first = start_program();
    QByteArray output;
    ASSERT_TRUE(wait_for_output(first, "Modo local cargado correctamente", output)) << output.toStdString();
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));

    QProcess& next = start_program();
    QByteArray next_output;
    EXPECT_TRUE(wait_for_output(next, "Modo local cargado correctamente", next_output)) << next_output.toStdString();
    next.terminate();
    EXPECT_TRUE(next.waitForFinished(10000));
}

/// A port on 127.0.0.1 that nothing listens on right now.
int free_local_port()
{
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
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(client);
    return connected;
}

TEST_F(ProgramStartTest, RemoteDisplayOptionIsIgnored)
{
    // The toolkit's VNC platform would serve the window on this port to anyone who connects.
    const int port = free_local_port();
    QProcess& program = start_program({}, { QStringLiteral("-platform"), QStringLiteral("vnc:port=%1").arg(port) });
    QByteArray output;
    ASSERT_TRUE(wait_for_output(program, "Modo local cargado correctamente", output)) << output.toStdString();
    EXPECT_FALSE(something_listens_on(port));
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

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

} // namespace
