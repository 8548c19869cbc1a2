#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
