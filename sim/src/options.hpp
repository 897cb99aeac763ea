#pragma once
// Command-line flags of the simulator.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yvo::sim {

struct Options {
    uint16_t port = 0;                            // station port ("/ws", "/events", HTTP); 0 = pick one
    uint16_t control_port = 0;                    // control interface port; 0 = pick one
    std::vector<std::string> callsigns{"BG5ZZZ"}; // first one is the station owner
    std::string uid = "10086";
    std::string wlan_ip = "192.168.1.88";
    uint64_t seed = 1;
    int contacts = 500;
    int years = 3;   // longest span the seeded contacts cover
    int64_t now = 0; // Unix seconds of the newest seeded contact; 0 = current time
    int relays = 45;
    int pinned = 5;
    double latitude = 30.2741; // Hangzhou
    double longitude = 120.1551;
    double audio_level_dbfs = -26; // peak level of the "/audio" tones
    std::string timeline = "none"; // "none", "random" or a JSON file of timed speaker events
    std::string db_path = ":memory:";
    bool exit_on_stdin_close = false;
    bool quiet = false;
};

struct ParseResult {
    std::optional<Options> options;
    std::string error; // set when options is empty and help is false
    bool help = false;
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage_text();

} // namespace yvo::sim
