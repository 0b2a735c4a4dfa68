// Automation runs: what started them and the identities derived from it (checked against the
// b3sum program), their phases and owners, questions, step executions and the whole run
// record in its exact bytes and through the store, and the listings and start receipts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "automation_fixture.hpp"
#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::sample_draft;
using testing::text_error;
using testing::value_error;
using vok_store::records::RecordTransaction;
namespace json = vok_core::json;
// The run record, by a name that GoogleTest's Test::Run does not hide inside a test.
using RunRecord = vok_orchestrate::automation::Run;

// Expected digests are made by running the program over the exact bytes given, so a test compares
// the library with a second implementation. One changed byte in the JSON text, such as a space or
// another key order, changes the result.
std::string b3(const std::string& bytes) {
  return testing::digest_by("b3sum", bytes);
}

// Each kind of origin is pinned in its exact bytes because the origin is part of the text that run
// ids and input digests are hashed from. A renamed or moved key would change both for triggers
// that are already stored.
TEST(RunOrigin, WritesKindFirstAndRefusesAnyOtherKey) {
  EXPECT_EQ(compact(RunOrigin(origin::Manual{"r1"})), R"({"kind":"manual","request":"r1"})");
  EXPECT_EQ(compact(RunOrigin(origin::Schedule{"s-1", 5})),
            R"({"kind":"schedule","schedule":"s-1","slot_ms":5})");
  EXPECT_EQ(compact(RunOrigin(origin::ScheduleManual{"s-1", "k"})),
            R"({"kind":"schedule_manual","schedule":"s-1","request":"k"})");
  EXPECT_EQ(
      compact(RunOrigin(origin::Webhook{"e", "webhook", "acct", "ev"})),
      R"({"kind":"webhook","endpoint":"e","source":"webhook","account":"acct","event":"ev"})");
  // Reading is looser than writing: `kind` may come after the other keys, and an array with the
  // kind first stands for the same origin.
  EXPECT_EQ(VOK_MUST(from_json<RunOrigin>(R"({"request":"r1","kind":"manual"})")),
            RunOrigin(origin::Manual{"r1"}));
  EXPECT_EQ(VOK_MUST(from_json<RunOrigin>(R"(["manual","r1"])")), RunOrigin(origin::Manual{"r1"}));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Where a message counts array elements, the leading kind is left out: the webhook array holds
  // four texts and reports length 3, and the manual one holds three and reports 2. The fifth case
  // has every key a schedule needs and still fails, since an extra key is refused even if another
  // kind uses it.
  const Case cases[] = {
      {R"({"kind":"manual","request":"r","extra":1})", "unknown field `extra`, expected `request`"},
      {R"({"kind":"manual"})", "missing field `request`"},
      {R"({"kind":"Manual","request":"r"})",
       "unknown variant `Manual`, expected one of `manual`, `schedule`, `schedule_manual`, "
       "`webhook`"},
      {R"({"kind":"schedule","schedule":"s","slot_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"webhook","endpoint":"e","source":"s","account":"a"})", "missing field `event`"},
      {R"({"kind":"schedule","request":"r","schedule":"s","slot_ms":1})",
       "unknown field `request`, expected `schedule` or `slot_ms`"},
      {R"(["webhook","e","s","a"])",
       "invalid length 3, expected struct variant RunOrigin::Webhook with 4 elements"},
      {R"(["manual","r","x"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `kind`"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum RunOrigin"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<RunOrigin>(c.text), c.message) << c.text;
  // A repeated key is an error, not a case of the last value winning. The second check shows that
  // this covers the fields of the kind as well as the tag.
  EXPECT_EQ(text_error<RunOrigin>(R"({"kind":"manual","kind":"manual","request":"r"})"),
            "duplicate field `kind`");
  EXPECT_EQ(text_error<RunOrigin>(R"({"kind":"manual","request":"r","request":"s"})"),
            "duplicate field `request`");
}

TEST(RunOrigin, NeedsBoundedIdentifyingTexts) {
  const auto valid = [](RunOrigin o) { return o.validate().has_value(); };
  // The bound is inclusive: 256 bytes pass and 257 do not.
  EXPECT_TRUE(valid(origin::Manual{std::string(256, 'r')}));
  EXPECT_FALSE(valid(origin::Manual{std::string(257, 'r')}));
  std::string wide;
  // At three bytes a character this text is far below 256 characters but above 256 bytes, so its
  // refusal shows that the bound counts bytes.
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";  // 100 characters, 300 bytes
  EXPECT_FALSE(valid(origin::Manual{wide}));
  // Spaces around a text are accepted and not a reason to refuse it; so is a no-break space
  // between two letters. The literal below is split in two because a hex escape runs on through
  // every hex digit, and the letter b would be taken into it.
  EXPECT_TRUE(valid(origin::Manual{" r1 "}));
  EXPECT_TRUE(
      valid(origin::Manual{"a\xc2\xa0"
                           "b"}));
  // Two rules are mixed here. The first four texts are empty or made of white space alone,
  // including the no-break space U+00A0 and the ideographic space U+3000. The other four contain a
  // control character: tab, newline, DEL and U+0085, which takes two bytes in UTF-8.
  for (const char* bad :
       {"", "   ", "\xc2\xa0", "\xe3\x80\x80", "a\tb", "a\nb", "a\x7f", "a\xc2\x85"})
    EXPECT_FALSE(valid(origin::Manual{bad})) << bad;
  // Slot 0 is a valid time, so zero must not be treated as a missing slot.
  EXPECT_TRUE(valid(origin::Schedule{"s-1", 0}));
  EXPECT_FALSE(valid(origin::ScheduleManual{"s-1", ""}));
  // One empty text among four good ones is enough to refuse a webhook origin.
  EXPECT_FALSE(valid(origin::Webhook{"e", "webhook", "", "ev"}));
  const auto refused = RunOrigin(origin::Webhook{"e", "webhook", "", "ev"}).validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an execution needs a bounded trigger identity");
}

// Both identities are hashes of a compact JSON array, so the expected arrays are spelled out by
// hand. The request holds a quote, a slash and a non-ASCII letter to fix the escaping: the quote
// gets a backslash, the other two are written as they are.
TEST(RunOrigin, RunIdAndInputDigestAreTheB3sumsOfTheirArrays) {
  const RunOrigin manual = origin::Manual{"q\"/é"};
  // The inputs are given as y, then x, but the digest below has x first: they are hashed in key
  // order, so the order in which a caller lists them makes no difference.
  const Inputs inputs = {{"y", InputValue::text("1")}, {"x", InputValue::files({"a"})}};
  // The run id covers the project, the automation and the origin, but neither the revision nor the
  // inputs. The same trigger therefore leads to the same id even when its inputs differ, and the
  // input digest is what tells such starts apart.
  EXPECT_EQ(VOK_MUST(manual.run_id("p", "a-1")),
            "ar-" + b3(R"(["p","a-1",{"kind":"manual","request":"q\"/é"}])"));
  EXPECT_EQ(
      VOK_MUST(manual.input_digest("a-1", 3, inputs)),
      "v1:" +
          b3(R"(["a-1",3,{"kind":"manual","request":"q\"/é"},{"x":{"kind":"files","ids":["a"]},)"
             R"("y":{"kind":"text","value":"1"}}])"));
  const RunOrigin slot = origin::Schedule{"s-1", 1000};
  // For a scheduled slot the revision is hashed as null, whatever number is passed. The slot keeps
  // one digest if the automation is revised, as the comparison of revisions 1 and 2 shows.
  EXPECT_EQ(VOK_MUST(slot.input_digest("a-1", 9, {})),
            "v1:" + b3(R"(["a-1",null,{"kind":"schedule","schedule":"s-1","slot_ms":1000},{}])"));
  EXPECT_EQ(VOK_MUST(slot.input_digest("a-1", 1, {})), VOK_MUST(slot.input_digest("a-1", 2, {})));
  EXPECT_NE(VOK_MUST(manual.input_digest("a-1", 1, {})),
            VOK_MUST(manual.input_digest("a-1", 2, {})));
  // A schedule started by hand counts as a manual start here: its digest does depend on the
  // revision, unlike that of a slot of the same schedule.
  const RunOrigin manual_schedule = origin::ScheduleManual{"s-1", "k"};
  EXPECT_NE(VOK_MUST(manual_schedule.input_digest("a-1", 1, {})),
            VOK_MUST(manual_schedule.input_digest("a-1", 2, {})));
  EXPECT_NE(VOK_MUST(slot.run_id("p", "a-1")),
            VOK_MUST(RunOrigin(origin::Schedule{"s-1", 1001}).run_id("p", "a-1")));
  // Three characters of prefix and 64 hex digits for a 32-byte hash.
  EXPECT_EQ(VOK_MUST(slot.run_id("p", "a-1")).size(), 67u);
}

TEST(RunPhase, ReadsItsSevenTextsOnly) {
  for (const char* text : {"pending", "running", "waiting_approval", "completed", "failed",
                           "cancelled", "interrupted"}) {
    const std::string quoted = std::string("\"") + text + "\"";
    EXPECT_EQ(compact(VOK_MUST(from_json<RunPhase>(quoted))), quoted);
  }
  // A phase can also be given as a map with the phase as its single key and null as its value; it
  // is written back as a plain string.
  EXPECT_EQ(VOK_MUST(from_json<RunPhase>(R"({"cancelled":null})")), RunPhase::cancelled);
  const std::string seven =
      "expected one of `pending`, `running`, `waiting_approval`, `completed`, `failed`, "
      "`cancelled`, `interrupted`";
  EXPECT_EQ(value_error<RunPhase>(R"("Running")"), "unknown variant `Running`, " + seven);
  // Texts are compared exactly: another letter case, a leading space or a hyphen for the
  // underscore makes an unknown variant.
  EXPECT_EQ(value_error<RunPhase>(R"(" running")"), "unknown variant ` running`, " + seven);
  EXPECT_EQ(value_error<RunPhase>(R"("waiting-approval")"),
            "unknown variant `waiting-approval`, " + seven);
  EXPECT_EQ(value_error<RunPhase>(R"({"cancelled":0})"),
            "invalid type: integer `0`, expected unit");
  // An empty map and a map of two phases get the same message, because the check is on the number
  // of keys and comes before their names matter.
  EXPECT_EQ(value_error<RunPhase>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<RunPhase>(R"({"failed":null,"running":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<RunPhase>("3"), "invalid type: integer `3`, expected string or map");
  // A run that waits for approval still counts as active. An interrupted one is neither active nor
  // final, so code must not take "not active" to mean "finished".
  EXPECT_TRUE(is_active(RunPhase::waiting_approval));
  EXPECT_FALSE(is_active(RunPhase::interrupted));
  EXPECT_FALSE(is_final(RunPhase::interrupted));
  EXPECT_TRUE(is_final(RunPhase::cancelled));
}

TEST(RunOwner, IsLiveWhileItsProcessRunsAndOursByToken) {
  EXPECT_EQ(compact(RunOwner{.token = "t", .pid = 7, .pid_start = std::nullopt}),
            R"({"token":"t","pid":7,"pid_start":null})");
  // 4294967295 is the largest value of 32 unsigned bits and must read; one more is refused below.
  // Unlike an origin, an owner ignores an unknown key, and a missing `pid_start` reads as unset.
  EXPECT_EQ(VOK_MUST(from_json<RunOwner>(R"({"pid":4294967295,"token":"t","x":1})")),
            (RunOwner{.token = "t", .pid = 4294967295u, .pid_start = std::nullopt}));
  EXPECT_EQ(VOK_MUST(from_json<RunOwner>(R"(["t",1,null])")),
            (RunOwner{.token = "t", .pid = 1, .pid_start = std::nullopt}));
  EXPECT_EQ(value_error<RunOwner>(R"({"pid":1})"), "missing field `token`");
  EXPECT_EQ(value_error<RunOwner>(R"({"token":"t"})"), "missing field `pid`");
  EXPECT_EQ(value_error<RunOwner>("{}"), "missing field `token`");
  EXPECT_EQ(value_error<RunOwner>(R"({"token":"t","pid":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error<RunOwner>(R"({"token":"t","pid":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  // An object may leave out `pid_start`, but an array may not: it needs all three elements, with
  // null for an unknown start.
  EXPECT_EQ(value_error<RunOwner>(R"(["t",1])"),
            "invalid length 2, expected struct RunOwner with 3 elements");
  EXPECT_EQ(value_error<RunOwner>(R"(["t",1,null,2])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(text_error<RunOwner>(R"({"token":"t","token":"u","pid":1})"),
            "duplicate field `token`");

  const RunOwner own = RunOwner::own("tok");
  EXPECT_EQ(own.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(own.is_live());
  EXPECT_TRUE(own.is_ours("tok"));
  EXPECT_FALSE(own.is_ours("other"));
  RunOwner restarted = own;
  // A system can give a pid to a new process, so a recorded start time has to match as well. The
  // value is made to differ from the real one whether or not that one could be read.
  restarted.pid_start = own.pid_start.value_or(1) + 1;  // this pid, another process start
  EXPECT_FALSE(restarted.is_live());
  // Without a recorded start time the pid alone decides, so this owner is live as long as some
  // process has that pid.
  EXPECT_TRUE((RunOwner{.token = "t", .pid = own.pid, .pid_start = std::nullopt}.is_live()));
  // A process that ended is not live.
  const pid_t child = ::fork();
  // The child leaves through _exit so that it neither runs the exit handlers nor flushes the
  // buffers it copied from the test process, which could print test output twice.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, and waitpid would take that as "any child", so the test has to stop
  // here.
  ASSERT_GT(child, 0);
  int status = 0;
  // The child must be reaped before the check: until then it remains as a zombie and its pid is
  // still taken.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(
      (RunOwner{.token = "t", .pid = static_cast<std::uint32_t>(child), .pid_start = std::nullopt}
           .is_live()));
}

// The summary and the preview differ on purpose, so the test below can tell which one becomes the
// title of a question and which its detail.
vok_runtime::approval::ApprovalRequest request() {
  vok_runtime::approval::ApprovalRequest r;
  r.invocation = "inv-1";
  r.action = "files.write";
  r.summary = "Write a file";
  r.risk = vok_core::RiskTier::Mutate;
  r.input = json::Value::object();
  r.grant_class = "files.write";
  r.preview = "Write notes/a.md";
  return r;
}

TEST(RunQuestion, DigestsWhatIsApprovedAndReadsWithItsDefaults) {
  const auto action = VOK_MUST(RunQuestion::for_action("v1:rev", "draft", request()));
  // The id is "aq-" and 32 more characters, and the search from index 3 shows that no hyphen is
  // among those.
  EXPECT_EQ(action.id.size(), 35u);
  EXPECT_TRUE(action.id.starts_with("aq-"));
  EXPECT_EQ(action.id.find('-', 3), std::string::npos);
  EXPECT_EQ(action.title, "Write notes/a.md");
  EXPECT_EQ(action.detail, "Write a file");
  // The digest binds the revision digest, the step and the whole request. An approval given for
  // one of these combinations does not match another, even if the title and detail on screen are
  // the same.
  EXPECT_EQ(action.digest, "v1:" + b3(R"(["v1:rev","draft",)" + compact(request()) + "]"));
  const Output shown{.text = "Ship it",
                     .files = {{.id = "a1", .name = "notes.md", .kind = "text"}}};
  const auto step = VOK_MUST(RunQuestion::for_step("v1:rev", "review", "Post?", shown));
  // A question about a step is bound to the output that was shown instead of an action request,
  // through the same function that other code can call on an output.
  EXPECT_EQ(step.digest, VOK_MUST(approval_digest("v1:rev", "review", shown)));
  EXPECT_NE(step.id, action.id);
  RunQuestion changed = step;
  changed.detail = "Ship it now";
  // Recomputing from the question itself exposes an edit: after a change to the detail the result
  // no longer equals the stored digest, while the untouched question still gives its own.
  EXPECT_NE(VOK_MUST(changed.computed_digest("v1:rev", "review")), step.digest);
  EXPECT_EQ(VOK_MUST(step.computed_digest("v1:rev", "review")), step.digest);

  RunQuestion plain = step;
  // The id is replaced by a fixed one so that the whole text can be written out below.
  plain.id = "aq-0";
  EXPECT_EQ(
      compact(plain),
      R"({"id":"aq-0","title":"Post?","detail":"Ship it","digest":")" + step.digest +
          R"(","decision":null,"action":null,"files":[{"id":"a1","name":"notes.md","kind":"text"}]})");
  EXPECT_EQ(VOK_MUST(from_json<RunQuestion>(compact(plain))), plain);
  plain.decision = vok_runtime::approval::ApprovalDecision::Deny;
  EXPECT_EQ(VOK_MUST(from_json<RunQuestion>(compact(plain))), plain);
  // `decision`, `action` and `files` may be missing from an object, and an unknown key is passed
  // over. Null is not the same as missing for `files`: a case below refuses it.
  const RunQuestion bare =
      VOK_MUST(from_json<RunQuestion>(R"({"id":"q","title":"t","detail":"d","digest":"g","z":1})"));
  EXPECT_FALSE(bare.decision);
  EXPECT_FALSE(bare.action);
  EXPECT_TRUE(bare.files.empty());
  // In an array the decision has to be there, if only as null, while the action and the files
  // after it may be left off. Five elements therefore read and four do not.
  EXPECT_EQ(VOK_MUST(from_json<RunQuestion>(R"(["q","t","d","g",null])")), bare);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Where several keys are missing, the message names the first in the order in which the record
  // is written: the second case lacks both `title` and `digest` and reports `title`.
  const Case cases[] = {
      {R"({"id":"q","title":"t","detail":"d"})", "missing field `digest`"},
      {R"({"id":"q","detail":"d"})", "missing field `title`"},
      {R"({"id":"q","title":"t","detail":"d","digest":"g","files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"q","title":"t","detail":"d","digest":"g","decision":"maybe"})",
       "unknown variant `maybe`, expected one of `allow_once`, `allow_session`, `allow_always`, "
       "`deny`"},
      {R"(["q","t","d","g"])", "invalid length 4, expected struct RunQuestion"},
      {R"([])", "invalid length 0, expected struct RunQuestion"},
      {R"(["q","t","d","g",null,null,[],1])", "invalid length 8, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct RunQuestion"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<RunQuestion>(c.text), c.message) << c.text;
}

// The smallest valid step, with every optional part unset. The tests for steps and the sample run
// build on it and change what they need.
StepExecution pending_step(std::string id) {
  return {.id = std::move(id),
          .scope = "p-step",
          .conversation = "c-step",
          .phase = StepPhase::pending,
          .receipt = std::nullopt,
          .output = std::nullopt,
          .question = std::nullopt,
          .error = std::nullopt};
}

TEST(StepExecution, WritesEightKeysAndNeverReadsInterrupted) {
  // Unset parts are written as null and not left out, so the text has the same eight keys in every
  // phase.
  EXPECT_EQ(
      compact(pending_step("draft")),
      R"({"id":"draft","scope":"p-step","conversation":"c-step","phase":"pending","receipt":null,)"
      R"("output":null,"question":null,"error":null})");
  EXPECT_EQ(
      VOK_MUST(from_json<StepExecution>(
          R"({"id":"draft","scope":"p-step","conversation":"c-step","phase":{"running":null},"x":1})")),
      [] {
        StepExecution s = pending_step("draft");
        s.phase = StepPhase::running;
        return s;
      }());
  // As an array a step needs all eight elements, although an object may omit the last four.
  EXPECT_EQ(VOK_MUST(from_json<StepExecution>(
                R"(["draft","p-step","c-step","pending",null,null,null,null])")),
            pending_step("draft"));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A step has one phase fewer than a run: `interrupted` is valid for RunPhase but unknown here,
  // and the list in the message shows the six that remain.
  const Case cases[] = {
      {R"({"id":"d","scope":"s","conversation":"c"})", "missing field `phase`"},
      {R"({"scope":"s","conversation":"c"})", "missing field `id`"},
      {R"({"id":"d","scope":"s","conversation":"c","phase":"interrupted"})",
       "unknown variant `interrupted`, expected one of `pending`, `running`, `waiting_approval`, "
       "`completed`, `failed`, `cancelled`"},
      {R"({"id":"d","scope":"s","conversation":"c","phase":"Completed"})",
       "unknown variant `Completed`, expected one of `pending`, `running`, `waiting_approval`, "
       "`completed`, `failed`, `cancelled`"},
      {R"({"id":"d","scope":"s","conversation":"c","phase":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"id":"d","scope":"s","conversation":"c","phase":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"d","scope":"s","conversation":"c","phase":"pending","receipt":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["d","s","c","pending",null,null,null])",
       "invalid length 7, expected struct StepExecution with 8 elements"},
      {R"(["d","s","c","pending",null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct StepExecution"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<StepExecution>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<StepExecution>(
                R"({"id":"d","scope":"s","scope":"s","conversation":"c","phase":"pending"})"),
            "duplicate field `scope`");
  // Even null counts as a value already given, so a second `output` is refused although both say
  // the same.
  EXPECT_EQ(
      text_error<StepExecution>(
          R"({"id":"d","scope":"s","conversation":"c","phase":"pending","output":null,"output":null})"),
      "duplicate field `output`");
}

// A run of the sample draft started by hand with one input.
RunRecord sample_run(std::uint64_t created_ms = 100) {
  RunRecord run;
  run.project = "p";
  run.automation = "a-1";
  run.revision.automation = "a-1";
  run.revision.number = 1;
  run.revision.draft = sample_draft();
  // The draft has to be set before this, since the digest is computed from the revision as it
  // stands.
  run.revision.digest = VOK_MUST(run.revision.computed_digest());
  run.revision.created_ms = 50;
  // The creation time is part of the request, so sample_run(100) and sample_run(300) have
  // different origins and thus different ids. The listing tests rely on this to store several runs
  // side by side.
  run.origin = origin::Manual{"req-" + std::to_string(created_ms)};
  run.inputs = {{"topic", InputValue::text("notes")}};
  // The project, automation, origin and inputs must all be set by now: the id and the input digest
  // are derived from them. The 1 passed below has to equal the revision number set above, or the
  // digest would not fit the run.
  run.id = VOK_MUST(run.origin.run_id(run.project, run.automation));
  run.input_digest = VOK_MUST(run.origin.input_digest(run.automation, 1, run.inputs));
  run.selections = {{"draft", {.model = "m", .agent = spec::AgentSpec("writer")}}};
  run.agents = {{"writer", spec::AgentSpec("writer")}};
  run.descriptors = {{"files.read", vok_core::ActionDescriptor::create("files.read", "Read a file",
                                                                       vok_core::RiskTier::Read)}};
  run.work = "w-1";
  run.conversation = "c-1";
  for (const char* step : {"draft", "review", "post"}) run.steps.push_back(pending_step(step));
  run.created_ms = created_ms;
  run.updated_ms = created_ms;
  return run;
}

TEST(AutomationRun, WritesItsTwentyTwoKeysInOrder) {
  const RunRecord run = sample_run();
  // Nested records are put in through their own writers, so this text pins the order of the run's
  // keys and the values that belong to the run itself. The derived id and digest are checked
  // against hashes in the tests of the origin.
  const std::string golden =
      R"({"id":")" + run.id + R"(","project":"p","automation":"a-1","revision":)" +
      compact(run.revision) + R"(,"activation":null,"selections":)" + compact(run.selections) +
      R"(,"agents":)" + compact(run.agents) + R"(,"descriptors":)" + compact(run.descriptors) +
      R"(,"origin":{"kind":"manual","request":"req-100"},"inputs":{"topic":{"kind":"text","value":"notes"}},)"
      R"("input_digest":")" +
      run.input_digest + R"(","phase":"pending","work":"w-1","conversation":"c-1","steps":[)" +
      compact(run.steps[0]) + "," + compact(run.steps[1]) + "," + compact(run.steps[2]) +
      R"(],"questions":{},"output":{"text":"","files":[]},"error":null,"cancel_requested":false,)"
      R"("created_ms":100,"updated_ms":100,"owner":null})";
  EXPECT_EQ(compact(run), golden);
  EXPECT_EQ(compact(VOK_MUST(from_json<RunRecord>(golden))), golden);

  // The question map is written in the byte order of its ids.
  RunRecord asked = run;
  RunQuestion q = VOK_MUST(RunQuestion::for_action(run.revision.digest, "draft", request()));
  // The larger id goes in first, so a map that kept the order of insertion would fail the
  // comparison.
  q.id = "aq-a";
  asked.questions.emplace(q.id, q);
  q.id = "aq-0";
  asked.questions.emplace(q.id, q);
  const std::string text = compact(asked);
  EXPECT_LT(text.find(R"("aq-0":)"), text.find(R"("aq-a":)"));
}

TEST(AutomationRun, ReadsWithTheRulesOfItsFields) {
  const json::Value full = VOK_MUST(json::to_value(sample_run()));
  // Both helpers change a copy of the full record, so each check below differs from a valid run in
  // just the keys it names.
  const auto without = [&](std::initializer_list<const char*> keys) {
    json::Value v = full;
    for (const char* k : keys) v.erase(k);
    return v.dump();
  };
  const auto with = [&](const char* key, json::Value value) {
    json::Value v = full;
    v[key] = std::move(value);
    return v.dump();
  };
  // These four keys may be missing. For `questions` that means an empty map, but an explicit null
  // is refused by the next check.
  EXPECT_TRUE(VOK_MUST(from_json<RunRecord>(without({"questions", "activation", "error", "owner"})))
                  .questions.empty());
  EXPECT_EQ(value_error<RunRecord>(with("questions", nullptr)),
            "invalid type: null, expected a map");
  EXPECT_EQ(value_error<RunRecord>(without({"cancel_requested"})),
            "missing field `cancel_requested`");
  EXPECT_EQ(value_error<RunRecord>(without({"project", "created_ms"})), "missing field `project`");
  EXPECT_EQ(value_error<RunRecord>(with("created_ms", -1)),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<RunRecord>(with("created_ms", 1.5)),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_error<RunRecord>(with("steps", nullptr)),
            "invalid type: null, expected a sequence");
  // A run tolerates unknown keys, so this gives "(read)" in place of an error message.
  EXPECT_EQ(value_error<RunRecord>(with("future", 1)), "(read)");
  EXPECT_EQ(value_error<RunRecord>("\"run\""), "invalid type: string \"run\", expected struct Run");

  json::Value array = json::Value::array();
  // The values are taken in the order of the keys as written, which is the order an array must
  // have.
  for (const auto& [key, value] : full.items()) array.push_back(value);
  ASSERT_EQ(array.size(), 22u);
  EXPECT_EQ(compact(VOK_MUST(from_json<RunRecord>(array.dump()))), compact(sample_run()));
  json::Value short_array = array;
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(value_error<RunRecord>(short_array.dump()),
            "invalid length 21, expected struct Run with 22 elements");
  // Fifteen elements end with `steps`. The next one, `questions`, has a default and is passed
  // over, so the first element really missed is `output` at index 16; that is why the message says
  // 16 and not 15.
  json::Value fifteen = json::Value::array();
  for (std::size_t i = 0; i < 15; ++i) fifteen.push_back(array[i]);
  EXPECT_EQ(value_error<RunRecord>(fifteen.dump()),
            "invalid length 16, expected struct Run with 22 elements");
  json::Value long_array = array;
  long_array.push_back(1);
  EXPECT_EQ(value_error<RunRecord>(long_array.dump()),
            "invalid length 23, expected fewer elements in array");
  // Position 1 is just after the opening brace, so this `work` comes first and the run's own one,
  // further on, is the duplicate.
  EXPECT_EQ(text_error<RunRecord>(compact(sample_run()).insert(1, R"("work":"w",)")),
            "duplicate field `work`");
}

TEST(AutomationRun, IsStoredWholeAndReadBack) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  RunRecord run = sample_run();
  const auto in_tx = [&](auto f) { return store.records().transact("p", f); };
  ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return insert_run(tx, run); }));
  // The id is derived from the trigger, so a repeated start meets the stored run and the insert
  // fails instead of replacing it.
  EXPECT_FALSE(
      in_tx([&](RecordTransaction& tx) { return insert_run(tx, run); }));  // one run per trigger
  run.phase = RunPhase::running;
  run.owner = RunOwner::own("tok");
  // Saving also stamps the time given on the caller's run, which is why the copy in hand can be
  // compared with the stored one without loading it first.
  ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return save_run(tx, run, 777); }));
  EXPECT_EQ(run.updated_ms, 777u);
  const auto back = in_tx([&](RecordTransaction& tx) { return load_run(tx, run.id); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(compact(*back), compact(run));
  // This reads the database file past the store's own reader, to show that the stored text is byte
  // for byte what the writer gives.
  EXPECT_EQ(vok_test::query(dir.path() / "meta.db",
                            "SELECT json FROM records WHERE kind = 'automation_run'"),
            std::vector<std::string>{compact(run)});
  // An unknown id is an error and not an empty result.
  const auto missing = in_tx([&](RecordTransaction& tx) { return load_run(tx, "ar-none"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the automation execution is unavailable");
}

struct Listed : ::testing::Test {
  // The directory must be declared before the store: members are built in this order and destroyed
  // in reverse, so the store closes before its files are removed.
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir.path());

  template <class F>
  auto in_tx(F&& f) {
    return store.records().transact("p", std::forward<F>(f));
  }
  // Automation `id` with one revision, changed last at `updated_ms`.
  void add_automation(const std::string& id, std::uint64_t updated_ms, bool with_revision = true) {
    // The definition names revision 1 both as current and as active, so an entry can be read only
    // once that revision is stored too.
    Definition d{.id = id,
                 .project = "p",
                 .revision = 1,
                 .enabled = false,
                 .active_revision = 1,
                 .schedule = std::nullopt,
                 .webhook = std::nullopt,
                 .activation = std::nullopt,
                 .created_ms = 1,
                 .updated_ms = updated_ms};
    Revision r{.legacy = std::nullopt,
               .automation = id,
               .number = 1,
               .digest = {},
               .draft = sample_draft(),
               .created_ms = 1};
    r.digest = VOK_MUST(r.computed_digest());
    // A failed ASSERT leaves just this helper and not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(put_definition(tx, d));
      // Without a revision this only rewrites the definition, which is how a test changes the time
      // of an automation that already has its revision 1.
      return with_revision ? insert_revision(tx, r) : Status{};
    }));
  }
  std::vector<std::string> page_ids(const Page& page) {
    std::vector<std::string> ids;
    for (const Entry& e : page.entries) ids.push_back(e.definition.id);
    return ids;
  }
};

TEST_F(Listed, AutomationsComeLatestFirstPageByPage) {
  add_automation("a-2", 200);
  add_automation("a-1", 300);
  add_automation("a-3", 200);
  const auto first =
      in_tx([](RecordTransaction& tx) { return automation_page(tx, std::nullopt, 2); });
  ASSERT_TRUE(first) << first.error().message();
  // a-2 and a-3 share the time 200, and the tie is settled by ascending id. The page size cuts
  // between them, so a cursor that held the time alone would skip or repeat one.
  EXPECT_EQ(page_ids(*first), (std::vector<std::string>{"a-1", "a-2"}));
  ASSERT_TRUE(first->next);
  // The cursor is a JSON text with the time and id of the last entry on the page, and the next
  // page starts after it.
  EXPECT_EQ(*first->next, R"([200,"a-2"])");
  const auto second =
      in_tx([&](RecordTransaction& tx) { return automation_page(tx, *first->next, 2); });
  ASSERT_TRUE(second);
  EXPECT_EQ(page_ids(*second), std::vector<std::string>{"a-3"});
  EXPECT_FALSE(second->next);
  // An entry's active revision is its current one here.
  const Entry& latest = first->entries[0];
  EXPECT_EQ(latest.active, latest.revision);
  EXPECT_EQ(compact(latest),
            R"({"active":)" + compact(latest.revision) +
                R"(,"last_start":null,"pending_start":null,"webhook_availability":null,)"
                R"("definition":)" +
                compact(latest.definition) + R"(,"revision":)" + compact(latest.revision) + "}");
  // The cursor is sent as a string inside JSON, hence the escaped quotes.
  EXPECT_EQ(compact(*first), R"({"entries":[)" + compact(first->entries[0]) + "," +
                                 compact(first->entries[1]) + R"(],"next":"[200,\"a-2\"]"})");
  // A limit of 0 gives one; exactly the limit gives no next page.
  const auto one =
      in_tx([](RecordTransaction& tx) { return automation_page(tx, std::nullopt, 0); });
  EXPECT_EQ(one->entries.size(), 1u);
  const auto all =
      in_tx([](RecordTransaction& tx) { return automation_page(tx, std::nullopt, 3); });
  EXPECT_EQ(all->entries.size(), 3u);
  EXPECT_FALSE(all->next);
  // Large limits are cut to 100 rather than refused.
  EXPECT_EQ(page_size(1000), 100u);
  // A cursor whose automation changed meanwhile.
  add_automation("a-2", 250, false);
  const auto stale =
      in_tx([&](RecordTransaction& tx) { return automation_page(tx, *first->next, 2); });
  ASSERT_FALSE(stale);
  // The cursor says 200 but a-2 now has 250. Going on from it could miss or repeat entries, so the
  // caller is told to start over.
  EXPECT_EQ(stale.error().message(), "the list changed; refresh it");
}

TEST_F(Listed, AnEntryShowsItsWebhookOnlyWhenOnAndAvailable) {
  add_automation("a-1", 10);
  ASSERT_TRUE(in_tx([](RecordTransaction& tx) -> Status {
    auto d = VOK_MUST(read_definition(tx, "a-1"));
    d->webhook = "wh-1";
    d->enabled = true;
    return put_definition(tx, *d);
  }));
  const auto entry = [&] {
    return in_tx([](RecordTransaction& tx) { return automation_entry(tx, "a-1"); });
  };
  // The definition now points to a webhook that is not stored. The entry fails as a whole instead
  // of leaving the webhook out.
  ASSERT_FALSE(entry());
  EXPECT_EQ(entry().error().message(), "the webhook is unavailable");
  const auto put_endpoint = [&](const WebhookEndpoint& endpoint) {
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      // The record key is "wh-1" whatever id the endpoint itself carries; the last step uses this
      // to store one whose id does not match its key.
      if (auto put = tx.put_record(kWebhookKind, "wh-1", VOK_MUST(json::to_value(endpoint))); !put)
        return std::unexpected(OrchError(put.error()));
      return {};
    }));
  };
  WebhookEndpoint endpoint{.id = "wh-1", .automation = "a-1", .enabled = true};
  endpoint.active = WebhookConnection{
      .id = "c", .url = "u", .max_per_hour = 1, .availability = WebhookAvailability::verified};
  put_endpoint(endpoint);
  EXPECT_EQ(entry()->webhook_availability, WebhookAvailability::verified);
  // A webhook that is switched off, or on without an active connection, is no error: the entry
  // reads and shows no availability.
  endpoint.enabled = false;
  put_endpoint(endpoint);
  EXPECT_EQ(entry()->webhook_availability, std::nullopt);
  endpoint.enabled = true;
  endpoint.active.reset();
  put_endpoint(endpoint);
  EXPECT_EQ(entry()->webhook_availability, std::nullopt);
  // Here the key is found but the record names another id, and that is treated like a webhook that
  // is not there.
  endpoint.id = "wh-other";
  put_endpoint(endpoint);
  EXPECT_EQ(entry().error().message(), "the webhook is unavailable");
  const auto missing = in_tx([](RecordTransaction& tx) { return automation_entry(tx, "a-9"); });
  EXPECT_EQ(missing.error().message(), "the automation is unavailable");
}

TEST_F(Listed, HistoryListsAnAutomationsRunsNewestFirst) {
  add_automation("a-1", 10);
  // The runs go in out of order, so the listing must sort by creation time to pass.
  for (const std::uint64_t created : {100u, 300u, 200u}) {
    const RunRecord run = sample_run(created);
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return insert_run(tx, run); }));
  }
  // This run belongs to another automation and is the newest of all, so it would head the page if
  // the listing did not filter. The id is set by hand because the derived one would still be that
  // of a-1.
  RunRecord elsewhere = sample_run(400);
  elsewhere.automation = "a-2";
  elsewhere.id = "ar-elsewhere";
  ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return insert_run(tx, elsewhere); }));
  const auto page =
      in_tx([](RecordTransaction& tx) { return automation_history(tx, "a-1", std::nullopt, 2); });
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->runs.size(), 2u);
  EXPECT_EQ(page->runs[0].created_ms, 300u);
  EXPECT_EQ(page->runs[1].created_ms, 200u);
  // A history line is a short form of the run: the revision is its number and not the whole
  // record, and steps, inputs and output are left out.
  EXPECT_EQ(compact(page->runs[0]),
            R"({"id":")" + page->runs[0].id +
                R"(","work":"w-1","conversation":"c-1","revision":1,)"
                R"("origin":{"kind":"manual","request":"req-300"},"phase":"pending","error":null,)"
                R"("created_ms":300,"updated_ms":300})");
  const auto rest =
      in_tx([&](RecordTransaction& tx) { return automation_history(tx, "a-1", *page->next, 2); });
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->runs.size(), 1u);
  EXPECT_EQ(rest->runs[0].created_ms, 100u);
  // The cursor matches a stored run in both time and id, yet it is refused, because that run is
  // not one of a-1.
  const std::string other_cursor = R"([400,"ar-elsewhere"])";
  const auto foreign =
      in_tx([&](RecordTransaction& tx) { return automation_history(tx, "a-1", other_cursor, 2); });
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "the list changed; refresh it");
  const auto unknown =
      in_tx([](RecordTransaction& tx) { return automation_history(tx, "a-9", std::nullopt, 2); });
  // An automation that does not exist gives an error, so it cannot be confused with one that has
  // no runs yet.
  EXPECT_EQ(unknown.error().message(), "the automation is unavailable");
}

// The record past a page is read as well: one that does not read fails the page.
TEST_F(Listed, APageReadsTheRecordPastItToo) {
  add_automation("a-1", 300);
  add_automation("a-2", 200);
  for (const std::uint64_t created : {300u, 200u}) {
    const RunRecord run = sample_run(created);
    ASSERT_TRUE(in_tx([&](RecordTransaction& tx) { return insert_run(tx, run); }));
  }
  ASSERT_TRUE(in_tx([](RecordTransaction& tx) -> Status {
    // Both records have what a listing needs to place them, but lack the rest. With time 100 they
    // sort after 300 and 200, just past a page of two.
    VOK_TRY(tx.put_record(kDefinitionKind, "a-0", json::Value{{"id", "a-0"}, {"updated_ms", 100}}));
    VOK_TRY(
        tx.put_record(kRunKind, "ar-bad",
                      json::Value{{"id", "ar-bad"}, {"automation", "a-1"}, {"created_ms", 100}}));
    return {};
  }));
  const auto page =
      in_tx([](RecordTransaction& tx) { return automation_page(tx, std::nullopt, 2); });
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is<OrchError::Json>()) << page.error().message();
  const auto history =
      in_tx([](RecordTransaction& tx) { return automation_history(tx, "a-1", std::nullopt, 2); });
  ASSERT_FALSE(history);
  EXPECT_TRUE(history.error().is<OrchError::Json>()) << history.error().message();
}

TEST_F(Listed, AcknowledgingAStartStoresItsReceiptOnce) {
  add_automation("a-1", 10);
  const RunRecord run = sample_run();
  // These values agree with sample_run(): request "req-100", revision 1 and the same inputs. The
  // id and input digest derived from the start are then those of the stored run.
  const ManualStart start{.previous = std::nullopt,
                          .automation = "a-1",
                          .expected = 1,
                          .request = "req-100",
                          .inputs = run.inputs};
  const auto acknowledge = [&](const ManualStart& s) {
    return in_tx([&](RecordTransaction& tx) { return acknowledge_start(tx, "p", s); });
  };
  // No run has been stored for this request yet, so there is nothing to acknowledge.
  EXPECT_EQ(acknowledge(start).error().message(), "the automation execution is unavailable");
  ASSERT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(insert_run(tx, run));
    return [&]() -> Status {
      // The start is stored under the id of its automation, as one that is still pending; a
      // successful acknowledgement has to clear it.
      auto put = tx.put_record(kManualStartKind, "a-1", VOK_MUST(json::to_value(start)));
      if (!put) return std::unexpected(OrchError(put.error()));
      return {};
    }();
  }));
  ManualStart other_inputs = start;
  other_inputs.inputs = {{"topic", InputValue::text("else")}};
  // Other inputs leave the run id as it was, so the run is found, but its input digest differs and
  // the start is refused.
  EXPECT_EQ(acknowledge(other_inputs).error().message(),
            "this start request names another execution");
  ManualStart unbounded = start;
  unbounded.request = " ";
  EXPECT_EQ(acknowledge(unbounded).error().message(),
            "an execution needs a bounded trigger identity");

  const auto receipt = acknowledge(start);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(*receipt, (StartReceipt{.request = start, .run = run.id, .work = "w-1"}));
  const auto stored = [&] {
    return in_tx(
        [](RecordTransaction& tx) -> Result<Entry> { return automation_entry(tx, "a-1"); });
  };
  // One acknowledgement does both: the receipt becomes the last start and the pending start is
  // gone.
  EXPECT_EQ(stored()->last_start, *receipt);
  EXPECT_EQ(stored()->pending_start, std::nullopt);
  // Again: the same receipt, nothing written.
  EXPECT_EQ(VOK_MUST(acknowledge(start)), *receipt);
  EXPECT_EQ(stored()->last_start, *receipt);
}

}  // namespace
}  // namespace vok_orchestrate::automation
