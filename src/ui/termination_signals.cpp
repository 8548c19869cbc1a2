#include "ui/termination_signals.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "core/app/logging_config.hpp"
#include "core/support/errors.hpp"

namespace qor::ui {

namespace {

// Written by the signal handler: only async-signal-safe work may happen there.
int g_signal_pipe[2] = { -1, -1 };

extern "C" void note_termination_signal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full pipe already holds a pending request; nothing more is needed.
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void close_on_termination_signals(QObject* context, std::function<void()> close)
{
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw_os_error(errno, "signal pipe");
    }
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [close = std::move(close)] {
        unsigned char byte = 0;
        int number = 0;
        while (::read(g_signal_pipe[0], &byte, 1) == 1) {
            number = byte;
        }
        if (number != 0) {
            logging::get_logger("ui.termination")
                .info("Termination signal received | signal=%s", std::to_string(number));
            close();
        }
    });
    struct sigaction action
    {
    };
    action.sa_handler = note_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : { SIGTERM, SIGINT }) {
        if (::sigaction(number, &action, nullptr) != 0) {
            throw_os_error(errno, "sigaction");
        }
    }
}

} // namespace qor::ui
