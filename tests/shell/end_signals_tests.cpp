// The signals that end the program, each case in a child process of its own: they act on the
// whole process, and a case that ends by one must not take the test runner with it.
#include "webkitgtk/end_signals.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace yvo::shell;
using namespace std::chrono_literals;

namespace {

// Value-initialised, it holds exited false, code -1 and signal 0; in_child returns that when it
// had to kill the child, so every test's expectations then fail.
struct Ended {
    bool exited = false;
    int code = -1;  // when exited
    int signal = 0; // when ended by a signal
};

// Runs `child` in a child process that exits with what it returns; kills it after 20 s.
Ended in_child(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(child());
    int status = 0;
    // 400 polls 50 ms apart make up the 20 s bound; WNOHANG keeps a hung child from blocking the
    // parent.
    for (int i = 0; i < 400; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        std::this_thread::sleep_for(50ms);
    }
    // Reaping after SIGKILL leaves no zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child did not end within 20 s";
    return {};
}

// Passing a null new action only reads the current disposition and changes nothing.
bool disposition_is(int signal, void (*handler)(int)) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == handler;
}

} // namespace

TEST(EndSignals, EachSignalAsksTheLoopToEndAndTheProgramGoesOn) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // The child exits 0 only if the callback ran exactly once; two calls would give exit code
        // 12.
        const Ended e = in_child([signal] {
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            int requests = 0;
            EndSignals signals(
                [&] {
                    ++requests;
                    g_main_loop_quit(loop);
                },
                kWayOutBound);
            raise(signal);
            // Should the signal never reach the loop, this ends it after 10 s, before the parent's
            // 20 s bound, and the child exits with 10.
            g_timeout_add_seconds(
                10,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            g_main_loop_run(loop);
            return requests == 1 ? 0 : 10 + requests;
        });
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.code, 0);
    }
}

TEST(EndSignals, SignalsDuringTheWayOutAreTheSameRequestAndDoNotCutIt) {
    const Ended e = in_child([] {
        EndSignals signals([] {}, 30s);
        // Once the way out has begun, four signals, one of them repeated, must not end the
        // process; reaching the return shows they did not.
        signals.way_out_began();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTERM})
            raise(signal);
        return 0; // the way out ran to its end
    });
    EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
    EXPECT_EQ(e.code, 0);
}

TEST(EndSignals, AWayOutPastItsBoundIsEndedByTheSignalThatCameDuringIt) {
    const Ended e = in_child([] {
        EndSignals signals([] {}, 100ms);
        signals.way_out_began();
        raise(SIGHUP);
        // 300 sleeps of 100 ms outlast the parent's 20 s bound, so only the signal taken during
        // the way out, with its 100 ms bound, can end the child in time.
        for (int i = 0; i < 300; ++i) // a way out that hangs
            std::this_thread::sleep_for(100ms);
        return 0;
    });
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, SIGHUP);
}

TEST(EndSignals, PastTheBoundASignalEndsTheProgramAtOnce) {
    const Ended e = in_child([] {
        EndSignals signals([] {}, 100ms);
        signals.way_out_began();
        // Polls for up to 6 s, 300 times 20 ms, until SIGTERM is back at its default, the sign
        // that the bound has passed; the raise then ends the process.
        for (int i = 0; i < 300 && !disposition_is(SIGTERM, SIG_DFL); ++i)
            std::this_thread::sleep_for(20ms);
        raise(SIGTERM);
        return 0;
    });
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, SIGTERM);
}

TEST(EndSignals, ASignalIgnoredAtStartStaysIgnored) {
    const Ended e = in_child([] {
        // The signal is ignored before EndSignals is built, and the test expects it to stay
        // ignored.
        signal(SIGINT, SIG_IGN);
        int requests = 0;
        EndSignals signals([&] { ++requests; }, kWayOutBound);
        raise(SIGINT);
        // A few non-blocking iterations of the default context give any queued end request the
        // chance to run.
        for (int i = 0; i < 20; ++i)
            g_main_context_iteration(nullptr, FALSE);
        return requests == 0 && disposition_is(SIGINT, SIG_IGN) ? 0 : 1;
    });
    EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
    EXPECT_EQ(e.code, 0);
}

TEST(EndSignals, WithoutThePipeTheSignalsKeepTheirDefaultEffect) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const Ended e = in_child([signal] {
            // No descriptor left for the pipe.
            const rlimit few{32, 32};
            // With the limit at 32, duplicating until dup fails uses up every descriptor, so
            // EndSignals cannot open its pipe.
            setrlimit(RLIMIT_NOFILE, &few);
            while (dup(0) >= 0) {
            }
            EndSignals signals([] {}, kWayOutBound);
            // Exit code 1 marks a handler installed anyway; the test expects death by the signal,
            // so that exit fails it too.
            if (!disposition_is(signal, SIG_DFL))
                return 1;
            raise(signal);
            return 0; // the signal was absorbed
        });
        EXPECT_FALSE(e.exited) << "exited with " << e.code;
        EXPECT_EQ(e.signal, signal);
    }
}
