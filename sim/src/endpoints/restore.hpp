#pragma once
// The station's backup restore: POST "/api/qso/restore" with a multipart part "file"
// holding a backup ZIP (one deflated entry "logBook_v1_active.db", an SQLite database
// with the table qso_logs). The checks are separate functions so tests can drive them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contact_log.hpp"
#include "router.hpp"
#include "station.hpp"

namespace yvo::sim {

inline constexpr const char* kBackupEntryName = "logBook_v1_active.db";
// The answer (409) to a restore that arrives while another one is under way.
inline constexpr const char* kRestoreBusy = "another restore is running";
// Far above any real log; keeps a hostile archive from inflating without bound.
inline constexpr uint64_t kMaxBackupDatabaseBytes = 512ull * 1024 * 1024;
// Largest restore upload; it is written to a file as it arrives, never held in memory.
inline constexpr uint64_t kMaxRestoreUploadBytes = 512ull * 1024 * 1024;
// How long the station stays unreachable after a restore, like the device rebooting.
inline constexpr int kRestoreRestartMs = 1500;
// No backup may hold more rows than the simulator seeds at most (--contacts).
inline constexpr int64_t kMaxRestoreRows = 2000000;
// Reading a backup stops once it takes longer than this.
inline constexpr std::chrono::milliseconds kRestoreDeadline{60000};
// SQLite's heap for the whole process: whatever a hostile backup makes it allocate fails
// here rather than taking the machine's memory (its sorts spill into temporary files).
inline constexpr int64_t kSqliteHeapLimitBytes = 4ll * 1024 * 1024 * 1024;

struct RestoreLimits {
    int64_t max_rows = kMaxRestoreRows;
    std::chrono::milliseconds deadline = kRestoreDeadline;
};

// The bytes of the part named "file" of a multipart/form-data body, or nullopt with
// the reason in *error.
std::optional<std::string> multipart_file_part(std::string_view content_type, std::string_view body,
                                               std::string* error);
// The same as a view into `body`.
std::optional<std::string_view> multipart_file_view(std::string_view content_type, std::string_view body,
                                                    std::string* error);

struct BackupCheck {
    bool ok = false;
    std::string reason;            // why the upload was refused
    std::vector<Contact> contacts; // the backup's rows in logId order, when ok
};

// Opens the ZIP and its database with the real libraries and reads the contacts. The
// database is inflated into a temporary file and read by SQLite from there, as the restore
// endpoint does with an upload. Only a real table qso_logs of at most `max_rows` rows is
// read, and the work stops at the deadline; each refusal carries its reason.
BackupCheck check_backup_zip(std::string_view zip_bytes, const RestoreLimits& limits = {});

// A new contact log holding exactly the contacts: in memory for ":memory:", else a
// closed database file beside `db_path`, named in `*built_path`, for
// Station::adopt_log_file (then the answer is null). Each build has a file of its own, so
// restores that overlap never write into one another. Throws when a contact cannot be
// stored, leaving no file behind; the log in use is untouched.
std::unique_ptr<ContactLog> build_contact_log(const std::string& db_path,
                                              const std::vector<Contact>& contacts,
                                              std::string* built_path = nullptr);

struct RestoreOptions {
    RestoreLimits limits;
    // Runs on the worker between the check and building the new log (tests hold a
    // restore there to see the other connections answered meanwhile).
    std::function<void()> before_build;
};
// register_restore with options other than the defaults.
void register_restore(Router& router, Station& station, RestoreOptions options);

} // namespace yvo::sim
