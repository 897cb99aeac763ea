// POST "/api/qso/restore": checks an uploaded backup ZIP with minizip and SQLite,
// replaces the contact log with its rows, answers, then plays a station restart
// (every connection cut, the listener closed for a moment). Checking and building the
// new log run on a worker thread, so every other connection is answered meanwhile.
#include "endpoints/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// minizip reads the archive straight from memory through these callbacks.
struct MemoryZip {
    std::string_view data;
    uint64_t pos = 0;
};

voidpf mem_open(voidpf opaque, const void*, int) {
    static_cast<MemoryZip*>(opaque)->pos = 0;
    return opaque;
}
uLong mem_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* m = static_cast<MemoryZip*>(stream);
    uint64_t left = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
    uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
    std::memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return n;
}
uLong mem_write(voidpf, voidpf, const void*, uLong) {
    return 0;
}
ZPOS64_T mem_tell(voidpf, voidpf stream) {
    return static_cast<MemoryZip*>(stream)->pos;
}
long mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* m = static_cast<MemoryZip*>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                    : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos
                                                       : m->data.size();
    uint64_t target = base + offset;
    if (target > m->data.size())
        return -1;
    m->pos = target;
    return 0;
}
int mem_close(voidpf, voidpf) {
    return 0;
}
int mem_error(voidpf, voidpf) {
    return 0;
}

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

// The one entry's bytes, or the reason the archive is not a backup.
std::optional<std::string> read_backup_entry(std::string_view zip_bytes, std::string* reason) {
    MemoryZip mem{zip_bytes};
    zlib_filefunc64_def io{mem_open, mem_read, mem_write, mem_tell, mem_seek, mem_close, mem_error, &mem};
    UnzHandle zip(unzOpen2_64("backup.zip", &io));
    if (!zip)
        return *reason = "upload is not a ZIP archive", std::nullopt;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK)
        return *reason = "ZIP directory unreadable", std::nullopt;
    if (global.number_entry != 1)
        return *reason = "ZIP must hold exactly one entry, found " + std::to_string(global.number_entry),
               std::nullopt;
    if (unzGoToFirstFile(zip.get()) != UNZ_OK)
        return *reason = "ZIP entry unreadable", std::nullopt;
    unz_file_info64 info{};
    char name[512] = {};
    if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
        return *reason = "ZIP entry unreadable", std::nullopt;
    if (std::string_view(name) != kBackupEntryName)
        return *reason =
                   std::string("ZIP entry must be named ") + kBackupEntryName + ", found \"" + name + "\"",
               std::nullopt;
    if (info.compression_method != Z_DEFLATED)
        return *reason = "ZIP entry must be deflate-compressed (method " +
                         std::to_string(info.compression_method) + ")",
               std::nullopt;
    if (info.uncompressed_size > kMaxBackupDatabaseBytes)
        return *reason = "backup database too large", std::nullopt;
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK)
        return *reason = "ZIP entry cannot be opened", std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(info.uncompressed_size));
    char buf[65536];
    for (;;) {
        int n = unzReadCurrentFile(zip.get(), buf, sizeof buf);
        if (n < 0) {
            unzCloseCurrentFile(zip.get());
            return *reason = "ZIP entry damaged (inflate error " + std::to_string(n) + ")", std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxBackupDatabaseBytes) {
            unzCloseCurrentFile(zip.get());
            return *reason = "backup database too large", std::nullopt;
        }
    }
    if (unzCloseCurrentFile(zip.get()) == UNZ_CRCERROR)
        return *reason = "ZIP entry damaged (CRC mismatch)", std::nullopt;
    if (out.size() != info.uncompressed_size)
        return *reason = "ZIP entry damaged (size mismatch)", std::nullopt;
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

// A file's bytes mapped read-only: an upload of hundreds of megabytes is read from the
// page cache instead of being copied into the heap.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot read the upload");
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                data_ = at;
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
        if (size_ == 0 && st.st_size > 0)
            throw std::runtime_error("cannot read the upload");
    }
    ~MappedFile() {
        if (data_)
            ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view view() const {
        return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
    }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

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
    std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
    auto boundary = header_param(content_type, "boundary");
    if (type != "multipart/form-data" || !boundary || boundary->empty()) {
        *error = "expected multipart/form-data with a boundary";
        return std::nullopt;
    }
    const std::string delimiter = "--" + *boundary;
    size_t pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--")
            break; // closing delimiter
        if (body.substr(pos, 2) == "\r\n")
            pos += 2;
        size_t headers_end = body.find("\r\n\r\n", pos);
        if (headers_end == std::string_view::npos)
            break;
        std::string_view headers = body.substr(pos, headers_end - pos);
        size_t content_start = headers_end + 4;
        size_t next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string_view::npos)
            break;
        std::optional<std::string> name;
        size_t line_start = 0;
        while (line_start <= headers.size()) {
            size_t line_end = headers.find("\r\n", line_start);
            if (line_end == std::string_view::npos)
                line_end = headers.size();
            std::string_view line = headers.substr(line_start, line_end - line_start);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                lower(trim(line.substr(0, colon))) == "content-disposition")
                name = header_param(line.substr(colon + 1), "name");
            line_start = line_end + 2;
        }
        if (name == "file")
            return body.substr(content_start, next - content_start);
        pos = next + 2;
    }
    *error = "no multipart part named \"file\"";
    return std::nullopt;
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

} // namespace

BackupCheck check_backup_zip(std::string_view zip_bytes, const RestoreLimits& limits) {
    std::string reason;
    auto entry = read_backup_entry(zip_bytes, &reason);
    if (!entry)
        return refuse(reason);
    if (entry->size() < 100 || entry->compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
        return refuse("backup entry is not an SQLite database");

    sqlite3* raw = nullptr;
    if (sqlite3_open(":memory:", &raw) != SQLITE_OK) {
        sqlite3_close(raw);
        return refuse("cannot open an SQLite connection");
    }
    DbHandle db(raw);
    auto* image = static_cast<unsigned char*>(sqlite3_malloc64(entry->size()));
    if (!image)
        return refuse("backup database too large");
    std::memcpy(image, entry->data(), entry->size());
    const auto size = static_cast<sqlite3_int64>(entry->size());
    entry.reset();
    if (sqlite3_deserialize(db.get(), "main", image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
        return refuse("backup database cannot be opened");
    // An uploaded database is untrusted: its schema may not call functions with side
    // effects, and whatever needs temporary storage keeps it in (limited) memory.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_exec(db.get(), "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    Deadline deadline{std::chrono::steady_clock::now() + limits.deadline};
    sqlite3_progress_handler(db.get(), 1000, past_deadline, &deadline);
    auto failed = [&](const std::string& what) {
        if (deadline.hit)
            return refuse("backup check took longer than " + std::to_string(limits.deadline.count() / 1000) +
                          " s");
        return refuse(what + ": " + sqlite3_errmsg(db.get()));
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
        return refuse("backup database damaged: " + verdict);
    integrity.reset();

    // Only stored rows are read: a view (or a virtual table) could compute rows without end.
    StmtHandle kind = prepare("SELECT type, sql FROM sqlite_master WHERE name = 'qso_logs' COLLATE NOCASE");
    if (!kind)
        return failed("backup database unreadable");
    if (sqlite3_step(kind.get()) != SQLITE_ROW)
        return refuse("backup database has no qso_logs table");
    std::string type = column_text(kind.get(), 0);
    if (type != "table")
        return refuse("qso_logs is a " + type + ", not a table");
    if (starts_lower(column_text(kind.get(), 1), 14) == "create virtual")
        return refuse("qso_logs is a virtual table, not a table");
    kind.reset();

    StmtHandle columns = prepare("SELECT name FROM pragma_table_info('qso_logs')");
    if (!columns)
        return failed("backup database unreadable");
    std::vector<std::string> present;
    while (sqlite3_step(columns.get()) == SQLITE_ROW)
        present.push_back(column_text(columns.get(), 0));
    if (present.empty())
        return refuse("backup database has no qso_logs table");
    // SQL names are case-insensitive: a column LOGID is the column logId.
    for (std::string& name : present)
        name = lower(name);
    for (const char* c : kBackupColumns)
        if (std::find(present.begin(), present.end(), lower(c)) == present.end())
            return refuse(std::string("qso_logs has no column ") + c);
    columns.reset();

    StmtHandle count = prepare("SELECT count(*) FROM qso_logs");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW)
        return failed("qso_logs unreadable");
    const int64_t rows_held = sqlite3_column_int64(count.get(), 0);
    if (rows_held > limits.max_rows)
        return refuse("qso_logs holds " + std::to_string(rows_held) + " rows, more than the " +
                      std::to_string(limits.max_rows) + " a station keeps");
    count.reset();

    std::string select = "SELECT ";
    for (size_t i = 0; i < std::size(kBackupColumns); ++i)
        select += (i ? "," : "") + std::string(kBackupColumns[i]);
    select += " FROM qso_logs ORDER BY logId";
    StmtHandle rows = prepare(select);
    if (!rows)
        return failed("qso_logs unreadable");
    BackupCheck ok;
    ok.contacts.reserve(static_cast<size_t>(rows_held));
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        Contact c;
        c.log_id = sqlite3_column_int64(rows.get(), 0);
        // A table without a primary key may repeat an id; the station keeps each id once.
        if (!ok.contacts.empty() && c.log_id != 0 && ok.contacts.back().log_id == c.log_id)
            return refuse("qso_logs holds logId " + std::to_string(c.log_id) + " more than once");
        c.timestamp = sqlite3_column_int64(rows.get(), 1);
        c.freq_hz = sqlite3_column_int64(rows.get(), 2);
        c.tx_freq_hz = sqlite3_column_int64(rows.get(), 3);
        c.rx_freq_hz = sqlite3_column_int64(rows.get(), 4);
        std::string* texts[] = {&c.from_callsign, &c.from_grid, &c.to_callsign, &c.to_grid,
                                &c.to_comment,    &c.mode,      &c.relay_name,  &c.relay_admin};
        for (int i = 0; i < 8; ++i)
            *texts[i] = column_text(rows.get(), 5 + i);
        ok.contacts.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE)
        return failed("qso_logs unreadable");
    ok.ok = true;
    return ok;
}

std::unique_ptr<ContactLog> build_contact_log(const std::string& db_path,
                                              const std::vector<Contact>& contacts, std::string* built_path) {
    if (db_path.empty() || db_path == ":memory:") {
        auto log = std::make_unique<ContactLog>(":memory:");
        log->add(contacts);
        return log;
    }
    // Written beside the log in use and renamed over it only once complete.
    static std::atomic<unsigned> builds{0};
    const std::string built = db_path + ".restore-" + std::to_string(++builds);
    std::filesystem::remove(built);
    try {
        ContactLog log(built);
        log.add(contacts);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(built, ec);
        throw;
    }
    if (built_path)
        *built_path = built;
    return nullptr;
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
                    BackupCheck check;
                    std::string error;
                    {
                        MappedFile mapped(body->path());
                        auto part = multipart_file_view(content_type, mapped.view(), &error);
                        if (part)
                            check = check_backup_zip(*part, shared->limits);
                    }
                    body.reset();
                    if (!error.empty()) {
                        out->status = http::status::bad_request;
                        out->error = error;
                    } else if (!check.ok) {
                        out->status = http::status::unprocessable_entity;
                        out->error = check.reason;
                    } else {
                        if (shared->before_build)
                            shared->before_build();
                        out->log = build_contact_log(db_path, check.contacts, &out->built_file);
                        out->restored = check.contacts.size();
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
