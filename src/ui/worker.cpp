/*
 * Marks the widget that started an action as busy and gives it back afterwards, and turns an
 * exception caught on a worker into log lines, console output and snack bar text. The busy state
 * lives in dynamic properties on the widget, so repeated calls can be recognised and the saved
 * look restored. Errors travel as exception pointers and are rethrown wherever their type or text
 * is needed. A failure either reaches tell_failure on the UI thread or, when its screen went away
 * first, log_untold_failure.
 */
#include "ui/worker.hpp"

#include <QAbstractButton>
#include <QIcon>

#include <algorithm>
#include <iostream>

#include "core/app/logging_config.hpp"
#include "core/support/errors.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/dialogs.hpp"

namespace qor::ui {

namespace {

constexpr const char* BUSY = "qor_action_busy";
constexpr const char* WAS_ENABLED = "qor_action_was_enabled";
constexpr const char* SAVED_TEXT = "qor_action_text";
constexpr const char* SAVED_ICON = "qor_action_icon";
constexpr const char* SAVED_MINIMUM = "qor_action_minimum";
constexpr const char* RING_NAME = "action_busy_ring";
/// What a load's unhandled failure is reported under (see `run_worker`).
constexpr std::string_view SCREEN_LOAD = "screen load";

} // namespace

std::string owner_failure(std::string_view where, const std::exception& failure)
{
    logging::get_logger("ui.failure").error("%s failed: %s", std::string(where), failure_details(failure));
    return owner_message(failure);
}

bool action_busy(const QWidget* trigger)
{
    // An unset property reads as false, so a widget that was never busy counts as idle.
    return trigger != nullptr && trigger->property(BUSY).toBool();
}

void set_action_busy(QWidget* trigger, bool busy)
{
    // Marking a busy trigger again would save its blank caption and disabled state over the real
    // ones, and freeing an idle one would restore values that were never saved.
    if (trigger == nullptr || action_busy(trigger) == busy) {
        return;
    }
    auto* button = qobject_cast<QAbstractButton*>(trigger);
    if (busy) {
        trigger->setProperty(BUSY, true);
        trigger->setProperty(WAS_ENABLED, trigger->isEnabled());
        trigger->ensurePolished();
        // The colour is read after polishing, so that the style has set the palette, and before
        // disabling, which would switch to the disabled colours.
        const QColor ink = trigger->palette().color(button != nullptr ? QPalette::ButtonText : QPalette::Text);
        if (button != nullptr) {
            // The ring takes the place of the caption; the button keeps its size.
            trigger->setProperty(SAVED_MINIMUM, trigger->minimumSize());
            // Without its caption the button would ask for less room, so its current size becomes
            // the minimum: 0x0 at a size of 120x32 becomes 120x32.
            trigger->setMinimumSize(trigger->minimumSize().expandedTo(trigger->size()));
            trigger->setProperty(SAVED_TEXT, button->text());
            trigger->setProperty(SAVED_ICON, QVariant::fromValue(button->icon()));
            button->setText(QString());
            button->setIcon(QIcon());
        }
        trigger->setEnabled(false);
        // The shorter side less 8, held between 12 and 20: a 120x32 button gives 24, cut to 20,
        // and a 60x26 one gives 18.
        const int side = std::clamp(std::min(trigger->width(), trigger->height()) - 8, 12, 20);
        auto* ring = new velto::BusyRing(side, ink, trigger);
        ring->setObjectName(QString::fromLatin1(RING_NAME));
        ring->setAttribute(Qt::WA_TransparentForMouseEvents);
        ring->move((trigger->width() - side) / 2, (trigger->height() - side) / 2);
        ring->show();
        return;
    }
    // Only direct children are searched, so the ring of a busy widget nested deeper stays.
    delete trigger->findChild<velto::BusyRing*>(QString::fromLatin1(RING_NAME), Qt::FindDirectChildrenOnly);
    if (button != nullptr) {
        button->setText(trigger->property(SAVED_TEXT).toString());
        button->setIcon(trigger->property(SAVED_ICON).value<QIcon>());
        trigger->setMinimumSize(trigger->property(SAVED_MINIMUM).toSize());
    }
    // A trigger that was already disabled before the action stays disabled.
    trigger->setEnabled(trigger->property(WAS_ENABLED).toBool());
    trigger->setProperty(BUSY, false);
}

std::string ActionFailure::text() const
{
    try {
        // The pointer must hold an exception, since rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return {};
    }
}

std::string ActionFailure::owner_sentence(std::string_view where) const
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return owner_failure(where, known);
    } catch (...) {
        return {};
    }
}

namespace detail {

void log_untold_failure(const FailureHook& hook, std::exception_ptr error)
{
    const ActionFailure failure { error };
    // An error the hook picks as unlogged stays out of the log here too.
    if (hook.unlogged && hook.unlogged(failure)) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        (void)owner_failure(hook.where, known);
    } catch (...) {
        logging::get_logger("ui.failure").error("%s failed: an error that is no std::exception", hook.where);
    }
}

} // namespace detail

FailureHook reported_failure(Page& page, std::function<void(const ActionFailure&)> first)
{
    return { .where = std::string(SCREEN_LOAD),
        .handle =
            [page_alive = QPointer<Page>(&page), first = std::move(first)](const ActionFailure& failure) {
                first(failure);
                if (!page_alive.isNull()) {
                    page_alive->report_exception(failure.error, SCREEN_LOAD);
                }
                // Returning true ends tell_failure here, so the error is not told twice;
                // every_failure below keeps log_untold_failure silent if the screen goes first.
                return true;
            },
        .unlogged = every_failure };
}

void tell_failure(Page& page, const FailureHook& hook, std::exception_ptr error)
{
    const ActionFailure failure { error };
    if (hook.handle && hook.handle(failure)) {
        return;
    }
    std::string sentence;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        // An unlogged error keeps its own text; for the others owner_failure supplies the sentence
        // and writes the log line as it does so.
        sentence =
            hook.unlogged && hook.unlogged(failure) ? std::string(known.what()) : owner_failure(hook.where, known);
    } catch (...) {
        page.report_exception(error, hook.where); // not ours to put into words
        return;
    }
    if (!hook.console.empty() || hook.console_stream != nullptr) {
        std::ostream& console = hook.console_stream != nullptr ? *hook.console_stream : std::cout;
        console << hook.console << sentence << std::endl;
    }
    if (!hook.show) {
        return;
    }
    const QString said = source_text(QString::fromStdString(sentence));
    velto::show_message(page, hook.prefix.isEmpty() ? said : source_text(hook.prefix) + said, hook.color);
}

} // namespace qor::ui
