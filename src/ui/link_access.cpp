#include "ui/link_access.hpp"

#include <QCoreApplication>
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

} // namespace qor::ui
