// SessionLedger: where lane records are loaded, saved and removed. Implementations are
// shared by reference and called from any thread. MemoryLedger keeps them in the process;
// the store-backed ledger of the runtime is the persistent one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_model/session/lane_record.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_model::session {

class SessionLedger {
 public:
  virtual ~SessionLedger() = default;
  // The record last saved for the lane and not removed since; none when there is none or it
  // cannot be read.
  virtual std::optional<LaneRecord> load(std::string_view lane) = 0;
  // Stores a copy of the record, replacing any earlier one. Failures are the ledger's own
  // business and are not reported.
  virtual void save(std::string_view lane, const LaneRecord& record) = 0;
  // Forgets the lane's record; a lane with no record is left as it is.
  virtual void remove(std::string_view lane) = 0;
};

// A map lane name -> LaneRecord behind a mutex; nothing outlives the process.
class MemoryLedger final : public SessionLedger {
 public:
  std::optional<LaneRecord> load(std::string_view lane) override;
  void save(std::string_view lane, const LaneRecord& record) override;
  void remove(std::string_view lane) override;

 private:
  vok_os::sync::Mutex<std::map<std::string, LaneRecord, std::less<>>> lanes_;
};

}  // namespace vok_model::session
