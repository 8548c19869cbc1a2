#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "core/support/uuid.hpp"
#include "testing/temp_dir.hpp"

/// The program started as a person would start it, with its data and its lock in temporary folders.
class ProgramStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(runtime_dir());
        std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    }

    void TearDown() override
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    [[nodiscard]] std::filesystem::path data_dir() const
    {
        return m_temp.path() / "data";
    }
    [[nodiscard]] std::filesystem::path runtime_dir() const
    {
        return m_temp.path() / "runtime";
    }
    [[nodiscard]] QString log_text() const
    {
        return log_text_in(data_dir());
    }
    [[nodiscard]] static QString log_text_in(const std::filesystem::path& data)
    {
        QFile file(QString::fromStdString((data / "logs" / "qor-rarorive.log").string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QProcess& start_program(const QProcessEnvironment& extra = {}, const QStringList& arguments = {})
    {
        return start_program_in(data_dir(), extra, arguments);
    }

    QProcess& start_program_in(
        const std::filesystem::path& data, const QProcessEnvironment& extra = {}, const QStringList& arguments = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QOR_RARORIVE_DATA_DIR"), QString::fromStdString(data.string()));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime_dir().string()));
        for (const QString& key : extra.keys()) {
            environment.insert(key, extra.value(key));
        }
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(QOR_PROGRAM_PATH), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        m_processes.push_back(std::move(process));
        return *m_processes.back();
    }

    /// Reads the process's standard output until `line` appears or 30 s pass.
    static bool wait_for_output(QProcess& process, const QByteArray& line, QByteArray& seen)
    {
        for (int attempt = 0; attempt < 300 && !seen.contains(line); ++attempt) {
            if (process.state() == QProcess::NotRunning) {
                seen += process.readAllStandardOutput();
                break;
            }
            process.waitForReadyRead(100);
            seen += process.readAllStandardOutput();
        }
        return seen.contains(line);
    }

    /// Waits (at most 30 s, while the process runs) until the log holds `text`.
    bool wait_for_log(QProcess& process, const QString& text) const
    {
        return wait_for_log_in(process, data_dir(), text);
    }
    static bool wait_for_log_in(QProcess& process, const std::filesystem::path& data, const QString& text)
    {
        for (int attempt = 0; attempt < 300 && !log_text_in(data).contains(text); ++attempt) {
            process.waitForReadyRead(100);
        }
        return log_text_in(data).contains(text);
    }

    [[nodiscard]] std::filesystem::path temp_path() const
    {
        return m_temp.path();
    }

protected:
    qor::testing::TempDir m_temp;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

#ifdef QOR_PHONE_PATH
/// The program with its test hook folder: it tells what it shows, takes the answer to a code dialog and
/// opens routes on request; and a phone paired with it.
class HookedProgramTest : public ProgramStartTest
{
protected:
    void SetUp() override
    {
#ifndef QOR_PROGRAM_HAS_TEST_HOOKS
        GTEST_SKIP() << "the program is built without its test hook (Debug builds only)";
#endif
        ProgramStartTest::SetUp();
    }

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

    /// The phone's arguments for `command`: its state file first, the PC over loopback last. This machine's
    /// only LAN address may be one the link refuses as a peer, so the phone always comes over loopback.
    [[nodiscard]] QStringList phone_arguments(const QStringList& command) const
    {
        return QStringList { QStringLiteral("--state"), QString::fromStdString(phone_state().string()) } + command
            + QStringList { QStringLiteral("--host"), QStringLiteral("127.0.0.1") };
    }

    /// Runs one phone command to its end; returns its standard output, failing the test on a refusal.
    QString run_phone(const QStringList& command)
    {
        std::unique_ptr<QProcess> phone(start_phone(phone_arguments(command)));
        EXPECT_TRUE(phone->waitForFinished(30000));
        const QString output = QString::fromUtf8(phone->readAllStandardOutput());
        EXPECT_EQ(phone->exitCode(), 0) << command.join(QLatin1Char(' ')).toStdString() << ": "
                                        << phone->readAllStandardError().toStdString();
        return output;
    }

    /// The paired phone's own device id, as its operations must name their origin.
    QString phone_device_id()
    {
        const QStringList lines = run_phone({ QStringLiteral("show") }).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("mobileDeviceId: "))) {
                return line.mid(16).trimmed();
            }
        }
        return {};
    }

    /// One record upserted by the phone, as it sends it.
    static qor::json::Value operation(const std::string& kind,
        const std::string& id,
        const QString& device,
        qor::json::Object payload,
        qor::json::Array hashes)
    {
        payload["id"] = id;
        qor::json::Object wire;
        wire["operationId"] = qor::uuid::uuid4();
        wire["recordType"] = kind;
        wire["recordId"] = id;
        wire["kind"] = "UPSERT";
        wire["revision"] = 1;
        wire["originDeviceId"] = device.toStdString();
        wire["occurredAt"] = "2026-03-05T14:07:00Z";
        wire["payload"] = qor::json::Value(std::move(payload));
        wire["attachmentHashes"] = qor::json::Value(std::move(hashes));
        return qor::json::Value(std::move(wire));
    }

    /// Pushes the phone's operations through its sync command and expects each one applied.
    void push_operations(const qor::json::Array& operations)
    {
        const std::filesystem::path path = temp_path() / "operations.json";
        qor::atomic_write(path, qor::json::canonical(qor::json::Value(operations)));
        const qor::json::Value reply = qor::json::parse(
            run_phone({ QStringLiteral("push"), QString::fromStdString(path.string()) }).toStdString());
        ASSERT_TRUE(reply.is_object()) << qor::json::pretty(reply);
        const qor::json::Value* results = reply.find("results");
        ASSERT_TRUE(results != nullptr && results->is_array() && results->size() == operations.size())
            << qor::json::pretty(reply);
        for (const qor::json::Value& result : results->as_array()) {
            EXPECT_EQ(qor::json::get_string(result, "status"), "APPLIED") << qor::json::pretty(reply);
        }
    }

    /// Pairs the phone from the QR on the access screen, the code confirmed in the program's dialog, and
    /// waits for the unlocked dashboard. Fails the test (fatally) on any step.
    void pair_phone(QProcess& program)
    {
        ASSERT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
            return text == QLatin1String("access");
        })) << log_text().toStdString();
        ASSERT_TRUE(wait_for_hook(program, "qr.txt", [](const QString& text) {
            return text.startsWith(QLatin1String("QOR-LINK:1:"));
        })) << log_text().toStdString();
        const QString qr = hook_file("qr.txt");
        EXPECT_TRUE(log_text().contains(QStringLiteral("Local Link TCP server started | port=")));
        EXPECT_TRUE(log_text().contains(QStringLiteral("Local Link pairing offer ready | host=")));

        std::unique_ptr<QProcess> pairing(start_phone(phone_arguments({ QStringLiteral("pair"), qr })));
        // The person compares the phone's code with the one the dialog shows, then confirms.
        ASSERT_TRUE(wait_for_hook(program, "pairing_code.txt", [](const QString& text) { return text.size() == 6; }))
            << log_text().toStdString();
        QByteArray phone_output;
        for (int attempt = 0; attempt < 100 && !phone_output.contains("Código de confirmación: "); ++attempt) {
            pairing->waitForReadyRead(100);
            phone_output += pairing->readAllStandardOutput();
        }
        EXPECT_TRUE(
            phone_output.contains(QByteArray("Código de confirmación: ") + hook_file("pairing_code.txt").toUtf8()))
            << phone_output.toStdString();
        // Written whole in one step: the program polls the folder, and an empty answer means "cancel".
        qor::atomic_write(hook_dir() / "answer", "accept");
        ASSERT_TRUE(pairing->waitForFinished(30000));
        phone_output += pairing->readAllStandardOutput();
        ASSERT_EQ(pairing->exitCode(), 0)
            << phone_output.toStdString() << pairing->readAllStandardError().toStdString();
        EXPECT_TRUE(phone_output.contains("Vinculado con ")) << phone_output.toStdString();

        // The completed pairing unlocked the session: the access monitor opens the dashboard.
        ASSERT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
            return text == QLatin1String("dashboard");
        })) << log_text().toStdString();
    }
};
#endif
