/*
 * Stores radio contacts in an SQLite table and converts them to and from JSON. The ContactLog
 * constructor opens or creates the table and its two indexes, and the destructor closes the
 * database. add and add_each insert through one prepared statement inside a single transaction and
 * roll back on any exception. page, find and count read through statements that are finalized when
 * their unique_ptr leaves scope. read_row's indices must follow kColumns' order, and insert's
 * bindings must follow kInsert's placeholders.
 */
#include "contact_log.hpp"

#include <stdexcept>

namespace yvo::sim {
namespace {

// Lets unique_ptr finalize a statement on every exit path, including the exceptions thrown below.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// -1 tells SQLite the SQL is NUL-terminated; a failure throws with the connection's error text.
Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    return Stmt(raw);
}

std::string col_text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    // A NULL column gives a null pointer, which becomes an empty string.
    return t ? reinterpret_cast<const char*>(t) : "";
}

constexpr const char* kColumns =
    "logId, timestamp, freqHz, txFreqHz, rxFreqHz, fromCallsign, fromGrid, toCallsign, toGrid, "
    "toComment, mode, relayName, relayAdmin";

Contact read_row(sqlite3_stmt* s) {
    Contact c;
    c.log_id = sqlite3_column_int64(s, 0);
    c.timestamp = sqlite3_column_int64(s, 1);
    c.freq_hz = sqlite3_column_int64(s, 2);
    c.tx_freq_hz = sqlite3_column_int64(s, 3);
    c.rx_freq_hz = sqlite3_column_int64(s, 4);
    c.from_callsign = col_text(s, 5);
    c.from_grid = col_text(s, 6);
    c.to_callsign = col_text(s, 7);
    c.to_grid = col_text(s, 8);
    c.to_comment = col_text(s, 9);
    c.mode = col_text(s, 10);
    c.relay_name = col_text(s, 11);
    c.relay_admin = col_text(s, 12);
    return c;
}

} // namespace

nlohmann::json contact_to_json(const Contact& c) {
    return {{"logId", c.log_id},
            {"timestamp", c.timestamp},
            {"freqHz", c.freq_hz},
            {"txFreqHz", c.tx_freq_hz},
            {"rxFreqHz", c.rx_freq_hz},
            {"fromCallsign", c.from_callsign},
            {"fromGrid", c.from_grid},
            {"toCallsign", c.to_callsign},
            {"toGrid", c.to_grid},
            {"toComment", c.to_comment},
            {"mode", c.mode},
            {"relayName", c.relay_name},
            {"relayAdmin", c.relay_admin}};
}

// Keys that are missing or of the wrong JSON type keep the value of a default-constructed Contact,
// so a partial object loads without error.
Contact contact_from_json(const nlohmann::json& j) {
    Contact c;
    auto num = [&](const char* k, int64_t& out) {
        if (j.contains(k) && j[k].is_number())
            out = j[k].get<int64_t>();
    };
    auto str = [&](const char* k, std::string& out) {
        if (j.contains(k) && j[k].is_string())
            out = j[k].get<std::string>();
    };
    num("logId", c.log_id);
    num("timestamp", c.timestamp);
    num("freqHz", c.freq_hz);
    num("txFreqHz", c.tx_freq_hz);
    num("rxFreqHz", c.rx_freq_hz);
    str("fromCallsign", c.from_callsign);
    str("fromGrid", c.from_grid);
    str("toCallsign", c.to_callsign);
    str("toGrid", c.to_grid);
    str("toComment", c.to_comment);
    str("mode", c.mode);
    str("relayName", c.relay_name);
    str("relayAdmin", c.relay_admin);
    return c;
}

ContactLog::ContactLog(const std::string& path) {
    // sqlite3_open can hand back a handle even when it fails, so the handle is closed before
    // throwing. A null handle means allocation failed.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open contact log " + path + ": " + msg);
    }
    // IF NOT EXISTS lets an existing log be reopened with its rows kept.
    exec("CREATE TABLE IF NOT EXISTS contacts ("
         " logId INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL,"
         " freqHz INTEGER, txFreqHz INTEGER, rxFreqHz INTEGER,"
         " fromCallsign TEXT NOT NULL, fromGrid TEXT, toCallsign TEXT NOT NULL, toGrid TEXT,"
         " toComment TEXT, mode TEXT, relayName TEXT, relayAdmin TEXT)");
    // Both indexes follow page's ORDER BY timestamp DESC, logId DESC; the second also serves the
    // fromCallsign filter.
    exec("CREATE INDEX IF NOT EXISTS contacts_time ON contacts(timestamp DESC, logId DESC)");
    exec("CREATE INDEX IF NOT EXISTS contacts_from_time ON contacts(fromCallsign, timestamp DESC, logId "
         "DESC)");
}

ContactLog::~ContactLog() {
    sqlite3_close(db_);
}

void ContactLog::exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The error text is copied into msg before sqlite3_free releases it.
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + msg);
    }
}

void ContactLog::clear() {
    exec("DELETE FROM contacts");
}

namespace {
constexpr const char* kInsert =
    "INSERT INTO contacts (logId, timestamp, freqHz, txFreqHz, rxFreqHz, fromCallsign,"
    " fromGrid, toCallsign, toGrid, toComment, mode, relayName, relayAdmin)"
    " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
}

void ContactLog::insert(sqlite3_stmt* st, const Contact& c) {
    // Reset lets the one prepared statement be reused for each row; the binds below replace the
    // previous row's values.
    sqlite3_reset(st);
    // A log_id of 0 or less binds NULL, so the INTEGER PRIMARY KEY takes a new id from SQLite.
    if (c.log_id > 0)
        sqlite3_bind_int64(st, 1, c.log_id);
    else
        sqlite3_bind_null(st, 1);
    sqlite3_bind_int64(st, 2, c.timestamp);
    sqlite3_bind_int64(st, 3, c.freq_hz);
    sqlite3_bind_int64(st, 4, c.tx_freq_hz);
    sqlite3_bind_int64(st, 5, c.rx_freq_hz);
    const std::string* texts[] = {&c.from_callsign, &c.from_grid, &c.to_callsign, &c.to_grid,
                                  &c.to_comment,    &c.mode,      &c.relay_name,  &c.relay_admin};
    // The eight texts fill placeholders 6 to 13 in kInsert's column order. SQLITE_TRANSIENT makes
    // SQLite copy each string.
    for (int i = 0; i < 8; ++i)
        sqlite3_bind_text(st, 6 + i, texts[i]->c_str(), static_cast<int>(texts[i]->size()), SQLITE_TRANSIENT);
    // A failed step, such as a duplicate logId, throws here, and the caller's transaction handling
    // undoes the whole batch.
    if (sqlite3_step(st) != SQLITE_DONE)
        throw std::runtime_error(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
}

// Returns one row id per contact, in input order: the given logId when positive, otherwise the id
// SQLite assigned. Either every row is committed or none is.
std::vector<int64_t> ContactLog::add(const std::vector<Contact>& contacts) {
    std::vector<int64_t> ids;
    ids.reserve(contacts.size());
    exec("BEGIN");
    try {
        Stmt st = prepare(db_, kInsert);
        for (const Contact& c : contacts) {
            insert(st.get(), c);
            ids.push_back(sqlite3_last_insert_rowid(db_));
        }
        exec("COMMIT");
    } catch (...) {
        // ROLLBACK before rethrowing removes the whole batch. The statement has already been
        // finalized, because st's scope ended with the try block.
        exec("ROLLBACK");
        throw;
    }
    return ids;
}

void ContactLog::add_each(const std::function<bool(Contact&)>& next) {
    exec("BEGIN");
    try {
        Stmt st = prepare(db_, kInsert);
        // Pulls contacts until next returns false. Each round starts from a fresh Contact, so
        // fields the callback leaves unset do not carry over from the previous row.
        for (Contact c; next(c); c = Contact{})
            insert(st.get(), c);
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

// Pages count from zero: page 2 with page_size 50 skips 100 rows and returns up to 50, newest
// first, with ties going to the higher logId. A negative page or a size of zero or less returns
// empty without a query, and an empty callsign means no filter.
std::vector<Contact> ContactLog::page(int64_t page, int64_t page_size,
                                      const std::string& from_callsign) const {
    std::vector<Contact> out;
    if (page < 0 || page_size <= 0)
        return out;
    std::string sql = std::string("SELECT ") + kColumns + " FROM contacts" +
                      (from_callsign.empty() ? "" : " WHERE fromCallsign = ?") +
                      " ORDER BY timestamp DESC, logId DESC LIMIT ? OFFSET ?";
    Stmt st = prepare(db_, sql.c_str());
    // Placeholder numbers shift by one when the callsign filter is present.
    int i = 1;
    if (!from_callsign.empty())
        sqlite3_bind_text(st.get(), i++, from_callsign.c_str(), static_cast<int>(from_callsign.size()),
                          SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), i++, page_size);
    sqlite3_bind_int64(st.get(), i++, page * page_size);
    while (sqlite3_step(st.get()) == SQLITE_ROW)
        out.push_back(read_row(st.get()));
    return out;
}

std::optional<Contact> ContactLog::find(int64_t log_id) const {
    // logId is the primary key, so at most one row comes back; nullopt when there is none.
    Stmt st = prepare(db_, (std::string("SELECT ") + kColumns + " FROM contacts WHERE logId = ?").c_str());
    sqlite3_bind_int64(st.get(), 1, log_id);
    if (sqlite3_step(st.get()) == SQLITE_ROW)
        return read_row(st.get());
    return std::nullopt;
}

int64_t ContactLog::count() const {
    Stmt st = prepare(db_, "SELECT COUNT(*) FROM contacts");
    // Returns 0 if the step yields no row.
    return sqlite3_step(st.get()) == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

} // namespace yvo::sim
