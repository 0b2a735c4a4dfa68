// The store's statement and transaction calls, wrapped for the benchmarks that take the store's
// share of a figure apart (bench/CMakeLists.txt links them with --wrap of these symbols). Calls
// inside the store's own SQLite layer are not wrapped, so none is counted twice.
//
// Included once, by the benchmark's source, after it defines
//   namespace bench_store { template <class F> auto timed(F&& call); }
// which runs `call` and adds its time where that benchmark counts it.
#pragma once

#include <string_view>

#include "sqlite/database.hpp"  // the store's SQLite layer (bench/CMakeLists.txt adds its folder)

namespace sq = vok_store::sqlite;
sq::Result<bool> real_step(sq::Statement*) asm("__real__ZN9vok_store6sqlite9Statement4stepEv");
sq::Result<bool> wrap_step(sq::Statement*) asm("__wrap__ZN9vok_store6sqlite9Statement4stepEv");
sq::Result<bool> wrap_step(sq::Statement* st) {
  return bench_store::timed([&] { return real_step(st); });
}
sq::Result<void> real_run(sq::Statement*) asm("__real__ZN9vok_store6sqlite9Statement3runEv");
sq::Result<void> wrap_run(sq::Statement*) asm("__wrap__ZN9vok_store6sqlite9Statement3runEv");
sq::Result<void> wrap_run(sq::Statement* st) {
  return bench_store::timed([&] { return real_run(st); });
}
sq::Result<void> real_exec(sq::Database*, std::string_view) asm(
    "__real__ZN9vok_store6sqlite8Database4execESt17basic_string_viewIcSt11char_traitsIcEE");
sq::Result<void> wrap_exec(sq::Database*, std::string_view) asm(
    "__wrap__ZN9vok_store6sqlite8Database4execESt17basic_string_viewIcSt11char_traitsIcEE");
sq::Result<void> wrap_exec(sq::Database* db, std::string_view sql) {
  return bench_store::timed([&] { return real_exec(db, sql); });
}
sq::Result<sq::Transaction> real_immediate(sq::Database&) asm(
    "__real__ZN9vok_store6sqlite11Transaction9immediateERNS0_8DatabaseE");
sq::Result<sq::Transaction> wrap_immediate(sq::Database&) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction9immediateERNS0_8DatabaseE");
sq::Result<sq::Transaction> wrap_immediate(sq::Database& db) {
  return bench_store::timed([&] { return real_immediate(db); });
}
sq::Result<sq::Transaction> real_deferred(sq::Database&) asm(
    "__real__ZN9vok_store6sqlite11Transaction8deferredERNS0_8DatabaseE");
sq::Result<sq::Transaction> wrap_deferred(sq::Database&) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction8deferredERNS0_8DatabaseE");
sq::Result<sq::Transaction> wrap_deferred(sq::Database& db) {
  return bench_store::timed([&] { return real_deferred(db); });
}
sq::Result<void> real_commit(sq::Transaction*) asm(
    "__real__ZN9vok_store6sqlite11Transaction6commitEv");
sq::Result<void> wrap_commit(sq::Transaction*) asm(
    "__wrap__ZN9vok_store6sqlite11Transaction6commitEv");
sq::Result<void> wrap_commit(sq::Transaction* tx) {
  return bench_store::timed([&] { return real_commit(tx); });
}
