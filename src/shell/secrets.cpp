#include "secrets.hpp"

#include "random.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace yvo::shell {

using nlohmann::json;

bool is_known_secret_name(std::string_view name) {
    return name == "aprs_passcode" || name == "aprs_device_secret";
}

namespace {

// A keyring that waits on a prompt nobody answers must not hold a command forever.
constexpr auto kKeyringBound = std::chrono::seconds(10);

class Deadline {
  public:
    Deadline() : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kKeyringBound, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

class LibsecretKeyring : public SecretKeyring {
  public:
    LibsecretKeyring(const std::string& identifier, const std::string& label_prefix)
        : schema_name_(identifier), label_prefix_(label_prefix) {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        Deadline deadline;
        GError* err = nullptr;
        gchar* value =
            secret_password_lookup_sync(&schema_, deadline.get(), &err, "name", name.c_str(), nullptr);
        if (err) {
            g_error_free(err);
            error = kSecretStoreUnavailable;
            return std::nullopt;
        }
        std::optional<std::string> out;
        if (value) {
            out = std::string(value);
            secret_password_free(value);
        }
        return out;
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        Deadline deadline;
        GError* err = nullptr;
        const std::string label = label_prefix_ + " " + name;
        const gboolean ok =
            secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                       deadline.get(), &err, "name", name.c_str(), nullptr);
        if (err || !ok) {
            if (err)
                g_error_free(err);
            error = kSecretStoreUnavailable;
            return false;
        }
        return true;
    }

    bool remove(const std::string& name, std::string& error) override {
        Deadline deadline;
        GError* err = nullptr;
        secret_password_clear_sync(&schema_, deadline.get(), &err, "name", name.c_str(), nullptr);
        if (err) {
            g_error_free(err);
            error = kSecretStoreUnavailable;
            return false;
        }
        return true;
    }

  private:
    std::string schema_name_;
    std::string label_prefix_;
    SecretSchema schema_{};
};

// Without a reachable keyring the secrets stay in this process: a page reload (every manual
// sync reloads) keeps them, and they are gone when the program exits.
class SessionFallbackKeyring : public SecretKeyring {
  public:
    explicit SessionFallbackKeyring(SecretKeyring& inner) : inner_(inner) {}
    ~SessionFallbackKeyring() override {
        for (auto& [name, value] : memory_)
            std::fill(value.begin(), value.end(), '\0');
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            if (auto it = memory_.find(name); it != memory_.end())
                return std::optional<std::string>(it->second);
        }
        auto got = inner_.get(name, error);
        if (got)
            return got;
        error.clear();
        return std::optional<std::string>();
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        if (inner_.set(name, value, error)) {
            std::lock_guard lock(mutex_);
            forget(name);
            return true;
        }
        error.clear();
        std::lock_guard lock(mutex_);
        forget(name);
        memory_[name] = value;
        if (!warned_) {
            warned_ = true;
            std::cerr << "[secrets] no keyring answers: the APRS secrets are kept in memory until the "
                         "program exits\n";
        }
        return true;
    }

    bool remove(const std::string& name, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            forget(name);
        }
        // A keyring out of reach holds nothing the program could read back.
        if (!inner_.remove(name, error))
            error.clear();
        return true;
    }

  private:
    void forget(const std::string& name) {
        if (auto it = memory_.find(name); it != memory_.end()) {
            std::fill(it->second.begin(), it->second.end(), '\0');
            memory_.erase(it);
        }
    }

    SecretKeyring& inner_;
    std::mutex mutex_;
    std::map<std::string, std::string> memory_;
    bool warned_ = false;
};

class SecretsGroup : public CommandGroup {
  public:
    SecretsGroup(SecretKeyring& k, Executor e) : keyring_(k), exec_(std::move(e)) {}
    std::string name() const override { return "secrets"; }
    std::vector<std::string> bare_commands() const override {
        return {"secret_delete", "secret_get", "secret_set"};
    }

    bool handle(CommandCall& call, ReplyFn reply) override {
        if (call.name != "secret_get" && call.name != "secret_set" && call.name != "secret_delete")
            return false;
        const json args = call.body_is_json() ? json::parse(call.body, nullptr, false) : json();
        const std::string name = (args.is_object() && args.contains("name") && args["name"].is_string())
                                     ? args["name"].get<std::string>()
                                     : std::string{};
        if (!is_known_secret_name(name)) {
            reply(CommandReply::error("unknown secret name"));
            return true;
        }
        std::string value;
        if (call.name == "secret_set") {
            if (!args.contains("value") || !args["value"].is_string()) {
                reply(CommandReply::error("invalid arguments for command secret_set: value must be text"));
                return true;
            }
            value = args["value"].get<std::string>();
        }
        const std::string command = call.name;
        if (command != "secret_get" && keyring_.writes_in_memory()) {
            std::string error;
            const bool done =
                command == "secret_set" ? keyring_.set(name, value, error) : keyring_.remove(name, error);
            std::fill(value.begin(), value.end(), '\0');
            reply(done ? CommandReply::json({{"ok", true}}) : CommandReply::error(error));
            return true;
        }
        answer_from_worker(
            exec_, command,
            [this, command, name, value = std::move(value)]() mutable {
                // Leave no copy of the value behind in this closure, whatever happens.
                struct Wipe {
                    std::string& s;
                    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
                } wipe{value};
                std::string error;
                if (command == "secret_get") {
                    auto got = keyring_.get(name, error);
                    return got ? CommandReply::json({{"value", *got ? json(**got) : json(nullptr)}})
                               : CommandReply::error(error);
                }
                const bool done =
                    command == "secret_set" ? keyring_.set(name, value, error) : keyring_.remove(name, error);
                return done ? CommandReply::json({{"ok", true}}) : CommandReply::error(error);
            },
            std::move(reply));
        return true;
    }

  private:
    SecretKeyring& keyring_;
    Executor exec_;
};

void wipe(std::optional<std::string>& value) {
    if (value)
        std::fill(value->begin(), value->end(), '\0');
    value.reset();
}

} // namespace

DeferredSecretWrites::DeferredSecretWrites(SecretKeyring& inner, std::chrono::milliseconds pause, Clock clock,
                                           bool own_thread)
    : inner_(inner), pause_(pause), clock_(std::move(clock)) {
    system_random(digest_key_);
    if (own_thread)
        thread_ = std::thread([this] { run_thread(); });
}

DeferredSecretWrites::~DeferredSecretWrites() {
    write_all();
    std::lock_guard lock(mutex_);
    for (auto& [name, waiting] : waiting_)
        wipe(waiting.value);
}

std::optional<std::optional<std::string>> DeferredSecretWrites::get(const std::string& name,
                                                                    std::string& error) {
    for (;;) {
        std::uint64_t writes_before = 0;
        {
            std::lock_guard lock(mutex_);
            if (auto it = waiting_.find(name); it != waiting_.end())
                return std::optional<std::optional<std::string>>(std::in_place, it->second.value);
            writes_before = writes_;
        }
        auto got = inner_.get(name, error);
        std::lock_guard lock(mutex_);
        // A change that came while the keyring answered is newer than its answer.
        if (auto it = waiting_.find(name); it != waiting_.end()) {
            error.clear();
            return std::optional<std::optional<std::string>>(std::in_place, it->second.value);
        }
        // A write that ended meanwhile may have come after the lookup: ask again.
        if (writes_ != writes_before)
            continue;
        if (got)
            held_[name] = held_form(*got);
        return got;
    }
}

bool DeferredSecretWrites::set(const std::string& name, const std::string& value, std::string&) {
    hold(name, value);
    return true;
}

bool DeferredSecretWrites::remove(const std::string& name, std::string&) {
    hold(name, std::nullopt);
    return true;
}

void DeferredSecretWrites::hold(const std::string& name, std::optional<std::string> value) {
    {
        std::lock_guard lock(mutex_);
        Waiting& waiting = waiting_[name];
        wipe(waiting.value);
        waiting.value = std::move(value);
        waiting.due = clock_() + pause_;
        waiting.change = ++changes_;
        waiting.failed = false;
    }
    wake_.notify_all();
}

DeferredSecretWrites::Held DeferredSecretWrites::held_form(const std::optional<std::string>& value) const {
    Held held;
    held.present = value.has_value();
    if (value) {
        g_autofree gchar* hex =
            g_compute_hmac_for_data(G_CHECKSUM_SHA256, digest_key_.data(), digest_key_.size(),
                                    reinterpret_cast<const guchar*>(value->data()), value->size());
        held.digest = hex;
    }
    return held;
}

bool DeferredSecretWrites::write_one(const std::function<bool(const Waiting&)>& pick) {
    std::string name;
    std::optional<std::string> value;
    std::uint64_t change = 0;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return pick(e.second); });
        if (it == waiting_.end())
            return false;
        // The page saves what it has just read when the control page opens: nothing to write then.
        if (auto h = held_.find(it->first); h != held_.end()) {
            const Held waiting = held_form(it->second.value);
            if (h->second.present == waiting.present && h->second.digest == waiting.digest) {
                wipe(it->second.value);
                waiting_.erase(it);
                return true;
            }
        }
        name = it->first;
        value = it->second.value;
        change = it->second.change;
    }
    struct Wipe {
        std::optional<std::string>& v;
        ~Wipe() { wipe(v); }
    } wipe_copy{value};
    std::string error;
    const bool ok = value ? inner_.set(name, *value, error) : inner_.remove(name, error);
    std::lock_guard lock(mutex_);
    ++writes_;
    auto it = waiting_.find(name);
    const bool newest = it != waiting_.end() && it->second.change == change;
    if (ok) {
        held_[name] = held_form(value);
        if (newest) {
            wipe(it->second.value);
            waiting_.erase(it);
        }
    } else {
        held_.erase(name);
        if (newest)
            it->second.failed = true;
        std::cerr << "[secrets] the keyring did not take " << name << ": " << error << "\n";
    }
    return true;
}

void DeferredSecretWrites::write_due() {
    const auto now = clock_();
    while (write_one([now](const Waiting& w) { return !w.failed && w.due <= now; })) {
    }
}

void DeferredSecretWrites::write_all() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    while (write_one([](const Waiting& w) { return !w.failed; })) {
    }
}

void DeferredSecretWrites::run_thread() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [name, waiting] : waiting_)
            if (!waiting.failed && (!next || waiting.due < *next))
                next = waiting.due;
        if (!next) {
            wake_.wait(lock);
        } else if (clock_() < *next) {
            wake_.wait_until(lock, *next);
        } else {
            lock.unlock();
            write_due();
            lock.lock();
        }
    }
}

std::unique_ptr<DeferredSecretWrites> make_deferred_secret_writes(SecretKeyring& inner) {
    return std::make_unique<DeferredSecretWrites>(
        inner, kSecretWritePause, [] { return std::chrono::steady_clock::now(); }, true);
}

std::unique_ptr<SecretKeyring> make_libsecret_keyring(const std::string& identifier,
                                                      const std::string& label_prefix) {
    return std::make_unique<LibsecretKeyring>(identifier, label_prefix);
}

std::unique_ptr<SecretKeyring> make_session_fallback_keyring(SecretKeyring& inner) {
    return std::make_unique<SessionFallbackKeyring>(inner);
}

std::unique_ptr<CommandGroup> make_secrets_group(SecretKeyring& keyring, Executor executor) {
    return std::make_unique<SecretsGroup>(keyring, std::move(executor));
}

} // namespace yvo::shell
