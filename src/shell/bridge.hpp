// The native end of shellBridge: one gate for every transport a page call can arrive on (a POST
// to the command endpoint, or the web view's message channel), so both reach exactly the same
// commands with the same refusals.
#pragma once

#include "commands.hpp"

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

class BridgeGate {
public:
    BridgeGate(std::string origin, std::string key, CommandRouter& router)
        : origin_(std::move(origin)), key_(std::move(key)), router_(router) {}

    // False (after a line on standard error) when the call does not carry this run's key or does
    // not come from the top frame of our own origin: the transport then sends no answer.
    // Otherwise reply runs exactly once.
    bool handle(BridgeCall call, ReplyFn reply) const;
    const std::string& origin() const { return origin_; }

private:
    std::string origin_;
    std::string key_;
    CommandRouter& router_;
};

// The message-channel form of a call: a JSON object {command, headers: {name: value}, body}
// with the body in standard Base64. nullopt for anything else.
std::optional<BridgeCall> parse_channel_message(const std::string& json_text);

// The answer sent back over the channel: {ok, type, body} with the body in standard Base64.
std::string channel_reply_json(const CommandReply& reply);

} // namespace yvo::shell
