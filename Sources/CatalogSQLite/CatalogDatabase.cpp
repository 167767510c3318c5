#include "CatalogSQLite/CatalogDatabase.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <mutex>

namespace {

// A wait for another process (the host writing) to let go of its lock: time on the clock.
constexpr int busyTimeoutMilliseconds = 2000;
constexpr const char* closedReason = "the connection is closed";
// Virtual machine steps between two looks at the thread's processor time: a look costs under a
// microsecond, and a thousand steps take some tens of microseconds.
constexpr int stepsBetweenDeadlineChecks = 1000;

void limitHeapOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_hard_heap_limit64(CatalogDatabase::heapLimitBytes); });
}

// Finalizes a prepared statement on every way out of a read.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt** out() { return &statement_; }
    sqlite3_stmt* get() const { return statement_; }
    void finalize() {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

CatalogBytes copyBlob(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    int length = sqlite3_column_bytes(statement, column);
    if (data == nullptr || length < 1) return {};
    auto bytes = static_cast<const std::uint8_t*>(data);
    return CatalogBytes(bytes, bytes + length);
}

}  // namespace

std::string CatalogReadError::description() const {
    switch (kind) {
        case Case::open:
            return "the catalog could not be opened: " + reason;
        case Case::read:
            return "the catalog could not be read: " + reason;
        case Case::notACatalog:
            return "the file is not a Quillory catalog";
    }
    return {};
}

CatalogDatabase::CatalogDatabase(std::string path, Files::FileIdentity identity)
    : path_(std::move(path)), identity_(identity), lastUsed_(Clock::now()), deadline_(ProcessorTime::Deadline::after(readingLimit)) {}

std::string CatalogDatabase::cappedBlob(std::string_view column) {
    std::string name(column);
    return "CASE WHEN octet_length(" + name + ") <= " + std::to_string(maxThumbnailBytes) + " THEN " + name + " END";
}

int CatalogDatabase::pastDeadline(void* database) {
    return static_cast<CatalogDatabase*>(database)->deadline_.passed() ? 1 : 0;
}

CatalogDatabase::~CatalogDatabase() {
    close();
}

std::string CatalogDatabase::immutableURI(std::string_view path) {
    std::string uri = "file:";
    for (unsigned char byte : path) {
        bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                    byte == '-' || byte == '.' || byte == '/' || byte == '_' || byte == '~';
        if (kept) {
            uri += static_cast<char>(byte);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 15];
        }
    }
    uri += "?immutable=1";
    return uri;
}

Result<std::unique_ptr<CatalogDatabase>, CatalogReadError> CatalogDatabase::open(const std::string& path, Mode mode) {
    auto identity = Files::identityOf(path);
    if (!identity) return fail(CatalogReadError::open("no file at that path"));
    // SQLite reads the file by its name: one of the kernel's pseudo files (whose read may take its
    // bytes from every other reader) is refused before it can.
    if (Files::isOnPseudoFileSystem(path)) return fail(CatalogReadError::open("not a regular file"));
    std::unique_ptr<CatalogDatabase> database(new CatalogDatabase(path, *identity));

    std::string name;
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (mode == Mode::immutable) {
        name = immutableURI(path);
        flags |= SQLITE_OPEN_URI;
    } else {
        // With URI names switched on for the whole library, a plain name starting with "file:"
        // would be parsed as a URI and could carry parameters; "./" keeps it a plain file name.
        name = path.starts_with("file:") ? "./" + path : path;
    }
    limitHeapOnce();
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK || handle == nullptr) {
        std::string reason = handle ? sqlite3_errmsg(handle) : "code " + std::to_string(result);
        sqlite3_close_v2(handle);
        return fail(CatalogReadError::open(reason));
    }
    database->db_ = handle;
    // Nothing the file says runs with more trust than the file: functions with side effects stay
    // out of its views and generated columns, and its schema cannot be written around.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(maxThumbnailBytes));
    sqlite3_progress_handler(handle, stepsBetweenDeadlineChecks, &CatalogDatabase::pastDeadline, database.get());
    database->startReading();
    sqlite3_busy_timeout(handle, busyTimeoutMilliseconds);

    if (auto queryOnly = database->execute("PRAGMA query_only = 1"); !queryOnly) {
        database->close();
        return fail(queryOnly.error());
    }
    auto identifier = database->integer("PRAGMA application_id");
    if (!identifier) {
        database->close();
        return fail(identifier.error());
    }
    if (*identifier != static_cast<std::int64_t>(applicationID)) {
        database->close();
        return fail(CatalogReadError::notACatalog());
    }
    if (auto tables = database->requireOrdinaryTables(); !tables) {
        database->close();
        return fail(tables.error());
    }
    return database;
}

void CatalogDatabase::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

CatalogReadError CatalogDatabase::readError() const {
    return CatalogReadError::read(db_ ? sqlite3_errmsg(db_) : closedReason);
}

Result<Unit, CatalogReadError> CatalogDatabase::execute(const char* sql) {
    if (!db_) return fail(CatalogReadError::read(closedReason));
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return fail(CatalogReadError::read(reason));
    }
    return Unit{};
}

void CatalogDatabase::rollback() {
    // A failed rollback leaves nothing more to undo on a read-only connection.
    (void)execute("ROLLBACK");
}

Result<std::int64_t, CatalogReadError> CatalogDatabase::integer(const std::string& sql) {
    if (!db_) return fail(CatalogReadError::read(closedReason));
    Statement statement;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, statement.out(), nullptr) != SQLITE_OK || !statement.get()) return fail(readError());
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return fail(readError());
    return static_cast<std::int64_t>(sqlite3_column_int64(statement.get(), 0));
}

// The host writes each catalog table as a table. A view, or a virtual table, under one of their
// names was put there by someone else: the file is no catalog of ours. A missing table is left to
// the query that needs it.
Result<Unit, CatalogReadError> CatalogDatabase::requireOrdinaryTables() {
    std::string names;
    for (const char* name : catalogTables) names += std::string(names.empty() ? "" : ", ") + "'" + name + "'";
    auto others = integer("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND lower(name) IN (" + names +
                          ") AND type != 'table'");
    if (!others) return fail(others.error());
    if (*others != 0) return fail(CatalogReadError::notACatalog());
    return Unit{};
}

Result<std::int64_t, CatalogReadError> CatalogDatabase::count(const std::string& sql) {
    return integer(sql);
}

Result<std::map<std::string, CatalogBytes>, CatalogReadError> CatalogDatabase::blobs(const std::vector<std::string>& ids) {
    if (!db_) return fail(CatalogReadError::read(closedReason));
    if (auto begun = execute("BEGIN"); !begun) return fail(begun.error());

    std::map<std::string, CatalogBytes> found;
    Statement statement;
    auto failed = [&](CatalogReadError error) -> Result<std::map<std::string, CatalogBytes>, CatalogReadError> {
        statement.finalize();
        rollback();
        return fail(std::move(error));
    };
    const std::string lookup = "SELECT " + cappedBlob("bytes") + " FROM thumbnails WHERE id = ?";
    if (sqlite3_prepare_v2(db_, lookup.c_str(), -1, statement.out(), nullptr) != SQLITE_OK || !statement.get())
        return failed(readError());
    for (const std::string& id : ids) {
        // An id that found no usable bytes is asked again: it costs little and keeps the walk simple.
        if (found.contains(id)) continue;
        sqlite3_reset(statement.get());
        sqlite3_bind_text(statement.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        int step = sqlite3_step(statement.get());
        if (step == SQLITE_ROW) {
            CatalogBytes bytes = copyBlob(statement.get(), 0);
            if (!bytes.empty()) found.emplace(id, std::move(bytes));
        } else if (step != SQLITE_DONE) {
            return failed(readError());
        }
    }
    statement.finalize();
    if (auto committed = execute("COMMIT"); !committed) return failed(committed.error());
    lastUsed_ = Clock::now();
    return found;
}

Result<std::vector<std::pair<std::string, CatalogBytes>>, CatalogReadError> CatalogDatabase::textAndBlobRows(const std::string& sql) {
    using Rows = std::vector<std::pair<std::string, CatalogBytes>>;
    if (!db_) return fail(CatalogReadError::read(closedReason));
    if (auto begun = execute("BEGIN"); !begun) return fail(begun.error());

    Statement statement;
    auto failed = [&](CatalogReadError error) -> Result<Rows, CatalogReadError> {
        statement.finalize();
        rollback();
        return fail(std::move(error));
    };
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, statement.out(), nullptr) != SQLITE_OK || !statement.get()) return failed(readError());
    Rows rows;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        CatalogBytes bytes = copyBlob(statement.get(), 1);
        if (bytes.empty()) continue;
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        int length = sqlite3_column_bytes(statement.get(), 0);
        rows.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) : std::string(),
                          std::move(bytes));
    }
    if (step != SQLITE_DONE) return failed(readError());
    statement.finalize();
    if (auto committed = execute("COMMIT"); !committed) return failed(committed.error());
    lastUsed_ = Clock::now();
    return rows;
}
