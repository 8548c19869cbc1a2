/*
 * Passes work between the link's asio loop and Qt's event loop. Work for the UI goes out as a
 * queued call, so the poster never waits for it. An answer to a pairing comes back by cancelling a
 * timer on the loop, which wakes the coroutine sleeping on it; the confirmation's state then
 * decides the result.
 */
#include "core/local_link/ui_crossing.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <system_error>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qor::local_link {

void post_to_ui(QObject* context, std::function<void()> work)
{
    if (context == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

asio::awaitable<bool> await_confirmation(
    std::shared_ptr<PairingConfirmation> confirmation, std::chrono::steady_clock::duration limit)
{
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    // Held weakly by the callback, so an answer that comes after the wait has returned finds no
    // timer to cancel.
    std::weak_ptr<asio::steady_timer> weak = timer;
    confirmation->on_settled([executor, weak](PairingConfirmation::State) {
        // The answer may come from any thread; the timer lives on the loop.
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) {
                alive->cancel();
            }
        });
    });
    // Receives the timer's error, so a cancel caused by the answer wakes the coroutine instead of
    // throwing.
    asio::error_code result;
    auto until_settled = asio::redirect_error(asio::use_awaitable, result);
    co_await timer->async_wait(until_settled);
    switch (confirmation->state()) {
    case PairingConfirmation::State::Accepted:
        co_return true;
    case PairingConfirmation::State::Refused:
    case PairingConfirmation::State::Cancelled:
        co_return false;
    case PairingConfirmation::State::Pending:
        break;
    }
    confirmation->cancel();
    // Still pending with an aborted timer means the waiter itself was cancelled; an expired timer
    // leaves no error and ends in false.
    if (result == asio::error::operation_aborted) {
        throw std::system_error(asio::error::operation_aborted);
    }
    co_return false;
}

} // namespace qor::local_link
