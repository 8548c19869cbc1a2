#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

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

} // namespace
