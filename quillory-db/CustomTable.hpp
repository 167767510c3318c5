// Read-only virtual-table modules whose tables come from a JavaScript factory of the host, registered by
// a database's "table" method. Hidden parameter columns, constrained with "=", feed a row generator.
#pragma once
#include "Addon.hpp"
#include "Data.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <string>

class Database;

class CustomTable {
public:
    // A table's parameters are tracked as bits of SQLite's 32-bit index number: a table declaring more is
    // refused when it is connected.
    static constexpr size_t maxParameters = 32;

    // Registers the module under the name; an eponymous module is used by its name alone (a table-valued
    // function), any other only through CREATE VIRTUAL TABLE. On failure throws the connection's error
    // and returns false (SQLite has then destroyed the module's object).
    static bool registerModule(napi_env env, Addon* addon, Database* db, const std::string& name, napi_value factory,
                               bool eponymous);

    CustomTable(napi_env env, Addon* addon, Database* db, const std::string& name, napi_value factory);
    CustomTable(const CustomTable&) = delete;
    CustomTable& operator=(const CustomTable&) = delete;

    static void destructor(void* self);

private:
    struct TableInstance;
    struct TableCursor;

    // The converter of one column value: a refused value marks the read as failed.
    class TempDataConverter : public DataConverter {
    public:
        explicit TempDataConverter(CustomTable* table) : table_(table) {}
        void propagateJSError(sqlite3_context* context) override;
        std::string getDataErrorPrefix() override;
        int status = 0;

    private:
        CustomTable* table_;
    };

    static int xCreate(sqlite3* connection, void* clientData, int argc, const char* const* argv, sqlite3_vtab** table,
                       char** error);
    static int xConnect(sqlite3* connection, void* clientData, int argc, const char* const* argv,
                        sqlite3_vtab** table, char** error);
    static int xBestIndex(sqlite3_vtab* table, sqlite3_index_info* index);
    static int xDisconnect(sqlite3_vtab* table);
    static int xOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** cursor);
    static int xClose(sqlite3_vtab_cursor* cursor);
    static int xFilter(sqlite3_vtab_cursor* cursor, int idxNum, const char* idxStr, int argc, sqlite3_value** argv);
    static int xNext(sqlite3_vtab_cursor* cursor);
    static int xEof(sqlite3_vtab_cursor* cursor);
    static int xColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column);
    static int xRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid);

    static const sqlite3_module module;
    static const sqlite3_module eponymousModule;

    // Marks the database so that the statement method rethrows the pending JavaScript exception.
    void failWithPendingException();

    Addon* addon_;
    napi_env env_;
    Database* db_;
    std::string name_;
    Napi::FunctionReference factory_;
};
