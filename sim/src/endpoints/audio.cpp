// "/audio": live PCM as the station streams it: signed 16-bit little-endian mono at
// 8000 Hz, no header, one 20 ms block per binary frame, paced in real time. Tests
// misbehave it through the control port ("POST /audio/control").
#include "endpoints/audio.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <numbers>
#include <set>

#include "endpoints/endpoints.hpp"
#include "server.hpp"

namespace yvo::sim {
namespace audio {

int amplitude_for_dbfs(double dbfs) {
    return static_cast<int>(std::lround(32767.0 * std::pow(10.0, std::min(0.0, dbfs) / 20.0)));
}

int16_t sample_at(uint64_t n, int amplitude) {
    const uint64_t pos = n % kPeriodSamples;
    const uint64_t slot = pos / (kNoteSamples + kGapSamples);
    if (slot >= static_cast<uint64_t>(kNotes))
        return 0;
    const uint64_t in_slot = pos % (kNoteSamples + kGapSamples);
    if (in_slot >= static_cast<uint64_t>(kNoteSamples))
        return 0;
    // 5 ms raised-cosine edges keep the notes free of clicks.
    constexpr double kEdge = 40;
    double envelope = 1;
    const double t = static_cast<double>(in_slot);
    if (t < kEdge)
        envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * t / kEdge);
    if (t > kNoteSamples - kEdge)
        envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * (kNoteSamples - t) / kEdge);
    const double phase = 2 * std::numbers::pi * kNoteHz[slot] * t / kSampleRate;
    return static_cast<int16_t>(std::lround(amplitude * envelope * std::sin(phase)));
}

std::string pcm_block(uint64_t first, int count, int amplitude) {
    std::string bytes(static_cast<size_t>(std::max(0, count)) * 2, '\0');
    for (int i = 0; i < count; ++i) {
        auto v = static_cast<uint16_t>(sample_at(first + static_cast<uint64_t>(i), amplitude));
        bytes[static_cast<size_t>(i) * 2] = static_cast<char>(v & 0xff);
        bytes[static_cast<size_t>(i) * 2 + 1] = static_cast<char>(v >> 8);
    }
    return bytes;
}

} // namespace audio

namespace {

using clock = std::chrono::steady_clock;

// One listener's stream. The session owns it (user_data); it holds the session weakly.
class AudioStream : public std::enable_shared_from_this<AudioStream> {
  public:
    AudioStream(Station& station, const std::shared_ptr<WsSession>& ws)
        : ws_(ws), timer_(station.io()),
          amplitude_(audio::amplitude_for_dbfs(station.options().audio_level_dbfs)) {}

    void start() {
        base_ = clock::now();
        ticks_ = 0;
        arm();
    }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    // `ms` of audio at once, then real time again from where the burst ended.
    void burst(int ms) {
        int blocks = std::max(1, ms / audio::kBlockMs);
        for (int i = 0; i < blocks; ++i)
            send_block();
    }
    // Nothing on the wire for `ms`; the signal goes on in real time meanwhile.
    void stall(int ms) { stalled_until_ = clock::now() + std::chrono::milliseconds(ms); }
    void send_odd() { send(audio::pcm_block(position_, audio::kBlockSamples, amplitude_) + '\x01'); }
    void send_empty() { send(std::string()); }
    void send_text() {
        if (auto ws = ws_.lock())
            ws->send_text("{\"type\":\"audio\",\"note\":\"text frames carry no samples\"}");
    }

    json state(uint64_t id) const {
        return {{"id", id},
                {"frames", frames_},
                {"bytes", bytes_},
                {"samples", position_},
                {"stalled", clock::now() < stalled_until_}};
    }

  private:
    void arm() {
        if (stopped_)
            return;
        ++ticks_;
        auto due = base_ + std::chrono::milliseconds(audio::kBlockMs * static_cast<int64_t>(ticks_));
        // After a long pause of the loop (a suspended machine), restart the clock rather than
        // sending the missed audio in one rush.
        if (clock::now() - due > std::chrono::milliseconds(500)) {
            base_ = clock::now();
            ticks_ = 1;
            due = base_ + std::chrono::milliseconds(audio::kBlockMs);
        }
        timer_.expires_at(due);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped_)
                return;
            if (clock::now() < self->stalled_until_)
                self->position_ += audio::kBlockSamples; // the station keeps talking; nothing arrives
            else
                self->send_block();
            self->arm();
        });
    }

    void send_block() {
        send(audio::pcm_block(position_, audio::kBlockSamples, amplitude_));
        position_ += audio::kBlockSamples;
    }

    void send(std::string bytes) {
        auto ws = ws_.lock();
        if (!ws || !ws->is_open())
            return stop();
        ++frames_;
        bytes_ += bytes.size();
        ws->send_binary(std::move(bytes));
    }

    std::weak_ptr<WsSession> ws_;
    boost::asio::steady_timer timer_;
    clock::time_point base_{}, stalled_until_{};
    uint64_t ticks_ = 0, position_ = 0, frames_ = 0, bytes_ = 0;
    int amplitude_;
    bool stopped_ = false;
};

std::vector<std::pair<uint64_t, std::shared_ptr<AudioStream>>> streams(Station& station) {
    std::vector<std::pair<uint64_t, std::shared_ptr<AudioStream>>> out;
    for (auto& ws : station.websockets("/audio"))
        if (ws->user_data)
            out.emplace_back(ws->id(), std::static_pointer_cast<AudioStream>(ws->user_data));
    return out;
}

} // namespace

void register_audio(Router& router, Station& station) {
    router.websocket("/audio", [&station](const std::shared_ptr<WsSession>& ws, const HttpRequest&) {
        auto stream = std::make_shared<AudioStream>(station, ws);
        ws->user_data = stream;
        // The client sends nothing on this socket; anything it does send is ignored.
        ws->on_message = [](const std::shared_ptr<WsSession>&, const std::string&, bool) {};
        ws->on_close = [weak = std::weak_ptr<AudioStream>(stream)](const std::shared_ptr<WsSession>&) {
            if (auto s = weak.lock())
                s->stop();
        };
        stream->start();
    });

    // {"action": "burst", "ms": N} | {"action": "stall", "ms": N} | {"action": "odd"} |
    // {"action": "empty"} | {"action": "text"} | {"action": "close"} (closing handshake) |
    // {"action": "drop"} (cut TCP). Applies to every open "/audio" socket.
    router.control(
        http::verb::post, "/audio/control",
        [&station](const HttpRequest& req, std::string_view, Reply reply) {
            json body = parse_body(req);
            const std::string action = body.value("action", "");
            const int ms = body.value("ms", 1000);
            if (ms < 0 || ms > 600000)
                throw std::invalid_argument("ms must be 0 to 600000");
            static const std::set<std::string> kActions{"burst", "stall", "odd", "empty",
                                                        "text",  "close", "drop"};
            if (!kActions.contains(action))
                throw std::invalid_argument("action must be burst, stall, odd, empty, text, close or drop");
            size_t applied = 0;
            if (action == "close" || action == "drop") {
                for (auto& ws : station.websockets("/audio")) {
                    if (action == "close")
                        ws->close();
                    else
                        ws->drop();
                    ++applied;
                }
            } else {
                for (auto& [id, s] : streams(station)) {
                    if (action == "burst")
                        s->burst(ms);
                    else if (action == "stall")
                        s->stall(ms);
                    else if (action == "odd")
                        s->send_odd();
                    else if (action == "empty")
                        s->send_empty();
                    else
                        s->send_text();
                    ++applied;
                }
            }
            reply(json_response(req, http::status::ok, {{"action", action}, {"sockets", applied}}));
        });

    router.control(http::verb::get, "/audio/state",
                   [&station](const HttpRequest& req, std::string_view, Reply reply) {
                       json list = json::array();
                       for (auto& [id, s] : streams(station))
                           list.push_back(s->state(id));
                       reply(json_response(req, http::status::ok, {{"streams", list}}));
                   });
}

} // namespace yvo::sim
