// The paths the file commands may touch: only those a dialog handed out in this run.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace yvo::shell {

// NUL or any other control character (also DEL): such a path is never accepted.
bool has_control_character(std::string_view path);

// Absolute, normalised, with symbolic links of the existing part resolved; empty for a relative path
// or one holding a control character.
std::string canonical_path(const std::string& path);

// An admitted path as it stood when it was checked: the file is later opened by this name without
// following any symbolic link, and must still be the file seen here.
struct CheckedPath {
    std::string path; // canonical
    bool existed = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// What a canonical path names at this moment.
CheckedPath check_now(std::string canonical);

// Longer than the system takes for one path (PATH_MAX bytes, its final NUL included): such a path
// is refused before anything else looks at it.
bool exceeds_path_max(std::string_view path);

class FileScope {
  public:
    // False when the path can never be used (relative, a control character, too long).
    bool allow(const std::string& path);
    // The canonical form of a path a dialog handed out; nullopt for any other path.
    std::optional<std::string> admitted(const std::string& path) const;
    // The same, with what the path names at this moment.
    std::optional<CheckedPath> check(const std::string& path) const;
    bool allows(const std::string& path) const { return check(path).has_value(); }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

struct FileResult {
    bool ok = false;
    std::string data;  // file contents for reads
    std::string error; // system error text
};

FileResult read_whole_file(const CheckedPath& path);

struct WriteOptions {
    bool append = false;
    bool create = true;
    bool create_new = false;
};

// Replaces through a temporary file beside the target and a rename, so a failed write leaves the
// old file as it was; temporary files of our naming that an earlier, killed write left beside the
// target are removed first. Appending writes in place (the old bytes are never rewritten); an
// append that fails cuts the file back to its old length (or removes it if it made it).
FileResult write_whole_file(const CheckedPath& path, std::string_view data, const WriteOptions& options);

// The same for a path taken as it is now (no scope).
FileResult read_whole_file(const std::string& path);
FileResult write_whole_file(const std::string& path, std::string_view data, const WriteOptions& options);

} // namespace yvo::shell
