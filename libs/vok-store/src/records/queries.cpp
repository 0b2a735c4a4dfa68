// Queries on the JSON of the scope's records: by field value, by state, by due time, by
// overlapping window, pages newest first with a cursor, and the event that already carries
// given field values. Field texts become the path "$.<field>"; state lists are passed as one
// JSON array expanded by json_each; limits are clamped and applied inside the database,
// before any JSON is parsed.
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "schema.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store::records {

namespace {

using vok_os::IoErrorKind;

constexpr std::uint64_t kMaxLimit = 1001;
constexpr std::uint64_t kMaxStatesAfterLimit = 100;

std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t most) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, most));
}

std::int64_t as_i64(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

std::string path(std::string_view field) {
  return "$." + std::string(field);
}

StoreResult<std::string> json_array(const std::vector<std::string>& texts) {
  return encode(Value(texts));
}

bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Names of letters, digits and "_" joined by single dots: safe to write into a statement.
bool is_field_path(std::string_view field) {
  if (field.empty() || field.size() > 64) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = field.find('.', start);
    if (!is_field_name(field.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A page cursor: the JSON text of [unsigned order value, id text].
StoreResult<std::pair<std::uint64_t, std::string>> parse_cursor(std::string_view text) {
  const Value v = VOK_TRY(decode<Value>(text));
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string())
    return std::unexpected(StoreError(vok_core::json::Error::data(
        "invalid type: page cursor, expected an array of an unsigned integer and a string")));
  return std::pair{v[0].get<std::uint64_t>(), v[1].get<std::string>()};
}

// The rows of valid JSON of `kind`, as a condition written into a statement: for a kind the
// field indexes hold, their own condition word for word (so that they can serve the query);
// for a text kind, which they leave out, valid JSON alone (read without them, row by row).
std::string readable_rows(std::string_view kind) {
  return std::string(field_indexed(kind) ? kFieldRows : std::string_view("json_valid(json)"));
}

}  // namespace

StoreResult<std::vector<Value>> RecordTransaction::Queries::matching(std::string_view kind,
                                                                     std::string_view field,
                                                                     std::string_view value) {
  // A field of plain names is written into the statement with the indexes' condition, so that
  // an index on its expression (schema.cpp) can serve the query; any other text is bound. A
  // damaged row matches no field either way.
  if (is_field_path(field)) {
    auto st = VOK_TRY(prepare(tx_.db_, "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND " +
                                           readable_rows(kind) + " AND json_extract(json,'" +
                                           path(field) + "')=?3 ORDER BY id"));
    st.bind(1, kind).bind(2, tx_.scope_).bind(3, value);
    return all<Value>(st);
  }
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "json_extract(json,?3)=?4 ORDER BY id"));
  st.bind(1, kind).bind(2, tx_.scope_).bind(3, path(field)).bind(4, value);
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::matching_or_unplaced(
    std::string_view kind, std::string_view field, std::string_view value) {
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "(json_extract(json,?3)=?4 OR json_type(json,?3) IS NOT 'text') "
                            "ORDER BY id"));
  st.bind(1, kind).bind(2, tx_.scope_).bind(3, path(field)).bind(4, value);
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::matching_states(
    std::string_view kind, std::string_view field, std::string_view value,
    std::string_view state_field, const std::vector<std::string>& states, std::uint64_t limit) {
  const std::string state_list = VOK_TRY(json_array(states));
  // Fields of plain names are written into the statement, as in matching, so that an
  // index on both expressions (schema.cpp) finds the matching rows without reading the others;
  // "+id" keeps the planner from walking the scope's rows in id order instead.
  if (is_field_path(field) && is_field_path(state_field)) {
    auto st = VOK_TRY(
        prepare(tx_.db_, "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND " +
                             readable_rows(kind) + " AND json_extract(json,'" + path(field) +
                             "')=?3 AND json_extract(json,'" + path(state_field) +
                             "') IN (SELECT value FROM json_each(?4)) ORDER BY +id LIMIT ?5"));
    st.bind(1, kind)
        .bind(2, tx_.scope_)
        .bind(3, value)
        .bind(4, state_list)
        .bind(5, clamp_limit(limit, kMaxLimit));
    return all<Value>(st);
  }
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "json_extract(json,?3)=?4 AND json_extract(json,?5) IN (SELECT value "
                            "FROM json_each(?6)) ORDER BY id LIMIT ?7"));
  st.bind(1, kind)
      .bind(2, tx_.scope_)
      .bind(3, path(field))
      .bind(4, value)
      .bind(5, path(state_field))
      .bind(6, state_list)
      .bind(7, clamp_limit(limit, kMaxLimit));
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::states_after(
    std::string_view kind, std::string_view state_field, const std::vector<std::string>& states,
    std::optional<std::string_view> after, std::uint64_t limit) {
  const std::string state_list = VOK_TRY(json_array(states));
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "json_extract(json,?3) IN (SELECT value FROM json_each(?4)) AND id>?5 "
                            "ORDER BY id LIMIT ?6"));
  st.bind(1, kind)
      .bind(2, tx_.scope_)
      .bind(3, path(state_field))
      .bind(4, state_list)
      .bind(5, after.value_or(std::string_view()))
      .bind(6, clamp_limit(limit, kMaxStatesAfterLimit));
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::matching_due(
    std::string_view kind, std::string_view field, std::string_view value,
    std::string_view due_field, std::uint64_t now, std::uint64_t limit) {
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "json_extract(json,?3)=?4 AND COALESCE(json_extract(json,?5),0)<=?6 "
                            "ORDER BY COALESCE(json_extract(json,?5),0),id LIMIT ?7"));
  st.bind(1, kind)
      .bind(2, tx_.scope_)
      .bind(3, path(field))
      .bind(4, value)
      .bind(5, path(due_field))
      .bind(6, as_i64(now))
      .bind(7, clamp_limit(limit, kMaxLimit));
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::overlapping(
    std::string_view kind, std::string_view start_field, std::string_view end_field,
    std::uint64_t from, std::uint64_t until, std::optional<std::string_view> required_field,
    std::uint64_t limit) {
  if (from >= until)
    return std::unexpected(
        StoreError::io(IoErrorKind::invalid_input, "the record window is empty"));
  auto st = VOK_TRY(prepare(
      tx_.db_,
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND json_extract(json,?3)<?5 AND "
      "(json_extract(json,?4) IS NULL OR json_extract(json,?4)>?6) AND (?7 IS NULL OR "
      "json_extract(json,?7) IS NOT NULL) ORDER BY json_extract(json,?3),id LIMIT ?8"));
  st.bind(1, kind)
      .bind(2, tx_.scope_)
      .bind(3, path(start_field))
      .bind(4, path(end_field))
      .bind(5, as_i64(until))
      .bind(6, as_i64(from));
  if (required_field)
    st.bind(7, path(*required_field));
  else
    st.bind(7, std::nullopt);
  st.bind(8, clamp_limit(limit, kMaxLimit));
  return all<Value>(st);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::page(
    std::string_view kind, std::string_view order_field, std::optional<std::string_view> cursor,
    std::uint64_t limit) {
  return page_filtered(kind, order_field, cursor, limit, std::nullopt);
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::page_matching(
    std::string_view kind, std::string_view filter_field, std::string_view filter_value,
    std::string_view order_field, std::optional<std::string_view> cursor, std::uint64_t limit) {
  return page_filtered(kind, order_field, cursor, limit, std::pair{filter_field, filter_value});
}

StoreResult<std::vector<Value>> RecordTransaction::Queries::page_filtered(
    std::string_view kind, std::string_view order_field, std::optional<std::string_view> cursor,
    std::uint64_t limit, std::optional<std::pair<std::string_view, std::string_view>> filter) {
  std::optional<std::pair<std::uint64_t, std::string>> after;
  if (cursor) {
    after = VOK_TRY(parse_cursor(*cursor));
    const auto record = VOK_TRY(tx_.get_record(kind, after->second));
    bool valid = record.has_value() && record->is_object();
    if (valid) {
      auto order = record->find(std::string(order_field));
      valid = order != record->end() && order->is_number_integer() &&
              (order->is_number_unsigned() || order->get<std::int64_t>() >= 0) &&
              order->get<std::uint64_t>() == after->first;
    }
    if (valid && filter) {
      auto f = record->find(std::string(filter->first));
      valid = f != record->end() && f->is_string() &&
              f->get_ref<const std::string&>() == filter->second;
    }
    if (!valid)
      return std::unexpected(
          StoreError::io(IoErrorKind::invalid_input, "the list changed; refresh it"));
  }
  // Fields of plain names are written into the statement, as in matching: ordered by
  // "updated_ms" or "created_ms", the indexes of schema.cpp give the page in order, so a page
  // reads its own rows instead of sorting the kind's. A damaged row is passed over.
  if (is_field_path(order_field) && (!filter || is_field_path(filter->first))) {
    const std::string order = "COALESCE(json_extract(json,'" + path(order_field) + "'),0)";
    std::string sql =
        "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND " + readable_rows(kind) + " AND ";
    if (filter) sql += "json_extract(json,'" + path(filter->first) + "')=?7 AND ";
    sql += "(?3 IS NULL OR " + order + "<?4 OR (" + order + "=?4 AND id>?3)) ORDER BY " + order +
           " DESC,id LIMIT ?5";
    auto st = VOK_TRY(prepare(tx_.db_, sql));
    st.bind(1, kind).bind(2, tx_.scope_);
    if (after)
      st.bind(3, after->second).bind(4, as_i64(after->first));
    else
      st.bind(3, std::nullopt).bind(4, std::int64_t{0});
    st.bind(5, clamp_limit(limit, kMaxLimit));
    if (filter) st.bind(7, filter->second);
    return all<Value>(st);
  }
  auto st = VOK_TRY(prepare(
      tx_.db_,
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND (?7 IS NULL OR "
      "json_extract(json,?7)=?8) AND (?4 IS NULL OR COALESCE(json_extract(json,?3),0)<?5 OR "
      "(COALESCE(json_extract(json,?3),0)=?5 AND id>?4)) ORDER BY "
      "COALESCE(json_extract(json,?3),0) DESC,id LIMIT ?6"));
  st.bind(1, kind).bind(2, tx_.scope_).bind(3, path(order_field));
  if (after)
    st.bind(4, after->second).bind(5, as_i64(after->first));
  else
    st.bind(4, std::nullopt).bind(5, std::int64_t{0});
  st.bind(6, clamp_limit(limit, kMaxLimit));
  if (filter)
    st.bind(7, path(filter->first)).bind(8, filter->second);
  else
    st.bind(7, std::nullopt).bind(8, std::nullopt);
  return all<Value>(st);
}

StoreResult<std::optional<std::uint64_t>> RecordTransaction::Queries::event_with_fields(
    std::string_view stream, const std::vector<EventField>& fields) {
  if (fields.empty() || fields.size() > 16)
    return std::unexpected(StoreError::io(IoErrorKind::invalid_input,
                                          "event matching needs one to sixteen scalar fields"));
  for (const auto& [name, value] : fields)
    if (!is_field_name(name))
      return std::unexpected(StoreError::io(IoErrorKind::invalid_input,
                                            "event matching needs one to sixteen scalar fields"));
  for (const auto& [name, value] : fields)
    if (value.is_array() || value.is_object())
      return std::unexpected(
          StoreError::io(IoErrorKind::invalid_input, "event matching requires scalar values"));
  std::string sql = "SELECT seq FROM events WHERE stream=?";
  for (std::size_t i = 0; i < fields.size(); ++i)
    sql += " AND json_extract(json, ?) IS json_extract(?, '$')";
  sql += " ORDER BY seq LIMIT 1";
  auto st = VOK_TRY(prepare(tx_.db_, sql));
  int at = 1;
  st.bind(at++, stream);
  for (const auto& [name, value] : fields) {
    // Events are stored scrubbed: the value is matched in the same form.
    const std::string text = VOK_TRY(encode(rows::scrubbed(value)));
    st.bind(at++, path(name));
    st.bind(at++, text);
  }
  if (!VOK_TRY(step(st))) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.int64(0)));
}

}  // namespace vok_store::records
