// Native command groups and the router that admits page requests through the access list.
#pragma once

#include "asset_server.hpp"
#include "file_scope.hpp"
#include "yvo/access_list.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yvo::shell {

struct CommandCall {
    std::string command; // full name
    std::string group, name;
    std::string window_label;
    std::string content_type;
    HeaderList headers; // names in lower case
    std::string body;

    const std::string* header(std::string_view lower_name) const;
    bool body_is_json() const;
};

struct CommandReply {
    bool ok = false;
    std::string content_type;
    std::string body;

    static CommandReply json(const nlohmann::json& value);
    static CommandReply bytes(std::string data);
    static CommandReply error(std::string text);
};

// Called exactly once, on the main thread.
using ReplyFn = std::function<void(CommandReply)>;

// Where work runs: the event loop's thread, or a worker thread.
struct Executor {
    std::function<void(std::function<void()>)> on_main;
    std::function<void(std::function<void()>)> on_worker;
};

// The error answer of a command that failed in an unexpected way (an exception).
CommandReply command_failed(std::string_view name, std::string_view what);

// Runs work on a worker and answers on the main thread; an exception is answered as the
// command's error, so the call is never left without an answer (which the page would take for
// a failed transport and send again).
void answer_from_worker(const Executor& exec, std::string name, std::function<CommandReply()> work,
                        ReplyFn reply);

// The file a call of the file group acts on, in its canonical form: a write's from its "path" header,
// a read's from its body once that has been read (nullptr before). `known` is false while the call
// does not tell yet; `path` is nullopt when it names no usable file (such a call is refused at once).
struct CallFile {
    bool known = false;
    std::optional<std::string> path;
};
CallFile file_of_call(std::string_view command, const HeaderList& headers, const std::string* body);

// Work on one file runs one job after another, in the order it was handed in, so a later call on
// a file never overtakes an earlier one; work on different files runs side by side on the workers.
class FileQueues {
  public:
    explicit FileQueues(Executor executor);
    // Called on the main thread; the job runs on a worker.
    void run(const std::string& path, std::function<void()> job);

  private:
    struct State;
    Executor exec_;
    std::shared_ptr<State> state_;
};

class CommandGroup {
  public:
    virtual ~CommandGroup() = default;
    virtual std::string name() const = 0;
    // Script injected into every page before its own scripts; empty for none.
    virtual std::string page_script() const { return {}; }
    // Commands the page names without a "plugin:" prefix (the program's own group).
    virtual std::vector<std::string> bare_commands() const { return {}; }
    // Called on the main thread; false when the group has no such command. The group may take the
    // call's body (a file of many megabytes is not copied on the main thread).
    virtual bool handle(CommandCall& call, ReplyFn reply) = 0;
};

class CommandRouter {
  public:
    explicit CommandRouter(const CommandAccessList& acl) : acl_(acl) {}
    void add_group(std::unique_ptr<CommandGroup> group);
    const std::vector<std::unique_ptr<CommandGroup>>& groups() const { return groups_; }
    // Admission first, then the group; every outcome ends in exactly one reply.
    void dispatch(CommandCall call, bool from_local_content, ReplyFn reply);

  private:
    const CommandAccessList& acl_;
    std::vector<std::unique_ptr<CommandGroup>> groups_;
};

// --- the dialog group ------------------------------------------------------------------------

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
    std::string default_path;
};

struct SaveDialogOptions {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
    bool can_create_directories = true;
};

// Native dialogs; asynchronous, the callback runs on the main thread (nullopt: cancelled).
class DialogProvider {
  public:
    virtual ~DialogProvider() = default;
    virtual void open(const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void save(const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // Hands the URL to the desktop's default handler; false with an error text when it cannot.
    virtual bool open(const std::string& url, std::string& error) = 0;
};

OpenDialogOptions parse_open_options(const nlohmann::json& args);
SaveDialogOptions parse_save_options(const nlohmann::json& args);
WriteOptions parse_write_options(const std::string* header_value);

std::unique_ptr<CommandGroup> make_dialog_group(DialogProvider& dialogs, FileScope& scope);
std::unique_ptr<CommandGroup> make_fs_group(FileScope& scope, Executor executor);
std::unique_ptr<CommandGroup> make_opener_group(const CommandAccessList& acl, UrlOpener& opener);
// A built-in group of the shell: present, but none of its commands is served by this program.
std::unique_ptr<CommandGroup> make_builtin_group(std::string name);

} // namespace yvo::shell
