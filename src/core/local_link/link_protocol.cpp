/*
 * Carries one phone connection from its first frame to its end. The handshake fills a
 * HandshakeState, whose secure channel and leftover message then feed the session loop. An
 * exception from either is kept and handled after the try block, where it becomes a log line and
 * at most one error frame. That frame goes out in plain form while no channel exists and encrypted
 * once there is one.
 */
#include "core/local_link/link_protocol.hpp"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "core/local_link/link_session.hpp"
#include "core/local_link/server_internal.hpp"

namespace qor::local_link {

namespace {

using server_detail::logger;

json::Value error_frame(const std::string& code)
{
    json::Object frame;
    frame["type"] = "error";
    frame["code"] = code;
    return json::Value(std::move(frame));
}

} // namespace

LinkProtocol::LinkProtocol(LinkContext context)
    : m_context(std::move(context))
    , m_handshakes(m_context)
{
}

asio::awaitable<void> LinkProtocol::serve(LinkPeer& peer, json::Value first, std::exception_ptr unreadable)
{
    HandshakeState state;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that an unreadable first frame takes the same logging and
        // answering path as a rejection by the handshake.
        if (unreadable) {
            throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "hello.decode", unreadable);
        }
        // False means there is no session to serve, and the connection ends here with no error
        // frame.
        if (!co_await m_handshakes.run(peer, first, state)) {
            co_return;
        }
        // The pointer form of any_cast gives null on a missing or different type instead of
        // throwing, so the check below can report it.
        const StoredLink* stored = std::any_cast<StoredLink>(&state.channel->attachment());
        if (stored == nullptr) {
            throw RuntimeError("El canal Local Link no lleva el vínculo del teléfono");
        }
        state.stage = "session.messages";
        // Moving out of an optional leaves it engaged, hence the explicit reset on the next line.
        std::optional<json::Value> pending = std::move(state.pending_message);
        state.pending_message.reset();
        co_await serve_session(m_context, peer, *state.channel, *stored, std::move(pending));
        co_return;
    } catch (...) {
        // Only stored here, because C++ forbids co_await inside a catch handler and the answer has
        // to be awaited.
        failure = std::current_exception();
    }

    // Tested first so that a cancelled coroutine stops at once, with no log line and no attempt to
    // write.
    if (server_detail::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (server_detail::is_transport_error(failure)) {
        logger().warning("Local Link connection closed | stage=%s | code=TRANSPORT_CLOSED", state.stage);
        co_return;
    }
    std::optional<json::Value> plain_answer;
    try {
        std::rethrow_exception(failure);
    } catch (const PlaintextRejection& rejection) {
        const std::string cause =
            rejection.cause_error() ? error_type_name(rejection.cause_error()) : std::string("_PlaintextRejection");
        logger().warning("Local Link handshake rejected | stage=%s | code=%s | error=%s",
            rejection.stage(),
            rejection.code(),
            cause);
        plain_answer = error_frame(rejection.code());
    } catch (...) {
        const std::string code = state.channel ? LINK_SESSION_CLOSED : LINK_REJECTED;
        logger().warning("Local Link connection rejected | stage=%s | code=%s | error=%s",
            state.stage,
            code,
            error_type_name(failure));
        if (!state.channel) {
            plain_answer = error_frame(code);
        }
    }
    try {
        if (plain_answer) {
            co_await peer.send_plain(*plain_answer);
        } else {
            // plain_answer is empty only when the channel exists, so the dereference holds.
            co_await peer.send_encrypted(*state.channel, error_frame(LINK_SESSION_CLOSED));
        }
    } catch (...) {
        // The phone is gone or the channel refused the frame: the connection closes all the same.
    }
}

} // namespace qor::local_link
