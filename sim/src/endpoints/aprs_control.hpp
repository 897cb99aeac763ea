#pragma once
// The APRS control-server stand-in: checks a send request the way the real control
// server and the station together would (APRS-IS login, packet form, addressee,
// signature with the station's device secret, replay) and answers one result.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yvo::sim {

// The published APRS-IS passcode of a callsign (cut at its hyphen, upper case, 10 characters).
int aprs_passcode(std::string_view callsign);

// First 16 hexadecimal digits, upper case, of HMAC-SHA1(secret, text).
std::string control_signature(std::string_view secret, std::string_view text);

class AprsControlServer {
  public:
    // `station_calls` are the callsigns the station answers to; `secret` is its device secret.
    AprsControlServer(std::vector<std::string> station_calls, std::string secret);

    void set_secret(std::string secret) { secret_ = std::move(secret); }
    bool has_secret() const { return !secret_.empty(); }

    // Checks one request frame and gives the result to answer with. Records what came in.
    nlohmann::json handle(std::string_view frame);

    // What was received, newest last, with the passcode masked.
    const nlohmann::json& received() const { return received_; }
    // Forgets the record and the (slot, counter) pairs seen.
    void clear();

  private:
    nlohmann::json check(const nlohmann::json& request);

    std::vector<std::string> station_calls_;
    std::string secret_;
    std::set<std::pair<int64_t, int64_t>> seen_;
    nlohmann::json received_ = nlohmann::json::array();
};

} // namespace yvo::sim
