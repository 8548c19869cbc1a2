#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/program_fixture.hpp"

namespace {

/// The program with its test hook folder: it tells what it shows and takes the answer to a code dialog.
class PairingEndToEndTest : public ProgramStartTest
{
protected:
    [[nodiscard]] std::filesystem::path hook_dir() const
    {
        return m_temp.path() / "hook";
    }
    [[nodiscard]] std::filesystem::path phone_state() const
    {
        return m_temp.path() / "phone.json";
    }

    [[nodiscard]] QString hook_file(const char* name) const
    {
        QFile file(QString::fromStdString((hook_dir() / name).string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    /// Waits (at most 30 s, while the program runs) until the hook file `name` satisfies `ready`.
    template <typename Ready> bool wait_for_hook(QProcess& program, const char* name, Ready ready) const
    {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (ready(hook_file(name))) {
                return true;
            }
            if (program.state() == QProcess::NotRunning) {
                return false;
            }
            program.waitForReadyRead(100);
        }
        return ready(hook_file(name));
    }

    QProcess& start_with_hook()
    {
        std::filesystem::create_directories(hook_dir());
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QOR_RARORIVE_TEST_HOOK_DIR"), QString::fromStdString(hook_dir().string()));
        return start_program(extra);
    }

    static QProcess* start_phone(const QStringList& arguments)
    {
        auto* phone = new QProcess;
        phone->start(QStringLiteral(QOR_PHONE_PATH), arguments);
        EXPECT_TRUE(phone->waitForStarted(10000));
        return phone;
    }
};

TEST_F(PairingEndToEndTest, APhonePairsFromTheQrUnlocksTheDesktopAndRevokingLocksItAgain)
{
    QProcess& program = start_with_hook();
    ASSERT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("access");
    })) << log_text().toStdString();
    ASSERT_TRUE(wait_for_hook(program, "qr.txt", [](const QString& text) {
        return text.startsWith(QLatin1String("QOR-LINK:1:"));
    })) << log_text().toStdString();
    const QString qr = hook_file("qr.txt");
    EXPECT_TRUE(log_text().contains(QStringLiteral("Local Link TCP server started | port=")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Local Link pairing offer ready | host=")));

    const QString state = QString::fromStdString(phone_state().string());
    // This machine's only LAN address may be one the link refuses as a peer: the phone comes over loopback
    // to the QR's port.
    const QStringList loopback = { QStringLiteral("--host"), QStringLiteral("127.0.0.1") };
    std::unique_ptr<QProcess> pairing(
        start_phone(QStringList { QStringLiteral("--state"), state, QStringLiteral("pair"), qr } + loopback));
    // The person compares the phone's code with the one the dialog shows, then confirms.
    ASSERT_TRUE(wait_for_hook(program, "pairing_code.txt", [](const QString& text) { return text.size() == 6; }))
        << log_text().toStdString();
    QByteArray phone_output;
    for (int attempt = 0; attempt < 100 && !phone_output.contains("Código de confirmación: "); ++attempt) {
        pairing->waitForReadyRead(100);
        phone_output += pairing->readAllStandardOutput();
    }
    EXPECT_TRUE(phone_output.contains(QByteArray("Código de confirmación: ") + hook_file("pairing_code.txt").toUtf8()))
        << phone_output.toStdString();
    {
        QFile answer(QString::fromStdString((hook_dir() / "answer").string()));
        ASSERT_TRUE(answer.open(QIODevice::WriteOnly));
        answer.write("accept");
    }
    ASSERT_TRUE(pairing->waitForFinished(30000));
    phone_output += pairing->readAllStandardOutput();
    ASSERT_EQ(pairing->exitCode(), 0) << phone_output.toStdString() << pairing->readAllStandardError().toStdString();
    EXPECT_TRUE(phone_output.contains("Vinculado con ")) << phone_output.toStdString();

    // The completed pairing unlocked the session: the access monitor opens the dashboard.
    EXPECT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("dashboard");
    })) << log_text().toStdString();

    // The phone forgets the PC: the access screen comes back.
    std::unique_ptr<QProcess> revoking(
        start_phone(QStringList { QStringLiteral("--state"), state, QStringLiteral("revoke") } + loopback));
    ASSERT_TRUE(revoking->waitForFinished(30000));
    EXPECT_EQ(revoking->exitCode(), 0) << revoking->readAllStandardError().toStdString();
    EXPECT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("access");
    })) << log_text().toStdString();

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

} // namespace
