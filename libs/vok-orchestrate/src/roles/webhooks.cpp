// The project orchestrator's webhooks role (see roles/webhooks.hpp).
#include "vok_orchestrate/roles/webhooks.hpp"

#include <algorithm>
#include <iterator>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/run_origin.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

namespace json = vok_core::json;
namespace webhooks = automation::webhooks;
using automation::WebhookAvailability;
using automation::WebhookConnection;
using automation::WebhookDelivery;
using automation::WebhookEndpoint;
using automation::WebhookSetupReceipt;
using vok_store::records::RecordTransaction;

namespace {

// Refusals decided in this role all carry the not_allowed kind with a text saying why, while
// errors of the store or of decoding are wrapped in OrchError as they came.
OrchError webhook_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// Runs `body` as one records transaction of the handle's project, and the body's Result is what
// the caller gets. Checks and writes that must agree with each other belong in one `body`, since
// two calls would let another change come between them.
template <class Body>
auto webhooks_tx(const core::Handle& core, Body&& body) {
  return core->store().records().transact(core->project(), std::forward<Body>(body));
}

// The clock is signed and the records keep unsigned times, so a negative reading is raised to 0
// before the cast. Without that, -5 would turn into 18446744073709551611 and look like a time in
// the far future.
std::uint64_t webhooks_now(const core::Inner& core) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, core.schedule_table().calendar().now_ms));
}

// Has three outcomes: an error when the store fails or the record does not decode, an empty
// optional when no record has that id, and the value otherwise. Absence is no error here, so each
// caller has to decide what a missing record means.
template <class T>
Result<std::optional<T>> webhook_get(RecordTransaction& tx, std::string_view kind,
                                     std::string_view id) {
  auto stored = tx.get_record(kind, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::optional<T>();
  auto read = json::from_value<T>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::optional<T>(std::move(*read));
}

// `insert` chooses between insert_record and put_record. The set-up receipt is inserted, because
// its transaction has just found none under that id; endpoints and delivery logs are put, because
// they are rewritten under the same id.
template <class T>
Status webhook_write(RecordTransaction& tx, std::string_view kind, std::string_view id,
                     const T& record, bool insert) {
  auto value = json::to_value(record);
  if (!value) return std::unexpected(OrchError(std::move(value).error()));
  auto written = insert ? tx.insert_record(kind, id, *value) : tx.put_record(kind, id, *value);
  if (!written) return std::unexpected(OrchError(std::move(written).error()));
  return {};
}

// What set-up derived before its transaction.
struct SetUp {
  std::string automation;
  std::uint64_t revision = 0;
  std::string request;
  std::uint32_t max_per_hour = 0;
  // Derived from the project, the automation and the request. It is the receipt's key and also the
  // id of the connection, which is how a later probe names the set-up it belongs to.
  std::string setup;
  // Derived from the project and the automation alone, so every set-up of one automation leads to
  // the same endpoint, whatever its request or revision.
  std::string endpoint;
  std::string url;
  // Covers the automation, the revision, the address and the hourly limit; it tells a repeated
  // request from one that reuses the request's name for other settings.
  std::string digest;
};

// Makes a set-up repeatable: the first call writes the endpoint, the definition's link and a
// receipt, and a repeat of the same request gets that receipt back with nothing written.
Result<WebhookSetupReceipt> setup_transaction(RecordTransaction& tx, const core::Inner& core,
                                              const SetUp& in) {
  // The receipt is looked up before the definition, so a repeat is still answered after a newer
  // revision was saved. A request first made with a limit of 10 returns its receipt when sent
  // again with 10, and is refused with 20, because the digest then differs.
  if (auto earlier =
          VOK_TRY(webhook_get<WebhookSetupReceipt>(tx, automation::kWebhookSetupKind, in.setup))) {
    if (earlier->digest == in.digest) return std::move(*earlier);
    return std::unexpected(webhook_refused("this setup request already names another connection"));
  }
  auto definition = VOK_TRY(automation::read_definition(tx, in.automation));
  if (!definition) return std::unexpected(webhooks::unavailable());
  // The revision read is the one the definition points at now, not the one the caller named. The
  // comparison below then refuses a caller whose view is out of date, as well as a current
  // revision whose trigger is no webhook.
  const automation::Revision current =
      VOK_TRY(automation::read_revision(tx, in.automation, definition->revision));
  if (in.revision != definition->revision ||
      !std::holds_alternative<automation::trigger::Webhook>(current.draft.trigger))
    return std::unexpected(
        webhook_refused("save the current webhook revision before configuring its connection"));
  const std::uint64_t now = webhooks_now(core);
  // A new connection starts pending and without a verification time; only a probe recorded through
  // `probed` changes that.
  WebhookConnection connection{.id = in.setup,
                               .url = in.url,
                               .max_per_hour = in.max_per_hour,
                               .availability = WebhookAvailability::pending,
                               .verified_ms = std::nullopt};
  // The first set-up creates the endpoint disabled and without an active connection. A later one
  // finds the record and has to match it in id, project and automation before touching it.
  auto endpoint = VOK_TRY(webhook_get<WebhookEndpoint>(tx, automation::kWebhookKind, in.endpoint));
  if (!endpoint) {
    endpoint = WebhookEndpoint{.id = in.endpoint,
                               .project = core.project(),
                               .automation = in.automation,
                               .account = in.endpoint,
                               .draft = connection,
                               .active = std::nullopt,
                               .active_since_ms = 0,
                               .enabled = false,
                               .created_ms = now,
                               .updated_ms = now};
  } else if (endpoint->id != in.endpoint || endpoint->project != core.project() ||
             endpoint->automation != in.automation) {
    return std::unexpected(webhooks::unavailable());
  }
  // Only the draft is replaced. `active`, `active_since_ms` and `enabled` stay as stored, so a
  // connection already in force keeps admitting events while the new draft waits for its probe.
  // This copy has to come before `connection` is moved into the receipt.
  endpoint->draft = connection;
  endpoint->updated_ms = now;
  definition->webhook = in.endpoint;
  definition->updated_ms = now;
  WebhookSetupReceipt receipt{.endpoint = in.endpoint,
                              .request = in.request,
                              .digest = in.digest,
                              .connection = std::move(connection),
                              .created_ms = now};
  // The endpoint is put, not inserted, because it may be new or already stored. The receipt below
  // is inserted in the same transaction, so a stored receipt means that the endpoint and the
  // definition's link were written with it.
  VOK_TRY(webhook_write(tx, automation::kWebhookKind, in.endpoint, *endpoint, false));
  VOK_TRY(automation::put_definition(tx, *definition));
  VOK_TRY(webhook_write(tx, automation::kWebhookSetupKind, in.setup, receipt, true));
  return receipt;
}

// The draft of `endpoint` after a probe of `connection`, written.
Result<WebhookEndpoint> probed(RecordTransaction& tx, const core::Inner& core,
                               std::string_view endpoint, std::string_view connection,
                               std::optional<WebhookAvailability> outcome) {
  WebhookEndpoint found = VOK_TRY(webhooks::endpoint(tx, endpoint));
  // The probe itself runs outside this transaction, and another set-up may have replaced the draft
  // meanwhile. If a probe of connection A ends after B became the draft, the ids differ and the
  // result is refused, so B is not marked by a probe of A.
  if (found.draft.id != connection)
    return std::unexpected(webhook_refused("the webhook connection changed before verification"));
  // An outcome is stored together with its time. A failed probe, given as an empty outcome, puts
  // the draft back to pending and clears the time, so that a pending draft does not keep the time
  // of an earlier success.
  if (outcome) {
    found.draft.availability = *outcome;
    found.draft.verified_ms = webhooks_now(core);
  } else {
    found.draft.availability = WebhookAvailability::pending;
    found.draft.verified_ms = std::nullopt;
  }
  found.updated_ms = webhooks_now(core);
  VOK_TRY(webhook_write(tx, automation::kWebhookKind, found.id, found, false));
  return found;
}

// What the admission of an event found first in its transaction: the run the event named
// already, or what the frozen-run admission needs.
struct Decided {
  WebhookEndpoint endpoint{};
  // When this is set the decision stopped early: the activation and the definition below are
  // empty, and the caller answers with this run.
  std::optional<automation::Run> run{};
  std::optional<automation::PreparedActivation> activation{};
  std::optional<automation::Definition> definition{};
  automation::RunOrigin origin{};
  std::string automation{};
  std::string digest{};  // of the event's inputs
};

// The order of the checks is the rule here: first the credential, then whether the event already
// has a run, and only then the conditions for a new run, which are the event's age, both enabled
// switches and the activation.
Result<Decided> admission_decision(RecordTransaction& tx, const core::Inner& core,
                                   std::string_view endpoint_id, std::string_view credential,
                                   std::string_view event, std::uint64_t event_ms,
                                   const automation::Inputs& inputs) {
  const WebhookEndpoint endpoint = VOK_TRY(webhooks::endpoint(tx, endpoint_id));
  // Compared with the active connection, not the draft, so a credential that was configured but
  // not yet activated admits nothing.
  if (!endpoint.active || endpoint.active->id != credential)
    return std::unexpected(webhook_refused("the verified webhook credential is no longer active"));
  Decided out{.endpoint = endpoint,
              .origin = automation::origin::Webhook{.endpoint = std::string(endpoint_id),
                                                    .source = "webhook",
                                                    .account = endpoint.account,
                                                    .event = std::string(event)},
              .automation = endpoint.automation};
  VOK_TRY(out.origin.validate());
  // The id is computed from the event's origin, the project and the automation, so a repeated
  // delivery arrives at the id of the run the first one made.
  const std::string run_id = VOK_TRY(out.origin.run_id(core.project(), endpoint.automation));
  // Neither the definition nor its revision goes into the digest, so a repeat that arrives after
  // another revision was activated still compares equal as long as its inputs are the same.
  out.digest = VOK_TRY(out.origin.input_digest(endpoint.automation, 0, inputs));
  // This comes before the age and pause checks so that a sender repeating an admitted event still
  // gets its run, even if the webhook was paused or activated anew since. The same event with
  // other inputs is refused, not taken for a repeat.
  if (auto run = VOK_TRY(webhook_get<automation::Run>(tx, automation::kRunKind, run_id))) {
    if (run->input_digest != out.digest)
      return std::unexpected(webhook_refused("this event identity already names another input"));
    out.run = std::move(*run);
    return out;
  }
  // An event of the very millisecond of activation is refused too: with active_since_ms at 1000,
  // an event at 1000 is turned away and one at 1001 goes on.
  if (event_ms <= endpoint.active_since_ms)
    return std::unexpected(webhook_refused("this event predates the current activation"));
  auto definition = VOK_TRY(automation::read_definition(tx, endpoint.automation));
  if (!definition) return std::unexpected(webhooks::unavailable());
  // The automation and its endpoint have separate switches, and either one being off pauses the
  // webhook.
  if (!definition->enabled || !endpoint.enabled)
    return std::unexpected(webhook_refused("this webhook is paused"));
  if (!definition->activation) return std::unexpected(webhooks::unavailable());
  auto activation = VOK_TRY(automation::read_activation(tx, *definition->activation));
  if (!activation) return std::unexpected(webhooks::unavailable());
  if (activation->value.phase != automation::ActivationPhase::active)
    return std::unexpected(webhook_refused("the activation was revoked"));
  // Both records are handed on so that the admission, which runs in this same transaction, need
  // not read them again.
  out.activation = std::move(*activation);
  out.definition = std::move(definition);
  return out;
}

// Whether `entry` is the entry a sender failing its signature leaves.
bool unverified(const WebhookDelivery& entry) {
  // The reason is compared as well as the state, so deliveries rejected for another cause are not
  // thinned out in the log.
  return entry.state == automation::DeliveryState::rejected && entry.reason == kNotVerified;
}

// The rows an earlier build kept the endpoint's log in (the store's bounded log of the same
// kind and key), oldest first; none once they were moved into the record.
Result<std::vector<WebhookDelivery>> log_rows(RecordTransaction& tx, std::string_view endpoint) {
  // The rows keep the order the store gives them. One row that does not decode fails the whole
  // read, so nothing is dropped silently when the rows are moved into the record.
  auto rows = tx.logs().entries(automation::kWebhookLogKind, endpoint);
  if (!rows) return std::unexpected(OrchError(std::move(rows).error()));
  std::vector<WebhookDelivery> log;
  log.reserve(rows->size());
  for (const json::Value& row : *rows) {
    auto entry = json::from_value<WebhookDelivery>(row);
    if (!entry) return std::unexpected(OrchError(std::move(entry).error()));
    log.push_back(std::move(*entry));
  }
  return log;
}

// Keeps the newest kDeliveryLogLength of `log`.
void keep_newest(std::vector<WebhookDelivery>& log) {
  // The list is oldest first, so the surplus is cut from the front: three entries over the limit
  // remove the first three. The size test also keeps the unsigned subtraction from wrapping for a
  // shorter list.
  if (log.size() > automation::kDeliveryLogLength)
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(
                                             log.size() - automation::kDeliveryLogLength));
}

// The endpoint's log, oldest first, the newest kDeliveryLogLength: its record (kWebhookLogKind,
// the whole list), then the rows an earlier build left (the next entry moves them into the
// record). A store holds both only where that build wrote rows after this one had written the
// record, so the rows are the newer entries. `rows` tells whether there were any.
Result<std::vector<WebhookDelivery>> stored_log(RecordTransaction& tx, std::string_view endpoint,
                                                bool* rows = nullptr) {
  // An endpoint that has logged nothing yet has no record, which counts as an empty list.
  std::vector<WebhookDelivery> log =
      VOK_TRY(webhook_get<std::vector<WebhookDelivery>>(tx, automation::kWebhookLogKind, endpoint))
          .value_or(std::vector<WebhookDelivery>{});
  std::vector<WebhookDelivery> older = VOK_TRY(log_rows(tx, endpoint));
  if (rows != nullptr) *rows = !older.empty();
  log.insert(log.end(), std::make_move_iterator(older.begin()),
             std::make_move_iterator(older.end()));
  keep_newest(log);
  return log;
}

// Appends `delivery` to the endpoint's log, the one record of the endpoint rewritten with the
// newest kDeliveryLogLength; an unverified request's entry within kUnverifiedEvery of the last
// one is left out (see roles/webhooks.hpp). Rows an earlier build left are moved into the
// record first, once. The endpoint must exist.
Status webhook_log_append(RecordTransaction& tx, std::string_view endpoint,
                          WebhookDelivery delivery) {
  // Called only for its error: an unknown endpoint ends the append here, before any log is written
  // under its id.
  VOK_TRY(webhooks::endpoint(tx, endpoint));
  bool rows = false;
  std::vector<WebhookDelivery> log = VOK_TRY(stored_log(tx, endpoint, &rows));
  // The rows may go only once stored_log has read them into `log`; from here on, that list is
  // their only copy until it is written below.
  if (rows) {
    auto removed = tx.logs().remove(automation::kWebhookLogKind, endpoint);
    if (!removed) return std::unexpected(OrchError(std::move(removed).error()));
  }
  bool keep = true;
  if (unverified(delivery)) {
    // Searched from the newest entry backwards, so the latest unverified entry is found even when
    // other deliveries were logged after it.
    const auto last = std::find_if(log.rbegin(), log.rend(), unverified);
    if (last != log.rend()) {
      // The times are unsigned and the new one may be the earlier, so the smaller is taken from
      // the larger. With 5000 logged and 4000 arriving the distance is 1000; a plain subtraction
      // would wrap to a huge number and let the entry through.
      const std::uint64_t apart = last->at_ms > delivery.at_ms ? last->at_ms - delivery.at_ms
                                                               : delivery.at_ms - last->at_ms;
      keep = apart >= kUnverifiedEvery;
    }
  }
  // Even when the new entry is left out, the record has to be written if rows were removed above,
  // or those older entries would be lost.
  if (!keep && !rows) return {};
  if (keep) log.push_back(std::move(delivery));
  // stored_log has already cut the list to the limit, but the entry just added can take it one
  // over.
  keep_newest(log);
  return webhook_write(tx, automation::kWebhookLogKind, endpoint, log, false);
}

}  // namespace

Result<WebhookSetupReceipt> CoreWebhooks::configure_webhook(std::string_view automation,
                                                            std::uint64_t revision,
                                                            std::string_view request,
                                                            std::string_view base,
                                                            std::uint32_t max_per_hour) {
  SetUp in{.automation = std::string(automation),
           .revision = revision,
           .request = std::string(request),
           .max_per_hour = max_per_hour,
           .setup = {},
           .endpoint = {},
           .url = {},
           .digest = {}};
  // Each value feeds the next ones: the address needs the endpoint id, and the digest needs the
  // address. All of them are derived before the transaction, so a bad argument fails without
  // opening one.
  in.setup = VOK_TRY(webhooks::setup_id(core_->project(), automation, request));
  in.endpoint = VOK_TRY(webhooks::endpoint_id(core_->project(), automation));
  in.url = VOK_TRY(webhooks::webhook_address(base, in.endpoint, max_per_hour));
  in.digest = VOK_TRY(webhooks::setup_digest(automation, revision, in.url, max_per_hour));
  WebhookSetupReceipt receipt = VOK_TRY(
      webhooks_tx(core_, [&](RecordTransaction& tx) { return setup_transaction(tx, *core_, in); }));
  // Sent once the transaction has succeeded, so a failed set-up announces nothing. A repeat
  // answered from its receipt sends the event as well.
  core_->events().emit(
      event::kind::Automation{.automation = std::string(automation), .run = std::nullopt});
  return receipt;
}

Result<WebhookEndpoint> CoreWebhooks::webhook_endpoint(std::string_view id) {
  return webhooks_tx(core_, [&](RecordTransaction& tx) { return webhooks::endpoint(tx, id); });
}

Result<WebhookEndpoint> CoreWebhooks::record_webhook_probe(std::string_view endpoint,
                                                           std::string_view connection,
                                                           bool local) {
  return webhooks_tx(core_, [&](RecordTransaction& tx) {
    // `local` only chooses which success is recorded. Either one sets the verification time, and
    // either is refused if the draft is no longer `connection`.
    return probed(tx, *core_, endpoint, connection,
                  local ? WebhookAvailability::local : WebhookAvailability::verified);
  });
}

Status CoreWebhooks::record_webhook_probe_failure(std::string_view endpoint,
                                                  std::string_view connection) {
  return webhooks_tx(core_, [&](RecordTransaction& tx) -> Status {
    // The empty outcome marks the failure, and the endpoint that comes back is dropped because the
    // caller needs only the status.
    VOK_TRY(probed(tx, *core_, endpoint, connection, std::nullopt));
    return {};
  });
}

Result<automation::WebhookAdmission> CoreWebhooks::admit_webhook_event(
    std::string_view endpoint, std::string_view credential, std::string_view event,
    std::uint64_t event_ms, const automation::Inputs& inputs) {
  // The event is decided and admitted in one transaction: a repeated event's run is found,
  // a new one's is made. The receiver logs the outcome once this returns. Its commit is left
  // unsynced: the sync the run's execution makes once its claim committed, before the receiver
  // answers, makes it durable (a sync of the log covers every commit made before it began).
  vok_store::records::CommitTicket unsynced;
  // Only the inputs and the verified pair are known up front. The automation, revision, activation
  // and origin are filled in by `decide`, inside the transaction, so they cannot change between
  // the decision and the commit.
  runs::Admitted admitted = VOK_TRY(runs::admit_frozen_run(
      *core_, runs::FrozenAdmission{.inputs = inputs,
                                    .verified = std::pair(std::string(credential), event_ms),
                                    .decide = [&](RecordTransaction& tx, runs::FrozenAdmission& in)
                                        -> Result<std::optional<automation::Run>> {
                                      Decided found = VOK_TRY(
                                          admission_decision(tx, *core_, endpoint, credential,
                                                             event, event_ms, inputs));
                                      // Returning a run ends the admission as a repeat: nothing is
                                      // created and `admitted` stays false, which becomes
                                      // `duplicate` below.
                                      if (found.run) return std::move(found.run);
                                      if (!found.activation)
                                        return std::unexpected(webhooks::unavailable());
                                      in.input_digest = std::move(found.digest);
                                      in.automation = std::move(found.automation);
                                      // The revision is taken from the activation, so the run uses
                                      // what was activated and not what was saved last. It has to
                                      // be read before the next line moves the activation away.
                                      in.revision = found.activation->value.revision;
                                      in.prepared = std::move(*found.activation);
                                      in.origin = std::move(found.origin);
                                      in.endpoint = std::move(found.endpoint);
                                      in.definition = std::move(found.definition);
                                      // The empty optional tells the admission that the event has
                                      // no run yet and that it should go on with the fields set
                                      // above.
                                      return std::optional<automation::Run>();
                                    },
                                    .unsynced = &unsynced}));
  return automation::WebhookAdmission{.run = std::move(admitted.run),
                                      .duplicate = !admitted.admitted};
}

Status CoreWebhooks::record_webhook_delivery(std::string_view endpoint, WebhookDelivery delivery) {
  // An admitted delivery's entry (or a duplicate's) is made durable with its admission by the
  // sync of the run's execution that follows it before the answer; any other is synced here.
  const bool executed_next = delivery.state == automation::DeliveryState::admitted ||
                             delivery.state == automation::DeliveryState::duplicate;
  vok_store::records::CommitTicket unsynced;
  // The entry is moved into the log inside this call, which is why its state was read into
  // `executed_next` beforehand.
  VOK_TRY(core_->store().records().transact_unsynced(
      core_->project(), unsynced, [&](RecordTransaction& tx) -> Status {
        return webhook_log_append(tx, endpoint, std::move(delivery));
      }));
  if (executed_next) return {};
  if (auto synced = core_->store().records().sync(unsynced); !synced)
    return std::unexpected(OrchError(std::move(synced).error()));
  return {};
}

Result<std::vector<WebhookDelivery>> CoreWebhooks::webhook_deliveries(std::string_view endpoint) {
  return webhooks_tx(core_, [&](RecordTransaction& tx) -> Result<std::vector<WebhookDelivery>> {
    // Without this check an unknown endpoint would look like one with an empty log.
    VOK_TRY(webhooks::endpoint(tx, endpoint));
    // Called without `rows`, so reading the log merges older rows into the answer but leaves them
    // where they are; only an append moves them.
    return stored_log(tx, endpoint);
  });
}

}  // namespace vok_orchestrate::project_roles
