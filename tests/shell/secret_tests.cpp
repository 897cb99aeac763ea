// The keyring command group against a real Secret Service (a gnome-keyring-daemon this test
// starts on the session bus of dbus-run-session), and without any session bus.
#include "shell/commands.hpp"
#include "shell/secrets.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace yvo;
using namespace yvo::shell;
using nlohmann::json;

namespace {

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
