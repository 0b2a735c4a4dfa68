// A second process for the store's tests. It prints "ready" on stdout once it holds what it
// was asked to hold, then waits until its stdin closes (or until it is killed).
//
//   store_child open <root>             primary open; prints "ready" or "error: <text>"
//   store_child flock <file>            holds an exclusive flock on the file
//   store_child write-lock <meta.db>    holds SQLite's write lock (BEGIN IMMEDIATE)
//   store_child running <root> <project> <invocation id>
//                                       records a running invocation, then waits to be killed
//   store_child commits <root>          commits records "c-0", "c-1", ... one at a time, with
//                                       a checkpoint due every few pages, printing each
//                                       number once its commit returned, until it is killed
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"

namespace {

void ready() {
  std::cout << "ready" << std::endl;
}

void wait_for_stdin_close() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string role = argv[1];
  if (role == "open") {
    auto store = vok_store::Store::open(argv[2]);
    if (!store) {
      std::cout << "error: " << store.error().message() << std::endl;
      return 1;
    }
    ready();
    wait_for_stdin_close();
    return 0;
  }
  if (role == "flock") {
    int fd = ::open(argv[2], O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
    ready();
    wait_for_stdin_close();
    return 0;
  }
  if (role == "write-lock") {
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[2], &db) != SQLITE_OK) return 1;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    ready();
    wait_for_stdin_close();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
  }
  if (role == "running" && argc == 5) {
    auto store = vok_store::Store::open(argv[2]);
    if (!store) return 1;
    auto inv = vok_core::Invocation::create("shell.run", vok_core::RiskTier::Read,
                                            vok_core::json::Value{{"cmd", "sleep"}});
    inv.id = vok_core::InvocationId(std::string(argv[4]));
    inv.pid = static_cast<std::uint32_t>(::getpid());
    if (!store->invocations().create(argv[3], inv)) return 1;
    ready();
    for (;;) ::pause();
  }
  if (role == "commits") {
    auto store = vok_store::Store::open(argv[2], {.checkpoint_pages = 8});
    if (!store) return 1;
    for (int i = 0;; ++i) {
      const std::string id = "c-" + std::to_string(i);
      if (!store->records().put(
              "note", id, "p", vok_core::json::Value{{"id", id}, {"text", std::string(2000, 'c')}}))
        return 1;
      std::cout << i << std::endl;
    }
  }
  return 2;
}
