// The native end of shellBridge: one gate for every transport a page call can arrive on (a POST
// to the command endpoint, or the web view's message channel), so both reach exactly the same
// commands with the same refusals.
#pragma once

#include "commands.hpp"
#include "web_view.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace yvo::shell {

// A page call as any transport delivers it.
struct BridgeCall {
    std::string command;      // full name
    HeaderList headers;       // names in lower case; carries the key and the body's content type
    std::string body;         // raw bytes
    std::string page_uri;     // the top-level document of the sending view, as the web view reports it
    std::string window_label; // empty when no window of ours sent it
};

// The lines about dropped calls on standard error: the first few in full, then one count a
// minute, so a flood of calls cannot flood the log.
class RefusalLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int kInFull = 5;

    explicit RefusalLog(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void note(const std::string& what);

  private:
    void flush();

    Clock clock_;
    int shown_ = 0;
    long counted_ = 0;
    std::chrono::steady_clock::time_point since_{};
};

// Calls on one file go on in the order they reached the shell, whichever transport brought them and
// however long their bodies took to read; calls on different files do not wait for each other. Each
// takes a place when it arrives, with its file when the call tells it by then, and goes on once no
// earlier call that has not gone on may act on the same file. Main thread only.
class CallOrder {
  public:
    using Place = std::uint64_t;
    // The commands whose calls keep their order: those of the file group.
    static bool keeps_order(std::string_view command);
    Place arrive(CallFile file);
    // Runs `go` (which may be empty: a call that ended without going on) once no earlier call may
    // act on `file` (nullopt: the call acts on none); at once when none waits.
    void ready(Place place, std::optional<std::string> file, std::function<void()> go);
    // How many calls have not gone on yet.
    std::size_t waiting() const { return calls_.size(); }

  private:
    struct Call {
        CallFile file;
        bool ready = false;
        std::function<void()> go;
    };
    Place next_ = 0;
    bool draining_ = false;
    std::map<Place, Call> calls_; // those that have not gone on, by place
};

class BridgeGate {
  public:
    BridgeGate(std::string origin, std::string key, CommandRouter& router)
        : origin_(std::move(origin)), key_(std::move(key)), router_(router) {}

    // Whether a call may go on: it carries this run's key and comes from the top frame of our own
    // origin. Decided from its headers alone, before any body is read; a refusal is logged.
    bool admits(const std::string& command, const HeaderList& headers, const std::string& page_uri,
                const std::string& window_label) const;
    // False when the call is not admitted: the transport then drops it at once, with no answer.
    // Otherwise reply runs exactly once.
    bool handle(BridgeCall call, ReplyFn reply) const;
    // An admitted call takes its place here as it arrives (nullopt: a call that keeps no order), its
    // body given when it came with it, and goes on through `in_turn`, exactly once, however it ends
    // (`body` nullptr: a call that ends without it).
    std::optional<CallOrder::Place> arrive(const std::string& command, const HeaderList& headers,
                                           const std::string* body) const;
    void in_turn(std::optional<CallOrder::Place> place, const std::string& command, const HeaderList& headers,
                 const std::string* body, std::function<void()> go) const;
    const std::string& origin() const { return origin_; }

  private:
    std::string origin_;
    std::string key_;
    CommandRouter& router_;
    mutable RefusalLog refusals_; // main thread only
    mutable CallOrder order_;     // main thread only
};

// A POST to the command endpoint for `command`: dropped at once when the gate does not admit it
// (its body never read), refused with an error answer when its body is over kMaxCallBody, else
// handed to the gate; the answer goes back as a response with the outcome header. With an
// executor the body is read on a worker; without one, at once.
void answer_command_post(const BridgeGate& gate, std::string command, SchemeRequest&& request,
                         std::unique_ptr<SchemeResponder> responder, const Executor* executor = nullptr);

// The message-channel form of a call: a JSON object {command, headers: {name: value}, body}
// with the body in standard Base64. nullopt for anything else.
std::optional<BridgeCall> parse_channel_message(const std::string& json_text);

// The answer sent back over the channel: {ok, type, body} with the body in standard Base64.
std::string channel_reply_json(const CommandReply& reply);

} // namespace yvo::shell
