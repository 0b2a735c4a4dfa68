// The webhook of one automation: its endpoint (`WebhookEndpoint`, store kind
// "automation_webhook", keyed by its id), the connections an endpoint holds (`WebhookConnection`:
// the draft the latest set-up wrote, and the active one an activation copied from it), the part
// of a connection an activation freezes (`WebhookSnapshot`, kept with the activation record in
// activation.hpp), the receipt of one set-up request
// (`WebhookSetupReceipt`, "automation_webhook_setup", keyed by the set-up id) and the delivery
// log (`WebhookDelivery` with its `DeliveryState`, "automation_webhook_log": one record per
// endpoint, a JSON array oldest first of at most kDeliveryLogLength entries; a store an
// earlier build wrote may hold it as rows of the store's bounded log of that kind and key,
// which the endpoint's next entry moves into the record).
//
// Identities, each a prefix and the BLAKE3 hex of a compact JSON array:
//   endpoint id   "wh-" [project, automation]
//   set-up id     "hc-" [project, automation, request]: the receipt's key and the id of the
//                 connection the request made
//   set-up digest "v1:" [automation, revision, url, max_per_hour]: what the request asked
//
// JSON: every key always, in declared order, absent values as null; readers take the keys in
// any order (unknown keys ignored, a repeated key refused) or the array of the values in
// declared order. An endpoint's "active" may be missing or null, "active_since_ms" missing (0,
// null refused); a connection's "verified_ms" missing or null; a delivery's "reason" and "run"
// missing or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/run_origin.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kWebhookSetupKind = "automation_webhook_setup";
inline constexpr std::string_view kWebhookLogKind = "automation_webhook_log";
// The newest entries a delivery log keeps.
inline constexpr std::size_t kDeliveryLogLength = 100;
// How long a verified draft stays good for activation.
inline constexpr std::uint64_t kWebhookVerifiedFor = 300000;

struct WebhookConnection {
  std::string id{};  // the set-up id of the request that made it
  std::string url{};
  std::uint32_t max_per_hour = 0;
  WebhookAvailability availability = WebhookAvailability::pending;
  std::optional<std::uint64_t> verified_ms{};
  friend bool operator==(const WebhookConnection&, const WebhookConnection&) = default;
};
VOK_JSON_CODEC(WebhookConnection);

struct WebhookEndpoint {
  std::string id{};
  std::string project{};
  std::string automation{};
  std::string account{};
  WebhookConnection draft{};
  std::optional<WebhookConnection> active{};
  std::uint64_t active_since_ms = 0;
  bool enabled = false;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  WebhookSnapshot draft_snapshot() const;
  std::optional<WebhookSnapshot> active_snapshot() const;
  friend bool operator==(const WebhookEndpoint&, const WebhookEndpoint&) = default;
};
VOK_JSON_CODEC(WebhookEndpoint);

struct WebhookSetupReceipt {
  std::string endpoint{};
  std::string request{};  // as the caller gave it, untrimmed
  std::string digest{};
  WebhookConnection connection{};  // as the request made it: pending
  std::uint64_t created_ms = 0;
  friend bool operator==(const WebhookSetupReceipt&, const WebhookSetupReceipt&) = default;
};
VOK_JSON_CODEC(WebhookSetupReceipt);

enum class DeliveryState : std::uint8_t { preview, received, rejected, admitted, duplicate };
VOK_JSON_CODEC(DeliveryState);

struct WebhookDelivery {
  std::uint64_t at_ms = 0;
  DeliveryState state = DeliveryState::received;
  std::optional<std::string> reason{};
  std::optional<std::string> run{};
  friend bool operator==(const WebhookDelivery&, const WebhookDelivery&) = default;
};
VOK_JSON_CODEC(WebhookDelivery);

// What one webhook event became: its run ("pending", executed by the delivery) and whether
// the event had named it already.
struct WebhookAdmission {
  Run run{};
  bool duplicate = false;
};

namespace webhooks {

// The refusal every webhook path gives for a missing or misfiled endpoint: `NotAllowed` "the
// webhook is unavailable".
OrchError unavailable();

// "wh-" and the hex of [project, automation].
Result<std::string> endpoint_id(std::string_view project, std::string_view automation);
// "hc-" and the hex of [project, automation, request]; `NotAllowed` "a webhook setup needs a
// bounded request identity" for a request over 256 bytes, blank once trimmed, or holding a
// control character.
Result<std::string> setup_id(std::string_view project, std::string_view automation,
                             std::string_view request);
// "v1:" and the hex of [automation, revision, url, max_per_hour].
Result<std::string> setup_digest(std::string_view automation, std::uint64_t revision,
                                 std::string_view url, std::uint32_t max_per_hour);
// The webhook address of `endpoint` under `base` (origin, "/webhooks/v1/", endpoint id), after
// the base rules: "the webhook address is too long" (over 4096 bytes), "enter a valid webhook
// base address" (no absolute address), "use an HTTPS base on port443 or this runtime's local
// listener, without credentials or another path" (another shape, or a limit outside 1 to 1000).
Result<std::string> webhook_address(std::string_view base, std::string_view endpoint,
                                    std::uint32_t max_per_hour);

// The endpoint stored under `id`: unavailable() when absent or filed under another id.
Result<WebhookEndpoint> endpoint(vok_store::records::RecordTransaction& tx, std::string_view id);

// The endpoint a request address names, read without a transaction and without an
// orchestrator: none for an id that is not "wh-" and 64 hex digits (the store is not read) or
// that names no record; unavailable() for a record filed under another id.
Result<std::optional<WebhookEndpoint>> route(const vok_store::Store& store, std::string_view id);

// Whether a check at `verified_ms` is still good for activation at `now_ms`: at most
// kWebhookVerifiedFor old, a check stamped after `now_ms` (another clock, or this one set back)
// counting as just made.
bool check_fresh(std::uint64_t verified_ms, std::uint64_t now_ms);

// For the activation of a webhook revision whose definition names `named` and which froze
// `frozen`: "the webhook connection is not verified" without a snapshot; the endpoint's
// failures; "the webhook connection changed before activation" when the definition names
// another endpoint, the draft's snapshot is not `frozen`, the draft is pending or was never
// verified, or its check is older than kWebhookVerifiedFor (a `verified_ms` after `now_ms`
// counts as just now). Then
// the draft becomes the active connection, active since `now_ms`, the endpoint enabled; it is
// written and returned.
Result<WebhookEndpoint> arm(vok_store::records::RecordTransaction& tx,
                            const std::optional<std::string>& named,
                            const std::optional<WebhookSnapshot>& frozen, std::uint64_t now_ms);
// What admitting a run of `automation` for the delivery `origin`, verified by the connection
// `verified` at its time, needs of the endpoint, checked in this order: the endpoint
// (unavailable()); "the webhook has no active connection"; "the activation has no verified
// webhook connection" without `frozen`; "the verified webhook connection changed before
// admission" unless the endpoint is enabled, is this project's and automation's, carries the
// origin's account, the origin's source is "webhook", `verified` names the active connection
// and is later than its activation, and the active snapshot is `frozen`.
// `read` is the endpoint as this same transaction read it already, if it did (it is read
// here otherwise).
Status admission_checks(vok_store::records::RecordTransaction& tx, std::string_view project,
                        std::string_view automation, const RunOrigin& origin,
                        const std::optional<std::pair<std::string, std::uint64_t>>& verified,
                        const std::optional<WebhookSnapshot>& frozen,
                        const WebhookEndpoint* read = nullptr);
// One use of the endpoint's window of the hour of `now_ms` (at most `max_per_hour`), then of
// all webhooks' (at most 1000): "the webhook admission limit was reached" when either is full.
Status reserve_admission(vok_store::records::RecordTransaction& tx, std::string_view endpoint,
                         std::uint32_t max_per_hour, std::uint64_t now_ms);
// For a revocation, or the activation of a revision without the webhook trigger: the endpoint
// `id` disabled (its active connection kept), written and returned.
Result<WebhookEndpoint> disarm(vok_store::records::RecordTransaction& tx, std::string_view id,
                               std::uint64_t now_ms);

}  // namespace webhooks

}  // namespace vok_orchestrate::automation
