#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/errors.hpp"

/// Our own layer over the operating system's print spooler, shaped by the raw-job calls the printing
/// service makes (open the printer, start a document, start a page, write, end the page, end the
/// document, close the printer). The program uses the installed spooler: the CUPS layer by default, a
/// recording spooler in tests, so that every document a screen prints can be checked byte for byte.
namespace qor::platform {

/// A spooler call that failed; the message names the call and the spooler's reason.
class SpoolerError : public OSError
{
public:
    using OSError::OSError;
};

/// The spooler service cannot be reached: what failed and where the owner starts it again.
inline constexpr std::string_view MSG_SPOOLER_NOT_RUNNING =
    "El servicio de impresión del sistema (CUPS) no está en marcha. Inícielo desde la configuración de "
    "impresoras del sistema y vuelva a imprimir.";

/// The spooler does not know the chosen printer: "La impresora «<name>» no está en el servicio de impresión
/// del sistema. Elija otra en Documentos › Configurar Factura y Hardware › Hardware, o instálela en la
/// configuración de impresoras del sistema."
[[nodiscard]] std::string printer_not_found_message(const std::string& name);

/// What a job is called and how its bytes are taken.
struct DocumentInfo
{
    std::string document_name;
    /// "RAW": the bytes go to the printer unchanged.
    std::string data_type;
};

/// The spooler's operations. A handle is valid from `open_printer` until `close_printer`. Every failing
/// call throws (SpoolerError or a subclass of Error); none reports failure through a return value.
/// Implementations must accept calls from any thread; a handle is used by one thread at a time.
class Spooler
{
public:
    using Handle = std::uint64_t;

    virtual ~Spooler() = default;

    /// False where the spooler service is not installed or not reachable: no printer list, no prints.
    [[nodiscard]] virtual bool available() = 0;
    /// The names of the local and connected printers, as the spooler lists them (repeats possible).
    [[nodiscard]] virtual std::vector<std::string> enum_printers() = 0;
    [[nodiscard]] virtual Handle open_printer(const std::string& name) = 0;
    virtual void start_doc(Handle printer, const DocumentInfo& info) = 0;
    virtual void start_page(Handle printer) = 0;
    virtual void write(Handle printer, std::string_view data) = 0;
    virtual void end_page(Handle printer) = 0;
    virtual void end_doc(Handle printer) = 0;
    virtual void close_printer(Handle printer) = 0;
};

/// The process's spooler: the one installed by `install_spooler`, else the CUPS layer on the default
/// scheduler (made on first use). Any thread.
[[nodiscard]] std::shared_ptr<Spooler> current_spooler();

/// Installs `spooler` process-wide (nullptr restores the default) and returns the one it replaces.
std::shared_ptr<Spooler> install_spooler(std::shared_ptr<Spooler> spooler);

/// Installs a spooler for the life of the object and restores the previous one after.
class ScopedSpooler
{
public:
    explicit ScopedSpooler(std::shared_ptr<Spooler> spooler);
    ~ScopedSpooler();
    ScopedSpooler(const ScopedSpooler&) = delete;
    ScopedSpooler& operator=(const ScopedSpooler&) = delete;

private:
    std::shared_ptr<Spooler> m_previous;
};

/// A job the recording spooler received; `complete` once its document was ended.
struct RecordedJob
{
    std::string printer;
    std::string document_name;
    std::string data_type;
    std::string data;
    bool complete = false;
};

/// A spooler in memory for tests: a configurable printer list, every call logged by name
/// ("open_printer", "start_doc", ...), every written byte kept per job, and a call that fails on demand.
class RecordingSpooler final : public Spooler
{
public:
    explicit RecordingSpooler(std::vector<std::string> printers = { "Recording Printer" }, bool available = true);

    /// The next calls of that operation ("open_printer", "start_doc", "start_page", "write", "end_page",
    /// "end_doc", "close_printer", "enum_printers") throw SpoolerError with `message`.
    void fail_on(std::string operation, std::string message = "fallo simulado de la cola de impresión");

    [[nodiscard]] std::vector<RecordedJob> jobs() const;
    /// The bytes of the last completed job; throws LookupError when there is none.
    [[nodiscard]] std::string last_job_data() const;
    [[nodiscard]] std::vector<std::string> calls() const;
    void clear();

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
    void call(const char* operation);
    RecordedJob& job_of(Handle printer);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_printers;
    bool m_available;
    std::vector<std::string> m_calls;
    std::vector<std::pair<std::string, std::string>> m_failures;
    std::vector<std::pair<Handle, std::string>> m_open;
    std::vector<std::pair<Handle, std::size_t>> m_job_of_handle;
    std::vector<RecordedJob> m_jobs;
    Handle m_next_handle = 1;
};

} // namespace qor::platform
