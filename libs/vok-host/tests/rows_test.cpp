// The rows table: the names, the scope every row declares, the prefix families, the relay's
// refusal, the admission of a caller by the row, and the reading of a method's params.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/params.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/rows.hpp"
#include "vok_model/session/session_snapshot.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/record/step.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_orchestrate/spec/budget.hpp"
#include "vok_orchestrate/spec/work_target.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_turn/inspect/usage_view.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;
using vok_server::CallerScope;

// The names of the method table served here, beside the chat family's.
constexpr auto kServedNames = std::to_array<std::string_view>({
    "ext",
    "resource",
    "hello",
    "sessions",
    "projects",
    "transcript",
    "summary",
    "working",
    "new_session",
    "open_session",
    "window_new_session",
    "rename_session",
    "switch_project",
    "open_project",
    "add_project",
    "rename_project",
    "project_folder",
    "send",
    "steer",
    "cancel",
    "approve",
    "command",
    "execution_mode",
    "trace",
    "context",
    "session_grants",
    "session_grant_remove",
    "push_key",
    "push_add",
    "push_remove",
    "push_devices",
    "push_here",
    "devices_signed_in",
    "device_sign_out",
    "exchange_talk",
    "exchange_lines",
    "agent_contacts",
    "agents",
    "agent_end",
    "agent_restore",
    "agent_folder",
    "agent_move",
    "attention",
    "attention_all",
    "attention_seen",
    "attention_open",
    "attention_clear",
    "attention_answer",
    "attention_go",
    "project_terminal_open",
    "project_terminals",
    "upload_project_parts",
    "upload_project_finish",
    "upload_project_cancel",
    "api_keys",
    "api_key_save",
    "api_key_forget",
    "models",
    "model",
    "endpoint_add",
    "model_accounts",
    "model_account_key",
    "model_account_add",
    "model_account_usage",
    "model_account_rename",
    "model_account_remove",
    "model_account_reconnect",
    "subscription_usage",
    "capabilities",
    "capability_connect",
    "capability_turn",
    "capability_disconnect",
    "plugins",
    "plugin_add",
    "plugin_remove",
    "plugin_restart",
    "marketplace_plugins",
    "marketplace_add",
    "marketplace_remove",
    "computers",
    "computer_hosts",
    "computer_add",
    "computer_remove",
    "computer_terminal",
    "places",
    "groups",
    "group_create",
    "group_update",
    "group_delete",
    "group_messages",
    "group_send",
    "worker_offers",
    "worker_setup",
    "dictation_begin",
    "dictation_chunk",
    "dictation_status",
    "dictation_cancel",
    "dictation_finish",
    "dictation_preview",
    "computer_review",
    "computer_context",
    "computer_check",
    "computer_stop",
    "computer_acknowledge",
    "call",
    "frame_check",
});
// The array takes its length from its initializer, so a name added to or dropped from the list
// stops the build until this number is changed with it. A name listed here without an exact row of
// its own still compiles and is caught only when the test below looks it up.
static_assert(kServedNames.size() == 106);

// The rows answered on this computer whatever chat is shown; "capability_turn" is one too
// but for the computer's own switch, which the route takes first (Relay::computer).
constexpr auto kLocalNames = std::to_array<std::string_view>({
    "ext",
    "hello",
    "sessions",
    "projects",
    "working",
    "rename_project",
    "project_folder",
    "push_key",
    "push_add",
    "push_remove",
    "push_devices",
    "push_here",
    "devices_signed_in",
    "device_sign_out",
    "agent_end",
    "agent_restore",
    "agent_folder",
    "agent_move",
    "attention",
    "attention_all",
    "attention_seen",
    "attention_answer",
    "attention_go",
    "upload_project_parts",
    "upload_project_finish",
    "upload_project_cancel",
    "api_keys",
    "api_key_save",
    "api_key_forget",
    "capabilities",
    "capability_connect",
    "capability_disconnect",
    "plugins",
    "plugin_add",
    "plugin_remove",
    "plugin_restart",
    "marketplace_plugins",
    "marketplace_add",
    "marketplace_remove",
    "computers",
    "computer_hosts",
    "computer_add",
    "computer_remove",
    "computer_terminal",
    "places",
});
// The relay test holds this list to the table from both sides: each name here must have a row
// whose relay is local, and each local row must be named here. A row that becomes local, or stops
// being so, therefore needs a change to the list and to this count. "rename_project" is in it,
// while "open_project" is not, because its step is leave_first.
static_assert(kLocalNames.size() == 45);

// One pass over the table sorts the rows into three sets. Every name goes into `names`, which
// finds duplicates; exact rows then go to `chat_family` when they start with "chat_" and otherwise
// to `served`. The check of `served` runs one way: each listed name must be there, and a further
// row does not fail it. The chat family is held to a count instead.
TEST(Rows, The106NamesServedHereAreDistinct) {
  std::set<std::string_view> names;
  std::set<std::string_view> served;
  std::set<std::string_view> chat_family;
  for (const auto& r : rows::all()) {
    EXPECT_FALSE(r.name.empty());
    // The insertion gives false in `second` when the name is already in the set. It comes before
    // the skips below, so prefix rows and "place_" rows are held to distinct names as well,
    // although they are counted in neither of the other two sets.
    EXPECT_TRUE(names.insert(r.name).second) << "declared twice: " << r.name;
    // A prefix row such as "chat_" stands for a family and not for one method, so it must not add
    // to the counts. The "place_" rows are left out by name because they are exact rows of another
    // family.
    if (r.is_prefix || r.name.starts_with("place_")) continue;
    // Past the skip above only exact rows are left. A name under "copy_" or "project_resource"
    // must not be one of them, because those families are each answered by a prefix row:
    // "copy_state" is held by the row "copy_", and a separate exact row for it would fail here.
    EXPECT_FALSE(r.name.starts_with("copy_") || r.name.starts_with("project_resource")) << r.name;
    if (r.name.starts_with("chat_")) {
      chat_family.insert(r.name);
      continue;
    }
    served.insert(r.name);
  }
  // The method table's 105 and "project_terminals", the desktop's list of the project's
  // Terminals with the devices that opened them, each served here (a method added beside them
  // is its feature's own change).
  for (const std::string_view name : kServedNames)
    EXPECT_TRUE(served.contains(name)) << "not served: " << name;
  // No method stops a group's delivery.
  EXPECT_FALSE(served.contains("group_stop"));
  // The chat family's names served here, its resources and set-up among them.
  EXPECT_EQ(chat_family.size(), 26U);
  // The count alone would still hold if one chat method were swapped for another, so these four
  // names are pinned as well. A new exact "chat_" row changes the count and must be entered there.
  EXPECT_TRUE(chat_family.contains("chat_setup"));
  EXPECT_TRUE(chat_family.contains("chat_resource"));
  EXPECT_TRUE(chat_family.contains("chat_forget_resources"));
  EXPECT_TRUE(chat_family.contains("chat_key"));
}

// A row that does not say who may call it is a fault of its declaration: it would be served
// as the owner's, and the page's contract would not know it.
TEST(Rows, EveryRowDeclaresItsScope) {
  // The scope is an optional, so a row that declares none can be told from one that declares the
  // owner's. Prefix rows are held to this too, since a caller's method may be matched by nothing
  // else.
  for (const auto& r : rows::all()) EXPECT_TRUE(r.scope.has_value()) << r.name;
  // The builder's calls are independent: local() settles the relay step and leaves the scope
  // empty. Being constexpr, the row is also constant, so device() below yields another row with
  // the scope set and leaves this one as it was.
  constexpr auto undeclared = rows::row("no_scope").local();
  EXPECT_FALSE(undeclared.scope.has_value());
  EXPECT_EQ(undeclared.device().scope, CallerScope::device);
}

// A row answers by its handler, a fixed refusal or as an unknown method; none is left to say
// that it waits.
TEST(Rows, EveryRowSaysHowItIsAnswered) {
  // The names are gathered and compared once with an empty list, so a failure prints every row at
  // fault in one message. One of four things is enough for a row to pass: a handler, a family, a
  // refusal text that is not empty, or the `unknown` mark.
  std::vector<std::string> unanswered;
  for (const auto& r : rows::all())
    if (!r.handler && !r.family && r.refusal.empty() && !r.unknown)
      unanswered.push_back(std::string(r.name));
  EXPECT_EQ(unanswered, std::vector<std::string>{});
}

// These cases go through scope_of, which takes a name and not a row, so a name that matches no row
// still has a scope. "no_such" gives owner, the narrower of the two, and so does "Send", which
// differs from the device method "send" in one letter's case. A mistyped name thus never widens
// who may call.
TEST(Rows, EveryMethodDeclaresItsScope) {
  struct Case {
    std::string_view method;
    CallerScope scope;
  };
  for (const auto& [method, scope] : std::vector<Case>{
           {"hello", CallerScope::device},
           {"send", CallerScope::device},
           {"approve", CallerScope::device},
           {"cancel", CallerScope::device},
           {"dictation_chunk", CallerScope::device},
           {"ext", CallerScope::owner},
           {"resource", CallerScope::device},
           {"api_key_save", CallerScope::owner},
           {"plugin_add", CallerScope::owner},
           {"project_folder", CallerScope::owner},
           {"device_sign_out", CallerScope::owner},
           {"computer_add", CallerScope::owner},
           {"command", CallerScope::owner},
           {"chat_send", CallerScope::device},
           {"chat_steer", CallerScope::device},
           {"chat_cancel", CallerScope::device},
           {"chat_approve", CallerScope::device},
           {"chat_new", CallerScope::owner},
           {"Send", CallerScope::owner},
           {"no_such", CallerScope::owner},
           // the team: the owner's paired devices read and drive agents and the waiting list;
           // a path of this computer and an answer given as this runtime stay the owner's
           {"agents", CallerScope::device},
           {"agent_contacts", CallerScope::device},
           {"agent_end", CallerScope::device},
           {"agent_restore", CallerScope::device},
           {"exchange_talk", CallerScope::device},
           {"exchange_lines", CallerScope::device},
           {"attention", CallerScope::device},
           {"attention_all", CallerScope::device},
           {"attention_seen", CallerScope::device},
           {"attention_open", CallerScope::device},
           {"attention_clear", CallerScope::device},
           {"agent_folder", CallerScope::owner},
           {"attention_answer", CallerScope::owner},
           {"agent_move", CallerScope::owner},
       })
    EXPECT_EQ(rows::scope_of(method), scope) << method;
}

// The table lists a method and the name of the row expected to hold it. An exact row wins; failing
// that, the longest prefix row the name starts with; failing that, there is no row and find gives
// null.
TEST(Rows, MatchesNamesByteForByte) {
  // A fatal check, because the next line dereferences the result.
  ASSERT_TRUE(rows::find("send"));
  EXPECT_EQ(rows::find("send")->name, "send");
  EXPECT_FALSE(rows::find("Send"));
  // A trailing space is part of the name. Nothing is trimmed before the lookup, so this matches
  // neither the row "hello" nor a prefix.
  EXPECT_FALSE(rows::find("hello "));
  struct Case {
    std::string_view method;
    std::string_view row;  // empty: no row
  };
  // "chat_read" is an exact row, so "chat_reads" does not match it and falls to the prefix
  // "chat_". In the same way "model_accountsx" misses the exact "model_accounts" and is held by
  // the prefix "model_account". "chat_model_acc" is too short for "chat_model_account" and falls
  // back to "chat_", while "model_acc" has no shorter family to fall back to.
  for (const auto& [method, name] : std::vector<Case>{
           {"chat_", "chat_"},
           {"chat", ""},
           {"chat_read", "chat_read"},
           {"chat_reads", "chat_"},
           {"chat_model", "chat_model"},
           {"chat_models", "chat_models"},
           {"copy_state", "copy_"},
           {"project_resource", "project_resource"},
           {"project_resource_open", "project_resource"},
           {"project_resourc", ""},
           {"project_folder", "project_folder"},
           // The account family, and inside the chat family its form there: the longest
           // prefix a name starts with holds it.
           {"model_accounts", "model_accounts"},
           {"model_account", "model_account"},
           {"model_account_bogus", "model_account"},
           {"model_accountsx", "model_account"},
           {"model_acc", ""},
           {"chat_model_account_key", "chat_model_account_key"},
           {"chat_model_account_bogus", "chat_model_account"},
           {"chat_model_account", "chat_model_account"},
           {"chat_model_acc", "chat_"},
       }) {
    // A null result is turned into an empty view, so that cases without a row can be compared with
    // the empty name in the table and need no branch of their own.
    const rows::Row* r = rows::find(method);
    EXPECT_EQ(r ? r->name : std::string_view(), name) << method;
  }
}

// How a method behaves for a chat held on another computer is a column of its row: every row
// declares it, so a method added to the rows never runs here for a held chat unasked.
TEST(Rows, EveryRowDeclaresHowItBehavesForAHeldChat) {
  // Prefix rows are included. A method matched only by its family takes the family's relay step,
  // so a prefix left unset would leave each such method without one.
  for (const auto& r : rows::all()) EXPECT_NE(r.relay, rows::Relay::unset) << r.name;
  // owner() settles the scope and leaves the relay at `unset`, the mirror of the row in the scope
  // test, which has a relay step and no scope. A row needs both kinds of call to be complete, in
  // either order, and refused_when_held() supplies the step here on a further copy.
  constexpr auto undeclared = rows::row("no_relay").owner();
  EXPECT_EQ(undeclared.relay, rows::Relay::unset);
  EXPECT_EQ(undeclared.refused_when_held().relay, rows::Relay::refused);
}

TEST(Rows, TheRelayRefusesWhatItCannotRouteWhileAHeldChatIsShown) {
  // The lambda dereferences the lookup directly, so each name passed to it, from kLocalNames or
  // from the cases below, must have a row or a prefix that holds it.
  const auto relay = [](std::string_view m) { return rows::find(m)->relay; };
  for (const std::string_view name : kLocalNames)
    EXPECT_EQ(relay(name), rows::Relay::local) << name;
  // Those and no others run here while a held chat is shown.
  for (const auto& r : rows::all()) {
    // This is the reverse of the loop above. The first loop would miss a row newly marked local
    // that the list does not name; this one finds it, so together they make the two sets equal.
    if (r.relay == rows::Relay::local) {
      EXPECT_NE(std::ranges::find(kLocalNames, r.name), kLocalNames.end()) << r.name;
    }
  }
  struct Case {
    std::string_view method;
    rows::Relay step;
  };
  // Each case pins the step a held chat's call takes. Several neighbours differ on purpose: "send"
  // has a step of its own, while "steer" and "cancel" share chat_named; "models" is shown_plain
  // and "worker_setup" shown_whole. "chat_" is the prefix row itself, so chat methods without an
  // exact row are refused as "chat_read" is.
  for (const auto& [method, step] : std::vector<Case>{
           // This computer's endpoints are none of a held chat's.
           {"endpoint_add", rows::Relay::refused},
           {"open_project", rows::Relay::leave_first},
           {"send", rows::Relay::send},
           {"steer", rows::Relay::chat_named},
           {"cancel", rows::Relay::chat_named},
           {"model_account_add", rows::Relay::model_account},
           {"subscription_usage", rows::Relay::model_account},
           {"dictation_begin", rows::Relay::dictation},
           {"place_bring", rows::Relay::place_bring},
           {"place_changes", rows::Relay::place_changes},
           {"place_setup", rows::Relay::setup},
           {"models", rows::Relay::shown_plain},
           {"worker_setup", rows::Relay::shown_whole},
           {"capability_turn", rows::Relay::computer},
           {"agents", rows::Relay::every_agent},
           {"computer_context", rows::Relay::no_context},
           {"execution_mode", rows::Relay::refused},
           {"chat_read", rows::Relay::refused},
           {"chat_", rows::Relay::refused},
       })
    EXPECT_EQ(relay(method), step) << method;
  // relay_name gives a step the spelling of its enumerator. The refusal below is compared whole:
  // the method stands in backquotes, the second argument names where the resources are, and the
  // text tells the caller that the call had no effect here.
  EXPECT_EQ(rows::relay_name(rows::Relay::shown_plain), "shown_plain");
  EXPECT_EQ(rows::not_routed("execution_mode", "studio"),
            "`execution_mode` is not routed for resources on studio; nothing ran on this "
            "computer");
}

// Who calls decides which private members a method's params carry; a caller never sets one.
TEST(Rows, AdmissionSetsTheRowsPrivateMembersFromTheCaller) {
  // This caller holds the owner's scope but arrives through the server. Each field has its own
  // value, so the cases below show which one a private member was taken from: "web:abc" can only
  // be the owner and "Desk" only the device.
  const rows::HostCaller server{.via = rows::HostCaller::Via::server,
                                .scope = CallerScope::owner,
                                .owner = "web:abc",
                                .device = "Desk",
                                .origin = "http://127.0.0.1"};
  // The argument becomes part of the caller's identity, as the dictation case below shows: a
  // window page made from "main" is admitted with the dictation owner "window:main".
  const rows::HostCaller window = rows::HostCaller::window_page("main");
  // It differs from `server` in its scope, which is what the "agents" cases turn on: both come
  // through the server, yet only the owner's call gains "_owner".
  const rows::HostCaller device{.via = rows::HostCaller::Via::server,
                                .scope = CallerScope::device,
                                .owner = "web:def",
                                .device = "Desk \u203a Phone",
                                .origin = {}};
  // The caller sends private members of its own making, among them "_x", which none of the cases
  // admits. Every member that begins with an underscore must be gone before the host adds its own,
  // so from this object only "text" may survive with the value given here.
  const Json forged{{"_by", "someone"}, {"_own_page", true}, {"_dictation_owner", "x"},
                    {"_owner", true},   {"_x", 1},           {"text", "hi"}};
  struct Case {
    std::string_view method;
    const rows::HostCaller* caller;
    Json params;
    std::string admitted;
  };
  // The private members depend on both the row and the caller. For "push_add" through the server,
  // the four known forgeries and "_x" are dropped, then "_by" is filled from the device and
  // "_origin" from the origin; the window gets neither. "send" gains "_own_page" from the window
  // alone. "agents" gains "_owner" whenever the scope is owner, whichever way the call came. A
  // name with no row is stripped too, and gains nothing.
  const Case cases[] = {
      {"push_add", &server, forged, R"({"text":"hi","_by":"Desk","_origin":"http://127.0.0.1"})"},
      {"push_add", &window, forged, R"({"text":"hi"})"},
      {"dictation_finish", &server, forged, R"({"text":"hi","_dictation_owner":"web:abc"})"},
      {"dictation_finish", &window, forged, R"({"text":"hi","_dictation_owner":"window:main"})"},
      {"send", &server, forged, R"({"text":"hi"})"},
      {"send", &window, forged, R"({"text":"hi","_own_page":true})"},
      {"summary", &window, forged, R"({"text":"hi"})"},
      {"agents", &server, forged, R"({"text":"hi","_owner":true})"},
      {"agents", &window, forged, R"({"text":"hi","_owner":true})"},
      {"agents", &device, forged, R"({"text":"hi"})"},
      {"no_such", &server, forged, R"({"text":"hi"})"},
      // Params that are no object go as they are.
      {"push_add", &server, Json::array({1}), "[1]"},
      {"send", &window, Json("_own_page"), R"("_own_page")"},
  };
  // admit edits the params in place, so each case works on a copy of its own. The result must be
  // nullopt, which means the call was let through. The comparison is made on the dumped text: the
  // ordered JSON keeps "text" first and puts the host's members after it in the order they were
  // set, so a change in that order fails as well.
  for (const auto& c : cases) {
    Json params = c.params;
    EXPECT_EQ(rows::admit(rows::find(c.method), *c.caller, params), std::nullopt) << c.method;
    EXPECT_EQ(params.dump(), c.admitted) << c.method;
  }
}

// Two separate refusals are tested, one by scope and one by the way the call arrived. Passing the
// first does not pass the second: the owner calling "attention_go" through the server has the
// scope but is still refused.
TEST(Rows, AdmissionRefusesCallersBelowTheScopeAndWindowOnlyMethodsElsewhere) {
  // A caller with nothing filled in has the least rights, the device scope and no window. Code
  // that forgets to say who calls therefore ends up refused for an owner's method and not admitted
  // to it.
  const rows::HostCaller device{};  // a paired device through the server
  const rows::HostCaller owner{.via = rows::HostCaller::Via::server,
                               .scope = CallerScope::owner,
                               .owner = "web:abc",
                               .device = "local",
                               .origin = {}};
  const rows::HostCaller window = rows::HostCaller::window_page("main");
  const std::string below = "a paired device may not call this method";
  const std::string elsewhere = "only this computer's window opens another runtime's page";
  struct Case {
    std::string_view method;
    const rows::HostCaller* caller;
    std::optional<std::string> refusal;
  };
  // For "attention_go" the paired device gets the window-only text and not the one about its
  // scope. For "no_such" there is no row, and admission takes the owner's scope: the device is
  // refused, while the owner is let through, since admission does not itself report an unknown
  // method.
  const Case cases[] = {
      {"hello", &device, std::nullopt},     {"send", &device, std::nullopt},
      {"plugin_add", &device, below},       {"chat_send", &device, std::nullopt},
      {"chat_new", &device, below},         {"chat_model", &device, below},
      {"chat_read", &device, std::nullopt}, {"chat_execution_mode", &device, std::nullopt},
      {"no_such", &device, below},          {"plugin_add", &owner, std::nullopt},
      {"no_such", &owner, std::nullopt},    {"attention_go", &device, elsewhere},
      {"attention_go", &owner, elsewhere},  {"attention_go", &window, std::nullopt},
  };
  for (const auto& c : cases) {
    // The params are empty because only the verdict matters here. They must still be an object
    // that can be changed, since admission may add members to it.
    Json params = Json::object();
    EXPECT_EQ(rows::admit(rows::find(c.method), *c.caller, params), c.refusal) << c.method;
  }
}

// Every kind of field a method's params record may hold, each read from the member it names.
struct RowsTestParams {
  // The initial values below are part of the tests. A member that is absent or of the wrong type
  // leaves its field as it was built, so a field must start with a value that would show an
  // unwanted write.
  std::string text;
  // The five optional numbers differ only in what the tests send for them: a plain value, a
  // negative one, a fraction, and one on either side of the range that params::clamped keeps to.
  // An empty optional means that no usable number was given, which zero could not say.
  std::optional<std::uint64_t> num;
  std::optional<std::uint64_t> neg;
  std::optional<std::uint64_t> frac;
  std::optional<std::uint64_t> one;
  std::optional<std::uint64_t> big;
  bool yes = false;
  // This field is read from the member "word" and not from one named after it; the table below
  // makes that link. It shows that the text "true" is not taken for a flag.
  bool from_word = false;
  // It starts as true so that a flag left alone can be told from one set to false. With a start of
  // false, a reader that cleared every absent flag would pass unnoticed.
  bool missing_flag = true;
  // A plain Json field cannot tell a member given as null from one not given, as both leave it
  // null. The two optional fields below can: the optional is filled for a given null and stays
  // empty when the member is absent.
  Json missing;
  Json member;
  std::optional<Json> null_given;
  std::optional<Json> not_given;
  std::vector<std::string> images;
  std::vector<std::string> image_text;
};

// The table ties each JSON member's name to a field through a pointer to member, and both the
// reader and the declared shape are made from it. Its order is visible: the shape test expects the
// members in just this sequence. It is constexpr because it is also passed as a template argument.
constexpr auto kRowsTestParams = params::record<RowsTestParams>(
    params::field("text", &RowsTestParams::text), params::field("num", &RowsTestParams::num),
    params::field("neg", &RowsTestParams::neg), params::field("frac", &RowsTestParams::frac),
    params::field("one", &RowsTestParams::one), params::field("big", &RowsTestParams::big),
    params::field("yes", &RowsTestParams::yes), params::field("word", &RowsTestParams::from_word),
    params::field("absent", &RowsTestParams::missing_flag),
    params::field("absent_member", &RowsTestParams::missing),
    params::field("mode", &RowsTestParams::member),
    params::field("nothing", &RowsTestParams::null_given),
    params::field("not_there", &RowsTestParams::not_given),
    params::field("images", &RowsTestParams::images),
    params::field("image", &RowsTestParams::image_text));

TEST(Params, ReadLeniently) {
  // The doubled braces of "mode" matter: nlohmann's initializer lists make an object of a list of
  // name and value pairs, whereas one pair alone would become a two-element array. "images" holds
  // three elements that are no such pairs and so becomes an array. "absent", "absent_member" and
  // "not_there" are left out on purpose.
  const Json p{{"text", "hi"},
               {"num", 5},
               {"neg", -3},
               {"frac", 7.5},
               {"yes", true},
               {"word", "true"},
               {"big", 5000},
               {"one", 1},
               {"mode", {{"plan", true}}},
               {"nothing", nullptr},
               {"images", {"a.png", 7, "b.png"}},
               {"image", "c.png"}};
  const RowsTestParams r = params::read(kRowsTestParams, p);
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.num, 5U);
  // A negative number is treated as not given. It is neither wrapped into a huge unsigned value
  // nor raised to zero.
  EXPECT_FALSE(r.neg);
  // A fraction is not cut down to a whole number: 7.5 leaves the field empty, where a conversion
  // would have given 7.
  EXPECT_FALSE(r.frac);
  // clamped keeps a given number within 2 to 1000 and uses its second argument only when none was
  // given. So 1 becomes 2 and 5000 becomes 1000, while the negative and the fraction, both read as
  // missing, become the defaults 80 and 24.
  EXPECT_EQ(params::clamped(r.one, 80), 2U);
  EXPECT_EQ(params::clamped(r.big, 80), 1000U);
  EXPECT_EQ(params::clamped(r.neg, 80), 80U);
  EXPECT_EQ(params::clamped(r.frac, 24), 24U);
  EXPECT_TRUE(r.yes);
  EXPECT_FALSE(r.from_word);
  // No member named "absent" was sent, so the field keeps the true it was built with.
  EXPECT_TRUE(r.missing_flag);
  EXPECT_TRUE(r.missing.is_null());
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces. The object is handed over whole, with no reading of what it holds.
  EXPECT_EQ(r.member, (Json{{"plan", true}}));
  // A member given as null is there; one not given is not.
  ASSERT_TRUE(r.null_given);
  EXPECT_TRUE(r.null_given->is_null());
  // An empty optional here, beside the filled one above that holds null, is the difference a
  // handler needs when null means "clear this" and absence means "leave it".
  EXPECT_FALSE(r.not_given);
  // The string elements of a list; a lone text is no list.
  EXPECT_EQ(r.images, (std::vector<std::string>{"a.png", "b.png"}));
  // The text "c.png" is not wrapped into a list of one. In the list above, the number 7 is dropped
  // by itself and the strings around it keep their order.
  EXPECT_TRUE(r.image_text.empty());
}

TEST(Params, AMemberOfAnotherTypeReadsAsMissing) {
  // Each member is present but has the wrong type for its field. "num" is digits in a text and
  // "absent" is a zero meant for a flag, the two that a looser reader would most readily convert.
  // Reading raises no error: a wrong type has the same effect as leaving the member out.
  const Json p{{"text", 5}, {"num", "5"}, {"yes", "true"}, {"absent", 0}, {"images", "a.png"}};
  const RowsTestParams r = params::read(kRowsTestParams, p);
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.num);
  EXPECT_FALSE(r.yes);
  // A zero is not read as false. Had it been converted, the field would have changed from its
  // initial true.
  EXPECT_TRUE(r.missing_flag);
  EXPECT_TRUE(r.images.empty());
}

TEST(Params, ParamsThatAreNoObjectReadAsNoMembers) {
  // The four forms are a text, an array, null and a number. The array begins with "hi" to show
  // that elements are not matched to fields by position: `text` stays empty. Each failure prints
  // the form it was given, as the loop shares its checks among them.
  for (const Json& p : {Json("x"), Json::array({"hi", 5}), Json(), Json(7)}) {
    const RowsTestParams r = params::read(kRowsTestParams, p);
    EXPECT_EQ(r.text, "") << p.dump();
    EXPECT_FALSE(r.num) << p.dump();
    EXPECT_TRUE(r.missing_flag) << p.dump();
    EXPECT_TRUE(r.member.is_null()) << p.dump();
    EXPECT_FALSE(r.null_given) << p.dump();
  }
}

// Each field stands for one way of being written when empty: a text as "", an optional as null, an
// optional marked so in the table by being left out, and a JSON value as null.
struct RowsTestAnswer {
  std::string name{};
  std::optional<std::string> next{};
  std::optional<bool> verified{};
  Json rows{};
};

// `next` and `verified` are both std::optional, but only `verified` is marked optional() here.
// That mark, and not the C++ type, decides what happens to an empty value: `next` is written as
// null and `verified` is not written at all.
constexpr auto kRowsTestAnswer = answers::record<RowsTestAnswer>(
    vok_core::json::field("name", &RowsTestAnswer::name),
    vok_core::json::field("next", &RowsTestAnswer::next),
    vok_core::json::field("verified", &RowsTestAnswer::verified).optional(),
    vok_core::json::field("rows", &RowsTestAnswer::rows));

// The literal is split after \xFF because a hex escape takes every hex digit that follows, and the
// "b" would be read as one. The bad byte is placed once in a text field and once inside an array,
// to show that the repair also goes into nested JSON.
TEST(Answers, KeepEveryMemberInTableOrderAndRepairTheirTexts) {
  // A text that is not UTF-8 is repaired, never dropped, at any depth.
  const Json written = answers::of(kRowsTestAnswer, RowsTestAnswer{.name = "a\xFF"
                                                                           "b",
                                                                   .rows = Json::array({"c\xFE"})});
  // Each bad byte becomes one U+FFFD and the characters around it stay, so "a", the byte and "b"
  // give three characters. "verified" has no value and is missing from the expected object.
  // Ordered JSON objects compare member by member in sequence, so the table's order is tested too.
  EXPECT_EQ(written,
            (Json{{"name", "a\uFFFDb"}, {"next", nullptr}, {"rows", Json::array({"c\uFFFD"})}}));
  // The value false is written, because leaving out depends on the optional being empty and not on
  // what it holds. Compare the case above, where nothing was set and the member is absent.
  const Json verified = answers::of(kRowsTestAnswer, RowsTestAnswer{.verified = false});
  EXPECT_EQ(verified,
            (Json{{"name", ""}, {"next", nullptr}, {"verified", false}, {"rows", nullptr}}));
}

// A row's records, as the declarations print them: each params member by the reading its field
// takes (all may be left out), each answer member by its type (an optional one may be absent or
// null).
TEST(Shapes, NameEachMemberWithItsWireType) {
  std::vector<std::string> params;
  // The shape is made from the table alone, with no record at hand, so each type comes from the
  // C++ type of a field: both Json and std::optional<Json> give "unknown", and a vector of strings
  // gives "string[]". Every member is optional, whatever its field's type, since the reader
  // accepts its absence.
  for (const auto& m : params::shape<kRowsTestParams>()) {
    EXPECT_TRUE(m.optional) << m.name;
    params.push_back(std::string(m.name) + ":" + std::string(m.type));
  }
  EXPECT_EQ(params, (std::vector<std::string>{
                        "text:string", "num:number", "neg:number", "frac:number", "one:number",
                        "big:number", "yes:boolean", "word:boolean", "absent:boolean",
                        "absent_member:unknown", "mode:unknown", "nothing:unknown",
                        "not_there:unknown", "images:string[]", "image:string[]"}));
  std::vector<std::string> answer;
  for (const auto& m : answers::shape<kRowsTestAnswer>())
    answer.push_back(std::string(m.name) + ":" + std::string(m.type) + (m.optional ? "?" : ""));
  // `next` carries the mark although the writer puts it out as null and does not drop it. `rows`
  // carries none, even though an unset one is written as null: its type "unknown" already allows
  // for that.
  EXPECT_EQ(answer, (std::vector<std::string>{"name:string", "next:string?", "verified:boolean?",
                                              "rows:unknown"}));
}

// A record made for the page-record rules: one plain text, two members that may be left out and a
// date-time. The page-type tests further down use it as well, because it has no JSON member that
// could be given a page type.
struct RowsTestRecord {
  std::string id{};
  std::vector<std::string> tags{};
  bool flag = false;
  vok_core::time::DateTime at{};
};
// optional() stands on a vector and on a plain bool here, so the mark is not tied to
// std::optional. In the shape it is what adds "?" to `tags` and `flag`, while `id` and `at` have
// none.
constexpr auto kRowsTestRecord =
    answers::record<RowsTestRecord>(vok_core::json::field("id", &RowsTestRecord::id),
                                    vok_core::json::field("tags", &RowsTestRecord::tags).optional(),
                                    vok_core::json::field("flag", &RowsTestRecord::flag).optional(),
                                    vok_core::json::field("at", &RowsTestRecord::at));

// A record the page reads inside answers: a member its table leaves out when empty is optional,
// the others are always there; a date-time is its text.
// The shapes declared by hand for records the orchestrator's codecs write (no field table the
// host can name) hold the members those codecs write: each written record's members are the
// shape's, those left out when empty optional in it.
TEST(Shapes, HandDeclaredRecordsNameWhatTheirCodecsWrite) {
  namespace record = vok_orchestrate::record;
  // The comparison below expects each declared member, optional ones included, among the written
  // keys. Where a codec leaves out an empty member, the sample must therefore carry a value: the
  // question gets an answer, and the mail a context, a thread and a result. A member of that kind
  // added to a record has to be filled here too.
  record::Question asked;
  asked.answer = vok_runtime::approval::ApprovalDecision::AllowOnce;
  record::Mail mail;
  mail.context = "c";
  mail.thread = "s";
  mail.result = true;
  const auto written = [](const auto& value) {
    return vok_core::json::to_value(value, vok_core::json::InvalidUtf8::replace).value();
  };
  const std::vector<std::pair<std::string_view, Json>> cases = {
      {"TaskBudget", written(vok_orchestrate::spec::Budget{})},
      {"ToolCallRecord", written(record::ToolCallRecord{})},
      {"TaskQuestion", written(asked)},
      {"TaskDecision", written(record::Decision{})},
      {"TaskImage", written(record::TaskImage{})},
      {"AgentStep", written(record::Step{})},
      {"AgentMail", written(mail)},
      {"AgentSession", written(vok_model::session::SessionSnapshot{})},
  };
  // Each written value is compared with the declaration as a list of names. The ordered JSON
  // yields its keys in the order they were written, so a shape that names the right members in
  // another order fails too. Only names are compared here, not types or optional marks.
  for (const auto& [name, json] : cases) {
    // The iterator from one call of page_records() is compared with the end from another, which
    // holds only as long as both calls refer to the same sequence. The check is fatal because `it`
    // is dereferenced right after.
    const auto it = std::ranges::find(rows::page_records(), name, &rows::PageRecord::name);
    ASSERT_NE(it, rows::page_records().end()) << name;
    std::vector<std::string> declared;
    for (const auto& m : it->shape()) declared.push_back(std::string(m.name));
    std::vector<std::string> keys;
    for (const auto& [key, _] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, declared) << name;
  }
}

// The values whose page types are written by hand (a record's words, a reference's forms in
// records.ts) are what their codecs write.
TEST(Shapes, HandTypedValuesAreWhatTheirCodecsWrite) {
  const auto written = [](const auto& value) {
    return vok_core::json::to_value(value, vok_core::json::InvalidUtf8::replace).value();
  };
  // A failed lookup returns words that are no type, so it appears in the comparison's message and
  // no end iterator is dereferenced. The shape is kept in a variable because the iterator `found`
  // points into it. The optional mark is left out of the result, unlike in the helper of the next
  // test.
  const auto type_of = [](std::string_view record, std::string_view member) {
    const auto it = std::ranges::find(rows::page_records(), record, &rows::PageRecord::name);
    if (it == rows::page_records().end()) return std::string("no record");
    const auto shape = it->shape();
    const auto found = std::ranges::find(shape, member, &rows::ShapeMember::name);
    return found == shape.end() ? std::string("no member") : std::string(found->type);
  };
  // Each word written is one of the union's, and each of the union's is written.
  const auto words = [&](std::string_view record, std::string_view member,
                         const std::vector<Json>& values) {
    // dump() leaves the quotation marks on a JSON string, so the joined text is already in the
    // form of a page's union type. For the missed-run rule the values "once" and "skip" give
    // `"once" | "skip"`, which must equal the declared type letter for letter.
    std::vector<std::string> quoted;
    for (const Json& v : values) quoted.push_back(v.dump());
    std::string joined;
    for (const auto& q : quoted) joined += (joined.empty() ? "" : " | ") + q;
    EXPECT_EQ(type_of(record, member), joined) << record << "." << member;
  };
  using vok_core::schedule::IfMissed;
  // The order of the values matters, since the union is compared as text: listing skip first would
  // fail although the set is the same. A word added to one of these enums needs both its place in
  // the declared union and an entry in the list here.
  words("StoredSchedule", "if_missed", {written(IfMissed::once), written(IfMissed::skip)});
  using vok_core::invocation::ExternalEffectState;
  words("ExternalEffect", "state",
        {written(ExternalEffectState::Confirmed), written(ExternalEffectState::Unconfirmed)});
  using vok_runtime::approval::ApprovalDecision;
  words("RunQuestion", "decision",
        {written(ApprovalDecision::AllowOnce), written(ApprovalDecision::AllowSession),
         written(ApprovalDecision::AllowAlways), written(ApprovalDecision::Deny)});
  // WorkRunRef and WorkTarget in records.ts: a tag "kind" and the one member of each form.
  using vok_orchestrate::general::WorkRunRef;
  // The member beside "kind" changes its name with the form: "run" for an automation, "task" for a
  // task and "receipt" for a general run. A reader must look at "kind" first to know which one to
  // expect.
  EXPECT_EQ(written(WorkRunRef::automation("r")), (Json{{"kind", "automation"}, {"run", "r"}}));
  EXPECT_EQ(written(WorkRunRef::task("t")), (Json{{"kind", "task"}, {"task", "t"}}));
  EXPECT_EQ(written(WorkRunRef::general("g")), (Json{{"kind", "general"}, {"receipt", "g"}}));
  using vok_orchestrate::spec::WorkTarget;
  // A general target made without a model still writes the member, as null. The agent form has no
  // "model" at all, so its absence and a null do not mean the same here.
  EXPECT_EQ(written(WorkTarget::general()), (Json{{"kind", "general"}, {"model", nullptr}}));
  EXPECT_EQ(written(WorkTarget::agent("a")), (Json{{"kind", "agent"}, {"name", "a"}}));
  // A usage view's last request as the pair [total, budget].
  vok_turn::inspect::UsageView usage;
  // A pair is written as an array of two numbers and not as an object, so the meaning of each
  // number lies in its position. The page's type for it is "[number, number]".
  usage.context = std::pair<std::uint32_t, std::uint32_t>{5, 9};
  EXPECT_EQ(written(usage).at("context"), Json::array({5, 9}));
}

TEST(Shapes, APageRecordsMembersLeftOutWhenEmptyAreOptional) {
  // The mark in the collected text comes from the table's optional(), so "tags:string[]?" means
  // that the member may be missing. The date-time is declared as "string", the form in which it is
  // written.
  std::vector<std::string> members;
  for (const auto& m : answers::record_shape<kRowsTestRecord>())
    members.push_back(std::string(m.name) + ":" + std::string(m.type) + (m.optional ? "?" : ""));
  EXPECT_EQ(members, (std::vector<std::string>{"id:string", "tags:string[]?", "flag:boolean?",
                                               "at:string"}));
  // The declared page records: each named once, each shape made.
  std::vector<std::string> names;
  for (const auto& record : rows::page_records()) {
    names.push_back(std::string(record.name));
    // `shape` is a function pointer that the next line calls, so a null one must end the test
    // here.
    ASSERT_NE(record.shape, nullptr) << record.name;
    EXPECT_FALSE(record.shape().empty()) << record.name;
  }
  // The whole list is compared in order. A page record added, removed or moved in the table needs
  // the same change at the same place here, and the failure message then shows both lists.
  EXPECT_EQ(names, (std::vector<std::string>{"SessionRow",
                                             "WorkingRow",
                                             "ProjectSummary",
                                             "SessionSummary",
                                             "ResourceLocation",
                                             "Summary",
                                             "TranscriptTurn",
                                             "ActivityLine",
                                             "CallCard",
                                             "AgentRow",
                                             "TaskStarted",
                                             "AgentThread",
                                             "AgentRecord",
                                             "AgentSpec",
                                             "TaskBudget",
                                             "AgentMail",
                                             "ContextReport",
                                             "Graph",
                                             "AgentNode",
                                             "AgentSession",
                                             "ContextUse",
                                             "AgentStep",
                                             "GraphEdge",
                                             "AccountCapacity",
                                             "StoredSchedule",
                                             "TaskSpec",
                                             "TaskNode",
                                             "TaskRecord",
                                             "ToolCallRecord",
                                             "TaskQuestion",
                                             "TaskDecision",
                                             "TaskImage",
                                             "FeedRow",
                                             "TerminalOpener",
                                             "OpenTerminal",
                                             "TerminalOpened",
                                             "TerminalReadBack",
                                             "PushDevice",
                                             "SignedInDevice",
                                             "CopyChanges",
                                             "BringAsk",
                                             "NewChatAsk",
                                             "AgentProfile",
                                             "SkillView",
                                             "SkillPackage",
                                             "PackageContents",
                                             "PackagedSkill",
                                             "PackageReview",
                                             "StoredGrant",
                                             "GroupRow",
                                             "GroupLast",
                                             "BoardRecord",
                                             "WorkItem",
                                             "WorkStep",
                                             "BoardTask",
                                             "BoardAgent",
                                             "WorkReceipt",
                                             "ItemView",
                                             "WorkQuestion",
                                             "WorkFailure",
                                             "WorkTemplate",
                                             "ArtifactEntry",
                                             "ArtifactWindow",
                                             "InvocationRecord",
                                             "ExternalEffect",
                                             "ToolEntry",
                                             "UsageView",
                                             "ModelAccount",
                                             "Backend",
                                             "ModelOption",
                                             "LastFailure",
                                             "SubscriptionUsage",
                                             "UsageWindow",
                                             "WorkerOffer",
                                             "WorkerModel",
                                             "WorkerAction",
                                             "ProcessInfo",
                                             "ProcessOutput",
                                             "FileEntry",
                                             "FileListing",
                                             "FileProbe",
                                             "RestoredCopy",
                                             "FileRestored",
                                             "SnapshotRequest",
                                             "SnapshotOpening",
                                             "SnapshotRefused",
                                             "SnapshotReady",
                                             "SnapshotChunk",
                                             "UploadAdded",
                                             "UploadedProject",
                                             "AttentionItem",
                                             "OpenedItem",
                                             "Capability",
                                             "ConnectedAccount",
                                             "PluginStatus",
                                             "MarketplaceChoice",
                                             "ComputerHost",
                                             "MessageHazard",
                                             "ComputerContext",
                                             "ScheduleView",
                                             "RunView",
                                             "CalendarEvent",
                                             "CalendarDocument",
                                             "ScheduleRunStarted",
                                             "ScheduleRunReceipt",
                                             "AutomationDefinition",
                                             "AutomationRevision",
                                             "AutomationDraft",
                                             "AutomationInput",
                                             "AutomationStep",
                                             "Authority",
                                             "AllowedAction",
                                             "Quota",
                                             "AutomationEntry",
                                             "AutomationPage",
                                             "ManualStart",
                                             "StartReceipt",
                                             "RunSummary",
                                             "RunPage",
                                             "RunOutput",
                                             "RunQuestion",
                                             "StepExecution",
                                             "AutomationRun",
                                             "RunOwner",
                                             "LegacyProjection",
                                             "LegacyPolicies",
                                             "AutomationShown",
                                             "LegacyShown",
                                             "Activation",
                                             "WebhookSnapshot",
                                             "FrozenSelection",
                                             "SaveReceipt",
                                             "SaveWithdrawn",
                                             "Layout",
                                             "Position",
                                             "Preview",
                                             "Occurrence",
                                             "ValidationIssue",
                                             "Validation",
                                             "InputPreview",
                                             "InputPreviewBinding",
                                             "WebhookConnection",
                                             "WebhookEndpoint",
                                             "WebhookSetupReceipt",
                                             "WebhookDelivery",
                                             "WebhookView",
                                             "SetupAnswer",
                                             "ExchangeWho",
                                             "ExchangePart",
                                             "ExchangeLine",
                                             "TalkMessage",
                                             "Talk",
                                             "AgentContact",
                                             "TraceEntry",
                                             "TraceApproval",
                                             "CallView",
                                             "Trace",
                                             "CallDetail",
                                             "ContextSection",
                                             "ContextExcluded",
                                             "ContextView",
                                             "Reply"}));
  // A record no page record names has no members.
  const auto record = [](std::string_view name) {
    // For an unknown name this gives an empty span, so the loop and the lookup below run over
    // nothing and the expectation reports the difference, with no end iterator to dereference.
    const auto it = std::ranges::find(rows::page_records(), name, &rows::PageRecord::name);
    return it == rows::page_records().end() ? std::span<const rows::ShapeMember>{} : it->shape();
  };
  std::vector<std::string> optional;
  for (const auto& m : record("SessionRow"))
    if (m.optional) optional.push_back(std::string(m.name));
  // This is the complete list, not a sample: a third optional member in a session's row, or one of
  // these two becoming fixed, fails here.
  EXPECT_EQ(optional, (std::vector<std::string>{"participants", "working"}));
  // The members another codec writes are named by the page's types that read them.
  const auto type_of = [&](std::string_view name, std::string_view member) {
    // The type is returned as the page would write it, with "?" added when the member may be left
    // out. That keeps two cases apart in the lines below: "CallCard?" may be missing, whereas
    // "ActivityLine | null" is a member that is there but may hold null.
    const auto members = record(name);
    const auto it = std::ranges::find(members, member, &rows::ShapeMember::name);
    return it == members.end() ? std::string("none")
                               : std::string(it->type) + (it->optional ? "?" : "");
  };
  EXPECT_EQ(type_of("Summary", "project"), "ProjectSummary");
  EXPECT_EQ(type_of("Summary", "session"), "SessionSummary");
  EXPECT_EQ(type_of("Summary", "location"), "ResourceLocation");
  EXPECT_EQ(type_of("Summary", "work"), "string?");
  EXPECT_EQ(type_of("TranscriptTurn", "activity"), "ActivityLine[]");
  // The type is a name that is not itself among the page records listed above, as are
  // "ColumnState", "ResourceRef" and "OrchEvent" further down. These checks compare the text of
  // the type alone and do not ask whether the name is declared.
  EXPECT_EQ(type_of("ActivityLine", "tone"), "Tone");
  EXPECT_EQ(type_of("ActivityLine", "detail"), "string?");
  EXPECT_EQ(type_of("ActivityLine", "card"), "CallCard?");
  EXPECT_EQ(type_of("TranscriptTurn", "images"), "string[]?");
  EXPECT_EQ(type_of("TranscriptTurn", "at"), "string");
  EXPECT_EQ(type_of("CallCard", "work"), "string");
  EXPECT_EQ(type_of("CallCard", "output"), "unknown?");
  EXPECT_EQ(type_of("OpenTerminal", "devices"), "TerminalOpener[]");
  EXPECT_EQ(type_of("AgentRow", "preview"), "string?");
  // A placed agent's row alone names its held chat.
  EXPECT_EQ(type_of("AgentRow", "session"), "string?");
  EXPECT_EQ(type_of("AgentRow", "program"), "boolean");
  // A board item's log and column, and its conversation, left out when it has none.
  EXPECT_EQ(type_of("WorkItem", "log"), "WorkStep[]");
  EXPECT_EQ(type_of("WorkItem", "state"), "ColumnState");
  EXPECT_EQ(type_of("WorkItem", "conversation"), "string?");
  EXPECT_EQ(type_of("BoardRecord", "chat"), "string?");
  // A reviewed package holds the package whole, each skill with its files by path.
  EXPECT_EQ(type_of("PackageReview", "package"), "PackageContents");
  EXPECT_EQ(type_of("PackageContents", "skills"), "PackagedSkill[]");
  EXPECT_EQ(type_of("PackagedSkill", "files"), "Record<string, string>");
  // An artifact's entry and window carry the reference they are read by.
  EXPECT_EQ(type_of("ArtifactEntry", "path"), "string?");
  EXPECT_EQ(type_of("ArtifactEntry", "ref"), "ResourceRef");
  EXPECT_EQ(type_of("ArtifactWindow", "artifact"), "ArtifactEntry");
  EXPECT_EQ(type_of("ArtifactWindow", "ref"), "ResourceRef");
  EXPECT_EQ(type_of("InvocationRecord", "status"), "string");
  EXPECT_EQ(type_of("InvocationRecord", "effect"), "ExternalEffect?");
  EXPECT_EQ(type_of("InvocationRecord", "input"), "unknown");
  EXPECT_EQ(type_of("ExternalEffect", "state"), R"("confirmed" | "unconfirmed")");
  // A work view's questions, each answered by a task's id, an approval's number or a run's
  // question.
  EXPECT_EQ(type_of("ItemView", "questions"), "WorkQuestion[]");
  // The union has three forms because the questions come from different sources, so code that
  // handles an id cannot take it for a text without looking.
  EXPECT_EQ(type_of("WorkQuestion", "id"), "string | number | RunQuestionRef");
  EXPECT_EQ(type_of("MarketplaceChoice", "added_at"), "number[]");
  EXPECT_EQ(type_of("MessageHazard", "kind"), "HazardKind");
  EXPECT_EQ(type_of("Capability", "switch"), "boolean?");
  EXPECT_EQ(type_of("Capability", "added"), "boolean");
  EXPECT_EQ(type_of("ComputerContext", "permission_help"), "string?");
  EXPECT_EQ(type_of("PluginStatus", "env_keys"), "string[]");
  EXPECT_EQ(type_of("AgentRecord", "spec"), "AgentSpec");
  EXPECT_EQ(type_of("AgentRecord", "creation_request"), "string?");
  EXPECT_EQ(type_of("AgentRecord", "current_task"), "string?");
  EXPECT_EQ(type_of("AgentSpec", "title"), "string?");
  EXPECT_EQ(type_of("AgentSpec", "tools"), "string[]");
  EXPECT_EQ(type_of("AgentThread", "updated_at"), "string");
  EXPECT_EQ(type_of("StoredGrant", "granted_at"), "string");
  EXPECT_EQ(type_of("Graph", "agents"), "AgentNode[]");
  EXPECT_EQ(type_of("Graph", "tasks_left_out"), "number?");
  EXPECT_EQ(type_of("AgentNode", "doing"), "string?");
  EXPECT_EQ(type_of("AgentNode", "title"), "string?");
  EXPECT_EQ(type_of("TaskNode", "outputs"), "ArtifactRef[]");
  EXPECT_EQ(type_of("TaskRecord", "usage"), "Usage");
  EXPECT_EQ(type_of("TaskRecord", "report_to"), "string?");
  EXPECT_EQ(type_of("CallView", "input"), "unknown");
  EXPECT_EQ(type_of("CallView", "summary"), "string?");
  EXPECT_EQ(type_of("TraceEntry", "call"), "number?");
  EXPECT_EQ(type_of("FeedRow", "kind"), "string");
  EXPECT_EQ(type_of("FeedRow", "event"), "OrchEvent");
  EXPECT_EQ(type_of("FeedRow", "ref"), "ResourceRef?");
  EXPECT_EQ(type_of("TaskNode", "question"), "TaskQuestion?");
  EXPECT_EQ(type_of("TaskNode", "rules_held_back"), "number");
  EXPECT_EQ(type_of("TaskNode", "budget"), "TaskBudget");
  EXPECT_EQ(type_of("AgentRecord", "inbox"), "AgentMail[]");
  // With no mark at the end, the member is present in each row and null stands for no activity.
  // The event's reference in the same record works the other way and is left out.
  EXPECT_EQ(type_of("FeedRow", "activity"), "ActivityLine | null");
  EXPECT_EQ(type_of("CalendarDocument", "events"), "CalendarEvent[]");
  EXPECT_EQ(type_of("ScheduleRunStarted", "task"), "string?");
  EXPECT_EQ(type_of("ScheduleRunStarted", "receipt"), "ScheduleRunReceipt");
  EXPECT_EQ(type_of("AutomationEntry", "active"), "AutomationRevision?");
  EXPECT_EQ(type_of("AutomationDraft", "authority"), "Authority");
  EXPECT_EQ(type_of("AllowedAction", "inputs"), "Record<string, Bound>");
  EXPECT_EQ(type_of("AutomationRun", "steps"), "StepExecution[]");
  EXPECT_EQ(type_of("AutomationRun", "phase"), "RunPhase");
  EXPECT_EQ(type_of("StepExecution", "question"), "RunQuestion?");
  EXPECT_EQ(type_of("AutomationShown", "activation"), "Activation | null");
  EXPECT_EQ(type_of("Validation", "issues"), "ValidationIssue[]");
  EXPECT_EQ(type_of("Layout", "positions"), "Record<string, Position>");
  EXPECT_EQ(type_of("WebhookView", "endpoint"), "WebhookEndpoint | null");
  EXPECT_EQ(type_of("WebhookEndpoint", "active"), "WebhookConnection?");
  EXPECT_EQ(type_of("ExchangeLine", "with"), "ExchangeWho[]");
  EXPECT_EQ(type_of("Talk", "with"), "ExchangeWho[]");
  EXPECT_EQ(type_of("ExchangeWho", "agent"), "string");
  EXPECT_EQ(type_of("TalkMessage", "work"), "string?");
  EXPECT_EQ(type_of("Trace", "calls"), "CallView[]");
  EXPECT_EQ(type_of("CallView", "approval"), "TraceApproval?");
  EXPECT_EQ(type_of("CallDetail", "invocation"), "InvocationRecord | null");
  EXPECT_EQ(type_of("ContextView", "next_turn"), "number?");
  // The two question marks have different sources. The one after `text` belongs to the declared
  // type, and the last one is added by type_of because the member itself may be left out.
  EXPECT_EQ(type_of("Reply", "effect"), "{ type: string; text?: string }?");
  // The members the host's codecs write as records of their own, each by its table.
  const std::vector<std::array<std::string_view, 3>> typed = {
      // The graph's edges, accounts and schedules.
      {"Graph", "edges", "GraphEdge[]"},
      {"Graph", "accounts", "AccountCapacity[]"},
      {"Graph", "schedules", "StoredSchedule[]"},
      {"GraphEdge", "kind",
       R"("owns" | "delegated" | "depends_on" | "parent" | )"
       R"("may_delegate" | "message" | "produced" | "input")"},
      {"GraphEdge", "label", "string?"},
      {"AccountCapacity", "usage", "SubscriptionUsage?"},
      {"StoredSchedule", "task", "TaskSpec"},
      {"StoredSchedule", "when", "ScheduleRule"},
      {"StoredSchedule", "if_missed", R"("once" | "skip")"},
      {"StoredSchedule", "paused", "boolean?"},
      {"TaskSpec", "budget", "TaskBudget?"},
      {"TaskSpec", "retry_delay_ms", "number?"},
      // A work item's target, failures and questions' approvals, and a receipt's parent.
      {"ItemView", "target", "WorkTarget | null"},
      {"ItemView", "failures", "WorkFailure[]"},
      {"WorkQuestion", "request", "ApprovalRequest | null"},
      {"WorkReceipt", "parent", "WorkRunRef?"},
      {"WorkFailure", "run", "WorkRunRef"},
      {"WorkTemplate", "target", "WorkTarget"},
      // An automation run's frozen agents, owner and questions; an adopted schedule's policies.
      {"AutomationRun", "agents", "Record<string, AgentSpec>"},
      {"AutomationRun", "owner", "RunOwner?"},
      {"AutomationRun", "descriptors", "Record<string, unknown>"},
      {"Activation", "agents", "Record<string, AgentSpec>"},
      {"FrozenSelection", "agent", "AgentSpec?"},
      {"RunQuestion", "decision", R"("allow_once" | "allow_session" | "allow_always" | "deny"?)"},
      {"RunQuestion", "action", "ApprovalRequest?"},
      {"AutomationRevision", "legacy", "LegacyPolicies?"},
      {"LegacyProjection", "policies", "LegacyPolicies"},
      {"LegacyPolicies", "budget", "TaskBudget?"},
      {"RunOwner", "pid_start", "number?"},
      {"UsageView", "context", "[number, number]?"},
  };
  // Each entry is a record, a member and the expected type. A missing record or member comes back
  // as "none", so a spelling mistake in the table fails with its name printed and is not passed
  // over.
  for (const auto& [name, member, type] : typed)
    EXPECT_EQ(type_of(name, member), type) << name << "." << member;
}

// The record has no member of this name at all. The array is constexpr at namespace scope because
// it is passed below as a template argument.
constexpr auto kRowsTestNoMember =
    std::to_array<answers::PageType>({{.member = "nothing_here", .type = "Summary"}});
// Here the member exists, but `id` is a text whose type is already known from its field. A page
// type may be given only to a JSON member, whose own type would otherwise be "unknown".
constexpr auto kRowsTestTextMember =
    std::to_array<answers::PageType>({{.member = "id", .type = "Summary"}});

// A page type named over no JSON member of the record is a fault of the declaration: the shape
// is not made.
TEST(Shapes, APageTypeOverNoJsonMemberOfARecordIsRefused) {
  // The fault is raised when the shape is made and not when the code is compiled, so a wrong
  // declaration compiles and shows itself only once its shape is called for. That is why a later
  // test makes the shapes of all rows. The inner parentheses protect the comma between the
  // template arguments from the macro.
  EXPECT_THROW((answers::typed_record_shape<kRowsTestRecord, kRowsTestNoMember>()),
               std::logic_error);
  EXPECT_THROW((answers::typed_record_shape<kRowsTestRecord, kRowsTestTextMember>()),
               std::logic_error);
}

// One field comes from the caller and one from the host. `owner` is read from "_owner", the member
// that admission removes from what was sent and sets again from the caller's scope.
struct PrivateParams {
  std::string text;
  bool owner = false;
};
// The leading underscore in the name is what marks a member as the host's. The table still lists
// it, because the handler has to read it; only the shape made for the row leaves it out.
constexpr auto kPrivateParams = params::record<PrivateParams>(
    params::field("text", &PrivateParams::text), params::field("_owner", &PrivateParams::owner));

// This handler takes the finished record, not JSON. The tests do not run it: they only need its
// address, to see how a row wraps it.
Result<rows::Value> private_handler(const Context&, const PrivateParams&,
                                    const vok_os::sync::CancelToken&) {
  return answers::done();
}

// The members the host sets from the caller are not the caller's to send: a row leaves them
// out of its params, and keeps the handler that reads the record.
TEST(Shapes, ARowReadingItsParamsDeclaresThemWithoutTheHostsOwn) {
  // One by() call gives the row both its handler and its params' shape, each made from the same
  // table, so what is read and what is declared cannot drift apart. The answer's shape is set
  // separately with returns().
  constexpr auto r = rows::row("shaped")
                         .owner()
                         .by(params::reads<kPrivateParams, &private_handler>)
                         .returns(answers::shape<answers::kDone>);
  // The stored handler is not private_handler itself but the adapter made for this table and this
  // function, which turns the JSON into the record before the call. The same table and function
  // give the same instantiation, so the addresses can be compared.
  EXPECT_EQ(r.handler, (&params::reading<kPrivateParams, &private_handler>));
  ASSERT_NE(r.params_shape, nullptr);
  const auto members = r.params_shape();
  // The table has two members and the shape one: "_owner" is left out. The size is checked fatally
  // before the first element is read.
  ASSERT_EQ(members.size(), 1U);
  EXPECT_EQ(members[0].name, "text");
  ASSERT_NE(r.answer_shape, nullptr);
  // A shape without members is not the same as no shape. The pointer is set, which says that the
  // answer is known to be empty; a null pointer would say that nothing was declared.
  EXPECT_TRUE(r.answer_shape().empty());
  // The keys' rows declare both records.
  const rows::Row* save = rows::find("api_key_save");
  ASSERT_NE(save, nullptr);
  ASSERT_NE(save->params_shape, nullptr);
  ASSERT_NE(save->answer_shape, nullptr);
  // A row whose handler reads its params by hand declares them too, without the host's own
  // ("_caller", "_owner"), and one that reads none a record without members.
  const rows::Row* resource = rows::find("resource");
  ASSERT_NE(resource->params_shape, nullptr);
  std::vector<std::string_view> names;
  for (const auto& m : resource->params_shape()) names.push_back(m.name);
  // The comparison is on the full list in order, so a private member that slipped into the
  // declaration would show up here as an extra name.
  EXPECT_EQ(names, (std::vector<std::string_view>{"ref", "operation"}));
  ASSERT_NE(rows::find("projects")->params_shape, nullptr);
  EXPECT_TRUE(rows::find("projects")->params_shape().empty());
  // Prefix rows are exempt, since one such row stands for many methods whose params may differ. An
  // exact row must have a shape even when it takes nothing, in which case the shape is empty, as
  // for "projects".
  for (const rows::Row& row : rows::all()) {
    if (!row.is_prefix) {
      EXPECT_NE(row.params_shape, nullptr) << row.name;
    }
  }
}

// This handler receives the JSON itself and applies the table in its body. Its signature differs
// from private_handler's in the second parameter, and that is why it can go into a row without an
// adapter.
Result<rows::Value> reads_by_hand(const Context&, const rows::Value& params,
                                  const vok_os::sync::CancelToken&) {
  return rows::Value(params::read(kPrivateParams, params).text);
}

// A handler that reads its params through a table itself is kept as it is, and its row
// declares the table it reads, without the host's own members.
TEST(Shapes, AHandlerReadingItsOwnParamsDeclaresTheirTable) {
  // declares<> takes the table only for the row's shape and passes the handler through. The table
  // must be named again here, as nothing in the handler's type tells which one it reads; if the
  // body reads through another table, the declaration has to follow by hand.
  constexpr auto r =
      rows::row("read_by_hand").owner().by(params::declares<kPrivateParams>(&reads_by_hand));
  // The address is that of the function itself, where params::reads above stored an adapter.
  EXPECT_EQ(r.handler, &reads_by_hand);
  ASSERT_NE(r.params_shape, nullptr);
  const auto members = r.params_shape();
  ASSERT_EQ(members.size(), 1U);
  EXPECT_EQ(members[0].name, "text");
  EXPECT_EQ(members[0].type, "string");
  EXPECT_TRUE(members[0].optional);
  // The devices' rows read theirs so.
  for (const char* method : {"push_add", "push_remove", "push_here", "device_sign_out"})
    EXPECT_NE(rows::find(method)->params_shape, nullptr) << method;
}

// The three lists cover the possible cases for kRowsTestAnswer: `rows` is JSON and may be given a
// page type, `name` is a text and may not, and "none" is no member of the record.
constexpr auto kRowsTestPageTypes = std::to_array<answers::PageType>({{"rows", "Row[]"}});
constexpr auto kRowsTestWrongTypes = std::to_array<answers::PageType>({{"name", "Name"}});
constexpr auto kRowsTestMissingTypes = std::to_array<answers::PageType>({{"none", "None"}});

// A JSON member of an answer is typed as the page reads it; a page type over a member that is
// not JSON, or over no member, is refused rather than declared.
TEST(Shapes, PageTypesNameTheJsonMembersOfTheirAnswer) {
  // Compared with the plain shape of the same table tested earlier, only the last entry changes,
  // from "unknown" to "Row[]". The other types and their marks stay as the fields give them.
  std::vector<std::string> answer;
  for (const auto& m : answers::typed_shape<kRowsTestAnswer, kRowsTestPageTypes>())
    answer.push_back(std::string(m.name) + ":" + std::string(m.type) + (m.optional ? "?" : ""));
  EXPECT_EQ(answer, (std::vector<std::string>{"name:string", "next:string?", "verified:boolean?",
                                              "rows:Row[]"}));
  EXPECT_THROW((void)(answers::typed_shape<kRowsTestAnswer, kRowsTestWrongTypes>)(),
               std::logic_error);
  EXPECT_THROW((void)(answers::typed_shape<kRowsTestAnswer, kRowsTestMissingTypes>)(),
               std::logic_error);
}

// Every row's declared shapes are made, and an answer's JSON members typed for the page name
// page types, not "unknown": "hello" declares what the page reads of it.
TEST(Shapes, EveryDeclaredShapeIsMade) {
  // The loop calls each shape because a page type over a wrong member throws only when the shape
  // is made. A row with such a fault would otherwise go unnoticed until something asked for its
  // declaration. Null pointers are skipped, since whether a shape must exist is checked elsewhere.
  for (const rows::Row& r : rows::all()) {
    if (r.params_shape) {
      EXPECT_NO_THROW((void)r.params_shape()) << r.name;
    }
    if (r.answer_shape) {
      EXPECT_NO_THROW((void)r.answer_shape()) << r.name;
    }
  }
  const rows::Row* hello = rows::find("hello");
  ASSERT_NE(hello, nullptr);
  ASSERT_NE(hello->answer_shape, nullptr);
  // Indexing the map with a missing name adds an empty text, so a member that "hello" no longer
  // declares fails the comparison as "" against its type.
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& m : hello->answer_shape()) types[std::string(m.name)] = m.type;
  EXPECT_EQ(types["summary"], "Summary");
  EXPECT_EQ(types["seq"], "number");
  EXPECT_EQ(types["live"], "HostEvent[]");
  // A chat read beside the window's is typed as hello's parts are.
  types.clear();
  // For "chat_read" the whole map is compared, so an additional member fails as well as a missing
  // one, whereas "hello" above is checked for three of its members. The map sorts by name, so the
  // order of declaration plays no part here.
  for (const auto& m : rows::find("chat_read")->answer_shape()) types[std::string(m.name)] = m.type;
  EXPECT_EQ(types,
            (std::map<std::string, std::string, std::less<>>{{"summary", "Summary"},
                                                             {"transcript", "TranscriptTurn[]"},
                                                             {"running", "string | null"},
                                                             {"live", "HostEvent[]"},
                                                             {"seq", "number"},
                                                             {"approvals", "Approval[]"}}));
  // Answers that are no record of the host's name the page's type of them; "sessions" is a
  // list without "limit" and a page with it.
  EXPECT_EQ(rows::find("transcript")->answer_page_type, "TranscriptTurn[]");
  // The union with null is part of the page's type, so a page reading the trace or the plugins
  // must be ready for a null answer. "plugin_add" declares the list without null, although it
  // returns the same kind of rows.
  EXPECT_EQ(rows::find("trace")->answer_page_type, "Trace | null");
  EXPECT_EQ(rows::find("command")->answer_page_type, "Reply");
  EXPECT_EQ(rows::find("model")->answer_page_type, "Summary");
  EXPECT_EQ(rows::find("summary")->answer_page_type, "Summary");
  EXPECT_EQ(rows::find("context")->answer_page_type, "ContextView");
  EXPECT_EQ(rows::find("exchange_talk")->answer_page_type, "Talk");
  EXPECT_EQ(rows::find("plugins")->answer_page_type, "PluginStatus[] | null");
  EXPECT_EQ(rows::find("plugin_add")->answer_page_type, "PluginStatus[]");
  EXPECT_EQ(rows::find("marketplace_plugins")->answer_page_type, "MarketplaceChoice[] | null");
  EXPECT_EQ(rows::find("project_terminal_open")->answer_page_type, "TerminalOpened");
  EXPECT_EQ(rows::find("upload_project_finish")->answer_page_type, "UploadedProject");
  EXPECT_EQ(rows::find("attention_open")->answer_page_type, "OpenedItem");
  EXPECT_EQ(rows::find("attention_clear")->answer_page_type, "OpenedItem | Record<string, never>");
  const rows::Row* sessions = rows::find("sessions");
  // "sessions" has two declarations at once, a page type for the plain list and a shape for the
  // page form. The first member of that shape is typed as the same list, so both forms hand over
  // equal rows.
  EXPECT_EQ(sessions->answer_page_type, "SessionRow[]");
  ASSERT_NE(sessions->answer_shape, nullptr);
  EXPECT_EQ(sessions->answer_shape()[0].type, "SessionRow[]");
  EXPECT_TRUE(rows::find("api_keys")->answer_page_type.empty());
}

// A row this program answers declares what it answers, a record of its own or the page's type
// of it, so the page's wire types name every answer; only the generic entries, whose answers
// their handlers and kinds declare (a held chat's resource is a kind's answer), answer anything.
TEST(Shapes, EveryAnsweredRowDeclaresItsAnswer) {
  // A row is at fault when it is exact, is answered by a handler or a family, and has neither a
  // shape nor a page type. Rows with only a refusal or the `unknown` mark are passed over, since
  // they give no answer of their own.
  std::vector<std::string> undeclared;
  for (const rows::Row& r : rows::all())
    if (!r.is_prefix && (r.handler || r.family) && !r.answer_shape && r.answer_page_type.empty())
      undeclared.push_back(std::string(r.name));
  // The names are sorted so that the comparison does not depend on their order in the table. The
  // list of exceptions is exact: another undeclared row fails, and so does one of these three once
  // it declares its answer.
  std::ranges::sort(undeclared);
  EXPECT_EQ(undeclared, (std::vector<std::string>{"chat_resource", "ext", "resource"}));
  // A missing row gives "none" and a row without a page type gives an empty text, so the two cases
  // can be told apart in a failure message.
  const auto answer_of = [](std::string_view method) {
    const rows::Row* r = rows::find(method);
    return r ? std::string(r->answer_page_type) : std::string("none");
  };
  EXPECT_EQ(answer_of("agents"), "AgentRow[]");
  EXPECT_EQ(answer_of("models"), "Backend[]");
  // The two rows are compared with each other and not with a literal. Together with the line above
  // this ties both to "Backend[]", and a change to one alone fails.
  EXPECT_EQ(answer_of("chat_models"), answer_of("models"));
  EXPECT_EQ(answer_of("model_account_usage"), "SubscriptionUsage | null");
  EXPECT_EQ(answer_of("computer_context"), "ComputerContext | null");
  // A relay's own method answers what the other computer's row it carries declares.
  EXPECT_EQ(answer_of("place_models"), answer_of("chat_models"));
  // The optional mark is left out of the text here, so these checks cover names, types and order,
  // but not whether a member may be missing. A method without a row or without a shape gives an
  // empty list.
  const auto members_of = [](std::string_view method) {
    std::vector<std::string> out;
    if (const rows::Row* r = rows::find(method); r && r->answer_shape)
      for (const auto& m : r->answer_shape())
        out.push_back(std::string(m.name) + ":" + std::string(m.type));
    return out;
  };
  EXPECT_EQ(members_of("place_key"),
            (std::vector<std::string>{"saved:string[]", "verified:boolean"}));
  // "place_key" is held to the literal above and "chat_key" to "place_key", so the method that
  // carries a key to the other computer and the one that answers it declare the same members.
  EXPECT_EQ(members_of("place_key"), members_of("chat_key"));
  // The copy's preview is written here from its record, its changes as the page record reads
  // them.
  EXPECT_EQ(members_of("place_changes"),
            (std::vector<std::string>{"count:number", "changes:CopyChanges", "both:string[]",
                                      "too_big:boolean", "epoch:number | null"}));
  // The bring answers what it did or, for a big one not agreed to, only "ask".
  EXPECT_EQ(members_of("place_bring"),
            (std::vector<std::string>{"written:string[]", "deleted:string[]",
                                      "refused:[string, string][]", "kept_mine:string[]",
                                      "waiting:string[]", "ask:BringAsk"}));
  // The answer is an object with one member and not a bare list, so a further member could be
  // added beside "terminals" without changing the form the page reads.
  std::vector<std::string> terminals;
  for (const auto& m : rows::find("project_terminals")->answer_shape())
    terminals.push_back(std::string(m.name) + ":" + std::string(m.type));
  EXPECT_EQ(terminals, (std::vector<std::string>{"terminals:OpenTerminal[]"}));
}

}  // namespace
}  // namespace vok_host
