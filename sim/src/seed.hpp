#pragma once
// Repeatable generated content: the same flags give the same contacts, relays and
// speakers on every run.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "contact_log.hpp"
#include "options.hpp"

namespace yvo::sim {

struct GridPlace {
    const char* grid; // four-character locator
    const char* province;
    const char* city;
    const char* district;
};
const std::vector<GridPlace>& grid_places();
// The place of a locator (matched on its first four characters, any letter case).
const GridPlace* find_grid_place(std::string_view locator);

// Callsigns heard on air, some far more often than others.
std::vector<std::string> callsign_pool(uint64_t seed, size_t size);

// `count` contacts ending at `newest` (Unix s) spread over at most `years`, several
// per day, for the given own callsigns (the first gets most of them).
std::vector<Contact> generate_contacts(std::mt19937_64& rng, const std::vector<std::string>& own,
                                       const std::vector<std::string>& pool, int count, int64_t newest,
                                       int years, const std::vector<nlohmann::json>& relays);

std::vector<nlohmann::json> generate_relays(uint64_t seed, int count);
// Uids (as text) of the favourite relays, in the station's favourite order.
std::vector<std::string> pick_pinned(uint64_t seed, const std::vector<nlohmann::json>& relays, int count);

std::string uid_text(const nlohmann::json& uid);

} // namespace yvo::sim
