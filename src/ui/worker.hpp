#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/support/memory.hpp"
#include "ui/page.hpp"
#include "ui/velto/worker_pool.hpp"

namespace qor::ui {

/// Numbers the loads of one screen so that only the newest one is applied. Copies share the counter,
/// which outlives the screen (a worker may still hold it).
class LoadSequence
{
public:
    /// The ticket of a new load; every older ticket stops being current.
    [[nodiscard]] std::uint64_t begin()
    {
        return m_counter->fetch_add(1) + 1;
    }
    /// Makes every running load stale (the screen is being replaced).
    void invalidate()
    {
        m_counter->fetch_add(1);
    }
    [[nodiscard]] bool is_current(std::uint64_t ticket) const
    {
        return m_counter->load() == ticket;
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
};

/// The sentence a screen shows for a failure its own handler caught (a library's text becomes the sentence
/// of its real cause, see `owner_message`); logs one line naming that cause first ("SQLITE_FULL",
/// "ENOSPC"). `where` names the action for the log. Any thread.
[[nodiscard]] std::string owner_failure(std::string_view where, const std::exception& failure);

/// How long a load runs before it counts as large, one whose freed memory is handed back to the system
/// (a trim costs a few milliseconds, far too much for every keystroke's small query).
inline constexpr std::chrono::milliseconds LARGE_LOAD { 100 };

/// Runs `work` on the worker pool and then, on the UI thread, `apply(result)`, but only while `screen`
/// still exists and `ticket` is still the newest load of `loads`. An exception from `work` or `apply`
/// is caught here, logged and shown in the page's snack bar (when the screen still exists). After a work
/// of at least `LARGE_LOAD`, the memory it freed is handed back. `work` must not touch widgets. Call on the UI thread.
template <typename Work, typename Apply>
void run_worker(Page& page, QObject* screen, LoadSequence loads, std::uint64_t ticket, Work work, Apply apply)
{
    using Result = std::invoke_result_t<Work&>;
    QPointer<QObject> alive(screen);
    QPointer<Page> page_alive(&page);
    struct Outcome
    {
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
        std::exception_ptr error;
    };
    start_in_background([alive, page_alive, loads, ticket, work = std::move(work), apply = std::move(apply)]() mutable {
        auto outcome = std::make_shared<Outcome>();
        const auto started = std::chrono::steady_clock::now();
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                outcome->value = true;
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        const bool large = std::chrono::steady_clock::now() - started >= LARGE_LOAD;
        // The application object lives on the UI thread; whether the screen still exists is decided there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, page_alive, loads, ticket, outcome, apply = std::move(apply)]() mutable {
                if (alive.isNull() || page_alive.isNull() || !loads.is_current(ticket)) {
                    return; // the screen was replaced or a newer load started: touch nothing
                }
                try {
                    if (outcome->error) {
                        std::rethrow_exception(outcome->error);
                    }
                    if constexpr (std::is_void_v<Result>) {
                        apply();
                    } else {
                        apply(std::move(*outcome->value));
                    }
                } catch (...) {
                    page_alive->report_current_exception("screen load");
                }
            },
            Qt::QueuedConnection);
        if (large) {
            // A long load read far more than its result keeps; what it freed stays in this worker's arena,
            // resident, until it is handed back. Done after the result is posted, so the rows wait for
            // nothing.
            memory::release_free_memory();
        }
    });
}

/// A hand-over of part of a `run_worker` load to the UI thread while the work reads the rest: calling the
/// returned function (from the work, with a copyable value) queues `apply(value)` on the UI thread, run
/// only while `screen` exists and `ticket` is still the newest load of `loads`, before the load's own
/// apply and in the order posted; an exception from `apply` is reported as `run_worker` reports one.
/// Make it on the UI thread, with the ticket given to `run_worker`.
template <typename Value, typename Apply>
[[nodiscard]] std::function<void(Value)> ui_handover(
    Page& page, QObject* screen, LoadSequence loads, std::uint64_t ticket, Apply apply)
{
    QPointer<QObject> alive(screen);
    QPointer<Page> page_alive(&page);
    auto shared_apply = std::make_shared<Apply>(std::move(apply));
    return [alive, page_alive, loads, ticket, shared_apply](Value value) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, page_alive, loads, ticket, shared_apply, value = std::move(value)]() mutable {
                if (alive.isNull() || page_alive.isNull() || !loads.is_current(ticket)) {
                    return;
                }
                try {
                    (*shared_apply)(std::move(value));
                } catch (...) {
                    page_alive->report_current_exception("screen load");
                }
            },
            Qt::QueuedConnection);
    };
}

/// Whether `trigger` has an action in flight (see `run_action`).
[[nodiscard]] bool action_busy(const QWidget* trigger);
/// Shows `trigger` busy (disabled, a turning ring in place of its text and icon) or gives it back as it was.
void set_action_busy(QWidget* trigger, bool busy);

/// A failed action's error as its failure hook reads it.
struct ActionFailure
{
    std::exception_ptr error;
    /// Whether the error is an `E`.
    template <typename E> [[nodiscard]] bool is() const
    {
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    /// The error's own text (`what()`), empty for an error that is no std::exception.
    [[nodiscard]] std::string text() const;
    /// The owner's sentence for the error, logged under `where` as `owner_failure` logs it; an error that
    /// is no std::exception has none (empty, not logged).
    [[nodiscard]] std::string owner_sentence(std::string_view where) const;
};

/// How an action tells the owner that its work failed, in place of its `apply`: nothing closes, so the
/// dialog that holds the trigger stays open with what was typed. The owner's sentence for the error (see
/// `owner_failure`, which logs it under `where`) is shown in the snack bar after `prefix`, on `color`;
/// with `console` set, the console gets one line, `console` followed by the sentence.
struct FailureHook
{
    /// Names the action in the log ("save customer").
    std::string where {};
    /// A Spanish text put before the sentence in the snack bar, translated apart from it; empty: none.
    QString prefix {};
    /// The console line's start ("Error: "); empty: no console line.
    std::string console {};
    /// The snack bar's colour, as `velto::show_message` takes it.
    std::string color = "red";
    /// Asked first: true when it told the failure itself (the record is gone: close and say so), and
    /// then nothing is logged, written or shown here. Optional.
    std::function<bool(const ActionFailure&)> handle {};
    /// Where the console line goes: null is std::cout. Set, it writes the line even without `console`
    /// (the sentence alone).
    std::ostream* console_stream = nullptr;
    /// False: the snack bar says nothing (the log and the console line alone).
    bool show = true;
    /// Picks the errors that are the owner's to read, not faults (a record gone meanwhile): told the same
    /// way with their own text, but not logged. Optional; `failure_is<LookupError>` picks those.
    std::function<bool(const ActionFailure&)> unlogged {};
    /// Run on the worker as soon as the work fails, whether the failure is told later or never (its
    /// screen went, a newer load came first): a console line the screen writes in any case. It must not
    /// touch widgets, and what it throws is dropped. Optional.
    std::function<void(const ActionFailure&)> on_worker {};
};

/// Whether `failure` is an `E`; made to be given as a `FailureHook::unlogged` picker.
template <typename E> [[nodiscard]] bool failure_is(const ActionFailure& failure)
{
    return failure.is<E>();
}

/// A `FailureHook::unlogged` picker for a screen that tells every error in its own words and logs none.
[[nodiscard]] inline bool every_failure(const ActionFailure& /*failure*/)
{
    return true;
}

/// A hook that reports a work's failure as a `run_worker` without one reports it (one log line of an
/// unhandled error, the owner's sentence in the snack bar), after `first(failure)` has run (a console line,
/// the screen's state put back); as there, a failure whose screen went away first is logged nowhere.
[[nodiscard]] FailureHook reported_failure(Page& page, std::function<void(const ActionFailure&)> first);

/// Tells a failed action's `error` as `hook` says (see `FailureHook`). UI thread.
void tell_failure(Page& page, const FailureHook& hook, std::exception_ptr error);

namespace detail {

/// Logs a hooked action's failure that was never told because its screen went away first: the owner
/// sees nothing then, but the log still names what failed (as `tell_failure` would, `unlogged` kept).
/// Any thread.
void log_untold_failure(const FailureHook& hook, std::exception_ptr error);

/// What a hooked work hands to the UI thread: its value or its error. A failure that never reaches its
/// screen (gone, or a newer load came first) is logged when the reply is dropped.
template <typename Result> struct Reply
{
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    std::exception_ptr error;
    std::shared_ptr<const FailureHook> hook;
    bool told = false;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply()
    {
        if (error && hook && !told) {
            log_untold_failure(*hook, error);
        }
    }
};

/// `run_worker` whose work's failure is told by `hook`, or, without one, reported as `run_worker` reports
/// it; `settle()` runs first on every reply that reaches its screen, failed or not.
template <typename Work, typename Settle, typename Apply>
void run_told(Page& page,
    QObject* screen,
    LoadSequence loads,
    std::uint64_t ticket,
    Work work,
    Settle settle,
    Apply apply,
    std::shared_ptr<const FailureHook> hook)
{
    using Result = std::invoke_result_t<Work&>;
    run_worker(
        page,
        screen,
        std::move(loads),
        ticket,
        [work = std::move(work), hook]() mutable {
            auto reply = std::make_shared<Reply<Result>>();
            reply->hook = hook;
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    reply->value = true;
                } else {
                    reply->value.emplace(work());
                }
            } catch (...) {
                reply->error = std::current_exception();
                if (hook && hook->on_worker) {
                    try {
                        hook->on_worker(ActionFailure { reply->error });
                    } catch (...) {
                        // The failure is still told; a console line that fails to write changes nothing.
                    }
                }
            }
            return reply;
        },
        // run_worker applies only while the page exists.
        [page = &page, settle = std::move(settle), apply = std::move(apply), hook](
            const std::shared_ptr<Reply<Result>>& reply) mutable {
            settle();
            if (reply->error) {
                if (hook) {
                    reply->told = true;
                    tell_failure(*page, *hook, reply->error);
                    return;
                }
                std::rethrow_exception(reply->error);
            }
            if constexpr (std::is_void_v<Result>) {
                apply();
            } else {
                apply(std::move(*reply->value));
            }
        });
}

template <typename Work, typename Apply>
bool run_action(
    Page& page, QObject* screen, QWidget* trigger, Work work, Apply apply, std::optional<FailureHook> on_failure)
{
    if (trigger == nullptr || action_busy(trigger)) {
        return false;
    }
    set_action_busy(trigger, true);
    LoadSequence own;
    run_told(
        page,
        screen,
        own,
        own.begin(),
        std::move(work),
        [trigger_alive = QPointer<QWidget>(trigger)] {
            if (!trigger_alive.isNull()) {
                set_action_busy(trigger_alive.data(), false);
            }
        },
        std::move(apply),
        // Shared with the reply, which logs the failure itself when the screen is gone before it is told.
        on_failure ? std::make_shared<const FailureHook>(std::move(*on_failure)) : nullptr);
    return true;
}

} // namespace detail

/// `run_worker` whose work's failure is told by `on_failure` instead of being reported, when the load is
/// still the newest of a screen that still exists; a failure that is never told (the screen went, a newer
/// load came first) is still logged, as `tell_failure` would log it. `apply` runs only for a work that
/// succeeded, so it needs no error branch and the work no catch of its own; an exception from `apply`
/// itself is still reported like `run_worker`'s.
template <typename Work, typename Apply>
void run_worker(Page& page,
    QObject* screen,
    LoadSequence loads,
    std::uint64_t ticket,
    Work work,
    Apply apply,
    FailureHook on_failure)
{
    detail::run_told(
        page,
        screen,
        std::move(loads),
        ticket,
        std::move(work),
        [] {},
        std::move(apply),
        std::make_shared<const FailureHook>(std::move(on_failure)));
}

/// Runs the work of one click (a button, Enter in a field, a double-click on a row: `trigger`) on the
/// worker pool and then `apply(result)` on the UI thread while `screen` exists, as `run_worker` does, but
/// one at a time: while the work is in flight the trigger is busy and a further call for it does nothing
/// and returns false. The trigger is given back before `apply` runs, also when `work` throws (the error
/// is reported like `run_worker`'s). Every action applies its own reply, whatever other work runs.
template <typename Work, typename Apply>
bool run_action(Page& page, QObject* screen, QWidget* trigger, Work work, Apply apply)
{
    return detail::run_action(page, screen, trigger, std::move(work), std::move(apply), std::nullopt);
}

/// `run_action` whose work's failure is told by `on_failure` instead of being reported: `apply` runs
/// only for a work that succeeded, so it needs no error branch and the work no catch of its own. An
/// exception from `apply` itself is still reported like `run_worker`'s.
template <typename Work, typename Apply>
bool run_action(Page& page, QObject* screen, QWidget* trigger, Work work, Apply apply, FailureHook on_failure)
{
    return detail::run_action(page, screen, trigger, std::move(work), std::move(apply), std::move(on_failure));
}

/// Wraps a slot body so that no exception leaves it: the error is logged and shown in the snack bar.
template <typename Fn> [[nodiscard]] auto guarded(Page& page, Fn fn)
{
    return [page_alive = QPointer<Page>(&page), fn = std::move(fn)](auto&&... args) mutable {
        try {
            // Slots may ignore the signal's arguments (a click's `checked`).
            if constexpr (std::is_invocable_v<Fn&, decltype(args)...>) {
                fn(std::forward<decltype(args)>(args)...);
            } else {
                fn();
            }
        } catch (...) {
            if (!page_alive.isNull()) {
                page_alive->report_current_exception("event handler");
            }
        }
    };
}

/// Runs `fn` on the UI thread; an exception from it is told by `on_failure` (see `tell_failure`), so a
/// handler needs no catch of its own. Returns whether `fn` succeeded: the handler stops when it did not.
template <typename Fn> bool try_told(Page& page, const FailureHook& on_failure, Fn&& fn)
{
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (...) {
        tell_failure(page, on_failure, std::current_exception());
        return false;
    }
}

/// Runs `fn` on the UI thread; an exception from it is reported as `Page::report_exception` reports one
/// under `where`. Returns whether `fn` succeeded.
template <typename Fn> bool try_reported(Page& page, std::string_view where, Fn&& fn)
{
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (...) {
        page.report_current_exception(where);
        return false;
    }
}

} // namespace qor::ui
