#include "secrets.hpp"

#include "random.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace yvo::shell {

using nlohmann::json;

bool is_known_secret_name(std::string_view name) {
    return name == "aprs_passcode" || name == "aprs_device_secret";
}

namespace {

using Clock = std::chrono::steady_clock;

// A keyring that never answers must not hold a command forever.
constexpr auto kKeyringBound = std::chrono::seconds(10);

// Cancels its cancellable once the time `until` answers has come. It is asked again every 50 ms,
// so a bound that moves meanwhile (the program began to end, a prompt took its time) counts.
class Deadline {
  public:
    explicit Deadline(std::function<Clock::time_point()> until)
        : cancellable_(g_cancellable_new()), until_(std::move(until)) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (Clock::now() >= until_()) {
                    g_cancellable_cancel(cancellable_);
                    return;
                }
                cv_.wait_for(lock, std::chrono::milliseconds(50));
            }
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
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::function<Clock::time_point()> until_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

// How a prompt left the screen.
enum class PromptEnd {
    answered,
    dismissed,     // by the user
    not_in_time,   // its bound passed
    no_answer,     // the keyring could not put it up, or answered nothing we could use
    window_closed, // the program began to end while it was up
};

// The keyring's own prompts in this run (a keyring to create, one to unlock). Each can take the
// keyboard from the field being typed in, so they come one at a time; once one went unanswered
// (or could not be shown at all) none comes any more, and none once the window is gone: a
// prompt then would stand alone on the screen and hold the program's end.
class PromptGate {
  public:
    explicit PromptGate(std::chrono::seconds prompt_bound) : prompt_bound_(prompt_bound) {}

    // Whether a prompt may go up now; from a yes until answered(), it is on the screen.
    bool ask_to_show() {
        std::lock_guard lock(mutex_);
        if (ending_at_)
            refused_at_end_ = true;
        if (unanswered_ || ending_at_)
            return false;
        shown_at_ = Clock::now();
        return true;
    }
    void answered(PromptEnd how) {
        std::lock_guard lock(mutex_);
        if (how != PromptEnd::answered && !unanswered_)
            unanswered_ = how;
        if (shown_at_)
            prompted_ += Clock::now() - *shown_at_;
        shown_at_.reset();
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (!ending_at_)
            ending_at_ = Clock::now();
    }
    bool ending() const {
        std::lock_guard lock(mutex_);
        return ending_at_.has_value();
    }
    // The time spent with a prompt on the screen so far in this run; a call's own bound does not
    // count it, since the user takes the time the prompt needs.
    Clock::duration prompted() const {
        std::lock_guard lock(mutex_);
        return prompted_ + (shown_at_ ? Clock::now() - *shown_at_ : Clock::duration{});
    }
    // When a keyring call begun at `start`, with `prompted` spent on prompts before it, gives up.
    Clock::time_point call_until(Clock::time_point start, Clock::duration prompted_before) const {
        auto until = start + kKeyringBound + (prompted() - prompted_before);
        std::lock_guard lock(mutex_);
        if (ending_at_)
            until = std::min(until, *ending_at_ + kSecretEndingBound);
        return until;
    }
    // When a prompt that went up at `start` is given up unanswered.
    Clock::time_point prompt_until(Clock::time_point start) const {
        std::lock_guard lock(mutex_);
        return ending_at_ ? std::min(*ending_at_, start + prompt_bound_) : start + prompt_bound_;
    }
    // Why a call that failed found no keyring, when a prompt is the reason.
    std::string reason() const {
        std::lock_guard lock(mutex_);
        if (unanswered_)
            switch (*unanswered_) {
            case PromptEnd::dismissed:
                return "the keyring prompt was dismissed";
            case PromptEnd::not_in_time:
                return "the keyring prompt was not answered in time";
            case PromptEnd::no_answer:
                return "the keyring did not answer its prompt";
            case PromptEnd::window_closed:
                return "the keyring prompt was given up as the window closed";
            case PromptEnd::answered:
                break;
            }
        if (refused_at_end_)
            return "no keyring prompt as the program ends";
        return {};
    }

  private:
    const std::chrono::seconds prompt_bound_;
    mutable std::mutex mutex_;
    std::optional<PromptEnd> unanswered_;
    bool refused_at_end_ = false;
    std::optional<Clock::time_point> ending_at_;
    std::optional<Clock::time_point> shown_at_;
    Clock::duration prompted_{};
};

// The Secret Service as libsecret reaches it, with every prompt passed through the gate: libsecret
// performs the prompts of its calls through these class methods.
struct YvoGatedService {
    SecretService parent;
    PromptGate* gate;
};

struct YvoGatedServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(YvoGatedService, yvo_gated_service, SECRET_TYPE_SERVICE)

PromptGate* gate_of(SecretService* self) {
    return reinterpret_cast<YvoGatedService*>(self)->gate;
}

GError* unanswered_error() {
    return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keyring prompt was not answered");
}

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// One prompt on the screen, carried out here rather than by libsecret, which hands back what a
// dismissed prompt answers (an empty path, an empty list) as if it were an answer: whether the
// user dismissed it is said only by the prompt's Completed signal. All of it runs in the context
// of the keyring call that brought the prompt up.
class PromptRun {
  public:
    // A Delete prompt comes without a return type: any answer completes it.
    PromptRun(SecretService* service, SecretPrompt* prompt, const GVariantType* return_type, GTask* task)
        : task_(task), gate_(gate_of(service)),
          return_type_(return_type ? g_variant_type_copy(return_type) : nullptr),
          // gnome-keyring aborts when an unlock prompt on the screen is withdrawn (its Dismiss),
          // which takes the keyring from every program on the desktop; the user's own answer or
          // Escape it takes. So an unlock prompt (it answers a list of objects) is left to the user.
          withdrawable_(!return_type || !g_variant_type_equal(return_type, G_VARIANT_TYPE("ao"))),
          bus_(G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(prompt))))),
          name_(g_dbus_proxy_get_name(G_DBUS_PROXY(prompt))),
          path_(g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt))) {}

    // Refused: the keyring is asked to drop the prompt, so nothing of it waits there.
    static bool refused(SecretService* service, SecretPrompt* prompt, GError** error) {
        PromptGate* gate = gate_of(service);
        if (gate && gate->ask_to_show())
            return false;
        g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                          nullptr, nullptr, nullptr);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no keyring prompt now");
        return true;
    }

    // Puts the prompt up; the run ends itself once the prompt is answered, dismissed or given up.
    void start() {
        const auto start = Clock::now();
        PromptGate* gate = gate_;
        // The user's time, not the call's: bounded by the prompt's own bound and by the window.
        bound_ = std::make_unique<Deadline>([gate, start] { return gate->prompt_until(start); });
        completed_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kPromptInterface, "Completed",
                                                        path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &PromptRun::on_completed, this, nullptr);
        given_up_ = g_cancellable_source_new(bound_->get());
        g_source_set_callback(given_up_, G_SOURCE_FUNC(&PromptRun::on_given_up), this, nullptr);
        g_source_attach(given_up_, g_main_context_get_thread_default());
        calling_ = true;
        g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), kPromptInterface, "Prompt",
                               g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, &PromptRun::on_called, this);
    }

  private:
    ~PromptRun() {
        if (return_type_)
            g_variant_type_free(return_type_);
        g_object_unref(bus_);
    }

    static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self_ptr) {
        auto* self = static_cast<PromptRun*>(self_ptr);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
            return;
        gboolean dismissed = FALSE;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &value);
        if (dismissed) {
            g_variant_unref(value);
            self->finish(nullptr, unanswered_error(), PromptEnd::dismissed);
        } else if (self->return_type_ && !g_variant_is_of_type(value, self->return_type_)) {
            g_variant_unref(value);
            self->finish(nullptr,
                         g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                             "the keyring's prompt answered something else"),
                         PromptEnd::no_answer);
        } else {
            self->finish(value, nullptr, PromptEnd::answered);
        }
    }

    static void on_called(GObject* bus, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<PromptRun*>(self_ptr);
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error))
            g_variant_unref(reply);
        self->calling_ = false;
        // A prompt that could not be put up leaves the keyring out of reach, as a dismissed one.
        if (error)
            self->finish(nullptr, error, PromptEnd::no_answer);
        else
            self->end_when_done();
    }

    // A cancellable's source calls back with the cancellable first.
    static gboolean on_given_up(GCancellable*, gpointer self_ptr) {
        auto* self = static_cast<PromptRun*>(self_ptr);
        if (self->withdrawable_)
            g_dbus_connection_call(self->bus_, self->name_.c_str(), self->path_.c_str(), kPromptInterface,
                                   "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                   nullptr, nullptr);
        self->finish(nullptr, unanswered_error(),
                     self->gate_->ending() ? PromptEnd::window_closed : PromptEnd::not_in_time);
        return G_SOURCE_REMOVE;
    }

    void finish(GVariant* value, GError* error, PromptEnd how) {
        if (finished_) {
            if (value)
                g_variant_unref(value);
            if (error)
                g_error_free(error);
            return;
        }
        finished_ = true;
        g_dbus_connection_signal_unsubscribe(bus_, completed_);
        g_source_destroy(given_up_);
        g_source_unref(given_up_);
        bound_.reset();
        gate_->answered(how);
        if (value)
            g_task_return_pointer(task_, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        else
            g_task_return_error(task_, error);
        g_object_unref(task_);
        end_when_done();
    }

    // The Prompt call's answer may come after the Completed signal: the run waits for both.
    void end_when_done() {
        if (finished_ && !calling_)
            delete this;
    }

    GTask* task_;
    PromptGate* gate_;
    GVariantType* return_type_;
    const bool withdrawable_;
    GDBusConnection* bus_;
    std::string name_, path_;
    std::unique_ptr<Deadline> bound_;
    guint completed_ = 0;
    GSource* given_up_ = nullptr;
    bool calling_ = false;
    bool finished_ = false;
};

void gated_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                        GCancellable*, GAsyncReadyCallback callback, gpointer user_data) {
    // The call's own cancellable is left out: its bound is not the user's time at the prompt.
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    GError* refused = nullptr;
    if (PromptRun::refused(self, prompt, &refused)) {
        g_task_return_error(task, refused);
        g_object_unref(task);
        return;
    }
    (new PromptRun(self, prompt, return_type, task))->start();
}

GVariant* gated_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The blocking form goes the same way, in a loop of its own.
GVariant* gated_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                            const GVariantType* return_type, GError** error) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GAsyncResult* result = nullptr;
    gated_prompt_async(
        self, prompt, return_type, cancellable,
        [](GObject*, GAsyncResult* r, gpointer out) {
            *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
        },
        &result);
    while (!result)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    GVariant* value = gated_prompt_finish(self, result, error);
    g_object_unref(result);
    return value;
}

void yvo_gated_service_init(YvoGatedService* self) {
    self->gate = nullptr;
}

void yvo_gated_service_class_init(YvoGatedServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = gated_prompt_sync;
    service->prompt_async = gated_prompt_async;
    service->prompt_finish = gated_prompt_finish;
}

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

class LibsecretKeyring : public SecretKeyring {
  public:
    LibsecretKeyring(const std::string& identifier, const std::string& label_prefix,
                     std::chrono::seconds prompt_bound)
        : schema_name_(identifier), label_prefix_(label_prefix), gate_(prompt_bound) {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        by_name_ = schema_;
        by_name_.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    }
    ~LibsecretKeyring() override {
        if (service_)
            g_object_unref(service_);
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        SecretValue* value = nullptr;
        if (SecretService* service = open(deadline.get(), &err)) {
            value =
                secret_service_lookup_sync(service, &schema_, attributes(name).get(), deadline.get(), &err);
            if (!value && !err && unlock_hidden(service, name, deadline.get(), &err))
                value = secret_service_lookup_sync(service, &schema_, attributes(name).get(), deadline.get(),
                                                   &err);
        }
        if (err) {
            g_error_free(err);
            if (value)
                secret_value_unref(value);
            error = unavailable();
            return std::nullopt;
        }
        std::optional<std::string> out;
        if (value) {
            if (const gchar* text = secret_value_get_text(value))
                out = std::string(text);
            secret_value_unref(value);
        }
        return out;
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        gboolean ok = FALSE;
        if (SecretService* service = open(deadline.get(), &err)) {
            const std::string label = label_prefix_ + " " + name;
            SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
            ok = secret_service_store_sync(service, &schema_, attributes(name).get(),
                                           SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.get(),
                                           &err);
            secret_value_unref(secret);
        }
        if (err || !ok) {
            if (err)
                g_error_free(err);
            error = unavailable();
            return false;
        }
        return true;
    }

    bool remove(const std::string& name, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        if (SecretService* service = open(deadline.get(), &err)) {
            unlock_hidden(service, name, deadline.get(), &err);
            if (!err)
                secret_service_clear_sync(service, &schema_, attributes(name).get(), deadline.get(), &err);
        }
        if (err) {
            g_error_free(err);
            error = unavailable();
            return false;
        }
        return true;
    }

    void ending() override { gate_.end(); }

  private:
    // The bound of one call, started now.
    Deadline bound() const {
        const auto start = Clock::now();
        const auto prompted = gate_.prompted();
        return Deadline([this, start, prompted] { return gate_.call_until(start, prompted); });
    }

    // The service, opened on the first call that reaches it; a call that cannot is asked again later.
    SecretService* open(GCancellable* cancellable, GError** error) {
        if (!service_) {
            service_ = secret_service_open_sync(yvo_gated_service_get_type(), nullptr, SECRET_SERVICE_NONE,
                                                cancellable, error);
            if (service_)
                reinterpret_cast<YvoGatedService*>(service_)->gate = &gate_;
        }
        return service_;
    }

    // A keyring file that is locked (gnome-keyring's, until its first unlock in a session) finds
    // its items by their attributes but not by the schema they were stored under, so a lookup or a
    // delete by schema passes the stored secret by. Unlocks what holds an item of that name, which
    // brings the keyring's unlock prompt; true when something was unlocked.
    bool unlock_hidden(SecretService* service, const std::string& name, GCancellable* cancellable,
                       GError** error) {
        GList* found = secret_service_search_sync(service, &by_name_, attributes(name).get(),
                                                  SECRET_SEARCH_ALL, cancellable, error);
        GList* locked = nullptr;
        for (GList* l = found; l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data)))
                locked = g_list_prepend(locked, l->data);
        gint unlocked = 0;
        if (locked && !*error)
            unlocked = secret_service_unlock_sync(service, locked, cancellable, nullptr, error);
        g_list_free(locked);
        g_list_free_full(found, g_object_unref);
        return unlocked > 0 && !*error;
    }

    std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& name) const {
        std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(name.c_str()));
        return table;
    }

    std::string unavailable() const {
        const std::string reason = gate_.reason();
        return reason.empty() ? std::string(kSecretStoreUnavailable)
                              : std::string(kSecretStoreUnavailable) + ": " + reason;
    }

    std::string schema_name_;
    std::string label_prefix_;
    SecretSchema schema_{};
    SecretSchema by_name_{}; // the same attribute, whatever schema an item was stored under
    PromptGate gate_;
    std::mutex calls_; // one keyring call, and so at most one prompt, at a time
    SecretService* service_ = nullptr;
};

// Without a reachable keyring the secrets stay in this process: a page reload (every manual
// sync reloads) keeps them, and they are gone when the program exits. Once the keyring failed
// a call, the run asks it nothing more: another call could only bring up another prompt.
class SessionFallbackKeyring : public SecretKeyring {
  public:
    SessionFallbackKeyring(SecretKeyring& inner, std::function<void(const std::string&)> report)
        : inner_(inner), report_(std::move(report)) {}
    ~SessionFallbackKeyring() override {
        for (auto& [name, value] : memory_)
            std::fill(value.begin(), value.end(), '\0');
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            if (auto it = memory_.find(name); it != memory_.end())
                return std::optional<std::string>(it->second);
            if (memory_only_)
                return std::optional<std::string>();
        }
        auto got = inner_.get(name, error);
        if (got)
            return got;
        keep_in_memory(error);
        error.clear();
        return std::optional<std::string>();
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            if (memory_only_) {
                forget(name);
                memory_[name] = value;
                return true;
            }
        }
        if (inner_.set(name, value, error)) {
            std::lock_guard lock(mutex_);
            forget(name);
            return true;
        }
        keep_in_memory(error);
        error.clear();
        std::lock_guard lock(mutex_);
        forget(name);
        memory_[name] = value;
        return true;
    }

    bool remove(const std::string& name, std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            forget(name);
            if (memory_only_)
                return true;
        }
        // A keyring out of reach holds nothing the program could read back.
        if (!inner_.remove(name, error)) {
            keep_in_memory(error);
            error.clear();
        }
        return true;
    }

    void ending() override { inner_.ending(); }

  private:
    void forget(const std::string& name) {
        if (auto it = memory_.find(name); it != memory_.end()) {
            std::fill(it->second.begin(), it->second.end(), '\0');
            memory_.erase(it);
        }
    }

    // From the first failure on, once: one line on standard error and one for the page's log.
    void keep_in_memory(const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            if (memory_only_)
                return;
            memory_only_ = true;
        }
        const std::string given = std::string(kSecretStoreUnavailable) + ": ";
        const std::string cause = why.rfind(given, 0) == 0 ? why.substr(given.size()) : "no keyring answers";
        const std::string line =
            "[secrets] " + cause + ": the APRS secrets are kept in memory until the program exits";
        std::cerr << line << "\n";
        if (report_)
            report_(line);
    }

    SecretKeyring& inner_;
    std::function<void(const std::string&)> report_;
    std::mutex mutex_;
    std::map<std::string, std::string> memory_;
    bool memory_only_ = false;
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
                                                      const std::string& label_prefix,
                                                      std::chrono::seconds prompt_bound) {
    return std::make_unique<LibsecretKeyring>(identifier, label_prefix, prompt_bound);
}

std::unique_ptr<SecretKeyring> make_session_fallback_keyring(SecretKeyring& inner,
                                                             std::function<void(const std::string&)> report) {
    return std::make_unique<SessionFallbackKeyring>(inner, std::move(report));
}

std::unique_ptr<CommandGroup> make_secrets_group(SecretKeyring& keyring, Executor executor) {
    return std::make_unique<SecretsGroup>(keyring, std::move(executor));
}

} // namespace yvo::shell
