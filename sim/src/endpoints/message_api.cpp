// message/* on "/ws": the station inbox (pages by anchor id, detail, read mark, delete,
// delete all) and sending. New messages arrive through the control port and are
// announced with a "summary" frame on every "/ws" and "/events" socket.
#include <algorithm>
#include <ctime>
#include <memory>

#include "endpoints/endpoints.hpp"
#include "endpoints/message_api.hpp"
#include "server.hpp"

namespace yvo::sim {

namespace {

// Largest message/getList page; pageSize outside 1 to kMaxListPage is rejected.
constexpr int64_t kMaxListPage = 100;
// The page sends up to 500 characters; 500 Chinese characters are 1500 bytes of UTF-8.
constexpr size_t kMaxMessageBytes = 1500;

// Accepts 1 to 15 characters of uppercase A-Z and 0-9 only, so lowercase or an "-SSID" suffix
// fails; the SSID travels as a separate field.
bool valid_callsign(const std::string& s) {
    if (s.empty() || s.size() > 15)
        return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The presence check is needed because int_field would quietly return the fallback 0 for an absent
// field.
int64_t message_id(const json& data) {
    if (!data.contains("messageId"))
        throw ApiError(kCodeBadRequest, "messageId is required");
    return int_field(data, "messageId", 0);
}

// The list entry carries only the first 40 bytes of the text as its preview.
json summary_json(const InboxMessage& m) {
    std::string preview = m.text.substr(0, 40);
    return {{"messageId", m.id},
            {"from", m.from},
            {"timestamp", m.timestamp},
            {"isRead", m.read ? 1 : 0},
            {"preview", preview}};
}

} // namespace

// Ids come from a counter that never resets, including across clear(), so deleted ids are not
// reused and ids increase in insertion order.
const InboxMessage& Inbox::add(InboxMessage m) {
    m.id = next_id_++;
    if (m.to.empty())
        m.to = owner_;
    if (m.timestamp == 0)
        m.timestamp = clock_();
    messages_.push_back(std::move(m));
    return messages_.back();
}

InboxMessage* Inbox::find(int64_t id) {
    auto it =
        std::find_if(messages_.begin(), messages_.end(), [id](const InboxMessage& m) { return m.id == id; });
    return it == messages_.end() ? nullptr : &*it;
}

// Newest first; anchorId 0 is the newest page, otherwise the page starts below that id.
ApiResult Inbox::get_list(const json& data) const {
    const int64_t size = int_field(data, "pageSize", 20);
    const int64_t anchor = int_field(data, "anchorId", 0);
    if (size < 1 || size > kMaxListPage)
        throw ApiError(kCodeBadRequest, "pageSize must be 1 to 100");
    if (anchor < 0)
        throw ApiError(kCodeBadRequest, "anchorId must not be negative");
    json list = json::array();
    int64_t last = 0;
    bool more = false;
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (anchor != 0 && it->id >= anchor)
            continue;
        if (static_cast<int64_t>(list.size()) == size) {
            more = true;
            break;
        }
        list.push_back(summary_json(*it));
        last = it->id;
    }
    return {0, {{"list", list}, {"nextAnchorId", more ? last : 0}}, ""};
}

// An unknown id is an error with kCodeNotFound. This differs from setRead and deleteItem, which
// answer code 0 with result 1.
ApiResult Inbox::get_detail(const json& data) const {
    const int64_t id = message_id(data);
    auto it =
        std::find_if(messages_.begin(), messages_.end(), [id](const InboxMessage& m) { return m.id == id; });
    if (it == messages_.end())
        throw ApiError(kCodeNotFound, "no message " + std::to_string(id));
    json detail = {
        {"messageId", it->id},        {"from", it->from},           {"to", it->to},   {"message", it->text},
        {"timestamp", it->timestamp}, {"isRead", it->read ? 1 : 0}, {"rig", it->rig}, {"path", it->path}};
    ApiResult result;
    result.data = {{"message", detail}};
    return result;
}

// An unknown id still answers code 0 but with result 1; a known id is marked read and answers
// result 0.
ApiResult Inbox::set_read(const json& data) {
    InboxMessage* m = find(message_id(data));
    if (!m)
        return {0, {{"result", 1}}, ""};
    m->read = true;
    return {0, {{"result", 0}}, ""};
}

// The send is only recorded in sent_ with the clock time and does not enter the inbox; GET
// /messages on the control port lists the recorded sends. Length is checked in bytes, not
// characters.
ApiResult Inbox::send(const json& data) {
    const std::string callsign = text_field(data, "callsign");
    const int64_t ssid = int_field(data, "ssid", 0);
    const std::string text = text_field(data, "message");
    if (!valid_callsign(callsign))
        throw ApiError(kCodeBadRequest, "callsign must be 1 to 15 of A-Z and 0-9");
    if (ssid < 0 || ssid > 15)
        throw ApiError(kCodeBadRequest, "ssid must be 0 to 15");
    if (text.empty() || text.size() > kMaxMessageBytes)
        throw ApiError(kCodeBadRequest, "message must be 1 to 1500 bytes");
    sent_.push_back({{"callsign", callsign}, {"ssid", ssid}, {"message", text}, {"at", clock_()}});
    return {0, {{"result", 0}}, ""};
}

// Deleting an unknown id answers result 1 rather than an error.
ApiResult Inbox::delete_item(const json& data) {
    const int64_t id = message_id(data);
    auto it =
        std::find_if(messages_.begin(), messages_.end(), [id](const InboxMessage& m) { return m.id == id; });
    if (it == messages_.end())
        return {0, {{"result", 1}}, ""};
    messages_.erase(it);
    return {0, {{"result", 0}}, ""};
}

ApiResult Inbox::delete_all() {
    messages_.clear();
    return {0, {{"result", 0}}, ""};
}

// Empties both the inbox and the sent record but keeps next_id_, unlike delete_all, which keeps
// sent_.
void Inbox::clear() {
    messages_.clear();
    sent_.clear();
}

// The push summary has no preview field, unlike the getList entries built by summary_json.
json Inbox::summary_frame(const InboxMessage& m) const {
    return {
        {"type", "message"},
        {"subType", "summary"},
        {"data",
         {{"messageId", m.id}, {"from", m.from}, {"timestamp", m.timestamp}, {"isRead", m.read ? 1 : 0}}}};
}

// One shared Inbox is captured by every message handler, so "/ws" requests and the control port
// see the same state. Times come from the station clock rather than the system clock.
void register_message_api(Router& router, Station& station) {
    auto inbox = std::make_shared<Inbox>(station.options().callsigns.front(),
                                         [&station] { return station.clock_seconds(); });
    // A few messages so a new user sees an inbox.
    const int64_t now = station.clock_seconds();
    // Seed messages: a read one two hours old and an unread one ten minutes old. The empty "to" is
    // filled with the owner callsign by add.
    inbox->add({0, "BH4ABC-7", "", "73, see you on the relay tonight", now - 7200, true, "YVO",
                "BH4ABC-7>APYVO,TCPIP*"});
    inbox->add({0, "BG1XYZ", "", "QSL? Signal 59 here", now - 600, false, "YVO", "BG1XYZ>APYVO,WIDE1-1"});

    router.api("message", "getList", [inbox](const json& d, ApiContext&) { return inbox->get_list(d); });
    router.api("message", "getDetail", [inbox](const json& d, ApiContext&) { return inbox->get_detail(d); });
    router.api("message", "setRead", [inbox](const json& d, ApiContext&) { return inbox->set_read(d); });
    router.api("message", "send", [inbox](const json& d, ApiContext&) { return inbox->send(d); });
    router.api("message", "deleteItem",
               [inbox](const json& d, ApiContext&) { return inbox->delete_item(d); });
    router.api("message", "deleteAll", [inbox](const json&, ApiContext&) { return inbox->delete_all(); });

    // {"messages": [{from, message, timestamp, isRead, rig, path, to}], "push": "both"|"ws"|"events"|"none"}
    // adds arrivals and announces each with a summary frame.
    router.control(http::verb::post, "/messages",
                   [&station, inbox](const HttpRequest& req, std::string_view, Reply reply) {
                       // Each listed message is added and announced in turn, so a later entry
                       // without "from" throws after earlier ones are already stored and pushed.
                       // "pushed" counts sockets times messages. Example: two messages with push
                       // "both", one "/ws" socket and two "/events" sockets give 6.
                       json body = parse_body(req);
                       if (!body.contains("messages") || !body["messages"].is_array())
                           throw std::invalid_argument("messages is required");
                       const std::string push = body.value("push", "both");
                       if (push != "both" && push != "ws" && push != "events" && push != "none")
                           throw std::invalid_argument("push must be both, ws, events or none");
                       json ids = json::array();
                       size_t sent = 0;
                       for (const json& j : body["messages"]) {
                           InboxMessage m;
                           m.from = j.value("from", "");
                           if (m.from.empty())
                               throw std::invalid_argument("from is required");
                           m.to = j.value("to", "");
                           m.text = j.value("message", "");
                           m.timestamp = j.value("timestamp", static_cast<int64_t>(0));
                           m.read = j.value("isRead", false);
                           m.rig = j.value("rig", "YVO");
                           // Missing rig and path get defaults, and the path is built from the
                           // sender.
                           m.path = j.value("path", m.from + ">APYVO,TCPIP*");
                           const InboxMessage& added = inbox->add(std::move(m));
                           ids.push_back(added.id);
                           const std::string frame = inbox->summary_frame(added).dump(
                               -1, ' ', false, json::error_handler_t::replace);
                           for (const char* path : {"/ws", "/events"}) {
                               // Skips the socket path the push choice excludes: "none" skips
                               // both, "ws" skips "/events" and "events" skips "/ws".
                               if (push == "none" || (push == "ws" && std::string(path) != "/ws") ||
                                   (push == "events" && std::string(path) != "/events"))
                                   continue;
                               for (auto& ws : station.websockets(path)) {
                                   ws->send_text(frame);
                                   ++sent;
                               }
                           }
                       }
                       reply(json_response(
                           req, http::status::ok,
                           {{"messageIds", ids}, {"pushed", sent}, {"total", inbox->messages().size()}}));
                   });
    router.control(
        http::verb::get, "/messages", [inbox](const HttpRequest& req, std::string_view, Reply reply) {
            json list = json::array();
            for (const auto& m : inbox->messages())
                list.push_back({{"messageId", m.id},
                                {"from", m.from},
                                {"to", m.to},
                                {"message", m.text},
                                {"timestamp", m.timestamp},
                                {"isRead", m.read}});
            // Lists every stored message oldest first, without rig and path, with isRead as a
            // boolean rather than 0 or 1.
            reply(json_response(req, http::status::ok, {{"messages", list}, {"sent", inbox->sent()}}));
        });
    router.control(http::verb::delete_, "/messages",
                   [inbox](const HttpRequest& req, std::string_view, Reply reply) {
                       inbox->clear();
                       reply(json_response(req, http::status::ok, {{"cleared", true}}));
                   });
}

} // namespace yvo::sim
