// The method table. Scopes are decided here once; transports read them through
// Host::scope_of and never keep a list of their own.
#include "vok_host/methods.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vok_host::methods {

namespace {

// Short file-local aliases, so that each row of the table reads as a name and a scope.
constexpr auto D = CallerScope::device;
constexpr auto O = CallerScope::owner;

// Every method known by its exact name, with the scope a caller needs. `find` scans it from the
// top and takes the first match, so a name entered twice would keep the scope of its first row.
// The size is spelled out: a row added without raising 102 does not compile, while a number too
// high leaves value-initialized rows at the end. The scope is only half of a new method's entry:
// unless its name also stands in one of the lists below, or begins with `model_account` or
// `dictation_`, `relay_of` answers `other` and `relay_refusal` turns it down while a place is
// shown.
constexpr std::array<Method, 102> kMethods{{
    // feature handlers and resource operations reach anything: owner
    {"ext", O},
    {"resource", O},
    // welcome and views
    {"hello", D},
    {"sessions", D},
    {"projects", D},
    {"new_session", D},
    {"open_session", D},
    {"window_new_session", O},
    {"rename_session", D},
    {"switch_project", D},
    {"open_project", D},
    {"add_project", O},
    {"rename_project", O},
    {"project_folder", O},
    {"project_terminal_open", O},
    {"transcript", D},
    {"summary", D},
    {"working", D},
    // turns
    {"send", D},
    {"steer", D},
    {"cancel", D},
    {"approve", D},
    {"command", O},
    {"execution_mode", D},
    {"trace", D},
    {"context", D},
    // computers and places
    {"computers", O},
    {"computer_hosts", O},
    {"computer_add", O},
    {"computer_remove", O},
    {"computer_terminal", O},
    {"places", D},
    // agents, placement and copies
    {"agents", D},
    {"agent_move", O},
    {"agent_end", O},
    {"agent_restore", O},
    {"agent_folder", O},
    // groups, exchanges, contacts and workers
    {"groups", D},
    {"group_create", O},
    {"group_update", O},
    {"group_delete", O},
    {"group_messages", D},
    {"group_send", D},
    {"exchange_talk", O},
    {"exchange_lines", D},
    {"agent_contacts", D},
    {"worker_offers", O},
    {"worker_setup", O},
    // attention, push and devices
    {"attention", D},
    {"attention_all", D},
    {"attention_seen", D},
    {"attention_open", D},
    {"attention_clear", D},
    {"attention_answer", D},
    {"attention_go", O},
    {"push_key", D},
    {"push_add", D},
    {"push_remove", D},
    {"push_devices", O},
    {"push_here", D},
    {"devices_signed_in", O},
    {"device_sign_out", O},
    // keys, capabilities, plug-ins and model accounts
    {"api_keys", O},
    {"api_key_save", O},
    {"api_key_forget", O},
    {"capabilities", O},
    {"capability_connect", O},
    {"capability_turn", O},
    {"capability_disconnect", O},
    {"plugins", O},
    {"plugin_add", O},
    {"plugin_remove", O},
    {"plugin_restart", O},
    {"marketplace_plugins", O},
    {"marketplace_add", O},
    {"marketplace_remove", O},
    {"models", D},
    {"model_accounts", O},
    {"model_account_key", O},
    {"model_account_add", O},
    {"model_account_usage", O},
    {"model_account_rename", O},
    {"model_account_remove", O},
    {"model_account_reconnect", O},
    {"subscription_usage", O},
    // dictation and computer-use safety
    {"dictation_begin", D},
    {"dictation_chunk", D},
    {"dictation_status", D},
    {"dictation_cancel", D},
    {"dictation_finish", D},
    {"dictation_preview", D},
    {"computer_review", O},
    {"computer_context", O},
    {"computer_check", O},
    {"computer_stop", O},
    {"computer_acknowledge", O},
    // model, call view, frame check and project upload
    {"model", D},
    {"call", D},
    {"frame_check", O},
    {"upload_project_parts", O},
    {"upload_project_finish", O},
    {"upload_project_cancel", O},
}};

// Handled here whatever the window shows.
constexpr std::array<std::string_view, 46> kLocal{"hello",
                                                  "ext",
                                                  "places",
                                                  "working",
                                                  "sessions",
                                                  "projects",
                                                  "plugins",
                                                  "computers",
                                                  "api_keys",
                                                  "push_key",
                                                  "push_add",
                                                  "push_here",
                                                  "push_remove",
                                                  "push_devices",
                                                  "attention",
                                                  "attention_all",
                                                  "attention_go",
                                                  "attention_seen",
                                                  "attention_answer",
                                                  "agent_end",
                                                  "agent_move",
                                                  "agent_folder",
                                                  "agent_restore",
                                                  "plugin_add",
                                                  "plugin_remove",
                                                  "plugin_restart",
                                                  "capabilities",
                                                  "capability_turn",
                                                  "capability_connect",
                                                  "capability_disconnect",
                                                  "api_key_save",
                                                  "api_key_forget",
                                                  "computer_add",
                                                  "computer_hosts",
                                                  "computer_remove",
                                                  "computer_terminal",
                                                  "marketplace_add",
                                                  "marketplace_remove",
                                                  "marketplace_plugins",
                                                  "devices_signed_in",
                                                  "device_sign_out",
                                                  "project_folder",
                                                  "rename_project",
                                                  "upload_project_parts",
                                                  "upload_project_finish",
                                                  "upload_project_cancel"};

// Answered as `Relay::leave_first`. No name here is in `kLocal`, which `relay_of` reads before it;
// one put in both would count as local and this entry would have no effect.
constexpr std::array<std::string_view, 3> kLeaveFirst{"switch_project", "open_project",
                                                      "add_project"};

// Names answered as `Relay::chat_scoped`. The `model_account` and `dictation_` families reach the
// same answer by prefix in `relay_of` and so are not repeated here. An entry must also have a row
// in `kMethods`, because `relay_of` checks that before it answers; without one the name falls to
// `other`. As in the other lists, the count has to follow the entries: one too high adds an empty
// name, which `listed` would then match for an empty method.
constexpr std::array<std::string_view, 21> kChatScoped{"send",
                                                       "steer",
                                                       "cancel",
                                                       "approve",
                                                       "model",
                                                       "models",
                                                       "command",
                                                       "context",
                                                       "summary",
                                                       "trace",
                                                       "call",
                                                       "transcript",
                                                       "rename_session",
                                                       "new_session",
                                                       "open_session",
                                                       "resource",
                                                       "agents",
                                                       "worker_offers",
                                                       "worker_setup",
                                                       "computer_context",
                                                       "subscription_usage"};

// These have no row in `kMethods`, so `find` gives null for them and `scope_of` answers owner.
// Their relay answer comes from this list alone.
constexpr std::array<std::string_view, 5> kRelayOnly{"place_bring", "place_changes", "place_setup",
                                                     "place_key", "place_models"};

// Whole-name, case-sensitive comparison: `computer` does not match `computers`. The scan is
// linear, so the lists need no sorting and may be grouped freely.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// The view is of the static table, so it stays valid for the whole run and callers may keep it.
std::span<const Method> exact() {
  return kMethods;
}

// Null means that the name has no exact row, which is also the answer for names known only by
// prefix, such as one beginning with `chat_`.
const Method* find(std::string_view name) {
  auto it = std::ranges::find(kMethods, name, &Method::name);
  // The address is that of the row in the static table, not of a copy, so the pointer never
  // dangles.
  return it == kMethods.end() ? nullptr : &*it;
}

// A name without a row gets the stricter answer, owner: `groups` gives device from its row, while
// `place_key` or a misspelt name gives owner. A method forgotten in the table is thus closed to
// device callers rather than opened to them.
CallerScope scope_of(std::string_view method) {
  const Method* m = find(method);
  return m ? m->scope : CallerScope::owner;
}

// Sorts names that belong to a family rather than to the table. No row of `kMethods` begins with
// any of the three prefixes, and no prefix begins another, so the order of the tests is free.
// `project_resource` has no trailing underscore and therefore matches the bare name and any longer
// one; `project_folder` gives `none`.
Prefix prefix_of(std::string_view method) {
  if (method.starts_with("chat_")) return Prefix::chat;
  if (method.starts_with("copy_")) return Prefix::copy;
  if (method.starts_with("project_resource")) return Prefix::project_resource;
  return Prefix::none;
}

// The first match decides. The lists share no name today, so the order matters only once a name is
// put in two of them. Prefix families are not looked at here: a `chat_` name comes out as `other`.
Relay relay_of(std::string_view method) {
  if (listed(kLocal, method)) return Relay::local;
  if (listed(kLeaveFirst, method)) return Relay::leave_first;
  // A prefix alone is not enough; the name must have a row too. `dictation_begin` has one and is
  // chat scoped, while an unknown `dictation_x` becomes `other` and can be refused.
  if (listed(kChatScoped, method) || method.starts_with("model_account") ||
      method.starts_with("dictation_"))
    return find(method) ? Relay::chat_scoped : Relay::other;
  // Reached by names without a row, hence tested apart from the `find` check above.
  if (listed(kRelayOnly, method)) return Relay::relay_only;
  return Relay::other;
}

// Gives the text to refuse with, or nothing when the method may go on. The text says that nothing
// ran, so a caller has to ask before it starts the method.
std::optional<std::string> relay_refusal(std::string_view method,
                                         std::optional<std::string_view> shown_place) {
  // With no place shown nothing is refused, not even an unknown name. With one shown, only `other`
  // is: `send` passes, `groups` on a place `lab` is refused. A place that is present but empty
  // still counts as shown.
  if (!shown_place || relay_of(method) != Relay::other) return std::nullopt;
  return fmt::format("`{}` is not routed for resources on {}; nothing ran on this computer", method,
                     *shown_place);
}

}  // namespace vok_host::methods
