// The push and device methods (devices.hpp), the host's notices and its asking for a pass.
#include "devices.hpp"

#include <array>
#include <string>

#include "approvals.hpp"
#include "context.hpp"
#include "feature_rows.hpp"
#include "notify/notices.hpp"
#include "notify/notifier.hpp"
#include "params.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host {

namespace {

// Each params struct here is paired with a constexpr table that ties a JSON name to a member. The
// handler reads its params through that table and the method's row in device_rows declares the
// same one, so a field added to a struct has to be added to its table too before a handler can see
// it.
struct PushAddParams {
  Value subscription;
  std::string name;
  Value by;  // "_by": a text, else "local"
  std::string origin;
  bool renew = false;
};
constexpr auto kPushAddParams = params::record<PushAddParams>(
    params::field("subscription", &PushAddParams::subscription),
    params::field("name", &PushAddParams::name), params::field("_by", &PushAddParams::by),
    params::field("_origin", &PushAddParams::origin),
    params::field("renew", &PushAddParams::renew));

// A caller may name a device by id or by endpoint. `id` stays a raw Value because push_remove
// tests its type to choose between the two; read as a plain text, an absent id would look the same
// as an empty one.
struct PushRemoveParams {
  Value id;
  std::string endpoint;
};
constexpr auto kPushRemoveParams =
    params::record<PushRemoveParams>(params::field("id", &PushRemoveParams::id),
                                     params::field("endpoint", &PushRemoveParams::endpoint));

struct PushHereParams {
  std::string endpoint;
  bool visible = false;
};
constexpr auto kPushHereParams =
    params::record<PushHereParams>(params::field("endpoint", &PushHereParams::endpoint),
                                   params::field("visible", &PushHereParams::visible));

struct SignOutParams {
  std::string name;
};
constexpr auto kSignOutParams =
    params::record<SignOutParams>(params::field("name", &SignOutParams::name));

namespace json = vok_core::json;

struct PushKey {
  std::optional<std::string> key;  // none without a key pair
};
constexpr auto kPushKey = answers::record<PushKey>(json::field("key", &PushKey::key));

struct PushAdded {
  bool ok = true;
  bool removed = false;  // a renewal of a device the person removed: nothing stored
};
constexpr auto kPushAdded = answers::record<PushAdded>(json::field("ok", &PushAdded::ok),
                                                       json::field("removed", &PushAdded::removed));

struct PushHere {
  bool ok = true;
};
constexpr auto kPushHere = answers::record<PushHere>(json::field("ok", &PushHere::ok));

// This table describes the notifier's own struct, so a member renamed there has to be followed
// here. device_records publishes the same table as "PushDevice", the name the "push_devices" row
// answers with.
constexpr auto kListedDevice =
    answers::record<notify::ListedDevice>(json::field("name", &notify::ListedDevice::name),
                                          json::field("added_ms", &notify::ListedDevice::added_ms),
                                          json::field("id", &notify::ListedDevice::id));

constexpr auto kSignedInDevice = answers::record<notify::SignedInDevice>(
    json::field("name", &notify::SignedInDevice::name),
    json::field("device", &notify::SignedInDevice::device),
    json::field("created_ms", &notify::SignedInDevice::created_ms),
    json::field("expires_ms", &notify::SignedInDevice::expires_ms),
    json::field("notified", &notify::SignedInDevice::notified));

Result<Value> push_key(const Context& x, const Value&, const CancelToken&) {
  return answers::of(kPushKey, PushKey{.key = x.notices().notifier().public_key()});
}

Result<Value> push_add(const Context& x, const Value& p, const CancelToken&) {
  const auto params = params::read(kPushAddParams, p);
  const std::string by = params.by.is_string() ? params.by.get<std::string>() : "local";
  const auto stored =
      x.notices().notifier().add(params.subscription, params.name, by, params.origin, params.renew);
  if (!stored) return std::unexpected(stored.error());
  // Two outcomes are kept apart: an error has already left as the call's failure, while a stored
  // value of false is still a success and answers ok = true with removed = true.
  return answers::of(kPushAdded, PushAdded{.removed = !*stored});
}

Result<Value> push_remove(const Context& x, const Value& p, const CancelToken&) {
  const auto params = params::read(kPushRemoveParams, p);
  auto& notifier = x.notices().notifier();
  // A text id wins even when an endpoint came with it; an id of another JSON type falls through to
  // the endpoint.
  if (params.id.is_string()) return Value(notifier.remove_id(params.id.get<std::string>()));
  return Value(notifier.remove(params.endpoint));
}

Result<Value> push_here(const Context& x, const Value& p, const CancelToken&) {
  const auto params = params::read(kPushHereParams, p);
  // Nothing is read back from in_view, so the answer is ok = true whatever endpoint was named.
  x.notices().notifier().in_view(params.endpoint, params.visible);
  return answers::of(kPushHere, PushHere{});
}

}  // namespace

// Hands the notifier a function to call, not a finished list, so the notices are gathered when the
// notifier runs it. The function holds a weak pointer: a pass still waiting does not keep this
// object alive. The object has to be owned by a shared_ptr, since otherwise weak_from_this gives
// an empty pointer and the list comes out empty.
void Notices::soon() {
  notifier_->soon([weak = weak_from_this()]() -> std::vector<Notice> {
    // The shared pointer taken here keeps the object alive until list() has returned; if the
    // object is already gone, the pass gets no notices.
    const auto notices = weak.lock();
    return notices ? notices->list() : std::vector<Notice>{};
  });
}

// Joins three sources in a fixed order: the attention items, the approvals, then the held
// questions. Nothing is sorted or checked for duplicates here. One Labels object serves all three.
std::vector<Notice> Notices::list() const {
  std::vector<Notice> out;
  const vok_turn::labels::Labels labels(parts_.labelers);
  for (const auto& item : vok_interact::attention::list(*parts_.engine, labels)) {
    const auto n = vok_interact::attention::notice(item);
    out.push_back(Notice{.id = n.id,
                         .title = n.place,
                         .body = n.line,
                         .tag = n.tag,
                         .at_ms = n.at_ms,
                         .question = n.question});
  }
  // The loop runs over a temporary vector, so its notices can be moved out instead of copied.
  for (auto& n : parts_.approvals->notices(labels)) out.push_back(std::move(n));
  // The source of held questions may be unset, and calling an empty function would throw, hence
  // the test. A question that question_notice makes nothing of is left out.
  if (parts_.held_questions)
    for (const auto& question : parts_.held_questions())
      if (auto made = question_notice(question, labels)) out.push_back(std::move(*made));
  return out;
}

// The names here have to match the ones written by hand in the returns_page texts of device_rows,
// such as "PushDevice[]".
std::span<const rows::PageRecord> device_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"PushDevice", answers::record_shape<kListedDevice>},
      {"SignedInDevice", answers::record_shape<kSignedInDevice>},
  });
  return kRecords;
}

// The four push methods a device calls for itself are marked device(), while listing devices and
// signing one out are marked owner(). The array is static, so the returned span stays valid after
// the call.
std::span<const rows::Row> device_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("push_key")
          .device()
          .local()
          .by(params::none(&push_key))
          .returns(answers::shape<kPushKey>),
      rows::row("push_add")
          .device()
          .local()
          .gives(rows::kDevice)
          .by(params::declares<kPushAddParams>(&push_add))
          .returns(answers::shape<kPushAdded>),
      rows::row("push_remove")
          .device()
          .local()
          .by(params::declares<kPushRemoveParams>(&push_remove))
          .returns_page("boolean"),
      rows::row("push_devices")
          .owner()
          .local()
          .by(params::none([](const Context& x, const Value&, const CancelToken&) -> Result<Value> {
            return answers::list_of(kListedDevice, x.notices().notifier().listed());
          }))
          .returns_page("PushDevice[]"),
      rows::row("push_here")
          .device()
          .local()
          .by(params::declares<kPushHereParams>(&push_here))
          .returns(answers::shape<kPushHere>),
      rows::row("devices_signed_in")
          .owner()
          .local()
          .by(params::none([](const Context& x, const Value&, const CancelToken&) -> Result<Value> {
            return answers::list_of(kSignedInDevice, x.notices().notifier().signed_in());
          }))
          .returns_page("SignedInDevice[]"),
      rows::row("device_sign_out")
          .owner()
          .local()
          .by(params::declares<kSignOutParams>(
              [](const Context& x, const Value& p, const CancelToken&) -> Result<Value> {
                // A failed sign-out leaves as the call's error; otherwise the notifier's own
                // result is the answer, which the row declares as a boolean.
                auto out = x.notices().notifier().sign_out(params::read(kSignOutParams, p).name);
                if (!out) return std::unexpected(out.error());
                return Value(*out);
              }))
          .returns_page("boolean"),
  });
  return kRows;
}

}  // namespace vok_host
