/*
 * Sorts stored exceptions into transport failures and cancellations, provides one shared logger,
 * and reads and builds small JSON objects. The two classifiers rethrow the pointer they are given,
 * so it must not be null.
 */
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>

#include "core/app/logging_config.hpp"
#include "core/local_link/link_context.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

/// Helpers of the link server's own files (transport, handshakes, sessions); not for other modules.
namespace qor::local_link::server_detail {

inline constexpr const char* MSG_NO_SETTINGS = "Esta versión de Windows no admite ajustes móviles";

inline logging::Logger& logger()
{
    // Looked up on the first call and kept as a reference for later ones.
    static logging::Logger& instance =
        logging::get_logger(std::string(logging::LOGGER_NAME) + std::string(SERVER_LOGGER_SUFFIX));
    return instance;
}

inline std::string string_member(const json::Value& object, std::string_view key)
{
    // No result becomes empty text, so a caller cannot tell it from a member that is empty.
    return json::get_string(object, key).value_or(std::string());
}

inline bool is_transport_error(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ConnectionError&) {
        return true;
    } catch (const TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline bool is_cancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Ends the recursion once no pairs are left.
inline void put_members(json::Object&)
{
}

// Stores one pair and passes the rest on: four arguments after the object take two rounds. An odd
// number matches no overload and does not compile.
template <typename V, typename... Rest>
void put_members(json::Object& object, std::string_view key, const V& value, const Rest&... rest)
{
    object[std::string(key)] = json::Value(value);
    put_members(object, rest...);
}

/// A message object from key, value pairs.
template <typename... Members> json::Value message(const Members&... members)
{
    json::Object object;
    put_members(object, members...);
    return json::Value(std::move(object));
}

} // namespace qor::local_link::server_detail
