/*
 * Creates SQLite catalog files for tests. write starts from a deleted file and sets the
 * application id, then in one transaction creates the tables and inserts images, thumbnails,
 * section kinds and the caller's raw statements; check turns any failing call into an exception.
 */
#include "TestSupport/CatalogFixture.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace CatalogFixture {

namespace {

// SQLITE_DONE and SQLITE_ROW also pass because step results are checked here too; any other code
// throws, labelled with `what` and SQLite's message.
void check(int result, sqlite3* db, const char* what) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

void write(const std::filesystem::path& path, const Catalog& catalog) {
    // Removing any old file first means the tables are created in a fresh database instead of
    // clashing with ones already there.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    auto exec = [&](const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); };
    exec("PRAGMA application_id = " + std::to_string(catalog.applicationId));
    exec("BEGIN");
    if (catalog.withImagesTable) exec("CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL)");
    exec("CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB)");
    exec("CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT)");
    sqlite3_stmt* statement = nullptr;
    if (catalog.withImagesTable) {
        check(sqlite3_prepare_v2(db, "INSERT INTO images (thumb_id, date_added) VALUES (?, ?)", -1, &statement, nullptr), db, "prepare");
        for (const Image& image : catalog.images) {
            // One prepared statement serves every row: it is reset before each step, and
            // SQLITE_TRANSIENT makes SQLite copy the text so the binding need not outlive the
            // string.
            sqlite3_reset(statement);
            sqlite3_bind_text(statement, 1, image.thumbId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(statement, 2, image.dateAdded);
            check(sqlite3_step(statement), db, "insert image");
        }
        sqlite3_finalize(statement);
    }
    check(sqlite3_prepare_v2(db, "INSERT INTO thumbnails (id, bytes) VALUES (?, ?)", -1, &statement, nullptr), db, "prepare");
    for (const Thumbnail& thumbnail : catalog.thumbnails) {
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, thumbnail.id.c_str(), -1, SQLITE_TRANSIENT);
        // An absent optional binds NULL, so the row's blob is NULL rather than an empty blob.
        if (thumbnail.bytes)
            sqlite3_bind_blob(statement, 2, thumbnail.bytes->data(), static_cast<int>(thumbnail.bytes->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, 2);
        check(sqlite3_step(statement), db, "insert thumbnail");
    }
    sqlite3_finalize(statement);
    for (const std::string& kind : catalog.sectionKinds) exec("INSERT INTO sections (kind) VALUES ('" + kind + "')");
    for (const std::string& statement : catalog.statements) exec(statement);
    exec("COMMIT");
    sqlite3_close(db);
}

}  // namespace CatalogFixture
