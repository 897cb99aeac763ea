#include "endpoints/restore.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace yvo::sim;

namespace {

const char* kSchema =
    "CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY,timestamp INTEGER,freqHz INTEGER,txFreqHz INTEGER,"
    "rxFreqHz INTEGER,fromCallsign TEXT,fromGrid TEXT,toCallsign TEXT,toGrid TEXT,toComment TEXT,"
    "mode TEXT,relayName TEXT,relayAdmin TEXT)";

// An SQLite database image made by SQLite itself from the given statements.
std::string database(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  sqlite3_close(db);
  return out;
}

std::string backup_db() {
  return database(std::string(kSchema) +
                  ";INSERT INTO qso_logs (timestamp,freqHz,fromCallsign,toCallsign,toComment,relayAdmin)"
                  " VALUES (1741339800,1455000,'BG1ABC','BA1XYZ','你好','AB  ');"
                  "INSERT INTO qso_logs (timestamp,toCallsign) VALUES (1741339900,'K2X');");
}

struct Entry {
  std::string name;
  std::string bytes;
  int method = Z_DEFLATED;
};

// A ZIP written by minizip's writer into a temporary file and read back.
std::string zip_of(const std::vector<Entry>& entries) {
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

std::string multipart(const std::string& boundary, const std::string& part_name, const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"" + part_name +
         "\"; filename=\"yvo-backup.zip\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--" + boundary +
         "--\r\n";
}

}  // namespace

TEST(RestoreMultipart, FindsTheFilePartWithBinaryContent) {
  static constexpr char kBody[] = "PK\x03\x04\r\n--not-the-boundary\0end";
  std::string bytes(kBody, sizeof kBody - 1);
  std::string error;
  auto part = multipart_file_part("multipart/form-data; boundary=----WebKitFormBoundaryAbc",
                                  multipart("----WebKitFormBoundaryAbc", "file", bytes), &error);
  ASSERT_TRUE(part.has_value()) << error;
  EXPECT_EQ(*part, bytes);

  auto quoted = multipart_file_part("Multipart/Form-Data; boundary=\"b 1\"", multipart("b 1", "file", "x"), &error);
  ASSERT_TRUE(quoted.has_value()) << error;
  EXPECT_EQ(*quoted, "x");
}

TEST(RestoreMultipart, RefusesOtherBodies) {
  std::string error;
  EXPECT_FALSE(multipart_file_part("application/zip", "PK", &error));
  EXPECT_EQ(error, "expected multipart/form-data with a boundary");
  EXPECT_FALSE(multipart_file_part("multipart/form-data; boundary=B", multipart("B", "upload", "x"), &error));
  EXPECT_EQ(error, "no multipart part named \"file\"");
  EXPECT_FALSE(multipart_file_part("multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; "
                                                                      "name=\"file\"\r\n\r\ntruncated", &error));
}

TEST(RestoreCheck, AcceptsABackupAndReadsItsRows) {
  BackupCheck c = check_backup_zip(zip_of({{kBackupEntryName, backup_db()}}));
  ASSERT_TRUE(c.ok) << c.reason;
  ASSERT_EQ(c.contacts.size(), 2u);
  EXPECT_EQ(c.contacts[0].log_id, 1);
  EXPECT_EQ(c.contacts[0].timestamp, 1741339800);
  EXPECT_EQ(c.contacts[0].freq_hz, 1455000);
  EXPECT_EQ(c.contacts[0].to_comment, "你好");
  EXPECT_EQ(c.contacts[0].relay_admin, "AB  ");
  EXPECT_EQ(c.contacts[1].log_id, 2);
  EXPECT_EQ(c.contacts[1].freq_hz, 0);  // NULL
  EXPECT_EQ(c.contacts[1].from_callsign, "");
}

TEST(RestoreCheck, RefusesMalformedUploadsWithAReason) {
  std::string db = backup_db();
  std::string damaged = db;
  damaged[100] ^= 0x5a;  // inside the schema page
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
      {"no table", zip_of({{kBackupEntryName, database("CREATE TABLE other (a INTEGER)")}}), "no qso_logs table"},
      {"missing column", zip_of({{kBackupEntryName, database("CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY)")}}),
       "qso_logs has no column timestamp"},
  };
  for (const Case& c : cases) {
    BackupCheck r = check_backup_zip(c.zip);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << c.label << ": " << r.reason;
  }
  BackupCheck broken = check_backup_zip(zip_of({{kBackupEntryName, damaged}}));
  EXPECT_FALSE(broken.ok);
}

TEST(RestoreCheck, RefusesAnEntryWhoseBytesWereAltered) {
  std::string zip = zip_of({{kBackupEntryName, backup_db()}});
  // Flip one byte of the compressed data (after the 30-byte local header and the name).
  zip[30 + std::strlen(kBackupEntryName) + 40] ^= 0x01;
  BackupCheck r = check_backup_zip(zip);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("damaged"), std::string::npos) << r.reason;
}

TEST(RestoreReplace, ReplacesTheWholeLogAndKeepsTheBackupIds) {
  ContactLog log;
  Contact old;
  old.timestamp = 100;
  old.to_callsign = "OLD";
  log.add({old, old, old});
  BackupCheck c = check_backup_zip(zip_of({{kBackupEntryName, backup_db()}}));
  ASSERT_TRUE(c.ok);
  replace_contact_log(log, c.contacts);
  EXPECT_EQ(log.count(), 2);
  ASSERT_TRUE(log.find(1).has_value());
  EXPECT_EQ(log.find(1)->to_callsign, "BA1XYZ");
  EXPECT_EQ(log.find(2)->to_callsign, "K2X");
  EXPECT_FALSE(log.find(3).has_value());
}

TEST(RestoreReplace, PutsTheOldLogBackWhenTheWriteFails) {
  ContactLog log;
  Contact old;
  old.timestamp = 100;
  old.to_callsign = "OLD";
  log.add({old, old});
  Contact dup;
  dup.log_id = 7;
  EXPECT_THROW(replace_contact_log(log, {dup, dup}), std::exception);  // the same logId twice
  EXPECT_EQ(log.count(), 2);
  EXPECT_EQ(log.page(0, 10, "")[0].to_callsign, "OLD");
}
