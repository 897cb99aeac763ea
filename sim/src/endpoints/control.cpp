// The control interface (its own loopback port): tests push events, add contacts,
// set faults, read the log and reset through it. All bodies are JSON.
#include "endpoints/endpoints.hpp"
#include "seed.hpp"

namespace yvo::sim {

// Every route here answers 200 with a JSON body. Invalid input is thrown as std::invalid_argument
// for the router to answer.
void register_control(Router& router, Station& station) {
    // Each handler gets its own Reply by value and passes it in here by reference.
    auto ok = [](const HttpRequest& req, Reply& reply, json body) {
        reply(json_response(req, http::status::ok, body));
    };

    router.control(http::verb::get, "/health", [ok](const HttpRequest& req, std::string_view, Reply reply) {
        ok(req, reply, {{"ok", true}});
    });

    router.control(http::verb::get, "/state",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       // A snapshot of station state: relays, coordinate, contact count, newest
                       // time, callsigns and the number of open sockets.
                       ok(req, reply,
                          {{"currentRelay", station.current_relay()},
                           {"pinnedUids", station.pinned_uids()},
                           {"relayCount", station.relays().size()},
                           {"latitude", station.latitude},
                           {"longitude", station.longitude},
                           {"contactCount", station.log().count()},
                           {"newestTime", station.newest_time()},
                           {"callsigns", station.options().callsigns},
                           {"openSockets", station.connections().size()}});
                   });

    // {"contacts": [QsoLog...]} adds those; {"count": N, "newest": unixSeconds} generates N more.
    router.control(
        http::verb::post, "/contacts", [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
            json body = parse_body(req);
            std::vector<Contact> add;
            // Given contacts are all checked before any of them is stored, so one without
            // toCallsign rejects the whole batch. A missing sender becomes the first configured
            // callsign.
            if (body.contains("contacts")) {
                for (const json& j : body["contacts"]) {
                    Contact c = contact_from_json(j);
                    if (c.from_callsign.empty())
                        c.from_callsign = station.options().callsigns.front();
                    if (c.to_callsign.empty())
                        throw std::invalid_argument("toCallsign is required");
                    add.push_back(std::move(c));
                }
            } else {
                // With neither "contacts" nor "count", count is 0 and nothing is generated.
                // "newest" defaults to the station clock and "years" defaults to 1.
                int count = body.value("count", 0);
                if (count < 0 || count > 1000000)
                    throw std::invalid_argument("count must be 0 to 1000000");
                int64_t newest = body.value("newest", station.clock_seconds());
                add = generate_contacts(station.rng(), station.options().callsigns, station.callsign_pool(),
                                        count, newest, body.value("years", 1), station.relays());
            }
            // All of them go into the log in one transaction. The reply gives the new log ids and
            // the new total.
            auto ids = station.log().add(add);
            ok(req, reply, {{"added", ids.size()}, {"logIds", ids}, {"total", station.log().count()}});
        });

    // {"kind": ..., "delayMs"|"noReply"|"code"|"reply"|"status"|"close"|"hang", "times"} or {"faults":
    // [...]}.
    router.control(http::verb::post, "/faults",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       // Faults in a list are added one by one, so those before an entry that
                       // fails to parse stay queued.
                       if (body.contains("faults"))
                           for (const json& f : body["faults"])
                               station.add_fault(fault_from_json(f));
                       else
                           station.add_fault(fault_from_json(body));
                       ok(req, reply, {{"faults", station.faults_json()}});
                   });
    router.control(http::verb::get, "/faults",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       ok(req, reply, {{"faults", station.faults_json()}});
                   });
    router.control(http::verb::delete_, "/faults",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       station.clear_faults();
                       ok(req, reply, {{"faults", json::array()}});
                   });

    // {"ms": N}: connection attempts to the station port are refused for N ms.
    router.control(http::verb::post, "/refuse",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       // The window defaults to 1000 ms and must be 0 to 600000.
                       int ms = body.value("ms", 1000);
                       if (ms < 0 || ms > 600000)
                           throw std::invalid_argument("ms must be 0 to 600000");
                       station.refuse_connections(ms);
                       ok(req, reply, {{"refusingMs", ms}});
                   });

    // {"path": "/events"} cuts every connection on that path (all when absent).
    router.control(http::verb::post, "/drop",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       size_t n = station.drop_connections(body.value("path", ""));
                       ok(req, reply, {{"dropped", n}});
                   });

    router.control(http::verb::get, "/log",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       ok(req, reply, station.log_json());
                   });
    router.control(http::verb::delete_, "/log",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       station.clear_log();
                       ok(req, reply, {{"cleared", true}});
                   });

    // {"count": N, "pinned": M} regenerates the list; {"relays": [...], "pinnedUids": [...]} sets it.
    router.control(http::verb::post, "/relays",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       std::vector<json> relays;
                       std::vector<std::string> pinned;
                       // An explicit list is checked in full (each entry an object with uid and
                       // name) before set_relays runs, so a bad list leaves the relays as they
                       // were. Pinned uids go through uid_text.
                       if (body.contains("relays")) {
                           relays = body["relays"].get<std::vector<json>>();
                           for (const json& r : relays)
                               if (!r.is_object() || !r.contains("uid") || !r.contains("name"))
                                   throw std::invalid_argument("a relay needs uid and name");
                           for (const json& u : body.value("pinnedUids", json::array()))
                               pinned.push_back(uid_text(u));
                       } else {
                           // The default pin count is capped at the requested count. For example,
                           // count 3 with 5 configured pins gives 3. Both relays and pins come
                           // from the configured seed.
                           int count = body.value("count", station.options().relays);
                           int pin = body.value("pinned", std::min(count, station.options().pinned));
                           if (count < 0 || count > 5000 || pin < 0 || pin > count)
                               throw std::invalid_argument("bad count or pinned");
                           relays = generate_relays(station.options().seed, count);
                           pinned = pick_pinned(station.options().seed, relays, pin);
                       }
                       station.set_relays(std::move(relays), std::move(pinned));
                       // The current relay is read after the new list is set, so the reply shows
                       // any change it caused.
                       ok(req, reply,
                          {{"relayCount", station.relays().size()},
                           {"pinnedUids", station.pinned_uids()},
                           {"currentRelay", station.current_relay()}});
                   });

    router.control(http::verb::post, "/reset",
                   [&station, ok](const HttpRequest& req, std::string_view, Reply reply) {
                       station.reset();
                       // The contact count is read after reset, so it shows what the reset left in
                       // the log.
                       ok(req, reply, {{"reset", true}, {"contactCount", station.log().count()}});
                   });
}

} // namespace yvo::sim
