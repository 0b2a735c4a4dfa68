// The store-backed ledger of model-session lanes: one general record per lane.
#include "vok_runtime/ledger/store_ledger.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::ledger {

namespace json = vok_core::json;
using vok_model::session::LaneRecord;

StoreLedger::StoreLedger(std::shared_ptr<const vok_store::Store> store)
    : store_(std::move(store)) {}

std::optional<LaneRecord> StoreLedger::load(std::string_view lane) {
  const auto value = store_->records().get(kVendorSessionKind, lane);
  if (!value || !*value) return std::nullopt;  // a failed read counts as no record
  auto record = json::from_value<LaneRecord>(**value);
  if (!record) return std::nullopt;  // a damaged record counts as none; the next save replaces it
  return std::move(*record);
}

void StoreLedger::save(std::string_view lane, const LaneRecord& record) {
  const auto value = json::to_value(record);
  if (!value) return;  // a record that cannot be written as JSON is not stored
  const std::string_view scope = lane.substr(0, lane.find('/'));
  const auto stored = store_->records().put(kVendorSessionKind, lane, scope, *value);
  if (!stored)
    vok_os::log::warn("vok_runtime::ledger",
                      "could not save vendor session state: " + stored.error().message(),
                      {{"lane", std::string(lane)}});
}

void StoreLedger::remove(std::string_view lane) {
  // A failure leaves the old record, which the next save replaces: it is not reported.
  (void)store_->records().remove(kVendorSessionKind, lane);
}

}  // namespace vok_runtime::ledger
