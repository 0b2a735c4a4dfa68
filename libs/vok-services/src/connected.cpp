// Connected accounts as the agents' tool source and acquisition provider (see connected.hpp).
#include "vok_services/connected.hpp"

#include <fmt/format.h>

#include "vok_services/google/calendar.hpp"
#include "vok_services/google/mail.hpp"

namespace vok_services {

using vok_connect::catalog::Capability;
using vok_runtime::acquire::AcquisitionResult;

namespace {

// Answers each call from what `connections_` says at that moment and keeps no result between
// calls. A need is turned into a catalog entry by `capability_for`, and the three methods that
// answer in text share one reply for a need that matches none. `tools_of` decides whether an entry
// yields an adapter, both for the tool list and for `acquire`, so the two agree on what can be
// used.
std::string no_match(std::string_view need) {
  return fmt::format("no capability matches `{}`.", need);
}

}  // namespace

// The service names are compared exactly, so a new service needs its own branch here. The context
// owns copies of both texts, so the views only have to live through the call. Callers must test
// the result for null.
std::shared_ptr<vok_tools::Adapter> adapter(
    std::string_view service, const vok_connect::connections::Connections& connections,
    std::string_view account) {
  google::Ctx ctx{
      .service = std::string(service), .account = std::string(account), .connections = connections};
  if (service == "google.calendar") return std::make_shared<google::Calendar>(std::move(ctx));
  if (service == "google.mail") return std::make_shared<google::Mail>(std::move(ctx));
  return nullptr;
}

// Null has three causes: the capability names no service, no account serves it, or `adapter` has
// no branch for the service.
std::shared_ptr<vok_tools::Adapter> ConnectedTools::tools_of(const Capability& capability) const {
  if (!capability.service) return nullptr;
  auto account = connections_.account_for(capability);
  if (!account) return nullptr;
  return adapter(*capability.service, connections_, account->id);
}

std::vector<std::shared_ptr<vok_tools::Adapter>> ConnectedTools::adapters() {
  std::vector<std::shared_ptr<vok_tools::Adapter>> out;
  for (const auto& capability : connections_.catalog().capabilities)
    if (auto a = tools_of(capability)) out.push_back(std::move(a));
  return out;
}

std::string ConnectedTools::find(std::string_view need, const vok_os::sync::CancelToken&) {
  const Capability* c = connections_.capability_for(need);
  if (!c) return no_match(need);
  if (connections_.account_for(*c)) {
    std::string tools;
    // Each entry becomes a pattern over action names: "mail" then "calendar" reads "mail.*,
    // calendar.*".
    for (const auto& t : c->tools) {
      if (!tools.empty()) tools += ", ";
      tools += t + ".*";
    }
    return fmt::format("{} is ready: its tools are {}", c->label, tools);
  }
  // The text gives the catalog's own id, not the wording of `need`, so the follow-up call names
  // the capability exactly.
  return fmt::format(
      "{} ({}) is not connected. acquire_capability with need \"{}\" asks the person to connect "
      "it.",
      c->label, c->says, c->id);
}

std::string ConnectedTools::propose(std::string_view need, const vok_os::sync::CancelToken&) {
  const Capability* c = connections_.capability_for(need);
  if (!c) return no_match(need);
  return fmt::format(
      "Connecting {} opens the sign-in page of {} for the person. Nothing changes until they "
      "allow it.",
      c->label, c->provider.value_or("its provider"));
}

AcquisitionResult ConnectedTools::acquire(std::string_view need, bool approved,
                                          const vok_os::sync::CancelToken&) {
  const Capability* c = connections_.capability_for(need);
  if (!c) return AcquisitionResult{.message = no_match(need), .tools = {}, .acquired = false};
  // The account state is tested before `approved`: a capability that already has its tool is
  // handed over even when `approved` is false. The flag only chooses between the two failure texts
  // below.
  if (auto tool = tools_of(*c)) {
    std::string actions;
    for (const auto& a : *tool->action_list()) {
      if (!actions.empty()) actions += ", ";
      actions += a.name;
    }
    // `tools_of` does not return the account it used, so it is looked up again for its name; if
    // none is found this time, the name is left empty.
    const auto account = connections_.account_for(*c);
    return AcquisitionResult{
        .message = fmt::format("{} is connected ({}). Its tools are ready to call: {}.", c->label,
                               account ? account->name : std::string(), actions),
        .tools = {std::move(tool)},
        .acquired = true};
  }
  if (approved)
    return AcquisitionResult{
        .message = fmt::format("{} is not connected: the sign-in was not finished. Do what you "
                               "can without it and say what is missing.",
                               c->label),
        .tools = {},
        .acquired = false};
  return AcquisitionResult{
      .message = fmt::format(
          "The person did not connect {}. Do what you can without it and say what is missing.",
          c->label),
      .tools = {},
      .acquired = false};
}

bool ConnectedTools::active() {
  return !connections_.connectable().empty();
}

// Gives no text under the same condition that makes `active` false, so the heading never appears
// without at least one line under it.
std::optional<std::string> ConnectedTools::offer() {
  const auto connectable = connections_.connectable();
  if (connectable.empty()) return std::nullopt;
  std::string out =
      "Not connected yet. When the task needs one, call acquire_capability with its name; the "
      "person connects it in a click:";
  for (const auto& c : connectable) out += fmt::format("\n- {}: {}", c.id, c.says);
  return out;
}

bool ConnectedTools::knows(std::string_view need) {
  return connections_.capability_for(need) != nullptr;
}

}  // namespace vok_services
