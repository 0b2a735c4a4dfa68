// The rows table (rows.hpp): gathered once from the features, found by name, and the
// admission of a call by its row.
#include "vok_host/rows.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context.hpp"
#include "feature_rows.hpp"
#include "models.hpp"
#include "plugins.hpp"
#include "waiting.hpp"

namespace vok_host::rows {

std::span<const Row> all() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    for (const auto& feature :
         {handler_rows(), welcome_rows(),  conversation_rows(),  turn_rows(),
          view_rows(),    device_rows(),   exchange_rows(),      dictation_rows(),
          worker_rows(),  agent_rows(),    attention_rows(),     terminal_rows(),
          upload_rows(),  chat_rows(),     group_rows(),         schedule_rows(),
          place_rows(),   frame_rows(),    models::model_rows(), plugins::plugin_rows(),
          copy_rows(),    computer_rows(), held_owner_rows(),    waiting()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return table;
}

std::span<const PageRecord> page_records() {
  static const std::vector<PageRecord> table = [] {
    std::vector<PageRecord> out;
    for (const auto& feature :
         {welcome_records(), conv_records(), summary_records(), agent_records(), terminal_records(),
          device_records(), copy_records(), skill_records()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return table;
}

const Row* find(std::string_view method) {
  const auto rows = all();
  const auto exact =
      std::ranges::find_if(rows, [&](const Row& r) { return !r.is_prefix && r.name == method; });
  if (exact != rows.end()) return &*exact;
  const auto prefix = std::ranges::find_if(
      rows, [&](const Row& r) { return r.is_prefix && method.starts_with(r.name); });
  return prefix == rows.end() ? nullptr : &*prefix;
}

CallerScope scope_of(std::string_view method) {
  const Row* r = find(method);
  return r && r->scope ? *r->scope : CallerScope::owner;
}

std::optional<std::string> admit(const Row* row, const HostCaller& caller, Value& params) {
  if (row && !row->window_refusal.empty() && caller.via != HostCaller::Via::window)
    return std::string(row->window_refusal);
  if (params.is_object()) {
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

std::optional<std::string> relay_refusal(std::string_view method,
                                         std::optional<std::string_view> shown_place) {
  if (!shown_place) return std::nullopt;
  const Row* r = find(method);
  if (r && r->relay != Relay::other) return std::nullopt;
  return fmt::format("`{}` is not routed for resources on {}; nothing ran on this computer", method,
                     *shown_place);
}

Result<Value> answer(const Row& row, std::string_view method, const Context& context,
                     const Value& params, const vok_os::sync::CancelToken& cancel) {
  if (row.family) return row.family(context, method, params, cancel);
  if (row.handler) return row.handler(context, params, cancel);
  if (!row.refusal.empty()) return fail(std::string(row.refusal));
  return fail(fmt::format("unknown method `{}`", method));
}

}  // namespace vok_host::rows
