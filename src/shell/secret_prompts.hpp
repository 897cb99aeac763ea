// The keyring's own prompts (a keyring to create, one to unlock), as the libsecret keyring puts
// them up: one at a time, each on a loop of its own, bounded by the user's time and by the
// program's end. Internal to the keyring; nothing here sees a secret.
#pragma once

#include "secrets.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace yvo::shell {

using SteadyClock = std::chrono::steady_clock;

// A keyring that never answers must not hold a command forever.
inline constexpr auto kKeyringBound = std::chrono::seconds(10);

// Cancels its cancellable once the time `until` answers has come. It is asked again every 50 ms,
// so a bound that moves meanwhile (the program began to end, a prompt took its time) counts.
class Deadline {
  public:
    explicit Deadline(std::function<SteadyClock::time_point()> until);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::function<SteadyClock::time_point()> until_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

// How a prompt left the screen, or why the program stopped waiting for it.
enum class PromptEnd {
    answered,
    dismissed,      // by the user
    not_in_time,    // its bound passed
    no_answer,      // the keyring could not put it up, or answered nothing we could use
    window_closed,  // the window closed while it was up
    program_ending, // a signal or a quit ended the program while it was up
};

// The prompts of one run. Each can take the keyboard from the field being typed in, so they come
// one at a time; once one went unanswered (or could not be shown at all) none comes any more, and
// none once the program is ending: a prompt then would stand alone on the screen and hold the
// program's end. An unlock prompt the program stopped waiting for stays on the screen, and while
// the program runs its answer still counts: answered, the keyring is there again.
class PromptGate {
  public:
    explicit PromptGate(std::chrono::seconds prompt_bound) : prompt_bound_(prompt_bound) {}

    // Whether a prompt may go up now; from a yes until answered(), it is on the screen.
    bool ask_to_show();
    void answered(PromptEnd how);
    // The user answered, after all, an unlock prompt the program had stopped waiting for.
    void answered_late(bool unlocked);
    // Runs on the prompts' loop once a late answer has unlocked the keyring; empty: none. Setting
    // it waits for a call under way to end.
    void when_back(std::function<void()> fn);
    void end(EndCause cause);
    // The time spent with a prompt on the screen so far in this run; a call's own bound does not
    // count it, since the user takes the time the prompt needs.
    SteadyClock::duration prompted() const;
    // When a keyring call begun at `start`, with `prompted` spent on prompts before it, gives up.
    SteadyClock::time_point call_until(SteadyClock::time_point start,
                                       SteadyClock::duration prompted_before) const;
    // When a prompt that went up at `start` is given up unanswered.
    SteadyClock::time_point prompt_until(SteadyClock::time_point start) const;
    // How a prompt the program stops waiting for now went unanswered.
    PromptEnd given_up_now() const;
    // Why a call that failed found no keyring, when a prompt is the reason.
    std::string reason() const;

  private:
    const std::chrono::seconds prompt_bound_;
    mutable std::mutex mutex_;
    std::optional<PromptEnd> unanswered_;
    bool refused_at_end_ = false;
    std::optional<SteadyClock::time_point> ending_at_;
    EndCause end_cause_ = EndCause::asked;
    std::optional<SteadyClock::time_point> shown_at_;
    SteadyClock::duration prompted_{};
    std::mutex back_mutex_; // held while the listener runs, so it is never called once unset
    std::function<void()> back_;
};

class PromptRun;

// The thread every prompt is carried out on, with a loop of its own: a prompt the program stopped
// waiting for can still be answered while the calls go on.
class PromptLoop {
  public:
    PromptLoop();
    // Forgets the prompts still left on the screen; they stay there for the user.
    ~PromptLoop();
    PromptLoop(const PromptLoop&) = delete;
    PromptLoop& operator=(const PromptLoop&) = delete;

    // Runs `fn` on the loop's thread, later.
    void post(std::function<void()> fn);
    // On the loop's thread: the prompts left on the screen.
    void keep(PromptRun* run) { left_.insert(run); }
    void forget(PromptRun* run) { left_.erase(run); }

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::set<PromptRun*> left_;
    std::thread thread_;
};

// The Secret Service as libsecret reaches it, with every prompt of its calls passed through `gate`
// and carried out on `loop`.
SecretService* open_gated_service(PromptGate& gate, PromptLoop& loop, GCancellable* cancellable,
                                  GError** error);

} // namespace yvo::shell
