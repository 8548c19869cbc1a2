#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform/spooler.hpp"

/// The spooler layer on CUPS: one raw job ("application/vnd.cups-raw") per document.
namespace qor::platform {

/// Talks to one CUPS scheduler. Each opened printer has its own connection; `start_doc` creates the
/// job, `start_page` starts its one document, `write` streams the bytes, `end_page` finishes the
/// document (the job is then queued), and `end_doc` withdraws a job whose document never finished, so
/// that a half-written ticket is not printed. Any thread.
class CupsSpooler final : public Spooler
{
public:
    /// `server`: empty for the user's default scheduler, otherwise a host name or the path of the
    /// scheduler's local socket; `port` is used with a host name (0: the IPP default).
    explicit CupsSpooler(std::string server = {}, int port = 0);
    ~CupsSpooler() override;
    CupsSpooler(const CupsSpooler&) = delete;
    CupsSpooler& operator=(const CupsSpooler&) = delete;

    [[nodiscard]] bool available() override;
    [[nodiscard]] std::vector<std::string> enum_printers() override;
    [[nodiscard]] Handle open_printer(const std::string& name) override;
    void start_doc(Handle printer, const DocumentInfo& info) override;
    void start_page(Handle printer) override;
    void write(Handle printer, std::string_view data) override;
    void end_page(Handle printer) override;
    void end_doc(Handle printer) override;
    void close_printer(Handle printer) override;

private:
    struct Job;
    Job& job(Handle printer);

    std::string m_server;
    int m_port;
    std::mutex m_mutex;
    std::map<Handle, std::unique_ptr<Job>> m_jobs;
    Handle m_next_handle = 1;
};

} // namespace qor::platform
