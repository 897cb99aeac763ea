// SIGTERM, SIGINT and SIGHUP as requests to end the program (a logout, a service stop, Ctrl-C).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace yvo::shell {

// How long the way out may take before a signal that came during it ends the process: the
// keyring's last writes have 2 s of it.
inline constexpr std::chrono::milliseconds kWayOutBound{3000};

// The first request ends the window's loop on the main thread, as closing the window does. Those
// that come once the way out has begun (a double Ctrl-C, the SIGHUP a logout sends after its
// SIGTERM) are the same request and do not cut the way out, whose keyring writes are bounded
// anyway. Should the way out outlast `bound`, a request that came during it takes its default
// effect then, and every later one at once. A signal the program was started to ignore (nohup, a
// background job's SIGINT) stays ignored. One per process.
class EndSignals {
  public:
    EndSignals(std::function<void()> on_request, std::chrono::milliseconds bound);
    // The handlers stay: what follows is the process's exit, which a late signal must not cut.
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    // The way out has begun (a signal, the window's close or a quit); any thread.
    void way_out_began();

  private:
    void watch_bound();

    std::function<void()> on_request_;
    const std::chrono::milliseconds bound_;
    unsigned source_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool began_ = false;
    bool done_ = false;
    unsigned requests_at_begin_ = 0;
    std::thread watchdog_;
};

} // namespace yvo::shell
