#include "secret_prompts.hpp"

#include <algorithm>
#include <memory>

namespace yvo::shell {

Deadline::Deadline(std::function<SteadyClock::time_point()> until)
    : cancellable_(g_cancellable_new()), until_(std::move(until)) {
    watcher_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (SteadyClock::now() >= until_()) {
                g_cancellable_cancel(cancellable_);
                return;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
}

Deadline::~Deadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
}

bool PromptGate::ask_to_show() {
    std::lock_guard lock(mutex_);
    if (ending_at_)
        refused_at_end_ = true;
    if (unanswered_ || ending_at_)
        return false;
    shown_at_ = SteadyClock::now();
    return true;
}

void PromptGate::answered(PromptEnd how) {
    std::lock_guard lock(mutex_);
    if (how != PromptEnd::answered && !unanswered_)
        unanswered_ = how;
    if (shown_at_)
        prompted_ += SteadyClock::now() - *shown_at_;
    shown_at_.reset();
}

void PromptGate::answered_late(bool unlocked) {
    {
        std::lock_guard lock(mutex_);
        // Once the program ends nothing is written any more: the answer comes too late to count.
        if (!unlocked || ending_at_ || unanswered_ != PromptEnd::not_in_time)
            return;
        unanswered_.reset();
    }
    std::lock_guard lock(back_mutex_);
    if (back_)
        back_();
}

void PromptGate::when_back(std::function<void()> fn) {
    std::lock_guard lock(back_mutex_);
    back_ = std::move(fn);
}

void PromptGate::end(EndCause cause) {
    std::lock_guard lock(mutex_);
    if (ending_at_)
        return;
    ending_at_ = SteadyClock::now();
    end_cause_ = cause;
}

SteadyClock::duration PromptGate::prompted() const {
    std::lock_guard lock(mutex_);
    return prompted_ + (shown_at_ ? SteadyClock::now() - *shown_at_ : SteadyClock::duration{});
}

SteadyClock::time_point PromptGate::call_until(SteadyClock::time_point start,
                                               SteadyClock::duration prompted_before) const {
    auto until = start + kKeyringBound + (prompted() - prompted_before);
    std::lock_guard lock(mutex_);
    if (ending_at_)
        until = std::min(until, *ending_at_ + kSecretEndingBound);
    return until;
}

SteadyClock::time_point PromptGate::prompt_until(SteadyClock::time_point start) const {
    std::lock_guard lock(mutex_);
    return ending_at_ ? std::min(*ending_at_, start + prompt_bound_) : start + prompt_bound_;
}

PromptEnd PromptGate::given_up_now() const {
    std::lock_guard lock(mutex_);
    if (!ending_at_)
        return PromptEnd::not_in_time;
    return end_cause_ == EndCause::window_closed ? PromptEnd::window_closed : PromptEnd::program_ending;
}

std::string PromptGate::reason() const {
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
        case PromptEnd::program_ending:
            return "the keyring prompt was given up as the program was ending";
        case PromptEnd::answered:
            break;
        }
    if (refused_at_end_)
        return "no keyring prompt as the program ends";
    return {};
}

namespace {

// The Secret Service as libsecret reaches it: libsecret performs the prompts of its calls through
// these class methods.
struct YvoGatedService {
    SecretService parent;
    PromptGate* gate;
    PromptLoop* loop;
};

struct YvoGatedServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(YvoGatedService, yvo_gated_service, SECRET_TYPE_SERVICE)

YvoGatedService* gated(SecretService* self) {
    return reinterpret_cast<YvoGatedService*>(self);
}

GError* unanswered_error() {
    return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keyring prompt was not answered");
}

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

} // namespace

// One prompt on the screen, carried out here rather than by libsecret, which hands back what a
// dismissed prompt answers (an empty path, an empty list) as if it were an answer: whether the
// user dismissed it is said only by the prompt's Completed signal. It runs on the prompts' loop
// and hands its answer to the keyring call that brought it up.
class PromptRun {
  public:
    // A Delete prompt comes without a return type: any answer completes it.
    PromptRun(SecretService* service, SecretPrompt* prompt, const GVariantType* return_type, GTask* task)
        : task_(task), gate_(gated(service)->gate), loop_(gated(service)->loop),
          return_type_(return_type ? g_variant_type_copy(return_type) : nullptr),
          // gnome-keyring aborts when an unlock prompt on the screen is withdrawn (its Dismiss),
          // which takes the keyring from every program on the desktop; the user's own answer or
          // Escape it takes. So an unlock prompt (it answers a list of objects) is left to the user.
          withdrawable_(!return_type || !g_variant_type_equal(return_type, G_VARIANT_TYPE("ao"))),
          bus_(G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(prompt))))),
          name_(g_dbus_proxy_get_name(G_DBUS_PROXY(prompt))),
          path_(g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt))) {
        // Its answer is taken from the keyring itself only, not from any program that sends a
        // signal of that name and path.
        g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(prompt));
        sender_ = owner ? owner : name_;
    }

    // Refused: the keyring is asked to drop the prompt, so nothing of it waits there.
    static bool refused(SecretService* service, SecretPrompt* prompt, GError** error) {
        PromptGate* gate = gated(service)->gate;
        if (gate && gate->ask_to_show())
            return false;
        g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                          nullptr, nullptr, nullptr);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no keyring prompt now");
        return true;
    }

    // On the loop: puts the prompt up; the run ends itself once the prompt is answered, dismissed or
    // given up, or for one left on the screen, once the user answers it after all.
    void start() {
        const auto start = SteadyClock::now();
        PromptGate* gate = gate_;
        // The user's time, not the call's: bounded by the prompt's own bound and by the program's end.
        bound_ = std::make_unique<Deadline>([gate, start] { return gate->prompt_until(start); });
        completed_ = g_dbus_connection_signal_subscribe(bus_, sender_.c_str(), kPromptInterface, "Completed",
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

    // On the loop, as it stops: the prompt stays on the screen, unwatched.
    void forget() {
        stop_watching();
        delete this;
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
        const bool fits = !self->return_type_ || g_variant_is_of_type(value, self->return_type_);
        if (self->left_) {
            g_variant_unref(value);
            self->stop_watching();
            self->gate_->answered_late(!dismissed && fits);
            self->end_when_done();
        } else if (dismissed) {
            g_variant_unref(value);
            self->finish(nullptr, unanswered_error(), PromptEnd::dismissed);
        } else if (!fits) {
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
        self->finish(nullptr, unanswered_error(), self->gate_->given_up_now(), !self->withdrawable_);
        return G_SOURCE_REMOVE;
    }

    // With `keep_watching`, the prompt was left on the screen: its Completed is still awaited.
    void finish(GVariant* value, GError* error, PromptEnd how, bool keep_watching = false) {
        if (finished_) {
            if (value)
                g_variant_unref(value);
            if (error)
                g_error_free(error);
            end_when_done(); // the Prompt call's failure may come after the answer
            return;
        }
        finished_ = true;
        if (keep_watching) {
            left_ = true;
            loop_->keep(this);
        } else {
            g_dbus_connection_signal_unsubscribe(bus_, completed_);
        }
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

    // A prompt left on the screen is no longer waited for.
    void stop_watching() {
        left_ = false;
        loop_->forget(this);
        g_dbus_connection_signal_unsubscribe(bus_, completed_);
    }

    // The Prompt call's answer may come after the Completed signal: the run waits for both.
    void end_when_done() {
        if (finished_ && !calling_ && !left_)
            delete this;
    }

    GTask* task_;
    PromptGate* gate_;
    PromptLoop* loop_;
    GVariantType* return_type_;
    const bool withdrawable_;
    GDBusConnection* bus_;
    std::string name_, path_, sender_;
    std::unique_ptr<Deadline> bound_;
    guint completed_ = 0;
    GSource* given_up_ = nullptr;
    bool calling_ = false;
    bool finished_ = false;
    bool left_ = false; // given up, and on the screen still
};

PromptLoop::PromptLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

PromptLoop::~PromptLoop() {
    post([this] {
        while (!left_.empty())
            (*left_.begin())->forget();
        g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void PromptLoop::post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

namespace {

void gated_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                        GCancellable*, GAsyncReadyCallback callback, gpointer user_data) {
    // The call's own cancellable is left out: its bound is not the user's time at the prompt. The
    // task answers in the caller's context, wherever the prompt's loop completes it.
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    GError* refused = nullptr;
    if (PromptRun::refused(self, prompt, &refused)) {
        g_task_return_error(task, refused);
        g_object_unref(task);
        return;
    }
    auto* run = new PromptRun(self, prompt, return_type, task);
    gated(self)->loop->post([run] { run->start(); });
}

GVariant* gated_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The blocking form goes the same way, waiting in a loop of its own.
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
    self->loop = nullptr;
}

void yvo_gated_service_class_init(YvoGatedServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = gated_prompt_sync;
    service->prompt_async = gated_prompt_async;
    service->prompt_finish = gated_prompt_finish;
}

} // namespace

SecretService* open_gated_service(PromptGate& gate, PromptLoop& loop, GCancellable* cancellable,
                                  GError** error) {
    SecretService* service = secret_service_open_sync(yvo_gated_service_get_type(), nullptr,
                                                      SECRET_SERVICE_NONE, cancellable, error);
    if (service) {
        gated(service)->gate = &gate;
        gated(service)->loop = &loop;
    }
    return service;
}

} // namespace yvo::shell
