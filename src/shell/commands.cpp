/*
 * Serves the page's native commands. dispatch first checks a call against the access list, then
 * resolves it to a group by its split name or by a group's bare command list, and wraps the reply
 * so it is sent exactly once. The dialog group shows one native dialog at a time and grants the
 * chosen paths in the FileScope. The fs group later reads or writes only paths that scope admits.
 * File jobs go through FileQueues, which runs jobs on the same canonical path strictly in order on
 * a worker. work_then_answer turns each job's result or exception into a reply that is posted back
 * to the main thread.
 */
#include "commands.hpp"

#include "page_scripts.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

namespace yvo::shell {

using nlohmann::json;

// A linear scan with an exact, case-sensitive comparison, so the caller must pass the name in
// lower case. With duplicate headers, the first one wins.
const std::string* CommandCall::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name)
            return &v;
    return nullptr;
}

// rfind at position 0 is a prefix test, so "application/json; charset=utf-8" counts as JSON.
// "Application/JSON" does not.
bool CommandCall::body_is_json() const {
    return content_type.rfind("application/json", 0) == 0;
}

CommandReply CommandReply::json(const nlohmann::json& value) {
    // The replace handler turns invalid UTF-8 inside strings into U+FFFD instead of throwing.
    // dump(-1) gives compact output.
    return {true, "application/json", value.dump(-1, ' ', false, json::error_handler_t::replace)};
}
CommandReply CommandReply::bytes(std::string data) {
    return {true, "application/octet-stream", std::move(data)};
}
CommandReply CommandReply::error(std::string text) {
    return {false, "text/plain", std::move(text)};
}

CommandReply command_failed(std::string_view name, std::string_view what) {
    // For example, ("read_file", "boom") gives "command read_file failed: boom".
    return CommandReply::error("command " + std::string(name) + " failed: " + std::string(what));
}

namespace {

// The work's answer, or its failure as the command's error; then the answer on the main thread.
std::function<void()> work_then_answer(const Executor& exec, std::string name,
                                       std::function<CommandReply()> work, ReplyFn reply) {
    // Only the on_main function is copied into the task, so the posted task does not refer back to
    // the Executor object.
    return [on_main = exec.on_main, name = std::move(name), work = std::move(work),
            reply = std::move(reply)]() mutable {
        // The reply is held through a pointer, so the task posted to the main thread is cheap to
        // copy even when the body is a whole file.
        auto result = std::make_shared<CommandReply>();
        // Every exception is caught here, so the worker never unwinds past the job and the reply
        // below is always posted.
        try {
            *result = work();
        } catch (const std::exception& e) {
            *result = command_failed(name, e.what());
        } catch (...) {
            *result = command_failed(name, "unknown error");
        }
        // The reply is called only on the main thread, as ReplyFn requires, whatever thread ran
        // the work.
        on_main([reply = std::move(reply), result] { reply(std::move(*result)); });
    };
}

} // namespace

void answer_from_worker(const Executor& exec, std::string name, std::function<CommandReply()> work,
                        ReplyFn reply) {
    // The whole round trip, including the catch, runs as one worker task.
    exec.on_worker(work_then_answer(exec, std::move(name), std::move(work), std::move(reply)));
}

// Held by shared_ptr so that worker tasks still running keep the map and mutex alive.
struct FileQueues::State {
    std::mutex mutex;
    // A path is here while a job on it runs; the jobs handed in meanwhile wait in its queue.
    std::map<std::string, std::deque<std::function<void()>>> busy;
};

FileQueues::FileQueues(Executor executor) : exec_(std::move(executor)), state_(std::make_shared<State>()) {}

void FileQueues::run(const std::string& path, std::function<void()> job) {
    {
        // The lock is released before on_worker is called, so a slow executor never holds up other
        // paths' run calls.
        std::lock_guard lock(state_->mutex);
        // A path already in the map has a job running, so the new job only waits in its queue. Its
        // worker will pick it up.
        if (auto it = state_->busy.find(path); it != state_->busy.end()) {
            it->second.push_back(std::move(job));
            return;
        }
        // An empty queue marks the path busy before the worker starts. A second run() on the same
        // path arriving now is queued instead of starting a parallel worker.
        state_->busy.emplace(path, std::deque<std::function<void()>>{});
    }
    exec_.on_worker([state = state_, path, job = std::move(job)]() mutable {
        // The jobs that came meanwhile run on this worker, one after another, until none is left.
        for (;;) {
            // Only std::exception is caught here. Jobs built by work_then_answer catch everything
            // themselves.
            try {
                job();
            } catch (const std::exception& e) {
                std::cerr << "[shell] a file command failed: " << e.what() << "\n";
            }
            // This lock lives to the end of the loop body, so the next job runs unlocked while
            // other paths can still queue.
            std::lock_guard lock(state->mutex);
            auto it = state->busy.find(path);
            // The emptiness check and the erase happen under the same lock that run() uses to look
            // the path up, so no job is left queued with no worker. Example: j1 runs on A, j2 is
            // queued, j1 ends, j2 is popped and run, then the queue is empty and A is erased.
            if (it->second.empty()) {
                state->busy.erase(it);
                return;
            }
            job = std::move(it->second.front());
            it->second.pop_front();
        }
    });
}

void CommandRouter::add_group(std::unique_ptr<CommandGroup> group) {
    groups_.push_back(std::move(group));
}

void CommandRouter::dispatch(CommandCall call, bool from_local_content, ReplyFn reply) {
    // Admission comes first, so a refused call learns nothing about which groups or commands
    // exist.
    if (admit_command(acl_, call.command, call.window_label, from_local_content) != Admission::Admitted) {
        reply(CommandReply::error(not_allowed_message(call.command)));
        return;
    }
    // When split_command cannot split the full name, only groups listing it as a bare command can
    // take it. The loop does not break, so the last group that lists it wins.
    if (call.group.empty() && !split_command(call.command, call.group, call.name)) {
        for (auto& g : groups_) {
            const auto bare = g->bare_commands();
            if (std::find(bare.begin(), bare.end(), call.command) != bare.end()) {
                call.group = g->name();
                call.name = call.command;
            }
        }
        // If no group lists the name, group stays empty and the call ends as not found.
        if (call.group.empty()) {
            reply(CommandReply::error("command " + call.command + " not found"));
            return;
        }
    }
    for (auto& g : groups_) {
        if (g->name() != call.group)
            continue;
        // Copied before handle, because the group gets the call by reference and may take parts of
        // it.
        const std::string name = call.name;
        // Whatever the group does, the call ends in exactly one answer: a failure after an answer
        // was sent is only logged, one before it is the answer.
        auto pending = std::make_shared<ReplyFn>(std::move(reply));
        // std::exchange empties the stored function before calling it. A second call, such as the
        // catch after an earlier reply, finds it empty and does nothing.
        ReplyFn once = [pending](CommandReply r) {
            if (*pending)
                std::exchange(*pending, nullptr)(std::move(r));
        };
        try {
            // The group may reply later; the flag only tells whether it knew the command.
            if (!g->handle(call, once))
                once(CommandReply::error("command " + name + " not found"));
        } catch (const std::exception& e) {
            // The failure is always logged. It reaches the page only if no reply went out first.
            std::cerr << "[shell] command " << call.command << " failed: " << e.what() << "\n";
            once(command_failed(name, e.what()));
        } catch (...) {
            std::cerr << "[shell] command " << call.command << " failed\n";
            once(command_failed(name, "unknown error"));
        }
        return;
    }
    // Reached only when no group's name matches call.group.
    reply(CommandReply::error("plugin " + call.group + " not found"));
}

namespace {

// A missing key, a non-object, or a non-string value such as {"path": 5} all give the fallback.
std::string text_or(const json& j, const char* key, std::string fallback = {}) {
    if (j.is_object() && j.contains(key) && j[key].is_string())
        return j[key].get<std::string>();
    return fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
    if (j.is_object() && j.contains(key) && j[key].is_boolean())
        return j[key].get<bool>();
    return fallback;
}

// Filters that are not objects are skipped. Extensions that are empty or not strings are dropped.
// A filter left with no extensions is still kept.
std::vector<FileFilter> filters_of(const json& o) {
    std::vector<FileFilter> out;
    if (!o.is_object() || !o.contains("filters") || !o["filters"].is_array())
        return out;
    for (const auto& f : o["filters"]) {
        if (!f.is_object())
            continue;
        FileFilter filter{text_or(f, "name"), {}};
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string() && !e.get<std::string>().empty())
                    filter.extensions.push_back(e.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

// Returns a reference, either into args or to a static empty object, so callers can read "options"
// the same way whether or not it was given.
const json& options_of(const json& args) {
    static const json empty = json::object();
    if (args.is_object() && args.contains("options") && args["options"].is_object())
        return args["options"];
    return empty;
}

// A call that is not JSON, or has an empty body, is treated as {} rather than as invalid.
// Malformed JSON comes back as a discarded value because exceptions are off.
json parse_body(const CommandCall& call) {
    if (!call.body_is_json() || call.body.empty())
        return json::object();
    return json::parse(call.body, nullptr, false);
}

// Room for a path of PATH_MAX bytes written out in JSON with every byte escaped, and the rest of
// the arguments.
constexpr std::size_t kMaxPathArguments = 6 * PATH_MAX + 1024;

std::string path_too_long() {
    // With PATH_MAX at 4096 the text reads "4095 bytes", leaving one byte for the terminating NUL
    // that PATH_MAX counts.
    return "the path is longer than the system allows (" + std::to_string(PATH_MAX - 1) + " bytes)";
}

// Why a path a dialog handed out can never be granted; nullopt when it may be.
std::optional<std::string> unusable_path(const std::string& path) {
    // Uses the same length limit the file commands apply, so a dialog never grants a path that
    // read_file or write_file would reject.
    if (exceeds_path_max(path))
        return "the chosen file cannot be used: " + path_too_long();
    return std::nullopt;
}

} // namespace

CallFile file_of_call(std::string_view command, const HeaderList& headers, const std::string* body) {
    // Paths that are too long skip canonical_path entirely. An empty canonical result, meaning the
    // path could not be resolved, becomes nullopt.
    const auto canonical = [](const std::string& path) -> std::optional<std::string> {
        auto c = exceeds_path_max(path) ? std::string{} : canonical_path(path);
        return c.empty() ? std::nullopt : std::optional<std::string>(std::move(c));
    };
    if (command == "plugin:fs|write_file") {
        // The first "path" header decides. A value over 3 * PATH_MAX cannot decode to a usable
        // path, since a percent escape is three bytes per byte, so it is refused before decoding.
        for (const auto& [name, value] : headers)
            if (name == "path")
                return {true,
                        value.size() > 3 * PATH_MAX ? std::nullopt : canonical(percent_decode_lossy(value))};
        // A write with no path header is known but has no usable file.
        return {true, std::nullopt};
    }
    if (command == "plugin:fs|read_file") {
        // Without the body the read's path cannot be known yet, so known stays false.
        if (!body)
            return {};
        // As the command itself: arguments too long to hold a usable path are not parsed.
        if (body->size() > kMaxPathArguments)
            return {true, std::nullopt};
        // Parsing without exceptions, so malformed JSON yields an empty path and then nullopt, not
        // a throw.
        const json args = json::parse(*body, nullptr, false);
        const std::string path = args.is_discarded() ? std::string{} : text_or(args, "path");
        return {true, path.empty() ? std::nullopt : canonical(path)};
    }
    // Any other command is known at once and names no file.
    return {true, std::nullopt};
}

namespace {

class DialogGroup : public CommandGroup {
  public:
    DialogGroup(DialogProvider& d, FileScope& s) : dialogs_(d), scope_(s) {}
    std::string name() const override { return "dialog"; }
    std::string page_script() const override { return dialog_page_script(); }

    // Invalid JSON is an error only for the two dialog commands. For any other name the group
    // reports it does not know the command.
    bool handle(CommandCall& call, ReplyFn reply) override {
        const json args = parse_body(call);
        if (args.is_discarded()) {
            if (call.name == "open" || call.name == "save") {
                reply(CommandReply::error("invalid arguments for command " + call.name));
                return true;
            }
            return false;
        }
        if (call.name != "open" && call.name != "save")
            return false;
        // One native dialog at a time: a page firing many calls must not stack modal dialogs.
        if (showing_) {
            reply(CommandReply::error("another file dialog is already open"));
            return true;
        }
        showing_ = true;
        // Resetting the flag on a synchronous throw matters: otherwise no dialog could ever be
        // shown again. dispatch then turns the rethrown exception into the reply.
        try {
            show(call.name, args, std::move(reply));
        } catch (...) {
            showing_ = false;
            throw;
        }
        return true;
    }

  private:
    void show(const std::string& command, const json& args, ReplyFn reply) {
        if (command == "open") {
            const auto options = parse_open_options(args);
            // The callback captures this, so the group must outlive any dialog still open.
            dialogs_.open(options, [this, multiple = options.multiple, reply = std::move(reply)](
                                       std::optional<std::vector<std::string>> picked) {
                // Cleared first, so cancellation, refusal and errors all free the dialog slot.
                showing_ = false;
                // Cancelling, or picking nothing, answers null rather than an error.
                if (!picked || picked->empty()) {
                    reply(CommandReply::json(nullptr));
                    return;
                }
                // Runs from the toolkit's callback: no exception may leave it.
                try {
                    // A path the file commands would refuse is refused here, so the page never
                    // holds an answer it cannot use.
                    for (const auto& p : *picked)
                        if (auto refused = unusable_path(p)) {
                            reply(CommandReply::error(*refused));
                            return;
                        }
                    for (const auto& p : *picked)
                        scope_.allow(p);
                    // With multiple set, the page gets an array. Otherwise it gets only the first
                    // path as a string.
                    reply(CommandReply::json(multiple ? json(*picked) : json(picked->front())));
                } catch (const std::exception& e) {
                    reply(command_failed("open", e.what()));
                }
            });
            return;
        }
        const auto options = parse_save_options(args);
        // Mirrors open: the callback clears the flag, null on cancel, and the path is checked and
        // granted before it is returned.
        dialogs_.save(options, [this, reply = std::move(reply)](std::optional<std::string> path) {
            showing_ = false;
            if (!path) {
                reply(CommandReply::json(nullptr));
                return;
            }
            try {
                if (auto refused = unusable_path(*path)) {
                    reply(CommandReply::error(*refused));
                    return;
                }
                scope_.allow(*path);
                reply(CommandReply::json(*path));
            } catch (const std::exception& e) {
                reply(command_failed("save", e.what()));
            }
        });
    }

    DialogProvider& dialogs_;
    FileScope& scope_;
    // No lock guards this flag, so handle and the dialog callbacks must all run on the main
    // thread.
    bool showing_ = false; // main thread only
};

std::string forbidden(const std::string& path) {
    return "forbidden path: " + path;
}

class FsGroup : public CommandGroup {
  public:
    // exec_ is initialised from e before files_ moves e. This relies on exec_ being declared
    // before files_, so reordering the fields would hand exec_ an emptied Executor.
    FsGroup(FileScope& s, Executor e) : scope_(s), exec_(e), files_(std::move(e)) {}
    std::string name() const override { return "fs"; }

    bool handle(CommandCall& call, ReplyFn reply) override {
        if (call.name == "read_file") {
            // Arguments that could not hold a usable path are not even parsed: a path of many
            // megabytes would hold every other call while it is.
            if (call.body.size() > kMaxPathArguments) {
                reply(CommandReply::error("invalid arguments for command read_file: " + path_too_long()));
                return true;
            }
            const json args = parse_body(call);
            const std::string path = args.is_discarded() ? std::string{} : text_or(args, "path");
            if (path.empty()) {
                reply(CommandReply::error("invalid arguments for command read_file: missing path"));
                return true;
            }
            // An over-long path is reported as too long rather than as forbidden.
            if (exceeds_path_max(path)) {
                reply(CommandReply::error("invalid arguments for command read_file: " + path_too_long()));
                return true;
            }
            // admitted gives the canonical path. The queue is keyed by it, so two spellings of one
            // file still run in order.
            auto admitted = scope_.admitted(path);
            if (!admitted) {
                reply(CommandReply::error(forbidden(path)));
                return true;
            }
            // The file is looked at when the call's turn has come: an earlier write may replace it.
            files_.run(*admitted, work_then_answer(
                                      exec_, call.name,
                                      [canonical = *admitted] {
                                          // check_now is applied when the job runs rather than at
                                          // admission, because an earlier queued write may have
                                          // replaced the file since.
                                          auto r = read_whole_file(check_now(canonical));
                                          return r.ok ? CommandReply::bytes(std::move(r.data))
                                                      : CommandReply::error(r.error);
                                      },
                                      std::move(reply)));
            return true;
        }
        if (call.name == "write_file") {
            const std::string* encoded = call.header("path");
            // As in file_of_call, the encoded length is checked before the decoded one, so a huge
            // header is never decoded.
            if (encoded &&
                (encoded->size() > 3 * PATH_MAX || exceeds_path_max(percent_decode_lossy(*encoded)))) {
                reply(CommandReply::error("invalid arguments for command write_file: " + path_too_long()));
                return true;
            }
            const std::string path = encoded ? percent_decode_lossy(*encoded) : std::string{};
            // A JSON content type is refused: the body must be the file's raw bytes.
            if (path.empty() || call.body_is_json()) {
                reply(CommandReply::error(
                    "invalid arguments for command write_file: expected raw bytes and a path"));
                return true;
            }
            auto admitted = scope_.admitted(path);
            if (!admitted) {
                reply(CommandReply::error(forbidden(path)));
                return true;
            }
            const WriteOptions options = parse_write_options(call.header("options"));
            // Taken, not copied: a copy of a body of a hundred megabytes held the event loop ~0.4 s,
            // and std::function wants a copyable task.
            auto data = std::make_shared<const std::string>(std::move(call.body));
            files_.run(*admitted, work_then_answer(
                                      exec_, call.name,
                                      [canonical = *admitted, options, data] {
                                          // The write uses the options parsed from the header, or
                                          // their defaults.
                                          auto r = write_whole_file(check_now(canonical), *data, options);
                                          return r.ok ? CommandReply::json(nullptr)
                                                      : CommandReply::error(r.error);
                                      },
                                      std::move(reply)));
            return true;
        }
        // Any other fs command is unknown, so dispatch answers not found.
        return false;
    }

  private:
    FileScope& scope_;
    Executor exec_;
    FileQueues files_;
};

class OpenerGroup : public CommandGroup {
  public:
    OpenerGroup(const CommandAccessList& a, UrlOpener& o) : acl_(a), opener_(o) {}
    std::string name() const override { return "opener"; }
    std::string page_script() const override { return opener_page_script(); }

    bool handle(CommandCall& call, ReplyFn reply) override {
        if (call.name != "open_url")
            return false;
        const json args = parse_body(call);
        // A discarded or non-object body yields an empty url, so every later branch sees an
        // object.
        const std::string url = args.is_discarded() ? std::string{} : text_or(args, "url");
        if (url.empty()) {
            reply(CommandReply::error("invalid arguments for command open_url: missing url"));
            return true;
        }
        // The scope check comes before the "with" check, so an out-of-scope URL is refused
        // whatever else the call asks.
        if (!url_in_opener_scope(acl_, url)) {
            reply(CommandReply::error("Not allowed to open url " + url));
            return true;
        }
        // "with" set to null counts as absent. Any other value is refused.
        if (args.contains("with") && !args["with"].is_null()) {
            // Naming a program would mean starting it from page input; only the default handler is used.
            reply(CommandReply::error("opening with a named program is not supported"));
            return true;
        }
        // opener_ fills error only when open returns false.
        std::string error;
        if (opener_.open(url, error))
            reply(CommandReply::json(nullptr));
        else
            reply(CommandReply::error(error));
        return true;
    }

  private:
    const CommandAccessList& acl_;
    UrlOpener& opener_;
};

class BuiltinGroup : public CommandGroup {
  public:
    explicit BuiltinGroup(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    // Always false, so dispatch answers every command of such a group with "command … not found".
    bool handle(CommandCall&, ReplyFn) override { return false; }

  private:
    std::string name_;
};

} // namespace

OpenDialogOptions parse_open_options(const json& args) {
    // Every field falls back to its default when options are missing or of the wrong type: empty
    // title, single file, files not folders, no filters.
    const json& o = options_of(args);
    OpenDialogOptions r;
    r.title = text_or(o, "title");
    r.multiple = bool_or(o, "multiple", false);
    r.directory = bool_or(o, "directory", false);
    r.filters = filters_of(o);
    r.default_path = text_or(o, "defaultPath");
    return r;
}

SaveDialogOptions parse_save_options(const json& args) {
    const json& o = options_of(args);
    SaveDialogOptions r;
    r.title = text_or(o, "title");
    r.default_path = text_or(o, "defaultPath");
    r.filters = filters_of(o);
    // Defaults to true, unlike the open dialog's flags.
    r.can_create_directories = bool_or(o, "canCreateDirectories", true);
    return r;
}

WriteOptions parse_write_options(const std::string* header_value) {
    WriteOptions w;
    // Without the header, the default-constructed WriteOptions is returned unchanged.
    if (!header_value)
        return w;
    // The header carries percent-encoded JSON, decoded before parsing. Bad JSON or a non-object
    // leaves the defaults.
    const json o = json::parse(percent_decode_lossy(*header_value), nullptr, false);
    if (o.is_discarded() || !o.is_object())
        return w;
    // Within an object, a missing key gives append false, create true and createNew false.
    w.append = bool_or(o, "append", false);
    w.create = bool_or(o, "create", true);
    w.create_new = bool_or(o, "createNew", false);
    return w;
}

std::unique_ptr<CommandGroup> make_dialog_group(DialogProvider& dialogs, FileScope& scope) {
    return std::make_unique<DialogGroup>(dialogs, scope);
}
std::unique_ptr<CommandGroup> make_fs_group(FileScope& scope, Executor executor) {
    return std::make_unique<FsGroup>(scope, std::move(executor));
}
std::unique_ptr<CommandGroup> make_opener_group(const CommandAccessList& acl, UrlOpener& opener) {
    return std::make_unique<OpenerGroup>(acl, opener);
}
// The name is taken as given. Such a group resolves its calls only to answer them as not found.
std::unique_ptr<CommandGroup> make_builtin_group(std::string name) {
    return std::make_unique<BuiltinGroup>(std::move(name));
}

} // namespace yvo::shell
