/*
 * Tests the service advertiser against a D-Bus system bus: first where none listens, then with a
 * bus and an Avahi daemon started for the test. The advertiser finds its bus through an
 * environment variable, so each test sets that before creating one. Results are read back in two
 * ways: through avahi-browse, retried until the listing fits, and through a hand-built multicast
 * query that keeps the TXT strings in wire order.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/local_link/discovery.hpp"
#include "core/platform/mdns.hpp"
#include "testing/temp_dir.hpp"

namespace qor::local_link {
namespace {

// The expected service and host names below carry its first eight characters, 1a2b3c4d, so they
// change together.
const std::string ID = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

/// Sets an environment variable for the test's lifetime.
class EnvironmentValue
{
public:
    // The name is kept as a bare pointer and must outlive the object; the callers here pass string
    // literals.
    EnvironmentValue(const char* name, const std::string& value)
        : m_name(name)
    {
        // The old value is copied first, since setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(MdnsResponderTest, NoDaemonOnTheBusIsDiscoveryUnavailable)
{
    qor::testing::TempDir folder;
    // Nothing creates a socket at this path, so there is no bus to connect to.
    const EnvironmentValue bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string());
    BonjourAdvertiser advertiser;
    EXPECT_THROW(advertiser.start({ ID, "Caja", 5123, 4, { "192.168.77.5" } }), DiscoveryUnavailableError);
    EXPECT_FALSE(advertiser.registered());
}

/// The TXT strings of `instance` exactly as they travel: a one-shot query from an ephemeral port (which
/// the responder answers by unicast) and the strings of the answer's TXT record in their wire order.
std::vector<std::string> wire_txt_strings(const std::string& instance)
{
    // A DNS header with id 0x1234, no flags, one question and no records. The explicit length is
    // needed because the literal holds zero bytes, where a plain conversion would stop.
    std::string query("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    for (const std::string& label : { instance, std::string("_qor-link"), std::string("_tcp"), std::string("local") }) {
        // A label travels as a length byte and its characters, so _qor-link is preceded by 9. DNS
        // allows at most 63 bytes in a label.
        query += static_cast<char>(label.size());
        query += label;
    }
    // The zero byte ends the name; type 16 (TXT) and class 1 (Internet) follow, high byte first.
    query += std::string("\x00\x00\x10\x00\x01", 5);

    const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_fd < 0) {
        return {};
    }
    sockaddr_in group {};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    std::vector<std::string> strings;
    // UDP may lose the query or its answer, so it is sent up to ten times. Each round reads until
    // the strings are found or a second passes without a datagram.
    for (int attempt = 0; attempt < 10 && strings.empty(); ++attempt) {
        ::sendto(socket_fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        pollfd ready { socket_fd, POLLIN, 0 };
        while (strings.empty() && ::poll(&ready, 1, 1000) == 1) {
            std::string answer(9000, '\0');
            const ssize_t got = ::recv(socket_fd, answer.data(), answer.size(), 0);
            if (got < 12) {
                continue;
            }
            answer.resize(static_cast<std::size_t>(got));
            // Offsets past the end read as 0, so a cut-off answer cannot cause an out-of-range
            // access in the parsing below.
            const auto byte = [&answer](std::size_t at) {
                return at < answer.size() ? static_cast<std::uint8_t>(answer[at]) : std::uint8_t { 0 };
            };
            // Gives the offset just after a name, which ends at a zero byte or at a two-byte
            // compression pointer, marked by its two top bits. The pointer is not followed, since
            // just the end of the name matters.
            const auto skip_name = [&](std::size_t at) {
                while (at < answer.size()) {
                    const std::uint8_t length = byte(at);
                    if (length == 0) {
                        return at + 1;
                    }
                    if ((length & 0xC0) == 0xC0) {
                        return at + 2;
                    }
                    at += 1 + length;
                }
                return answer.size();
            };
            const unsigned questions = byte(4) << 8 | byte(5);
            // Answer, authority and additional records share one layout, so they are walked as a
            // single run.
            const unsigned records = (byte(6) << 8 | byte(7)) + (byte(8) << 8 | byte(9)) + (byte(10) << 8 | byte(11));
            std::size_t at = 12;
            for (unsigned i = 0; i < questions; ++i) {
                at = skip_name(at) + 4;
            }
            for (unsigned i = 0; i < records && at < answer.size() && strings.empty(); ++i) {
                at = skip_name(at);
                const unsigned type = byte(at) << 8 | byte(at + 1);
                // Behind the name come type (2 bytes), class (2), time to live (4) and data length
                // (2), hence offsets 8 and 10.
                const std::size_t length = byte(at + 8) << 8 | byte(at + 9);
                const std::size_t data = at + 10;
                at = data + length;
                // Each string sits behind its length byte: protocol=1 has 10 characters, so the
                // next piece starts 11 bytes on. Keeping piece below the answer's size also keeps
                // piece + 1 within what substr accepts.
                for (std::size_t piece = data; type == 16 && piece < at && piece < answer.size();) {
                    strings.push_back(answer.substr(piece + 1, byte(piece)));
                    piece += 1 + byte(piece);
                }
            }
        }
    }
    ::close(socket_fd);
    return strings;
}

/// A system bus and an Avahi daemon of the test's own, in a private folder.
class PrivateAvahi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The second lookup covers /usr/sbin, which may not be on an ordinary user's PATH. A
        // missing tool skips the test instead of failing it.
        for (const char* tool : { "dbus-daemon", "avahi-daemon", "avahi-browse" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()
                && QStandardPaths::findExecutable(QString::fromLatin1(tool), { QStringLiteral("/usr/sbin") })
                       .isEmpty()) {
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
            }
        }
        const std::string socket = (m_folder.path() / "bus").string();
        // The policy lets any user connect, own names and exchange messages, so the daemon can
        // claim its name on this bus.
        write(m_folder.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path="
                + socket
                + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        write(m_folder.path() / "avahi.conf",
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
            "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        m_address = "unix:path=" + socket;
        // This copy goes to the child processes; the test's own environment stays as it was, so a
        // test must set the variable for its advertiser itself.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(m_address));

        m_bus.setProcessEnvironment(m_environment);
        m_bus.setProcessChannelMode(QProcess::MergedChannels);
        // The bus stays in the foreground so that QProcess can watch and stop it. Its printed
        // address is the sign that it is up, and the daemon is started after that because it needs
        // the bus.
        m_bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--nofork"),
                QStringLiteral("--print-address"),
                QString::fromStdString("--config-file=" + (m_folder.path() / "bus.conf").string()) });
        if (!wait_for_line(m_bus, "unix:path=")) {
            GTEST_SKIP() << "the private system bus did not start: " << m_bus_output;
        }
        m_avahi.setProcessEnvironment(m_environment);
        m_avahi.setProcessChannelMode(QProcess::MergedChannels);
        m_avahi.start(QStringLiteral("avahi-daemon"),
            { QStringLiteral("--no-chroot"),
                QStringLiteral("--no-drop-root"),
                QStringLiteral("--no-rlimits"),
                QStringLiteral("-f"),
                QString::fromStdString((m_folder.path() / "avahi.conf").string()) });
        if (!wait_for_line(m_avahi, "Server startup complete")) {
            // Not root, or another avahi-daemon holds this computer's pid file.
            GTEST_SKIP() << "avahi-daemon could not start here: " << m_bus_output;
        }
    }

    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, so a process may never have started. The
        // daemon is stopped before the bus it is connected to, and killed if it ignores the polite
        // request for five seconds.
        for (QProcess* process : { &m_avahi, &m_bus }) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    /// The resolved "=" lines of avahi-browse for the link's service type, once `ready` holds for them.
    template <typename Ready> std::string browse_until(Ready ready)
    {
        // Up to 20 runs, each of which lists the services and exits because of -t. The last
        // listing is returned even if the condition never held, so callers must check it
        // themselves.
        std::string lines;
        for (int attempt = 0; attempt < 20; ++attempt) {
            QProcess browse;
            browse.setProcessEnvironment(m_environment);
            browse.start(QStringLiteral("avahi-browse"),
                { QStringLiteral("-r"), QStringLiteral("-p"), QStringLiteral("-t"), QStringLiteral("_qor-link._tcp") });
            browse.waitForFinished(10000);
            lines = browse.readAllStandardOutput().toStdString();
            if (ready(lines)) {
                break;
            }
        }
        return lines;
    }

    std::string m_address;

private:
    static void write(const std::filesystem::path& path, const std::string& text)
    {
        std::ofstream(path) << text;
    }
    // Waits up to about ten seconds (100 rounds of 100 ms) for the text. If the process has ended
    // or never started, its remaining output is searched one last time.
    bool wait_for_line(QProcess& process, const char* text)
    {
        m_bus_output.clear();
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (process.state() == QProcess::NotRunning) {
                m_bus_output += process.readAll().toStdString();
                return m_bus_output.find(text) != std::string::npos;
            }
            process.waitForReadyRead(100);
            m_bus_output += process.readAll().toStdString();
            if (m_bus_output.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared before the processes, so it is destroyed after them and their files outlast them.
    qor::testing::TempDir m_folder;
    QProcessEnvironment m_environment;
    QProcess m_bus;
    QProcess m_avahi;
    // Holds the output of the process last waited for, the daemon's included, since each wait
    // clears it.
    std::string m_bus_output;
};

TEST_F(PrivateAvahi, TheAnnouncedServiceIsFoundWithItsPortAndTxtAndANameClashIsRenamed)
{
    const EnvironmentValue bus("DBUS_SYSTEM_BUS_ADDRESS", m_address);
    BonjourAdvertiser first;
    first.start({ ID, "Caja 1", 5123, 4, { "192.168.77.5" } });
    // avahi-browse starts a resolved entry with an equals sign, either on the first line or after
    // a line break.
    const std::string found = browse_until(
        [](const std::string& lines) { return lines.find("\n=") != std::string::npos || lines.starts_with("="); });
    EXPECT_NE(
        found.find(";Caja-1-1a2b3c4d;_qor-link._tcp;local;qor-1a2b3c4d.local;192.168.77.5;5123;"), std::string::npos)
        << found;
    // On the wire, in the written order (a browser's listing may show them in another).
    EXPECT_EQ(wire_txt_strings(first.instance_name()),
        (std::vector<std::string> { "deviceId=" + ID, "protocol=1", "schema=4", "product=qor-rarorive" }));

    // A second announcement of the same name takes the responder's next name.
    BonjourAdvertiser second;
    // Same id and name but another port, so the clash lies in the instance name alone.
    const DiscoveryRecord twin { ID, "Caja 1", 5124, 4, { "192.168.77.5" } };
    second.start(twin);
    EXPECT_NE(second.instance_name(), first.instance_name());
    EXPECT_TRUE(second.instance_name().starts_with("Caja-1-1a2b3c4d")) << second.instance_name();

    first.stop();
    second.stop();
    // A withdrawn service can linger in the listing for a moment, so this polls until the first
    // port is gone.
    const std::string after =
        browse_until([](const std::string& lines) { return lines.find("5123") == std::string::npos; });
    EXPECT_EQ(after.find(";5123;"), std::string::npos) << after;
}

} // namespace
} // namespace qor::local_link
