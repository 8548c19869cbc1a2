// Prints through a real CUPS scheduler started for the test in a temporary folder: its own
// configuration, a local socket instead of a network port, and one queue whose device is a file, so
// the exact bytes a printer would receive can be read back. The system's CUPS is never contacted.
#include "core/platform/cups_spooler.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <cups/cups.h>

#include "core/hardware/printer_manager.hpp"
#include "core/support/atomic_file.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace qor::platform {
namespace {

constexpr const char* CUPSD = "/usr/sbin/cupsd";
constexpr const char* QUEUE = "ticket";
constexpr auto START_DEADLINE = std::chrono::seconds(15);
constexpr auto JOB_DEADLINE = std::chrono::seconds(30);

// A queue with a driver file whose only filter passes the job through unchanged: a queue without any
// filter would hand nothing to a file device.
constexpr const char* PASS_THROUGH_PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TICKET.PPD"
*Manufacturer: "QOR"
*Product: "(Ticket)"
*ModelName: "Ticket"
*ShortNickName: "Ticket"
*NickName: "Ticket"
*PSVersion: "(3010.000) 0"
*ColorDevice: False
*cupsFilter: "application/vnd.cups-raw 0 gziptoany"
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: Roll
*PageSize Roll/Roll: ""
*CloseUI: *PageSize
*DefaultImageableArea: Roll
*ImageableArea Roll/Roll: "0 0 226 800"
*DefaultPaperDimension: Roll
*PaperDimension Roll/Roll: "226 800"
)PPD";

std::string read_or_empty(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// One private scheduler for the life of the object.
class PrivateCups
{
public:
    PrivateCups()
    {
        const std::filesystem::path root = m_dir.path();
        for (const char* folder : { "spool", "tmp", "cache", "state", "log", "ppd", "out" }) {
            std::filesystem::create_directories(root / folder);
        }
        // The scheduler runs its filters as an unprivileged user; they need the folders it writes into.
        std::filesystem::permissions(root, std::filesystem::perms(0755));
        std::filesystem::permissions(root / "out", std::filesystem::perms(01777));
        std::filesystem::permissions(root / "tmp", std::filesystem::perms(01777));
        m_socket = root / "cups.sock";
        m_output = root / "out" / "printer.bin";

        // Run as root, the test still starts the scheduler as an unprivileged user, who owns the folder.
        if (geteuid() == 0) {
            const passwd* account = getpwnam("lp");
            account = account != nullptr ? account : getpwnam("nobody");
            if (account != nullptr) {
                m_run_as = std::make_pair(account->pw_uid, account->pw_gid);
            }
        }
        const gid_t run_group = m_run_as ? m_run_as->second : getegid();
        const group* own_group = getgrgid(run_group);
        const std::string system_group = own_group != nullptr ? own_group->gr_name : "root";
        atomic_write(root / "cupsd.conf",
            "Listen " + m_socket.string()
                + "\nLogLevel info\nWebInterface No\nBrowsing No\nBrowseLocalProtocols none\n"
                  "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        atomic_write(root / "cups-files.conf",
            "ServerRoot " + root.string() + "\nRequestRoot " + (root / "spool").string() + "\nTempDir "
                + (root / "tmp").string() + "\nCacheDir " + (root / "cache").string() + "\nStateDir "
                + (root / "state").string() + "\nErrorLog " + (root / "log" / "error_log").string() + "\nAccessLog "
                + (root / "log" / "access_log").string() + "\nPageLog " + (root / "log" / "page_log").string()
                + "\nPrintcap " + (root / "printcap").string() + "\nServerKeychain " + (root / "ssl").string()
                + "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\nFileDevice Yes\nSystemGroup " + system_group
                + "\n");
        atomic_write(root / "printers.conf",
            std::string("<Printer ") + QUEUE + ">\nInfo Ticket printer\nDeviceURI file://" + m_output.string()
                + "\nState Idle\nAccepting Yes\nShared No\n</Printer>\n");
        atomic_write(root / "ppd" / (std::string(QUEUE) + ".ppd"), PASS_THROUGH_PPD);
        if (m_run_as) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (lchown(entry.path().c_str(), m_run_as->first, m_run_as->second) != 0) {
                    m_unowned = entry.path();
                }
            }
            if (chown(root.c_str(), m_run_as->first, m_run_as->second) != 0) {
                m_unowned = root;
            }
        }
    }

    ~PrivateCups()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    /// Starts the scheduler and waits for its socket to answer; the reason when it cannot.
    std::optional<std::string> start()
    {
        if (access(CUPSD, X_OK) != 0) {
            return std::string(CUPSD) + " is not installed";
        }
        if (m_unowned) {
            return "the scheduler's user cannot be given " + m_unowned->string();
        }
        const std::string config = (m_dir.path() / "cupsd.conf").string();
        const std::string files = (m_dir.path() / "cups-files.conf").string();
        const char* argv[] = { CUPSD, "-f", "-c", config.c_str(), "-s", files.c_str(), nullptr };
        m_pid = fork();
        if (m_pid < 0) {
            m_pid = 0;
            return std::string("cannot start ") + CUPSD;
        }
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (m_run_as
                && (setgroups(0, nullptr) != 0 || setgid(m_run_as->second) != 0 || setuid(m_run_as->first) != 0)) {
                _exit(126);
            }
            execve(CUPSD, const_cast<char* const*>(argv), environ);
            _exit(127);
        }
        CupsSpooler probe(m_socket.string());
        const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return "cupsd exited at start: " + read_or_empty(m_dir.path() / "log" / "error_log");
            }
            if (std::filesystem::exists(m_socket) && probe.available()) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "cupsd did not open its socket: " + read_or_empty(m_dir.path() / "log" / "error_log");
    }

    [[nodiscard]] const std::filesystem::path& socket() const noexcept
    {
        return m_socket;
    }

    /// Waits until the printer's file holds exactly `expected` (each job rewrites it), and returns what
    /// it holds at that moment or at the deadline.
    std::string wait_for_output(const std::string& expected) const
    {
        const auto deadline = std::chrono::steady_clock::now() + JOB_DEADLINE;
        std::string current;
        while (std::chrono::steady_clock::now() < deadline) {
            current = read_or_empty(m_output);
            if (current == expected) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return current;
    }

    [[nodiscard]] std::string log() const
    {
        return read_or_empty(m_dir.path() / "log" / "error_log");
    }

private:
    testing::TempDir m_dir;
    std::filesystem::path m_socket;
    std::filesystem::path m_output;
    std::optional<std::pair<uid_t, gid_t>> m_run_as;
    std::optional<std::filesystem::path> m_unowned;
    pid_t m_pid = 0;
};

TEST(CupsSpoolerIntegration, TicketsReachThePrinterByteForByte)
{
    PrivateCups cups;
    if (const std::optional<std::string> reason = cups.start()) {
        GTEST_SKIP() << "no private CUPS scheduler: " << *reason;
    }
    const ScopedSpooler installed(std::make_shared<CupsSpooler>(cups.socket().string()));
    EXPECT_EQ(hardware::PrinterManager::get_system_printers(), std::vector<std::string> { QUEUE });

    const hardware::PrinterManager manager { hardware::PreferenceSource(json::Object {
        { "invoice_store_name", "Taller Núñez" }, { "currency_symbol", "RD$" }, { "receipt_paper_mm", 58 } }) };
    const auto [settings, printer] = manager.resolve_receipt_settings({}, QUEUE);
    ASSERT_EQ(printer, QUEUE);

    const std::string test_ticket = manager._build_test_content(settings);
    ASSERT_TRUE(manager.print_test_ticket({}, QUEUE));
    EXPECT_EQ(cups.wait_for_output(test_ticket), test_ticket) << cups.log();

    const std::vector<hardware::SaleLine> lines { { "Pantalla OLED 漢 €", 1, 4500.0 }, { "Mica", 2, 150.5 } };
    const std::string sale =
        manager._build_sales_content("3f1c2a7e-9b3d", std::string("11/04/2026 09:05"), lines, 4801, settings);
    // The sale ticket holds a zero byte (ESC a 0): the job must carry it through unchanged.
    ASSERT_NE(sale.find('\0'), std::string::npos);
    ASSERT_TRUE(manager.print_pos_ticket("3f1c2a7e-9b3d", std::string("11/04/2026 09:05"), lines, 4801, {}, QUEUE));
    EXPECT_EQ(cups.wait_for_output(sale), sale) << cups.log();
}

TEST(CupsSpoolerIntegration, AJobWhoseDocumentNeverFinishedIsWithdrawn)
{
    PrivateCups cups;
    if (const std::optional<std::string> reason = cups.start()) {
        GTEST_SKIP() << "no private CUPS scheduler: " << *reason;
    }
    CupsSpooler spooler(cups.socket().string());
    const Spooler::Handle printer = spooler.open_printer(QUEUE);
    spooler.start_doc(printer, DocumentInfo { "QOR Rarorive", "RAW" });
    spooler.end_doc(printer);
    spooler.close_printer(printer);

    http_t* http =
        httpConnect2(cups.socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    ASSERT_NE(http, nullptr);
    cups_job_t* jobs = nullptr;
    const int active = cupsGetJobs2(http, &jobs, QUEUE, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(active, jobs);
    const int done = cupsGetJobs2(http, &jobs, QUEUE, 0, CUPS_WHICHJOBS_COMPLETED);
    bool cancelled = false;
    for (int i = 0; i < done; ++i) {
        cancelled = cancelled || jobs[i].state == IPP_JSTATE_CANCELED;
    }
    cupsFreeJobs(done, jobs);
    httpClose(http);
    EXPECT_EQ(active, 0);
    EXPECT_TRUE(cancelled) << cups.log();
}

TEST(CupsSpoolerIntegration, UnknownQueueFailsAtOpenWithItsName)
{
    PrivateCups cups;
    if (const std::optional<std::string> reason = cups.start()) {
        GTEST_SKIP() << "no private CUPS scheduler: " << *reason;
    }
    const ScopedSpooler installed(std::make_shared<CupsSpooler>(cups.socket().string()));
    try {
        hardware::PrinterManager::_print_raw("abc", "nadie");
        FAIL() << "printed to a queue that does not exist";
    } catch (const SpoolerError& error) {
        EXPECT_EQ(std::string(error.what()), printer_not_found_message("nadie"));
    }
}

TEST(CupsSpoolerIntegration, UnreachableSchedulerMeansNoThermalPrinting)
{
    const testing::TempDir dir;
    const ScopedSpooler installed(std::make_shared<CupsSpooler>((dir.path() / "no-such.sock").string()));
    EXPECT_TRUE(hardware::PrinterManager::get_system_printers().empty());
    try {
        hardware::PrinterManager::_print_raw("abc", QUEUE);
        FAIL() << "printed without a scheduler";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), MSG_SPOOLER_NOT_RUNNING);
    }
}

} // namespace
} // namespace qor::platform
