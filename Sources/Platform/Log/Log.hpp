// Where library code says anything: the system log through syslog(3), never stdout or stderr.
// Silent until a program opens it.
#pragma once
#include <string_view>

namespace Log {

// Written at the head of each message, so one program's lines can be told apart by concern.
enum class Category { parser, render, decode, files };

// Called once by a program's main: opens the log under the program's name (one subsystem identifier).
void open(const char* programName);

enum class Level { debug, info, error };

// Writes one message at the given priority; does nothing before open().
void write(Category category, Level level, std::string_view message);

}  // namespace Log
