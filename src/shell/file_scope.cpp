#include "file_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace yvo::shell {

namespace fs = std::filesystem;

bool has_control_character(std::string_view path) {
    // A NUL would end the name the kernel sees before the part the check looked at.
    return std::any_of(path.begin(), path.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

std::string canonical_path(const std::string& path) {
    if (path.empty() || path.front() != '/' || has_control_character(path))
        return {};
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return {};
    return c.lexically_normal().string();
}

void FileScope::allow(const std::string& path) {
    auto c = canonical_path(path);
    if (c.empty())
        return;
    std::lock_guard lock(mutex_);
    paths_.insert(std::move(c));
}

bool FileScope::allows(const std::string& path) const {
    const auto c = canonical_path(path);
    if (c.empty())
        return false;
    std::lock_guard lock(mutex_);
    return paths_.count(c) != 0;
}

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

FileResult failure(int err) { return {false, {}, os_error(err)}; }

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

mode_t process_umask() {
    // Reading the mask through umask() would change it for other threads for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

} // namespace

FileResult read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(errno);
    FileResult r{true, {}, {}};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return failure(err);
        }
        if (n == 0)
            break;
        r.data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

FileResult write_whole_file(const std::string& path, const std::string& data, const WriteOptions& options) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return failure(EISDIR);
    if (exists && options.create_new)
        return failure(EEXIST);
    if (!exists && !options.create && !options.create_new)
        return failure(ENOENT);

    if (options.append) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return failure(errno);
        const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        return ok ? FileResult{true, {}, {}} : failure(err);
    }

    const fs::path target(path);
    const std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    std::string tmp = tmpl;
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return failure(errno);
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~process_umask());
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return failure(err);
    }
    // Make the rename itself durable.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {true, {}, {}};
}

} // namespace yvo::shell
