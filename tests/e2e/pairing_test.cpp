#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "e2e/program_fixture.hpp"

namespace {

using PairingEndToEndTest = HookedProgramTest;

TEST_F(PairingEndToEndTest, APhonePairsFromTheQrUnlocksTheDesktopAndRevokingLocksItAgain)
{
    QProcess& program = start_with_hook();
    pair_phone(program);
    if (HasFatalFailure()) {
        return;
    }

    // The phone forgets the PC: the access screen comes back.
    std::unique_ptr<QProcess> revoking(start_phone(phone_arguments({ QStringLiteral("revoke") })));
    ASSERT_TRUE(revoking->waitForFinished(30000));
    EXPECT_EQ(revoking->exitCode(), 0) << revoking->readAllStandardError().toStdString();
    EXPECT_TRUE(wait_for_hook(program, "screen.txt", [](const QString& text) {
        return text == QLatin1String("access");
    })) << log_text().toStdString();

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

/// How the store's look changes while the dashboard shows, and how the phone is then revoked.
using LookAndRevocation = std::tuple<const char*, const char*>;

class RevocationAfterALookChange : public HookedProgramTest, public ::testing::WithParamInterface<LookAndRevocation>
{
protected:
    /// How many dashboards have shown so far (a rebuild is one more); 0 before the first.
    [[nodiscard]] int dashboard_builds() const
    {
        for (const QString& line : hook_file("dashboard.txt").split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("builds="))) {
                return line.mid(7).toInt();
            }
        }
        return 0;
    }

    void ask_hook(const char* request, const std::string& text) const
    {
        qor::atomic_write(hook_dir() / request, text);
    }

    /// "phone": the phone pushes another store name and accent; "settings": Ajustes → Apariencia → Tema.
    void change_look(QProcess& program, const std::string& way)
    {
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
            push["accentColor"] = static_cast<std::int64_t>(0xFF2E7D32);
            const std::filesystem::path path = temp_path() / "settings.json";
            qor::atomic_write(path, qor::json::canonical(qor::json::Value(std::move(push))));
            const QString reply = run_phone({ QStringLiteral("settings"), QString::fromStdString(path.string()) });
            EXPECT_TRUE(reply.contains(QStringLiteral("mobileSettingsApplied"))) << reply.toStdString();
            ASSERT_TRUE(wait_for_hook(program, "dashboard.txt", [](const QString& text) {
                return text.contains(QStringLiteral("store=Celulares Norte"));
            })) << log_text().toStdString();
        } else {
            ask_hook("route", "5");
            ask_hook("choose", "settings_theme=light");
        }
        ASSERT_TRUE(wait_for_hook(program, "dashboard.txt", [this, before](const QString&) {
            return dashboard_builds() > before;
        })) << "the change of look rebuilds the dashboard";
    }

    /// "phone": the phone forgets the PC; "screen": the PC's "Teléfonos vinculados" revokes it.
    void revoke(const std::string& way)
    {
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
    EXPECT_NE(reconnecting->exitCode(), 0);

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

INSTANTIATE_TEST_SUITE_P(Ways,
    RevocationAfterALookChange,
    ::testing::Combine(::testing::Values("phone", "settings"), ::testing::Values("phone", "screen")),
    [](const ::testing::TestParamInfo<LookAndRevocation>& row) {
        return std::string(std::get<0>(row.param) == std::string("phone") ? "PhonePush" : "ThemeInSettings")
            + (std::get<1>(row.param) == std::string("phone") ? "_RevokedByThePhone" : "_RevokedOnThePc");
    });

} // namespace
