/*
 * Confines file commands to admitted paths, and reads or writes those files so that a symbolic
 * link or a swapped file found after the check makes the call fail. A path is first made
 * canonical: absolute, normalised, free of control characters and shorter than PATH_MAX. FileScope
 * keeps the admitted canonical forms under a mutex, and check_now records the device and inode the
 * path named at check time. read_whole_file and write_whole_file walk to the parent folder one
 * component at a time without following links, open the last name relative to that folder, and
 * refuse a file whose device and inode differ from the recorded ones. Writes either append in
 * place or replace the file through a randomly named temporary file and a rename; a process-wide
 * set keeps the temporaries of running writes out of the stale clean-up.
 */
#include "file_scope.hpp"

#include "random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace yvo::shell {

namespace fs = std::filesystem;

bool has_control_character(std::string_view path) {
    // A NUL would end the name the kernel sees before the part the check looked at.
    return std::any_of(path.begin(), path.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// The comparison is >= rather than > because PATH_MAX counts the final NUL, so a path of exactly
// PATH_MAX bytes is refused.
bool exceeds_path_max(std::string_view path) {
    return path.size() >= PATH_MAX;
}

// Returns empty for a path that is not absolute, is too long or holds a control character, and for
// any filesystem error. weakly_canonical resolves links only in the part that exists, so a file
// not yet created still gets a canonical name. A trailing slash survives normalisation and later
// yields an empty last name.
std::string canonical_path(const std::string& path) {
    if (path.empty() || path.front() != '/' || exceeds_path_max(path) || has_control_character(path))
        return {};
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return {};
    return c.lexically_normal().string();
}

// An empty path, or one that lstat cannot see, keeps existed false with a zero device and inode,
// which same_file treats as nothing to compare. lstat does not follow a final link, so a link is
// recorded as the link itself.
CheckedPath check_now(std::string canonical) {
    CheckedPath c{std::move(canonical)};
    struct stat st {};
    if (!c.path.empty() && ::lstat(c.path.c_str(), &st) == 0) {
        c.existed = true;
        c.device = st.st_dev;
        c.inode = st.st_ino;
    }
    return c;
}

// canonical_path already refuses over-long input, but resolving links can lengthen the result, so
// the canonical form is measured again. Adding the same path twice leaves one entry.
bool FileScope::allow(const std::string& path) {
    auto c = canonical_path(path);
    if (c.empty() || exceeds_path_max(c))
        return false;
    std::lock_guard lock(mutex_);
    paths_.insert(std::move(c));
    return true;
}

// The lookup is by exact canonical string, so '/a/./b' finds the entry allowed as '/a/b'. A path
// whose links now resolve elsewhere yields a different string and is refused.
std::optional<std::string> FileScope::admitted(const std::string& path) const {
    auto c = canonical_path(path);
    if (c.empty())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    if (paths_.count(c) == 0)
        return std::nullopt;
    return c;
}

// The identity is taken after the scope test, so it describes what the admitted name points at
// now, not what it pointed at when it was allowed.
std::optional<CheckedPath> FileScope::check(const std::string& path) const {
    auto c = admitted(path);
    if (!c)
        return std::nullopt;
    return check_now(std::move(*c));
}

namespace {

// Owns one descriptor and closes it on destruction or reset. A move hands ownership over and
// leaves -1 behind; copying is unavailable because a move constructor is declared.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            // Keeps errno so that a destructor running after a failed step does not replace the
            // error about to be reported.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

// The strerror text followed by the raw errno number in parentheses.
std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

FileResult failure(int err) {
    return {false, {}, os_error(err)};
}
FileResult not_a_regular_file() {
    return {false, {}, "not a regular file"};
}
FileResult replaced_meanwhile() {
    return {false, {}, "the file was replaced while it was being opened"};
}

// A path that did not exist at check time matches whatever is found now, so a file created in
// between is accepted.
bool same_file(const CheckedPath& checked, const struct stat& st) {
    return !checked.existed || (checked.device == st.st_dev && checked.inode == st.st_ino);
}

// Loops because write may store fewer bytes than asked. EINTR retries; any other error stops and
// leaves errno set for the caller. Empty data writes nothing and succeeds.
bool write_all(int fd, std::string_view data) {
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
    // 022 is used when the status file cannot be read or has no Umask line.
    return 022;
}

// The folder of a canonical path, opened one name at a time without following any symbolic link,
// and the last name: a link swapped in after the check fails the open instead of leading elsewhere.
struct Location {
    Fd folder;
    std::string folder_path;
    std::string name;
};

// Splits at the last slash: '/a/b/c' gives folder_path '/a/b' and name 'c', and '/c' gives '/' and
// 'c'. A path ending in a slash gives an empty name, which callers refuse with EISDIR. err carries
// errno from the first open that fails.
bool open_location(const std::string& path, Location& out, int& err) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos) {
        err = EINVAL;
        return false;
    }
    out.name = path.substr(slash + 1);
    out.folder_path = slash == 0 ? "/" : path.substr(0, slash);
    Fd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) {
        err = errno;
        return false;
    }
    // The folder part without its leading slash: 'a/b' for '/a/b/c', and empty for '/c', in which
    // case the root itself is the folder.
    std::string_view rest = std::string_view(path).substr(1, slash == 0 ? 0 : slash - 1);
    while (!rest.empty()) {
        const auto cut = rest.find('/');
        const std::string part(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        // Empty components come from doubled slashes.
        if (part.empty() || part == ".")
            continue;
        if (part == "..") { // a canonical path holds none
            err = EINVAL;
            return false;
        }
        // O_PATH handles are enough for walking. O_NOFOLLOW together with O_DIRECTORY makes the
        // walk fail where a component is a link, instead of following it.
        Fd next(::openat(here.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            err = errno;
            return false;
        }
        here = std::move(next);
    }
    // Readable where permitted, so the folder can be synced after a rename.
    Fd readable(::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Falls back to the O_PATH handle when read access is refused. openat relative to that handle
    // still works; only syncing the folder is lost.
    out.folder = readable ? std::move(readable) : std::move(here);
    return true;
}

// ".<name>.yvo-write-<8 random characters>", the name cut short so the whole stays within NAME_MAX.
constexpr char kTempAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandom = 8;

// Only the first 200 bytes of the name are kept. The dot, 200 bytes, the 11-byte suffix and 8
// random characters come to at most 220 bytes.
std::string temporary_prefix(const std::string& name) {
    return "." + name.substr(0, 200) + ".yvo-write-";
}

// Each character takes the random value modulo 36 and then divides the value by 36, so the 8
// characters are base-36 digits of one 64-bit value. For example, 37 gives 'bb' followed by six
// 'a'.
std::string temporary_name(const std::string& name) {
    std::uint64_t r = system_random_u64();
    std::string out = temporary_prefix(name);
    for (std::size_t i = 0; i < kTempRandom; ++i, r /= 36)
        out += kTempAlphabet[r % 36];
    return out;
}

// Matches only names of exactly the shape temporary_name builds for this target: the same prefix
// followed by exactly eight characters from the alphabet.
bool is_temporary_of(const std::string& entry, const std::string& name) {
    const std::string prefix = temporary_prefix(name);
    return entry.size() == prefix.size() + kTempRandom && entry.compare(0, prefix.size(), prefix) == 0 &&
           entry.find_first_not_of(kTempAlphabet, prefix.size()) == std::string::npos;
}

// Temporary files of replacing writes still running in this process, which no clean-up may take.
std::mutex in_flight_mutex;
// Holds the folder path plus '/' plus the temporary name, the same string that replace registers
// and that clean-up looks up.
std::set<std::string> in_flight;

// The guard's lifetime marks the write as running: the path is inserted on construction and erased
// on destruction.
class InFlight {
  public:
    explicit InFlight(std::string path) : path_(std::move(path)) {
        std::lock_guard lock(in_flight_mutex);
        in_flight.insert(path_);
    }
    ~InFlight() {
        std::lock_guard lock(in_flight_mutex);
        in_flight.erase(path_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    std::string path_;
};

// A write that was killed (or lost power) leaves its temporary file behind; the next write to the
// same target removes those of our naming that are ours and no longer being written.
void remove_stale_temporaries(const Location& at) {
    // A separate descriptor is needed because closedir closes the descriptor fdopendir took;
    // passing at.folder would close the folder the caller still uses. When the folder is only an
    // O_PATH handle, this open fails and clean-up is skipped.
    const int fd = ::openat(at.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are collected first and removed only after closedir, so the directory is not changed
    // while readdir walks it.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir))
        if (is_temporary_of(e->d_name, at.name))
            stale.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : stale) {
        // The lock is held across both the test and the unlink, so a write cannot register the
        // name in between.
        std::lock_guard lock(in_flight_mutex);
        if (in_flight.count(at.folder_path + "/" + name))
            continue;
        struct stat st {};
        // Only a regular file owned by the effective user is removed, and it is examined without
        // following a link.
        if (::fstatat(at.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(at.folder.get(), name.c_str(), 0);
    }
}

// Without a prior stat the file must be new (O_EXCL), so a file that appeared after the check
// fails the call with EEXIST. With a prior stat, the opened file must have the same device and
// inode. O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then refuses.
FileResult append_to(const Location& at, std::string_view data, const struct stat* before) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd(::openat(at.folder.get(), at.name.c_str(), before ? flags : flags | O_CREAT | O_EXCL, 0666));
    if (!fd)
        return failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failure(errno);
    if (!S_ISREG(st.st_mode))
        return not_a_regular_file();
    if (before && (before->st_dev != st.st_dev || before->st_ino != st.st_ino))
        return replaced_meanwhile();
    if (write_all(fd.get(), data) && ::fsync(fd.get()) == 0)
        return {true, {}, {}};
    const int err = errno;
    // A failed append leaves the file as it was: cut back to its old length, or gone if we made it.
    if (before) {
        // st was taken from the open descriptor before any byte was written, so st_size is the old
        // length to cut back to.
        if (::ftruncate(fd.get(), st.st_size) == 0)
            ::fsync(fd.get());
    } else {
        // The name is unlinked only while it still names the inode this call created, so a file
        // put in its place meanwhile stays.
        struct stat now {};
        if (::fstatat(at.folder.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlinkat(at.folder.get(), at.name.c_str(), 0);
    }
    return failure(err);
}

// Up to 16 random names are tried. EEXIST on every attempt gives EEXIST, and any other open error
// ends the call at once. Each emplace replaces the previous guard, which drops the previous
// attempt's name from the set.
FileResult replace(const Location& at, std::string_view data, const struct stat* before) {
    std::string tmp;
    std::optional<InFlight> writing;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = temporary_name(at.name);
        writing.emplace(at.folder_path + "/" + tmp); // before the file exists, so no clean-up takes it
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd = Fd(::openat(at.folder.get(), tmp.c_str(), flags, 0600));
        if (!fd && errno != EEXIST)
            return failure(errno);
    }
    if (!fd)
        return failure(EEXIST);
    // The temporary file starts as 0600 and receives its final mode before any data is written.
    // That mode is the old file's permission bits, or 0666 less the umask for a new file; an
    // example is 0644 under umask 022.
    const mode_t mode = before ? (before->st_mode & 07777) : (0666 & ~process_umask());
    bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
    // errno is captured right after the chain, so the cause of whichever step failed is kept.
    // close is checked on its own because a write error can first be reported there.
    int err = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Within one folder, renameat swaps the target in one step, so a reader sees either the whole
    // old file or the whole new one.
    if (ok && ::renameat(at.folder.get(), tmp.c_str(), at.folder.get(), at.name.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(at.folder.get(), tmp.c_str(), 0);
        return failure(err);
    }
    // Make the rename itself durable (a handle without read access cannot be synced; nothing lost).
    ::fsync(at.folder.get());
    return {true, {}, {}};
}

} // namespace

// Opens the last name relative to the folder that was walked, refuses a directory, any other
// non-regular file and a file other than the one recorded, then reads to end of file in 64 KiB
// pieces. st_size only sizes the reservation, so a file that changes length during the read is
// returned as it was read.
FileResult read_whole_file(const CheckedPath& path) {
    Location at;
    int err = 0;
    if (!open_location(path.path, at, err))
        return failure(err);
    if (at.name.empty())
        return failure(EISDIR);
    Fd fd(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failure(errno);
    if (S_ISDIR(st.st_mode))
        return failure(EISDIR);
    if (!S_ISREG(st.st_mode))
        return not_a_regular_file();
    if (!same_file(path, st))
        return replaced_meanwhile();
    FileResult r{true, {}, {}};
    r.data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        if (n == 0)
            break;
        r.data.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

FileResult write_whole_file(const CheckedPath& path, std::string_view data, const WriteOptions& options) {
    Location at;
    int err = 0;
    if (!open_location(path.path, at, err))
        return failure(err);
    if (at.name.empty())
        return failure(EISDIR);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW shows a link at the last name as the link itself, which is then refused
    // with ELOOP rather than written through.
    const bool exists = ::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return failure(errno);
    if (exists) {
        if (S_ISLNK(st.st_mode))
            return failure(ELOOP);
        if (S_ISDIR(st.st_mode))
            return failure(EISDIR);
        if (!S_ISREG(st.st_mode))
            return not_a_regular_file();
        if (!same_file(path, st))
            return replaced_meanwhile();
        // create_new wins over create: an existing file fails even when create is also set. A
        // missing file needs create or create_new.
        if (options.create_new)
            return failure(EEXIST);
    } else if (!options.create && !options.create_new) {
        return failure(ENOENT);
    }
    // Clean-up runs only after every check has passed, and it runs for both appending and
    // replacing writes.
    remove_stale_temporaries(at);
    const struct stat* before = exists ? &st : nullptr;
    return options.append ? append_to(at, data, before) : replace(at, data, before);
}

// Without a scope the identity is taken just now, so the only guard left is that the file does not
// change between this check and the open.
FileResult read_whole_file(const std::string& path) {
    auto c = canonical_path(path);
    return c.empty() ? failure(EINVAL) : read_whole_file(check_now(std::move(c)));
}

FileResult write_whole_file(const std::string& path, std::string_view data, const WriteOptions& options) {
    auto c = canonical_path(path);
    return c.empty() ? failure(EINVAL) : write_whole_file(check_now(std::move(c)), data, options);
}

} // namespace yvo::shell
