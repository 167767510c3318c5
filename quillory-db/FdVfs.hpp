// The file-descriptor file system "quillory-db-fd": databases opened from two descriptors that the host
// hands in. This header is what the rest of the binding uses of it.
#pragma once
#include <sqlite3.h>

#include <cstdint>

namespace FdVfs {

// Every prepare and every step the binding makes goes through these two. Each is an operation of its
// own on the calling thread, so that a message recorded by this file system is only taken for the
// failure of the operation that recorded it, never for a later one that fails with the same code.
// After each, failed or not, the module's busy handler is put back where a busy_timeout pragma
// replaced it (Teardown::settle).
int prepare(sqlite3* connection, const char* sql, int bytes, unsigned flags, sqlite3_stmt** statement,
            const char** tail);
int step(sqlite3_stmt* statement);

// Checks the two descriptors before anything is opened: null when usable, else the message to throw.
const char* validate(int fd, int journalFd, bool readonly);

// Opens a connection from the two descriptors, registering the file system on first use; the connection
// works on duplicates, so the caller keeps and closes its own descriptors. Returns SQLite's result code,
// and on failure may hand back a recorded message in *message.
int open(int fd, int journalFd, int flags, sqlite3** connection, const char** message);

// When the file is a main database file of this file system: returns its recorded message if the
// recorded code equals the code and it was recorded during the current operation, and clears the
// record in any case. Null otherwise.
const char* takeRecordedMessage(sqlite3_file* file, int code);

// The descriptor through which a main database file of this file system is read; -1 for any other file.
int descriptorOf(sqlite3_file* file);

}  // namespace FdVfs
