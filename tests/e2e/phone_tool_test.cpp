// The qor-phone command against a PC that accepts the connection and then never answers.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "phone.hpp"
#include "testing/temp_dir.hpp"

#ifdef QOR_PHONE_PATH

namespace {

/// A listening socket on 127.0.0.1 that the kernel accepts connections for; nothing ever reads or writes.
class SilentPc
{
public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
    // which one. Connections complete in the kernel's backlog without an accept call, which is why
    // the phone gets connected and then hears nothing.
    SilentPc()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~SilentPc()
    {
        ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    SilentPc(const SilentPc&) = delete;
    SilentPc& operator=(const SilentPc&) = delete;

    [[nodiscard]] int port() const noexcept
    {
        return m_port;
    }

private:
    int m_fd;
    int m_port = 0;
};

// The state file is filled in by hand so that the tool takes itself for a paired phone and goes as
// far as connecting.
TEST(PhoneTool, GivesUpOnASilentPcAtTheDeadlineGivenOnTheCommandLine)
{
    qor::testing::TempDir dir;
    const std::filesystem::path state_file = dir.path() / "phone.json";
    qor::phone::PhoneState state = qor::phone::new_phone_state();
    state.windows_device_id = "11111111-2222-4333-8444-555555555555";
    // Any 32 bytes serve, because the silent PC never checks them.
    state.pairing_secret = qor::Bytes(32, 0x42);
    state.host = "127.0.0.1";
    qor::phone::save_phone_state(state_file, state);

    SilentPc pc;
    QProcess phone;
    phone.start(QStringLiteral(QOR_PHONE_PATH),
        { QStringLiteral("--state"),
            QString::fromStdString(state_file.string()),
            QStringLiteral("--timeout"),
            QStringLiteral("0.2"),
            QStringLiteral("reconnect"),
            QStringLiteral("--port"),
            QString::number(pc.port()) });
    // The 30 s only guard the test against a hang; the deadline under test is the 0.2 s on the
    // command line.
    ASSERT_TRUE(phone.waitForFinished(30000)) << "the phone waited for the silent PC";
    EXPECT_EQ(phone.exitStatus(), QProcess::NormalExit);
    // Together with the normal exit, status 1 shows that the tool gave up by itself and did not
    // crash.
    EXPECT_EQ(phone.exitCode(), 1);
    EXPECT_TRUE(
        QString::fromUtf8(phone.readAllStandardError()).contains(QStringLiteral("El PC no respondió a tiempo")));

    // A deadline that is no number of seconds is refused before anything is sent.
    phone.start(QStringLiteral(QOR_PHONE_PATH),
        { QStringLiteral("--state"),
            QString::fromStdString(state_file.string()),
            QStringLiteral("--timeout"),
            QStringLiteral("pronto"),
            QStringLiteral("reconnect") });
    ASSERT_TRUE(phone.waitForFinished(30000));
    EXPECT_EQ(phone.exitCode(), 1);
    // The message must name the option, which tells this refusal from the timeout above, also
    // status 1.
    EXPECT_TRUE(QString::fromUtf8(phone.readAllStandardError()).contains(QStringLiteral("--timeout")));
}

} // namespace

#endif
