// The native end of shellBridge: one gate for every transport a page call can arrive on (a POST
// to the command endpoint, or the web view's message channel), so both reach exactly the same
// commands with the same refusals.
#pragma once

#include "commands.hpp"
#include "web_view.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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
    const std::string& origin() const { return origin_; }

  private:
    std::string origin_;
    std::string key_;
    CommandRouter& router_;
    mutable RefusalLog refusals_; // main thread only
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
