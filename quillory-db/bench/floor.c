/* The C floor of scripts/bench p5: the same work as the JavaScript bench, straight on the same SQLite
   build. Prints one JSON object of milliseconds: the best of ROUNDS runs of each phase.
   Usage: quillory-db-floor ROWS ROUNDS */
#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The time is in milliseconds: 2 s and 500000 ns give 2000 + 0.5 = 2000.5. The monotonic clock
       does not move when the wall clock is changed. */
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void check(int status, sqlite3* db, const char* what) {
    /* SQLITE_ROW and SQLITE_DONE count as success so that step results can pass through. Any other
       code prints SQLite's message and ends the process with status 1. */
    if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
        fprintf(stderr, "quillory-db-floor: %s: %s\n", what, sqlite3_errmsg(db));
        exit(1);
    }
}

static sqlite3* openEmpty(void) {
    sqlite3* db = NULL;
    check(sqlite3_open(":memory:", &db), db, "open");
    check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL)", 0, 0, 0), db, "create");
    return db;
}

/* One prepared INSERT, stepped once per row inside one transaction. */
static double insertRows(sqlite3* db, long rows) {
    double started = now();
    sqlite3_stmt* insert = NULL;
    /* With every insert in one transaction, the database commits once instead of once per row. */
    check(sqlite3_exec(db, "BEGIN", 0, 0, 0), db, "begin");
    check(sqlite3_prepare_v3(db, "INSERT INTO t (name, value) VALUES (?, ?)", -1, SQLITE_PREPARE_PERSISTENT, &insert, 0),
          db, "prepare");
    char name[32];
    for (long i = 0; i < rows; i++) {
        int length = snprintf(name, sizeof name, "name-%ld", i);
        /* SQLITE_TRANSIENT makes SQLite copy the text, since the name buffer is rewritten on the
           next row. */
        sqlite3_bind_text(insert, 1, name, length, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, i * 0.5);
        check(sqlite3_step(insert), db, "step");
        /* The statement is reset after each step so that it can run again with the next row's
           bindings. */
        check(sqlite3_reset(insert), db, "reset");
        sqlite3_clear_bindings(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", 0, 0, 0), db, "commit");
    return now() - started;
}

struct Row {
    sqlite3_int64 id;
    char* name;
    double value;
};

/* Every row read into memory, the texts copied, as "all" makes them. */
static double allRows(sqlite3* db, long rows) {
    double started = now();
    sqlite3_stmt* select = NULL;
    check(sqlite3_prepare_v3(db, "SELECT id, name, value FROM t", -1, SQLITE_PREPARE_PERSISTENT, &select, 0), db,
          "prepare");
    /* The array grows by doubling from 8. For 1,000,000 rows it reallocates 17 times, reaching
       1,048,576 slots. */
    size_t capacity = 8, count = 0;
    struct Row* all = malloc(capacity * sizeof *all);
    while (sqlite3_step(select) == SQLITE_ROW) {
        if (count == capacity) {
            capacity *= 2;
            all = realloc(all, capacity * sizeof *all);
        }
        /* The text is fetched before its byte count, so the count is the length of the UTF-8 text
           just returned. */
        const unsigned char* text = sqlite3_column_text(select, 1);
        int bytes = sqlite3_column_bytes(select, 1);
        all[count].id = sqlite3_column_int64(select, 0);
        all[count].name = malloc((size_t)bytes + 1);
        /* Copying bytes + 1 takes in the terminating NUL that SQLite adds after the text. */
        memcpy(all[count].name, text, (size_t)bytes + 1);
        all[count].value = sqlite3_column_double(select, 2);
        count++;
    }
    check(sqlite3_reset(select), db, "reset");
    sqlite3_finalize(select);
    /* The time is taken before the count check and the frees, so releasing the copies is not
       measured. */
    double elapsed = now() - started;
    if ((long)count != rows) {
        fprintf(stderr, "quillory-db-floor: read %zu rows, expected %ld\n", count, rows);
        exit(1);
    }
    for (size_t i = 0; i < count; i++) free(all[i].name);
    free(all);
    return elapsed;
}

/* One row at a time: the value summed and the text's length counted, as the iterate bench does. */
static double iterateRows(sqlite3* db, double* checksum) {
    double started = now();
    sqlite3_stmt* select = NULL;
    check(sqlite3_prepare_v3(db, "SELECT id, name, value FROM t", -1, SQLITE_PREPARE_PERSISTENT, &select, 0), db,
          "prepare");
    double sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        sum += (double)sqlite3_column_int64(select, 0);
        /* The text is converted only so that the next line counts its bytes; the pointer itself is
           discarded. */
        sqlite3_column_text(select, 1);
        sum += sqlite3_column_bytes(select, 1);
        sum += sqlite3_column_double(select, 2);
    }
    check(sqlite3_reset(select), db, "reset");
    sqlite3_finalize(select);
    *checksum = sum;
    return now() - started;
}

static double least(double a, double b) { return a < b ? a : b; }

int main(int argc, char** argv) {
    /* The defaults are 1,000,000 rows and 3 rounds; an argument that is not a number becomes 0. */
    long rows = argc > 1 ? atol(argv[1]) : 1000000;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    /* Each phase starts at 1e300, so the first round's time always replaces it, and least keeps
       the best time after that. */
    double insert = 1e300, all = 1e300, iterate = 1e300, checksum = 0;
    for (int round = 0; round < rounds; round++) {
        /* Each round opens a fresh in-memory database, so every insert phase starts on an empty
           table. */
        sqlite3* db = openEmpty();
        insert = least(insert, insertRows(db, rows));
        all = least(all, allRows(db, rows));
        /* The checksum printed comes from the last round, and the reported times are the fastest
           of all rounds. */
        iterate = least(iterate, iterateRows(db, &checksum));
        sqlite3_close(db);
    }
    printf("{\"insert\": %.1f, \"all\": %.1f, \"iterate\": %.1f, \"checksum\": %.1f}\n", insert, all, iterate, checksum);
    return 0;
}
