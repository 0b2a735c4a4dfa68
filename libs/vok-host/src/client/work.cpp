// The tracked work a chat belongs to, as the client API reads it (api.hpp): the chat's latest
// work receipt in its item's snapshot, with the target it was admitted for and the
// orchestrator of the chat's project. A chat without a work item, or whose item holds no
// receipt of this chat, is bound to none.
#include <fmt/format.h>

#include "../context.hpp"
#include "../conversations.hpp"
#include "api.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

Result<std::optional<ClientWork>> Api::work(std::string_view session) const {
  auto stored = host_.engine_->store()->sessions().get(session);
  if (!stored) return fail(stored.error().message());
  if (!*stored) return std::optional<ClientWork>{};
  auto record = vok_core::json::from_value<vok_runtime::session::SessionRecord>(**stored);
  if (!record) return fail(record.error().message());
  if (!record->work_item) return std::optional<ClientWork>{};
  const std::string project = record->project.str();
  const std::string& item = *record->work_item;
  auto orchestrator = Context(host_).agents().siblings().project_orchestrator(project);
  if (!orchestrator) return std::unexpected(host_error(orchestrator.error()));
  auto page = (*orchestrator)->reports().work_detail("user", item);
  if (!page) return fail(page.error().message());
  if (page->entries.empty()) return fail("the conversation's work is unavailable");
  const auto& entry = page->entries.back();
  // The chat's latest receipt: the greatest sequence, the last of equal ones.
  const vok_orchestrate::admission::WorkReceipt* latest = nullptr;
  for (const auto& receipt : entry.receipts)
    if (receipt.conversation == session && (!latest || receipt.sequence >= latest->sequence))
      latest = &receipt;
  if (!latest) return std::optional<ClientWork>{};
  const auto target = entry.targets.find(latest->id);
  if (target == entry.targets.end())
    return fail("the conversation's admitted target is unavailable");
  if (latest->project != project || latest->work != item)
    return fail("the conversation's work belongs to another project");
  return std::optional(
      ClientWork{.target = target->second, .receipt = *latest, .orchestrator = *orchestrator});
}

Result<bool> Api::has_work_binding(std::string_view session) const {
  return VOK_TRY(work(session)).has_value();
}

}  // namespace vok_host::client
