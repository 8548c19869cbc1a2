#include "core/support/thread_priority.hpp"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace qor::thread_priority {

#if defined(__linux__)
namespace {

constexpr int LEAST_SHARE = 19; // the system's highest niceness

// On Linux the niceness is each thread's own, addressed by its thread id; the process id addresses the
// main thread's.
id_t thread_id() noexcept
{
    return static_cast<id_t>(::syscall(SYS_gettid));
}

int niceness_of(id_t id) noexcept
{
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, id);
    return errno == 0 ? value : 0;
}

} // namespace
#endif

void make_background() noexcept
{
#if defined(__linux__)
    thread_local bool done = false;
    if (done) {
        return;
    }
    done = true;
    // From the main thread's niceness, not this one's: a thread inherits its maker's, and a pool's thread
    // may have been made by another background one.
    const int wanted = std::min(niceness_of(static_cast<id_t>(::getpid())) + BACKGROUND_NICENESS, LEAST_SHARE);
    if (niceness() < wanted) {
        // A failure leaves the thread at the UI's share: slower to yield, never wrong.
        (void)::setpriority(PRIO_PROCESS, thread_id(), wanted);
    }
#endif
}

int niceness() noexcept
{
#if defined(__linux__)
    return niceness_of(thread_id());
#else
    return 0;
#endif
}

} // namespace qor::thread_priority
