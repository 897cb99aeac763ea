/*
 * Builds restore test inputs in memory. database() and table_of() run SQL in an in-memory SQLite
 * database and return its serialized image, and program_backup_db() writes contacts with prepared
 * inserts. zip_of() wraps images into a ZIP through a temporary file, and multipart() puts a ZIP
 * into a form upload. Every database uses kSchema: qso_logs with logId as the integer primary key,
 * plus twelve columns.
 */
#pragma once
// Backup files for the restore tests, written by SQLite and minizip themselves.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contact_log.hpp"

namespace yvo::sim::testing {

inline const char* kSchema =
    "CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY,timestamp INTEGER,freqHz INTEGER,txFreqHz INTEGER,"
    "rxFreqHz INTEGER,fromCallsign TEXT,fromGrid TEXT,toCallsign TEXT,toGrid TEXT,toComment TEXT,"
    "mode TEXT,relayName TEXT,relayAdmin TEXT)";

// The image of an open database, which it then closes.
inline std::string image_and_close(sqlite3* db) {
    // sqlite3_serialize with no flags returns a copy owned by the caller and freed with
    // sqlite3_free; the handle is closed too, so callers must not use db afterwards.
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
    sqlite3_free(bytes);
    sqlite3_close(db);
    return out;
}

// An SQLite database image made by SQLite itself from the given statements.
inline std::string database(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // sqlite3_exec runs every semicolon-separated statement; a failure marks the test failed, but
    // the image is still returned.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    return image_and_close(db);
}

inline std::string backup_db() {
    // Two rows: one with a UTF-8 comment and a relayAdmin with trailing spaces, and one that
    // leaves most columns NULL.
    return database(std::string(kSchema) +
                    ";INSERT INTO qso_logs (timestamp,freqHz,fromCallsign,toCallsign,toComment,relayAdmin)"
                    " VALUES (1741339800,1455000,'BG1ABC','BA1XYZ','你好','AB  ');"
                    "INSERT INTO qso_logs (timestamp,toCallsign) VALUES (1741339900,'K2X');");
}

struct Entry {
    std::string name;
    std::string bytes;
    // A method of 0 stores the entry uncompressed, at level 0.
    int method = Z_DEFLATED;
};

// A ZIP written by minizip's writer into a temporary file and read back.
inline std::string zip_of(const std::vector<Entry>& entries) {
    // The name joins the run's random seed and the address of entries, keeping concurrent calls on
    // different vectors apart.
    auto path = std::filesystem::temp_directory_path() /
                ("restore_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(reinterpret_cast<uintptr_t>(&entries)) + ".zip");
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zf, nullptr);
    for (const Entry& e : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                        e.method ? 6 : 0, 0),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(zf, e.bytes.data(), static_cast<unsigned>(e.bytes.size())), ZIP_OK);
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path);
    return ss.str();
}

inline std::string multipart(const std::string& boundary, const std::string& part_name,
                             const std::string& bytes) {
    // A text part named note comes before the file part, so a reader must pick the part by
    // part_name rather than take the first; bytes go in raw, followed by CRLF and the closing
    // boundary.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + "--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"" + part_name +
           "\"; filename=\"yvo-backup.zip\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--" +
           boundary + "--\r\n";
}

inline std::string columns_as(const std::string& source) {
    // All thirteen columns from a source yielding i: row i gets logId i, timestamp 1741339800 + i
    // and toCallsign 'BA' || i, so i = 3 gives BA3, while the other columns are empty or zero.
    return "SELECT i AS logId, 1741339800 + i AS timestamp, 0 AS freqHz, 0 AS txFreqHz, 0 AS rxFreqHz,"
           " 'BG1ABC' AS fromCallsign, '' AS fromGrid, 'BA' || i AS toCallsign, '' AS toGrid, '' AS "
           "toComment,"
           " '' AS mode, '' AS relayName, '' AS relayAdmin FROM " +
           source;
}

// A backup table of n rows.
inline std::string table_of(int n) {
    // The recursive CTE always yields i = 1 first, so an n of 0 or less still gives one row.
    return database(std::string(kSchema) +
                    ";WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(n) + ") INSERT INTO qso_logs " + columns_as("n"));
}

// The backup database the program writes from its log: the schema, then one prepared INSERT
// of the twelve non-key columns per contact, each empty or zero value NULL.
inline std::string program_backup_db(const std::vector<Contact>& contacts) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    EXPECT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO qso_logs (timestamp,freqHz,txFreqHz,rxFreqHz,fromCallsign,fromGrid,"
        "toCallsign,toGrid,toComment,mode,relayName,relayAdmin) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        -1, &insert, nullptr);
    for (const Contact& c : contacts) {
        const int64_t numbers[] = {c.timestamp, c.freq_hz, c.tx_freq_hz, c.rx_freq_hz};
        // Parameters 1 to 4 take the numbers and 5 to 12 the texts, in the INSERT's column order.
        for (int i = 0; i < 4; ++i)
            numbers[i] ? sqlite3_bind_int64(insert, i + 1, numbers[i]) : sqlite3_bind_null(insert, i + 1);
        const std::string* texts[] = {&c.from_callsign, &c.from_grid, &c.to_callsign, &c.to_grid,
                                      &c.to_comment,    &c.mode,      &c.relay_name,  &c.relay_admin};
        for (int i = 0; i < 8; ++i)
            texts[i]->empty() ? sqlite3_bind_null(insert, i + 5)
                              : sqlite3_bind_text(insert, i + 5, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // Resetting lets the one prepared statement run again for the next contact; BEGIN and
        // COMMIT keep all rows in one transaction.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return image_and_close(db);
}

} // namespace yvo::sim::testing
