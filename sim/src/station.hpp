#pragma once
// Shared state of one simulated station. Everything runs on the one io_context
// thread, so none of this is locked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "contact_log.hpp"
#include "options.hpp"

namespace yvo::sim {

using json = nlohmann::json;
class WsSession;

// A live client connection (HTTP or WebSocket) the control interface can drop.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual uint64_t id() const = 0;
    virtual const std::string& path() const = 0;
    // Cuts the TCP connection without a closing handshake.
    virtual void drop() = 0;
    // Waiting for a request header: what a connection past the descriptor limit may lose.
    virtual bool idle() const { return false; }
    // Bytes of an unfinished message held for the socket, and since when: what a socket
    // may lose when the bound on held input is reached.
    virtual size_t unfinished_bytes() const { return 0; }
    virtual std::chrono::steady_clock::time_point unfinished_since() const { return {}; }
};

// A misbehaviour for one request kind: "type:subType" on "/ws", or a path for
// connections and HTTP requests ("/events", "/ws", "/api/grid2addr/").
struct Fault {
    std::string kind;
    int delay_ms = 0;          // answer (or finish the handshake) this much later
    bool no_reply = false;     // never answer
    std::optional<int> code;   // answer with this code instead of the handler's
    std::optional<json> reply; // answer with this data without running the handler
    int status = 0;            // HTTP status instead of the handler's answer
    bool close = false;        // close the socket instead of answering
    bool hang = false;         // keep the connection but never answer the handshake
    int times = -1;            // how many matching requests it applies to; -1 = all
};
Fault fault_from_json(const json& j);
json fault_to_json(const Fault& f);

class Station {
  public:
    Station(boost::asio::io_context& io, Options options);

    boost::asio::io_context& io() { return io_; }
    const Options& options() const { return options_; }
    std::mt19937_64& rng() { return rng_; }

    // Back to the seeded content; faults, logs and pushed state are cleared.
    void reset();

    // Contacts.
    ContactLog& log() { return *log_; }
    // Puts a log built elsewhere (in memory) in place of the one in use; answers the old one.
    std::unique_ptr<ContactLog> swap_log(std::unique_ptr<ContactLog> log);
    // For a log kept in a file: closes it, renames the closed database file `built` over
    // it and opens that. When the rename fails the old file is opened again and it throws.
    void adopt_log_file(const std::string& built);
    const std::vector<std::string>& callsign_pool() const { return pool_; }
    int64_t newest_time() const { return newest_; }

    // Relays.
    const std::vector<json>& relays() const { return relays_; }
    const std::vector<std::string>& pinned_uids() const { return pinned_; }
    std::vector<json> pinned_relays() const;
    const json* find_relay(const std::string& uid) const;
    const json& current_relay() const;
    bool set_current(const std::string& uid);
    void step_relay(int delta);
    void set_relays(std::vector<json> relays, std::vector<std::string> pinned);

    // Coordinate.
    double latitude = 0, longitude = 0;

    // Faults.
    void add_fault(Fault f);
    void clear_faults();
    std::optional<Fault> take_fault(const std::string& kind);
    json faults_json() const;

    // Request and connection log; times are milliseconds since the simulator started.
    double now_ms() const;
    // Unix seconds as the simulator tells time: with --now, that instant plus the time since
    // start, so seeded data and everything added later agree with a pinned test clock.
    int64_t clock_seconds() const;
    void log_connection(uint64_t id, const std::string& path, const std::string& kind, uint16_t remote_port);
    void log_closed(uint64_t id);
    void log_request(uint64_t connection, const std::string& kind, const json& data);
    json log_json() const;
    void clear_log();

    // Open connections.
    uint64_t next_connection_id() { return ++last_id_; }
    void track(const std::shared_ptr<Connection>& c);
    void untrack(uint64_t id);
    std::vector<std::shared_ptr<Connection>> connections(const std::string& path = "") const;
    std::vector<std::shared_ptr<WsSession>> websockets(const std::string& path) const;
    // Connections held open by a "hang" fault; released by reset.
    void hold(std::shared_ptr<Connection> c) { held_.push_back(std::move(c)); }
    void release_held();
    size_t drop_connections(const std::string& path);
    // Cuts the oldest connection still waiting for a request header; false when there is none.
    bool drop_oldest_idle();

    // Bytes of client input held in memory (unfinished WebSocket messages, HTTP bodies being
    // read), under one bound for all clients together: charge_input answers false, holding
    // nothing, past it.
    bool charge_input(size_t bytes);
    // charge_input for more of `asking`'s unfinished message: past the bound the socket holding
    // the most unfinished bytes (the oldest message among equals) is dropped to make room, so
    // a few sockets that never finish their messages cannot lock out everyone else. False,
    // holding nothing, when `asking` would hold the most itself.
    bool charge_input_making_room(const Connection& asking, size_t bytes);
    void limit_input(size_t bytes) { max_held_input_ = bytes; }
    void release_input(size_t bytes) { held_input_ -= std::min(bytes, held_input_); }
    size_t held_input() const { return held_input_; }

    // Refusing connections: the server installs the hook that closes and reopens its listener.
    std::function<void(int ms)> refuse_hook;
    void refuse_connections(int ms) {
        if (refuse_hook)
            refuse_hook(ms);
    }

    // Sends one frame (text unless `binary`) to every "/events" socket; returns how many got it.
    size_t push_events_frame(const std::string& text, bool binary = false);

    // Standard error lines unless --quiet.
    void note(const std::string& line) const;

    // Threads for long work (checking an uploaded backup) that must not hold up the
    // io_context thread. Work posts its outcome back with boost::asio::post(io(), ...).
    boost::asio::thread_pool& workers();

  private:
    void seed();

    boost::asio::io_context& io_;
    Options options_;
    std::mt19937_64 rng_;
    std::unique_ptr<ContactLog> log_;
    std::vector<std::string> pool_;
    int64_t newest_ = 0;
    std::vector<json> relays_;
    std::vector<std::string> pinned_;
    std::string current_uid_;
    std::deque<Fault> faults_;
    std::deque<std::pair<json, size_t>> requests_; // entry and its size as text
    std::deque<json> connection_log_;
    std::map<uint64_t, uint64_t> connection_index_; // id to its entry's sequence number
    uint64_t connections_forgotten_ = 0;            // entries dropped from the front
    std::map<uint64_t, std::weak_ptr<Connection>> live_;
    std::vector<std::shared_ptr<Connection>> held_;
    uint64_t last_id_ = 0;
    size_t held_input_ = 0;
    size_t max_held_input_;
    size_t request_log_bytes_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Last, so it is joined first: running work ends before the state it was given goes.
    std::unique_ptr<boost::asio::thread_pool> workers_;
};

} // namespace yvo::sim
