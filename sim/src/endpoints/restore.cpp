// POST "/api/qso/restore": checks an uploaded backup ZIP with minizip and SQLite,
// replaces the contact log with its rows, answers, then plays a station restart
// (every connection cut, the listener closed for a moment). Checking and building the
// new log run on a worker thread, so every other connection is answered meanwhile. The
// upload and its database are read from files a piece at a time, never held whole.
#include "endpoints/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include "endpoints/endpoints.hpp"

namespace yvo::sim {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// The value of parameter `key` in a header value such as `form-data; name="file"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        std::string_view item = trim(value.substr(start, end - start));
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == key)
            return unquote(item.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

constexpr uint64_t kNotFound = std::numeric_limits<uint64_t>::max();

// Random access to bytes held in memory or in a file, read a piece at a time.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies up to `n` bytes from `offset` into `out`; answers how many it copied.
    virtual size_t read(uint64_t offset, void* out, size_t n) const = 0;

    std::string bytes(uint64_t offset, uint64_t n) const {
        std::string out(static_cast<size_t>(std::min(n, offset < size() ? size() - offset : 0)), '\0');
        out.resize(read(offset, out.data(), out.size()));
        return out;
    }
    // Where `needle` first starts at or after `from`, or kNotFound.
    virtual uint64_t find(std::string_view needle, uint64_t from) const {
        constexpr uint64_t kPiece = 1 << 20;
        for (uint64_t at = from; at + needle.size() <= size();) {
            const std::string window = bytes(at, kPiece + needle.size() - 1);
            if (auto hit = window.find(needle); hit != std::string::npos)
                return at + hit;
            if (window.size() < needle.size())
                break;
            at += window.size() - needle.size() + 1; // a match may start in the overlap
        }
        return kNotFound;
    }
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    size_t read(uint64_t offset, void* out, size_t n) const override {
        if (offset >= bytes_.size())
            return 0;
        n = std::min<size_t>(n, bytes_.size() - static_cast<size_t>(offset));
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }
    uint64_t find(std::string_view needle, uint64_t from) const override {
        auto hit =
            from > bytes_.size() ? std::string_view::npos : bytes_.find(needle, static_cast<size_t>(from));
        return hit == std::string_view::npos ? kNotFound : hit;
    }

  private:
    std::string_view bytes_;
};

// `size` bytes of an open file from `offset` on.
class FileSource final : public ByteSource {
  public:
    FileSource(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
    uint64_t size() const override { return size_; }
    size_t read(uint64_t offset, void* out, size_t n) const override {
        size_t done = 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, offset < size_ ? size_ - offset : 0));
        while (done < n) {
            ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, n - done,
                                  static_cast<off_t>(offset_ + offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

  private:
    int fd_;
    uint64_t offset_, size_;
};

// minizip reads the archive from a ByteSource through these callbacks.
struct ZipReader {
    const ByteSource* source;
    uint64_t pos = 0;
};

voidpf zip_open(voidpf opaque, const void*, int) {
    static_cast<ZipReader*>(opaque)->pos = 0;
    return opaque;
}
uLong zip_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* r = static_cast<ZipReader*>(stream);
    const size_t n = r->source->read(r->pos, buf, size);
    r->pos += n;
    return static_cast<uLong>(n);
}
uLong zip_write(voidpf, voidpf, const void*, uLong) {
    return 0;
}
ZPOS64_T zip_tell(voidpf, voidpf stream) {
    return static_cast<ZipReader*>(stream)->pos;
}
long zip_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* r = static_cast<ZipReader*>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                    : origin == ZLIB_FILEFUNC_SEEK_CUR ? r->pos
                                                       : r->source->size();
    uint64_t target = base + offset;
    if (target > r->source->size())
        return -1;
    r->pos = target;
    return 0;
}
int zip_close(voidpf, voidpf) {
    return 0;
}
int zip_error(voidpf, voidpf) {
    return 0;
}

// A file of a restore's own in `dir`, removed with it.
class TempFile {
  public:
    explicit TempFile(const std::filesystem::path& dir) {
        std::string pattern = (dir / "yvo-sim-backup-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0)
            throw std::runtime_error("cannot store the backup database: " +
                                     std::string(std::strerror(errno)));
        path_ = pattern;
    }
    ~TempFile() {
        ::close(fd_);
        std::error_code ignore;
        std::filesystem::remove(path_, ignore);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void write(const char* bytes, size_t n) {
        while (n > 0) {
            ssize_t put = ::write(fd_, bytes, n);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                throw std::runtime_error("cannot store the backup database: " +
                                         std::string(std::strerror(errno)));
            bytes += put;
            n -= static_cast<size_t>(put);
        }
    }

  private:
    int fd_ = -1;
    std::string path_;
};

struct UnzCloser {
    void operator()(unzFile f) const { unzClose(f); }
};
using UnzHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzCloser>;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

BackupCheck refuse(std::string reason) {
    BackupCheck c;
    c.reason = std::move(reason);
    return c;
}

// Inflates the one entry into a file of its own in `dir`, or answers the reason the archive
// is not a backup. `head` gets the entry's first bytes.
std::unique_ptr<TempFile> inflate_backup_entry(const ByteSource& zip_bytes, const std::filesystem::path& dir,
                                               std::string* head, std::string* reason) {
    ZipReader reader{&zip_bytes};
    zlib_filefunc64_def io{zip_open, zip_read, zip_write, zip_tell, zip_seek, zip_close, zip_error, &reader};
    UnzHandle zip(unzOpen2_64("backup.zip", &io));
    if (!zip)
        return *reason = "upload is not a ZIP archive", nullptr;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK)
        return *reason = "ZIP directory unreadable", nullptr;
    if (global.number_entry != 1)
        return *reason = "ZIP must hold exactly one entry, found " + std::to_string(global.number_entry),
               nullptr;
    if (unzGoToFirstFile(zip.get()) != UNZ_OK)
        return *reason = "ZIP entry unreadable", nullptr;
    unz_file_info64 info{};
    char name[512] = {};
    if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
        return *reason = "ZIP entry unreadable", nullptr;
    if (std::string_view(name) != kBackupEntryName)
        return *reason =
                   std::string("ZIP entry must be named ") + kBackupEntryName + ", found \"" + name + "\"",
               nullptr;
    if (info.compression_method != Z_DEFLATED)
        return *reason = "ZIP entry must be deflate-compressed (method " +
                         std::to_string(info.compression_method) + ")",
               nullptr;
    if (info.uncompressed_size > kMaxBackupDatabaseBytes)
        return *reason = "backup database too large", nullptr;
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK)
        return *reason = "ZIP entry cannot be opened", nullptr;
    auto out = std::make_unique<TempFile>(dir);
    uint64_t inflated = 0;
    char buf[65536];
    for (;;) {
        int n = unzReadCurrentFile(zip.get(), buf, sizeof buf);
        if (n < 0) {
            unzCloseCurrentFile(zip.get());
            return *reason = "ZIP entry damaged (inflate error " + std::to_string(n) + ")", nullptr;
        }
        if (n == 0)
            break;
        // The declared size may lie: the bound holds for what actually comes out.
        inflated += static_cast<uint64_t>(n);
        if (inflated > kMaxBackupDatabaseBytes) {
            unzCloseCurrentFile(zip.get());
            return *reason = "backup database too large", nullptr;
        }
        if (head->size() < 100)
            head->append(buf, std::min<size_t>(static_cast<size_t>(n), 100 - head->size()));
        out->write(buf, static_cast<size_t>(n));
    }
    if (unzCloseCurrentFile(zip.get()) == UNZ_CRCERROR)
        return *reason = "ZIP entry damaged (CRC mismatch)", nullptr;
    if (inflated != info.uncompressed_size)
        return *reason = "ZIP entry damaged (size mismatch)", nullptr;
    return out;
}

constexpr const char* kBackupColumns[] = {"logId",        "timestamp", "freqHz",     "txFreqHz", "rxFreqHz",
                                          "fromCallsign", "fromGrid",  "toCallsign", "toGrid",   "toComment",
                                          "mode",         "relayName", "relayAdmin"};

std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
             : "";
}

} // namespace

namespace {

// A part's name is read from the first bytes of its header block, however long that is.
constexpr uint64_t kMaxPartHeaderBytes = 64 * 1024;

// Where the part named "file" lies in a multipart/form-data body: its offset and length.
std::optional<std::pair<uint64_t, uint64_t>>
multipart_file_range(std::string_view content_type, const ByteSource& body, std::string* error) {
    std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
    auto boundary = header_param(content_type, "boundary");
    if (type != "multipart/form-data" || !boundary || boundary->empty()) {
        *error = "expected multipart/form-data with a boundary";
        return std::nullopt;
    }
    const std::string delimiter = "--" + *boundary;
    uint64_t pos = body.find(delimiter, 0);
    while (pos != kNotFound) {
        pos += delimiter.size();
        const std::string after = body.bytes(pos, 2);
        if (after == "--")
            break; // closing delimiter
        if (after == "\r\n")
            pos += 2;
        const uint64_t headers_end = body.find("\r\n\r\n", pos);
        if (headers_end == kNotFound)
            break;
        const std::string headers = body.bytes(pos, std::min(headers_end - pos, kMaxPartHeaderBytes));
        const uint64_t content_start = headers_end + 4;
        const uint64_t next = body.find("\r\n" + delimiter, content_start);
        if (next == kNotFound)
            break;
        std::optional<std::string> name;
        size_t line_start = 0;
        while (line_start <= headers.size()) {
            size_t line_end = headers.find("\r\n", line_start);
            if (line_end == std::string::npos)
                line_end = headers.size();
            std::string_view line = std::string_view(headers).substr(line_start, line_end - line_start);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                lower(trim(line.substr(0, colon))) == "content-disposition")
                name = header_param(line.substr(colon + 1), "name");
            line_start = line_end + 2;
        }
        if (name == "file")
            return std::make_pair(content_start, next - content_start);
        pos = next + 2;
    }
    *error = "no multipart part named \"file\"";
    return std::nullopt;
}

} // namespace

std::optional<std::string> multipart_file_part(std::string_view content_type, std::string_view body,
                                               std::string* error) {
    auto part = multipart_file_view(content_type, body, error);
    if (!part)
        return std::nullopt;
    return std::string(*part);
}

std::optional<std::string_view> multipart_file_view(std::string_view content_type, std::string_view body,
                                                    std::string* error) {
    auto range = multipart_file_range(content_type, MemorySource(body), error);
    if (!range)
        return std::nullopt;
    return body.substr(static_cast<size_t>(range->first), static_cast<size_t>(range->second));
}

namespace {

// Ends any statement of the checking connection once the deadline has passed.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool hit = false;
};

int past_deadline(void* arg) {
    auto* d = static_cast<Deadline*>(arg);
    if (std::chrono::steady_clock::now() >= d->at)
        d->hit = true;
    return d->hit ? 1 : 0;
}

std::string starts_lower(std::string_view text, size_t n) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return lower(text.substr(i, n));
}

// SQLite's URI form of a file name, for the query parameters a plain name cannot carry.
std::string file_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Files of a restore go beside the log, or to the temporary folder for a log in memory.
std::filesystem::path restore_dir(const std::string& db_path) {
    if (db_path.empty() || db_path == ":memory:")
        return std::filesystem::temp_directory_path();
    auto parent = std::filesystem::path(db_path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// A backup database that passed the checks, in a file of its own (removed with it) opened
// read-only, its rows read from there one at a time in logId order.
class CheckedBackup {
  public:
    CheckedBackup(std::unique_ptr<TempFile> file, DbHandle db, StmtHandle rows)
        : file_(std::move(file)), db_(std::move(db)), rows_(std::move(rows)) {}

    // Fills in the next row; false after the last. Throws when the file cannot be read.
    bool next(Contact& c) {
        const int rc = sqlite3_step(rows_.get());
        if (rc == SQLITE_DONE)
            return false;
        if (rc != SQLITE_ROW)
            throw std::runtime_error(std::string("qso_logs unreadable: ") + sqlite3_errmsg(db_.get()));
        sqlite3_stmt* st = rows_.get();
        c.log_id = sqlite3_column_int64(st, 0);
        c.timestamp = sqlite3_column_int64(st, 1);
        c.freq_hz = sqlite3_column_int64(st, 2);
        c.tx_freq_hz = sqlite3_column_int64(st, 3);
        c.rx_freq_hz = sqlite3_column_int64(st, 4);
        std::string* texts[] = {&c.from_callsign, &c.from_grid, &c.to_callsign, &c.to_grid,
                                &c.to_comment,    &c.mode,      &c.relay_name,  &c.relay_admin};
        for (int i = 0; i < 8; ++i)
            *texts[i] = column_text(st, 5 + i);
        return true;
    }

  private:
    std::unique_ptr<TempFile> file_;
    DbHandle db_;     // after the file, so it is closed before the file goes
    StmtHandle rows_; // after the connection, so it is finalized first
};

struct OpenedBackup {
    std::unique_ptr<CheckedBackup> backup; // when the checks passed
    std::string reason;                    // why not
};

OpenedBackup refused(std::string reason) {
    return {nullptr, std::move(reason)};
}

// Inflates the ZIP's database into a file in `dir` and checks it with SQLite reading from
// there: only a real table qso_logs of at most `max_rows` rows, each logId once, within the
// deadline.
OpenedBackup open_backup(const ByteSource& zip, const std::filesystem::path& dir,
                         const RestoreLimits& limits) {
    std::string reason, head;
    auto file = inflate_backup_entry(zip, dir, &head, &reason);
    if (!file)
        return refused(reason);
    if (head.size() < 100 || head.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
        return refused("backup entry is not an SQLite database");

    // Immutable: no lock, journal or WAL file is ever looked for or made beside it.
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2((file_uri(file->path()) + "?immutable=1").c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return refused("backup database cannot be opened");
    }
    DbHandle db(raw);
    // An uploaded database is untrusted: its schema may not call functions with side
    // effects, and what a sort needs past SQLite's cache goes to temporary files, so memory
    // stays small whatever the database holds.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_exec(db.get(), "PRAGMA temp_store = FILE", nullptr, nullptr, nullptr);
    Deadline deadline{std::chrono::steady_clock::now() + limits.deadline};
    sqlite3_progress_handler(db.get(), 1000, past_deadline, &deadline);
    auto failed = [&](const std::string& what) {
        if (deadline.hit)
            return refused("backup check took longer than " + std::to_string(limits.deadline.count() / 1000) +
                           " s");
        return refused(what + ": " + sqlite3_errmsg(db.get()));
    };

    auto prepare = [&](const std::string& sql) -> StmtHandle {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr);
        return StmtHandle(st);
    };

    StmtHandle integrity = prepare("PRAGMA integrity_check");
    if (!integrity)
        return failed("backup database unreadable");
    if (sqlite3_step(integrity.get()) != SQLITE_ROW)
        return failed("backup database unreadable");
    std::string verdict = column_text(integrity.get(), 0);
    if (verdict != "ok")
        return refused("backup database damaged: " + verdict);
    integrity.reset();

    // Only stored rows are read: a view (or a virtual table) could compute rows without end.
    StmtHandle kind = prepare("SELECT type, sql FROM sqlite_master WHERE name = 'qso_logs' COLLATE NOCASE");
    if (!kind)
        return failed("backup database unreadable");
    if (sqlite3_step(kind.get()) != SQLITE_ROW)
        return refused("backup database has no qso_logs table");
    std::string type = column_text(kind.get(), 0);
    if (type != "table")
        return refused("qso_logs is a " + type + ", not a table");
    if (starts_lower(column_text(kind.get(), 1), 14) == "create virtual")
        return refused("qso_logs is a virtual table, not a table");
    kind.reset();

    StmtHandle columns = prepare("SELECT name FROM pragma_table_info('qso_logs')");
    if (!columns)
        return failed("backup database unreadable");
    std::vector<std::string> present;
    while (sqlite3_step(columns.get()) == SQLITE_ROW)
        present.push_back(column_text(columns.get(), 0));
    if (present.empty())
        return refused("backup database has no qso_logs table");
    // SQL names are case-insensitive: a column LOGID is the column logId.
    for (std::string& name : present)
        name = lower(name);
    for (const char* c : kBackupColumns)
        if (std::find(present.begin(), present.end(), lower(c)) == present.end())
            return refused(std::string("qso_logs has no column ") + c);
    columns.reset();

    StmtHandle count = prepare("SELECT count(*) FROM qso_logs");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW)
        return failed("qso_logs unreadable");
    const int64_t rows_held = sqlite3_column_int64(count.get(), 0);
    if (rows_held > limits.max_rows)
        return refused("qso_logs holds " + std::to_string(rows_held) + " rows, more than the " +
                       std::to_string(limits.max_rows) + " a station keeps");
    count.reset();

    // A table without a primary key may repeat an id; the station keeps each id once.
    StmtHandle ids = prepare("SELECT logId FROM qso_logs ORDER BY logId");
    if (!ids)
        return failed("qso_logs unreadable");
    int rc;
    for (int64_t previous = 0; (rc = sqlite3_step(ids.get())) == SQLITE_ROW;) {
        const int64_t id = sqlite3_column_int64(ids.get(), 0);
        if (id != 0 && id == previous)
            return refused("qso_logs holds logId " + std::to_string(id) + " more than once");
        previous = id;
    }
    if (rc != SQLITE_DONE)
        return failed("qso_logs unreadable");
    ids.reset();

    std::string select = "SELECT ";
    for (size_t i = 0; i < std::size(kBackupColumns); ++i)
        select += (i ? "," : "") + std::string(kBackupColumns[i]);
    select += " FROM qso_logs ORDER BY logId";
    StmtHandle rows = prepare(select);
    if (!rows)
        return failed("qso_logs unreadable");
    // The checks are done: reading the rows that passed them is bounded by them.
    sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
    return {std::make_unique<CheckedBackup>(std::move(file), std::move(db), std::move(rows)), {}};
}

// A new log filled from `next` (see build_contact_log).
std::unique_ptr<ContactLog> build_log(const std::string& db_path, const std::function<bool(Contact&)>& next,
                                      std::string* built_path) {
    if (db_path.empty() || db_path == ":memory:") {
        auto log = std::make_unique<ContactLog>(":memory:");
        log->add_each(next);
        return log;
    }
    // Written beside the log in use and renamed over it only once complete.
    static std::atomic<unsigned> builds{0};
    const std::string built = db_path + ".restore-" + std::to_string(++builds);
    std::filesystem::remove(built);
    try {
        ContactLog log(built);
        log.add_each(next);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(built, ec);
        throw;
    }
    if (built_path)
        *built_path = built;
    return nullptr;
}

} // namespace

BackupCheck check_backup_zip(std::string_view zip_bytes, const RestoreLimits& limits) {
    OpenedBackup opened =
        open_backup(MemorySource(zip_bytes), std::filesystem::temp_directory_path(), limits);
    BackupCheck check;
    if (!opened.backup)
        return refuse(opened.reason);
    try {
        for (Contact c; opened.backup->next(c); c = Contact{})
            check.contacts.push_back(std::move(c));
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    check.ok = true;
    return check;
}

std::unique_ptr<ContactLog> build_contact_log(const std::string& db_path,
                                              const std::vector<Contact>& contacts, std::string* built_path) {
    size_t at = 0;
    return build_log(
        db_path,
        [&](Contact& c) {
            if (at == contacts.size())
                return false;
            c = contacts[at++];
            return true;
        },
        built_path);
}

void register_restore(Router& router, Station& station) {
    register_restore(router, station, RestoreOptions{});
}

void register_restore(Router& router, Station& station, RestoreOptions options) {
    static std::once_flag heap_limit;
    std::call_once(heap_limit, [] { sqlite3_hard_heap_limit64(kSqliteHeapLimitBytes); });
    auto shared = std::make_shared<const RestoreOptions>(std::move(options));
    // One restore at a time, from the start of its upload to its answer: a second one could
    // otherwise finish first and be overwritten by the older upload, or be put in place
    // after a later one. Touched on the I/O thread only.
    auto active = std::make_shared<int>(0);
    struct Slot {
        std::shared_ptr<int> active;
        ~Slot() {
            if (active)
                --*active;
        }
    };
    auto accept = [&station, active](const HttpRequest& head) {
        UploadStart start;
        if (*active > 0) {
            station.note("restore refused: another restore is running");
            start.refusal =
                json_response(head, http::status::conflict, {{"success", false}, {"error", kRestoreBusy}});
            return start;
        }
        ++*active;
        auto slot = std::make_shared<Slot>();
        slot->active = active;
        start.hold = std::move(slot);
        return start;
    };
    router.upload(
        http::verb::post, "/api/qso/restore", kMaxRestoreUploadBytes, accept,
        [&station, shared](const HttpRequest& req, std::shared_ptr<UploadFile> body,
                           std::shared_ptr<void> hold, Reply reply) {
            // What the answer needs of the request, so the worker never touches it.
            HttpRequest head;
            head.version(req.version());
            head.keep_alive(req.keep_alive());
            const std::string db_path = station.options().db_path;
            const std::string content_type(req[http::field::content_type]);
            boost::asio::post(station.workers(), [&station, shared, body = std::move(body),
                                                  hold = std::move(hold), content_type, head, db_path,
                                                  reply]() mutable {
                struct Outcome {
                    http::status status = http::status::ok;
                    std::string error;
                    std::unique_ptr<ContactLog> log;
                    std::string built_file; // set when the new log was written to a file
                    size_t restored = 0;
                };
                auto out = std::make_shared<Outcome>();
                try {
                    OpenedBackup opened;
                    std::string error;
                    {
                        // The upload is read where it was written, a piece at a time.
                        int fd = ::open(body->path().c_str(), O_RDONLY | O_CLOEXEC);
                        struct stat st {};
                        if (fd < 0 || ::fstat(fd, &st) != 0) {
                            if (fd >= 0)
                                ::close(fd);
                            throw std::runtime_error("cannot read the upload");
                        }
                        std::unique_ptr<int, void (*)(int*)> closing(&fd, [](int* f) { ::close(*f); });
                        FileSource upload(fd, 0, static_cast<uint64_t>(st.st_size));
                        if (auto part = multipart_file_range(content_type, upload, &error))
                            opened = open_backup(FileSource(fd, part->first, part->second),
                                                 restore_dir(db_path), shared->limits);
                    }
                    body.reset();
                    if (!error.empty()) {
                        out->status = http::status::bad_request;
                        out->error = error;
                    } else if (!opened.backup) {
                        out->status = http::status::unprocessable_entity;
                        out->error = opened.reason;
                    } else {
                        if (shared->before_build)
                            shared->before_build();
                        out->log = build_log(
                            db_path,
                            [&](Contact& c) {
                                if (!opened.backup->next(c))
                                    return false;
                                ++out->restored;
                                return true;
                            },
                            &out->built_file);
                    }
                } catch (const std::exception& e) {
                    out->status = http::status::internal_server_error;
                    out->error = e.what();
                }
                boost::asio::post(station.io(), [&station, out, hold = std::move(hold), head,
                                                 reply = std::move(reply)]() mutable {
                    hold.reset(); // the next restore may start
                    if (out->status == http::status::ok && !reply.waiting()) {
                        // Nobody would learn that the log was replaced: leave it as it was.
                        station.note("restore dropped: its client left before the answer");
                        std::error_code ignore;
                        if (!out->built_file.empty())
                            std::filesystem::remove(out->built_file, ignore);
                        boost::asio::post(station.workers(),
                                          [old = std::shared_ptr<ContactLog>(std::move(out->log))]() {});
                        return;
                    }
                    if (out->status == http::status::ok) {
                        try {
                            if (!out->built_file.empty())
                                station.adopt_log_file(out->built_file);
                            else
                                // Freeing a large old log takes a moment: the worker does it.
                                boost::asio::post(station.workers(),
                                                  [old = std::shared_ptr<ContactLog>(
                                                       station.swap_log(std::move(out->log)))]() {});
                        } catch (const std::exception& e) {
                            out->status = http::status::internal_server_error;
                            out->error = e.what();
                        }
                    }
                    if (out->status != http::status::ok) {
                        station.note("restore refused: " + out->error);
                        return reply(
                            json_response(head, out->status, {{"success", false}, {"error", out->error}}));
                    }
                    station.note("restored " + std::to_string(out->restored) + " contacts; restarting");
                    reply(json_response(head, http::status::ok,
                                        {{"success", true}, {"restored", out->restored}}));
                    // The device reboots after a restore: give the answer time to leave, then stop
                    // listening first (so nobody reconnects in between) and cut every connection.
                    auto timer = std::make_shared<boost::asio::steady_timer>(station.io(),
                                                                             std::chrono::milliseconds(100));
                    timer->async_wait([&station, timer](const boost::system::error_code& ec) {
                        if (ec)
                            return;
                        station.refuse_connections(kRestoreRestartMs);
                        station.drop_connections("");
                    });
                });
            });
        });
}

} // namespace yvo::sim
