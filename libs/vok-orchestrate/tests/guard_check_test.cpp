// The run guard's first question about a call: the run re-read and verified, the call matched
// to the frozen grant and its bounds, the verdict, and the internal reads bounded and counted
// against the run's call limit and the store's hourly account quota.
#include <gtest/gtest.h>

#include <thread>

#include "guard_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using automation::Authority;
using RunRecord = automation::Run;
using automation::RunPhase;
using vok_core::RiskTier;
using vok_runtime::guard::Verdict;

// Keeps JSON number forms as written in the case tables, which matters because a frozen literal 1
// must refuse an argument written as 1.0.
json::Value parse(std::string_view text) {
  return VOK_MUST(json::from_text<json::Value>(text));
}

// Folds a verdict into one string so that a table needs a single expected column. Allow and Ask
// become fixed words and any other kind returns its reason, so an unexpected refusal shows its
// text in the test output.
std::string denial(const Verdict& v) {
  if (v.kind == Verdict::Kind::Allow) return "allow";
  if (v.kind == Verdict::Kind::Ask) return "ask";
  return v.reason;
}

// GoogleTest builds a new fixture for each TEST_F, so changes to these descriptors end with the
// test. The tests use them twice: copied into the run as the frozen descriptors, and passed by
// address to check() as the live ones.
struct CheckGuard : Guarded, ::testing::Test {
  vok_core::ActionDescriptor read = descriptor_of("notes.read", RiskTier::Read);
  vok_core::ActionDescriptor write = descriptor_of("notes.write", RiskTier::Mutate);

  // The order is part of the contract: tests change the read as actions[0] and the write as
  // actions[1].
  Authority authority() {
    Authority a;
    a.actions = {allow("notes.read"), allow("notes.write")};
    // With this flag off, an "allow" for notes.read under this authority shows that a read passes
    // without being granted unattended.
    a.actions[0].unattended = false;
    return a;
  }
  // Passing false gives a run without an activation, as a manual start has. Calling it again
  // writes ar-1 anew, which tests rely on to undo earlier edits before they set up the next state.
  RunRecord standard(bool activated = true) {
    return make_run("ar-1", authority(), {{read.name, read}, {write.name, write}}, activated);
  }
};

// Each row changes one thing in an otherwise admissible run, so the verdict can be traced to that
// change. A run waiting for approval is still admitted, like a running one; the other phases
// listed are not.
TEST_F(CheckGuard, LoadsOnlyARunThisRuntimeDrivesUnderItsGrant) {
  struct Case {
    std::string_view name;
    std::function<void(RunRecord&)> change;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"running", [](RunRecord&) {}, "allow"},
      {"waiting", [](RunRecord& r) { r.phase = RunPhase::waiting_approval; }, "allow"},
      {"pending", [](RunRecord& r) { r.phase = RunPhase::pending; }, runs::kNoLongerAdmits},
      {"completed", [](RunRecord& r) { r.phase = RunPhase::completed; }, runs::kNoLongerAdmits},
      {"failed", [](RunRecord& r) { r.phase = RunPhase::failed; }, runs::kNoLongerAdmits},
      {"cancelled", [](RunRecord& r) { r.phase = RunPhase::cancelled; }, runs::kNoLongerAdmits},
      {"interrupted", [](RunRecord& r) { r.phase = RunPhase::interrupted; }, runs::kNoLongerAdmits},
      {"cancel asked", [](RunRecord& r) { r.cancel_requested = true; }, runs::kNoLongerAdmits},
      {"no owner", [](RunRecord& r) { r.owner.reset(); }, runs::kNoLongerAdmits},
      {"other owner", [](RunRecord& r) { r.owner->token = "other"; }, runs::kNoLongerAdmits},
      {"other project", [](RunRecord& r) { r.project = "q"; }, runs::kNoLongerAdmits},
      {"revision edited", [](RunRecord& r) { r.revision.draft.authority.max_calls = 9; },
       "the frozen revision changed"},
      {"activation gone", [](RunRecord& r) { r.activation = "ag-gone"; },
       "the activation grant is unavailable"},
      {"descriptors differ", [](RunRecord& r) { r.descriptors.erase("notes.read"); },
       "the execution no longer matches its frozen grant"},
  };
  for (const Case& c : cases) {
    // A new run for each row keeps the changes from adding up. Otherwise the row after "pending"
    // would start from a run that is refused already.
    RunRecord run = standard();
    c.change(run);
    // The guard reads the run from the store, so a change to this local copy has no effect until
    // it is written back.
    store_run(run);
    EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &read)), c.verdict)
        << c.name;
  }
  // No run at all.
  EXPECT_EQ(denial(guard("ar-none")->check("notes.read", json::Value::object(), &read)),
            "the execution is unavailable");
}

// The run stays untouched here and the stored activation grant is what changes, so these refusals
// come from comparing the two records.
TEST_F(CheckGuard, RefusesARevokedOrForeignActivationAndAWebhookOriginMismatch) {
  const RunRecord run = standard();
  // Two layers are opened here: VOK_MUST takes the value out of the transaction's result, and the
  // assertion below checks that a grant was found under that id before it is dereferenced.
  auto grant = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
    return automation::read_activation(tx, *run.activation);
  }));
  ASSERT_TRUE(grant);
  struct Case {
    std::function<void(json::Value&)> change;
    std::string_view verdict;
  };
  // None of these rows recomputes the grant's digest. Changing the phase, automation or revision
  // still yields the "revoked" text, so those fields are judged before a digest mismatch is
  // reported; the digest text appears when the digest itself is replaced.
  const Case cases[] = {
      {[](json::Value& v) { v["value"]["phase"] = "revoked"; },
       "this execution's grant was revoked"},
      {[](json::Value& v) { v["value"]["phase"] = "prepared"; },
       "this execution's grant was revoked"},
      {[](json::Value& v) { v["value"]["automation"] = "a-2"; },
       "this execution's grant was revoked"},
      {[](json::Value& v) { v["value"]["revision"] = 2; }, "this execution's grant was revoked"},
      {[](json::Value& v) { v["value"]["digest"] = "v2:0"; },
       "the execution no longer matches its frozen grant"},
      // A grant frozen with a webhook connection admits only runs its webhook started.
      {[](json::Value& v) {
         // This gives the grant a webhook while the run stays as standard() made it, so the
         // refusal is about the run's origin and not about the values of these fields.
         v["value"]["webhook"] = {{"endpoint", "wh-1"},
                                  {"connection", "c"},
                                  {"account", "acct"},
                                  {"url", "https://x/"},
                                  {"max_per_hour", 10}};
       },
       "the execution does not match its webhook authority"},
  };
  for (const Case& c : cases) {
    // Each row starts from the grant as first read, so edits do not stack. Editing the JSON form
    // also lets a row set a field, such as the digest, to a value that does not fit the rest.
    json::Value stored = VOK_MUST(json::to_value(*grant));
    c.change(stored);
    put(automation::kActivationKind, *run.activation, stored);
    EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &read)), c.verdict);
  }
}

// The steps alternate between admitted and refused states on one guard. This would fail if a guard
// kept its first verified copy of the run or grant, or if a refusal stuck to it.
TEST_F(CheckGuard, OneGuardSeesEveryLaterChangeOfTheRunAndItsGrant) {
  // The same guard passes its checks once, then meets each change as a fresh guard would.
  RunRecord run = standard();
  // This one guard has to live through the whole test; calling guard() for each check, as most
  // tests here do, would not show whether earlier results are reused.
  const auto g = guard();
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)), "allow");
  auto grant = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
    return automation::read_activation(tx, *run.activation);
  }));
  grant->value.phase = automation::ActivationPhase::revoked;
  put(automation::kActivationKind, grant->value.id, VOK_MUST(json::to_value(*grant)));
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)),
            "this execution's grant was revoked");
  // Going back to active must admit the run again, which shows that the revoked verdict was read
  // from the store and not remembered.
  grant->value.phase = automation::ActivationPhase::active;
  put(automation::kActivationKind, grant->value.id, VOK_MUST(json::to_value(*grant)));
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)), "allow");
  // The revision's digest is left as it was, so the stored draft no longer fits it and the
  // revision check refuses. A legitimate edit has to recompute the digest, as the delegation part
  // of the bounds test does.
  run.revision.draft.authority.max_calls = 7;
  store_run(run);
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)),
            "the frozen revision changed");
  // Rebuilding the run drops the max_calls edit above. Without this the cancelled run would also
  // carry a changed revision, and the verdict could not be tied to the phase alone.
  run = standard();
  run.phase = RunPhase::cancelled;
  store_run(run);
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)), runs::kNoLongerAdmits);
  // Four refusals and changes of state later the guard has no fault, since a refusal that check()
  // returns is an answer about the stored state and not a failure.
  EXPECT_FALSE(g->fault());
}

// For a change to pass without asking, three things must hold together: the run has an activation,
// its grant marks the action unattended, and neither ask flag is set. Each part below removes one
// of them.
TEST_F(CheckGuard, AsksForAChangeUnlessAnActivatedRunGrantsItUnattended) {
  standard(true);
  EXPECT_EQ(denial(guard()->check("notes.write", json::Value::object(), &write)), "allow");
  // A read never asks, unattended or not.
  EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &read)), "allow");
  // A live descriptor that asks each time or once a turn differs from the frozen one: the
  // frozen grant must say so too, and then it asks.
  for (const bool each : {true, false}) {
    // The same descriptor is frozen and passed as live, so the comparison finds no difference and
    // the flag alone turns "allow" into "ask".
    auto asking = write;
    (each ? asking.ask_each_time : asking.once_a_turn) = true;
    make_run("ar-1", authority(), {{read.name, read}, {write.name, asking}});
    EXPECT_EQ(denial(guard()->check("notes.write", json::Value::object(), &asking)), "ask");
  }
  // A live change that gained "once a turn" since its approval asks the person.
  make_run("ar-1", authority(), {{read.name, read}, {write.name, write}});
  // The frozen descriptor lacks the flag that the live one has. The comparison does not read
  // once_a_turn, so the result is "ask" rather than "the action changed since approval".
  auto once = write;
  once.once_a_turn = true;
  EXPECT_EQ(denial(guard()->check("notes.write", json::Value::object(), &once)), "ask");
  auto attended = authority();
  // Index 1 is notes.write. The run keeps its activation and its descriptors match, so this flag
  // alone decides the verdict.
  attended.actions[1].unattended = false;
  make_run("ar-1", attended, {{read.name, read}, {write.name, write}});
  EXPECT_EQ(denial(guard()->check("notes.write", json::Value::object(), &write)), "ask");
  // Without an activation (a manual start) every change asks.
  standard(false);
  // The grant still marks notes.write as unattended, but that counts only together with an
  // activation.
  EXPECT_EQ(denial(guard()->check("notes.write", json::Value::object(), &write)), "ask");
  EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &read)), "allow");
}

// Bounds are tested first through plain actions, then through the agent operations. The actions
// have Read risk, so the rule that asks before changes plays no part in the verdicts.
TEST_F(CheckGuard, MatchesTheCallToTheGrantAndItsBounds) {
  using namespace automation;
  Authority a;
  AllowedAction bounded = allow("notes.put");
  // A free input may hold any value or be absent, while a literal or input bound also refuses a
  // missing argument. The names need not agree: the argument "list" is compared with the run's
  // input "files".
  bounded.inputs = {{"free", Bound(bound::Free{})},
                    {"kind", Bound(bound::Literal{json::BoxedValue(json::Value(1))})},
                    {"list", Bound(bound::Input{"files"})},
                    {"title", Bound(bound::Input{"title"})}};
  // The case below passes notes/a, which lies under this folder, and still expects a refusal: a
  // folder bound is turned down whatever the path.
  AllowedAction folder_bound = allow("notes.dir");
  folder_bound.inputs = {{"path", Bound(bound::WorkspacePath{"notes/"})}};
  AllowedAction no_arguments = allow("notes.bare");
  // An empty set of bounds means no arguments at all: {} passes, and even {"a":null} counts as an
  // unapproved input.
  no_arguments.inputs.clear();
  // Keep agents.delegate last, because the delegation part below reaches it through back().
  a.actions = {bounded,
               folder_bound,
               no_arguments,
               allow("agents.create"),
               allow("agents."),
               allow("agents"),
               allow("agents.delegate")};
  const auto put = descriptor_of("notes.put", vok_core::RiskTier::Read);
  const auto dir = descriptor_of("notes.dir", vok_core::RiskTier::Read);
  const auto bare = descriptor_of("notes.bare", vok_core::RiskTier::Read);
  const auto agents = descriptor_of("agents", vok_core::RiskTier::Read);
  const auto create = descriptor_of("agents.create", vok_core::RiskTier::Read);
  const auto delegate = descriptor_of("agents.delegate", vok_core::RiskTier::Read);
  // Neither "agents." nor "notes.gone" has a frozen descriptor here. Both are refused with their
  // own texts and not for the lacking descriptor, so those two rules come before the descriptor
  // lookup.
  RunRecord run = make_run("ar-1", a,
                           {{put.name, put},
                            {dir.name, dir},
                            {bare.name, bare},
                            {agents.name, agents},
                            {create.name, create},
                            {delegate.name, delegate}});
  // These values are what the input bounds resolve to: a call must pass ["f1","f2"] as "list" and
  // "Hi" as "title".
  run.inputs = {{"files", InputValue::files({"f1", "f2"})}, {"title", InputValue::text("Hi")}};
  run.agents = {{"writer", spec::AgentSpec("writer")}};
  store_run(run);
  // The activation froze the same agents.
  auto grant = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
    return automation::read_activation(tx, *run.activation);
  }));
  // The run and its grant must agree on the agents, and the grant's digest must be recomputed
  // after the change; otherwise check() would refuse with a mismatch before it reached the bounds.
  grant->value.agents = run.agents;
  grant->value.digest = VOK_MUST(grant->value.computed_digest(run.revision.digest));
  // The qualifier is needed because the local descriptor named put hides the fixture's method of
  // that name.
  Guarded::put(kActivationKind, grant->value.id, VOK_MUST(json::to_value(*grant)));

  // The baseline call that meets each bound; the refused notes.put rows mostly differ from it in
  // one argument. Values are compared exactly, so swapping f1 and f2, or writing "hi" for "Hi", is
  // refused.
  const std::string ok = R"({"kind":1,"list":["f1","f2"],"title":"Hi"})";
  struct Case {
    std::string_view action;
    std::string input;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"notes.put", ok, "allow"},
      {"notes.put", R"({"kind":1,"list":["f1","f2"],"title":"Hi","free":[true]})", "allow"},
      {"notes.put", R"({"kind":1.0,"list":["f1","f2"],"title":"Hi"})",
       "kind does not match the frozen input bound"},
      {"notes.put", R"({"list":["f1","f2"],"title":"Hi"})",
       "kind does not match the frozen input bound"},
      {"notes.put", R"({"kind":1,"list":["f2","f1"],"title":"Hi"})",
       "list does not match the frozen input bound"},
      {"notes.put", R"({"kind":1,"list":["f1"],"title":"Hi"})",
       "list does not match the frozen input bound"},
      {"notes.put", R"({"kind":1,"list":["f1","f2"],"title":"hi"})",
       "title does not match the frozen input bound"},
      {"notes.put", R"({"kind":1,"list":["f1","f2"]})",
       "title does not match the frozen input bound"},
      {"notes.put", R"({"kind":1,"list":["f1","f2"],"title":"Hi","other":1})",
       "the action contains an unapproved input"},
      {"notes.put", "[]", "action arguments must be an object"},
      {"notes.bare", "{}", "allow"},
      {"notes.bare", R"({"a":null})", "the action contains an unapproved input"},
      {"notes.dir", R"({"path":"notes/a"})",
       "the requested folder bound has no verified containment contract"},
      {"notes.gone", "{}", "notes.gone is outside this execution's authority"},
      {"agents.create", "{}", "this agent operation cannot preserve the execution's authority"},
      {"agents.", "{}", "this agent operation cannot preserve the execution's authority"},
      {"agents", "{}", "allow"},
  };
  // The lookup below uses at(), which throws for an unknown key, so a new action in the table
  // needs an entry here. "notes.gone" and "agents." borrow another action's descriptor, as they
  // are refused before descriptors are compared.
  const std::map<std::string_view, const vok_core::ActionDescriptor*> live{
      {"notes.put", &put}, {"notes.dir", &dir},        {"notes.bare", &bare}, {"notes.gone", &bare},
      {"agents", &agents}, {"agents.create", &create}, {"agents.", &create}};
  for (const Case& c : cases)
    EXPECT_EQ(denial(guard()->check(c.action, parse(c.input), live.at(c.action))), c.verdict)
        << c.action << " " << c.input;

  // A delegation names one of the run's frozen agents. (Its own input is free of bounds.)
  auto& delegating = run.revision.draft.authority.actions.back();
  // This edits the run's own revision through the reference, so both digests must follow in order:
  // the revision's first, then the grant's, which is computed from it. Skipping either would make
  // the run unverifiable.
  delegating.inputs = {{"to", Bound(bound::Free{})}};
  run.revision.digest = VOK_MUST(run.revision.computed_digest());
  store_run(run);
  grant->value.digest = VOK_MUST(grant->value.computed_digest(run.revision.digest));
  Guarded::put(kActivationKind, grant->value.id, VOK_MUST(json::to_value(*grant)));
  EXPECT_EQ(denial(guard()->check("agents.delegate", parse(R"({"to":"writer"})"), &delegate)),
            "allow");
  // A value that is not a string gets the same refusal as a missing one; a well-formed name that
  // is not among the run's agents gets a different text below.
  EXPECT_EQ(denial(guard()->check("agents.delegate", parse(R"({"to":7})"), &delegate)),
            "delegation needs an approved agent");
  EXPECT_EQ(denial(guard()->check("agents.delegate", parse("{}"), &delegate)),
            "delegation needs an approved agent");
  EXPECT_EQ(denial(guard()->check("agents.delegate", parse(R"({"to":"critic"})"), &delegate)),
            "the delegation target was not approved for this execution");
}

// The frozen descriptor stays the same for the whole table and only the live one changes. A
// difference in a compared field is reported as a changed action even for a read that would
// otherwise be allowed.
TEST_F(CheckGuard, ComparesAllEightFieldsOfTheDescriptorAndRefusesPersonOnlyActions) {
  standard();
  struct Case {
    std::string_view name;
    std::function<void(vok_core::ActionDescriptor&)> change;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"same", [](auto&) {}, "allow"},
      {"summary", [](auto& d) { d.summary = "another summary"; }, "allow"},
      {"name", [](auto& d) { d.name = "notes.other"; }, "the action changed since approval"},
      {"risk", [](auto& d) { d.risk = RiskTier::Observe; }, "the action changed since approval"},
      {"schema",
       [](auto& d) {
         // The builder takes the descriptor by move, so its result has to be assigned back for the
         // row to see the new schema.
         d = std::move(d).with_input_schema(json::Value{{"type", "array"}});
       },
       "the action changed since approval"},
      {"ask each time", [](auto& d) { d.ask_each_time = true; },
       "the action changed since approval"},
      {"person only", [](auto& d) { d.person_only = true; }, "the action changed since approval"},
      {"auto eligible", [](auto& d) { d.auto_eligible = true; },
       "the action changed since approval"},
      {"grant", [](auto& d) { d = std::move(d).grant_per("notes", {"path"}); },
       "the action changed since approval"},
      // Not a field the comparison reads: a read that gained it is still allowed.
      {"once a turn", [](auto& d) { d.once_a_turn = true; }, "allow"},
  };
  for (const Case& c : cases) {
    // A copy for each row keeps the fixture's descriptor as the unchanged reference. The "name"
    // row still calls notes.read, so just the descriptor's own name differs, not the action asked
    // for.
    auto live = read;
    c.change(live);
    EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &live)), c.verdict)
        << c.name;
  }
  // Frozen person-only: refused even when the live descriptor agrees.
  auto person = read;
  // Frozen and live are now identical, so the comparison cannot be what refuses; the person-only
  // rule does, with the same text.
  person.person_only = true;
  make_run("ar-1", authority(), {{read.name, person}, {write.name, write}});
  EXPECT_EQ(denial(guard()->check("notes.read", json::Value::object(), &person)),
            "the action changed since approval");
}

// Two descriptors are frozen for one action, one of them under the key with the "general:" prefix.
// The flag given to guard() decides which of them the live descriptor is compared with.
TEST_F(CheckGuard, AGeneralGuardLooksUpItsOwnDescriptorFirst) {
  auto general = read;
  // A different summary alone would not tell the two apart, because the comparison ignores it; the
  // ask_each_time flag below does.
  general.summary = "as the general agent sees it";
  general.ask_each_time = true;  // differs in a field the comparison reads
  make_run("ar-1", authority(), {{read.name, read}, {"general:notes.read", general}});
  // The verdict is "allow" despite ask_each_time, since a read does not ask. What is proved is
  // that the prefixed descriptor was the one compared.
  EXPECT_EQ(denial(guard("ar-1", true)->check("notes.read", json::Value::object(), &general)),
            "allow");
  EXPECT_EQ(denial(guard("ar-1", false)->check("notes.read", json::Value::object(), &general)),
            "the action changed since approval");
  EXPECT_EQ(denial(guard("ar-1", false)->check("notes.read", json::Value::object(), &read)),
            "allow");
  // Only the "general:" key: a guard that is not general finds nothing.
  make_run("ar-1", authority(), {{"general:notes.read", general}});
  EXPECT_EQ(denial(guard("ar-1", false)->check("notes.read", json::Value::object(), &read)),
            "the action has no frozen descriptor");
}

// Internal reads come without a live descriptor, hence the nullptr below. They are judged by their
// arguments, and load_action also by whether the named action is in the frozen grant.
TEST_F(CheckGuard, BoundsTheInternalReads) {
  standard();
  const std::string long_text(5000, 'x');
  // This sits exactly on the limit for a path: 4096 characters pass, and the row that adds one
  // more "p" is refused.
  const std::string path4096(4096, 'p');
  constexpr std::string_view kBounded =
      "internal reads need bounded arguments and at most 100 results";
  constexpr std::string_view kReference =
      "internal reads need their explicit query or evidence reference";
  struct Case {
    std::string_view action;
    std::string input;
    std::string_view verdict;
  };
  // A given limit must be a whole number from 1 to 100, and an explicit null is refused rather
  // than taken as absent. For load_action a name of the wrong type breaks the argument bounds,
  // while a missing name is reported as outside the grant.
  const Case cases[] = {
      {"list_actions", "{}", "allow"},
      {"list_actions", "[]", kReference},
      {"run_shell", "{}", "this internal operation has no guarded effect contract"},
      {"search_evidence", R"({"query":"  \t "})", kReference},
      {"search_evidence", R"({"query":7})", kReference},
      {"search_evidence", R"({"query":"notes","limit":0})", kBounded},
      {"search_evidence", R"({"query":"notes","limit":101})", kBounded},
      {"search_evidence", R"({"query":"notes","limit":1.5})", kBounded},
      {"search_evidence", R"({"query":"notes","limit":-1})", kBounded},
      {"search_evidence", R"({"query":"notes","limit":null})", kBounded},
      {"search_evidence", R"({"query":"notes","limit":1})", "allow"},
      {"search_evidence", R"({"query":"notes","limit":100})", "allow"},
      {"get_evidence", "{}", kReference},
      {"get_evidence", R"({"invocation":")" + long_text + R"("})", kBounded},
      {"get_evidence", R"({"invocation":"i-1","path":")" + path4096 + R"("})", "allow"},
      {"get_evidence", R"({"invocation":"i-1","path":")" + path4096 + R"(p"})", kBounded},
      {"list_actions", R"({"match":["x"]})", kBounded},
      {"load_action", R"({"name":7})", kBounded},
      {"load_action", R"({"name":"notes.read"})", "allow"},
      {"load_action", R"({"name":"shell.run"})", "that action is outside the frozen grant"},
      {"load_action", "{}", "that action is outside the frozen grant"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(denial(guard()->check(c.action, parse(c.input), nullptr)), c.verdict)
        << c.action << " " << c.input.substr(0, 60);
  // Only the five admitted reads were counted.
  const auto counted = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
    return automation::authority::meta_calls(tx, "ar-1");
  }));
  // The five are list_actions, the searches with limits 1 and 100, get_evidence with the
  // 4096-character path, and load_action for notes.read. Adding a row that expects "allow" raises
  // this number and the quota's below.
  EXPECT_EQ(counted, 5u);
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 5u);
}

// The run's total is its count of internal reads plus its effects that are not abandoned, and a
// read is admitted while that total is below max_calls.
TEST_F(CheckGuard, CountsInternalReadsWithLiveEffectsAgainstTheCallLimit) {
  Authority a = authority();
  a.max_calls = 3;
  make_run("ar-1", a, {{read.name, read}, {write.name, write}});
  // Writes an effect record directly, without a reservation, so it takes no quota units. Records
  // are keyed by run and invocation, so writing the same id again replaces the earlier one.
  const auto effect = [&](std::string id, automation::EffectPhase phase) {
    automation::Effect e{.run = "ar-1",
                         .invocation = id,
                         .project = scope,
                         .action = "notes.read",
                         .digest = "d",
                         .risk = RiskTier::Read,
                         .phase = phase,
                         .at_ms = now->load(),
                         .quotas = {}};
    Guarded::put(automation::kEffectKind, automation::authority::identity("ar-1", id),
                 VOK_MUST(json::to_value(e)));
  };
  // One counted read plus the confirmed i-1 makes 2 of 3, as the abandoned i-2 does not count. The
  // next read is therefore admitted and brings the counter to 2.
  put(automation::kMetaCallsKind, "ar-1", parse(R"({"calls":1})"));
  effect("i-1", automation::EffectPhase::confirmed);
  effect("i-2", automation::EffectPhase::abandoned);
  EXPECT_EQ(denial(guard()->check("list_actions", parse("{}"), nullptr)), "allow");
  const auto counted = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
    return automation::authority::meta_calls(tx, "ar-1");
  }));
  EXPECT_EQ(counted, 2u);
  // The counter goes back to 1 so that the refusal falls exactly on the limit: 1 read, the
  // confirmed i-1 and the now uncertain i-2 make 3 of 3. Left at 2, the total would be 4 and the
  // boundary itself would go untested.
  put(automation::kMetaCallsKind, "ar-1", parse(R"({"calls":1})"));
  effect("i-2", automation::EffectPhase::uncertain);
  EXPECT_EQ(denial(guard()->check("list_actions", parse("{}"), nullptr)),
            "this execution's call limit was reached");
  // The refusal took nothing: no count, no quota unit beyond the first read's.
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 1u);
}

// The second run belongs to another automation, so the refusal it meets cannot come from a limit
// of its own.
TEST_F(CheckGuard, TheAccountQuotaAllowsAThousandCallsAnHourAcrossAllRuns) {
  standard();
  make_run("ar-2", authority(), {{read.name, read}, {write.name, write}}, true, "a-2");
  const auto filled = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
    // Takes 999 of the 1000 units in one transaction. The call from ar-1 then gets the thousandth,
    // and the one from ar-2 is refused. Both a store error and a refused unit end the loop, so a
    // partly filled window cannot pass unnoticed.
    for (int i = 0; i < 999; ++i)
      if (auto r = tx.quotas().reserve(automation::kAllCallsQuota, hour(), 1000); !r || !*r)
        return std::unexpected(OrchError::not_allowed("could not fill the window"));
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(denial(guard("ar-1")->check("list_actions", parse("{}"), nullptr)), "allow");
  EXPECT_EQ(denial(guard("ar-2")->check("list_actions", parse("{}"), nullptr)),
            "the automation account limit was reached");
  // A refusal is no fault: the next hour's first call passes.
  now->store(hour() + kHour);
  EXPECT_EQ(denial(guard("ar-2")->check("list_actions", parse("{}"), nullptr)), "allow");
}

TEST_F(CheckGuard, AStoreFailureDeniesEveryLaterCheckWithTheSameText) {
  standard();
  // A counter that is text cannot be read as a number, which makes the check fail instead of
  // merely refuse.
  put(automation::kMetaCallsKind, "ar-1", parse(R"({"calls":"many"})"));
  // Keep this guard alive to the end of the test: the fault is held in memory by the run's guards,
  // not in the store.
  const auto g = guard();
  // The message comes from the failed read, so the test keeps it and compares later answers with
  // it instead of spelling it out.
  const std::string first = denial(g->check("list_actions", parse("{}"), nullptr));
  EXPECT_NE(first, "allow");
  EXPECT_EQ(g->fault(), first);
  // Mended in the store, the run still stays stopped, for every guard of it in this process.
  put(automation::kMetaCallsKind, "ar-1", parse(R"({"calls":0})"));
  // notes.read does not touch the mended counter's verdict at all, yet it gets the first failure's
  // text, because a fault answers before the call is judged.
  EXPECT_EQ(denial(g->check("notes.read", json::Value::object(), &read)), first);
  EXPECT_EQ(denial(guard()->check("list_actions", parse("{}"), nullptr)), first);
  // The failed check left no unit behind, and the checks after it were stopped before taking one.
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 0u);
  // A refusal is no failure.
  const auto other = [&] {
    // A run with another id is needed here, since ar-1 now carries a fault that would hide the
    // refusal being tested.
    make_run("ar-3", authority(), {{read.name, read}});
    return guard("ar-3");
  }();
  EXPECT_EQ(denial(other->check("notes.gone", json::Value::object(), &read)),
            "notes.gone is outside this execution's authority");
  EXPECT_FALSE(other->fault());
}

// The guards of one run in one process share its fault: those of the same store folder and
// orchestrator scope do, those of another scope over the same folder do not.
TEST_F(CheckGuard, AFaultIsSharedByTheGuardsOfOneRunInOneScopeOnly) {
  standard();
  // Builds a second orchestrator over the same engine folder but under project "q", so the scope
  // is what separates its guards from the fixture's.
  auto made = core::Inner::make(core::CoreSettings{
      .engine = folder.engine, .project = "q", .driver = driver.driver(), .models = resolver});
  ASSERT_TRUE(made) << made.error().message();
  const core::Handle other_scope = std::move(*made);
  // Created before the fault is raised and kept alive, so the checks below cover both a guard that
  // already existed in the other scope and one made afterwards.
  const auto there = std::make_shared<runs::RunGuard>(other_scope, "ar-1", false);
  const auto here = guard();
  // Raises the fault directly, with no store failure needed, so the test is about who sees it and
  // not how it came about.
  here->fail("a settlement could not be kept");
  // This guard is made after the failure and still reports it, because it joins the state that the
  // living guard holds.
  EXPECT_EQ(guard()->fault(), std::optional<std::string>("a settlement could not be kept"));
  EXPECT_FALSE(there->fault());
  EXPECT_FALSE(std::make_shared<runs::RunGuard>(other_scope, "ar-1", false)->fault());
  // Called inside the body, so that the wait comes before this second orchestrator and the
  // fixture's folder are destroyed.
  other_scope->waits().wait_drivers();
}

}  // namespace
}  // namespace vok_orchestrate::testing
