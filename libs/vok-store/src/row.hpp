// Turning stored JSON text back into values and records, and records into the compact text
// the rows keep. `one` reads the single row of a one-column JSON query: a row decodes into
// T (a decoding failure is Json), no row is none, any other database failure is Sqlite.
// `all` decodes every row in order and fails as a whole at the first that does not decode;
// `readable`, used by the listings a person or an agent reads, leaves such a row out with a
// log line naming it, so one damaged row never hides the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "sqlite/database.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/result.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

using vok_core::json::Value;

// Stored text into a T (a JSON value, or a record through its codec).
template <class T>
StoreResult<T> decode(std::string_view text) {
  if constexpr (std::is_same_v<T, Value>)
    return VOK_TRY(vok_core::json::parse(text));
  else
    return VOK_TRY(vok_core::json::from_text<T>(text));
}

// The compact JSON text of a value or record. Every text a row keeps is made here, so a
// value the JSON writer refuses (text that is not UTF-8, for one) fails the write as Json
// before any row is touched, and no row is stored that would not read back.
template <class T>
StoreResult<std::string> encode(const T& v) {
  return VOK_TRY(vok_core::json::to_text(v));
}

template <class T>
StoreResult<std::optional<T>> one(sqlite::Statement& st, int column = 0) {
  const bool row = VOK_TRY(st.step());
  if (!row) return std::optional<T>();
  return std::optional<T>(VOK_TRY(decode<T>(st.text(column))));
}

template <class T>
StoreResult<std::vector<T>> all(sqlite::Statement& st, int column = 0) {
  std::vector<T> out;
  for (;;) {
    const bool row = VOK_TRY(st.step());
    if (!row) return out;
    out.push_back(VOK_TRY(decode<T>(st.text(column))));
  }
}

// Logs that the row named `row` was left out of a listing because it does not read.
void left_out(std::string_view row, const StoreError& error);

// Every row of a query whose column 0 holds the JSON text and column 1 the row's key: the
// rows that decode into T, in order; each other row is left out, named by `name(key)` in a
// log line. A database failure still fails the whole listing.
template <class T, class Name>
StoreResult<std::vector<T>> readable(sqlite::Statement& st, const Name& name) {
  std::vector<T> out;
  for (;;) {
    const bool row = VOK_TRY(st.step());
    if (!row) return out;
    auto value = decode<T>(st.text(0));
    if (!value) {
      left_out(name(st.text(1)), value.error());
      continue;
    }
    out.push_back(std::move(*value));
  }
}

// The statement layer's calls with their failures as StoreError, for code that returns
// them directly (inside VOK_TRY a SqliteError converts on its own).
inline StoreResult<sqlite::Statement> prepare(const sqlite::Database& db, std::string_view sql) {
  return VOK_TRY(sqlite::Statement::prepare(db, sql));
}
// Runs a prepared statement to its end.
inline StoreResult<void> run(sqlite::Statement& st) {
  VOK_TRY(st.run());
  return {};
}
// One step: true when a row is ready.
inline StoreResult<bool> step(sqlite::Statement& st) {
  return VOK_TRY(st.step());
}

}  // namespace vok_store
