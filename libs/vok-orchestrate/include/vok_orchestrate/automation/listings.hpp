// What the interface lists of automations and their runs, and how a manual start is
// acknowledged:
//   Entry       one automation: its active revision, last acknowledged start, pending start,
//               webhook availability, definition and current revision (in that key order);
//   Page        a page of the project's automations, latest change first, and the next cursor;
//   RunSummary  one run in short (its revision as a number);
//   RunPage     a page of an automation's runs, newest first, and the next cursor.
// A cursor is the compact JSON [order value, id] of the page's last item (the definition's
// `updated_ms`, the run's `created_ms`); a cursor whose item is gone or changed fails with
// "the list changed; refresh it". A page holds 1 to 100 items (a limit of 0 gives 1, above
// 100 gives 100) and reads one item more than it shows to learn whether another page follows.
//
// Every operation here runs inside the caller's store transaction, so one page or entry comes
// from one state of the store; a failure writes nothing the caller commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kWebhookKind = "automation_webhook";

enum class WebhookAvailability : std::uint8_t { pending, local, verified };
VOK_JSON_CODEC(WebhookAvailability);

struct Entry {
  std::optional<Revision> active{};
  std::optional<StartReceipt> last_start{};
  std::optional<ManualStart> pending_start{};
  std::optional<WebhookAvailability> webhook_availability{};
  Definition definition{};
  Revision revision{};

  friend bool operator==(const Entry&, const Entry&) = default;
};
VOK_JSON_CODEC(Entry);

struct Page {
  std::vector<Entry> entries{};
  std::optional<std::string> next{};
  friend bool operator==(const Page&, const Page&) = default;
};
VOK_JSON_CODEC(Page);

struct RunSummary {
  std::string id{};
  std::string work{};
  std::string conversation{};
  std::uint64_t revision = 0;
  RunOrigin origin{};
  RunPhase phase = RunPhase::pending;
  std::optional<std::string> error{};
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};
VOK_JSON_CODEC(RunSummary);

struct RunPage {
  std::vector<RunSummary> runs{};
  std::optional<std::string> next{};
  friend bool operator==(const RunPage&, const RunPage&) = default;
};
VOK_JSON_CODEC(RunPage);

// The limit a page keeps to: 1 to 100.
std::uint64_t page_size(std::uint64_t limit);
RunSummary summary_of(const Run& run);

// The automation `id` as the interface shows it; refused with "the automation is
// unavailable" or "the webhook is unavailable".
Result<Entry> automation_entry(vok_store::records::RecordTransaction& tx, std::string_view id);
// A page of the transaction's project's automations.
Result<Page> automation_page(vok_store::records::RecordTransaction& tx,
                             std::optional<std::string_view> cursor, std::uint64_t limit);
// A page of the runs of `automation`; refused with "the automation is unavailable".
Result<RunPage> automation_history(vok_store::records::RecordTransaction& tx,
                                   std::string_view automation,
                                   std::optional<std::string_view> cursor, std::uint64_t limit);
// The receipt of a manual start whose run exists: stored (replacing the last one and
// deleting the pending start) when the pending start is this one, stored only when there is
// none yet otherwise; refused with "the automation execution is unavailable" when the run is
// not there and "this start request names another execution" when it asked for something
// else.
Result<StartReceipt> acknowledge_start(vok_store::records::RecordTransaction& tx,
                                       std::string_view project, const ManualStart& start);

}  // namespace vok_orchestrate::automation
