// The paths the file commands may touch: only those a dialog handed out in this run.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace yvo::shell {

// NUL or any other control character (also DEL): such a path is never accepted.
bool has_control_character(std::string_view path);

// Absolute, normalised, with symbolic links of the existing part resolved; empty for a relative path
// or one holding a control character.
std::string canonical_path(const std::string& path);

class FileScope {
public:
    void allow(const std::string& path);
    bool allows(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

struct FileResult {
    bool ok = false;
    std::string data;  // file contents for reads
    std::string error; // system error text
};

FileResult read_whole_file(const std::string& path);

struct WriteOptions {
    bool append = false;
    bool create = true;
    bool create_new = false;
};

// Replaces through a temporary file beside the target and a rename, so a failed write leaves the
// old file as it was. Appending writes in place (the old bytes are never rewritten).
FileResult write_whole_file(const std::string& path, const std::string& data, const WriteOptions& options);

} // namespace yvo::shell
