/*
 * Decides whether a window whose web process ended gets its start page loaded again or a message
 * instead, and builds the texts for both. WebProcessRecovery keeps the times of recent ends in a
 * sliding window of `span`. handle_web_process_end asks it about each end, then logs one line and
 * calls either the reload action or the show action it was given. Once it has given up, only
 * start_again lets reloads resume.
 */
#include "web_process_recovery.hpp"

namespace yvo::shell {

WebProcessRecovery::WebProcessRecovery(int limit, std::chrono::seconds span, Clock now)
    : limit_(limit), span_(span), now_(std::move(now)) {}

WebProcessRecovery::Action WebProcessRecovery::on_end() {
    const auto at = now_();
    ends_.push_back(at);
    // Ends that are at least `span` old drop out, so only recent ones count. With limit 3 and span
    // 60 s, ends at 0, 20 and 50 s give up at the third, while ends at 0, 20 and 70 s drop the
    // first and reload.
    while (!ends_.empty() && at - ends_.front() >= span_)
        ends_.pop_front();
    if (static_cast<int>(ends_.size()) >= limit_)
        given_up_ = true;
    return given_up_ ? Action::give_up : Action::reload;
}

void WebProcessRecovery::start_again() {
    ends_.clear();
    given_up_ = false;
}

std::string describe_end(WebProcessEnd why) {
    switch (why) {
    case WebProcessEnd::crashed:
        return "crashed";
    case WebProcessEnd::exceeded_memory_limit:
        return "exceeded its memory limit";
    case WebProcessEnd::ended_by_shell:
        return "ended by the shell";
    }
    // Reached only for a value outside the enumerators.
    return "ended";
}

namespace {

std::string chinese_reason(WebProcessEnd why) {
    switch (why) {
    case WebProcessEnd::crashed:
        return "进程崩溃";
    case WebProcessEnd::exceeded_memory_limit:
        return "超出内存限制";
    case WebProcessEnd::ended_by_shell:
        return "被程序结束";
    }
    return "进程结束";
}

} // namespace

RecoveryMessage give_up_message(WebProcessEnd why, int ends, std::chrono::seconds span) {
    const std::string n = std::to_string(ends), s = std::to_string(span.count());
    // The interface that would have shown it in the chosen language is gone: both languages.
    return {"YVO仪表盘：界面已停止",
            "界面的网页进程在 " + s + " 秒内结束了 " + n + " 次（" + chinese_reason(why) +
                "），不再自动重新加载。",
            "按“重新加载界面”可再次加载界面。\n\nThe web process of the interface ended " + n +
                " times within " + s + " s (" + describe_end(why) +
                "), so it is not loaded again by itself. Press “Load the interface again” to load it.",
            "重新加载界面 / Load the interface again"};
}

void handle_web_process_end(WebProcessRecovery& recovery, WebProcessEnd why, const std::string& window_label,
                            const RecoveryActions& act) {
    const std::string head =
        "[shell] the web content process of window " + window_label + " ended (" + describe_end(why) + ")";
    if (recovery.on_end() == WebProcessRecovery::Action::reload) {
        act.log(head + "; loading the start page again");
        act.reload();
        return;
    }
    // Includes the end that on_end just counted.
    const int ends = recovery.ends_in_span();
    act.log(head + ", " + std::to_string(ends) + " times within " + std::to_string(recovery.span().count()) +
            " s; showing a message instead of loading it again");
    act.show(give_up_message(why, ends, recovery.span()));
}

} // namespace yvo::shell
