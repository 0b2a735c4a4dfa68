// MemoryLedger: lane records in a map behind the kit's mutex. Every record goes in and out
// as a copy, so a caller changing what it loaded never changes what is stored.
#include "vok_model/session/ledger.hpp"

#include "vok_core/result.hpp"

namespace vok_model::session {

using vok_os::sync::CancelToken;

std::optional<LaneRecord> MemoryLedger::load(std::string_view lane) {
  auto guard = VOK_MUST(lanes_.lock(CancelToken::never()));
  const auto it = guard->find(lane);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

void MemoryLedger::save(std::string_view lane, const LaneRecord& record) {
  LaneRecord copy = record;  // copied before the lock is taken
  auto guard = VOK_MUST(lanes_.lock(CancelToken::never()));
  guard->insert_or_assign(std::string(lane), std::move(copy));
}

void MemoryLedger::remove(std::string_view lane) {
  auto guard = VOK_MUST(lanes_.lock(CancelToken::never()));
  if (const auto it = guard->find(lane); it != guard->end()) guard->erase(it);
}

}  // namespace vok_model::session
