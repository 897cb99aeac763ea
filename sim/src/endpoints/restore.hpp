#pragma once
// The station's backup restore: POST "/api/qso/restore" with a multipart part "file"
// holding a backup ZIP (one deflated entry "logBook_v1_active.db", an SQLite database
// with the table qso_logs). The checks are separate functions so tests can drive them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contact_log.hpp"

namespace yvo::sim {

inline constexpr const char* kBackupEntryName = "logBook_v1_active.db";
// Far above any real log; keeps a hostile archive from inflating without bound.
inline constexpr uint64_t kMaxBackupDatabaseBytes = 512ull * 1024 * 1024;
// How long the station stays unreachable after a restore, like the device rebooting.
inline constexpr int kRestoreRestartMs = 1500;

// The bytes of the part named "file" of a multipart/form-data body, or nullopt with
// the reason in *error.
std::optional<std::string> multipart_file_part(std::string_view content_type, std::string_view body,
                                               std::string* error);

struct BackupCheck {
  bool ok = false;
  std::string reason;             // why the upload was refused
  std::vector<Contact> contacts;  // the backup's rows in logId order, when ok
};

// Opens the ZIP and its database with the real libraries and reads the contacts.
BackupCheck check_backup_zip(std::string_view zip_bytes);

// Replaces the whole log with the contacts; on a failed write the old log is put back.
void replace_contact_log(ContactLog& log, const std::vector<Contact>& contacts);

}  // namespace yvo::sim
