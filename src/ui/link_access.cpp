#include "ui/link_access.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "core/support/errors.hpp"

namespace qor::ui {

namespace {

constexpr const char* UNAVAILABLE = "QOR Local Link no está disponible en esta versión";

void fail_later(OfferCallback done)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done)] {
        done(std::nullopt, std::make_exception_ptr(RuntimeError(UNAVAILABLE)));
    });
}

} // namespace

void UnavailableLinkController::ensure_started()
{
    throw RuntimeError(UNAVAILABLE);
}

void UnavailableLinkController::create_pairing_offer(const std::string&, OfferCallback done)
{
    fail_later(std::move(done));
}

void UnavailableLinkController::create_unlock_offer(const std::string&, OfferCallback done)
{
    fail_later(std::move(done));
}

std::shared_ptr<LocalLinkControllerApi> page_link_controller(const Page& page)
{
    return std::dynamic_pointer_cast<LocalLinkControllerApi>(page.qor_local_link_controller);
}

void close_when_cancelled(local_link::PairingConfirmation& confirmation, Page* page, PageDialog* dialog)
{
    QPointer<Page> page_alive(page);
    QPointer<PageDialog> dialog_alive(dialog);
    confirmation.on_settled([page_alive, dialog_alive](local_link::PairingConfirmation::State state) {
        if (state != local_link::PairingConfirmation::State::Cancelled) {
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [page_alive, dialog_alive] {
                if (!page_alive.isNull() && !dialog_alive.isNull()) {
                    page_alive->close_dialog(dialog_alive);
                    page_alive->update();
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace qor::ui
