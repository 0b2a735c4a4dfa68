// The rows table (rows.hpp) found by name, and the admission of a call by its row; the table is
// gathered from the features in row_table.cpp.
#include "vok_host/rows.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vok_host::rows {

const Row* find(std::string_view method) {
  const auto rows = all();
  const auto exact =
      std::ranges::find_if(rows, [&](const Row& r) { return !r.is_prefix && r.name == method; });
  if (exact != rows.end()) return &*exact;
  // The longest prefix the method starts with: a family inside a family ("chat_model_account"
  // inside "chat_") answers its own names, whatever the order the features declare them in.
  const Row* found = nullptr;
  for (const Row& r : rows)
    if (r.is_prefix && method.starts_with(r.name) && (!found || r.name.size() > found->name.size()))
      found = &r;
  return found;
}

CallerScope scope_of(std::string_view method) {
  const Row* r = find(method);
  return r && r->scope ? *r->scope : CallerScope::owner;
}

std::optional<std::string> admit(const Row* row, const HostCaller& caller, Value& params) {
  if (row && !row->window_refusal.empty() && caller.via != HostCaller::Via::window)
    return std::string(row->window_refusal);
  if (params.is_object()) {
    // Members beginning with "_" are what this host says of the caller (who it is, where it
    // called from, that it is the owner or the program's own page), so every one a caller sent
    // goes, not only those this method sets: a handler reading one this method does not set
    // would otherwise take the caller's word for it ("_own_page": true from a paired device
    // would send a message past the approval gate's questions).
    for (auto it = params.begin(); it != params.end();) {
      if (it.key().starts_with('_')) {
        it = params.erase(it);
      } else {
        ++it;
      }
    }
    const Given given = row ? row->given : Given{0};
    if ((given & kDevice) && caller.via == HostCaller::Via::server) {
      params["_by"] = caller.device;
      params["_origin"] = caller.origin;
    }
    if (given & kDictationOwner) params["_dictation_owner"] = caller.owner;
    // Only the program's own page may send a message without the approval gate's questions.
    if ((given & kOwnPage) && caller.via == HostCaller::Via::window) params["_own_page"] = true;
    if ((given & kOwner) && caller.scope == CallerScope::owner) params["_owner"] = true;
    if (given & kCaller) params["_caller"] = caller.owner;
    if ((given & kClientOwner) && caller.via == HostCaller::Via::server &&
        caller.owner.starts_with(vok_server::kDeviceOwnerPrefix))
      params["_client_owner"] = caller.owner.substr(vok_server::kDeviceOwnerPrefix.size());
  }
  const CallerScope needed = row && row->scope ? *row->scope : CallerScope::owner;
  if (caller.scope < needed) return std::string("a paired device may not call this method");
  return std::nullopt;
}

std::string_view relay_name(Relay relay) {
  switch (relay) {
    case Relay::unset:
      return "unset";
    case Relay::refused:
      return "refused";
    case Relay::local:
      return "local";
    case Relay::leave_first:
      return "leave_first";
    case Relay::resource:
      return "resource";
    case Relay::dictation:
      return "dictation";
    case Relay::place_models:
      return "place_models";
    case Relay::place_key:
      return "place_key";
    case Relay::place_changes:
      return "place_changes";
    case Relay::place_bring:
      return "place_bring";
    case Relay::open_session:
      return "open_session";
    case Relay::new_session:
      return "new_session";
    case Relay::approve:
      return "approve";
    case Relay::chat_named:
      return "chat_named";
    case Relay::rename:
      return "rename";
    case Relay::transcript:
      return "transcript";
    case Relay::send:
      return "send";
    case Relay::model:
      return "model";
    case Relay::summary:
      return "summary";
    case Relay::no_context:
      return "no_context";
    case Relay::call:
      return "call";
    case Relay::command:
      return "command";
    case Relay::trace:
      return "trace";
    case Relay::context:
      return "context";
    case Relay::shown_plain:
      return "shown_plain";
    case Relay::shown_whole:
      return "shown_whole";
    case Relay::setup:
      return "setup";
    case Relay::model_account:
      return "model_account";
    case Relay::every_agent:
      return "every_agent";
    case Relay::computer:
      return "computer";
  }
  return "unset";
}

std::string not_routed(std::string_view method, std::string_view place) {
  return fmt::format("`{}` is not routed for resources on {}; nothing ran on this computer", method,
                     place);
}

Result<Value> answer(const Row& row, std::string_view method, const Context& context,
                     const Value& params, const vok_os::sync::CancelToken& cancel) {
  if (row.family) return row.family(context, method, params, cancel);
  if (row.handler) return row.handler(context, params, cancel);
  if (!row.refusal.empty()) return fail(std::string(row.refusal));
  return fail(fmt::format("unknown method `{}`", method));
}

}  // namespace vok_host::rows
