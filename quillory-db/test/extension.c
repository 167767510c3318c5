/* A loadable SQLite extension for the tests: quillory_fail(code, message) fails with any result code,
   so that codes outside the binding's table of names can be seen. */
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

static void quilloryFail(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const char* message = argc > 1 ? (const char*)sqlite3_value_text(argv[1]) : "failed on purpose";
    sqlite3_result_error(context, message ? message : "failed on purpose", -1);
    sqlite3_result_error_code(context, sqlite3_value_int(argv[0]));
}

static int registerFunctions(sqlite3* db, char** error, const sqlite3_api_routines* api) {
    (void)error;
    SQLITE_EXTENSION_INIT2(api);
    return sqlite3_create_function(db, "quillory_fail", -1, SQLITE_UTF8, 0, quilloryFail, 0, 0);
}

/* The default entry point, and a named one for the entry-point argument. */
__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** error,
                                                                  const sqlite3_api_routines* api) {
    return registerFunctions(db, error, api);
}

__attribute__((visibility("default"))) int quillory_test_init(sqlite3* db, char** error,
                                                              const sqlite3_api_routines* api) {
    return registerFunctions(db, error, api);
}
