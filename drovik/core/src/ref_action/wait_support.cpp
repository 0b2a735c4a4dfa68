// Wait evidence and process-state enrichment of failed ref actions.
#include "drovik_core/ref_action/ref_action.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core::ref_action {

bool failed_check(const AdapterError& error, std::string_view check) {
  const json::Value* d = error.details();
  if (!d || !d->is_object()) return false;
  const auto checks = d->find("checks");
  if (checks == d->end() || !checks->is_array()) return false;
  for (const auto& c : *checks) {
    if (!c.is_object()) continue;
    const auto name = c.find("check");
    const auto status = c.find("status");
    if (name != c.end() && name->is_string() && *name == check && status != c.end() &&
        status->is_string() && *status == "fail")
      return true;
  }
  return false;
}

AdapterError attach_scroll_recovery_failure(AdapterError error, const AdapterError& scroll) {
  const json::Value attempted = {{"code", code_name(scroll.code())}, {"message", scroll.message()}};
  json::Value details =
      error.details() && error.details()->is_object() ? *error.details() : json::Value::object();
  details["scroll_into_view_attempted"] = attempted;
  error = std::move(error).with_details(std::move(details));
  return error;
}

AdapterError after_scroll(AdapterError error) {
  error.raise_delivery_to_not_delivered();
  const json::Value* d = error.details();
  if (d && !d->is_object()) return error;
  json::Value details = d ? *d : json::Value::object();
  details["preparatory_scroll"] = "may_have_changed_view";
  error = std::move(error).with_details(std::move(details));
  return error;
}

AdapterError attach_process_state_detail(AdapterError error, const ProcessState& state) {
  json::Value details =
      error.details() && error.details()->is_object() ? *error.details() : json::Value::object();
  details["process_state"] = process_state_text(state.kind);
  error = std::move(error).with_details(std::move(details));
  if (error.code() == ErrorCode::stale_ref && state.kind == ProcessState::Kind::exited)
    error = std::move(error).with_suggestion(
        "The target process exited. Run 'list-apps' to see whether the application runs again, "
        "launch it "
        "if it does not, then take a new snapshot");
  return error;
}

AdapterError enrich_with_process_state(const Platform& platform, const RefEntry& entry,
                                       AdapterError error, const Deadline& deadline) {
  if (error.code() != ErrorCode::app_not_found && error.code() != ErrorCode::stale_ref)
    return error;
  if (!entry.process_instance || entry.process_instance->empty()) return error;
  const auto state = platform.processes.process_state(
      ProcessIdentity{entry.pid, *entry.process_instance}, deadline);
  if (!state) return error;
  if (state->kind != ProcessState::Kind::unresponsive)
    return attach_process_state_detail(std::move(error), *state);
  if (!entry.source.app || entry.source.app->empty()) return error;
  const auto apps = platform.inventory.list_apps(deadline);
  if (!apps) return error;
  const AppInfo* same = nullptr;
  int count = 0;
  for (const AppInfo& a : *apps)
    if (a.pid == entry.pid) {
      ++count;
      same = &a;
    }
  if (count != 1 || same->name != *entry.source.app ||
      same->process_instance != entry.process_instance)
    return error;
  json::Value details = json::Value::object();
  if (const json::Value* d = error.details())
    details = d->is_object() ? *d : json::Value{{"cause", *d}};
  details["kind"] = "app_unresponsive";
  details["retryable"] = false;
  AdapterError hung = errors::app_unresponsive(*entry.source.app);
  hung = std::move(hung).with_details(std::move(details)).with_delivery(error.delivery());
  return hung;
}

}  // namespace drovik_core::ref_action
