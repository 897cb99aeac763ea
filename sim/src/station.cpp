/*
 * Holds the shared simulator state: seeded contacts and relays, a fault list looked up by request
 * kind, bounded request and connection logs, a registry of live connections and one bound on
 * client input held in memory. seed() runs at construction and again at the end of reset(), after
 * faults, logs and held connections are cleared. Connections are registered through track() as
 * weak pointers, so the registry keeps no session alive; held_ is what holds strong references.
 * The drop paths and the input bound walk that registry in id order. Faults and log entries are
 * JSON so the control interface can return them as they are.
 */
#include "station.hpp"

#include <filesystem>
#include <malloc.h>
#include <iostream>

#include "seed.hpp"
#include "server.hpp"

namespace yvo::sim {

// "kind" is required and must not be empty. Other fields fall back to the Fault defaults. The
// ranges are checked after reading: delayMs must be 0 to 600000, and status must be 0 or 100 to
// 599. Bad input throws std::invalid_argument, or a json error from at() or get().
Fault fault_from_json(const json& j) {
    if (!j.is_object())
        throw std::invalid_argument("a fault is an object");
    Fault f;
    f.kind = j.at("kind").get<std::string>();
    if (f.kind.empty())
        throw std::invalid_argument("fault kind is empty");
    f.delay_ms = j.value("delayMs", 0);
    f.no_reply = j.value("noReply", false);
    if (j.contains("code"))
        f.code = j["code"].get<int>();
    if (j.contains("reply"))
        f.reply = j["reply"];
    f.status = j.value("status", 0);
    f.close = j.value("close", false);
    f.hang = j.value("hang", false);
    f.times = j.value("times", -1);
    if (f.delay_ms < 0 || f.delay_ms > 600000)
        throw std::invalid_argument("delayMs out of range");
    if (f.status != 0 && (f.status < 100 || f.status > 599))
        throw std::invalid_argument("status out of range");
    return f;
}

// Optional code and reply are written only when set, so the output reads back through
// fault_from_json into the same Fault.
json fault_to_json(const Fault& f) {
    json j{{"kind", f.kind}, {"delayMs", f.delay_ms}, {"noReply", f.no_reply}, {"close", f.close},
           {"hang", f.hang}, {"times", f.times},      {"status", f.status}};
    if (f.code)
        j["code"] = *f.code;
    if (f.reply)
        j["reply"] = *f.reply;
    return j;
}

// rng_ and the ContactLog at db_path must exist before seed() fills the log. The input bound
// starts at kMaxHeldInputBytes until limit_input changes it.
Station::Station(boost::asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), rng_(options_.seed), max_held_input_(kMaxHeldInputBytes) {
    log_ = std::make_unique<ContactLog>(options_.db_path);
    seed();
}

// Reseeding rng_ first makes every reset generate the same content for one seed. The pool size is
// contacts/4 + 40, clamped to 40..20000. For example, 1000 contacts give 290, and 100000 give
// 25040, which is clamped to 20000.
void Station::seed() {
    rng_.seed(options_.seed);
    // A given --now seeds the same content on every reset.
    newest_ = options_.now > 0 ? options_.now : clock_seconds();
    size_t pool_size = std::clamp<size_t>(static_cast<size_t>(options_.contacts) / 4 + 40, 40, 20000);
    pool_ = yvo::sim::callsign_pool(options_.seed, pool_size);
    relays_ = generate_relays(options_.seed, options_.relays);
    pinned_ = pick_pinned(options_.seed, relays_, options_.pinned);
    current_uid_ = relays_.empty() ? "" : uid_text(relays_.front()["uid"]);
    latitude = options_.latitude;
    longitude = options_.longitude;
    log_->clear();
    log_->add(generate_contacts(rng_, options_.callsigns, pool_, options_.contacts, newest_, options_.years,
                                relays_));
}

// The coordinate and current relay are restored by seed() as well.
void Station::reset() {
    clear_faults();
    clear_log();
    release_held();
    seed();
}

// Pinned uids no longer among the relays are skipped.
std::vector<json> Station::pinned_relays() const {
    std::vector<json> out;
    for (const auto& uid : pinned_)
        if (const json* r = find_relay(uid))
            out.push_back(*r);
    return out;
}

const json* Station::find_relay(const std::string& uid) const {
    for (const json& r : relays_)
        if (uid_text(r["uid"]) == uid)
            return &r;
    return nullptr;
}

// A uid matching no relay yields a reference to a static empty object, never a null or dangling
// one.
const json& Station::current_relay() const {
    static const json none = json::object();
    const json* r = find_relay(current_uid_);
    return r ? *r : none;
}

// An unknown uid leaves the current relay unchanged.
bool Station::set_current(const std::string& uid) {
    if (!find_relay(uid))
        return false;
    current_uid_ = uid;
    return true;
}

// An unmatched current uid counts as index 0. The double modulo wraps both ways. With n=3, at=0
// and delta=-1, ((-1)%3+3)%3 = 2. With at=2 and delta=4, it gives 0.
void Station::step_relay(int delta) {
    if (relays_.empty())
        return;
    int n = static_cast<int>(relays_.size());
    int at = 0;
    for (int i = 0; i < n; ++i)
        if (uid_text(relays_[i]["uid"]) == current_uid_)
            at = i;
    at = ((at + delta) % n + n) % n;
    current_uid_ = uid_text(relays_[at]["uid"]);
}

// The current relay is kept if it is still present; otherwise it becomes the first relay, or
// empty.
void Station::set_relays(std::vector<json> relays, std::vector<std::string> pinned) {
    relays_ = std::move(relays);
    pinned_ = std::move(pinned);
    if (!find_relay(current_uid_))
        current_uid_ = relays_.empty() ? "" : uid_text(relays_.front()["uid"]);
}

void Station::add_fault(Fault f) {
    faults_.push_back(std::move(f));
}
void Station::clear_faults() {
    faults_.clear();
}

// The earliest added fault of the kind wins. The copy returned carries times before the
// count-down. A positive times is decremented and the fault is erased at zero, while -1 is never
// counted down, so it lasts until cleared.
std::optional<Fault> Station::take_fault(const std::string& kind) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind)
            continue;
        Fault f = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

json Station::faults_json() const {
    json list = json::array();
    for (const Fault& f : faults_)
        list.push_back(fault_to_json(f));
    return list;
}

// For example, with --now 1000 and 2500 ms since start, this answers 1002, since elapsed
// milliseconds are truncated to whole seconds.
int64_t Station::clock_seconds() const {
    if (options_.now > 0)
        return options_.now + static_cast<int64_t>(now_ms() / 1000);
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double Station::now_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

// The index stores an absolute sequence number: forgotten count plus position. Subtracting
// connections_forgotten_ later gives the current deque position. For example, forgotten=5 with 3
// entries gives 8; after two pops, forgotten=7 and position 1.
void Station::log_connection(uint64_t id, const std::string& path, const std::string& kind,
                             uint16_t remote_port) {
    connection_index_[id] = connections_forgotten_ + connection_log_.size();
    connection_log_.push_back({{"id", id},
                               {"path", path},
                               {"kind", kind},
                               {"remotePort", remote_port},
                               {"atMs", now_ms()},
                               {"closedAtMs", nullptr}});
    // Only the newest are kept, so a client reconnecting for days does not grow it without end.
    while (connection_log_.size() > kMaxConnectionLogEntries) {
        // The index entry is erased only if it still names this entry. If the same id was logged
        // again, its index points at the newer entry and stays.
        auto oldest = connection_index_.find(connection_log_.front()["id"].get<uint64_t>());
        if (oldest != connection_index_.end() && oldest->second == connections_forgotten_)
            connection_index_.erase(oldest);
        connection_log_.pop_front();
        ++connections_forgotten_;
    }
    note("connection " + std::to_string(id) + " " + kind + " " + path);
}

// Ids never logged, or whose entry was trimmed off the front, are ignored.
void Station::log_closed(uint64_t id) {
    auto it = connection_index_.find(id);
    if (it == connection_index_.end() || it->second < connections_forgotten_)
        return;
    const uint64_t at = it->second - connections_forgotten_;
    if (at < connection_log_.size())
        connection_log_[at]["closedAtMs"] = now_ms();
}

namespace {
// What the request log keeps: each entry's data as given up to this size as text (past
// it, its short scalar fields and its size), and the newest entries up to these bounds.
constexpr size_t kMaxLoggedDataBytes = 2048;
constexpr size_t kMaxRequestLogEntries = 100000;
constexpr size_t kMaxRequestLogBytes = 32u * 1024 * 1024;
} // namespace

// Size is measured on the serialized text. Above 2048 bytes, only top-level scalars are kept
// (strings up to 256 chars) plus truncatedBytes; non-object data keeps only truncatedBytes.
void Station::log_request(uint64_t connection, const std::string& kind, const json& data) {
    const size_t bytes = data.dump().size();
    json kept;
    if (bytes <= kMaxLoggedDataBytes) {
        kept = data;
    } else {
        kept = json::object();
        if (data.is_object())
            for (const auto& [key, value] : data.items())
                if (!value.is_structured() &&
                    (!value.is_string() || value.get_ref<const std::string&>().size() <= 256))
                    kept[key] = value;
        kept["truncatedBytes"] = bytes;
    }
    // This is an estimate: logged data, kind and 64 bytes of overhead. For example, 10000 bytes of
    // data with kind "/ws" give 2048+3+64 = 2115.
    const size_t size = std::min(bytes, kMaxLoggedDataBytes) + kind.size() + 64;
    requests_.emplace_back(
        json{{"connection", connection}, {"kind", kind}, {"data", std::move(kept)}, {"atMs", now_ms()}},
        size);
    request_log_bytes_ += size;
    // Oldest entries go until both the count and byte bounds hold.
    while (requests_.size() > kMaxRequestLogEntries || request_log_bytes_ > kMaxRequestLogBytes) {
        request_log_bytes_ -= requests_.front().second;
        requests_.pop_front();
    }
    note("request " + std::to_string(connection) + " " + kind);
}

json Station::log_json() const {
    json requests = json::array();
    for (const auto& [entry, size] : requests_)
        requests.push_back(entry);
    json connections = json::array();
    for (const json& entry : connection_log_)
        connections.push_back(entry);
    return {{"connections", std::move(connections)}, {"requests", std::move(requests)}, {"nowMs", now_ms()}};
}

// The forgotten count returns to zero along with the index, so sequence numbers restart from zero
// consistently. malloc_trim asks glibc to return freed heap.
void Station::clear_log() {
    // Swapped out rather than cleared, so the memory goes back.
    std::deque<std::pair<json, size_t>>().swap(requests_);
    std::deque<json>().swap(connection_log_);
    std::map<uint64_t, uint64_t>().swap(connection_index_);
    connections_forgotten_ = 0;
    request_log_bytes_ = 0;
    ::malloc_trim(0);
}

// Drops one connection at most and does not untrack it here.
bool Station::drop_oldest_idle() {
    for (const auto& [id, weak] : live_) // ids grow: the first idle one is the oldest
        if (auto c = weak.lock(); c && c->idle()) {
            note("dropping connection " + std::to_string(id) + ": out of descriptors and it sent no request");
            c->drop();
            return true;
        }
    return false;
}

// Fails without changing held_input_ when the sum would exceed the bound.
bool Station::charge_input(size_t bytes) {
    if (held_input_ + bytes > max_held_input_)
        return false;
    held_input_ += bytes;
    return true;
}

// Each pass looks among other live connections for one holding more than asking would after this
// charge. A tie wins only if that message began earlier. The chosen one is dropped and the charge
// is retried. For example, with bound 100, 95 held, and asking holding 10 and wanting 10 more, any
// other socket holding over 20 goes; if none does, this fails.
bool Station::charge_input_making_room(const Connection& asking, size_t bytes) {
    while (!charge_input(bytes)) {
        std::shared_ptr<Connection> largest;
        size_t most = asking.unfinished_bytes() + bytes;
        auto since = asking.unfinished_since();
        for (const auto& [id, weak] : live_) {
            auto c = weak.lock();
            if (!c || c.get() == &asking)
                continue;
            const size_t held = c->unfinished_bytes();
            if (held > most || (held == most && c->unfinished_since() < since)) {
                largest = c;
                most = held;
                since = c->unfinished_since();
            }
        }
        if (!largest)
            return false;
        note("dropping " + largest->path() + " client " + std::to_string(largest->id()) +
             ": it holds the most unfinished input");
        largest->drop(); // gives back what it held
        // Untracked at once so later passes cannot pick it again.
        untrack(largest->id());
    }
    return true;
}

void Station::track(const std::shared_ptr<Connection>& c) {
    live_[c->id()] = c;
}
void Station::untrack(uint64_t id) {
    live_.erase(id);
}

// An empty path selects all. Expired entries are skipped, not erased.
std::vector<std::shared_ptr<Connection>> Station::connections(const std::string& path) const {
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : live_)
        if (auto c = weak.lock(); c && (path.empty() || c->path() == path))
            out.push_back(c);
    return out;
}

// Only sessions that are WsSession and still open are returned.
std::vector<std::shared_ptr<WsSession>> Station::websockets(const std::string& path) const {
    std::vector<std::shared_ptr<WsSession>> out;
    for (const auto& c : connections(path))
        if (auto ws = std::dynamic_pointer_cast<WsSession>(c); ws && ws->is_open())
            out.push_back(ws);
    return out;
}

// The loop walks a local list, so held_ is already empty while each drop() runs.
void Station::release_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& c : held)
        c->drop();
}

// Tracked matches are counted first. A held connection still in live_ was already counted, so only
// untracked held ones add to n. Matching held ones are dropped and removed from held_; the rest
// are kept.
size_t Station::drop_connections(const std::string& path) {
    size_t n = 0;
    for (auto& c : connections(path)) {
        c->drop();
        ++n;
    }
    std::vector<std::shared_ptr<Connection>> keep;
    for (auto& c : held_) {
        if (path.empty() || c->path() == path) {
            if (!live_.count(c->id()))
                ++n; // tracked ones were counted above
            c->drop();
        } else {
            keep.push_back(c);
        }
    }
    held_ = std::move(keep);
    return n;
}

// The count is the open "/events" sockets at call time.
size_t Station::push_events_frame(const std::string& text, bool binary) {
    auto sockets = websockets("/events");
    for (auto& ws : sockets)
        binary ? ws->send_binary(text) : ws->send_text(text);
    return sockets.size();
}

// The caller takes ownership of the previous log.
std::unique_ptr<ContactLog> Station::swap_log(std::unique_ptr<ContactLog> log) {
    std::swap(log, log_);
    return log;
}

// The database is closed before the rename and reopened at db_path either way, so log_ is never
// left empty when the error is thrown.
void Station::adopt_log_file(const std::string& built) {
    log_.reset();
    std::error_code ec;
    std::filesystem::rename(built, options_.db_path, ec);
    log_ = std::make_unique<ContactLog>(options_.db_path);
    if (ec)
        throw std::runtime_error("cannot put the restored log in place: " + ec.message());
}

// Two threads, created on first use.
boost::asio::thread_pool& Station::workers() {
    if (!workers_)
        workers_ = std::make_unique<boost::asio::thread_pool>(2);
    return *workers_;
}

void Station::note(const std::string& line) const {
    if (!options_.quiet)
        std::cerr << "[sim] " << line << "\n";
}

} // namespace yvo::sim
