#include "shell.hpp"

#include "bridge.hpp"
#include "page_scripts.hpp"
#include "random.hpp"
#include "secrets.hpp"
#include "web_process_recovery.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace yvo::shell {

namespace {

// Worker threads for commands that touch the disk, and the keyring's own thread.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] { loop(); });
    }
    ~WorkerPool() { finish(); }
    // Runs what is still queued and ends the threads; the jobs use groups that end with the loop.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

  private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                std::cerr << "[shell] command worker failed: " << e.what() << "\n";
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

struct ContextJob {
    const ContextBuilder* build;
    const EmbeddedAssetTable* assets;
    const CspHashTable* hashes;
    std::optional<AppContext> result;
    std::string error;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = (*job->build)(*job->assets, *job->hashes);
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Test-harness seams of the bridge transports; the release program leaves them empty.
struct BridgeProbe {
    bool fail_posts = false;
    std::function<void(const std::string&, const std::string&)> on_call;
    void saw(const char* transport, const std::string& command) const {
        if (on_call)
            on_call(transport, command);
    }
};

// The one scheme of our origin: packaged content on GET, bridge calls on POST to the bridge path.
class OriginHandler {
  public:
    OriginHandler(const AppContext& ctx, const BridgeGate& gate, Executor executor, BridgeProbe probe)
        : gate_(gate), exec_(std::move(executor)),
          probe_(std::move(probe)), assets_{&ctx, [] { return system_random_u64(); }} {}

    void operator()(SchemeRequest&& req, std::unique_ptr<SchemeResponder> responder) {
        const std::string path = uri_path(req.uri);
        if (req.method == "POST" && starts_with(path, kBridgePath)) {
            bridge(std::move(req), path, std::move(responder));
            return;
        }
        // Decompression runs on a worker so large files never stall the event loop.
        auto shared = std::shared_ptr<SchemeResponder>(std::move(responder));
        exec_.on_worker([assets = assets_, uri = std::move(req.uri), path, shared, on_main = exec_.on_main] {
            auto r = std::make_shared<AssetResponse>();
            try {
                *r = assets.serve(uri);
            } catch (const std::exception& e) {
                std::cerr << "[shell] cannot serve " << path << ": " << e.what() << "\n";
                r->status = 500;
                r->content_type = "text/plain";
                r->headers = {{"Content-Type", "text/plain"}};
            }
            on_main(
                [r, shared] { shared->respond(r->status, r->content_type, r->headers, std::move(r->body)); });
        });
    }

  private:
    void bridge(SchemeRequest&& req, const std::string& path, std::unique_ptr<SchemeResponder> responder) {
        BridgeCall call;
        call.command = percent_decode_lossy(std::string_view(path).substr(kBridgePath.size()));
        if (probe_.fail_posts) {
            probe_.saw("failed-post", call.command);
            responder->fail("command posts are switched off");
            return;
        }
        probe_.saw("post", call.command);
        answer_command_post(gate_, std::move(call.command), std::move(req), std::move(responder), &exec_);
    }

    const BridgeGate& gate_;
    Executor exec_;
    BridgeProbe probe_;
    AssetServer assets_;
};

// The web view's message channel: the bridge's second transport, through the same gate.
class ChannelHandlerImpl {
  public:
    ChannelHandlerImpl(const BridgeGate& gate, BridgeProbe probe) : gate_(gate), probe_(std::move(probe)) {}

    void operator()(ChannelMessage&& msg, std::unique_ptr<ChannelResponder> responder) const {
        auto call = parse_channel_message(msg.json);
        if (!call) {
            // Not a bridge call at all, so it cannot carry the key either.
            std::cerr << "[shell] dropped a malformed channel message\n";
            responder->drop();
            return;
        }
        probe_.saw("channel", call->command);
        call->page_uri = std::move(msg.page_uri);
        call->window_label = std::move(msg.window_label);
        if (!gate_.admits(call->command, call->headers, call->page_uri, call->window_label)) {
            responder->drop();
            return;
        }
        if (call->body.size() > kMaxCallBody) {
            responder->respond(channel_reply_json(CommandReply::error(call_too_large_message())));
            return;
        }
        auto shared = std::shared_ptr<ChannelResponder>(std::move(responder));
        auto taken = std::make_shared<BridgeCall>(std::move(*call));
        const auto place = gate_.arrive(taken->command, taken->headers, &taken->body);
        gate_.in_turn(place, taken->command, taken->headers, &taken->body, [&gate = gate_, taken, shared] {
            if (!gate.handle(std::move(*taken),
                             [shared](CommandReply reply) { shared->respond(channel_reply_json(reply)); }))
                shared->drop();
        });
    }

  private:
    const BridgeGate& gate_;
    BridgeProbe probe_;
};

} // namespace

std::optional<AppContext> build_context_on_thread(const ContextBuilder& build,
                                                  const EmbeddedAssetTable& assets,
                                                  const CspHashTable& hashes) {
    ContextJob job{&build, &assets, &hashes, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread{};
    if (err == 0)
        err = pthread_create(&thread, &attr, &context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(err) << "\n";
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::cerr << "failed to build the application context: " << job.error << "\n";
        return std::nullopt;
    }
    return std::move(job.result);
}

std::optional<std::string> clear_app_menu(Backend& app) {
    static std::shared_ptr<const Menu> app_menu; // the application-wide menu of this process
    auto previous = app_menu;
    auto menu = std::make_shared<const Menu>();
    try {
        for (Window* w : app.windows())
            if (previous && w->menu() == previous)
                w->set_menu(nullptr);
        app_menu = menu;
        for (Window* w : app.windows())
            if (!w->menu())
                w->set_menu(menu);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

int run_shell(ShellOptions options) {
    // 1. The builder: the per-run key and the backend, not yet started.
    std::string key;
    try {
        key = make_bridge_key();
    } catch (const std::exception& e) {
        std::cerr << "error while running application: " << e.what() << "\n";
        return kExitStartupFailure;
    }
    if (options.reveal_bridge_key)
        options.reveal_bridge_key(key);
    auto backend = make_platform_backend();
    DialogProvider& dialogs = options.dialogs ? *options.dialogs : backend->dialogs();
    UrlOpener& opener = options.url_opener ? *options.url_opener : backend->url_opener();
    WorkerPool workers(options.worker_threads > 0
                           ? options.worker_threads
                           : std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    // A keyring call may wait minutes on its prompt: it never holds a thread that serves files or
    // other commands. The keyring takes one call at a time anyway.
    WorkerPool keyring_thread(1);
    FileScope scope;

    // 4. The context, built away from the main thread (the router needs its access list).
    if (!options.assets || !options.csp_hashes) {
        std::cerr << "error while running application: no packaged content\n";
        return kExitStartupFailure;
    }
    auto ctx = build_context_on_thread(options.build_context, *options.assets, *options.csp_hashes);
    if (!ctx)
        return kExitStartupFailure;

    // 2. The three command groups in their order, then the built-in ones of the shell (5.).
    CommandRouter router(ctx->access);
    Backend* loop = backend.get();
    Executor executor{[loop](std::function<void()> fn) { loop->post_main(std::move(fn)); },
                      [&workers](std::function<void()> fn) { workers.post(std::move(fn)); }};
    router.add_group(make_dialog_group(dialogs, scope));
    router.add_group(make_fs_group(scope, executor));
    router.add_group(make_opener_group(ctx->access, opener));
    for (const char* g : {"path", "event", "window", "webview", "app", "resources", "image", "menu"})
        router.add_group(make_builtin_group(g));
    // The keyring group for the two APRS secrets.
    auto keyring = options.keyring
                       ? std::unique_ptr<SecretKeyring>()
                       : make_libsecret_keyring(ctx->identity.identifier, ctx->identity.product_name,
                                                options.keyring_prompt_bound);
    // A keyring out of reach is said once in the page's diagnostic log, where the page's own
    // warnings go; a line that comes once the window is gone has no page to go to.
    auto pages_open = std::make_shared<std::atomic<bool>>(true);
    auto to_page_log = [loop, pages_open](const std::string& line) {
        loop->post_main([loop, pages_open, line] {
            if (!*pages_open)
                return;
            for (Window* w : loop->windows())
                w->run_script("console.warn(" + nlohmann::json(line).dump() + ");", [](bool, std::string) {});
        });
    };
    auto session_keyring =
        make_session_fallback_keyring(options.keyring ? *options.keyring : *keyring, to_page_log);
    auto secret_writes = make_deferred_secret_writes(*session_keyring);
    router.add_group(
        make_secrets_group(*secret_writes, {executor.on_main, [&keyring_thread](std::function<void()> fn) {
                                                keyring_thread.post(std::move(fn));
                                            }}));

    // 5. The shell.
    std::string error;
    BackendConfig bc = default_backend_config(ctx->identity.identifier);
    bc.navigation_guard = !options.without_navigation_guard;
    if (!backend->init(bc, error)) {
        std::cerr << "error while running application: " << error << "\n";
        return kExitStartupFailure;
    }
    const BridgeGate gate(ctx->origin(), key, router);
    const BridgeProbe probe{options.fail_bridge_posts, options.on_bridge_call};
    backend->register_scheme(ctx->scheme, OriginHandler(*ctx, gate, executor, probe));
    backend->register_message_channel(std::string(kChannelName), std::string(kBridgeWorld),
                                      ChannelHandlerImpl(gate, probe));

    const std::vector<std::string> bridge_scripts{bridge_world_script(key, ctx->scheme, ctx->host)};
    std::vector<std::string> scripts{bridge_page_script(ctx->scheme, ctx->host, "main")};
    for (const auto& g : router.groups())
        if (auto s = g->page_script(); !s.empty())
            scripts.push_back(std::move(s));
    scripts.insert(scripts.end(), options.extra_page_scripts.begin(), options.extra_page_scripts.end());

    // 6. The loop; windows and the setup step once it runs. From the moment the window goes (or
    // a signal ends the loop) the keyring puts up no prompt: one then would stand alone on the
    // screen and hold the program's end.
    backend->on_ending([&secret_writes, pages_open](EndCause cause) {
        *pages_open = false;
        secret_writes->ending(cause);
    });
    bool setup_failed = false;
    const int code = backend->run([&] {
        for (const auto& w : ctx->windows) {
            if (!w.create_at_start)
                continue;
            WindowSetup setup;
            setup.config = &w;
            setup.origin = ctx->origin();
            // The start page is addressed as the origin's root, so the interface's router starts at "/".
            setup.start_url =
                ctx->origin() + "/" + (w.start_page == "index.html" ? std::string{} : w.start_page);
            setup.page_scripts = scripts;
            setup.bridge_scripts = bridge_scripts;
            setup.icon = &ctx->default_icon;
            setup.open_external = [&opener](const std::string& url) {
                std::string err;
                if (!opener.open(url, err))
                    std::cerr << "[shell] cannot open " << url << ": " << err << "\n";
            };
            setup.on_load_finished = options.on_page_load;
            // The interface goes with its web process: start it again, unless that only loops.
            setup.on_web_process_ended =
                [recovery = std::make_shared<WebProcessRecovery>(3, options.web_process_end_span)](
                    Window& win, WebProcessEnd why) {
                    handle_web_process_end(
                        *recovery, why, win.label(),
                        {[&win] { win.load_start_page(); },
                         // The message's button brings the interface back without a restart.
                         [&win, recovery](const RecoveryMessage& m) {
                             win.show_message(m.title, m.text, m.detail, m.again, [&win, recovery] {
                                 std::cerr << "[shell] loading the start page of window " << win.label()
                                           << " again, as asked on the message" << std::endl;
                                 recovery->start_again();
                                 win.load_start_page();
                             });
                         },
                         [](const std::string& line) { std::cerr << line << std::endl; }});
                };
            if (!backend->create_window(setup, error)) {
                std::cerr << "Failed to setup app: " << error << "\n";
                setup_failed = true;
                backend->quit(kExitStartupFailure);
                return;
            }
        }
        if (auto e = clear_app_menu(*backend)) {
            std::cerr << "Failed to setup app: " << *e << "\n";
            setup_failed = true;
            backend->quit(kExitStartupFailure);
            return;
        }
        if (options.on_ready)
            options.on_ready(*backend);
    });
    backend->on_ending(nullptr);
    // Commands still queued run while the groups and keyrings they use exist.
    workers.finish();
    keyring_thread.finish();
    // The last typed secrets that had not waited out their pause.
    secret_writes->write_all();
    return setup_failed ? kExitStartupFailure : code;
}

} // namespace yvo::shell
