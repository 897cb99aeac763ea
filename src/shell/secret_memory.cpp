// Where the secrets wait outside the keyring: the run's memory when no keyring answers, and the
// newest typed values until typing pauses.
#include "secrets.hpp"

#include "random.hpp"

#include <glib.h>

#include <algorithm>
#include <iostream>

namespace yvo::shell {

namespace {

void wipe(std::optional<std::string>& value) {
    if (value)
        std::fill(value->begin(), value->end(), '\0');
    value.reset();
}

// Without a reachable keyring the secrets stay in this process: a page reload (every manual
// sync reloads) keeps them, and they are gone when the program exits. Once the keyring failed
// a call, the run asks it nothing more: another call could only bring up another prompt. Should
// the keyring come back after all (the user answers an unlock prompt the run stopped waiting
// for), what changed meanwhile is written to it and the run uses it again.
class SessionFallbackKeyring : public SecretKeyring {
  public:
    SessionFallbackKeyring(SecretKeyring& inner, std::function<void(const std::string&)> report)
        : inner_(inner), report_(std::move(report)) {
        inner_.when_back([this] { back(); });
    }
    ~SessionFallbackKeyring() override {
        inner_.when_back(nullptr);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A write back that was asked for still runs: the keyring's end bounds it.
        if (resumer_.joinable())
            resumer_.join();
        for (auto& [name, kept] : memory_)
            wipe(kept.value);
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        std::uint64_t backs = 0;
        {
            std::lock_guard lock(mutex_);
            if (auto it = memory_.find(name); it != memory_.end())
                return std::optional<std::optional<std::string>>(std::in_place, it->second.value);
            if (memory_only_ && !resuming_)
                return std::optional<std::string>();
            backs = backs_;
        }
        auto got = inner_.get(name, error);
        if (got)
            return got;
        keep_in_memory(error, backs, {});
        error.clear();
        return std::optional<std::string>();
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        return change(name, value, error);
    }

    // A keyring out of reach holds nothing the program could read back: the delete is taken.
    bool remove(const std::string& name, std::string& error) override {
        return change(name, std::nullopt, error);
    }

    void ending(EndCause cause) override { inner_.ending(cause); }

  private:
    struct Kept {
        std::optional<std::string> value; // nullopt: deleted
        std::uint64_t change = 0;
        std::uint64_t written = 0; // the change the keyring took while it came back
    };

    bool change(const std::string& name, const std::optional<std::string>& value, std::string& error) {
        std::uint64_t backs = 0;
        {
            std::lock_guard lock(mutex_);
            if (memory_only_) {
                keep(name, value);
                return true;
            }
            forget(name);
            backs = backs_;
        }
        if (value ? inner_.set(name, *value, error) : inner_.remove(name, error))
            return true;
        keep_in_memory(error, backs, [&] { keep(name, value); });
        error.clear();
        return true;
    }

    void keep(const std::string& name, const std::optional<std::string>& value) {
        Kept& kept = memory_[name];
        wipe(kept.value);
        kept.value = value;
        kept.change = ++changes_;
        kept.written = 0;
    }

    void forget(const std::string& name) {
        if (auto it = memory_.find(name); it != memory_.end()) {
            wipe(it->second.value);
            memory_.erase(it);
        }
    }

    // A call that began at `backs_before` failed: the run keeps the secrets in memory from now on,
    // `also` keeps what that call brought, and the first failure says so once, on standard error
    // and for the page's log. Should the keyring have come back while the call failed (its prompt
    // answered just as the program stopped waiting), what is kept is written there now.
    void keep_in_memory(const std::string& why, std::uint64_t backs_before,
                        const std::function<void()>& also) {
        bool first = false;
        bool came_back = false;
        {
            std::lock_guard lock(mutex_);
            first = !memory_only_;
            memory_only_ = true;
            if (also)
                also();
            came_back = backs_ != backs_before;
        }
        if (first) {
            const std::string given = std::string(kSecretStoreUnavailable) + ": ";
            const std::string cause =
                why.rfind(given, 0) == 0 ? why.substr(given.size()) : "no keyring answers";
            say("[secrets] " + cause + ": the APRS secrets are kept in memory until the program exits");
        }
        // Asked for after the line, which the line that the keyring is back must follow.
        if (came_back) {
            std::lock_guard lock(mutex_);
            ask_resume();
        }
    }

    void say(const std::string& line) {
        std::cerr << line << "\n";
        if (report_)
            report_(line);
    }

    // On the keyring's prompt loop: the write back runs on a thread of its own, since a keyring
    // call may need that loop for a prompt.
    void back() {
        std::lock_guard lock(mutex_);
        ++backs_;
        ask_resume();
    }

    // With the mutex held.
    void ask_resume() {
        if (stopping_)
            return;
        resume_asked_ = true;
        if (!resumer_.joinable())
            resumer_ = std::thread([this] { run_resumer(); });
        wake_.notify_all();
    }

    void run_resumer() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || resume_asked_; });
            if (!resume_asked_)
                return;
            resume_asked_ = false;
            lock.unlock();
            resume();
            lock.lock();
        }
    }

    // Writes what changed while the keyring was out of reach, the newest value of each name; a
    // change that comes meanwhile is written in turn. Only once all of it is written does the run
    // leave its memory: should a write fail, what is kept stays readable there, as before.
    void resume() {
        {
            std::lock_guard lock(mutex_);
            if (!memory_only_)
                return;
            resuming_ = true;
        }
        for (;;) {
            std::string name;
            std::optional<std::string> value;
            std::uint64_t change = 0;
            {
                std::lock_guard lock(mutex_);
                const auto next = std::find_if(memory_.begin(), memory_.end(), [](const auto& e) {
                    return e.second.written != e.second.change;
                });
                if (next == memory_.end()) {
                    for (auto& [kept_name, kept] : memory_)
                        wipe(kept.value);
                    memory_.clear();
                    memory_only_ = resuming_ = false;
                    break;
                }
                name = next->first;
                value = next->second.value;
                change = next->second.change;
            }
            std::string error;
            const bool ok = value ? inner_.set(name, *value, error) : inner_.remove(name, error);
            wipe(value);
            std::lock_guard lock(mutex_);
            if (!ok) {
                resuming_ = false;
                for (auto& [kept_name, kept] : memory_)
                    kept.written = 0;
                std::cerr << "[secrets] the keyring answered again but did not take " << name << ": " << error
                          << "\n";
                return;
            }
            if (auto it = memory_.find(name); it != memory_.end())
                it->second.written = change;
        }
        say("[secrets] the keyring prompt was answered after all: the APRS secrets are kept in the keyring "
            "again");
    }

    SecretKeyring& inner_;
    std::function<void(const std::string&)> report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Kept> memory_;
    std::uint64_t changes_ = 0;
    std::uint64_t backs_ = 0; // the times the keyring came back
    bool memory_only_ = false;
    bool resuming_ = false; // the keyring is back: reads of what did not change go to it
    bool resume_asked_ = false;
    bool stopping_ = false;
    std::thread resumer_;
};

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

std::unique_ptr<SecretKeyring> make_session_fallback_keyring(SecretKeyring& inner,
                                                             std::function<void(const std::string&)> report) {
    return std::make_unique<SessionFallbackKeyring>(inner, std::move(report));
}

} // namespace yvo::shell
