/*
 * Gives the protocol its reference time, its time-limited JSON reads and writes on one connection,
 * and the short error names used in logs. Both sends share the write limit fixed when the peer is
 * built, while a receive takes its limit from the caller. The peer keeps no channel, so encrypted
 * calls are handed one.
 */
#include "core/local_link/link_context.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <utility>

#include "core/local_link/framing.hpp"
#include "core/local_link/timed.hpp"

namespace qor::local_link {

ReferenceTime LinkContext::now() const
{
    if (clock != nullptr) {
        return ReferenceTime(*clock);
    }
    return ReferenceTime();
}

asio::awaitable<void> LinkPeer::send_plain(const json::Value& value)
{
    co_await with_timeout(write_plain_json(m_writer, value), m_write_limit);
}

asio::awaitable<void> LinkPeer::send_encrypted(SecureJsonChannel& channel, const json::Value& value)
{
    co_await with_timeout(write_encrypted_json(m_writer, channel, value), m_write_limit);
}

asio::awaitable<json::Value> LinkPeer::receive_encrypted(
    SecureJsonChannel& channel, std::chrono::steady_clock::duration limit)
{
    co_return co_await with_timeout(read_encrypted_json(m_reader, channel), limit);
}

// The base is initialised first and copies `code`; only then may `m_code` move from it.
PlaintextRejection::PlaintextRejection(std::string code, std::string stage, std::exception_ptr cause)
    : ValueError(code)
    , m_code(std::move(code))
    , m_stage(std::move(stage))
    , m_cause(std::move(cause))
{
}

std::string error_type_name(const std::exception_ptr& error)
{
    if (!error) {
        return "None";
    }
    try {
        std::rethrow_exception(error);
    } catch (const PlaintextRejection&) {
        return "_PlaintextRejection";
    } catch (const std::exception& failure) {
        const char* mangled = typeid(failure).name();
        int status = 0;
        // The returned buffer comes from malloc, hence the `free` below, which also accepts the
        // null of a failed call.
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free(demangled);
        // Keeps what follows the last "::": for "std::runtime_error" `last` is 3, so substr(5)
        // gives "runtime_error".
        const std::size_t last = name.rfind("::");
        return last == std::string::npos ? name : name.substr(last + 2);
    } catch (...) {
        return "unknown";
    }
}

} // namespace qor::local_link
