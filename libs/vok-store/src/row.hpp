// Turning stored JSON text back into values and records, and records into the compact text
// the rows keep. `one` reads the single row of a one-column JSON query: a row decodes into
// T (a decoding failure is Json), no row is none, any other database failure is Sqlite.
// Listings decode every row in order and fail as a whole at the first that does not decode.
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
  if constexpr (std::is_same_v<T, Value>) {
    auto v = vok_core::json::parse(text);
    if (!v) return std::unexpected(StoreError(std::move(v).error()));
    return std::move(*v);
  } else {
    auto r = vok_core::json::from_text<T>(text);
    if (!r) return std::unexpected(StoreError(std::move(r).error()));
    return std::move(*r);
  }
}

// The compact JSON text of a value or record.
template <class T>
StoreResult<std::string> encode(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return vok_core::json::dump(v);
  } else {
    auto r = vok_core::json::to_text(v);
    if (!r) return std::unexpected(StoreError(std::move(r).error()));
    return std::move(*r);
  }
}

template <class T>
StoreResult<std::optional<T>> one(sqlite::Statement& st, int column = 0) {
  auto row = st.step();
  if (!row) return std::unexpected(StoreError(std::move(row).error()));
  if (!*row) return std::optional<T>();
  auto v = decode<T>(st.text(column));
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

template <class T>
StoreResult<std::vector<T>> all(sqlite::Statement& st, int column = 0) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(StoreError(std::move(row).error()));
    if (!*row) return out;
    auto v = decode<T>(st.text(column));
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
}

// Prepares `sql` on `db`, converting the failure.
inline StoreResult<sqlite::Statement> prepare(const sqlite::Database& db, std::string_view sql) {
  auto st = sqlite::Statement::prepare(db, sql);
  if (!st) return std::unexpected(StoreError(std::move(st).error()));
  return std::move(*st);
}

// Runs a prepared statement to its end, converting the failure.
inline StoreResult<void> run(sqlite::Statement& st) {
  if (auto r = st.run(); !r) return std::unexpected(StoreError(std::move(r).error()));
  return {};
}

// One step, converting the failure: true when a row is ready.
inline StoreResult<bool> step(sqlite::Statement& st) {
  auto r = st.step();
  if (!r) return std::unexpected(StoreError(std::move(r).error()));
  return *r;
}

}  // namespace vok_store
