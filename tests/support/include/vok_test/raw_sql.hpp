// SQL on a database file through a connection of its own, as other code (or an older
// version of the program) might run it beside the store: to set up old schemas and rows the
// store cannot write any more, to tamper with rows, and to read columns the store never
// returns. Each call opens, waits out a busy store for up to 5 seconds, and closes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vok_test {

// Runs `sql` (any number of statements separated by ";"); gives SQLite's error message, or
// the empty text when every statement ran.
std::string run_sql(const std::filesystem::path& db, const std::string& sql);

// The columns of every row `sql` gives, as text, row after row ("NULL" for a null). A
// statement that fails fails the running test and gives what was read before.
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql);

}  // namespace vok_test
