// What the shell does when a window's web content process ends: reload, or stop and say so.
#include "shell/web_process_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace yvo::shell;
using namespace std::chrono_literals;

namespace {

// A clock the test sets by hand. fn's lambda captures this, so the FakeClock must outlive any
// WebProcessRecovery holding that function; in run() the clock is declared first and so is
// destroyed last.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    WebProcessRecovery::Clock fn() {
        return [this] { return now; };
    }
};

// Runs ends at the given offsets (seconds from the first) and returns what each asked for.
std::vector<WebProcessRecovery::Action> run(std::initializer_list<int> offsets) {
    FakeClock clock;
    WebProcessRecovery recovery(3, 60s, clock.fn());
    std::vector<WebProcessRecovery::Action> out;
    for (int s : offsets) {
        // The clock is moved before each on_end, so each end is stamped at its own offset from the
        // clock's zero point.
        clock.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
        out.push_back(recovery.on_end());
    }
    return out;
}

constexpr auto reload = WebProcessRecovery::Action::reload;
constexpr auto give_up = WebProcessRecovery::Action::give_up;

} // namespace

// The two minute-long cases mark the edge of the span: with ends at 0 and 30, a third end at 59
// gives up, but one at 60 reloads. An end exactly 60 s old no longer counts. In the burst, the
// ends at 100, 101 and 102 fall within 60 s of each other, while the end at 0 does not count.
TEST(WebProcessRecoveryTest, ThreeEndsWithinAMinuteStopTheReloads) {
    const struct {
        const char* what;
        std::initializer_list<int> at;
        std::vector<WebProcessRecovery::Action> want;
    } cases[] = {
        {"one end", {0}, {reload}},
        {"two quick ends", {0, 1}, {reload, reload}},
        {"three quick ends", {0, 1, 2}, {reload, reload, give_up}},
        {"three within the minute", {0, 30, 59}, {reload, reload, give_up}},
        // The first has left the span when the third comes.
        {"three over a minute", {0, 30, 60}, {reload, reload, reload}},
        {"now and then", {0, 70, 140, 210, 280}, {reload, reload, reload, reload, reload}},
        {"a burst after a quiet time", {0, 100, 101, 102}, {reload, reload, reload, give_up}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.at), c.want) << c.what;
}

// At 200 s only that one end would fall within the span, yet the answer is still give_up. Time
// alone never undoes giving up.
TEST(WebProcessRecoveryTest, OnceGivenUpItStaysGivenUp) {
    EXPECT_EQ(run({0, 1, 2, 200}), (std::vector{reload, reload, give_up, give_up}));
}

TEST(WebProcessRecoveryTest, EachEndWritesOneLineThenReloadsOrShowsTheMessage) {
    FakeClock clock;
    WebProcessRecovery recovery(3, 60s, clock.fn());
    std::vector<std::string> lines, messages;
    int reloads = 0;
    // The three callbacks are, in order, the reload, the message shown on giving up, and the log
    // line.
    const RecoveryActions act{
        [&] { ++reloads; },
        [&](const RecoveryMessage& m) { messages.push_back(m.title + "|" + m.text + "|" + m.detail); },
        [&](const std::string& line) { lines.push_back(line); }};
    handle_web_process_end(recovery, WebProcessEnd::crashed, "main", act);
    handle_web_process_end(recovery, WebProcessEnd::exceeded_memory_limit, "main", act);
    EXPECT_EQ(reloads, 2);
    EXPECT_TRUE(messages.empty());
    // The clock never moves here, so all three ends fall at the same instant. The third one gives
    // up, and reloads stays at 2.
    handle_web_process_end(recovery, WebProcessEnd::crashed, "main", act);
    EXPECT_EQ(reloads, 2);
    // Each end writes exactly one line, whether it reloads or gives up.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "[shell] the web content process of window main ended (crashed); loading the start page again");
    EXPECT_EQ(lines[1],
              "[shell] the web content process of window main ended (exceeded its memory limit); loading "
              "the start page again");
    EXPECT_EQ(lines[2],
              "[shell] the web content process of window main ended (crashed), 3 times within 60 s; showing "
              "a message instead of loading it again");
    ASSERT_EQ(messages.size(), 1u);
    // rfind at position 0 checks that the joined title|text|detail string starts with the title
    // and the text.
    EXPECT_EQ(messages[0].rfind("YVO仪表盘：界面已停止|界面的网页进程在 60 秒内结束了 3 次（进程崩溃）", 0),
              0u)
        << messages[0];
    // The English wording must also appear somewhere in the joined message.
    EXPECT_NE(messages[0].find("ended 3 times within 60 s (crashed)"), std::string::npos) << messages[0];
}

// These are the words that appear in parentheses in the log lines above.
TEST(WebProcessRecoveryTest, EveryReasonHasItsWords) {
    EXPECT_EQ(describe_end(WebProcessEnd::crashed), "crashed");
    EXPECT_EQ(describe_end(WebProcessEnd::exceeded_memory_limit), "exceeded its memory limit");
    EXPECT_EQ(describe_end(WebProcessEnd::ended_by_shell), "ended by the shell");
    EXPECT_NE(give_up_message(WebProcessEnd::exceeded_memory_limit, 3, 60s).text.find("超出内存限制"),
              std::string::npos);
}

TEST(WebProcessRecoveryTest, TheMessagePointsToItsButtonRatherThanToARestart) {
    const RecoveryMessage m = give_up_message(WebProcessEnd::crashed, 3, 60s);
    EXPECT_NE(m.detail.find("按“重新加载界面”可再次加载界面。"), std::string::npos) << m.detail;
    EXPECT_NE(m.detail.find("Press “Load the interface again” to load it."), std::string::npos) << m.detail;
    for (const char* restart : {"重新启动", "start the program again"})
        EXPECT_EQ(m.detail.find(restart), std::string::npos) << m.detail;
}

// The clock keeps moving forward, so the ends at 3 and 4 s fall within 60 s of the earlier ones.
// They still reload, because start_again drops the ends counted before it.
TEST(WebProcessRecoveryTest, AskedForAgainOnTheMessageItCountsTheEndsAfresh) {
    FakeClock clock;
    WebProcessRecovery recovery(3, 60s, clock.fn());
    std::vector<WebProcessRecovery::Action> seen;
    const auto end_at = [&](int s) {
        clock.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
        seen.push_back(recovery.on_end());
    };
    for (int s : {0, 1, 2})
        end_at(s);
    // The user pressed the message's button: the interface is loaded again, and it takes three
    // more ends in the span, not one, before the message comes back.
    recovery.start_again();
    for (int s : {3, 4, 5})
        end_at(s);
    EXPECT_EQ(seen, (std::vector{reload, reload, give_up, reload, reload, give_up}));
    // The button's label carries both languages, joined by " / ".
    EXPECT_EQ(give_up_message(WebProcessEnd::crashed, 3, 60s).again,
              "重新加载界面 / Load the interface again");
}
