#include "end_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace yvo::shell {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler may touch: plain atomics and one pipe, which stays open until the process ends
// so a handler running late never writes into a descriptor that was reused.
std::atomic<int> wake_fd{-1};
std::atomic<unsigned> requests{0};
std::atomic<int> last_signal{0};
bool handled[NSIG] = {};

void on_signal(int signal) {
    const int saved = errno;
    last_signal.store(signal);
    requests.fetch_add(1);
    if (const int fd = wake_fd.load(); fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1);
    }
    errno = saved;
}

bool ignored_at_start(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

EndSignals::EndSignals(std::function<void()> on_request, std::chrono::milliseconds bound)
    : on_request_(std::move(on_request)), bound_(bound) {
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        fds[0] = fds[1] = -1;
    // Without the pipe a caught signal could never reach the loop, and the program could then only
    // be killed: the signals keep their default effect instead.
    if (fds[0] < 0) {
        std::cerr
            << "[shell] no pipe for the end signals: SIGTERM, SIGINT and SIGHUP end the program at once\n";
        return;
    }
    wake_fd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = &on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : kEndSignals) {
        if (ignored_at_start(signal))
            continue;
        handled[signal] = sigaction(signal, &action, nullptr) == 0;
    }
    source_ = g_unix_fd_add_full(
        G_PRIORITY_HIGH, fds[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
            char buf[64];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            static_cast<EndSignals*>(self)->on_request_();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
}

EndSignals::~EndSignals() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
    if (source_)
        g_source_remove(source_);
}

void EndSignals::way_out_began() {
    std::lock_guard lock(mutex_);
    if (began_ || done_)
        return;
    began_ = true;
    requests_at_begin_ = requests.load();
    watchdog_ = std::thread([this] { watch_bound(); });
}

void EndSignals::watch_bound() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, bound_, [this] { return done_; }))
        return;
    // The way out hangs: from now on a signal ends the process, and one that came during it does so now.
    for (const int signal : kEndSignals)
        if (handled[signal])
            std::signal(signal, SIG_DFL);
    if (requests.load() > requests_at_begin_)
        raise(last_signal.load());
}

} // namespace yvo::shell
