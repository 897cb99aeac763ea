// "/events": the push socket. Speaker events come from the timeline (--timeline) and
// from the control interface ("POST /events/push"); several objects may share a frame.
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <sstream>

#include "endpoints/endpoints.hpp"
#include "seed.hpp"
#include "server.hpp"

namespace yvo::sim {
namespace {

// Builds one speaker push object: type "qso", subType "callsign", and a data object holding the
// four flags and fields given.
json speaker_event(const std::string& callsign, bool speaking, bool host, const std::string& grid) {
    return {{"type", "qso"},
            {"subType", "callsign"},
            {"data", {{"callsign", callsign}, {"isSpeaking", speaking}, {"isHost", host}, {"grid", grid}}}};
}

// Accepts either a whole push object, which is returned as written, or a shorthand that needs only
// "callsign"; a missing "isSpeaking" means speaking, "isHost" defaults to false and "grid" to
// empty. A non-object throws invalid_argument and a shorthand without callsign throws from at(),
// so callers get an exception rather than a partial event.
json speaker_from_shorthand(const json& e) {
    if (!e.is_object())
        throw std::invalid_argument("an event is an object");
    if (e.contains("type"))
        return e; // already a whole object
    return speaker_event(e.at("callsign").get<std::string>(), e.value("isSpeaking", true),
                         e.value("isHost", false), e.value("grid", ""));
}

// Concatenates each object's compact dump with no separator, so two objects become one frame like
// {...}{...}; invalid UTF-8 in strings is replaced instead of throwing.
std::string glue(const std::vector<json>& objects) {
    std::string frame;
    for (const json& o : objects)
        frame += o.dump(-1, ' ', false, json::error_handler_t::replace);
    return frame;
}

// One scripted event and its offset in milliseconds from the start of the current cycle.
struct TimedEvent {
    int64_t at_ms;
    json event;
};

// Drives "/events" either from a sorted script or from a random speaker generator, re-arming one
// steady_timer after each firing. Every pending wait holds a shared_ptr to the object, so the
// timeline stays alive only while a wait is outstanding.
class Timeline : public std::enable_shared_from_this<Timeline> {
  public:
    // The generator is seeded from the station's seed option (seed * 13 + 7), so the same seed
    // replays the same random sequence.
    Timeline(Station& station, std::vector<TimedEvent> script, int64_t loop_ms, bool random)
        : station_(station), timer_(station.io()), script_(std::move(script)), loop_ms_(loop_ms),
          random_(random), rng_(station.options().seed * 13 + 7) {}

    void start() {
        begin_ = std::chrono::steady_clock::now();
        schedule();
    }

  private:
    // Script times are absolute from begin_, so a slow handler does not push later events back. At
    // the end of the script, a positive loopMs moves begin_ forward by loopMs and restarts at the
    // first event. Example: events at 0 and 1500 with loopMs 5000 fire at 0, 1500, 5000, 6500 and
    // so on. With loopMs 0 the chain simply stops.
    void schedule() {
        if (random_)
            return schedule_random();
        if (script_.empty())
            return;
        if (next_ >= script_.size()) {
            if (loop_ms_ <= 0)
                return;
            next_ = 0;
            begin_ += std::chrono::milliseconds(loop_ms_);
        }
        timer_.expires_at(begin_ + std::chrono::milliseconds(script_[next_].at_ms));
        // A non-zero error code, such as a cancelled wait, ends the chain because schedule is not
        // called again.
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec)
                return;
            self->station_.push_events_frame(self->script_[self->next_].event.dump());
            ++self->next_;
            self->schedule();
        });
    }

    // The wait depends on the state before step_random flips it. When silent it waits 1000 to 4999
    // ms and then someone starts. When speaking it waits 2000 to 7999 ms and then that speaker
    // stops.
    void schedule_random() {
        // Alternates: someone starts speaking, speaks 2-8 s, silence 1-5 s.
        int64_t wait = speaking_ ? 2000 + static_cast<int64_t>(rng_() % 6000)
                                 : 1000 + static_cast<int64_t>(rng_() % 4000);
        timer_.expires_after(std::chrono::milliseconds(wait));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec)
                return;
            self->step_random();
            self->schedule_random();
        });
    }

    // Chooses a new speaker only when a silence ends; the stop event repeats that speaker's
    // callsign, grid and host flag with isSpeaking false.
    void step_random() {
        const auto& pool = station_.callsign_pool();
        if (pool.empty())
            return;
        if (!speaking_) {
            double u = std::uniform_real_distribution<double>(0, 1)(rng_);
            // Squaring u skews picks toward the front of the pool. Example: a pool of 10 with u =
            // 0.5 gives index 2. The min keeps u near 1 inside the pool.
            current_ = pool[std::min(pool.size() - 1,
                                     static_cast<size_t>(u * u * static_cast<double>(pool.size())))];
            const auto& places = grid_places();
            // One start in five has no grid. Otherwise the grid comes from a hash of the callsign,
            // so a callsign keeps the same place throughout a run.
            grid_ = rng_() % 5 == 0 ? "" : places[std::hash<std::string>{}(current_) % places.size()].grid;
            // About one start in twelve is the host, and the host speaks under the first
            // configured callsign.
            host_ = rng_() % 12 == 0;
            if (host_)
                current_ = station_.options().callsigns.front();
        }
        speaking_ = !speaking_;
        station_.push_events_frame(speaker_event(current_, speaking_, host_, grid_).dump());
    }

    Station& station_;
    boost::asio::steady_timer timer_;
    std::vector<TimedEvent> script_;
    int64_t loop_ms_;
    bool random_;
    std::mt19937_64 rng_;
    std::chrono::steady_clock::time_point begin_;
    size_t next_ = 0;
    bool speaking_ = false, host_ = false;
    std::string current_, grid_;
};

// "none" means no timeline and "random" means the generator; any other value is read as a JSON
// file path. Unreadable files, invalid JSON and bad entries all throw runtime_error with the path
// in the message.
std::shared_ptr<Timeline> load_timeline(Station& station, const std::string& spec) {
    if (spec == "none")
        return nullptr;
    if (spec == "random")
        return std::make_shared<Timeline>(station, std::vector<TimedEvent>{}, 0, true);
    std::ifstream in(spec);
    if (!in)
        throw std::runtime_error("cannot read timeline file " + spec);
    std::stringstream text;
    text << in.rdbuf();
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("timeline file " + spec + " is not JSON: " + e.what());
    }
    // Either a list of events or {"loopMs": N, "events": [...]}.
    const json& list = doc.is_object() ? doc.value("events", json::array()) : doc;
    int64_t loop_ms = doc.is_object() ? doc.value("loopMs", int64_t{0}) : 0;
    if (!list.is_array())
        throw std::runtime_error("timeline file " + spec + ": events must be a list");
    std::vector<TimedEvent> script;
    try {
        // Every entry needs "atMs". A whole object is pushed as written, so its atMs field goes
        // out with it.
        for (const json& e : list)
            script.push_back({e.at("atMs").get<int64_t>(), speaker_from_shorthand(e)});
    } catch (const std::exception& e) {
        throw std::runtime_error("timeline file " + spec + ": bad event: " + e.what());
    }
    // A stable sort keeps entries with equal atMs in file order.
    std::stable_sort(script.begin(), script.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at_ms < b.at_ms; });
    return std::make_shared<Timeline>(station, std::move(script), loop_ms, false);
}

} // namespace

// Loading the timeline happens during registration, so a bad timeline file makes register_events
// throw.
void register_events(Router& router, Station& station) {
    router.websocket("/events", [](const std::shared_ptr<WsSession>& ws, const HttpRequest&) {
        // Frames from the client are read and ignored.
        ws->on_message = [](const std::shared_ptr<WsSession>&, const std::string&, bool) {};
    });

    // POST /events/push: {"frame": raw text} | {"objects": [...]} | {"events": [shorthand...]} |
    // one shorthand {callsign, isSpeaking, isHost, grid}. Several objects go out glued in one frame;
    // with "binary": true the frame goes out as a binary frame.
    router.control(http::verb::post, "/events/push",
                   [&station](const HttpRequest& req, std::string_view, Reply reply) {
                       // The first key present wins, in the order frame, objects, events, then the
                       // body itself as one shorthand. The reply echoes the exact frame text along
                       // with the count push_events_frame returns.
                       json body = parse_body(req);
                       std::string frame;
                       if (body.contains("frame")) {
                           frame = body["frame"].get<std::string>();
                       } else if (body.contains("objects")) {
                           frame = glue(body["objects"].get<std::vector<json>>());
                       } else if (body.contains("events")) {
                           std::vector<json> objects;
                           for (const json& e : body["events"])
                               objects.push_back(speaker_from_shorthand(e));
                           frame = glue(objects);
                       } else {
                           frame = speaker_from_shorthand(body).dump();
                       }
                       size_t sent = station.push_events_frame(frame, body.value("binary", false));
                       reply(json_response(req, http::status::ok, {{"sent", sent}, {"frame", frame}}));
                   });

    auto timeline = load_timeline(station, station.options().timeline);
    if (timeline)
        timeline->start();
}

} // namespace yvo::sim
