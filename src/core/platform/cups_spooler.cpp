#include "core/platform/cups_spooler.hpp"

#include <cups/cups.h>

namespace qor::platform {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 5000;

struct HttpClose
{
    void operator()(http_t* http) const noexcept
    {
        httpClose(http);
    }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

[[noreturn]] void fail(const std::string& call, const std::string& printer)
{
    const char* reason = cupsLastErrorString();
    throw SpoolerError("No se pudo imprimir en \"" + printer + "\": " + call + " falló ("
            + (reason != nullptr ? reason : "error desconocido") + ")",
        0,
        call);
}

} // namespace

struct CupsSpooler::Job
{
    std::string printer;
    std::string document_name;
    Connection http;
    int job_id = 0;
    bool document_finished = false;
};

CupsSpooler::CupsSpooler(std::string server, int port)
    : m_server(std::move(server))
    , m_port(port)
{
}

CupsSpooler::~CupsSpooler() = default;

namespace {

Connection connect_to(const std::string& server, int port)
{
    const std::string host = server.empty() ? std::string(cupsServer()) : server;
    const int use_port = port > 0 ? port : ippPort();
    return Connection(
        httpConnect2(host.c_str(), use_port, nullptr, AF_UNSPEC, cupsEncryption(), 1, CONNECT_TIMEOUT_MS, nullptr));
}

} // namespace

bool CupsSpooler::available()
{
    return connect_to(m_server, m_port) != nullptr;
}

std::vector<std::string> CupsSpooler::enum_printers()
{
    const Connection http = connect_to(m_server, m_port);
    if (!http) {
        throw SpoolerError(std::string(MSG_SPOOLER_NOT_RUNNING), 0, "httpConnect2");
    }
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http.get(), &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.emplace_back(dests[i].name);
    }
    cupsFreeDests(count, dests);
    if (count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        fail("cupsGetDests2", "");
    }
    return names;
}

CupsSpooler::Job& CupsSpooler::job(Handle printer)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_jobs.find(printer);
    if (found == m_jobs.end()) {
        throw SpoolerError("Identificador de impresora no válido");
    }
    return *found->second;
}

Spooler::Handle CupsSpooler::open_printer(const std::string& name)
{
    auto opened = std::make_unique<Job>();
    opened->printer = name;
    opened->http = connect_to(m_server, m_port);
    if (!opened->http) {
        throw SpoolerError(std::string(MSG_SPOOLER_NOT_RUNNING), 0, "httpConnect2");
    }
    cups_dest_t* dest = cupsGetNamedDest(opened->http.get(), name.c_str(), nullptr);
    if (dest == nullptr) {
        throw SpoolerError(printer_not_found_message(name), 0, "cupsGetNamedDest");
    }
    cupsFreeDests(1, dest);
    const std::lock_guard lock(m_mutex);
    const Handle handle = m_next_handle++;
    m_jobs.emplace(handle, std::move(opened));
    return handle;
}

void CupsSpooler::start_doc(Handle printer, const DocumentInfo& info)
{
    Job& current = job(printer);
    if (info.data_type != "RAW") {
        throw SpoolerError("Tipo de datos de impresión no compatible: " + info.data_type);
    }
    const int id = cupsCreateJob(current.http.get(), current.printer.c_str(), info.document_name.c_str(), 0, nullptr);
    if (id == 0) {
        fail("cupsCreateJob", current.printer);
    }
    current.job_id = id;
    current.document_name = info.document_name;
}

void CupsSpooler::start_page(Handle printer)
{
    Job& current = job(printer);
    if (cupsStartDocument(current.http.get(),
            current.printer.c_str(),
            current.job_id,
            current.document_name.c_str(),
            CUPS_FORMAT_RAW,
            1)
        != HTTP_STATUS_CONTINUE) {
        fail("cupsStartDocument", current.printer);
    }
}

void CupsSpooler::write(Handle printer, std::string_view data)
{
    Job& current = job(printer);
    if (cupsWriteRequestData(current.http.get(), data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
        fail("cupsWriteRequestData", current.printer);
    }
}

void CupsSpooler::end_page(Handle printer)
{
    Job& current = job(printer);
    if (cupsFinishDocument(current.http.get(), current.printer.c_str()) > IPP_STATUS_OK_CONFLICTING) {
        fail("cupsFinishDocument", current.printer);
    }
    current.document_finished = true;
}

void CupsSpooler::end_doc(Handle printer)
{
    Job& current = job(printer);
    if (current.job_id == 0 || current.document_finished) {
        return;
    }
    // The request of an unfinished document may have left the connection mid-message: cancel on a
    // fresh one.
    const Connection http = connect_to(m_server, m_port);
    if (!http || cupsCancelJob2(http.get(), current.printer.c_str(), current.job_id, 0) > IPP_STATUS_OK_CONFLICTING) {
        fail("cupsCancelJob2", current.printer);
    }
}

void CupsSpooler::close_printer(Handle printer)
{
    std::unique_ptr<Job> closed;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_jobs.find(printer);
        if (found == m_jobs.end()) {
            throw SpoolerError("Identificador de impresora no válido");
        }
        closed = std::move(found->second);
        m_jobs.erase(found);
    }
}

} // namespace qor::platform
