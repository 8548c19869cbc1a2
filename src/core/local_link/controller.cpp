/*
 * Runs the computer's end of the link: it starts and stops the TCP server together with its
 * Bonjour advertisement, makes pairing and unlock offers, and passes what phones send on to the
 * handlers, the settings applier and the sync engine. Start and stop take turns through a
 * one-token channel, and both offer calls start the link first. Teardown and advertiser
 * registration run as tasks of their own, so a cancelled caller cannot leave them half done.
 * Blocking advertiser calls run on one single-thread pool and sync requests on another, while the
 * session and status members are kept without a lock and belong to the controller's executor.
 */
#include "core/local_link/controller.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app/logging_config.hpp"
#include "core/local_link/link_loop.hpp"
#include "core/local_link/sync_dispatch.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::local_link {

namespace {

// The first call looks the logger up and every later one reuses that reference.
logging::Logger& logger()
{
    static logging::Logger& instance =
        logging::get_logger(std::string(logging::LOGGER_NAME) + std::string(CONTROLLER_LOGGER_SUFFIX));
    return instance;
}

/// A warning carrying the trace of the exception being handled (call inside a catch).
template <typename... Args> void warn_with_trace(std::string_view pattern, const Args&... args)
{
    logger().log(logging::Level::Warning,
        logging::percent_format(pattern, { logging::to_log_text(args)... }),
        logging::Logger::describe_current_exception());
}

std::string quote_text(const std::string& text)
{
    return json::repr(json::Value(text));
}

// Gives an empty text for exceptions outside std::exception; `ensure_started_locked` and
// `repr_error` each handle that case.
std::string error_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return {};
    }
}

// Looks at the error code alone, so an `operation_aborted` from any operation counts as a
// cancellation, whoever caused it.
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

/// The outcome of work that must finish: it runs as a task of its own, and whoever waits for it may
/// stop waiting without cutting it short.
struct Completion
{
    // The expiry lies at the end of time, so the timer does not fire by itself: a wait on it ends
    // when `signal` is cancelled or the waiter is.
    explicit Completion(const asio::any_io_executor& executor)
        : signal(executor, asio::steady_timer::time_point::max())
    {
    }
    asio::steady_timer signal;
    // Set before `signal` is cancelled. It tells a waiter whether it woke because the work ended
    // or because it was itself cancelled.
    bool done = false;
    // Null when the work succeeded. It stays stored, so a second `wait_for` on the same completion
    // throws it again.
    std::exception_ptr failure;
};

// Starts `work` at once and returns the handle for `wait_for`. The task shares ownership of the
// completion, so the caller may drop its own pointer while the work runs.
std::shared_ptr<Completion> spawn_to_end(const asio::any_io_executor& executor, asio::awaitable<void> work)
{
    auto completion = std::make_shared<Completion>(executor);
    // `detached` connects no cancellation to the task, which is why cancelling the waiting
    // coroutine does not reach the work.
    asio::co_spawn(
        executor,
        [completion, task = std::move(work)]() mutable -> asio::awaitable<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                // A detached task has nobody to give its exception to; without this the failure
                // would be lost.
                completion->failure = std::current_exception();
            }
            // Cancelling wakes just the waits already pending. Someone who starts waiting later
            // relies on `done` being set, or would sleep on a timer that does not expire.
            completion->done = true;
            completion->signal.cancel();
        },
        asio::detached);
    return completion;
}

/// Waits for `completion`. `absorb_cancellation`: a cancellation of the waiter is absorbed and the wait
/// goes on; otherwise it ends the wait (the work runs on). Rethrows the work's failure.
asio::awaitable<void> wait_for(const std::shared_ptr<Completion>& completion, bool absorb_cancellation)
{
    if (absorb_cancellation) {
        // A waiter that was already cancelled still waits: its next waits must not fail at once.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Forgets the cancellation already received, so the waits below can block again.
        co_await asio::this_coro::reset_cancellation_state();
    }
    while (!completion->done) {
        // Both ways of waking end the wait with `operation_aborted`, so the code says nothing
        // useful and `done` is checked instead.
        asio::error_code ignored;
        auto until_done = asio::redirect_error(asio::use_awaitable, ignored);
        co_await completion->signal.async_wait(until_done);
        if (!completion->done) {
            if (!absorb_cancellation) {
                throw std::system_error(asio::error::operation_aborted);
            }
            // Clears the absorbed cancellation before the next turn of the loop.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (completion->failure) {
        std::rethrow_exception(completion->failure);
    }
}

} // namespace

// Writes the list as a Python tuple for the log: no items give "()", one item x gives "(x,)" and
// two give "(x, y)", with each item quoted.
std::string repr_texts(const std::vector<std::string>& items)
{
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + quote_text(items[i]);
    }
    if (items.size() == 1) {
        out += ",";
    }
    return out + ")";
}

// Type name and quoted message, such as Name("text") in form; an empty message leaves the
// parentheses empty, so the log still shows the type.
std::string repr_error(const std::exception_ptr& error)
{
    const std::string text = error_text(error);
    return error_type_name(error) + "(" + (text.empty() ? std::string() : quote_text(text)) + ")";
}

// ---------------------------------------------------------------------------------------------------------------

/// Not re-entrant: one token in a channel of one.
struct LocalLinkController::StartLock
{
    explicit StartLock(const asio::any_io_executor& executor)
        : tokens(executor, 1)
    {
        // The channel starts with its token inside, meaning "free". Without it the first
        // `ensure_started` or `stop` would wait for ever.
        tokens.try_send(asio::error_code {}, true);
    }
    // Receiving takes the lock and waits while the channel is empty; sending gives it back. The
    // holder's `try_send` finds room, since its own token left the one slot free.
    asio::experimental::channel<void(asio::error_code, bool)> tokens;
};

// Held by shared pointer so that the unsubscribe functions can refer to it weakly. The lists have
// no lock, so subscribing and publishing must not run on two threads at once.
struct LocalLinkController::Subscribers
{
    struct Entry
    {
        std::uint64_t id;
        StateHandler handler;
    };
    // Unlike a state handler, which is a plain call, this one is awaited.
    struct DataEntry
    {
        std::uint64_t id;
        DataChangeHandler handler;
    };
    std::vector<Entry> state;
    std::vector<DataEntry> data;
    // Counts for both lists together, and a number is not given out again, so an old unsubscribe
    // function cannot remove a newer entry.
    std::uint64_t next_id = 0;
};

// Throws ValueError when there is no settings applier. The device store and the sync engine may
// still be null afterwards: the store is then made by the first start, and sync messages are
// answered with an error. Each pool has one thread, so its jobs run one after another.
LocalLinkController::LocalLinkController(asio::any_io_executor executor, LocalLinkControllerOptions options)
    : m_executor(std::move(executor))
    , m_options(std::move(options))
    , m_device_store(m_options.device_store)
    , m_subscribers(std::make_shared<Subscribers>())
    , m_start_lock(std::make_unique<StartLock>(m_executor))
    , m_worker(std::make_unique<asio::thread_pool>(1))
    , m_sync_worker(std::make_unique<asio::thread_pool>(1))
{
    // An engine passed in directly wins; the factory is asked when there is none.
    m_sync_engine = m_options.sync_engine;
    if (!m_sync_engine && m_options.sync_engine_factory) {
        m_sync_engine = m_options.sync_engine_factory();
    }
    m_mobile_settings_applier = m_options.mobile_settings_applier;
    if (!m_mobile_settings_applier) {
        throw ValueError("El controlador Local Link necesita el aplicador de ajustes móviles");
    }
    if (!m_options.advertiser_factory) {
        m_options.advertiser_factory = [] { return std::make_unique<BonjourAdvertiser>(); };
    }
    if (!m_options.host_name) {
        m_options.host_name = [] { return local_link::host_name(); };
    }
}

// The revocation subscription goes first because its callback uses this object. Joining the pools
// then blocks until the advertiser and sync work already given to them has ended.
LocalLinkController::~LocalLinkController()
{
    if (m_revocations) {
        m_revocations();
    }
    m_worker->join();
    m_sync_worker->join();
}

void LocalLinkController::set_pairing_handler(PairingUiHandler handler)
{
    m_pairing_handler = std::move(handler);
}

void LocalLinkController::set_unlock_handler(UnlockHandler handler)
{
    m_unlock_handler = std::move(handler);
}

void LocalLinkController::set_mobile_settings_handler(MobileSettingsUiHandler handler)
{
    m_mobile_settings_handler = std::move(handler);
}

// The returned function holds the entry's number and a weak pointer, so calling it twice, or after
// the controller is gone, does nothing.
Unsubscribe LocalLinkController::subscribe(StateHandler handler)
{
    const std::uint64_t id = m_subscribers->next_id++;
    m_subscribers->state.push_back({ id, std::move(handler) });
    return [weak = std::weak_ptr<Subscribers>(m_subscribers), id] {
        if (auto subscribers = weak.lock()) {
            std::erase_if(subscribers->state, [id](const auto& entry) { return entry.id == id; });
        }
    };
}

// Same contract as `subscribe`, for handlers that are awaited after a sync message has changed
// records.
Unsubscribe LocalLinkController::subscribe_data_changes(DataChangeHandler handler)
{
    const std::uint64_t id = m_subscribers->next_id++;
    m_subscribers->data.push_back({ id, std::move(handler) });
    return [weak = std::weak_ptr<Subscribers>(m_subscribers), id] {
        if (auto subscribers = weak.lock()) {
            std::erase_if(subscribers->data, [id](const auto& entry) { return entry.id == id; });
        }
    };
}

// Stores the status before telling anyone, so a handler that asks the controller sees the new one.
// Leaving `error` out clears the previous error.
void LocalLinkController::_publish(const std::string& status, const std::optional<std::string>& error)
{
    m_status = status;
    m_error = error;
    // Handlers may subscribe or unsubscribe while they are called, which would invalidate a loop
    // over the live list. One removed during the round is still called in that round.
    const std::vector<Subscribers::Entry> snapshot = m_subscribers->state;
    for (const auto& entry : snapshot) {
        try {
            entry.handler(status, error);
        } catch (const std::exception&) {
            // A subscriber never breaks the publication.
        }
    }
}

// Awaits the observers one after another, so a slow one delays the next ones and also the phone's
// reply, which `_handle_message` returns afterwards.
asio::awaitable<void> LocalLinkController::_publish_data_changes(const std::set<std::string>& record_types)
{
    if (record_types.empty()) {
        co_return;
    }
    // The list can change during each `co_await`, so the loop runs over a copy.
    const std::vector<Subscribers::DataEntry> snapshot = m_subscribers->data;
    for (const auto& entry : snapshot) {
        try {
            co_await entry.handler(record_types);
        } catch (const std::system_error& failure) {
            // A cancellation is meant for the whole coroutine and must go on; other failures of an
            // observer are logged and the next one is called.
            if (failure.code() == asio::error::operation_aborted) {
                throw;
            }
            logger().log(logging::Level::Debug,
                "Local Link data-change observer failed",
                logging::Logger::describe_current_exception());
        } catch (const std::exception&) {
            logger().log(logging::Level::Debug,
                "Local Link data-change observer failed",
                logging::Logger::describe_current_exception());
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Start and stop

asio::awaitable<void> LocalLinkController::ensure_started()
{
    // Waits for a start or stop in progress. If this wait is cancelled, the token was not taken
    // and there is nothing to give back.
    co_await m_start_lock->tokens.async_receive(asio::use_awaitable);
    try {
        co_await ensure_started_locked();
    } catch (...) {
        // The token goes back on failure too, otherwise each later start or stop would hang.
        m_start_lock->tokens.try_send(asio::error_code {}, true);
        throw;
    }
    m_start_lock->tokens.try_send(asio::error_code {}, true);
}

// Runs the teardown as its own task and keeps the token until it has ended, even when the caller
// is cancelled. A failure of the teardown is rethrown once the token is back.
asio::awaitable<void> LocalLinkController::stop()
{
    co_await m_start_lock->tokens.async_receive(asio::use_awaitable);
    auto task = spawn_to_end(m_executor, stop_locked(true));
    std::exception_ptr failure;
    try {
        // This first wait ends at once on cancellation, while the task keeps running.
        co_await wait_for(task, false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_cancellation(failure)) {
        // A cancelled stop still finishes the stop before the cancellation goes on.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::this_coro::reset_cancellation_state();
        try {
            // The cancellation is what the caller gets, so a failure of the teardown is dropped
            // here.
            co_await wait_for(task, true);
        } catch (...) {
        }
    }
    // Given back after the teardown, so a new start cannot overlap the old server's shutdown.
    m_start_lock->tokens.try_send(asio::error_code {}, true);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Moves this coroutine to the worker thread, runs `work` there and moves back. The executor stays
// free meanwhile, and the caller resumes on it whether the work succeeded or threw.
asio::awaitable<void> LocalLinkController::run_blocking(std::shared_ptr<const std::function<void()>> work)
{
    // No temporary with a destructor inside a co_await expression: GCC 12 may destroy it twice.
    auto to_worker = asio::bind_executor(m_worker->get_executor(), asio::use_awaitable);
    auto to_loop = asio::bind_executor(m_executor, asio::use_awaitable);
    co_await asio::post(to_worker);
    std::exception_ptr failure;
    try {
        (*work)();
    } catch (...) {
        // Kept until the coroutine is back: `co_await` is not allowed inside a catch block, and
        // the caller must not see the exception on the worker thread.
        failure = std::current_exception();
    }
    // Without this hop the caller would go on running on the worker thread and touch the
    // controller's members from there.
    co_await asio::post(to_loop);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Falls back to DEFAULT_DEVICE_NAME when the lookup throws or gives an empty name.
std::string LocalLinkController::computer_name() const
{
    std::string name;
    try {
        name = m_options.host_name();
    } catch (const std::exception&) {
        name.clear();
    }
    return name.empty() ? std::string(DEFAULT_DEVICE_NAME) : name;
}

// The caller must hold the start token. A failure of the server fails the start and undoes it,
// while a failed advertisement is logged and the link runs without it.
asio::awaitable<void> LocalLinkController::ensure_started_locked()
{
    // A set `m_server` means "started". It is set before the server really listens, so the failure
    // path has to clear it again, which `stop_locked` does.
    if (m_server) {
        co_return;
    }
    _publish(LINK_STARTING);
    std::shared_ptr<Completion> advertiser_task;
    std::exception_ptr failure;
    try {
        // Made once and kept through stops and failed starts.
        if (!m_device_store) {
            if (!m_options.device_store_factory) {
                throw RuntimeError("No hay registro de dispositivos vinculados");
            }
            m_device_store = m_options.device_store_factory();
        }
        // The server gets the store by reference, so the store must outlive it.
        m_server = std::make_unique<LocalLinkServer>(
            m_executor,
            *m_device_store,
            [this](const LinkHello& hello, const std::string& code) { return _confirm_pairing(hello, code); },
            [this](const StoredLink& stored, const json::Value& message) { return _handle_message(stored, message); },
            [this](const StoredLink& stored, const std::string& method) { return _session_did_unlock(stored, method); },
            [this](const StoredLink& stored, const json::Value& message) {
                return _apply_mobile_settings(stored, message);
            },
            m_options.server_options);
        // The subscription survives a stop; checking for it keeps a restart from adding a second
        // one.
        if (!m_revocations) {
            // A phone revoked by anyone (this screen, the phone itself) no longer holds the session open.
            m_revocations = m_device_store->subscribe_revocations([this](const std::string& id) {
                // The store runs this inside the call that revokes, so the session change is
                // posted to the controller's executor instead of being made on the revoker's
                // thread.
                asio::post(m_executor, [this, id] {
                    if (m_unlocked_by_device_id == id) {
                        lock_session();
                    }
                });
            });
        }
        const ServerAddress address = co_await m_server->start();
        const std::vector<std::string> candidates = local_ipv4_candidates(m_options.address_sources);
        logger().info(
            "Local Link TCP server started | port=%s | ipv4_candidates=%r", address.port, repr_texts(candidates));
        // Having no candidate address is no failure: the server keeps listening and the status
        // still becomes running.
        if (candidates.empty()) {
            logger().warning(
                "Local Link started without Bonjour advertisement | stage=startup_discovery | code=NO_PRIVATE_IPV4");
        } else {
            // Shared because the registration running on the worker may outlast this coroutine's
            // own use of the advertiser.
            m_advertiser = std::shared_ptr<BonjourAdvertiser>(m_options.advertiser_factory());
            const DiscoveryRecord record {
                m_server->windows_device_id(), computer_name(), address.port, LINK_SCHEMA_VERSION, candidates
            };
            auto registration = std::make_shared<const std::function<void()>>(
                [advertiser = m_advertiser, record] { advertiser->start(record); });
            // Kept outside the try block so that a cancelled start can still wait for the
            // registration to end.
            advertiser_task = spawn_to_end(m_executor, run_blocking(registration));
            std::exception_ptr advertisement_failure;
            try {
                co_await wait_for(advertiser_task, false);
                logger().info("Local Link Bonjour advertisement started | service=%s | port=%s | addresses=%r",
                    record.service_name(),
                    record.port,
                    repr_texts(record.addresses));
            } catch (...) {
                // Only recorded here, because stopping the advertiser needs a `co_await`, which a
                // catch block cannot hold.
                advertisement_failure = std::current_exception();
                if (is_cancellation(advertisement_failure)) {
                    // Leaves `advertiser_task` and `m_advertiser` set, so the cleanup below waits
                    // for the registration and then withdraws it.
                    throw;
                }
                warn_with_trace("Local Link discovery unavailable | stage=startup_discovery | "
                                "code=DISCOVERY_START_FAILED | error=%s | detail=%r | service=%s | port=%s | "
                                "addresses=%r",
                    error_type_name(advertisement_failure),
                    repr_error(advertisement_failure),
                    record.service_name(),
                    record.port,
                    repr_texts(record.addresses));
            }
            if (advertisement_failure) {
                // Taken out of the member first, so a later `stop_locked` does not stop the same
                // advertiser again.
                std::shared_ptr<BonjourAdvertiser> advertiser = std::move(m_advertiser);
                m_advertiser.reset();
                if (advertiser) {
                    co_await stop_advertiser_safely(advertiser.get(), "startup_discovery");
                }
                // The registration has already ended, so a cleanup would have nothing to wait for.
                advertiser_task.reset();
            }
        }
        _publish(LINK_RUNNING);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // Undo what was started; the registration thread ends before anything is torn down. A cancelled
    // start waits for that too.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The cleanup has to be awaited normally, so the cancellation that may have brought us here is
    // cleared first; it is kept in `failure` and rethrown below.
    co_await asio::this_coro::reset_cancellation_state();
    auto cleanup = spawn_to_end(m_executor, cleanup_failed_start_locked(advertiser_task));
    try {
        co_await wait_for(cleanup, true);
    } catch (...) {
        // Logged and dropped, so the caller sees why the start failed and not why the cleanup did.
        const std::exception_ptr cleanup_failure = std::current_exception();
        warn_with_trace("Local Link controller cleanup failure | stage=startup_cleanup | code=CLEANUP_FAILED | "
                        "error=%s | detail=%r",
            error_type_name(cleanup_failure),
            repr_error(cleanup_failure));
    }
    // A cancelled start counts as stopped and not as an error, so subscribers get no error text.
    if (is_cancellation(failure)) {
        _publish(LINK_STOPPED);
        std::rethrow_exception(failure);
    }
    // A message that is empty or just white space would leave the user with nothing to read; the
    // type name is used instead.
    std::string detail = text::strip(error_text(failure));
    if (detail.empty()) {
        detail = repr_error(failure);
    }
    try {
        // Thrown again just to make it the current exception, from which `warn_with_trace` takes
        // its trace.
        std::rethrow_exception(failure);
    } catch (...) {
        warn_with_trace("Local Link controller failure | stage=startup | code=START_FAILED | error=%s | detail=%r",
            error_type_name(failure),
            quote_text(detail));
    }
    _publish(LINK_ERROR, detail);
    std::rethrow_exception(failure);
}

// `advertiser_task` is null or a Completion; it is passed as void because that type is private to
// this source file.
asio::awaitable<void> LocalLinkController::cleanup_failed_start_locked(std::shared_ptr<void> advertiser_task)
{
    if (advertiser_task) {
        const std::shared_ptr<Completion> registration = std::static_pointer_cast<Completion>(advertiser_task);
        try {
            // The worker may still be inside the advertiser's `start`; stopping begins after that
            // call has returned.
            co_await wait_for(registration, true);
        } catch (...) {
            // Whatever the registration ended with, it has ended.
        }
    }
    // Publishes nothing, because the failed start announces its own final status.
    co_await stop_locked(false);
}

// The caller must hold the start token. It also works on a half-finished start, as both the
// advertiser and the server may be null.
asio::awaitable<void> LocalLinkController::stop_locked(bool publish_status)
{
    // Both members are emptied before the first `co_await`, so code that runs during the shutdown
    // finds no server and refuses new offers.
    std::shared_ptr<BonjourAdvertiser> advertiser = std::move(m_advertiser);
    m_advertiser.reset();
    std::unique_ptr<LocalLinkServer> server = std::move(m_server);
    std::exception_ptr failure;
    try {
        if (advertiser) {
            // Withdrawn before the server closes, so the advertisement does not outlive the port
            // it names.
            co_await stop_advertiser_safely(advertiser.get(), "shutdown");
        }
        if (server) {
            co_await server->stop();
        }
    } catch (...) {
        // Held back so that the session is locked and the status published before the caller hears
        // of it.
        failure = std::current_exception();
    }
    m_session_unlocked = false;
    m_unlocked_by_device_id.reset();
    m_last_mobile_settings_profile.reset();
    session_changed();
    if (publish_status) {
        _publish(LINK_STOPPED);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Logs a failure instead of throwing it, except a cancellation, which goes on. The pointer is not
// owned: the caller keeps the advertiser alive until this returns. `stage` serves the log line
// alone.
asio::awaitable<void> LocalLinkController::stop_advertiser_safely(BonjourAdvertiser* advertiser, const char* stage)
{
    try {
        auto withdrawal = std::make_shared<const std::function<void()>>([advertiser] { advertiser->stop(); });
        co_await run_blocking(withdrawal);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (is_cancellation(failure)) {
            throw;
        }
        warn_with_trace(
            "Local Link discovery cleanup failure | stage=%s | code=DISCOVERY_STOP_FAILED | error=%s | detail=%r",
            stage,
            error_type_name(failure),
            repr_error(failure));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Offers, session and devices

std::pair<std::string, std::vector<std::string>> LocalLinkController::offer_address() const
{
    // Read afresh for each offer, so a network change since the start is taken into account.
    std::vector<std::string> candidates = local_ipv4_candidates(m_options.address_sources);
    std::optional<std::string> host = _preferred_lan_ipv4(candidates, m_options.address_sources.probe);
    if (!host) {
        throw NoLanAddressError(MSG_NO_LAN_ADDRESS);
    }
    return { *host, std::move(candidates) };
}

// Starts the link when needed, which means a failed start surfaces here as well as
// NoLanAddressError.
asio::awaitable<PairingOfferView> LocalLinkController::create_pairing_offer(std::string device_name)
{
    co_await ensure_started();
    auto [host, candidates] = offer_address();
    // `ensure_started` has already given the token back, so the server is checked again before
    // use.
    if (!m_server) {
        throw RuntimeError("QOR Local Link no está iniciado");
    }
    const PairingOffer offer = m_server->create_pairing_offer(host, device_name, LINK_SCHEMA_VERSION);
    logger().info("Local Link pairing offer ready | host=%s | port=%s | candidates=%r",
        offer.host,
        offer.port,
        repr_texts(candidates));
    co_return PairingOfferView { offer.to_qr_payload(), offer.expires_at, offer.host, offer.port };
}

// Refuses when no linked phone is left unrevoked, since none could answer the offer. An empty
// `device_name` is replaced by the host name, then by the default name.
asio::awaitable<UnlockOffer> LocalLinkController::create_unlock_offer(std::int64_t ttl_seconds, std::string device_name)
{
    // Comes before the device check because the first start may be what creates the device store.
    co_await ensure_started();
    auto [host, candidates] = offer_address();
    const std::vector<LinkedDeviceSummary> devices = list_devices();
    if (std::none_of(devices.begin(), devices.end(), [](const auto& device) { return !device.revoked_at; })) {
        throw RuntimeError(MSG_LINK_A_PHONE_FIRST);
    }
    std::string name = device_name;
    if (name.empty()) {
        try {
            name = m_options.host_name();
        } catch (const std::exception&) {
            name.clear();
        }
    }
    if (name.empty()) {
        name = DEFAULT_DEVICE_NAME;
    }
    // Cut by code points, not bytes, so no character is split: a name of 81 "é" takes 162 bytes in
    // UTF-8 and is cut to 80 of them, 160 bytes.
    const std::u32string wide = text::to_utf32(name);
    name = text::to_utf8(wide.substr(0, 80));
    if (!m_server) {
        throw RuntimeError("QOR Local Link no está iniciado");
    }
    UnlockOffer offer = m_server->create_unlock_offer(host, name, ttl_seconds);
    logger().info("Local Link unlock offer ready | host=%s | port=%s | candidates=%r",
        offer.host,
        offer.port,
        repr_texts(candidates));
    co_return offer;
}

// Does nothing while the link is stopped.
void LocalLinkController::invalidate_unlock_offer() noexcept
{
    if (m_server) {
        m_server->invalidate_unlock_offer();
    }
}

// Locks and also drops the open unlock offer. The observer is told even when the session was
// locked already.
void LocalLinkController::lock_session() noexcept
{
    m_session_unlocked = false;
    m_unlocked_by_device_id.reset();
    m_last_mobile_settings_profile.reset();
    invalidate_unlock_offer();
    session_changed();
}

// Called after the session members are set. It must swallow everything, since `lock_session` is
// noexcept and an escaping exception would end the program.
void LocalLinkController::session_changed() const
{
    if (m_options.session_observer) {
        try {
            m_options.session_observer(m_session_unlocked);
        } catch (...) {
            // An observer never breaks the session change.
        }
    }
}

std::vector<LinkedDeviceSummary> LocalLinkController::list_devices() const
{
    // Before the first start there may be no store yet, which reads as no devices.
    if (!m_device_store) {
        return {};
    }
    return m_device_store->list_devices();
}

// Has one answer, nullopt, for no store, no engine, a phone without an active link and any
// standard exception on the way. The engine is asked on the caller's thread, not on the sync
// worker.
std::optional<json::Value> LocalLinkController::sync_status(const std::string& mobile_device_id) const
{
    if (!m_device_store) {
        return std::nullopt;
    }
    try {
        const StoredLink stored = m_device_store->get_active_link(mobile_device_id);
        if (!m_sync_engine) {
            return std::nullopt;
        }
        return m_sync_engine->status(stored);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void LocalLinkController::revoke(const std::string& mobile_device_id)
{
    if (!m_device_store) {
        return;
    }
    // May also set off the subscription made at start, whose lock is posted for later; the check
    // below locks before this call returns.
    m_device_store->revoke(mobile_device_id);
    // Ignores letter case, so "AB12" given by the caller matches a stored "ab12".
    if (m_unlocked_by_device_id && text::lower(*m_unlocked_by_device_id) == text::lower(mobile_device_id)) {
        lock_session();
    }
    // The status stays the same; publishing it again tells subscribers to look anew and clears a
    // stored error.
    _publish(m_status, std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------------
// The server's callbacks

asio::awaitable<bool> LocalLinkController::_confirm_pairing(const LinkHello& hello, const std::string& code)
{
    // With nobody to ask, the pairing is refused.
    if (!m_pairing_handler) {
        co_return false;
    }
    // A copy, because the handler may be replaced while its answer is awaited and the running one
    // must stay alive.
    const PairingUiHandler handler = m_pairing_handler;
    co_return co_await handler(hello, code);
}

asio::awaitable<void> LocalLinkController::_session_did_unlock(const StoredLink& stored, const std::string& method)
{
    // The session is unlocked and the observer told before the handler is awaited, so a slow or
    // failing handler does not hold the unlock back.
    m_session_unlocked = true;
    m_unlocked_by_device_id = stored.mobile_device_id;
    // The open offer has served its purpose and is dropped whatever `method` was used.
    invalidate_unlock_offer();
    session_changed();
    if (m_unlock_handler) {
        const UnlockHandler handler = m_unlock_handler;
        co_await handler(stored, method);
    }
}

asio::awaitable<json::Value> LocalLinkController::_apply_mobile_settings(
    const StoredLink& stored, const json::Value& message)
{
    const MobileSettingsApplyResult result = m_mobile_settings_applier->apply(message, stored.mobile_device_id);
    // A stale result leaves the remembered profile alone and does not reach the handler, yet the
    // phone still receives it as its answer.
    if (result.result_type != MOBILE_SETTINGS_STALE) {
        m_last_mobile_settings_profile = result.profile;
        if (m_mobile_settings_handler) {
            const MobileSettingsUiHandler handler = m_mobile_settings_handler;
            try {
                co_await handler(result.profile, result);
            } catch (const std::system_error& failure) {
                // Cancellation goes on to the server; another system error is ignored like the
                // exceptions below.
                if (failure.code() == asio::error::operation_aborted) {
                    throw;
                }
            } catch (const std::exception&) {
                // The phone still gets its answer.
            }
        }
    }
    co_return result.to_wire();
}

asio::awaitable<std::optional<json::Value>> LocalLinkController::_handle_message(
    const StoredLink& stored, const json::Value& message)
{
    // Answered with an error object rather than an exception, so the phone gets a reply it can
    // read.
    if (!m_sync_engine) {
        co_return json::Value(json::Object { { "type", "error" }, { "code", SYNC_NOT_READY } });
    }
    // The worker holds the engine while it runs.
    SyncServe serve = [engine = m_sync_engine](const StoredLink& peer, const json::Value& request) {
        return engine->handle_message(peer, request);
    };
    // No temporary with a destructor inside a co_await expression: GCC 12 may destroy it twice.
    asio::awaitable<SyncReply> dispatched =
        dispatch_sync_message(std::move(serve), m_sync_worker->get_executor(), stored, message);
    // The engine works on the sync thread, one request at a time. Observers then hear which record
    // types were applied before the reply is returned.
    SyncReply served = co_await std::move(dispatched);
    co_await _publish_data_changes(served.applied_record_types);
    co_return std::move(served.reply);
}

namespace {

// Lets a SyncEngine stand where the controller expects a LinkSyncEngine: it forwards each call
// and, for the status, passes just the phone's id from the link.
class SyncEngineSeam final : public LinkSyncEngine
{
public:
    explicit SyncEngineSeam(std::shared_ptr<SyncEngine> engine)
        : m_engine(std::move(engine))
    {
    }
    SyncReply handle_message(const StoredLink& stored, const json::Value& message) override
    {
        return m_engine->reply_to(stored, message);
    }
    [[nodiscard]] std::optional<json::Value> status(const StoredLink& stored) override
    {
        return m_engine->status(stored.mobile_device_id);
    }

private:
    std::shared_ptr<SyncEngine> m_engine;
};

} // namespace

std::shared_ptr<LinkSyncEngine> link_sync_engine(std::shared_ptr<SyncEngine> engine)
{
    // Null stays null, so the controller's own checks for a missing engine still work; a wrapper
    // around null would pass them and fail at its first call.
    if (!engine) {
        return nullptr;
    }
    return std::make_shared<SyncEngineSeam>(std::move(engine));
}

} // namespace qor::local_link
