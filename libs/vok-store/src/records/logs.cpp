// The bounded logs of a record transaction's scope (RecordTransaction::Logs): table
// `record_logs`, keyed by (kind, log, seq). Sequence numbers of a log run on by one from its
// newest row and only its oldest rows are removed, so the rows kept are always one unbroken
// run and "the newest `keep`" is the range above `newest - keep`. Values are scrubbed and
// encoded as the records' are.
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store::records {

namespace {

using vok_os::IoErrorKind;

StoreError other_project_log() {
  return StoreError::io(IoErrorKind::permission_denied, "log belongs to another project");
}

}  // namespace

StoreResult<void> RecordTransaction::Logs::append(std::string_view kind, std::string_view key,
                                                  const Value& value, std::uint64_t keep) {
  if (kind.empty() || key.empty() || key.size() > 256 || keep == 0)
    return std::unexpected(
        StoreError::io(IoErrorKind::invalid_input, "a log needs a bounded key and keeps an entry"));
  const std::string json = VOK_TRY(encode(rows::scrubbed(value)));
  std::int64_t newest = 0;
  {
    auto last = VOK_TRY(prepare(tx_.db_,
                                "SELECT seq,scope FROM record_logs WHERE kind=?1 AND log=?2 "
                                "ORDER BY seq DESC LIMIT 1"));
    last.bind(1, kind).bind(2, key);
    if (VOK_TRY(step(last))) {
      if (last.text(1) != tx_.scope_) return std::unexpected(other_project_log());
      newest = last.int64(0);
    }
  }
  const std::int64_t seq = newest + 1;
  auto insert = VOK_TRY(
      prepare(tx_.db_, "INSERT INTO record_logs(kind,log,seq,scope,json) VALUES(?1,?2,?3,?4,?5)"));
  insert.bind(1, kind).bind(2, key).bind(3, seq).bind(4, tx_.scope_).bind(5, json);
  VOK_TRY(run(insert));
  const std::int64_t kept = static_cast<std::int64_t>(std::min<std::uint64_t>(keep, INT64_MAX));
  if (seq > kept) {
    auto oldest =
        VOK_TRY(prepare(tx_.db_, "DELETE FROM record_logs WHERE kind=?1 AND log=?2 AND seq<=?3"));
    oldest.bind(1, kind).bind(2, key).bind(3, seq - kept);
    VOK_TRY(run(oldest));
  }
  return {};
}

StoreResult<std::vector<Value>> RecordTransaction::Logs::entries(std::string_view kind,
                                                                 std::string_view key) {
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT scope,json FROM record_logs WHERE kind=?1 AND log=?2 "
                            "ORDER BY seq"));
  st.bind(1, kind).bind(2, key);
  std::vector<Value> out;
  while (VOK_TRY(step(st))) {
    if (st.text(0) != tx_.scope_) return std::unexpected(other_project_log());
    out.push_back(VOK_TRY(decode<Value>(st.text(1))));
  }
  return out;
}

StoreResult<void> RecordTransaction::Logs::remove(std::string_view kind, std::string_view key) {
  {
    auto owner =
        VOK_TRY(prepare(tx_.db_, "SELECT scope FROM record_logs WHERE kind=?1 AND log=?2 LIMIT 1"));
    owner.bind(1, kind).bind(2, key);
    if (!VOK_TRY(step(owner))) return {};
    if (owner.text(0) != tx_.scope_) return std::unexpected(other_project_log());
  }
  auto all = VOK_TRY(prepare(tx_.db_, "DELETE FROM record_logs WHERE kind=?1 AND log=?2"));
  all.bind(1, kind).bind(2, key);
  VOK_TRY(run(all));
  return {};
}

}  // namespace vok_store::records
