// Computer use as the page sees it (computer_use.hpp), and the forwarders of its holder and
// activity into the feed.
#include "computer_use.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_computer/computers.hpp"
#include "vok_computer/safety.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host {

namespace {

// What the page is told of a message an agent left in another app: its kind and the app.
constexpr auto kHazardStatus = answers::record<vok_computer::HazardStatus>(
    vok_core::json::field("kind", &vok_computer::HazardStatus::kind),
    vok_core::json::field("app", &vok_computer::HazardStatus::app));
// Goes with kHazardStatus into typed_record_shape in computer_records() and gives the page's type
// name for "kind". The member is matched by its JSON name, so a field renamed in the table above
// has to be renamed here too.
constexpr auto kHazardPageTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "HazardKind"},
});

// Whether agents may use the computer, the app in front (null while none is known or the
// switch is off), the desktop's permission with what to switch on while it is not given (null
// otherwise) and whether the screen could not be sampled.
constexpr auto kComputerContext = answers::record<vok_computer::ComputerContext>(
    vok_core::json::field("on", &vok_computer::ComputerContext::on),
    vok_core::json::field("app", &vok_computer::ComputerContext::app),
    vok_core::json::field("permission", &vok_computer::ComputerContext::permission),
    vok_core::json::field("permission_help", &vok_computer::ComputerContext::permission_help),
    vok_core::json::field("sample_failed", &vok_computer::ComputerContext::sample_failed));

}  // namespace

Value computer_context_json(const vok_computer::ComputerContext& context) {
  return answers::of(kComputerContext, context);
}

// computer_hazard(), the hazard forwarder and computer_check all write a hazard through here, so a
// field added to kHazardStatus appears in the three of them at once.
Value computer_hazard_json(const vok_computer::HazardStatus& status) {
  return answers::of(kHazardStatus, status);
}

// The array is static, so the returned span stays valid after the call. The names are the ones the
// rows below give to returns_page(): "MessageHazard" for computer_check and "ComputerContext |
// null" for computer_context. Renaming a record means changing its row as well.
std::span<const rows::PageRecord> computer_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"MessageHazard", answers::typed_record_shape<kHazardStatus, kHazardPageTypes>},
      {"ComputerContext", answers::record_shape<kComputerContext>},
  });
  return kRecords;
}

// Looks through the facade's per-agent services for the first one that is a
// vok_computer::Computers and shares its service. An entry of another type, or a null one, makes
// the cast give null and is passed over. The search runs anew on each call, and callers have to
// test the result before use.
std::shared_ptr<vok_computer::ComputerService> computer_service(const vok_sdk::Vok& facade) {
  for (const auto& service : facade.parts().per_agent)
    if (auto* computers = dynamic_cast<vok_computer::Computers*>(service.get()))
      return computers->service();
  return nullptr;
}

Value computer_hazard(const vok_sdk::Vok& facade) {
  const auto service = computer_service(facade);
  if (!service) return Value();
  // The status has two layers: the outer one is an error or a success, and the inner one is a
  // hazard or nothing. The outer layer must be tested first, since looking inside a failed result
  // is undefined behaviour.
  auto status = service->safety().message_status();
  // A safety state the program refuses is said, so that the page can warn before the person
  // turns the computer on.
  if (!status) return Value{{"error", status.error()}};
  if (!*status) return Value();
  return computer_hazard_json(**status);
}

// Builds the page's user from the holder's id. "session:42" gives "who" as "VOK" and "session" as
// "42"; "team/helper" gives "who" as "helper" and a null "session". "owner" keeps the whole id in
// both cases.
Value computer_user(const vok_sdk::Vok& facade) {
  const auto service = computer_service(facade);
  if (!service) return Value();
  const std::optional<std::string> holder = service->hold().holder();
  if (!holder) return Value();
  Value user{{"owner", *holder}};
  if (holder->starts_with("session:")) {
    user["who"] = "VOK";
    // 8 is the length of "session:", so the two must change together. A holder that is just the
    // prefix gives an empty session, because substr accepts a start equal to the length.
    user["session"] = holder->substr(8);
  } else {
    // The last slash counts: "a/b/c" is shown as "c", and an id without a slash is shown whole.
    const auto slash = holder->rfind('/');
    user["who"] = slash == std::string::npos ? *holder : holder->substr(slash + 1);
    user["session"] = nullptr;
  }
  return user;
}

// The comparison is with the whole trimmed id, so " Computer " matches while "computers" and an id
// of white space alone do not.
bool names_the_computer(std::string_view id) {
  return vok_core::text::ascii_lower(vok_core::text::trim_white_space(id)) == "computer";
}

// Starts one named thread for each thing the page follows: the holder, the activity and the
// hazard. Each waits for a change, builds an event from the current state and sends it to the
// feed, until changed() gives false or the feed is gone. Without a computer no thread is started.
void Conversations::start_computer_forwarders() {
  const auto service = computer_service(siblings_.vok);
  if (!service) return;
  // Held weakly and locked afresh for each event, so a waiting thread does not keep the feed
  // alive.
  std::weak_ptr<Feed> feed = feed_;
  std::weak_ptr<vok_computer::ComputerService> weak = service;
  // The thread keeps a plain pointer to the facade, so the facade must outlive this forwarder.
  computer_forwarder_ =
      vok_os::sync::spawn_named("vok-computer", [holders = service->hold().watch(), feed, weak,
                                                 stop = stop_, vok = &siblings_.vok]() mutable {
        while (holders.changed(stop)) {
          auto f = feed.lock();
          if (!f || weak.expired()) return;
          // The user is read again through the facade, not taken from the watch. The event
          // therefore has the form computer_user() gives elsewhere, and it shows the holder at the
          // time of sending, which may be newer than the change that woke the thread.
          f->send(Value{{"kind", "computer"}, {"user", computer_user(*vok)}});
        }
      });
  computer_activity_forwarder_ = vok_os::sync::spawn_named(
      "vok-computer-act", [activities = service->watch_activity(), feed, stop = stop_]() mutable {
        while (activities.changed(stop)) {
          auto f = feed.lock();
          if (!f) return;
          // With no current activity the event is still sent, with a null "activity" and an empty
          // "line".
          const auto now = activities.borrow();
          f->send(Value{
              {"kind", "computer_action"},
              {"activity", now ? vok_computer::to_json(*now) : Value()},
              {"line", now ? vok_turn::labels::computer_activity_line(*now) : std::string()}});
        }
      });
  computer_hazard_forwarder_ = vok_os::sync::spawn_named(
      "vok-computer-hzd",
      [hazards = service->safety().watch_message_status(), feed, stop = stop_]() mutable {
        while (hazards.changed(stop)) {
          auto f = feed.lock();
          if (!f) return;
          // The event carries a hazard or null. The {"error"} form belongs to computer_hazard()
          // and does not come this way.
          const auto now = hazards.borrow();
          f->send(Value{{"kind", "computer_hazard"},
                        {"hazard", now ? computer_hazard_json(*now) : Value()}});
        }
      });
}

namespace {

// "computer_stop": the holder the computer was taken back from, or null.
struct Stopped {
  std::optional<std::string> stopped{};
};
constexpr auto kStopped =
    answers::record<Stopped>(vok_core::json::field("stopped", &Stopped::stopped));

// "computer_review": the app and hazard to check there, with the review's one-time token.
struct Review {
  std::string app;
  std::string kind;
  std::string token;
};
constexpr auto kReview = answers::record<Review>(vok_core::json::field("app", &Review::app),
                                                 vok_core::json::field("kind", &Review::kind),
                                                 vok_core::json::field("token", &Review::token));

// "computer_acknowledge": the block cleared on the person's word, not checked in the app.
struct Acknowledged {
  // computer_acknowledge fills in the app and kind only, so these three defaults are what its
  // answers say. Changing one changes the answer the page gets.
  std::string status = "acknowledged";
  bool verified = false;
  bool retry_allowed = false;
  std::string app;
  std::string kind;
};
constexpr auto kAcknowledged = answers::record<Acknowledged>(
    vok_core::json::field("status", &Acknowledged::status),
    vok_core::json::field("verified", &Acknowledged::verified),
    vok_core::json::field("retry_allowed", &Acknowledged::retry_allowed),
    vok_core::json::field("app", &Acknowledged::app),
    vok_core::json::field("kind", &Acknowledged::kind));

// The person's word that the app was checked ("accepted_unverified": true) and the review's
// token.
struct AcknowledgeParams {
  // While this is false computer_acknowledge refuses the call.
  bool accepted_unverified = false;
  std::string token;
};
constexpr auto kAcknowledgeParams = params::record<AcknowledgeParams>(
    params::field("accepted_unverified", &AcknowledgeParams::accepted_unverified),
    params::field("token", &AcknowledgeParams::token));

// The failure shared by the handlers that act on the computer or its hazard. computer_context
// answers null instead.
constexpr std::string_view kNoComputer = "this app does not use the computer";

// A host without a computer is an ordinary answer here, not a failure, which is why the row's type
// is "ComputerContext | null".
Result<Value> computer_context(const Context& x, const Value&, const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  if (!service) return Value();
  return computer_context_json(service->context());
}

Result<Value> computer_stop(const Context& x, const Value&, const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  if (!service) return fail(std::string(kNoComputer));
  // An empty result of take_back() becomes a null "stopped" and still counts as success.
  return answers::of(kStopped, Stopped{.stopped = service->hold().take_back()});
}

// The person's side of message-draft safety: a review with its one-time token, the
// acknowledgement that clears the block, and "Check again".
Result<Value> computer_review(const Context& x, const Value&, const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  if (!service) return fail(std::string(kNoComputer));
  // The token answered here is the one the page sends back to computer_acknowledge. An error of
  // the safety state fails the method, while computer_hazard() returns such an error as a value.
  auto review = service->safety().review_message_block();
  if (!review) return fail(review.error());
  return answers::of(kReview,
                     Review{.app = review->app,
                            .kind = std::string(vok_computer::hazard_kind_name(review->kind)),
                            .token = review->token});
}

// A successful check gives a status, not an optional one, so its row declares "MessageHazard"
// without null.
Result<Value> computer_check(const Context& x, const Value&, const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  if (!service) return fail(std::string(kNoComputer));
  auto checked = service->safety().check_message_again();
  if (!checked) return fail(checked.error());
  return computer_hazard_json(*checked);
}

Result<Value> computer_acknowledge(const Context& x, const AcknowledgeParams& p,
                                   const CancelToken&) {
  const auto service = computer_service(x.agents().facade());
  if (!service) return fail(std::string(kNoComputer));
  // Tested before the token is handed on, so a call without the person's word never reaches
  // acknowledge_message_block() and leaves the token unused.
  if (!p.accepted_unverified) return fail("review the message app before allowing new drafts");
  auto cleared = service->safety().acknowledge_message_block(p.token);
  if (!cleared) return fail(cleared.error());
  return answers::of(
      kAcknowledged,
      Acknowledged{.app = cleared->app,
                   .kind = std::string(vok_computer::hazard_kind_name(cleared->kind))});
}

}  // namespace

// Ties each method name to its handler, the way its params are read and the form of its answer.
// computer_acknowledge alone reads params. computer_context is the one row with a held() relay;
// the others are refused_when_held(). The shapes come from the same tables the handlers write
// through, so a field is changed in one place.
std::span<const rows::Row> computer_rows() {
  using rows::row;
  static constexpr auto kRows = std::to_array<rows::Row>({
      row("computer_review")
          .owner()
          .refused_when_held()
          .by(params::none(&computer_review))
          .returns(answers::shape<kReview>),
      row("computer_context")
          .owner()
          .held(rows::Relay::no_context)
          .by(params::none(&computer_context))
          .returns_page("ComputerContext | null"),
      row("computer_check")
          .owner()
          .refused_when_held()
          .by(params::none(&computer_check))
          .returns_page("MessageHazard"),
      row("computer_stop")
          .owner()
          .refused_when_held()
          .by(params::none(&computer_stop))
          .returns(answers::shape<kStopped>),
      row("computer_acknowledge")
          .owner()
          .refused_when_held()
          .by(params::reads<kAcknowledgeParams, &computer_acknowledge>)
          .returns(answers::shape<kAcknowledged>),
  });
  return kRows;
}

}  // namespace vok_host
