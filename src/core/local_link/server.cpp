/*
 * Accepts TCP connections, limits how many may wait or be served, and runs each in a coroutine of
 * its own. A socket goes from accept_loop to admit, which may close an older connection to make
 * room, then to run_connection, which reads the first frame, obtains a slot and hands over to the
 * protocol. The counters, queues and open set are shared by these coroutines without a lock, so
 * they depend on running on one thread. stop has to finish before destruction, because the
 * coroutines and their completion handlers use this object directly.
 */
#include "core/local_link/server.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/local_link/framing.hpp"
#include "core/local_link/handshake.hpp"
#include "core/local_link/peer_filter.hpp"
#include "core/local_link/server_internal.hpp"
#include "core/local_link/stream.hpp"
#include "core/local_link/timed.hpp"

namespace qor::local_link {

namespace {

using asio::experimental::as_tuple;
using server_detail::is_cancellation;
using server_detail::is_transport_error;
using server_detail::logger;

constexpr const char* MSG_NOT_STARTED = "QOR Local Link no está iniciado";

} // namespace

// ---------------------------------------------------------------------------------------------------------------

struct LocalLinkServer::Connection
{
    Connection(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration write_limit)
        : stream(std::move(socket))
        , wake(stream.socket().get_executor())
        , link(stream, stream, write_limit)
    {
    }
    // Declared before wake and link because both are built from it, and members are initialised in
    // declaration order.
    TcpStream stream;
    /// Wakes a queued connection when a slot is handed to it (or the server stops).
    asio::steady_timer wake;
    // Set by release_slot before it cancels wake; it tells a handed-over slot from a timeout or a
    // stop.
    bool granted = false;
    /// The peer's address as text; its places are counted under it.
    std::string peer;
    /// Holds one of the places before a slot; `heard` once its first frame has arrived.
    bool holds_place = false;
    // Also set when the first read fails or times out; from then on make_room passes this
    // connection over.
    bool heard = false;
    /// Closed to give its place to a newer connection.
    bool yielded = false;
    /// The protocol's view of this connection.
    LinkPeer link;

    // May run twice on one connection: stop or disconnect closes it early, and run_connection
    // closes it again on its way out.
    void close() noexcept
    {
        stream.close();
        link.closed();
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
    , m_options(std::move(options))
    , m_protocol(LinkContext {
          .executor = m_executor,
          .device_store = device_store,
          .windows_device_id = device_store.get_or_create_windows_device_id(),
          .on_pairing_confirmation = std::move(on_pairing_confirmation),
          .on_message = std::move(on_message),
          .on_session_unlocked = std::move(on_session_unlocked),
          .on_mobile_settings = std::move(on_mobile_settings),
          .timeouts = m_options.timeouts,
          .clock = m_options.clock,
      })
    , m_not_served_timer(std::make_unique<asio::steady_timer>(m_executor))
    , m_tasks_done(std::make_unique<asio::steady_timer>(m_executor))
    , m_alive(std::make_shared<bool>(true))
{
    // Listeners run on the revoking thread; the connections belong to the loop.
    m_unsubscribe = device_store.subscribe_revocations(
        [this, alive = std::weak_ptr<bool>(m_alive), executor = m_executor](const std::string& mobile_device_id) {
            // The posted handler may run after the server is gone, so it uses this only while the
            // weak token still locks.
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
    // Handlers still queued, from a revocation or the not-served timer, now find the token expired
    // and return.
    m_alive.reset();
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
    // While stop is still waiting for its tasks the acceptor exists but is closed, so a start at
    // that moment throws from address instead of opening a second listener.
    if (m_acceptor) {
        co_return address();
    }
    std::error_code error;
    const asio::ip::address_v4 host = asio::ip::make_address_v4(m_options.host, error);
    if (error) {
        throw ValueError("Dirección de escucha Local Link inválida: " + m_options.host);
    }
    // Kept in a local until it listens: if a step throws, this acceptor is destroyed and
    // m_acceptor stays empty, so start can be tried again.
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_executor);
    // Port 0, the default, lets the system choose a free port; address then reports the one
    // actually bound.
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
    // Counted before the spawn, so stop also waits for a coroutine that has not run yet. The
    // completion handler takes it off again, whether the coroutine returns or throws.
    ++m_tasks;
    asio::co_spawn(m_executor, accept_loop(), [this](const std::exception_ptr&) { task_finished(); });
    co_return address();
}

asio::awaitable<void> LocalLinkServer::stop()
{
    if (!m_acceptor) {
        co_return;
    }
    // Cleared before anything is woken: the resumed coroutines then drop out without being counted
    // as not served, and release_slot hands no slot on.
    m_accepting = false;
    std::error_code ignored;
    m_acceptor->close(ignored);
    // Cancelling only queues the resumption, so no coroutine removes itself from m_waiting during
    // this loop.
    for (const auto& connection : m_waiting) {
        connection->wake.cancel();
    }
    for (const auto& connection : m_open) {
        connection->close();
    }
    // The timer is set never to expire; task_finished cancels it when the count reaches zero. With
    // the accept loop and three connections running, m_tasks starts at 4 here.
    while (m_tasks > 0) {
        m_tasks_done->expires_at(asio::steady_timer::time_point::max());
        co_await m_tasks_done->async_wait(as_tuple(asio::use_awaitable));
    }
    // Writing everything leaves no count outstanding, so this call arms no new timer and the
    // cancel below ends the one that may still be armed.
    log_not_served(true);
    m_not_served_timer->cancel();
    m_not_served_due.reset();
    m_acceptor.reset();
    m_protocol.handshakes().clear_offers();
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
        // A link flagged as revoking is left open. Closed ones stay in m_open until their own
        // coroutine erases them, so the set does not change under this loop.
        if (connection->link.mobile_device_id == mobile_device_id && !connection->link.revoking) {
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
        // Checked after the wait because stop may have run meanwhile; a socket accepted just then
        // is closed when it goes out of scope.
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
    // A filter that throws counts as a refusal, so its exception cannot end the accept loop.
    try {
        local = m_options.peer_filter ? m_options.peer_filter(peer) : is_local_peer(peer);
    } catch (...) {
        local = false;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), m_options.timeouts.write);
    if (!local) {
        connection->close();
        return;
    }
    // Peers whose address cannot be read share one name, and with it one per-address limit.
    connection->peer = peer ? peer->address().to_string() : std::string("unknown");
    if (!make_room(connection->peer)) {
        connection->close();
        note_not_served(connection->peer, NotServedReason::Refused);
        return;
    }
    // The flag, the m_pending entry and the m_places count belong together, and leave_place undoes
    // all three. The coroutine gets its own shared pointer, so the connection outlives its removal
    // from the containers.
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
    // An address at its limit of 8 that yields one place drops to 7 and returns to 8 with the
    // newcomer. That also frees a place when m_pending is full, so one victim is enough.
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
        // On a tie the earlier candidate stays, and m_pending is in order of age. If three silent
        // candidates come from addresses holding 3, 5 and 5 places, the second is chosen: 5 beats
        // 3, but the next 5 does not beat 5.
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
    // Marked before the close, so that when the pending read ends run_connection sees the flag and
    // does not count the connection under a second reason.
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
    // holds_place is true only while the connection is in m_pending, so the search below finds it;
    // erasing at the end iterator would be undefined.
    connection.holds_place = false;
    m_pending.erase(std::find_if(
        m_pending.begin(), m_pending.end(), [&connection](const auto& held) { return held.get() == &connection; }));
    const auto places = m_places.find(connection.peer);
    // Entries go at zero, which keeps the map to addresses that hold a place; make_room reads a
    // missing one as zero.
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
        // Stored for later because co_await is not allowed inside a catch handler and the steps
        // below may have to wait.
        unreadable = std::current_exception();
    }
    connection->heard = true;
    const auto drop = [this, &connection](std::optional<NotServedReason> reason) {
        leave_place(*connection);
        connection->close();
        m_open.erase(connection);
        // Connections ended by a stop are not reported as unserved.
        if (reason && m_accepting) {
            note_not_served(connection->peer, *reason);
        }
    };
    // One check is enough: make_room skips connections marked heard, so yielded cannot be set
    // after this point. The place was already given back and the stream closed there.
    if (connection->yielded) {
        m_open.erase(connection);
        co_return;
    }
    // Only lost connections, timeouts and cancellations end here. Any other read error is kept and
    // waits for a slot like a good frame, then goes to serve together with the empty first value.
    if (unreadable && (is_transport_error(unreadable) || is_cancellation(unreadable))) {
        // is_transport_error does not separate a timeout from a lost connection, so the error is
        // thrown again to pick the right counter.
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
    // stop may have run during the read. It wakes the queue only once, so a connection joining
    // afterwards would hold stop up until its queue wait expired.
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
        // The flag decides, not the timer's result: a slot handed over just as the timer expired
        // is still taken. release_slot has then already removed the connection from m_waiting, so
        // only the other case erases it.
        if (!connection->granted) {
            m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), connection), m_waiting.end());
            drop(NotServedReason::TimedOut);
            co_return;
        }
    }
    // Given up only once a slot is held, so queued connections count towards the waiting limits
    // too.
    leave_place(*connection);
    try {
        co_await m_protocol.serve(connection->link, std::move(first), unreadable);
    } catch (...) {
        // Only a cancellation gets here; the slot is still given back below.
    }
    connection->close();
    m_open.erase(connection);
    release_slot();
}

// A handed-over slot leaves m_active unchanged, so a newcomer cannot overtake the queue. With 5 of
// 5 slots in use and one connection waiting the count stays 5; with none waiting it falls to 4.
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
    // A new peer gets a zeroed entry without last_line, which makes it due at once: its first loss
    // is logged immediately and later ones are gathered.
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

// Taking a period of 60 s as an example, a refusal at 0 s is written at once, three more by 20 s
// are held back, and the timer writes count=3 at 60 s. If that peer then stays quiet, a call from
// 120 s on erases its entry.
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
            // last_line is set here, since an entry without one would have been due.
            const auto due_at = *counts.last_line + period;
            next_due = next_due ? std::min(*next_due, due_at) : due_at;
        } else if (due) {
            it = m_not_served.erase(it); // quiet for a whole period: nothing left to sum up
            continue;
        }
        ++it;
    }
    // A timer already armed for the same or an earlier time is kept; when it fires it calls this
    // method again, which arms the next.
    if (!next_due || (m_not_served_due && *m_not_served_due <= *next_due)) {
        return;
    }
    // The rest of a period's count is written when the period ends, even if that peer goes quiet.
    m_not_served_due = next_due;
    // Moving the expiry aborts a wait already pending, whose handler then returns without clearing
    // the new due time.
    m_not_served_timer->expires_at(*next_due);
    m_not_served_timer->async_wait([this, alive = std::weak_ptr<bool>(m_alive)](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !alive.lock()) {
            return;
        }
        // Cleared first, or the call below would take the past due time for an armed timer and
        // never arm another.
        m_not_served_due.reset();
        log_not_served(false);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Offers

PairingOffer LocalLinkServer::create_pairing_offer(const std::string& advertised_host,
    const std::string& device_name,
    std::int64_t schema_version,
    std::int64_t lifetime_seconds)
{
    // The port is taken from the open listener because the configured one may be 0. When not
    // listening, this throws before any offer is touched.
    const ServerAddress listening = address();
    return m_protocol.handshakes().create_pairing_offer(
        listening.port, advertised_host, device_name, schema_version, lifetime_seconds);
}

UnlockOffer LocalLinkServer::create_unlock_offer(
    const std::string& advertised_host, const std::string& device_name, std::int64_t lifetime_seconds)
{
    // A wrong lifetime is told before a stopped server.
    check_unlock_lifetime(lifetime_seconds);
    const ServerAddress listening = address();
    return m_protocol.handshakes().create_unlock_offer(listening.port, advertised_host, device_name, lifetime_seconds);
}

void LocalLinkServer::invalidate_unlock_offer() noexcept
{
    m_protocol.handshakes().invalidate_unlock_offer();
}

} // namespace qor::local_link
