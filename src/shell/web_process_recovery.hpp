// What the shell does when a window's web content process ends under it: load the start page
// again, unless the process keeps ending, when a reload would only loop.
#pragma once

#include "web_view.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace yvo::shell {

class WebProcessRecovery {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `limit` ends within `span` mean the page cannot stay up.
    explicit WebProcessRecovery(
        int limit = 3, std::chrono::seconds span = std::chrono::seconds(60),
        Clock now = [] { return std::chrono::steady_clock::now(); });

    enum class Action { reload, give_up };
    // Counts one end of the web process and says what to do about it. Once it has given up it
    // stays given up: nothing is left running that could end again on its own.
    Action on_end();
    // The user asked for the interface again on the message: its ends are counted afresh.
    void start_again();
    int ends_in_span() const { return static_cast<int>(ends_.size()); }
    std::chrono::seconds span() const { return span_; }

  private:
    int limit_;
    std::chrono::seconds span_;
    Clock now_;
    std::deque<std::chrono::steady_clock::time_point> ends_;
    bool given_up_ = false;
};

// The reason as the standard-error line gives it ("crashed", ...).
std::string describe_end(WebProcessEnd why);

// The window's plain message once the shell stops reloading, with a button that loads the
// interface again.
struct RecoveryMessage {
    std::string title, text, detail, again;
};
RecoveryMessage give_up_message(WebProcessEnd why, int ends, std::chrono::seconds span);

struct RecoveryActions {
    std::function<void()> reload;
    std::function<void(const RecoveryMessage&)> show;
    std::function<void(const std::string&)> log; // one line, without its newline
};

// One end of a window's web process: a line on standard error, then a reload of the start page
// or, when it keeps ending, the message.
void handle_web_process_end(WebProcessRecovery& recovery, WebProcessEnd why, const std::string& window_label,
                            const RecoveryActions& act);

} // namespace yvo::shell
