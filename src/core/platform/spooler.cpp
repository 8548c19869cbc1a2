/*
 * Holds the process-wide spooler and provides an in-memory one that records print jobs. Callers
 * obtain a shared pointer from current_spooler, so a spooler that is replaced meanwhile lives on
 * until they drop it. The recording spooler follows a job from open_printer through start_doc,
 * which binds the handle to a new job, to end_doc, which completes the job and removes the
 * binding. Its public methods take the object's mutex, and the private helpers rely on that.
 */
#include "core/platform/spooler.hpp"

#include <algorithm>

#include "core/platform/cups_spooler.hpp"

namespace qor::platform {

namespace {

std::mutex& spooler_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Reached through a reference so that callers can replace the pointer; spooler_mutex must be held
// for as long as that reference is used.
std::shared_ptr<Spooler>& installed()
{
    static std::shared_ptr<Spooler> spooler;
    return spooler;
}

} // namespace

std::string printer_not_found_message(const std::string& name)
{
    return "La impresora «" + name
        + "» no está en el servicio de impresión del sistema. Elija otra en Documentos › Configurar Factura y "
          "Hardware › Hardware, o instálela en la configuración de impresoras del sistema.";
}

std::shared_ptr<Spooler> current_spooler()
{
    const std::lock_guard lock(spooler_mutex());
    // Test and creation share one lock, so simultaneous first callers receive the same
    // CupsSpooler.
    if (!installed()) {
        installed() = std::make_shared<CupsSpooler>();
    }
    return installed();
}

std::shared_ptr<Spooler> install_spooler(std::shared_ptr<Spooler> spooler)
{
    const std::lock_guard lock(spooler_mutex());
    // Moving from the shared_ptr leaves it null. If the new spooler is null too, the next
    // current_spooler call creates the default again.
    std::shared_ptr<Spooler> previous = std::move(installed());
    installed() = std::move(spooler);
    return previous;
}

ScopedSpooler::ScopedSpooler(std::shared_ptr<Spooler> spooler)
    : m_previous(install_spooler(std::move(spooler)))
{
}

ScopedSpooler::~ScopedSpooler()
{
    // Puts back whatever was installed at construction, even null, so nested scopes must end in
    // reverse order.
    install_spooler(std::move(m_previous));
}

RecordingSpooler::RecordingSpooler(std::vector<std::string> printers, bool available)
    : m_printers(std::move(printers))
    , m_available(available)
{
}

void RecordingSpooler::fail_on(std::string operation, std::string message)
{
    const std::lock_guard lock(m_mutex);
    m_failures.emplace_back(std::move(operation), std::move(message));
}

std::vector<RecordedJob> RecordingSpooler::jobs() const
{
    const std::lock_guard lock(m_mutex);
    return m_jobs;
}

std::string RecordingSpooler::last_job_data() const
{
    const std::lock_guard lock(m_mutex);
    // Searches backwards in the order jobs were started, not ended. An unfinished newer job is
    // passed over.
    for (auto job = m_jobs.rbegin(); job != m_jobs.rend(); ++job) {
        if (job->complete) {
            return job->data;
        }
    }
    throw LookupError("La cola de prueba no recibió ningún trabajo completo");
}

std::vector<std::string> RecordingSpooler::calls() const
{
    const std::lock_guard lock(m_mutex);
    return m_calls;
}

void RecordingSpooler::clear()
{
    // The handle bindings are indices into m_jobs and must be dropped along with it. Open printers
    // and the handle counter are kept, so a handle opened earlier can still start a document.
    const std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_jobs.clear();
    m_job_of_handle.clear();
    m_failures.clear();
}

// Logs the call before looking for a planned failure, so failing calls appear in calls() too. The
// entry is not used up: the operation keeps failing until clear. The caller must hold m_mutex,
// which is not recursive.
void RecordingSpooler::call(const char* operation)
{
    m_calls.emplace_back(operation);
    const auto failure =
        std::find_if(m_failures.begin(), m_failures.end(), [&](const auto& entry) { return entry.first == operation; });
    if (failure != m_failures.end()) {
        throw SpoolerError(failure->second, 0, operation);
    }
}

// Finds the job bound to a handle, throwing when no document is open on it. The reference points
// into m_jobs, so it must not be kept past a later start_doc, whose push_back may move the
// elements.
RecordedJob& RecordingSpooler::job_of(Handle printer)
{
    const auto found = std::find_if(
        m_job_of_handle.begin(), m_job_of_handle.end(), [&](const auto& entry) { return entry.first == printer; });
    if (found == m_job_of_handle.end()) {
        throw SpoolerError("No hay un documento abierto en esta impresora");
    }
    return m_jobs[found->second];
}

bool RecordingSpooler::available()
{
    const std::lock_guard lock(m_mutex);
    return m_available;
}

std::vector<std::string> RecordingSpooler::enum_printers()
{
    const std::lock_guard lock(m_mutex);
    call("enum_printers");
    return m_printers;
}

Spooler::Handle RecordingSpooler::open_printer(const std::string& name)
{
    const std::lock_guard lock(m_mutex);
    call("open_printer");
    if (std::find(m_printers.begin(), m_printers.end(), name) == m_printers.end()) {
        throw SpoolerError(printer_not_found_message(name), 0, "open_printer");
    }
    // Numbers start at 1 and are never reissued, so a closed handle cannot come to mean another
    // printer.
    const Handle handle = m_next_handle++;
    m_open.emplace_back(handle, name);
    return handle;
}

void RecordingSpooler::start_doc(Handle printer, const DocumentInfo& info)
{
    const std::lock_guard lock(m_mutex);
    call("start_doc");
    const auto open =
        std::find_if(m_open.begin(), m_open.end(), [&](const auto& entry) { return entry.first == printer; });
    if (open == m_open.end()) {
        throw SpoolerError("Identificador de impresora no válido");
    }
    m_jobs.push_back(RecordedJob { open->second, info.document_name, info.data_type, {}, false });
    // An index is stored rather than a pointer, because it stays correct when m_jobs grows. The
    // first job gets index 0, the second 1.
    m_job_of_handle.emplace_back(printer, m_jobs.size() - 1);
}

void RecordingSpooler::start_page(Handle printer)
{
    const std::lock_guard lock(m_mutex);
    call("start_page");
    // The job itself is not needed; the lookup is made for its exception when no document is open.
    // Pages leave no trace in the job, just in the call log.
    static_cast<void>(job_of(printer));
}

void RecordingSpooler::write(Handle printer, std::string_view data)
{
    const std::lock_guard lock(m_mutex);
    call("write");
    // Successive writes join into one string, so writing "ab" and then "c" yields "abc" with no
    // boundary kept.
    job_of(printer).data.append(data);
}

void RecordingSpooler::end_page(Handle printer)
{
    const std::lock_guard lock(m_mutex);
    call("end_page");
    static_cast<void>(job_of(printer));
}

void RecordingSpooler::end_doc(Handle printer)
{
    const std::lock_guard lock(m_mutex);
    call("end_doc");
    job_of(printer).complete = true;
    // Removing the binding makes a further write or end_doc fail, while the still open handle may
    // start another document.
    std::erase_if(m_job_of_handle, [&](const auto& entry) { return entry.first == printer; });
}

void RecordingSpooler::close_printer(Handle printer)
{
    const std::lock_guard lock(m_mutex);
    call("close_printer");
    std::erase_if(m_open, [&](const auto& entry) { return entry.first == printer; });
}

} // namespace qor::platform
