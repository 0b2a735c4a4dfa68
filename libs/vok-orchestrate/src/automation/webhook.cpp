// The webhook records: their codecs, identities, address rules and the endpoint reads and
// arming an activation does (see webhook.hpp).
#include "vok_orchestrate/automation/webhook.hpp"

#include <charconv>

#include "digest.hpp"
#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_net/url.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// Derives webhook identities and addresses, reads endpoint records and decides whether a delivery
// may be admitted. An endpoint holds an editable draft connection and, once armed, an active copy
// of it. Arming compares a frozen snapshot with the draft before copying it; admission later
// compares a frozen snapshot with the active copy, and a separate step reserves hourly quota.
// Functions that take a RecordTransaction work inside the caller's transaction, while the route
// lookup reads the store directly.
constexpr auto kAutoDeliveryState = json::vocabulary<DeliveryState>({
    {"preview", DeliveryState::preview},
    {"received", DeliveryState::received},
    {"rejected", DeliveryState::rejected},
    {"admitted", DeliveryState::admitted},
    {"duplicate", DeliveryState::duplicate},
});

constexpr std::size_t kMaxRequest = 256;
// Compared with base.size(), so it counts bytes, and it is applied before the text is parsed.
constexpr std::size_t kMaxBase = 4096;
constexpr std::string_view kShape =
    "use an HTTPS base on port443 or this runtime's local listener, without credentials or "
    "another path";

OrchError refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// A dotted IPv4 address whose first number is 127.
bool loopback_v4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t at = 0;
  // The test is <= so that a trailing dot yields one more, empty part. "127.0.0.1." has size 10
  // and its last dot at 9, so the loop runs again at 10 and refuses; with < it would end with four
  // parts and pass. An empty host fails in the same way.
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it can't use, so "1a" parses as 1 but fails because
    // end isn't the end of the part.
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (parts == 0) first = value;
    ++parts;
    at = dot + 1;
    if (dot == host.size()) break;
  }
  // Short forms such as "127.1" stop here, with two parts counted.
  return parts == 4 && first == 127;
}

// Whether the base has the one shape a webhook base may have.
bool base_shape(std::string_view text, const vok_net::Url& url) {
  // A query or fragment, even an empty one, is refused: the serialised form may drop a lone
  // "?" or "#", so the text is looked at too.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  // Rebuilds the one text an acceptable URL may serialise to: scheme, host, port if present and a
  // single slash. With a path such as /hooks the serialised form is longer and the comparison
  // below fails.
  std::string bare = url.scheme() + "://" + url.host();
  if (url.port()) bare += ":" + std::to_string(*url.port());
  bare += "/";
  // Anything else in the serialised form is a user name, a password or a path.
  if (url.href() != bare) return false;
  // An https base without a port takes the scheme's default and passes; one with port 8443 is
  // refused.
  if (url.scheme() == "https") return url.port_or_default() == 443;
  // Plain http is limited to loopback addresses but may use any port. The name "localhost" is
  // refused, since it is neither a dotted address nor "[::1]", which is compared with its
  // brackets.
  if (url.scheme() == "http") return loopback_v4(url.host()) || url.host() == "[::1]";
  return false;
}

}  // namespace

VOK_JSON_CODEC_FROM(WebhookConnection, records::kWebhookConnection)
VOK_JSON_CODEC_FROM(WebhookEndpoint, records::kWebhookEndpoint)
VOK_JSON_CODEC_FROM(WebhookSetupReceipt, records::kWebhookSetupReceipt)
VOK_JSON_CODEC_FROM(DeliveryState, kAutoDeliveryState)
VOK_JSON_CODEC_FROM(WebhookDelivery, records::kWebhookDelivery)

WebhookSnapshot WebhookEndpoint::draft_snapshot() const {
  // Has the same shape as active_snapshot, so a frozen copy can be compared as a whole. An edit to
  // the draft's id, url or hourly limit makes the comparison fail.
  return WebhookSnapshot{.endpoint = id,
                         .connection = draft.id,
                         .account = account,
                         .url = draft.url,
                         .max_per_hour = draft.max_per_hour};
}

std::optional<WebhookSnapshot> WebhookEndpoint::active_snapshot() const {
  // Stays empty until arm has copied a draft into active.
  if (!active) return std::nullopt;
  return WebhookSnapshot{.endpoint = id,
                         .connection = active->id,
                         .account = account,
                         .url = active->url,
                         .max_per_hour = active->max_per_hour};
}

namespace webhooks {

// A missing record and a record whose id differs from its key both give this text, so the caller
// can't tell them apart.
OrchError unavailable() {
  return refused("the webhook is unavailable");
}

// The two names are hashed as a JSON array, which keeps the boundary between them: ("a", "bc") and
// ("ab", "c") write different arrays although they join to the same letters. The "wh-" prefix is
// the one route looks for.
Result<std::string> endpoint_id(std::string_view project, std::string_view automation) {
  return detail::digest("wh-", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(project));
    VOK_TRY(w.string(automation));
    return w.end_array();
  });
}

// Adds the request to what endpoint_id hashes, so repeating a request for the same automation
// gives the same identity and a new request gives another.
Result<std::string> setup_id(std::string_view project, std::string_view automation,
                             std::string_view request) {
  if (!bounded(request, kMaxRequest))
    return std::unexpected(refused("a webhook setup needs a bounded request identity"));
  return detail::digest("hc-", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(project));
    VOK_TRY(w.string(automation));
    VOK_TRY(w.string(request));
    return w.end_array();
  });
}

// The order of the writes is part of the result: swapping two of them would change the digest for
// the same setup and break comparison with digests made earlier.
Result<std::string> setup_digest(std::string_view automation, std::uint64_t revision,
                                 std::string_view url, std::uint32_t max_per_hour) {
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(automation));
    VOK_TRY(w.u64(revision));
    VOK_TRY(w.string(url));
    VOK_TRY(w.u64(max_per_hour));
    return w.end_array();
  });
}

// The limit isn't part of the address; it is only checked to lie within 1 to 1000, both ends
// included.
Result<std::string> webhook_address(std::string_view base, std::string_view endpoint,
                                    std::uint32_t max_per_hour) {
  if (base.size() > kMaxBase) return std::unexpected(refused("the webhook address is too long"));
  auto url = vok_net::Url::parse(base);
  if (!url) return std::unexpected(refused("enter a valid webhook base address"));
  if (!base_shape(base, *url) || max_per_hour < 1 || max_per_hour > 1000)
    return std::unexpected(refused(kShape));
  // base_shape has ensured that the base ends in a bare root slash, so this relative path lands
  // directly below the host.
  auto joined = vok_net::Url::join(*url, "webhooks/v1/" + std::string(endpoint));
  if (!joined) return std::unexpected(unavailable());
  return joined->href();
}

// Here a missing record is an error, whereas route reports it as an empty result.
Result<WebhookEndpoint> endpoint(RecordTransaction& tx, std::string_view id) {
  auto found = VOK_TRY(detail::get<WebhookEndpoint>(tx, kWebhookKind, id));
  if (!found || found->id != id) return std::unexpected(unavailable());
  return std::move(*found);
}

// An empty result means that no such webhook exists. An error means that the store failed, the
// record couldn't be read, or its own id isn't the key it was found under.
Result<std::optional<WebhookEndpoint>> route(const vok_store::Store& store, std::string_view id) {
  constexpr std::string_view kPrefix = "wh-";
  // An id of the wrong form is answered without touching the store: it must have 67 characters,
  // the prefix and then 64 hexadecimal digits.
  if (id.size() != kPrefix.size() + 64 || !id.starts_with(kPrefix))
    return std::optional<WebhookEndpoint>();
  // The cast matters because isxdigit is undefined for negative values, which a plain char may
  // hold.
  for (const char c : id.substr(kPrefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::optional<WebhookEndpoint>();
  auto stored = store.records().get(kWebhookKind, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::optional<WebhookEndpoint>();
  auto read = json::from_value<WebhookEndpoint>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  if (read->id != id) return std::unexpected(unavailable());
  return std::optional(std::move(*read));
}

bool check_fresh(std::uint64_t verified_ms, std::uint64_t now_ms) {
  // A verification time later than now counts as age 0. With verified 5000 and now 4000 a bare
  // unsigned subtraction would wrap to a huge age. An age equal to the limit still passes.
  return (now_ms > verified_ms ? now_ms - verified_ms : 0) <= kWebhookVerifiedFor;
}

// Every check comes before the first assignment, so a refused activation writes nothing.
Result<WebhookEndpoint> arm(RecordTransaction& tx, const std::optional<std::string>& named,
                            const std::optional<WebhookSnapshot>& frozen, std::uint64_t now_ms) {
  if (!frozen) return std::unexpected(refused("the webhook connection is not verified"));
  WebhookEndpoint found = VOK_TRY(endpoint(tx, frozen->endpoint));
  // An empty name compares unequal to the frozen endpoint, so it is refused as well.
  if (named != frozen->endpoint || found.draft_snapshot() != *frozen ||
      found.draft.availability == WebhookAvailability::pending || !found.draft.verified_ms ||
      !check_fresh(*found.draft.verified_ms, now_ms))
    return std::unexpected(refused("the webhook connection changed before activation"));
  // active is a copy, so later edits to the draft have no effect on admission until the endpoint
  // is armed again.
  found.active = found.draft;
  // admission_checks uses this time as a lower bound for verified deliveries.
  found.active_since_ms = now_ms;
  found.enabled = true;
  found.updated_ms = now_ms;
  VOK_TRY(detail::put(tx, kWebhookKind, found.id, found));
  return found;
}

// The read argument lets a caller pass an endpoint it already holds. It is used only if its id is
// the delivery's endpoint; otherwise the record is fetched through the transaction.
Status admission_checks(RecordTransaction& tx, std::string_view project,
                        std::string_view automation, const RunOrigin& run_origin,
                        const std::optional<std::pair<std::string, std::uint64_t>>& verified,
                        const std::optional<WebhookSnapshot>& frozen, const WebhookEndpoint* read) {
  const auto* delivery = std::get_if<origin::Webhook>(&run_origin);
  if (delivery == nullptr) return std::unexpected(unavailable());
  // Declared outside the branch because read may point into it for the rest of the function.
  std::optional<WebhookEndpoint> own;
  if (read == nullptr || read->id != delivery->endpoint)
    read = &own.emplace(VOK_TRY(endpoint(tx, delivery->endpoint)));
  const WebhookEndpoint& found = *read;
  if (!found.active) return std::unexpected(refused("the webhook has no active connection"));
  if (!frozen) return std::unexpected(refused("the activation has no verified webhook connection"));
  // The verified pair holds a connection id and a time. The time must be strictly later than the
  // arming: armed at 1000, a delivery verified at 1000 is refused and one at 1001 can pass.
  if (!found.enabled || found.automation != automation || found.project != project ||
      found.account != delivery->account || delivery->source != "webhook" || !verified ||
      verified->first != found.active->id || verified->second <= found.active_since_ms ||
      found.active_snapshot() != *frozen)
    return std::unexpected(refused("the verified webhook connection changed before admission"));
  return {};
}

Status reserve_admission(RecordTransaction& tx, std::string_view endpoint,
                         std::uint32_t max_per_hour, std::uint64_t now_ms) {
  constexpr std::uint64_t kHour = 3600000;
  // Integer division rounds down to the start of the hour: 7500000 / 3600000 is 2, which gives the
  // window 7200000. Limits therefore apply to fixed hours, not to the last sixty minutes.
  const std::uint64_t window = now_ms / kHour * kHour;
  const auto reserve = [&](const std::string& key, std::uint32_t limit) -> Result<bool> {
    auto reserved = tx.quotas().reserve(key, window, limit);
    if (!reserved) return std::unexpected(OrchError(std::move(reserved).error()));
    return *reserved;
  };
  // The endpoint's own limit is tried first, so a webhook that has used it up takes nothing from
  // the 1000 an hour shared by all webhooks.
  if (!VOK_TRY(reserve("webhook:" + std::string(endpoint), max_per_hour)) ||
      !VOK_TRY(reserve("webhook:all", 1000)))
    return std::unexpected(refused("the webhook admission limit was reached"));
  return {};
}

// Only enabled is cleared. The active connection stays on the record, and admission_checks refuses
// deliveries because of the flag. Disarming twice just moves updated_ms.
Result<WebhookEndpoint> disarm(RecordTransaction& tx, std::string_view id, std::uint64_t now_ms) {
  WebhookEndpoint found = VOK_TRY(endpoint(tx, id));
  found.enabled = false;
  found.updated_ms = now_ms;
  VOK_TRY(detail::put(tx, kWebhookKind, found.id, found));
  return found;
}

}  // namespace webhooks

}  // namespace vok_orchestrate::automation
