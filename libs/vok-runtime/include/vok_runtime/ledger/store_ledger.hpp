// StoreLedger: the model layer's lane records kept in the application's record store, so that
// a vendor session survives a restart. Each lane is one general record of kind
// "vendor_session", its id the lane name and its scope the lane name up to its first "/"
// (the whole name without one); the value is the lane's LaneRecord in its JSON form.
//
// The ledger never fails: a record that cannot be read counts as none, a lost save is only
// logged (target "vok_runtime::ledger"), a failed removal leaves the old record for a later
// save to replace and is not logged. Each operation is one store call; the ledger adds no lock of
// its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "vok_model/session/ledger.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::ledger {

// The record kind of a lane.
inline constexpr std::string_view kVendorSessionKind = "vendor_session";

class StoreLedger final : public vok_model::session::SessionLedger {
 public:
  explicit StoreLedger(std::shared_ptr<const vok_store::Store> store);

  std::optional<vok_model::session::LaneRecord> load(std::string_view lane) override;
  void save(std::string_view lane, const vok_model::session::LaneRecord& record) override;
  void remove(std::string_view lane) override;

 private:
  std::shared_ptr<const vok_store::Store> store_;
};

}  // namespace vok_runtime::ledger
