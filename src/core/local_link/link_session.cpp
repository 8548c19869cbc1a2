/*
 * Loops over the messages of an open session, taking a message left by the handshake before it
 * reads from the peer. Pings, revocations and settings pushes are answered here, and other types
 * go to the application's handler. Errors are not caught: they leave the loop and end the session.
 * The settings answer is split in two, so the handler's result is checked before a session field
 * is added and sent.
 */
#include "core/local_link/link_session.hpp"

#include <algorithm>
#include <utility>

#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/server_internal.hpp"

namespace qor::local_link {

using server_detail::message;
using server_detail::MSG_NO_SETTINGS;
using server_detail::string_member;

asio::awaitable<void> serve_session(const LinkContext& context,
    LinkPeer& peer,
    SecureJsonChannel& channel,
    const StoredLink& stored,
    std::optional<json::Value> first)
{
    std::optional<json::Value> pending = std::move(first);
    for (;;) {
        json::Value request;
        if (pending) {
            request = std::move(*pending);
            pending.reset();
        } else {
            // The idle limit applies to this one wait, so each message received gives the phone a
            // full new period.
            request = co_await peer.receive_encrypted(channel, context.timeouts.idle);
        }
        const std::string type = string_member(request, "type");
        if (type == "ping") {
            co_await peer.send_encrypted(channel, message("type", "pong"));
        } else if (type == "revokeLink") {
            // Checked before anything changes, so a revocation meant for another PC leaves the
            // stored link as it is.
            if (json::get_string(request, "windowsDeviceId") != context.windows_device_id) {
                throw ValueError("La revocación pertenece a otra PC");
            }
            // Marked before the store is touched. The phone is told "revoked" only after the store
            // call returns, so a failure there is never confirmed as done.
            peer.revoking = true;
            context.device_store.revoke(stored.mobile_device_id);
            co_await peer.send_encrypted(channel, message("type", "revoked"));
            co_return;
        } else if (type == "mobileSettingsPush") {
            co_await answer_mobile_settings(context, peer, channel, stored, request, "sessionId", channel.session_id());
        } else {
            if (!context.on_message) {
                throw RuntimeError("Local Link no tiene quien atienda los mensajes");
            }
            // A handler may return nothing. Then no frame is sent and the loop waits for the next
            // message.
            const std::optional<json::Value> response = co_await context.on_message(stored, request);
            if (response) {
                co_await peer.send_encrypted(channel, *response);
            }
        }
    }
}

asio::awaitable<json::Value> apply_mobile_settings(
    const LinkContext& context, const StoredLink& stored, const json::Value& request)
{
    if (!context.on_mobile_settings) {
        throw ValueError(MSG_NO_SETTINGS);
    }
    json::Value result = co_await context.on_mobile_settings(stored, request);
    const std::string result_type = string_member(result, "type");
    if (!result.is_object()
        || std::find(MOBILE_SETTINGS_RESULT_TYPES.begin(), MOBILE_SETTINGS_RESULT_TYPES.end(), result_type)
            == MOBILE_SETTINGS_RESULT_TYPES.end()) {
        throw ValueError("Respuesta de ajustes móviles inválida");
    }
    // A missing revision is compared as a default Value. Missing on both sides therefore matches,
    // while 3 against a missing one is refused.
    const json::Value* result_revision = result.find("revision");
    const json::Value* request_revision = request.find("revision");
    const json::Value none;
    if (!(*(result_revision != nullptr ? result_revision : &none)
            == *(request_revision != nullptr ? request_revision : &none))) {
        throw ValueError("La respuesta pertenece a otra revisión de ajustes");
    }
    co_return result;
}

asio::awaitable<void> answer_mobile_settings(const LinkContext& context,
    LinkPeer& peer,
    SecureJsonChannel& channel,
    const StoredLink& stored,
    const json::Value& request,
    const std::string& session_field,
    const std::string& session_id)
{
    json::Value reply = co_await apply_mobile_settings(context, stored, request);
    // Set after the handler's result was checked to be an object, and it overwrites any value the
    // handler put in that field.
    reply.as_object()[session_field] = session_id;
    co_await peer.send_encrypted(channel, reply);
}

} // namespace qor::local_link
