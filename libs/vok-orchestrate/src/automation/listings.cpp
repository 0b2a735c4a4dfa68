// Automation and run listings and start receipts (see listings.hpp).
#include "vok_orchestrate/automation/listings.hpp"

#include <algorithm>

#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_os/io_error.hpp"
#include "vok_store/error.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

constexpr std::uint64_t kMaxPage = 100;

constexpr auto kAutoAvailability = json::vocabulary<WebhookAvailability>({
    {"pending", WebhookAvailability::pending},
    {"local", WebhookAvailability::local},
    {"verified", WebhookAvailability::verified},
});

// The store refuses a cursor that no longer names an item of its listing as invalid input,
// with the words the person reads ("the list changed; refresh it").
OrchError page_error(vok_store::StoreError e) {
  // Only invalid input becomes a refusal with the store's wording; other store errors are passed
  // on as they are.
  if (const auto* io = e.get<vok_store::StoreError::Io>();
      io != nullptr && io->error.kind() == vok_os::IoErrorKind::invalid_input)
    return OrchError::not_allowed(io->error.message());
  return OrchError(std::move(e));
}

OrchError unavailable() {
  return OrchError::not_allowed("the automation is unavailable");
}

// The cursor text of an item: [order, id].
Result<std::string> cursor_of(std::uint64_t order, std::string_view id) {
  // Order 1700 and id "a1" give the array [1700,"a1"]. The order must be the value of the field
  // the listing is sorted by, or the next page would start at the wrong place.
  std::string text;
  json::StringSink sink(text);
  json::TextWriter w(sink);
  const auto written = [&]() -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.u64(order));
    VOK_TRY(w.string(id));
    return w.end_array();
  }();
  if (!written) return std::unexpected(OrchError(written.error()));
  return text;
}

template <class T>
Result<T> read_value(const json::Value& v) {
  auto read = json::from_value<T>(v);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::move(*read);
}

// The availability of the active connection of the automation's endpoint, when both are on.
Result<std::optional<WebhookAvailability>> availability_of(RecordTransaction& tx,
                                                           const Definition& d) {
  // A disabled automation or one without a webhook yields no value, and its endpoint is not read.
  if (!d.enabled || !d.webhook) return std::optional<WebhookAvailability>();
  const WebhookEndpoint endpoint = VOK_TRY(webhooks::endpoint(tx, *d.webhook));
  if (!endpoint.enabled || !endpoint.active) return std::optional<WebhookAvailability>();
  return std::optional(endpoint.active->availability);
}

Result<Entry> entry_of(RecordTransaction& tx, Definition definition) {
  Entry entry;
  entry.revision = VOK_TRY(read_revision(tx, definition.id, definition.revision));
  // The active revision is optional and may differ from the current one read above, so the entry
  // carries both.
  if (definition.active_revision)
    entry.active = VOK_TRY(read_revision(tx, definition.id, *definition.active_revision));
  entry.last_start = VOK_TRY(detail::get<StartReceipt>(tx, kStartReceiptKind, definition.id));
  entry.pending_start = VOK_TRY(detail::get<ManualStart>(tx, kManualStartKind, definition.id));
  entry.webhook_availability = VOK_TRY(availability_of(tx, definition));
  // Moved last, because the reads above still need its id, revisions and webhook.
  entry.definition = std::move(definition);
  return entry;
}

}  // namespace

VOK_JSON_CODEC_FROM(WebhookAvailability, kAutoAvailability)
VOK_JSON_CODEC_FROM(Entry, records::kEntry)
VOK_JSON_CODEC_FROM(Page, records::kPage)
VOK_JSON_CODEC_FROM(RunSummary, records::kRunSummary)
VOK_JSON_CODEC_FROM(RunPage, records::kRunPage)

std::uint64_t page_size(std::uint64_t limit) {
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 500 becomes 100.
  return std::clamp<std::uint64_t>(limit, 1, kMaxPage);
}

RunSummary summary_of(const Run& run) {
  return {.id = run.id,
          .work = run.work,
          .conversation = run.conversation,
          .revision = run.revision.number,
          .origin = run.origin,
          .phase = run.phase,
          .error = run.error,
          .created_ms = run.created_ms,
          .updated_ms = run.updated_ms};
}

Result<Entry> automation_entry(RecordTransaction& tx, std::string_view id) {
  auto definition = VOK_TRY(read_definition(tx, id));
  if (!definition) return std::unexpected(unavailable());
  return entry_of(tx, std::move(*definition));
}

Result<Page> automation_page(RecordTransaction& tx, std::optional<std::string_view> cursor,
                             std::uint64_t limit) {
  const std::uint64_t size = page_size(limit);
  // Asks for one record more than the page holds. Its presence shows that another page exists,
  // without a separate count.
  const auto values = tx.queries().page(kDefinitionKind, "updated_ms", cursor, size + 1);
  if (!values) return std::unexpected(page_error(values.error()));
  // Every record read is a definition, the one past the page included.
  std::vector<Definition> definitions;
  definitions.reserve(values->size());
  for (const json::Value& v : *values) definitions.push_back(VOK_TRY(read_value<Definition>(v)));
  Page page;
  if (definitions.size() > size) {
    // With size 20 and 21 records read, the last is dropped and the cursor names the twentieth. It
    // uses updated_ms, the field this query sorts by. The cut comes before entry_of, so no
    // revisions or receipts are read for the extra one.
    definitions.resize(size);
    page.next = VOK_TRY(cursor_of(definitions.back().updated_ms, definitions.back().id));
  }
  // Each definition is moved into its entry, so the cursor has to be built before this loop.
  for (Definition& definition : definitions)
    page.entries.push_back(VOK_TRY(entry_of(tx, std::move(definition))));
  return page;
}

Result<RunPage> automation_history(RecordTransaction& tx, std::string_view automation,
                                   std::optional<std::string_view> cursor, std::uint64_t limit) {
  const auto definition = VOK_TRY(read_definition(tx, automation));
  // An unknown automation is refused, which keeps it distinct from one that has no runs and gets
  // an empty page.
  if (!definition) return std::unexpected(unavailable());
  const std::uint64_t size = page_size(limit);
  const auto values = tx.queries().page_matching(kRunKind, "automation", automation, "created_ms",
                                                 cursor, size + 1);
  if (!values) return std::unexpected(page_error(values.error()));
  // Every record read is a run, the one past the page included.
  RunPage page;
  for (const json::Value& v : *values) page.runs.push_back(summary_of(VOK_TRY(read_value<Run>(v))));
  if (page.runs.size() > size) {
    // The same one-past-the-end check as in automation_page, but this cursor uses created_ms,
    // because runs are sorted by it.
    page.runs.resize(size);
    page.next = VOK_TRY(cursor_of(page.runs.back().created_ms, page.runs.back().id));
  }
  return page;
}

// Finds the run that a manual start led to and records a receipt for it. The run id and input
// digest are recomputed from the request, so nothing has to be remembered between the start and
// this call, and repeating the call finds the same run.
Result<StartReceipt> acknowledge_start(RecordTransaction& tx, std::string_view project,
                                       const ManualStart& start) {
  const RunOrigin from = origin::Manual{start.request};
  VOK_TRY(from.validate());
  const std::string run_id = VOK_TRY(from.run_id(project, start.automation));
  const std::string digest =
      VOK_TRY(from.input_digest(start.automation, start.expected, start.inputs));
  const auto run = VOK_TRY(detail::get<Run>(tx, kRunKind, run_id));
  if (!run)
    return std::unexpected(OrchError::not_allowed("the automation execution is unavailable"));
  // The run id is derived without the expected revision or the inputs. A request reused with other
  // inputs therefore finds the earlier run, and this comparison refuses it.
  if (run->input_digest != digest)
    return std::unexpected(OrchError::not_allowed("this start request names another execution"));
  StartReceipt receipt{.request = start, .run = run->id, .work = run->work};
  const auto pending = VOK_TRY(detail::get<ManualStart>(tx, kManualStartKind, start.automation));
  // The stored start is still this one, so its receipt replaces any older receipt and the pending
  // record is removed, both through the same transaction.
  if (pending && *pending == start) {
    VOK_TRY(detail::put(tx, kStartReceiptKind, start.automation, receipt));
    if (auto deleted = tx.delete_record(kManualStartKind, start.automation); !deleted)
      return std::unexpected(OrchError(deleted.error()));
  } else {
    const auto existing =
        VOK_TRY(detail::get<StartReceipt>(tx, kStartReceiptKind, start.automation));
    // The pending start is gone or belongs to another request. A receipt already stored is kept,
    // so a late repeat of an old start cannot replace a newer one; this one is written only if
    // there is none.
    if (!existing) VOK_TRY(detail::put(tx, kStartReceiptKind, start.automation, receipt));
  }
  // The caller gets the receipt for its own request, even when the stored one belongs to another.
  return receipt;
}

}  // namespace vok_orchestrate::automation
