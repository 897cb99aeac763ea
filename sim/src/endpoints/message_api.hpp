#pragma once
// The station inbox: messages addressed to the owner callsign and the ones it sent.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router.hpp"

namespace yvo::sim {

struct InboxMessage {
    int64_t id = 0; // positive, grows with every arrival
    std::string from;
    std::string to;
    std::string text;
    int64_t timestamp = 0;
    bool read = false;
    std::string rig;
    std::string path;
};

class Inbox {
  public:
    explicit Inbox(
        std::string owner,
        std::function<int64_t()> clock = [] { return static_cast<int64_t>(std::time(nullptr)); })
        : owner_(std::move(owner)), clock_(std::move(clock)) {}

    // Adds a message; fills in the id, the recipient and a time when missing.
    const InboxMessage& add(InboxMessage m);
    ApiResult get_list(const nlohmann::json& data) const;
    ApiResult get_detail(const nlohmann::json& data) const;
    ApiResult set_read(const nlohmann::json& data);
    ApiResult send(const nlohmann::json& data);
    ApiResult delete_item(const nlohmann::json& data);
    ApiResult delete_all();
    void clear();

    const std::vector<InboxMessage>& messages() const { return messages_; } // oldest first
    const std::vector<nlohmann::json>& sent() const { return sent_; }
    nlohmann::json summary_frame(const InboxMessage& m) const;

  private:
    InboxMessage* find(int64_t id);
    std::string owner_;
    std::function<int64_t()> clock_;
    std::vector<InboxMessage> messages_;
    std::vector<nlohmann::json> sent_;
    int64_t next_id_ = 1;
};

} // namespace yvo::sim
