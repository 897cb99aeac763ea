/*
 * Tests the restore path for a contact log backup: taking the file part out of a multipart upload,
 * checking the uploaded ZIP and the SQLite database inside it, and building a new log that a
 * Station then takes in. The test helpers multipart, zip_of, backup_db, database, table_of and
 * columns_as build the inputs. check_backup_zip answers a BackupCheck with ok, a reason and the
 * rows it read; build_contact_log writes such rows into a new log, held in memory and handed over
 * through swap_log, or written to a file that adopt_log_file puts in the old log's place.
 */
#include "endpoints/restore.hpp"
#include "backup_files.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>

using namespace yvo::sim;
using namespace yvo::sim::testing;

TEST(RestoreMultipart, FindsTheFilePartWithBinaryContent) {
    // The bytes include a CRLF, a line that looks like a boundary but is not the real one, and an
    // embedded NUL, so the part must be cut only at the real boundary and kept byte for byte;
    // subtracting 1 from sizeof drops just the literal's closing NUL.
    static constexpr char kBody[] = "PK\x03\x04\r\n--not-the-boundary\0end";
    std::string bytes(kBody, sizeof kBody - 1);
    std::string error;
    auto part = multipart_file_part("multipart/form-data; boundary=----WebKitFormBoundaryAbc",
                                    multipart("----WebKitFormBoundaryAbc", "file", bytes), &error);
    ASSERT_TRUE(part.has_value()) << error;
    EXPECT_EQ(*part, bytes);

    // The media type matches regardless of case, and a quoted boundary may hold a space.
    auto quoted =
        multipart_file_part("Multipart/Form-Data; boundary=\"b 1\"", multipart("b 1", "file", "x"), &error);
    ASSERT_TRUE(quoted.has_value()) << error;
    EXPECT_EQ(*quoted, "x");
}

TEST(RestoreMultipart, RefusesOtherBodies) {
    std::string error;
    // A body that is not multipart/form-data with a boundary is refused, a part under another name
    // is not taken as the file, and a part whose closing boundary never comes is refused as well.
    EXPECT_FALSE(multipart_file_part("application/zip", "PK", &error));
    EXPECT_EQ(error, "expected multipart/form-data with a boundary");
    EXPECT_FALSE(
        multipart_file_part("multipart/form-data; boundary=B", multipart("B", "upload", "x"), &error));
    EXPECT_EQ(error, "no multipart part named \"file\"");
    EXPECT_FALSE(multipart_file_part("multipart/form-data; boundary=B",
                                     "--B\r\nContent-Disposition: form-data; "
                                     "name=\"file\"\r\n\r\ntruncated",
                                     &error));
}

TEST(RestoreCheck, AcceptsABackupAndReadsItsRows) {
    // The fixture holds two rows; the first keeps its text exactly, non-ASCII characters and
    // trailing spaces included, and the second has NULL frequency and sender, read as 0 and an
    // empty string.
    BackupCheck c = check_backup_zip(zip_of({{kBackupEntryName, backup_db()}}));
    ASSERT_TRUE(c.ok) << c.reason;
    ASSERT_EQ(c.contacts.size(), 2u);
    EXPECT_EQ(c.contacts[0].log_id, 1);
    EXPECT_EQ(c.contacts[0].timestamp, 1741339800);
    EXPECT_EQ(c.contacts[0].freq_hz, 1455000);
    EXPECT_EQ(c.contacts[0].to_comment, "你好");
    EXPECT_EQ(c.contacts[0].relay_admin, "AB  ");
    EXPECT_EQ(c.contacts[1].log_id, 2);
    EXPECT_EQ(c.contacts[1].freq_hz, 0); // NULL
    EXPECT_EQ(c.contacts[1].from_callsign, "");
}

TEST(RestoreCheck, RefusesMalformedUploadsWithAReason) {
    std::string db = backup_db();
    std::string damaged = db;
    damaged[100] ^= 0x5a; // inside the schema page
    damaged[db.size() - 8] ^= 0x5a;
    struct Case {
        std::string label, zip, reason_part;
    } cases[] = {
        {"not a zip", "hello, not a zip", "not a ZIP archive"},
        {"two entries", zip_of({{kBackupEntryName, db}, {"extra.txt", "x"}}), "exactly one entry, found 2"},
        {"no entries", zip_of({}), "ZIP"},
        {"wrong name", zip_of({{"backup.db", db}}), "must be named logBook_v1_active.db"},
        {"in a folder", zip_of({{std::string("logs/") + kBackupEntryName, db}}), "must be named"},
        {"stored", zip_of({{kBackupEntryName, db, 0}}), "deflate-compressed (method 0)"},
        {"not sqlite", zip_of({{kBackupEntryName, std::string(4096, 'x')}}), "not an SQLite database"},
        {"no table", zip_of({{kBackupEntryName, database("CREATE TABLE other (a INTEGER)")}}),
         "no qso_logs table"},
        {"missing column",
         zip_of({{kBackupEntryName, database("CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY)")}}),
         "qso_logs has no column timestamp"},
        {"an id twice",
         zip_of({{kBackupEntryName,
                  database(std::string(kSchema).replace(std::string(kSchema).find(" PRIMARY KEY"), 12, "") +
                           ";INSERT INTO qso_logs (logId,timestamp,toCallsign) VALUES "
                           "(4,1,'A'),(3,2,'B'),(3,3,'C')")}}),
         "qso_logs holds logId 3 more than once"},
    };
    // Each case must be refused with a reason containing its fragment, so the full wording may
    // carry more detail; the repeated-id case drops PRIMARY KEY from the schema so SQLite stores
    // logId 3 twice and only the check can catch it.
    for (const Case& c : cases) {
        BackupCheck r = check_backup_zip(c.zip);
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << c.label << ": " << r.reason;
    }
    // The damaged database only has to be refused; its reason is not checked.
    BackupCheck broken = check_backup_zip(zip_of({{kBackupEntryName, damaged}}));
    EXPECT_FALSE(broken.ok);
}

TEST(RestoreCheck, ColumnNamesMatchWithoutRegardToCase) {
    std::string schema = kSchema;
    // Uppercases three column names in the schema, each replace changing only the first
    // occurrence, and the insert below uses the same spellings, so the check must match columns
    // without regard to case.
    for (const char* name : {"logId", "toCallsign", "relayAdmin"}) {
        std::string upper = name;
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        schema.replace(schema.find(name), std::strlen(name), upper);
    }
    BackupCheck c = check_backup_zip(zip_of(
        {{kBackupEntryName, database(schema + ";INSERT INTO qso_logs (LOGID,timestamp,TOCALLSIGN,RELAYADMIN)"
                                              " VALUES (9,1741339800,'BA1XYZ','AB')")}}));
    ASSERT_TRUE(c.ok) << c.reason;
    ASSERT_EQ(c.contacts.size(), 1u);
    EXPECT_EQ(c.contacts[0].log_id, 9);
    EXPECT_EQ(c.contacts[0].to_callsign, "BA1XYZ");
    EXPECT_EQ(c.contacts[0].relay_admin, "AB");
}

TEST(RestoreCheck, RefusesAnEntryWhoseBytesWereAltered) {
    std::string zip = zip_of({{kBackupEntryName, backup_db()}});
    // Flip one byte of the compressed data (after the 30-byte local header and the name).
    zip[30 + std::strlen(kBackupEntryName) + 40] ^= 0x01;
    // The altered compressed bytes must be caught and the reason must call the entry damaged, not
    // just whatever the altered data inflates to.
    BackupCheck r = check_backup_zip(zip);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("damaged"), std::string::npos) << r.reason;
}

TEST(RestoreReplace, BuildsANewLogWithTheBackupIdsAndSwapsItIn) {
    // The station starts with 3 generated contacts; the log built from the two backup rows stays
    // apart from it until swap_log, which answers the log it replaced.
    boost::asio::io_context io;
    Options o;
    o.contacts = 3;
    Station st(io, o);
    BackupCheck c = check_backup_zip(zip_of({{kBackupEntryName, backup_db()}}));
    ASSERT_TRUE(c.ok);
    auto built = build_contact_log(":memory:", c.contacts);
    ASSERT_TRUE(built);
    EXPECT_EQ(st.log().count(), 3); // untouched until swapped in
    auto old = st.swap_log(std::move(built));
    EXPECT_EQ(old->count(), 3);
    EXPECT_EQ(st.log().count(), 2);
    ASSERT_TRUE(st.log().find(1).has_value());
    EXPECT_EQ(st.log().find(1)->to_callsign, "BA1XYZ");
    EXPECT_EQ(st.log().find(2)->to_callsign, "K2X");
    EXPECT_FALSE(st.log().find(3).has_value());
}

TEST(RestoreReplace, AFailedWriteLeavesNoNewLog) {
    Contact dup;
    dup.log_id = 7;
    // The duplicate logId makes the write throw, so no log comes back.
    EXPECT_THROW(build_contact_log(":memory:", {dup, dup}), std::exception); // the same logId twice
}

TEST(RestoreReplace, AFileLogIsWrittenBesideTheOldOneAndRenamedOverIt) {
    // The test's random seed gives the file a name of its own for this run, and removing it first
    // clears any file left behind before.
    auto path = std::filesystem::temp_directory_path() /
                ("restore_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".db");
    std::filesystem::remove(path);
    {
        boost::asio::io_context io;
        Options o;
        o.contacts = 5;
        o.db_path = path.string();
        Station st(io, o);
        Contact dup;
        dup.log_id = 7;
        // Files in the log's folder besides the log itself (and its journal).
        const auto leftovers = [&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
                const std::string name = e.path().filename().string();
                // rfind at position 0 tests for a prefix: names starting with the log's file name
                // and a dot, leaving out journal files.
                if (name.rfind(path.filename().string() + ".", 0) == 0 &&
                    name.find("-journal") == std::string::npos)
                    names.push_back(name);
            }
            return names;
        };
        std::string failed;
        // A failed build with a file path must leave no partial file beside the log.
        EXPECT_THROW(build_contact_log(o.db_path, {dup, dup}, &failed), std::exception);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        BackupCheck c = check_backup_zip(zip_of({{kBackupEntryName, backup_db()}}));
        ASSERT_TRUE(c.ok);
        // Two restores built side by side each keep a whole file of their own.
        std::string first, second;
        // With a file path, build_contact_log answers nullptr and puts the new file's name in the
        // out-parameter; two builds side by side get different names.
        EXPECT_EQ(build_contact_log(o.db_path, c.contacts, &first), nullptr);
        EXPECT_EQ(build_contact_log(o.db_path, {c.contacts.front()}, &second), nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(st.log().count(), 5);
        // Adopting the first file changes the count from 5 to 2, and the second from 2 to 1, after
        // which no built file is left beside the log.
        st.adopt_log_file(first);
        EXPECT_EQ(st.log().count(), 2);
        st.adopt_log_file(second);
        EXPECT_EQ(st.log().count(), 1);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // Reopening the path after the station is gone finds the last adopted file there, holding its
    // one row.
    ContactLog reopened(path.string());
    EXPECT_EQ(reopened.count(), 1);
    std::filesystem::remove(path);
}

TEST(RestoreLimits, OnlyARealTableOfBoundedSizeIsRead) {
    // Reading this view would never end, so the check must see that qso_logs is not a table before
    // reading any rows.
    const auto endless =
        "CREATE VIEW qso_logs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) " +
        columns_as("n");
    const auto bounded = "CREATE VIEW qso_logs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                         "FROM n WHERE i < 5) " +
                         columns_as("n");
    // Each case carries its own row cap and deadline; empty braces take the default limits.
    struct Case {
        std::string label, db;
        RestoreLimits limits;
        std::string reason;
    } cases[] = {
        {"a view", database(bounded), {}, "qso_logs is a view, not a table"},
        {"an endless view", database(endless), {}, "qso_logs is a view, not a table"},
        {"a virtual table",
         database("CREATE VIRTUAL TABLE qso_logs USING fts5(logId, timestamp, freqHz, txFreqHz, rxFreqHz, "
                  "fromCallsign,"
                  " fromGrid, toCallsign, toGrid, toComment, mode, relayName, relayAdmin)"),
         {},
         "qso_logs is a virtual table, not a table"},
        {"rows past the cap",
         table_of(6),
         {5, kRestoreDeadline},
         "qso_logs holds 6 rows, more than the 5 a station keeps"},
        // A deadline already passed ends the first statement that runs long enough to be checked.
        {"the deadline",
         table_of(10000),
         {kMaxRestoreRows, std::chrono::milliseconds(0)},
         "backup check took longer than 0 s"},
    };
    // Every refusal must come within five seconds of the case's deadline, so neither the endless
    // view nor the large table can hold the check up.
    for (const Case& c : cases) {
        auto started = std::chrono::steady_clock::now();
        BackupCheck r = check_backup_zip(zip_of({{kBackupEntryName, c.db}}), c.limits);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.reason, c.reason) << c.label;
        EXPECT_LT(took, c.limits.deadline + std::chrono::seconds(5)) << c.label;
    }
    // Exactly as many rows as the cap is allowed, and the fifth row's callsign is BA5.
    BackupCheck at_cap = check_backup_zip(zip_of({{kBackupEntryName, table_of(5)}}), {5, kRestoreDeadline});
    ASSERT_TRUE(at_cap.ok) << at_cap.reason;
    EXPECT_EQ(at_cap.contacts.size(), 5u);
    EXPECT_EQ(at_cap.contacts[4].to_callsign, "BA5");
}
