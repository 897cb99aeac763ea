// The keyring command group against a real Secret Service (a gnome-keyring-daemon this test
// starts on the session bus of dbus-run-session), against one of the test's own that asks before
// it deletes, and without any session bus; the writes that wait for a pause in typing, against a
// keyring of the test's own and a clock it moves; and the run's memory once a keyring prompt left
// on the screen is answered late.
#include "prompting_secret_service.hpp"
#include "shell/commands.hpp"
#include "shell/secrets.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace yvo;
using namespace yvo::shell;
using nlohmann::json;

namespace {

// One command from a page of window `label`, which must be answered exactly once.
CommandReply dispatch_once(CommandRouter& router, const std::string& command, const json& args,
                           const std::string& label = "main") {
    CommandCall c;
    c.command = command;
    c.window_label = label;
    c.content_type = "application/json";
    c.body = args.dump();
    CommandReply out;
    int replies = 0;
    router.dispatch(std::move(c), true, [&](CommandReply r) {
        out = std::move(r);
        ++replies;
    });
    EXPECT_EQ(replies, 1);
    return out;
}

struct Fixture {
    CommandAccessList acl = build_command_access_list();
    std::unique_ptr<SecretKeyring> keyring =
        make_libsecret_keyring("net.tavlox.yvodashboard.test", "YVO仪表盘");
    CommandRouter router{acl};
    Fixture() {
        Executor inline_exec{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
        router.add_group(make_secrets_group(*keyring, inline_exec));
    }
    CommandReply call(const std::string& command, const json& args, const std::string& label = "main") {
        return dispatch_once(router, command, args, label);
    }
};

class KeyringDaemon {
  public:
    KeyringDaemon() {
        std::string tmpl = (fs::temp_directory_path() / "yvo-keyring-XXXXXX").string();
        home_ = mkdtemp(tmpl.data());
        int in[2];
        if (pipe(in) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // A keyring of its own, never the user's.
            setenv("HOME", home_.c_str(), 1);
            setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
            dup2(in[0], 0);
            close(in[1]);
            execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                   "--components=secrets", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        // An empty password line: the daemon creates and unlocks a login keyring with it.
        (void)!write(in[1], "\n", 1);
        close(in[1]);
        // Nothing is asked before this daemon owns the name: an earlier call would have the bus start
        // the system's keyring daemon, with the home of whoever runs the tests.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        for (int i = 0; bus && i < 300 && !owned(bus); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (bus)
            g_object_unref(bus);
    }
    ~KeyringDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

  private:
    static bool owned(GDBusConnection* bus) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }

    fs::path home_;
    pid_t pid_ = -1;
};

} // namespace

class SecretKeyringTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            return;
        daemon_ = new KeyringDaemon();
        // The daemon takes a moment to claim its bus name and create its login keyring.
        Fixture f;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (f.call("secret_set", {{"name", "aprs_passcode"}, {"value", "probe"}}).ok &&
                f.call("secret_delete", {{"name", "aprs_passcode"}}).ok) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "no Secret Service could be started on this session bus";
    }
    static inline KeyringDaemon* daemon_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(SecretKeyringTest, StoresReadsAndDeletesBothNames) {
    Fixture f;
    testing::internal::CaptureStderr();
    for (const std::string name : {"aprs_passcode", "aprs_device_secret"}) {
        const std::string value = name == "aprs_passcode" ? "08931" : "秘密-key \"quoted\"";
        auto r = f.call("secret_set", {{"name", name}, {"value", value}});
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
        r = f.call("secret_get", {{"name", name}});
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(json::parse(r.body), json({{"value", value}}));
    }
    // Replacing keeps one item per name.
    ASSERT_TRUE(f.call("secret_set", {{"name", "aprs_passcode"}, {"value", "12345"}}).ok);
    EXPECT_EQ(json::parse(f.call("secret_get", {{"name", "aprs_passcode"}}).body)["value"], "12345");
    ASSERT_TRUE(f.call("secret_delete", {{"name", "aprs_passcode"}}).ok);
    EXPECT_EQ(json::parse(f.call("secret_get", {{"name", "aprs_passcode"}}).body),
              json({{"value", nullptr}}));
    EXPECT_EQ(json::parse(f.call("secret_get", {{"name", "aprs_device_secret"}}).body)["value"],
              "秘密-key \"quoted\"");
    ASSERT_TRUE(f.call("secret_delete", {{"name", "aprs_device_secret"}}).ok);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("08931"), std::string::npos);
    EXPECT_EQ(err.find("12345"), std::string::npos);
}

TEST_F(SecretKeyringTest, RefusesOtherNamesAndOtherWindows) {
    Fixture f;
    for (const json& args :
         {json{{"name", "aprs_passcode2"}}, json{{"name", ""}}, json{{"name", 5}}, json::object()}) {
        const auto r = f.call("secret_get", args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, "unknown secret name");
    }
    auto r = f.call("secret_set", {{"name", "aprs_passcode"}, {"value", 12345}});
    EXPECT_FALSE(r.ok);
    r = f.call("secret_get", {{"name", "aprs_passcode"}}, "other");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, not_allowed_message("secret_get"));
}

namespace {

// The keyring as a run composes it, less the writes held back for typing: libsecret, and the
// run's memory once the keyring failed a call.
struct SessionFixture {
    CommandAccessList acl = build_command_access_list();
    std::unique_ptr<SecretKeyring> keyring =
        make_libsecret_keyring("net.tavlox.yvodashboard.test", "YVO仪表盘");
    std::vector<std::string> reported; // the lines for the page's log
    std::unique_ptr<SecretKeyring> session = make_session_fallback_keyring(
        *keyring, [this](const std::string& line) { reported.push_back(line); });
    CommandRouter router{acl};
    SessionFixture() {
        Executor inline_exec{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
        router.add_group(make_secrets_group(*session, inline_exec));
    }
    json call(const std::string& command, const json& args) {
        const CommandReply out = dispatch_once(router, command, args);
        EXPECT_TRUE(out.ok) << command << ": " << out.body;
        return json::parse(out.body, nullptr, false);
    }
};

using Held = std::vector<std::string>;

} // namespace

// A keyring that asks before it deletes answers Item.Delete with a prompt; libsecret gives that
// prompt no return type, and whatever its Completed carries, a confirmed one is a done delete.
class SecretPromptedDelete : public testing::Test {
  protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            GTEST_SKIP() << "no session bus to put a Secret Service on";
        service_ = std::make_unique<test::PromptingSecretService>();
        // Never the user's keyring: without the name to ourselves nothing is stored.
        ASSERT_TRUE(service_->owns_name())
            << "another Secret Service holds the name: run this on a bus of its own (dbus-run-session)";
    }
    std::unique_ptr<test::PromptingSecretService> service_;
};

TEST_F(SecretPromptedDelete, AConfirmedDeleteRemovesTheItemAndTheRunKeepsUsingTheKeyring) {
    testing::internal::CaptureStderr();
    std::vector<std::string> reported;
    {
        SessionFixture f;
        EXPECT_EQ(f.call("secret_set", {{"name", "aprs_passcode"}, {"value", "08931"}}),
                  json({{"ok", true}}));
        EXPECT_EQ(service_->held("aprs_passcode"), Held{"08931"});
        EXPECT_EQ(f.call("secret_get", {{"name", "aprs_passcode"}}), json({{"value", "08931"}}));

        EXPECT_EQ(f.call("secret_delete", {{"name", "aprs_passcode"}}), json({{"ok", true}}));
        EXPECT_EQ(service_->deletes_asked(), 1);
        EXPECT_EQ(service_->prompts_shown(), 1);
        EXPECT_EQ(service_->held("aprs_passcode"), Held{});
        EXPECT_EQ(f.call("secret_get", {{"name", "aprs_passcode"}}), json({{"value", nullptr}}));

        // Still the keyring, not the run's memory: what is set next lands in the service.
        EXPECT_EQ(f.call("secret_set", {{"name", "aprs_device_secret"}, {"value", "K7Q2M9X4P1LB"}}),
                  json({{"ok", true}}));
        EXPECT_EQ(service_->held("aprs_device_secret"), Held{"K7Q2M9X4P1LB"});
        EXPECT_EQ(f.call("secret_get", {{"name", "aprs_device_secret"}}), json({{"value", "K7Q2M9X4P1LB"}}));
        reported = f.reported;
    }
    // A later run reads it back from the keyring.
    SessionFixture next;
    EXPECT_EQ(next.call("secret_get", {{"name", "aprs_device_secret"}}), json({{"value", "K7Q2M9X4P1LB"}}));
    EXPECT_EQ(next.call("secret_get", {{"name", "aprs_passcode"}}), json({{"value", nullptr}}));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reported, std::vector<std::string>{});
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("[secrets]"), std::string::npos) << err;
    EXPECT_EQ(err.find("kept in memory"), std::string::npos) << err;
}

TEST_F(SecretPromptedDelete, ADismissedDeleteKeepsTheItemAndTheRunKeepsTheSecretsInMemory) {
    service_->answer_deletes(test::PromptingSecretService::Answer::dismiss);
    testing::internal::CaptureStderr();
    SessionFixture f;
    EXPECT_EQ(f.call("secret_set", {{"name", "aprs_passcode"}, {"value", "08931"}}), json({{"ok", true}}));
    // The page is told the delete was taken, for this run.
    EXPECT_EQ(f.call("secret_delete", {{"name", "aprs_passcode"}}), json({{"ok", true}}));
    EXPECT_EQ(service_->prompts_shown(), 1);
    EXPECT_EQ(service_->held("aprs_passcode"), Held{"08931"});
    EXPECT_EQ(f.call("secret_get", {{"name", "aprs_passcode"}}), json({{"value", nullptr}}));
    // From now on the keyring is asked nothing: no second prompt, and a new value stays in memory.
    EXPECT_EQ(f.call("secret_set", {{"name", "aprs_passcode"}, {"value", "24229"}}), json({{"ok", true}}));
    EXPECT_EQ(f.call("secret_get", {{"name", "aprs_passcode"}}), json({{"value", "24229"}}));
    EXPECT_EQ(f.call("secret_delete", {{"name", "aprs_passcode"}}), json({{"ok", true}}));
    EXPECT_EQ(service_->held("aprs_passcode"), Held{"08931"});
    EXPECT_EQ(service_->deletes_asked(), 1);
    EXPECT_EQ(service_->prompts_shown(), 1);
    const std::string line = "[secrets] the keyring prompt was dismissed: the APRS secrets are kept in "
                             "memory until the program exits";
    EXPECT_EQ(f.reported, std::vector<std::string>{line});
    // libsecret 0.20 finishes its delete's task twice when the prompt is dismissed (a GLib critical
    // of its own), so only the group's line is looked for here.
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[secrets]"), err.rfind("[secrets]")) << err;
}

TEST(SecretUnavailable, EveryCommandAnswersTheUnavailableText) {
    // No session bus: libsecret cannot reach any keyring.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    Fixture f;
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"secret_get", {{"name", "aprs_passcode"}}},
             {"secret_set", {{"name", "aprs_passcode"}, {"value", "1"}}},
             {"secret_delete", {{"name", "aprs_device_secret"}}}}) {
        const auto r = f.call(command, args);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.body, kSecretStoreUnavailable) << command;
    }
    // The name check still comes first.
    EXPECT_EQ(f.call("secret_get", {{"name", "x"}}).body, "unknown secret name");
}

TEST(SecretUnavailable, WithoutAKeyringTheSessionKeepsTheSecretsUntilItEnds) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    CommandAccessList acl = build_command_access_list();
    std::unique_ptr<SecretKeyring> keyring =
        make_libsecret_keyring("net.tavlox.yvodashboard.test", "YVO仪表盘");
    Executor inline_exec{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
    auto call = [](CommandRouter& router, const std::string& command, const json& args) {
        CommandCall c;
        c.command = command;
        c.window_label = "main";
        c.content_type = "application/json";
        c.body = args.dump();
        CommandReply out;
        router.dispatch(std::move(c), true, [&](CommandReply r) { out = std::move(r); });
        return out;
    };
    {
        auto session = make_session_fallback_keyring(*keyring);
        CommandRouter router{acl};
        router.add_group(make_secrets_group(*session, inline_exec));
        // Nothing yet: no value, not a failure.
        auto r = call(router, "secret_get", {{"name", "aprs_passcode"}});
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(json::parse(r.body)["value"], nullptr);
        ASSERT_TRUE(call(router, "secret_set", {{"name", "aprs_passcode"}, {"value", "12345"}}).ok);
        ASSERT_TRUE(call(router, "secret_set", {{"name", "aprs_device_secret"}, {"value", "s3cret"}}).ok);
        // A page reload asks again and gets both back.
        EXPECT_EQ(json::parse(call(router, "secret_get", {{"name", "aprs_passcode"}}).body)["value"],
                  "12345");
        EXPECT_EQ(json::parse(call(router, "secret_get", {{"name", "aprs_device_secret"}}).body)["value"],
                  "s3cret");
        ASSERT_TRUE(call(router, "secret_delete", {{"name", "aprs_device_secret"}}).ok);
        EXPECT_EQ(json::parse(call(router, "secret_get", {{"name", "aprs_device_secret"}}).body)["value"],
                  nullptr);
    }
    // The next run of the program starts without them.
    auto session = make_session_fallback_keyring(*keyring);
    CommandRouter router{acl};
    router.add_group(make_secrets_group(*session, inline_exec));
    EXPECT_EQ(json::parse(call(router, "secret_get", {{"name", "aprs_passcode"}}).body)["value"], nullptr);
}

namespace {

// A keyring that records every write it is asked for.
struct RecordingKeyring : SecretKeyring {
    std::map<std::string, std::string> held;
    std::vector<std::pair<std::string, std::optional<std::string>>> writes;
    bool failing = false;
    std::string failure = kSecretStoreUnavailable; // the error a failing call gives
    std::function<void()> during_write;            // runs while a write is under way
    std::function<void()> during_read;             // runs once a read has looked the value up

    std::optional<std::optional<std::string>> get(const std::string& name, std::string&) override {
        std::optional<std::string> out;
        if (auto it = held.find(name); it != held.end())
            out = it->second;
        if (during_read)
            std::exchange(during_read, nullptr)();
        return out;
    }
    bool set(const std::string& name, const std::string& value, std::string& error) override {
        return write(name, value, error);
    }
    bool remove(const std::string& name, std::string& error) override {
        return write(name, std::nullopt, error);
    }
    bool write(const std::string& name, std::optional<std::string> value, std::string& error) {
        writes.emplace_back(name, value);
        if (during_write)
            std::exchange(during_write, nullptr)();
        if (failing) {
            error = failure;
            return false;
        }
        if (value)
            held[name] = *value;
        else
            held.erase(name);
        return true;
    }
};

using Writes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The deferred writes on a clock the test moves by hand.
struct Typing {
    RecordingKeyring keyring;
    std::chrono::steady_clock::time_point now{};
    DeferredSecretWrites writes{keyring, kSecretWritePause, [this] { return now; }, false};

    void wait(std::chrono::milliseconds span) {
        now += span;
        writes.write_due();
    }
    void type(const std::string& name, const std::string& value) {
        std::string error;
        ASSERT_TRUE(writes.set(name, value, error));
    }
    std::optional<std::string> read(const std::string& name) {
        std::string error;
        auto got = writes.get(name, error);
        EXPECT_TRUE(got.has_value()) << error;
        return got ? *got : std::nullopt;
    }
};

constexpr std::chrono::milliseconds ms(int n) {
    return std::chrono::milliseconds(n);
}

} // namespace

TEST(SecretWrites, TwelveTypedCharactersAreWrittenOnceTypingPauses) {
    Typing t;
    const std::string secret = "K7Q2M9X4P1LB";
    for (std::size_t n = 1; n <= secret.size(); ++n) {
        t.type("aprs_device_secret", secret.substr(0, n));
        EXPECT_EQ(t.read("aprs_device_secret"), secret.substr(0, n));
        t.wait(ms(150));
    }
    EXPECT_EQ(t.keyring.writes, Writes{});
    // The pause counts from the last character.
    t.wait(kSecretWritePause - ms(151));
    EXPECT_EQ(t.keyring.writes, Writes{});
    t.wait(ms(1));
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_device_secret", secret}}));
    t.wait(ms(60000));
    EXPECT_EQ(t.keyring.writes.size(), 1u);
    EXPECT_EQ(t.read("aprs_device_secret"), secret);
    EXPECT_EQ(t.keyring.held["aprs_device_secret"], secret);
}

TEST(SecretWrites, EachSecretWaitsForItsOwnPause) {
    Typing t;
    t.type("aprs_passcode", "24229");
    t.wait(ms(600));
    t.type("aprs_device_secret", "K7Q2M9X4P1LB");
    t.wait(ms(400));
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_passcode", "24229"}}));
    t.wait(ms(600));
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_passcode", "24229"}, {"aprs_device_secret", "K7Q2M9X4P1LB"}}));
}

TEST(SecretWrites, AValueTheKeyringHoldsAlreadyIsNotWrittenAgain) {
    Typing t;
    t.keyring.held = {{"aprs_passcode", "24229"}};
    // Opening the control page reads the secrets and saves them back as they were.
    EXPECT_EQ(t.read("aprs_passcode"), "24229");
    EXPECT_EQ(t.read("aprs_device_secret"), std::nullopt);
    t.type("aprs_passcode", "24229");
    std::string error;
    t.writes.remove("aprs_device_secret", error);
    t.wait(ms(5000));
    EXPECT_EQ(t.keyring.writes, Writes{});
    // Typed away and back before the pause: still what the keyring holds.
    t.type("aprs_passcode", "2422");
    t.wait(ms(300));
    t.type("aprs_passcode", "24229");
    t.wait(ms(5000));
    EXPECT_EQ(t.keyring.writes, Writes{});
    // A real change is written, and emptying the field afterwards removes it once.
    t.type("aprs_passcode", "08931");
    t.wait(ms(1000));
    t.writes.remove("aprs_passcode", error);
    EXPECT_EQ(t.read("aprs_passcode"), std::nullopt);
    t.wait(ms(1000));
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_passcode", "08931"}, {"aprs_passcode", std::nullopt}}));
    EXPECT_FALSE(t.keyring.held.contains("aprs_passcode"));
}

TEST(SecretWrites, ACharacterTypedWhileTheKeyringWritesWaitsForItsOwnPause) {
    Typing t;
    t.type("aprs_device_secret", "K7Q2M9X4P1L");
    std::optional<std::string> read_meanwhile;
    t.keyring.during_write = [&] {
        t.type("aprs_device_secret", "K7Q2M9X4P1LB");
        read_meanwhile = t.read("aprs_device_secret");
    };
    t.wait(ms(1000));
    EXPECT_EQ(read_meanwhile, "K7Q2M9X4P1LB");
    EXPECT_EQ(t.read("aprs_device_secret"), "K7Q2M9X4P1LB");
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_device_secret", "K7Q2M9X4P1L"}}));
    t.wait(ms(1000));
    EXPECT_EQ(t.keyring.writes,
              (Writes{{"aprs_device_secret", "K7Q2M9X4P1L"}, {"aprs_device_secret", "K7Q2M9X4P1LB"}}));
    EXPECT_EQ(t.keyring.held["aprs_device_secret"], "K7Q2M9X4P1LB");
}

TEST(SecretWrites, AReadThatAWriteOvertookAnswersTheWrittenValue) {
    Typing t;
    t.keyring.held = {{"aprs_passcode", "11111"}};
    // While the keyring looks the old value up, a change is typed and written.
    t.keyring.during_read = [&] {
        t.type("aprs_passcode", "24229");
        t.wait(ms(1000));
    };
    EXPECT_EQ(t.read("aprs_passcode"), "24229");
    // The old value is not taken for what the keyring holds: typing it again writes it.
    t.type("aprs_passcode", "11111");
    t.wait(ms(1000));
    EXPECT_EQ(t.keyring.writes, (Writes{{"aprs_passcode", "24229"}, {"aprs_passcode", "11111"}}));
    EXPECT_EQ(t.keyring.held["aprs_passcode"], "11111");
}

TEST(SecretWrites, AtExitWhatWaitsIsWrittenAtOnce) {
    RecordingKeyring keyring;
    std::chrono::steady_clock::time_point now{};
    {
        DeferredSecretWrites writes{keyring, kSecretWritePause, [&] { return now; }, false};
        std::string error;
        writes.set("aprs_passcode", "24229", error);
        writes.set("aprs_device_secret", "K7Q2M9X4P1LB", error);
        now += ms(100);
        writes.write_due();
        EXPECT_EQ(keyring.writes, Writes{});
        writes.write_all();
        EXPECT_EQ(keyring.writes,
                  (Writes{{"aprs_device_secret", "K7Q2M9X4P1LB"}, {"aprs_passcode", "24229"}}));
        // A save that came in as the window went is written when the writes end.
        writes.set("aprs_passcode", "08931", error);
    }
    EXPECT_EQ(keyring.writes.size(), 3u);
    EXPECT_EQ(keyring.held["aprs_passcode"], "08931");
}

TEST(SecretWrites, AFailedWriteKeepsTheValueAndWaitsForTheNextChange) {
    Typing t;
    t.keyring.failing = true;
    testing::internal::CaptureStderr();
    t.type("aprs_passcode", "24229");
    t.wait(ms(1000));
    t.wait(ms(60000));
    EXPECT_EQ(t.keyring.writes.size(), 1u);
    EXPECT_EQ(t.read("aprs_passcode"), "24229");
    t.keyring.failing = false;
    t.type("aprs_passcode", "08931");
    t.wait(ms(1000));
    EXPECT_EQ(t.keyring.writes.size(), 2u);
    EXPECT_EQ(t.keyring.held["aprs_passcode"], "08931");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[secrets]"), std::string::npos);
    EXPECT_EQ(err.find("24229"), std::string::npos);
}

TEST(SecretWrites, TheCommandsTakeAWriteAtOnceAndReadItBack) {
    RecordingKeyring keyring;
    std::chrono::steady_clock::time_point now{};
    DeferredSecretWrites writes{keyring, kSecretWritePause, [&] { return now; }, false};
    CommandAccessList acl = build_command_access_list();
    CommandRouter router{acl};
    // An executor that never runs work: a command answered anyway ran on the calling thread.
    Executor held_back{[](std::function<void()>) {}, [](std::function<void()>) {}};
    router.add_group(make_secrets_group(writes, held_back));
    CommandCall c;
    c.command = "secret_set";
    c.window_label = "main";
    c.content_type = "application/json";
    c.body = json{{"name", "aprs_device_secret"}, {"value", "K7Q2M9X4P1LB"}}.dump();
    std::optional<CommandReply> answer;
    router.dispatch(std::move(c), true, [&](CommandReply r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(json::parse(answer->body), json({{"ok", true}}));
    std::string error;
    EXPECT_EQ(writes.get("aprs_device_secret", error), std::optional<std::string>("K7Q2M9X4P1LB"));
    EXPECT_EQ(keyring.writes, Writes{});
}

TEST(SecretWrites, OnItsOwnThreadAWriteLandsOnceItsPauseIsOver) {
    RecordingKeyring keyring;
    auto writes = std::make_unique<DeferredSecretWrites>(
        keyring, std::chrono::milliseconds(20), [] { return std::chrono::steady_clock::now(); }, true);
    std::string error;
    writes->set("aprs_device_secret", "K7Q2M9X4P1LB", error);
    // Bounded: the thread writes within a few turns on any machine.
    for (int i = 0; i < 1000; ++i) {
        if (keyring.held.contains("aprs_device_secret"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writes.reset();
    EXPECT_EQ(keyring.writes, (Writes{{"aprs_device_secret", "K7Q2M9X4P1LB"}}));
}

namespace {

constexpr const char* kNotInTime = "the keyring prompt was not answered in time";
const std::string kKeptInMemory =
    std::string("[secrets] ") + kNotInTime + ": the APRS secrets are kept in memory until the program exits";
const std::string kBackInKeyring =
    "[secrets] the keyring prompt was answered after all: the APRS secrets are kept in the keyring again";

// A keyring whose unlock prompt went unanswered in time: every call fails until the user answers
// the prompt left on the screen, which the test does with answer_late().
struct LateKeyring : RecordingKeyring {
    std::function<void()> back;
    std::function<void()> as_it_fails; // runs once, as a failing call gives up
    std::set<std::string> refused;     // names whose writes fail even once it is back
    LateKeyring() { failure = std::string(kSecretStoreUnavailable) + ": " + kNotInTime; }
    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        if (failing) {
            fail(error);
            return std::nullopt;
        }
        return RecordingKeyring::get(name, error);
    }
    bool set(const std::string& name, const std::string& value, std::string& error) override {
        return refuses(name, value, error) ? false : RecordingKeyring::set(name, value, error);
    }
    bool remove(const std::string& name, std::string& error) override {
        return refuses(name, std::nullopt, error) ? false : RecordingKeyring::remove(name, error);
    }
    bool refuses(const std::string& name, const std::optional<std::string>& value, std::string& error) {
        if (!failing && !refused.contains(name))
            return false;
        writes.emplace_back(name, value);
        fail(error);
        return true;
    }
    void fail(std::string& error) {
        error = failure;
        if (as_it_fails)
            std::exchange(as_it_fails, nullptr)();
    }
    void when_back(std::function<void()> fn) override { back = std::move(fn); }
    void answer_late() {
        failing = false;
        back();
    }
};

// The run's memory over that keyring, with the lines it says for the page's log.
struct LateRun {
    LateKeyring keyring;
    std::mutex mutex;
    std::condition_variable said;
    std::vector<std::string> lines;
    std::unique_ptr<SecretKeyring> session =
        make_session_fallback_keyring(keyring, [this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
            said.notify_all();
        });

    LateRun() {
        keyring.held = {{"aprs_passcode", "24229"}, {"aprs_device_secret", "K7Q2M9X4P1LB"}};
        keyring.failing = true;
    }
    std::optional<std::string> read(const std::string& name) {
        std::string error;
        auto got = session->get(name, error);
        EXPECT_TRUE(got.has_value()) << error;
        return got ? *got : std::nullopt;
    }
    void type(const std::string& name, const std::string& value) {
        std::string error;
        EXPECT_TRUE(value.empty() ? session->remove(name, error) : session->set(name, value, error));
    }
    // Bounded: the write back runs on a thread of its own.
    std::vector<std::string> lines_once(std::size_t n) {
        std::unique_lock lock(mutex);
        said.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= n; });
        return lines;
    }
};

} // namespace

TEST(SecretLateAnswer, WhatChangedMeanwhileReachesTheKeyringAndTheRunUsesItAgain) {
    const struct {
        const char* name;
        std::string typed; // into the passcode while the keyring was out of reach; empty: deleted
        std::map<std::string, std::string> held_after;
    } cases[] = {
        {"a passcode typed", "08931", {{"aprs_passcode", "08931"}, {"aprs_device_secret", "K7Q2M9X4P1LB"}}},
        {"the passcode emptied", "", {{"aprs_device_secret", "K7Q2M9X4P1LB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LateRun run;
        EXPECT_EQ(run.read("aprs_passcode"), std::nullopt);
        run.type("aprs_passcode", c.typed);
        EXPECT_EQ(run.read("aprs_passcode"), c.typed.empty() ? std::nullopt : std::optional(c.typed));
        // Kept in memory: the keyring was asked nothing once it failed.
        EXPECT_EQ(run.keyring.writes, Writes{});
        EXPECT_EQ(run.lines_once(1), std::vector<std::string>{kKeptInMemory});

        run.keyring.answer_late();
        EXPECT_EQ(run.lines_once(2), (std::vector<std::string>{kKeptInMemory, kBackInKeyring}));
        EXPECT_EQ(run.keyring.held, c.held_after);
        // A value that did not change is read from the keyring again, and a new one goes there.
        EXPECT_EQ(run.read("aprs_device_secret"), "K7Q2M9X4P1LB");
        run.type("aprs_device_secret", "M3X8K2Q7P4ZA");
        EXPECT_EQ(run.keyring.held["aprs_device_secret"], "M3X8K2Q7P4ZA");
        EXPECT_EQ(run.keyring.writes.size(), 2u);
        run.session.reset();
        EXPECT_FALSE(run.keyring.back) << "the keyring still calls a run that has ended";
    }
}

TEST(SecretLateAnswer, AChangeMadeWhileTheKeyringIsWrittenIsWrittenInTurn) {
    LateRun run;
    EXPECT_EQ(run.read("aprs_passcode"), std::nullopt);
    run.type("aprs_passcode", "08931");
    run.keyring.during_write = [&] { run.type("aprs_passcode", "11111"); };
    run.keyring.answer_late();
    EXPECT_EQ(run.lines_once(2).back(), kBackInKeyring);
    EXPECT_EQ(run.keyring.writes, (Writes{{"aprs_passcode", "08931"}, {"aprs_passcode", "11111"}}));
    EXPECT_EQ(run.read("aprs_passcode"), "11111");
}

TEST(SecretLateAnswer, AKeyringThatStillFailsLeavesTheRunInMemory) {
    LateRun run;
    EXPECT_EQ(run.read("aprs_passcode"), std::nullopt);
    run.type("aprs_passcode", "08931");
    testing::internal::CaptureStderr();
    run.keyring.back();  // answered, yet the write fails
    run.session.reset(); // the write back that was asked for runs to its end first
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.keyring.writes, (Writes{{"aprs_passcode", "08931"}}));
    EXPECT_EQ(run.lines, std::vector<std::string>{kKeptInMemory});
    EXPECT_NE(err.find("[secrets] the keyring answered again but did not take aprs_passcode"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("08931"), std::string::npos) << err;
}

TEST(SecretLateAnswer, AnAnswerThatComesAsTheCallGivesUpStillCounts) {
    // The user answers just as the program stops waiting: the keyring is back before the call that
    // waited on the prompt has failed into the run's memory.
    LateRun run;
    run.keyring.as_it_fails = [&] {
        run.keyring.answer_late();
        // The write back may well start before the failing call is done: let it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    run.type("aprs_passcode", "08931");
    EXPECT_EQ(run.lines_once(2), (std::vector<std::string>{kKeptInMemory, kBackInKeyring}));
    EXPECT_EQ(run.keyring.held["aprs_passcode"], "08931");
    EXPECT_EQ(run.read("aprs_device_secret"), "K7Q2M9X4P1LB");
}

TEST(SecretLateAnswer, AWriteBackThatFailsPartWayKeepsEveryValueReadable) {
    LateRun run;
    EXPECT_EQ(run.read("aprs_passcode"), std::nullopt);
    run.type("aprs_device_secret", "M3X8K2Q7P4ZA");
    run.type("aprs_passcode", "08931");
    // Back, but the passcode's write fails, after the device secret's went through.
    run.keyring.refused = {"aprs_passcode"};
    std::atomic<bool> refused{false};
    run.keyring.as_it_fails = [&] { refused = true; };
    testing::internal::CaptureStderr();
    run.keyring.answer_late();
    for (int i = 0; i < 1000 && !refused; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both still read as typed, for as long as the run looks.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(run.read("aprs_device_secret"), "M3X8K2Q7P4ZA");
        EXPECT_EQ(run.read("aprs_passcode"), "08931");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.session.reset(); // the write back has ended
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_EQ(run.keyring.writes,
              (Writes{{"aprs_device_secret", "M3X8K2Q7P4ZA"}, {"aprs_passcode", "08931"}}));
    EXPECT_EQ(run.lines, std::vector<std::string>{kKeptInMemory});
    EXPECT_NE(err.find("did not take aprs_passcode"), std::string::npos) << err;
}
