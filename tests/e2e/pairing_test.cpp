/*
 * Runs the real program and the phone tool as separate processes and checks how a paired phone
 * unlocks the desktop and how it loses that right, by revocation or because its stored secret is
 * damaged. Each test starts the program with a hook folder, pairs through pair_phone, and from
 * then on knows the program only by the text files it writes there, its log and its exit. Requests
 * go the other way, as files the program picks up. The order matters: pairing must have reached
 * the dashboard before a look changes, a link is revoked or a file is damaged.
 */
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>

#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "e2e/program_fixture.hpp"

namespace {

using PairingEndToEndTest = HookedProgramTest;

TEST_F(PairingEndToEndTest, APhonePairsFromTheQrUnlocksTheDesktopAndRevokingLocksItAgain)
{
    // The fixture owns the process, so the reference stays valid for the whole test and TearDown
    // kills the program if the test returns early.
    QProcess& program = start_with_hook();
    pair_phone(program);
    // A failed ASSERT inside pair_phone only leaves pair_phone. Without this check the test would
    // go on with a phone that never paired.
    if (HasFatalFailure()) {
        return;
    }

    // The phone forgets the PC: the access screen comes back.
    std::unique_ptr<QProcess> revoking(start_phone(phone_arguments({ QStringLiteral("revoke") })));
    ASSERT_TRUE(revoking->waitForFinished(30000));
    EXPECT_EQ(revoking->exitCode(), 0) << revoking->readAllStandardError().toStdString();
    // pair_phone ended with "dashboard" in this file, so reading "access" here means the screen
    // changed after the revocation.
    EXPECT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("access");
    })) << log_text().toStdString();

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

/// How the store's look changes while the dashboard shows, and how the phone is then revoked.
using LookAndRevocation = std::tuple<const char*, const char*>;

// The first tuple value picks how the look changes, the second how the phone is revoked; every
// pairing of the two runs as its own test.
class RevocationAfterALookChange : public HookedProgramTest, public ::testing::WithParamInterface<LookAndRevocation>
{
protected:
    /// How many dashboards have shown so far (a rebuild is one more); 0 before the first.
    [[nodiscard]] int dashboard_builds() const
    {
        // A missing file reads as empty text, which splits into one empty line, matches nothing
        // and so gives 0.
        for (const QString& line : hook_file("dashboard.txt").split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("builds="))) {
                // Skips the seven characters of "builds=": "builds=3" gives 3.
                return line.mid(7).toInt();
            }
        }
        return 0;
    }

    // The file name is the request and its content the argument. It is written atomically because
    // the program polls the folder and must not read half a request.
    void ask_hook(const char* request, const std::string& text) const
    {
        qor::atomic_write(hook_dir() / request, text);
    }

    /// "phone": the phone pushes another store name and accent; "settings": Ajustes → Apariencia → Tema.
    void change_look(QProcess& program, const std::string& way)
    {
        // Counted before anything is asked for; a rebuild that came quickly would otherwise be
        // part of the starting count and the wait below would miss it.
        const int before = dashboard_builds();
        if (way == "phone") {
            qor::json::Object push;
            push["type"] = "mobileSettingsPush";
            push["schemaVersion"] = 1;
            push["revision"] = 1;
            push["sourceDeviceId"] = phone_device_id().toStdString();
            push["storeName"] = "Celulares Norte";
            push["storePhone"] = "809-555-0101";
            push["storeAddress"] = "Calle 8, Santiago";
            push["terms"] = "Garantía de 30 días";
            push["countryIso"] = "do";
            push["callingCode"] = "1";
            push["currencyCode"] = "dop";
            push["currencySymbol"] = "RD$";
            push["fractionDigits"] = 2;
            // The value, 4281236786, is above the largest signed 32-bit number (2147483647), so it
            // is stored as a 64-bit integer to stay positive.
            push["accentColor"] = static_cast<std::int64_t>(0xFF2E7D32);
            const std::filesystem::path path = temp_path() / "settings.json";
            qor::atomic_write(path, qor::json::canonical(qor::json::Value(std::move(push))));
            const QString reply = run_phone({ QStringLiteral("settings"), QString::fromStdString(path.string()) });
            EXPECT_TRUE(reply.contains(QStringLiteral("mobileSettingsApplied"))) << reply.toStdString();
            // Waiting for the new store name ties the change to this push; the build count checked
            // further down could grow for other reasons.
            ASSERT_TRUE(wait_for_hook(program, "dashboard.txt", [](const QString& text) {
                return text.contains(QStringLiteral("store=Celulares Norte"));
            })) << log_text().toStdString();
        } else {
            // Each request has its own file name, so the second does not overwrite the first.
            ask_hook("route", "5");
            ask_hook("choose", "settings_theme=light");
        }
        // The text passed in is ignored, since dashboard_builds reads the file afresh. Any growth
        // is enough: from 2, both 3 and 4 pass.
        ASSERT_TRUE(wait_for_hook(program, "dashboard.txt", [this, before](const QString&) {
            return dashboard_builds() > before;
        })) << "the change of look rebuilds the dashboard";
    }

    /// "phone": the phone forgets the PC; "screen": the PC's "Teléfonos vinculados" revokes it.
    void revoke(const std::string& way)
    {
        // The phone's command has ended when this returns, while the requests to the screen are
        // only left in the folder. The caller therefore waits for the access screen in both cases.
        if (way == "phone") {
            EXPECT_TRUE(run_phone({ QStringLiteral("revoke") }).contains(QStringLiteral("Vínculo revocado")));
        } else {
            ask_hook("route", "14");
            ask_hook("press", "device_revoke");
        }
    }
};

TEST_P(RevocationAfterALookChange, BringsTheAccessScreenBack)
{
    const auto& [look, revocation] = GetParam();
    QProcess& program = start_with_hook();
    pair_phone(program);
    if (HasFatalFailure()) {
        return;
    }
    // The change sits between pairing and revoking so that the revocation meets a dashboard
    // rebuilt after the session was unlocked.
    change_look(program, look);
    if (HasFatalFailure()) {
        return;
    }
    revoke(revocation);
    // The session's monitor finds the phone revoked at its next pass.
    EXPECT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("access");
    })) << log_text().toStdString();
    // Revoked: the phone cannot come back in.
    std::unique_ptr<QProcess> reconnecting(start_phone(phone_arguments({ QStringLiteral("reconnect") })));
    ASSERT_TRUE(reconnecting->waitForFinished(30000));
    // run_phone expects status 0 and would fail the test on the very refusal wanted here, so the
    // process is started and judged by hand.
    EXPECT_NE(reconnecting->exitCode(), 0);

    // The program is closed only after the phone was refused. With nobody listening, the
    // reconnection would fail anyway and prove nothing.
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

// Two looks times two revocations make four tests, with names such as PhonePush_RevokedOnThePc.
INSTANTIATE_TEST_SUITE_P(Ways,
    RevocationAfterALookChange,
    ::testing::Combine(::testing::Values("phone", "settings"), ::testing::Values("phone", "screen")),
    [](const ::testing::TestParamInfo<LookAndRevocation>& row) {
        // The std::string on one side makes this a comparison of text; two const char pointers
        // would be compared by address.
        return std::string(std::get<0>(row.param) == std::string("phone") ? "PhonePush" : "ThemeInSettings")
            + (std::get<1>(row.param) == std::string("phone") ? "_RevokedByThePhone" : "_RevokedOnThePc");
    });

/// The only phone's secret made unreadable while the program is closed.
struct SecretDamage
{
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    /// Damages the secrets folder; `unlock_between` first runs the program once and unlocks it with the
    /// phone (the sound secret opens), then damages `then`.
    std::function<void(const std::filesystem::path& secret, const std::filesystem::path& check)> damage;
    // Left empty when the row has no second damage; the test checks it before calling.
    std::function<void(const std::filesystem::path& secret, const std::filesystem::path& check)> then;
};

// Flips only the lowest bit, so the content differs while the length stays the same: a last byte
// of 0x42 becomes 0x43. The file must hold at least one byte.
void flip_last_byte(const std::filesystem::path& file)
{
    std::string bytes = qor::read_file(file);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    qor::atomic_write(file, bytes, qor::AtomicWriteOptions { .private_mode = true });
}

// The old file goes first because mkfifo fails on a path that exists. An ordinary blocking open
// for reading waits on a pipe with no writer, so a start that did so would hang here.
void make_pipe(const std::filesystem::path& file)
{
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

class DamagedSecretOnStart : public HookedProgramTest, public ::testing::WithParamInterface<SecretDamage>
{
protected:
    /// Closes the program and forgets what its hook last told.
    void stop(QProcess& program)
    {
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(15000));
        // Files left from the last run would satisfy the next wait at once, before the new process
        // had shown anything.
        for (const char* told : { "screen.txt", "qr.txt", "dashboard.txt" }) {
            std::filesystem::remove(hook_dir() / told);
        }
    }
};

TEST_P(DamagedSecretOnStart, RevokesThePhoneSaysWhyAndOffersAPairingCode)
{
    const SecretDamage& row = GetParam();
    QProcess& first = start_with_hook();
    pair_phone(first);
    if (HasFatalFailure()) {
        return;
    }
    const std::string phone = phone_device_id().toStdString();
    const std::filesystem::path secrets = data_dir() / "LocalLink" / "secrets";
    const std::filesystem::path secret = secrets / (phone + ".dpapi");
    const std::filesystem::path check = secrets / "key_check.sealed";
    // The damage is done with the program closed, so that it is the next start that comes upon it.
    stop(first);
    row.damage(secret, check);
    if (row.then) {
        // A day of work with the sound secret: the program starts and the phone unlocks it.
        QProcess& day = start_with_hook();
        // The unlock prefix, unlike "QOR-LINK:1:", shows that the damaged check value alone did
        // not cost the phone its link.
        ASSERT_TRUE(wait_for_hook(day, "qr.txt", [](const QString& text) {
            return text.startsWith(QLatin1String("QOR-UNLOCK:1:"));
        })) << log_text().toStdString();
        EXPECT_TRUE(run_phone({ QStringLiteral("unlock"), hook_file("qr.txt") })
                        .contains(QStringLiteral("Sesión desbloqueada")));
        ASSERT_TRUE(wait_for_hook(day, "screen.txt", [](const QString& text) {
            return text == QLatin1String("dashboard");
        })) << log_text().toStdString();
        EXPECT_TRUE(log_text().contains(QStringLiteral("Local Link key check damaged")));
        stop(day);
        row.then(secret, check);
    }

    QProcess& program = start_with_hook();
    // A code that pairs the phone anew, not an error card: the registry revoked the broken link.
    EXPECT_TRUE(wait_for_hook(program, "qr.txt", [](const QString& text) {
        return text.startsWith(QLatin1String("QOR-LINK:1:"));
    })) << log_text().toStdString();
    EXPECT_TRUE(
        log_text().contains(QString::fromStdString("Local Link pairing secret damaged | mobile_device_id=" + phone)))
        << log_text().toStdString();
    // stop removed this file, so its text comes from the present start.
    EXPECT_EQ(hook_file("screen.txt"), QStringLiteral("access"));
    std::unique_ptr<QProcess> reconnecting(start_phone(phone_arguments({ QStringLiteral("reconnect") })));
    ASSERT_TRUE(reconnecting->waitForFinished(30000));
    EXPECT_NE(reconnecting->exitCode(), 0) << "the revoked phone cannot come back in";
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

// Only the middle row sets `then`, so only it goes through the start and unlock between the two
// damages.
INSTANTIATE_TEST_SUITE_P(Disk,
    DamagedSecretOnStart,
    ::testing::Values(SecretDamage { "SecretReplacedByANamedPipe",
                          [](const std::filesystem::path& secret, const std::filesystem::path&) { make_pipe(secret); },
                          nullptr },
        SecretDamage { "CheckValueDamagedOnADayOfWorkThenTheSecret",
            [](const std::filesystem::path&, const std::filesystem::path& check) { flip_last_byte(check); },
            [](const std::filesystem::path& secret, const std::filesystem::path&) { flip_last_byte(secret); } },
        SecretDamage { "CheckValueReplacedByANamedPipeAndTheSecretDamaged",
            [](const std::filesystem::path& secret, const std::filesystem::path& check) {
                make_pipe(check);
                flip_last_byte(secret);
            },
            nullptr }),
    [](const ::testing::TestParamInfo<SecretDamage>& row) { return std::string(row.param.name); });

} // namespace
