#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/local_link/access_contracts.hpp"

class QObject;

/// The crossing between the link loop and the UI thread: the link posts work to the UI and never waits
/// for it, except for the user's answer to a pairing code, which it awaits with a time-out.
namespace qor::local_link {

/// Runs `work` on the thread of `context` (the UI thread for the application object) later; nothing
/// when `context` is gone by then. Any thread.
void post_to_ui(QObject* context, std::function<void()> work);

/// Waits on the current executor until `confirmation` is settled and returns whether the user accepted.
/// When `limit` passes first, or the waiter is cancelled (the server stopped waiting), the confirmation
/// is cancelled (its dialog closes); a time-out then answers false, a cancellation is rethrown.
asio::awaitable<bool> await_confirmation(
    std::shared_ptr<PairingConfirmation> confirmation, std::chrono::steady_clock::duration limit);

} // namespace qor::local_link
