#include "core/local_link/server.hpp"

#include <algorithm>
#include <any>
#include <cxxabi.h>
#include <set>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app/logging_config.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/peer_filter.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/stream.hpp"
#include "core/local_link/timed.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/random.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using asio::experimental::as_tuple;

constexpr const char* MSG_NOT_STARTED = "QOR Local Link no está iniciado";
constexpr const char* MSG_NO_SETTINGS = "Esta versión de Windows no admite ajustes móviles";
constexpr const char* MSG_CONNECTION_LOST = "Conexión Local Link interrumpida";

logging::Logger& logger()
{
    static logging::Logger& instance = logging::get_logger(std::string(logging::LOGGER_NAME) + ".local_link.server");
    return instance;
}

std::string string_member(const json::Value& object, std::string_view key)
{
    return json::get_string(object, key).value_or(std::string());
}

bool is_transport_error(const std::exception_ptr& error)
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

bool is_cancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

json::Value error_frame(const std::string& code)
{
    json::Object frame;
    frame["type"] = "error";
    frame["code"] = code;
    return json::Value(std::move(frame));
}

void put_members(json::Object&)
{
}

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

/// The phone's echoed code in text form, as the confirmation compares it: absent is empty, a number its
/// digits. Non-ASCII text cannot be compared in constant time and is refused.
std::string confirmation_code_text(const json::Value& confirmation)
{
    const json::Value* value = confirmation.find("confirmationCode");
    std::string text = value == nullptr ? std::string() : json::str(*value);
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw TypeError("El código de confirmación contiene caracteres no ASCII");
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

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
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free(demangled);
        const std::size_t last = name.rfind("::");
        return last == std::string::npos ? name : name.substr(last + 2);
    } catch (...) {
        return "unknown";
    }
}

// ---------------------------------------------------------------------------------------------------------------

struct LocalLinkServer::HandshakeState
{
    std::string stage = "hello.read";
    /// The server's end of the channel once a handshake made it; failures are then answered encrypted.
    std::optional<SecureJsonChannel> channel;
    /// A message to serve before anything is read (none of the handshakes leaves one today).
    std::optional<json::Value> pending_message;
};

/// The desktop user's answer to a pairing code, running as a task of its own.
struct ConfirmationPrompt
{
    ConfirmationPrompt(const asio::any_io_executor& executor, LinkHello hello_value, std::string code_value)
        : hello(std::move(hello_value))
        , code(std::move(code_value))
        , wake(executor)
    {
    }
    LinkHello hello;
    std::string code;
    asio::cancellation_signal cancel_signal;
    asio::steady_timer wake;
    bool done = false;
    bool answer = false;
    bool connection_closed = false;
    std::exception_ptr failure;

    void cancel()
    {
        if (!done) {
            cancel_signal.emit(asio::cancellation_type::terminal);
        }
    }
};

struct LocalLinkServer::Connection
{
    explicit Connection(asio::ip::tcp::socket socket)
        : stream(std::move(socket))
        , wake(stream.socket().get_executor())
    {
    }
    TcpStream stream;
    /// Wakes a queued connection when a slot is handed to it (or the server stops).
    asio::steady_timer wake;
    bool granted = false;
    /// The peer's address as text; its places are counted under it.
    std::string peer;
    /// Holds one of the places before a slot; `heard` once its first frame has arrived.
    bool holds_place = false;
    bool heard = false;
    /// Closed to give its place to a newer connection.
    bool yielded = false;
    /// The phone served here, once a handshake knows it (a revocation closes the connection).
    std::optional<std::string> mobile_device_id;
    /// This connection is revoking its own phone: the revocation must not cut its "revoked" answer.
    bool revoking = false;
    std::shared_ptr<ConfirmationPrompt> prompt;

    void close() noexcept
    {
        stream.close();
        if (prompt) {
            prompt->connection_closed = true;
            prompt->wake.cancel();
        }
    }
};

// ---------------------------------------------------------------------------------------------------------------

LocalLinkServer::LocalLinkServer(asio::any_io_executor executor,
    LinkedDeviceRegistry& device_store,
    PairingConfirmationHandler on_pairing_confirmation,
    MessageHandler on_message,
    SessionUnlockHandler on_session_unlocked,
    StoreSettingsHandler on_mobile_settings,
    LocalLinkServerOptions options)
    : m_executor(std::move(executor))
    , m_device_store(device_store)
    , m_on_pairing_confirmation(std::move(on_pairing_confirmation))
    , m_on_message(std::move(on_message))
    , m_on_session_unlocked(std::move(on_session_unlocked))
    , m_on_mobile_settings(std::move(on_mobile_settings))
    , m_options(std::move(options))
    , m_replays()
    , m_unlock_replays(300)
    , m_windows_device_id(device_store.get_or_create_windows_device_id())
    , m_not_served_timer(std::make_unique<asio::steady_timer>(m_executor))
    , m_tasks_done(std::make_unique<asio::steady_timer>(m_executor))
    , m_alive(std::make_shared<bool>(true))
{
    // Listeners run on the revoking thread; the connections belong to the loop.
    m_unsubscribe = m_device_store.subscribe_revocations(
        [this, alive = std::weak_ptr<bool>(m_alive), executor = m_executor](const std::string& mobile_device_id) {
            asio::post(executor, [this, alive, mobile_device_id] {
                if (alive.lock()) {
                    disconnect(mobile_device_id);
                }
            });
        });
}

LocalLinkServer::~LocalLinkServer()
{
    if (m_unsubscribe) {
        m_unsubscribe();
    }
    m_alive.reset();
}

ReferenceTime LocalLinkServer::now() const
{
    if (m_options.clock != nullptr) {
        return ReferenceTime(*m_options.clock);
    }
    return ReferenceTime();
}

ServerAddress LocalLinkServer::address() const
{
    if (!m_acceptor || !m_acceptor->is_open()) {
        throw RuntimeError(MSG_NOT_STARTED);
    }
    std::error_code error;
    const asio::ip::tcp::endpoint endpoint = m_acceptor->local_endpoint(error);
    if (error) {
        throw RuntimeError(MSG_NOT_STARTED, error.message());
    }
    return ServerAddress { endpoint.address().to_string(), endpoint.port() };
}

asio::awaitable<ServerAddress> LocalLinkServer::start()
{
    if (m_acceptor) {
        co_return address();
    }
    std::error_code error;
    const asio::ip::address_v4 host = asio::ip::make_address_v4(m_options.host, error);
    if (error) {
        throw ValueError("Dirección de escucha Local Link inválida: " + m_options.host);
    }
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_executor);
    const asio::ip::tcp::endpoint endpoint(host, m_options.port);
    const auto check = [&error] {
        if (error) {
            throw_os_error(error.value(), "No se pudo abrir QOR Local Link");
        }
    };
    acceptor->open(endpoint.protocol(), error);
    check();
    acceptor->set_option(asio::socket_base::reuse_address(true), error);
    check();
    acceptor->bind(endpoint, error);
    check();
    acceptor->listen(asio::socket_base::max_listen_connections, error);
    check();
    m_acceptor = std::move(acceptor);
    m_accepting = true;
    ++m_tasks;
    asio::co_spawn(m_executor, accept_loop(), [this](const std::exception_ptr&) { task_finished(); });
    co_return address();
}

asio::awaitable<void> LocalLinkServer::stop()
{
    if (!m_acceptor) {
        co_return;
    }
    m_accepting = false;
    std::error_code ignored;
    m_acceptor->close(ignored);
    for (const auto& connection : m_waiting) {
        connection->wake.cancel();
    }
    for (const auto& connection : m_open) {
        connection->close();
    }
    while (m_tasks > 0) {
        m_tasks_done->expires_at(asio::steady_timer::time_point::max());
        co_await m_tasks_done->async_wait(as_tuple(asio::use_awaitable));
    }
    log_not_served(true);
    m_not_served_timer->cancel();
    m_not_served_due.reset();
    m_acceptor.reset();
    m_sessions.clear();
    m_unlock_sessions.clear();
}

void LocalLinkServer::task_finished()
{
    --m_tasks;
    if (m_tasks == 0) {
        m_tasks_done->cancel();
    }
}

void LocalLinkServer::disconnect(const std::string& mobile_device_id)
{
    for (const auto& connection : m_open) {
        if (connection->mobile_device_id == mobile_device_id && !connection->revoking) {
            connection->close();
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Intake

asio::awaitable<void> LocalLinkServer::accept_loop()
{
    while (m_accepting) {
        auto [error, socket] = co_await m_acceptor->async_accept(as_tuple(asio::use_awaitable));
        if (!m_accepting || error == asio::error::operation_aborted) {
            break;
        }
        if (error) {
            // Out of descriptors, or a peer gone before the accept: pause so a full table does not spin.
            asio::steady_timer pause(m_executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(as_tuple(asio::use_awaitable));
            continue;
        }
        admit(std::move(socket));
    }
}

void LocalLinkServer::admit(asio::ip::tcp::socket socket)
{
    std::error_code error;
    const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
    std::optional<asio::ip::tcp::endpoint> peer;
    if (!error) {
        peer = endpoint;
    }
    bool local = false;
    try {
        local = m_options.peer_filter ? m_options.peer_filter(peer) : is_local_peer(peer);
    } catch (...) {
        local = false;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!local) {
        connection->close();
        return;
    }
    connection->peer = peer ? peer->address().to_string() : std::string("unknown");
    if (!make_room(connection->peer)) {
        connection->close();
        note_not_served(connection->peer, NotServedReason::Refused);
        return;
    }
    connection->holds_place = true;
    m_pending.push_back(connection);
    ++m_places[connection->peer];
    m_open.insert(connection);
    ++m_tasks;
    asio::co_spawn(m_executor, run_connection(connection), [this](const std::exception_ptr&) { task_finished(); });
}

bool LocalLinkServer::make_room(const std::string& peer)
{
    const auto held = [this](const std::string& address) {
        const auto found = m_places.find(address);
        return found == m_places.end() ? std::size_t { 0 } : found->second;
    };
    const bool peer_full = held(peer) >= m_options.max_waiting_per_address;
    if (!peer_full && m_pending.size() < m_options.max_waiting) {
        return true;
    }
    // Only a peer whose first frame has not been read gives way: one mid-handshake keeps its place. One
    // that has sent anything outranks a silent one, read or not (its hello may be waiting in the socket
    // behind a busy loop), so silent peers yield first. A peer over its own share yields one of its own
    // places; otherwise the address holding most places yields its oldest.
    std::shared_ptr<Connection> victim;
    bool victim_spoke = false;
    std::size_t victim_held = 0;
    for (const auto& candidate : m_pending) {
        if (candidate->heard || (peer_full && candidate->peer != peer)) {
            continue;
        }
        const bool candidate_spoke = candidate->stream.peer_has_sent();
        const std::size_t candidate_held = held(candidate->peer);
        if (!victim || (victim_spoke && !candidate_spoke)
            || (victim_spoke == candidate_spoke && candidate_held > victim_held)) {
            victim = candidate;
            victim_spoke = candidate_spoke;
            victim_held = candidate_held;
        }
    }
    if (!victim) {
        return false;
    }
    victim->yielded = true;
    leave_place(*victim);
    victim->close();
    note_not_served(victim->peer, NotServedReason::Yielded);
    return true;
}

void LocalLinkServer::leave_place(Connection& connection)
{
    if (!connection.holds_place) {
        return;
    }
    connection.holds_place = false;
    m_pending.erase(std::find_if(
        m_pending.begin(), m_pending.end(), [&connection](const auto& held) { return held.get() == &connection; }));
    const auto places = m_places.find(connection.peer);
    if (places != m_places.end() && --places->second == 0) {
        m_places.erase(places);
    }
}

asio::awaitable<void> LocalLinkServer::run_connection(std::shared_ptr<Connection> connection)
{
    // The first frame is awaited without a slot: a peer that says nothing holds only a place, which a
    // newer connection may take, and never keeps a phone from being served.
    json::Value first;
    std::exception_ptr unreadable;
    try {
        first = co_await with_timeout(read_plain_json(connection->stream), m_options.timeouts.first_frame);
    } catch (...) {
        unreadable = std::current_exception();
    }
    connection->heard = true;
    const auto drop = [this, &connection](std::optional<NotServedReason> reason) {
        leave_place(*connection);
        connection->close();
        m_open.erase(connection);
        if (reason && m_accepting) {
            note_not_served(connection->peer, *reason);
        }
    };
    if (connection->yielded) {
        m_open.erase(connection);
        co_return;
    }
    if (unreadable && (is_transport_error(unreadable) || is_cancellation(unreadable))) {
        bool timed_out = false;
        try {
            std::rethrow_exception(unreadable);
        } catch (const TimeoutError&) {
            timed_out = true;
        } catch (...) {
        }
        drop(is_cancellation(unreadable) ? std::nullopt
                : timed_out              ? std::optional(NotServedReason::TimedOut)
                                         : std::optional(NotServedReason::Closed));
        co_return;
    }
    if (!m_accepting) {
        drop(std::nullopt);
        co_return;
    }
    if (m_active < m_options.max_connections) {
        ++m_active;
    } else {
        m_waiting.push_back(connection);
        connection->wake.expires_after(m_options.timeouts.queue_wait);
        co_await connection->wake.async_wait(as_tuple(asio::use_awaitable));
        if (!connection->granted) {
            m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), connection), m_waiting.end());
            drop(NotServedReason::TimedOut);
            co_return;
        }
    }
    leave_place(*connection);
    try {
        co_await handle_connection(*connection, std::move(first), unreadable);
    } catch (...) {
        // Only a cancellation gets here; the slot is still given back below.
    }
    connection->close();
    m_open.erase(connection);
    release_slot();
}

void LocalLinkServer::release_slot()
{
    if (m_accepting && !m_waiting.empty()) {
        // The slot passes straight to the oldest waiting connection.
        const std::shared_ptr<Connection> next = m_waiting.front();
        m_waiting.pop_front();
        next->granted = true;
        next->wake.cancel();
        return;
    }
    --m_active;
}

void LocalLinkServer::note_not_served(const std::string& peer, NotServedReason reason)
{
    NotServed& counts = m_not_served[peer];
    switch (reason) {
    case NotServedReason::Refused:
        ++counts.refused;
        break;
    case NotServedReason::Yielded:
        ++counts.yielded;
        break;
    case NotServedReason::TimedOut:
        ++counts.timed_out;
        break;
    case NotServedReason::Closed:
        ++counts.closed;
        break;
    }
    log_not_served(false);
}

void LocalLinkServer::log_not_served(bool everything)
{
    const auto current = std::chrono::steady_clock::now();
    const auto period = m_options.timeouts.not_served_log;
    std::optional<std::chrono::steady_clock::time_point> next_due;
    for (auto it = m_not_served.begin(); it != m_not_served.end();) {
        NotServed& counts = it->second;
        const std::size_t total = counts.refused + counts.yielded + counts.timed_out + counts.closed;
        const bool due = !counts.last_line || current - *counts.last_line >= period;
        if (total > 0 && (due || everything)) {
            logger().warning("Local Link connections not served | peer=%s | count=%s | refused=%s | yielded=%s | "
                             "timed_out=%s | closed=%s",
                it->first,
                total,
                counts.refused,
                counts.yielded,
                counts.timed_out,
                counts.closed);
            counts = NotServed { .last_line = current };
        } else if (total > 0) {
            const auto due_at = *counts.last_line + period;
            next_due = next_due ? std::min(*next_due, due_at) : due_at;
        } else if (due) {
            it = m_not_served.erase(it); // quiet for a whole period: nothing left to sum up
            continue;
        }
        ++it;
    }
    if (!next_due || (m_not_served_due && *m_not_served_due <= *next_due)) {
        return;
    }
    // The rest of a period's count is written when the period ends, even if that peer goes quiet.
    m_not_served_due = next_due;
    m_not_served_timer->expires_at(*next_due);
    m_not_served_timer->async_wait([this, alive = std::weak_ptr<bool>(m_alive)](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !alive.lock()) {
            return;
        }
        m_not_served_due.reset();
        log_not_served(false);
    });
}

asio::awaitable<void> LocalLinkServer::send_plain(Connection& connection, const json::Value& value)
{
    co_await with_timeout(write_plain_json(connection.stream, value), m_options.timeouts.write);
}

asio::awaitable<void> LocalLinkServer::send_encrypted(
    Connection& connection, SecureJsonChannel& channel, const json::Value& value)
{
    co_await with_timeout(write_encrypted_json(connection.stream, channel, value), m_options.timeouts.write);
}

asio::awaitable<json::Value> LocalLinkServer::receive_encrypted(
    Connection& connection, SecureJsonChannel& channel, std::chrono::steady_clock::duration limit)
{
    co_return co_await with_timeout(read_encrypted_json(connection.stream, channel), limit);
}

asio::awaitable<void> LocalLinkServer::handle_connection(
    Connection& connection, json::Value first, std::exception_ptr unreadable)
{
    HandshakeState state;
    std::exception_ptr failure;
    try {
        if (unreadable) {
            throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "hello.decode", unreadable);
        }
        state.stage = "hello.dispatch";
        const json::Value* type = first.find("type");
        const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
        bool served = false;
        if (kind == "hello") {
            served = co_await pair(connection, first, state);
        } else if (kind == "reconnectHello") {
            served = co_await reconnect(connection, first, state);
        } else if (kind == "unlockHello") {
            served = co_await unlock(connection, first, state);
        } else {
            throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "hello.dispatch");
        }
        if (!served) {
            co_return;
        }
        const StoredLink* stored = std::any_cast<StoredLink>(&state.channel->attachment());
        if (stored == nullptr) {
            throw RuntimeError("El canal Local Link no lleva el vínculo del teléfono");
        }
        state.stage = "session.messages";
        co_await message_loop(connection, state, *stored);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (is_transport_error(failure)) {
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
            co_await send_plain(connection, *plain_answer);
        } else {
            co_await send_encrypted(connection, *state.channel, error_frame(LINK_SESSION_CLOSED));
        }
    } catch (...) {
        // The phone is gone or the channel refused the frame: the connection closes all the same.
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Offers

PairingOffer LocalLinkServer::create_pairing_offer(const std::string& advertised_host,
    const std::string& device_name,
    std::int64_t schema_version,
    std::int64_t lifetime_seconds)
{
    const ServerAddress listening = address();
    m_sessions.clear();
    PairingSession session = PairingSession::create(
        m_windows_device_id, device_name, advertised_host, listening.port, schema_version, lifetime_seconds, now());
    PairingOffer offer = session.offer();
    m_sessions.emplace(offer.session_id, std::move(session));
    return offer;
}

UnlockOffer LocalLinkServer::create_unlock_offer(
    const std::string& advertised_host, const std::string& device_name, std::int64_t lifetime_seconds)
{
    if (lifetime_seconds < 30 || lifetime_seconds > 180) {
        throw ValueError("La vigencia del QR debe estar entre 30 y 180 segundos");
    }
    const ServerAddress listening = address();
    const std::int64_t current = now().seconds();
    UnlockOffer offer;
    offer.protocol_version = PROTOCOL_VERSION;
    offer.unlock_session_id = uuid::uuid4();
    offer.windows_device_id = m_windows_device_id;
    offer.device_name = device_name;
    offer.host = advertised_host;
    offer.port = listening.port;
    offer.nonce = random_bytes(16);
    offer.expires_at = current + lifetime_seconds;
    offer.validate(current);
    m_unlock_sessions.clear();
    m_unlock_sessions.emplace(offer.unlock_session_id, offer);
    return offer;
}

void LocalLinkServer::invalidate_unlock_offer() noexcept
{
    m_unlock_sessions.clear();
}

void LocalLinkServer::purge_pairing_sessions()
{
    const std::int64_t current = now().seconds();
    std::erase_if(m_sessions, [current](const auto& entry) { return entry.second.offer().expires_at <= current; });
}

void LocalLinkServer::purge_unlock_sessions()
{
    const std::int64_t current = now().seconds();
    std::erase_if(m_unlock_sessions, [current](const auto& entry) { return entry.second.expires_at <= current; });
}

// ---------------------------------------------------------------------------------------------------------------
// Pairing

namespace {

asio::awaitable<bool> answer_no()
{
    co_return false;
}

/// Waits for the prompt's answer for at most `limit`; a closed connection ends the wait at once.
asio::awaitable<bool> wait_for_answer(ConfirmationPrompt& prompt, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!prompt.done && !prompt.connection_closed) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw TimeoutError(MSG_LINK_TIMEOUT);
        }
        prompt.wake.expires_at(deadline);
        co_await prompt.wake.async_wait(as_tuple(asio::use_awaitable));
    }
    if (!prompt.done) {
        throw ConnectionError(MSG_CONNECTION_LOST);
    }
    if (prompt.failure) {
        std::rethrow_exception(prompt.failure);
    }
    co_return prompt.answer;
}

} // namespace

asio::awaitable<bool> LocalLinkServer::reject_pairing(
    Connection& connection, SecureJsonChannel& channel, const std::string& code)
{
    co_await send_encrypted(connection, channel, message("type", "pairingRejected", "code", code));
    co_return false;
}

asio::awaitable<bool> LocalLinkServer::pair(Connection& connection, const json::Value& first, HandshakeState& state)
{
    state.stage = "pairing.hello";
    LinkHello hello;
    try {
        hello = LinkHello::from_wire(first);
    } catch (...) {
        throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "pairing.hello", std::current_exception());
    }

    state.stage = "pairing.qr_session";
    purge_pairing_sessions();
    const auto found = m_sessions.find(hello.session_id);
    if (found == m_sessions.end()) {
        throw PlaintextRejection(PAIRING_QR_MISSING_OR_EXPIRED, "pairing.qr_session");
    }
    // Taken out before anything else: one QR code serves one attempt, whatever its outcome.
    PairingSession session = std::move(found->second);
    m_sessions.erase(found);
    try {
        state.channel.emplace(session.accept_hello(hello, now()));
    } catch (...) {
        throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "pairing.key_exchange", std::current_exception());
    }
    SecureJsonChannel& channel = *state.channel;
    state.stage = "pairing.challenge";
    const std::string code = session.confirmation_code();
    co_await send_encrypted(connection,
        channel,
        message("type",
            "pairingChallenge",
            "confirmationCode",
            code,
            "deviceName",
            hello.device_name,
            "platform",
            hello.platform));

    auto prompt = std::make_shared<ConfirmationPrompt>(m_executor, hello, code);
    asio::awaitable<bool> asking =
        m_on_pairing_confirmation ? m_on_pairing_confirmation(prompt->hello, prompt->code) : answer_no();
    asio::co_spawn(m_executor,
        std::move(asking),
        asio::bind_cancellation_slot(
            prompt->cancel_signal.slot(), [prompt](const std::exception_ptr& failure, bool answer) {
                prompt->done = true;
                prompt->failure = failure;
                prompt->answer = answer;
                prompt->wake.cancel();
            }));
    connection.prompt = prompt;

    state.stage = "pairing.confirmation";
    bool mobile_accepted = false;
    bool windows_accepted = false;
    std::exception_ptr waiting_failure;
    try {
        const json::Value confirmation =
            co_await receive_encrypted(connection, channel, m_options.timeouts.pairing_confirmation);
        const json::Value* confirmed = confirmation.find("confirmed");
        mobile_accepted = string_member(confirmation, "type") == "pairingConfirmation" && confirmed != nullptr
            && confirmed->is_bool() && confirmed->as_bool()
            && constant_time_equal(as_bytes(confirmation_code_text(confirmation)), as_bytes(code));
        // The user's answer is always collected before deciding, whatever the phone said.
        windows_accepted = co_await wait_for_answer(*prompt, m_options.timeouts.pairing_confirmation);
    } catch (...) {
        waiting_failure = std::current_exception();
    }
    // Every way out of the wait closes the desktop's code dialog.
    prompt->cancel();
    connection.prompt.reset();
    if (waiting_failure) {
        std::rethrow_exception(waiting_failure);
    }

    if (!mobile_accepted || !windows_accepted) {
        co_return co_await reject_pairing(connection, channel, "USER_REJECTED");
    }

    const SecretBytes exported = session.export_pairing_secret();
    Bytes pairing_secret(exported.begin(), exported.end());
    const Clock& clock = m_options.clock != nullptr ? *m_options.clock : SystemClock::instance();
    StoredLink provisional;
    provisional.mobile_device_id = hello.mobile_device_id;
    provisional.device_name = hello.device_name;
    provisional.platform = hello.platform;
    provisional.signing_public_key = hello.signing_public_key;
    provisional.pairing_secret = pairing_secret;
    provisional.linked_at = clock.utc_now();
    provisional.last_seen_at = provisional.linked_at;

    const std::set<std::string> offered(session.offer().capabilities.begin(), session.offer().capabilities.end());
    const auto negotiated = [&](std::string_view capability) {
        return offered.contains(std::string(capability))
            && std::find(hello.capabilities.begin(), hello.capabilities.end(), capability) != hello.capabilities.end();
    };
    const bool sends_mobile_settings = negotiated("mobile-settings-v1");
    const bool requires_pairing_complete = negotiated("pairing-complete-v1");
    co_await send_encrypted(connection,
        channel,
        message("type",
            "pairingAccepted",
            "windowsDeviceId",
            m_windows_device_id,
            "requiresPairingComplete",
            requires_pairing_complete));

    json::Value settings;
    if (sends_mobile_settings) {
        state.stage = "pairing.mobile_settings";
        bool refused = false;
        try {
            settings = co_await receive_encrypted(connection, channel, m_options.timeouts.pairing_settings);
            if (string_member(settings, "type") != "mobileSettingsPush") {
                throw ValueError("Se esperaban los ajustes comerciales del móvil");
            }
            if (requires_pairing_complete) {
                if (!m_on_mobile_settings) {
                    throw ValueError(MSG_NO_SETTINGS);
                }
                // Validated only: it is applied once the link is stored.
                (void)MobileSettingsProfile::from_wire(settings, provisional.mobile_device_id);
                const json::Value* revision = settings.find("revision");
                co_await send_encrypted(connection,
                    channel,
                    message("type",
                        "mobileSettingsPrepared",
                        "revision",
                        revision != nullptr ? *revision : json::Value(),
                        "sessionId",
                        hello.session_id));
            } else {
                co_await respond_mobile_settings(
                    connection, channel, provisional, settings, "sessionId", hello.session_id);
            }
        } catch (...) {
            logger().exception("Local Link pairing rejected | stage=pairing.mobile_settings | "
                               "code=MOBILE_SETTINGS_REJECTED | error=%s",
                error_type_name(std::current_exception()));
            refused = true;
        }
        if (refused) {
            co_return co_await reject_pairing(connection, channel, "MOBILE_SETTINGS_REJECTED");
        }
    }

    if (requires_pairing_complete) {
        state.stage = "pairing.commit";
        bool refused = false;
        try {
            const json::Value completion =
                co_await receive_encrypted(connection, channel, m_options.timeouts.pairing_complete);
            if (string_member(completion, "type") != "pairingComplete") {
                throw ValueError("El móvil no completó la vinculación");
            }
            if (json::get_string(completion, "sessionId") != hello.session_id) {
                throw ValueError("La confirmación pertenece a otra sesión");
            }
            if (json::get_string(completion, "windowsDeviceId") != m_windows_device_id) {
                throw ValueError("La confirmación pertenece a otra PC");
            }
            if (json::get_string(completion, "mobileDeviceId") != hello.mobile_device_id) {
                throw ValueError("La confirmación pertenece a otro móvil");
            }
        } catch (...) {
            logger().exception(
                "Local Link pairing rejected | stage=pairing.commit | code=PAIRING_INCOMPLETE | error=%s",
                error_type_name(std::current_exception()));
            refused = true;
        }
        if (refused) {
            co_return co_await reject_pairing(connection, channel, "PAIRING_INCOMPLETE");
        }
    }

    state.stage = "pairing.persistence";
    std::optional<StoredLink> saved;
    try {
        saved = m_device_store.save_link(hello, m_windows_device_id, pairing_secret);
    } catch (...) {
        logger().exception("Local Link pairing persistence failed | stage=pairing.persistence | "
                           "code=WINDOWS_PERSIST_FAILED | mobile_device_id=%s | error=%s",
            hello.mobile_device_id,
            error_type_name(std::current_exception()));
    }
    cleanse(pairing_secret);
    if (!saved) {
        co_return co_await reject_pairing(connection, channel, "WINDOWS_PERSIST_FAILED");
    }

    if (sends_mobile_settings && requires_pairing_complete) {
        state.stage = "pairing.settings_commit";
        bool failed = false;
        try {
            (void)co_await apply_mobile_settings(*saved, settings);
        } catch (...) {
            logger().exception("Local Link settings commit failed | stage=pairing.settings_commit | "
                               "code=WINDOWS_SETTINGS_COMMIT_FAILED | mobile_device_id=%s | error=%s",
                hello.mobile_device_id,
                error_type_name(std::current_exception()));
            failed = true;
        }
        if (failed) {
            try {
                m_device_store.revoke(hello.mobile_device_id);
            } catch (...) {
                // The refusal matters more than a failed clean-up; the link is unusable without its settings.
            }
            co_return co_await reject_pairing(connection, channel, "WINDOWS_SETTINGS_COMMIT_FAILED");
        }
    }

    channel.attachment() = *saved;
    connection.mobile_device_id = hello.mobile_device_id;
    const StoredLink& stored = std::any_cast<const StoredLink&>(channel.attachment());
    if (requires_pairing_complete) {
        state.stage = "pairing.ready";
        co_await send_encrypted(connection,
            channel,
            message("type",
                "pairingReady",
                "sessionId",
                hello.session_id,
                "windowsDeviceId",
                m_windows_device_id,
                "mobileDeviceId",
                hello.mobile_device_id));
    }
    invalidate_unlock_offer();
    if (m_on_session_unlocked) {
        const std::string method = "pairing";
        co_await m_on_session_unlocked(stored, method);
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Reconnect and unlock

asio::awaitable<bool> LocalLinkServer::reconnect(
    Connection& connection, const json::Value& first, HandshakeState& state)
{
    state.stage = "reconnect.authentication";
    const ReconnectHello hello = ReconnectHello::from_wire(first);
    if (hello.windows_device_id != m_windows_device_id) {
        throw ValueError("La solicitud pertenece a otra PC");
    }
    StoredLink stored = m_device_store.get_active_link(hello.mobile_device_id);
    hello.validate(stored.pairing_secret, now());
    // Recorded only after the MAC verified, so forged hellos never fill the guard.
    m_replays.accept(hello.mobile_device_id, hello.client_nonce, now());
    const ReconnectAck ack = ReconnectAck::create(stored.pairing_secret, hello.session_id, now());
    co_await send_plain(connection, ack.to_wire());
    auto channels = create_reconnected_channels(stored.pairing_secret, hello, ack);
    state.channel.emplace(std::move(channels.first));
    connection.mobile_device_id = hello.mobile_device_id;
    m_device_store.mark_seen(hello.mobile_device_id);
    state.channel->attachment() = std::move(stored);
    state.stage = "reconnect.ready";
    co_await send_encrypted(connection, *state.channel, message("type", "connected"));
    co_return true;
}

asio::awaitable<bool> LocalLinkServer::unlock(Connection& connection, const json::Value& first, HandshakeState& state)
{
    state.stage = "unlock.authentication";
    const UnlockHello hello = UnlockHello::from_wire(first);
    if (hello.windows_device_id != m_windows_device_id) {
        throw ValueError("La solicitud pertenece a otra PC");
    }
    purge_unlock_sessions();
    const auto found = m_unlock_sessions.find(hello.unlock_session_id);
    if (found == m_unlock_sessions.end()) {
        throw ValueError("La sesión de desbloqueo no existe o expiró");
    }
    found->second.validate(now());
    if (!constant_time_equal(hello.challenge_nonce, found->second.nonce)) {
        throw ValueError("La solicitud pertenece a otro QR de desbloqueo");
    }
    StoredLink stored = m_device_store.get_active_link(hello.mobile_device_id);
    hello.validate(stored.pairing_secret, now());
    m_unlock_replays.accept(hello.mobile_device_id, hello.client_nonce, now());
    // Past authentication the code is spent: one unlock attempt per QR code.
    m_unlock_sessions.erase(hello.unlock_session_id);
    const UnlockAck ack =
        UnlockAck::create(stored.pairing_secret, hello.unlock_session_id, hello.challenge_nonce, now());

    co_await send_plain(connection, ack.to_wire());
    auto channels = create_unlocked_channels(stored.pairing_secret, hello, ack);
    state.channel.emplace(std::move(channels.first));
    SecureJsonChannel& channel = *state.channel;
    connection.mobile_device_id = hello.mobile_device_id;
    m_device_store.mark_seen(hello.mobile_device_id);

    state.stage = "unlock.ready";
    co_await send_encrypted(connection,
        channel,
        message(
            "type", "unlockReady", "unlockSessionId", hello.unlock_session_id, "windowsDeviceId", m_windows_device_id));
    json::Value request = co_await receive_encrypted(connection, channel, m_options.timeouts.unlock_request);
    if (string_member(request, "type") == "mobileSettingsPush") {
        state.stage = "unlock.mobile_settings";
        co_await respond_mobile_settings(
            connection, channel, stored, request, "unlockSessionId", hello.unlock_session_id);
        request = co_await receive_encrypted(connection, channel, m_options.timeouts.unlock_request);
    }

    state.stage = "unlock.confirmation";
    if (string_member(request, "type") != "unlockRequest") {
        throw ValueError("Se esperaba la confirmación cifrada de desbloqueo");
    }
    if (json::get_string(request, "unlockSessionId") != hello.unlock_session_id) {
        throw ValueError("La confirmación pertenece a otra sesión");
    }
    const Bytes requested_nonce = base64url_decode(string_member(request, "challengeNonce"), 16);
    if (!constant_time_equal(requested_nonce, hello.challenge_nonce)) {
        throw ValueError("La confirmación pertenece a otro QR");
    }

    channel.attachment() = std::move(stored);
    const StoredLink& attached = std::any_cast<const StoredLink&>(channel.attachment());
    invalidate_unlock_offer();
    if (m_on_session_unlocked) {
        const std::string method = "qr";
        co_await m_on_session_unlocked(attached, method);
    }
    state.stage = "unlock.accepted";
    co_await send_encrypted(connection,
        channel,
        message("type",
            "unlockAccepted",
            "unlockSessionId",
            hello.unlock_session_id,
            "windowsDeviceId",
            m_windows_device_id));
    co_return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Message loop

asio::awaitable<void> LocalLinkServer::message_loop(
    Connection& connection, HandshakeState& state, const StoredLink& stored)
{
    SecureJsonChannel& channel = *state.channel;
    std::optional<json::Value> pending = std::move(state.pending_message);
    state.pending_message.reset();
    for (;;) {
        json::Value request;
        if (pending) {
            request = std::move(*pending);
            pending.reset();
        } else {
            request = co_await receive_encrypted(connection, channel, m_options.timeouts.idle);
        }
        const std::string type = string_member(request, "type");
        if (type == "ping") {
            co_await send_encrypted(connection, channel, message("type", "pong"));
        } else if (type == "revokeLink") {
            if (json::get_string(request, "windowsDeviceId") != m_windows_device_id) {
                throw ValueError("La revocación pertenece a otra PC");
            }
            connection.revoking = true;
            m_device_store.revoke(stored.mobile_device_id);
            co_await send_encrypted(connection, channel, message("type", "revoked"));
            co_return;
        } else if (type == "mobileSettingsPush") {
            co_await respond_mobile_settings(connection, channel, stored, request, "sessionId", channel.session_id());
        } else {
            if (!m_on_message) {
                throw RuntimeError("Local Link no tiene quien atienda los mensajes");
            }
            const std::optional<json::Value> response = co_await m_on_message(stored, request);
            if (response) {
                co_await send_encrypted(connection, channel, *response);
            }
        }
    }
}

asio::awaitable<json::Value> LocalLinkServer::apply_mobile_settings(
    const StoredLink& stored, const json::Value& request)
{
    if (!m_on_mobile_settings) {
        throw ValueError(MSG_NO_SETTINGS);
    }
    json::Value result = co_await m_on_mobile_settings(stored, request);
    const std::string result_type = string_member(result, "type");
    if (!result.is_object()
        || std::find(MOBILE_SETTINGS_RESULT_TYPES.begin(), MOBILE_SETTINGS_RESULT_TYPES.end(), result_type)
            == MOBILE_SETTINGS_RESULT_TYPES.end()) {
        throw ValueError("Respuesta de ajustes móviles inválida");
    }
    const json::Value* result_revision = result.find("revision");
    const json::Value* request_revision = request.find("revision");
    const json::Value none;
    if (!(*(result_revision != nullptr ? result_revision : &none)
            == *(request_revision != nullptr ? request_revision : &none))) {
        throw ValueError("La respuesta pertenece a otra revisión de ajustes");
    }
    co_return result;
}

asio::awaitable<void> LocalLinkServer::respond_mobile_settings(Connection& connection,
    SecureJsonChannel& channel,
    const StoredLink& stored,
    const json::Value& request,
    const std::string& session_field,
    const std::string& session_id)
{
    json::Value reply = co_await apply_mobile_settings(stored, request);
    reply.as_object()[session_field] = session_id;
    co_await send_encrypted(connection, channel, reply);
}

} // namespace qor::local_link
