#pragma once
// The station's contact log, kept in SQLite like the device keeps its own.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace yvo::sim {

struct Contact {
    int64_t log_id = 0; // assigned by the log when 0
    int64_t timestamp = 0;
    int64_t freq_hz = 0; // unit 100 Hz, as the station reports it
    int64_t tx_freq_hz = 0;
    int64_t rx_freq_hz = 0;
    std::string from_callsign, from_grid, to_callsign, to_grid, to_comment, mode, relay_name, relay_admin;
};

nlohmann::json contact_to_json(const Contact& c);
// Reads the fields a caller may give; missing ones keep their defaults.
Contact contact_from_json(const nlohmann::json& j);

class ContactLog {
  public:
    explicit ContactLog(const std::string& path = ":memory:");
    ~ContactLog();
    ContactLog(const ContactLog&) = delete;
    ContactLog& operator=(const ContactLog&) = delete;

    void clear();
    // Inserts in one transaction; returns the log ids given.
    std::vector<int64_t> add(const std::vector<Contact>& contacts);
    // Inserts, in one transaction, each contact `next` fills in until it answers false, so
    // a large log goes in without all of it being held at once.
    void add_each(const std::function<bool(Contact&)>& next);
    // Newest first (timestamp, then log id); page 0 is the newest page.
    std::vector<Contact> page(int64_t page, int64_t page_size, const std::string& from_callsign) const;
    std::optional<Contact> find(int64_t log_id) const;
    int64_t count() const;

    sqlite3* handle() const { return db_; }

  private:
    void exec(const char* sql) const;
    void insert(sqlite3_stmt* st, const Contact& c);
    sqlite3* db_ = nullptr;
};

} // namespace yvo::sim
