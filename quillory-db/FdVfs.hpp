// The file-descriptor file system "quillory-db-fd": databases opened from two descriptors that the host
// hands in. This header is what the rest of the binding uses of it.
#pragma once
#include <sqlite3.h>

#include <cstdint>

namespace FdVfs {

// The calling thread's operation counter: raised before each prepare, each "exec", and each step of
// "run", "get", "all" and an iterator's "next", so that a recorded message is only taken for the
// operation that recorded it.
extern thread_local uint64_t operation;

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
