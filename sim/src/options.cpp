/*
 * Turns the simulator's command-line arguments into Options or a refusal. parse_options walks the
 * arguments once: --help or -h returns at once, two bare switches set booleans, and every other
 * flag must be in a table of setters that parse and range-check their value, given as --flag=value
 * or as the next argument. The first unknown flag or bad value ends parsing with its message in
 * the result's error. A final cross-check keeps --pinned within --relays, and usage_text lists the
 * same flags.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace yvo::sim {
namespace {

// Accepts only an exact whole-text integer in [lo, hi]: from_chars rejects a leading '+' or space
// and overflow of T, and ptr != end rejects trailing text such as "80x". out is left unchanged on
// failure.
template <typename T> bool parse_int(const std::string& text, T& out, T lo, T hi) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < lo || value > hi)
        return false;
    out = value;
    return true;
}

// stod skips leading whitespace and accepts forms such as "1e2", but used != size refuses trailing
// text and isfinite refuses inf and nan; stod throws on text without digits or out of range,
// caught here as false.
bool parse_double(const std::string& text, double& out, double lo, double hi) {
    try {
        size_t used = 0;
        double value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value) || value < lo || value > hi)
            return false;
        out = value;
        return true;
    } catch (...) {
        return false;
    }
}

// Only uppercase letters and digits, 1 to 15 characters; lowercase such as "bg5zzz" is refused,
// not converted.
bool valid_callsign(const std::string& c) {
    if (c.empty() || c.size() > 15)
        return false;
    for (char ch : c)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
            return false;
    return true;
}

} // namespace

std::string usage_text() {
    return "usage: yvo-station-sim [flags]\n"
           "  --port N              station port on 127.0.0.1 (0 = pick one; default 0)\n"
           "  --control-port N      control interface port (0 = pick one; default 0)\n"
           "  --callsign A[,B...]   own callsigns, the first is the owner (default BG5ZZZ)\n"
           "  --uid TEXT            the owner's uid in user/getInfo (default 10086)\n"
           "  --wlan-ip TEXT        wlanIP in user/getInfo (default 192.168.1.88)\n"
           "  --seed N              seed of all generated content (default 1)\n"
           "  --contacts N          seeded contacts, 0..2000000 (default 500)\n"
           "  --years N             longest span of the contacts in years, 1..30 (default 3)\n"
           "  --now SECONDS         Unix time of the newest contact (default: current time)\n"
           "  --relays N            relays in the station list, 1..5000 (default 45)\n"
           "  --pinned N            how many of them are favourites (default 5)\n"
           "  --lat DEG --lon DEG   the station's coordinate\n"
           "  --timeline T          speaker events: none, random, or a JSON file (default none)\n"
           "  --audio-level DBFS    peak level of the live-audio tones, -60..0 (default -26)\n"
           "  --db PATH             SQLite file for the contact log (default in memory)\n"
           "  --exit-on-stdin-close stop when standard input reaches its end\n"
           "  --quiet               no request lines on standard error\n"
           "  --help\n";
}

ParseResult parse_options(const std::vector<std::string>& args) {
    Options o;
    ParseResult r;
    // fail returns a copy of r with error set and options still empty, which is how the caller
    // tells a refusal from success.
    auto fail = [&](std::string msg) {
        r.error = std::move(msg);
        return r;
    };
    using Setter = std::function<bool(const std::string&)>;
    // Setters write straight into o, so a repeated flag overwrites the earlier value, and
    // --callsign replaces the default list rather than adding to it.
    const std::map<std::string, Setter> with_value{
        {"--port", [&](const std::string& v) { return parse_int<uint16_t>(v, o.port, 0, 65535); }},
        {"--control-port",
         [&](const std::string& v) { return parse_int<uint16_t>(v, o.control_port, 0, 65535); }},
        {"--callsign",
         [&](const std::string& v) {
             o.callsigns.clear();
             size_t start = 0;
             // Splits on commas; an empty part, from "A,,B" or a trailing comma (start then equals
             // size), fails valid_callsign and refuses the whole value.
             while (start <= v.size()) {
                 size_t comma = v.find(',', start);
                 std::string part =
                     v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                 if (!valid_callsign(part))
                     return false;
                 o.callsigns.push_back(part);
                 if (comma == std::string::npos)
                     break;
                 start = comma + 1;
             }
             return !o.callsigns.empty();
         }},
        {"--uid",
         [&](const std::string& v) {
             o.uid = v;
             return !v.empty();
         }},
        {"--wlan-ip",
         [&](const std::string& v) {
             o.wlan_ip = v;
             return true;
         }},
        {"--seed", [&](const std::string& v) { return parse_int<uint64_t>(v, o.seed, 0, UINT64_MAX); }},
        {"--contacts", [&](const std::string& v) { return parse_int<int>(v, o.contacts, 0, 2000000); }},
        {"--years", [&](const std::string& v) { return parse_int<int>(v, o.years, 1, 30); }},
        {"--now", [&](const std::string& v) { return parse_int<int64_t>(v, o.now, 1, 32503680000); }},
        {"--relays", [&](const std::string& v) { return parse_int<int>(v, o.relays, 1, 5000); }},
        {"--pinned", [&](const std::string& v) { return parse_int<int>(v, o.pinned, 0, 5000); }},
        {"--lat", [&](const std::string& v) { return parse_double(v, o.latitude, -90, 90); }},
        {"--lon", [&](const std::string& v) { return parse_double(v, o.longitude, -180, 180); }},
        {"--timeline",
         [&](const std::string& v) {
             o.timeline = v;
             return !v.empty();
         }},
        {"--audio-level", [&](const std::string& v) { return parse_double(v, o.audio_level_dbfs, -60, 0); }},
        {"--db",
         [&](const std::string& v) {
             o.db_path = v;
             return !v.empty();
         }},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            r.help = true;
            return r;
        }
        if (a == "--exit-on-stdin-close") {
            o.exit_on_stdin_close = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        std::string name = a, value;
        bool has_value = false;
        // The "=" form applies only to arguments starting with "--", so "-x=1" is looked up whole
        // and refused as unknown.
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        auto it = with_value.find(name);
        if (it == with_value.end())
            return fail("unknown flag: " + a);
        if (!has_value) {
            // A flag in last position without "=" has no value to take.
            if (i + 1 >= args.size())
                return fail("missing value for " + name);
            // The next argument is taken even if it looks like a flag, e.g. "--uid --quiet" sets
            // uid to "--quiet".
            value = args[++i];
        }
        if (!it->second(value))
            return fail("bad value for " + name + ": '" + value + "'");
    }
    // Checked after all flags so their order does not matter; with the defaults, 5 pinned of 45
    // relays pass.
    if (o.pinned > o.relays)
        return fail("--pinned cannot exceed --relays");
    r.options = o;
    return r;
}

} // namespace yvo::sim
