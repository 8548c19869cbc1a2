#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/local_link/crypto.hpp"
#include "core/local_link/link_context.hpp"
#include "core/local_link/models.hpp"
#include "core/support/json.hpp"

/// An open session of a linked phone: the messages the link answers itself (ping, revokeLink,
/// mobileSettingsPush), every other one handed to the application's MessageHandler.
namespace qor::local_link {

/// Serves `stored`'s messages on `channel`, `first` before anything is read, until the phone revokes its
/// link (then returns); each wait is limited to the idle time. Throws the first failure: a read's, a
/// revocation for another PC (ValueError "La revocación pertenece a otra PC"), a handler's, or RuntimeError
/// "Local Link no tiene quien atienda los mensajes" for a message with no handler.
asio::awaitable<void> serve_session(const LinkContext& context,
    LinkPeer& peer,
    SecureJsonChannel& channel,
    const StoredLink& stored,
    std::optional<json::Value> first = std::nullopt);

/// Applies a settings push through the application's handler and returns its result. Throws ValueError
/// without a handler ("Esta versión de Windows no admite ajustes móviles"), for a result of no known type
/// ("Respuesta de ajustes móviles inválida"), or of another revision ("La respuesta pertenece a otra
/// revisión de ajustes"), and the handler's own errors.
asio::awaitable<json::Value> apply_mobile_settings(
    const LinkContext& context, const StoredLink& stored, const json::Value& request);

/// apply_mobile_settings, then writes its result with `session_field` set to `session_id`.
asio::awaitable<void> answer_mobile_settings(const LinkContext& context,
    LinkPeer& peer,
    SecureJsonChannel& channel,
    const StoredLink& stored,
    const json::Value& request,
    const std::string& session_field,
    const std::string& session_id);

} // namespace qor::local_link
