// The native relay's delivery pass, its request and the retained turn completions
// (native_push_service.hpp).
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/native_push_service.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_host::native_push {

namespace json = vok_core::json;
namespace http = vok_net::http;

namespace {

// One turn that may deserve a notification, in the shape shared by open notices and retained
// completions. Its `id` goes into the request digest, so the same id always leads to the same
// delivery record for a registration.
struct Candidate {
  std::string id;
  std::optional<std::string> chat;
  std::uint64_t at_ms = 0;
  std::string kind;
};

// Zero when `at` lies ahead of `now`, as after a clock set back; a plain unsigned subtraction
// would wrap and make a fresh entry look far too old.
std::uint64_t age_of(std::uint64_t now, std::uint64_t at) {
  return now > at ? now - at : 0;
}

HostError relay_store_failure(const auto& error) {
  return HostError(error.message());
}

// All or nothing: one record that does not read as `T` fails the whole list, and with it the
// caller's pass.
template <class T>
Result<std::vector<T>> listed_as(const vok_store::Store& store, std::string_view kind) {
  auto listed = store.records().list(kind, "");
  if (!listed) return std::unexpected(relay_store_failure(listed.error()));
  std::vector<T> out;
  for (const auto& v : *listed) {
    auto read = json::from_value<T>(v);
    if (!read) return std::unexpected(HostError(read.error().message()));
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace

// Finds the notice and chat behind an attention id by going through the stored deliveries. A
// malformed id is an error; a well-formed one that matches no delivery of `owner` gives an empty
// result.
Result<std::optional<NativePush::Resolved>> NativePush::resolve(
    std::string_view owner, std::string_view attention_id) const {
  const bool shaped =
      attention_id.size() == 64 &&
      std::all_of(attention_id.begin(), attention_id.end(), [](char c) {
        // `isalnum` is undefined for negative values, hence the cast of a possibly signed `char`.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
      });
  if (!shaped) return fail("invalid notification locator");
  // Registration and delivery expiries are in seconds, while the clock gives milliseconds.
  const std::uint64_t now = now_ms_() / 1000;
  for (const auto& d : VOK_TRY(listed_as<Delivery>(*store_, kDeliveryKind))) {
    if (d.owner != owner || d.body.attention_id != attention_id) continue;
    const auto reg = VOK_TRY(registration(d.registration));
    // A delivery record can outlast its registration, so the registration must still exist, belong
    // to the same owner and be unexpired.
    if (!reg || reg->owner != owner || now >= reg->expires) continue;
    return std::optional<Resolved>(Resolved{d.notice_id, d.chat_id});
  }
  return std::optional<Resolved>{};
}

// Retains an ended turn as a record that `look` later reads as a candidate, and removes once it is
// too old.
Status NativePush::completed(std::string_view chat, std::optional<std::uint32_t> turn,
                             bool answered) {
  if (!has_devices()) return {};
  const std::uint64_t now = now_ms_();
  // With a turn number the id is repeatable: turn 7 of a chat reported twice gets the same id.
  // Without one, the time tells completions apart.
  const std::string last = turn ? std::to_string(*turn) : std::to_string(now);
  const Completion c{.id = digest({"completed", chat, last}),
                     .chat = std::string(chat),
                     .at_ms = now,
                     .kind = answered ? "completed" : "needs_attention"};
  auto value = json::to_value(c);
  if (!value) return fail(value.error().message());
  if (auto put = store_->records().put(kCompletionKind, c.id, "", *value); !put)
    return std::unexpected(relay_store_failure(put.error()));
  return {};
}

// Posts one delivery and reads its receipt. Each failure, from encoding to a receipt id of the
// wrong form, gives none, and `look` then leaves the record "unknown".
std::optional<Receipt> NativePush::send(const Config& config, std::string_view registration,
                                        const std::string& capability, const DeliveryBody& body,
                                        const vok_os::sync::CancelToken& cancel) const {
  auto text = json::to_text(body);
  if (!text) return std::nullopt;
  http::Request request{
      .method = http::Method::post,
      .url = config.origin + "/v1/mobile-push/deliveries/" + std::string(registration)};
  request.headers.push_back({"Authorization", "Bearer " + capability, true});
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(*text);
  auto response = relay_.send(std::move(request), cancel);
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  auto answer = response->read_all(kLongestReceipt);
  if (!answer) return std::nullopt;
  auto receipt = json::from_text<Receipt>(*answer);
  if (!receipt || !uuid_text(receipt->receipt_id)) return std::nullopt;
  return std::move(*receipt);
}

// One pass over all registrations and candidates. True means another pass is needed, because a
// candidate is still held back or a retry is scheduled.
Result<bool> NativePush::look(const std::vector<OpenNotice>& notices,
                              const std::optional<vok_server::access::Tokens>& tokens,
                              std::uint64_t wait_ms, const vok_os::sync::CancelToken& cancel) {
  // Read once, so the whole pass judges ages and expiries by the same moment.
  const std::uint64_t now_ms = now_ms_();
  const std::uint64_t now = now_ms / 1000;
  if (!config_ || now >= config_->until || !tokens) return false;
  const Config& config = *config_;

  std::vector<Candidate> candidates;
  for (const auto& n : notices) {
    std::optional<std::string> chat;
    // The tag "chat:ab" gives chat "ab"; with another tag the chat stays empty and the collapse id
    // is made from the notice id instead.
    if (n.tag.starts_with("chat:")) chat = n.tag.substr(5);
    candidates.push_back(
        {n.id, std::move(chat), n.at_ms,
         n.question || n.id.starts_with("failed/") ? "needs_attention" : "completed"});
  }
  const auto records = store_->records();
  for (auto& c : VOK_TRY(listed_as<Completion>(*store_, kCompletionKind))) {
    if (age_of(now_ms, c.at_ms) <= kCandidateLifeMs) {
      candidates.push_back({c.id, c.chat, c.at_ms, c.kind});
    } else if (auto removed = records.remove(kCompletionKind, c.id); !removed) {
      return std::unexpected(relay_store_failure(removed.error()));
    }
  }
  bool look_again = false;
  // Deliveries stay for a day past their expiry, where `resolve` can still find them. The first
  // comparison keeps the unsigned subtraction from wrapping.
  for (const auto& d : VOK_TRY(listed_as<Delivery>(*store_, kDeliveryKind)))
    if (now > d.body.expiry && now - d.body.expiry > 86'400)
      if (auto removed = records.remove(kDeliveryKind, d.body.request_id); !removed)
        return std::unexpected(relay_store_failure(removed.error()));

  for (const auto& reg : VOK_TRY(listed_as<Registration>(*store_, kRegistrationKind))) {
    if (reg.route != config.route || now >= reg.expires ||
        !tokens->external_client_hash_live(reg.owner)) {
      VOK_TRY(remove(reg.owner, reg.id));
      continue;
    }
    const bool foreground = in_foreground(reg.id);
    for (const auto& c : candidates) {
      // A newly added registration gets nothing for turns that ended before it.
      if (c.at_ms < reg.added_ms || age_of(now_ms, c.at_ms) > kCandidateLifeMs) continue;
      // Held back, not dropped: with `wait_ms` 5000, a candidate 3000 ms old waits for a later
      // pass, as does each one while the app is in the foreground.
      if (foreground || age_of(now_ms, c.at_ms) < wait_ms) {
        look_again = true;
        continue;
      }
      const std::string request_id = digest({"delivery", reg.id, reg.owner, c.id});
      auto stored = records.get(kDeliveryKind, request_id);
      if (!stored) return std::unexpected(relay_store_failure(stored.error()));
      Delivery d;
      if (*stored) {
        auto read = json::from_value<Delivery>(**stored);
        if (!read) return std::unexpected(HostError(read.error().message()));
        d = std::move(*read);
        // Any other state is settled or was handed over with its outcome unknown, so it is not
        // sent again.
        if (d.state != "retry") continue;
      } else {
        // The earliest limit wins: at 10000, with the registration ending at 12000 and the
        // configuration at 20000, the expiry is 12000, not 13600. Retries keep this first value.
        const std::uint64_t expiry = std::min({now + 3'600, reg.expires, config.until});
        d = Delivery{.registration = reg.id,
                     .owner = reg.owner,
                     .notice_id = c.id,
                     .chat_id = c.chat,
                     .body = {.request_id = request_id,
                              .attention_id = digest({"attention", request_id}),
                              .collapse_id = digest({"collapse", reg.id, c.chat ? *c.chat : c.id}),
                              .expiry = expiry,
                              .kind = c.kind},
                     .state = "retry",
                     .attempts = 0,
                     .next_attempt = 0};
      }
      // Attempts 0, 1 and 2 pass, so a delivery is tried at most three times.
      if (d.state != "retry" || d.attempts > 2 || now >= d.body.expiry) continue;
      if (now < d.next_attempt) {
        look_again = true;
        continue;
      }
      // Saved as handed over before the request leaves: a lost answer or a crash never
      // makes a second notification.
      d.state = "unknown";
      d.attempts += 1;
      VOK_TRY(save(request_id, d));
      // Access is looked up again just before sending, since it may have ended since the
      // registration was listed.
      if (!tokens->external_client_hash_live(d.owner)) continue;
      if (!VOK_TRY(registration(reg.id))) continue;
      if (!secrets_) return fail("notification secret storage unavailable");
      auto capability = secrets_->get(capability_key(reg.id));
      if (!capability) return fail("could not read notification capability");
      if (!*capability) continue;
      const auto receipt = send(config, reg.id, **capability, d.body, cancel);
      if (receipt) {
        if (receipt->state == "retry") {
          // `attempts` already counts this try: after the first and second a retry is scheduled,
          // after the third the state stays "unknown".
          if (d.attempts <= 2) {
            d.state = "retry";
            d.next_attempt = now + 60;
            look_again = true;
          }
        } else if (receipt->state == "accepted" || receipt->state == "sending" ||
                   receipt->state == "refused" || receipt->state == "unknown") {
          // Only these four states are taken over; other text in a receipt leaves "unknown" in
          // place.
          d.state = receipt->state;
        }
      }
      VOK_TRY(save(request_id, d));
    }
  }
  return look_again;
}

}  // namespace vok_host::native_push
