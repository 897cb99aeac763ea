// The secrets command group: the APRS-IS passcode and the device secret in the user's keyring
// (Secret Service through libsecret). Values are never logged.
#pragma once

#include "commands.hpp"
#include "end_cause.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace yvo::shell {

inline constexpr const char* kSecretStoreUnavailable = "secret store unavailable";

bool is_known_secret_name(std::string_view name);

// The keyring operations; errors come back as the fixed unavailable text.
class SecretKeyring {
  public:
    virtual ~SecretKeyring() = default;
    // nullopt with error set when the keyring cannot be reached
    virtual std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) = 0;
    virtual bool set(const std::string& name, const std::string& value, std::string& error) = 0;
    virtual bool remove(const std::string& name, std::string& error) = 0;
    // True when set and remove only take the value in memory, so they may run on the main thread.
    virtual bool writes_in_memory() const { return false; }
    // The program is ending (its window is gone, or a signal or quit ended it): no keyring prompt
    // from now on, the one on the screen is given up, and what is still written gets a short bound.
    // Any thread; never waits.
    virtual void ending(EndCause) {}
    // `fn` runs, on a thread of the keyring's, when a keyring that failed for want of an answer to
    // its prompt is there again: the user answered, after all, an unlock prompt the program had
    // stopped waiting for. It must not wait for a keyring call. Empty: none; setting it waits for
    // a call of the one before to end.
    virtual void when_back(std::function<void()>) {}
};

// How long an exit may still spend on the keyring once the window is gone.
inline constexpr std::chrono::milliseconds kSecretEndingBound{2000};
// How long the program waits for an answer to a keyring prompt on the screen.
inline constexpr std::chrono::seconds kSecretPromptBound{120};

// libsecret against the session's Secret Service, under a schema named after the identifier, in
// the default keyring only. One keyring call at a time; the keyring's prompts (a keyring to create
// or to unlock) come one at a time, and once one went unanswered, or the program is ending, none
// comes any more: the call fails instead, with kSecretStoreUnavailable and the reason after ": ".
// A prompt given up is withdrawn, but for an unlock prompt, which is left to the user (gnome-keyring
// aborts when one is withdrawn); answered while the program runs, the keyring is back (when_back).
std::unique_ptr<SecretKeyring> make_libsecret_keyring(const std::string& identifier,
                                                      const std::string& label_prefix,
                                                      std::chrono::seconds prompt_bound = kSecretPromptBound);

// The keyring, or where none answers, this process's memory: values set then survive a page
// reload and end with the program. Once the keyring has failed a call (out of reach, its prompt
// dismissed) the run asks it nothing more and keeps the secrets in memory; `report` gets one line
// saying so, for the page's diagnostic log. Should the keyring be back after all (when_back), what
// changed meanwhile is written to it, the run uses it again, and `report` gets a line saying so.
// `inner` must outlive it.
std::unique_ptr<SecretKeyring>
make_session_fallback_keyring(SecretKeyring& inner, std::function<void(const std::string&)> report = {});

// How long a secret's newest value waits for the typing to pause before it goes to the keyring.
inline constexpr std::chrono::milliseconds kSecretWritePause{1000};

// The page saves both secrets on every keystroke. Each write to the keyring may bring up its own
// prompt (a keyring to create or unlock), which takes the keyboard from the field being typed in;
// so a secret's newest value is held here and written once typing pauses, and at exit. Reads
// answer the held value, so nothing typed is lost; a value the keyring is known to hold already
// is not written again.
class DeferredSecretWrites : public SecretKeyring {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // With `own_thread` the writes run on a thread of their own as they fall due (steady_clock);
    // without, the caller runs them through write_due with a clock of its own.
    DeferredSecretWrites(SecretKeyring& inner, std::chrono::milliseconds pause, Clock clock, bool own_thread);
    ~DeferredSecretWrites() override; // writes what still waits
    DeferredSecretWrites(const DeferredSecretWrites&) = delete;
    DeferredSecretWrites& operator=(const DeferredSecretWrites&) = delete;

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override;
    // Always taken: the value is written later.
    bool set(const std::string& name, const std::string& value, std::string& error) override;
    bool remove(const std::string& name, std::string& error) override;
    bool writes_in_memory() const override { return true; }
    void ending(EndCause cause) override { inner_.ending(cause); }

    // Writes every value whose pause is over.
    void write_due();
    // Stops the thread and writes every value still waiting, paused or not.
    void write_all();

  private:
    struct Waiting {
        std::optional<std::string> value; // nullopt: remove
        std::chrono::steady_clock::time_point due;
        std::uint64_t change = 0;
        bool failed = false; // its write failed: it waits for the next change or the exit
    };
    // What the keyring was last seen to hold, as a keyed digest rather than the secret itself.
    struct Held {
        bool present = false;
        std::string digest;
    };

    void hold(const std::string& name, std::optional<std::string> value);
    Held held_form(const std::optional<std::string>& value) const;
    // Writes one waiting value that `pick` chooses; false when there was none.
    bool write_one(const std::function<bool(const Waiting&)>& pick);
    void run_thread();

    SecretKeyring& inner_;
    const std::chrono::milliseconds pause_;
    const Clock clock_;
    std::array<std::uint8_t, 32> digest_key_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Waiting> waiting_;
    std::map<std::string, Held> held_;
    std::uint64_t changes_ = 0;
    std::uint64_t writes_ = 0; // so a read that overlapped a write never records an older value
    bool stopping_ = false;
    std::thread thread_;
};

// The release form: writes after kSecretWritePause on a thread of its own.
std::unique_ptr<DeferredSecretWrites> make_deferred_secret_writes(SecretKeyring& inner);

// Bare command names secret_get, secret_set and secret_delete; the keyring work runs off the main
// thread. Writes that only go to memory are taken at once, so none is still queued when the loop ends.
std::unique_ptr<CommandGroup> make_secrets_group(SecretKeyring& keyring, Executor executor);

} // namespace yvo::shell
