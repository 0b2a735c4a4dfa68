// Reading and writing the automation records in a store transaction: the record's JSON value
// through its codec, a store failure as the `Store` error and a record that does not read as
// the `Json` error.
#pragma once

#include <optional>
#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::automation::detail {

template <class T>
Result<std::optional<T>> get(vok_store::records::RecordTransaction& tx, std::string_view kind,
                             std::string_view id) {
  auto stored = tx.get_record(kind, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::optional<T>();
  auto read = vok_core::json::from_value<T>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::optional<T>(std::move(*read));
}

template <class T>
Result<vok_core::json::Value> value_of(const T& record) {
  auto value = vok_core::json::to_value(record);
  if (!value) return std::unexpected(OrchError(std::move(value).error()));
  return std::move(*value);
}

template <class T>
Status put(vok_store::records::RecordTransaction& tx, std::string_view kind, std::string_view id,
           const T& record) {
  const auto value = VOK_TRY(value_of(record));
  if (auto put = tx.put_record(kind, id, value); !put)
    return std::unexpected(OrchError(std::move(put).error()));
  return {};
}

template <class T>
Status insert(vok_store::records::RecordTransaction& tx, std::string_view kind, std::string_view id,
              const T& record) {
  const auto value = VOK_TRY(value_of(record));
  if (auto inserted = tx.insert_record(kind, id, value); !inserted)
    return std::unexpected(OrchError(std::move(inserted).error()));
  return {};
}

}  // namespace vok_orchestrate::automation::detail
