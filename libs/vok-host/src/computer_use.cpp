// Computer use as the page sees it (computer_use.hpp), and the forwarders of its holder and
// activity into the feed.
#include "computer_use.hpp"

#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "vok_computer/computers.hpp"
#include "vok_computer/service.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_host {

std::shared_ptr<vok_computer::ComputerService> computer_service(const vok_sdk::Vok& facade) {
  for (const auto& service : facade.parts().per_agent)
    if (auto* computers = dynamic_cast<vok_computer::Computers*>(service.get()))
      return computers->service();
  return nullptr;
}

Value computer_hazard(const vok_sdk::Vok& facade) {
  const auto service = computer_service(facade);
  if (!service) return Value();
  auto status = service->message_status();
  if (!status || !*status) return Value();
  return vok_computer::to_json(**status);
}

Value computer_user(const vok_sdk::Vok& facade) {
  const auto service = computer_service(facade);
  if (!service) return Value();
  const std::optional<std::string> holder = service->holder();
  if (!holder) return Value();
  Value user{{"owner", *holder}};
  if (holder->starts_with("session:")) {
    user["who"] = "VOK";
    user["session"] = holder->substr(8);
  } else {
    const auto slash = holder->rfind('/');
    user["who"] = slash == std::string::npos ? *holder : holder->substr(slash + 1);
    user["session"] = nullptr;
  }
  return user;
}

std::string computer_activity_line(const vok_computer::ComputerActivity& a) {
  using vok_computer::ActivityPhase;
  switch (a.phase) {
    case ActivityPhase::waiting_permission:
      return "Allow VOK to use " + a.app;
    case ActivityPhase::waiting_person:
      return "Waiting for you to finish";
    case ActivityPhase::acting:
      return "Using " + a.app;
    case ActivityPhase::verifying:
      return "Checking " + a.app;
    case ActivityPhase::hazardous:
      return "A draft in " + a.app + " needs attention";
    case ActivityPhase::stopped:
      return "Stopped";
    case ActivityPhase::refused:
      return "That action was not allowed";
    case ActivityPhase::failed:
      return "Could not use " + a.app;
    case ActivityPhase::submitted_unconfirmed:
      return "The message may have sent. Check " + a.app;
    case ActivityPhase::confirmed:
      return "Confirmed in " + a.app;
    case ActivityPhase::idle:
      return "";
  }
  return "";
}

std::optional<Status> turn_computer(const vok_sdk::Vok& facade, const std::string& id, bool on) {
  std::string name;
  for (char c : id)
    if (c != ' ' && c != '\t' && c != '\n') name.push_back(static_cast<char>(std::tolower(c)));
  if (name != "computer") return std::nullopt;
  const auto service = computer_service(facade);
  if (!service) return std::nullopt;
  if (auto switched = service->set_on(on); !switched)
    return fail("the Computer could not be turned " + std::string(on ? "on" : "off") + ": " +
                switched.error());
  if (on) service->ask_permission();
  return Status{};
}

void Conversations::start_computer_forwarders() {
  const auto service = computer_service(siblings_.vok);
  if (!service) return;
  std::weak_ptr<Feed> feed = feed_;
  std::weak_ptr<vok_computer::ComputerService> weak = service;
  computer_forwarder_ = vok_os::sync::spawn_named(
      "vok-computer",
      [holders = service->watch(), feed, weak, stop = stop_, vok = &siblings_.vok]() mutable {
        while (holders.changed(stop)) {
          auto f = feed.lock();
          if (!f || weak.expired()) return;
          f->send(Value{{"kind", "computer"}, {"user", computer_user(*vok)}});
        }
      });
  computer_activity_forwarder_ = vok_os::sync::spawn_named(
      "vok-computer-act", [activities = service->watch_activity(), feed, stop = stop_]() mutable {
        while (activities.changed(stop)) {
          auto f = feed.lock();
          if (!f) return;
          const auto now = activities.borrow();
          f->send(Value{{"kind", "computer_action"},
                        {"activity", now ? vok_computer::to_json(*now) : Value()},
                        {"line", now ? computer_activity_line(*now) : std::string()}});
        }
      });
  computer_hazard_forwarder_ = vok_os::sync::spawn_named(
      "vok-computer-hzd",
      [hazards = service->watch_message_status(), feed, stop = stop_]() mutable {
        while (hazards.changed(stop)) {
          auto f = feed.lock();
          if (!f) return;
          const auto now = hazards.borrow();
          f->send(Value{{"kind", "computer_hazard"},
                        {"hazard", now ? vok_computer::to_json(*now) : Value()}});
        }
      });
}

namespace rows {

Result<Value> computer_context(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  const auto service = computer_service(x.facade());
  if (!service) return Value();
  return vok_computer::to_json(service->context());
}

Result<Value> computer_stop(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  const auto service = computer_service(x.facade());
  if (!service) return fail("this app does not use the computer");
  const auto was = service->take_back();
  return Value{{"stopped", was ? Value(*was) : Value()}};
}

Result<Value> computer_review(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  const auto service = computer_service(x.facade());
  if (!service) return fail("this app does not use the computer");
  auto review = service->review_message_block();
  if (!review) return fail(review.error());
  return vok_computer::to_json(*review);
}

Result<Value> computer_check(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  const auto service = computer_service(x.facade());
  if (!service) return fail("this app does not use the computer");
  auto checked = service->check_message_again();
  if (!checked) return fail(checked.error());
  return vok_computer::to_json(*checked);
}

Result<Value> computer_acknowledge(const Context& x, const Value& params,
                                   const vok_os::sync::CancelToken&) {
  const auto service = computer_service(x.facade());
  if (!service) return fail("this app does not use the computer");
  auto accepted = params.is_object() ? params.find("accepted_unverified") : params.end();
  if (!params.is_object() || accepted == params.end() || !accepted->is_boolean() ||
      !accepted->get<bool>())
    return fail("review the message app before allowing new drafts");
  auto token = params.find("token");
  const std::string text =
      token != params.end() && token->is_string() ? token->get<std::string>() : std::string();
  auto cleared = service->acknowledge_message_block(text);
  if (!cleared) return fail(cleared.error());
  return Value{{"status", "acknowledged"},
               {"verified", false},
               {"retry_allowed", false},
               {"app", cleared->app},
               {"kind", std::string(vok_computer::hazard_kind_name(cleared->kind))}};
}

}  // namespace rows

}  // namespace vok_host
