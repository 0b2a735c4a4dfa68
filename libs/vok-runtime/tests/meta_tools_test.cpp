// The meta-tools a turn answers itself: their answers byte for byte, their events, what they
// store, how repeated calls and progress are counted, plan mode, and the approval of a
// capability acquisition.
#include "vok_runtime/harness/meta_tools.hpp"

#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/profile/knowledge.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_runtime::harness {
namespace {

using testing::StoreFolder;
using vok_core::json::Value;
using vok_tools::ActionDescriptor;
using Event = events::HarnessEvent;

// Offers the actions it is given and returns each input as its output, so a test decides what ends
// up stored as evidence by choosing the input.
class OfferingAdapter final : public vok_tools::Adapter {
 public:
  explicit OfferingAdapter(std::vector<ActionDescriptor> offered) : offered_(std::move(offered)) {}
  std::string name() override { return "files"; }
  std::vector<ActionDescriptor> actions() override { return offered_; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value input,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(std::move(input));
  }

 private:
  std::vector<ActionDescriptor> offered_;
};

// `stays` marks a changing action that remains visible in plan mode; by default such an action is
// hidden there.
ActionDescriptor described(std::string name, vok_core::RiskTier risk, bool stays = false) {
  auto d = ActionDescriptor::create(std::move(name), "summary of " + name, risk);
  d.stays_in_plan = stays;
  return d;
}

class Knowledge final : public profile::KnowledgeProvider {
 public:
  std::vector<profile::KnowledgeSnippet> snippets;
  // Ignores the query and the limit, so a test sets `snippets` to whatever the next search should
  // find.
  std::vector<profile::KnowledgeSnippet> search(std::string_view, std::size_t) override {
    return snippets;
  }
};

// Answers with texts that name the need, and records what it was told about approval. Since it
// gives a plan or a tool according to that flag alone, the tests can read the approval decision
// from the answer.
class MetaToolsAcquirer final : public acquire::AcquisitionProvider {
 public:
  bool asks = true;
  // Empty until `acquire` is called, which tells a call with false from no call at all.
  std::optional<bool> approved;  // what acquire was told
  std::string find(std::string_view need, const vok_os::sync::CancelToken&) override {
    return "found " + std::string(need);
  }
  std::string propose(std::string_view need, const vok_os::sync::CancelToken&) override {
    return "proposed " + std::string(need);
  }
  // Without approval the call still happens but returns only a plan, with no tool and `acquired`
  // false.
  acquire::AcquisitionResult acquire(std::string_view need, bool ok,
                                     const vok_os::sync::CancelToken&) override {
    approved = ok;
    acquire::AcquisitionResult result;
    result.message = (ok ? "acquired " : "plan for ") + std::string(need);
    if (ok) result.tools.push_back(testing::NamedAdapter::of("calendar"));
    result.acquired = ok;
    return result;
  }
  bool active() override { return true; }
  std::optional<std::string> offer() override { return std::nullopt; }
  bool knows(std::string_view) override { return true; }
  // Decides whether the harness has to put the acquisition to a person; tests switch it through
  // `asks`.
  bool asks_a_person(std::string_view) override { return asks; }
};

// Keeps a copy of each request for later checks and gives the answer currently set, which a test
// may change between calls.
class Answering final : public approval::Approver {
 public:
  approval::ApprovalDecision decision = approval::ApprovalDecision::AllowOnce;
  std::vector<approval::ApprovalRequest> asked;
  std::optional<approval::ApprovalDecision> decide(const approval::ApprovalRequest& request,
                                                   const vok_os::sync::CancelToken&) override {
    asked.push_back(request);
    return decision;
  }
};

// Holds the state of one turn as members, so that it carries over from one meta-tool call to the
// next within a test, as repeated calls and progress counts need. The three actions cover the
// cases plan mode tells apart: a read, a change, and a change that stays in plan.
class MetaToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.store);
    project = vok_core::Project::create("p", "target").id.str();
    vok_tools::Registry registry;
    registry.register_adapter(std::make_shared<OfferingAdapter>(std::vector{
        described("files.read", vok_core::RiskTier::Read),
        described("files.write", vok_core::RiskTier::Mutate),
        described("files.note", vok_core::RiskTier::Mutate, true),
    }));
    engine.emplace(engine::Engine::create(folder.store, std::move(registry)));
    profile = profile::AgentProfile::defaults();
  }

  // A harness of the conversation "chat-1" with the given settings.
  Harness harness(TurnSettings settings = {}) {
    // The chat id is set here whatever the caller passed, because the working state is looked up
    // under `chat-1` later.
    settings.chat = "chat-1";
    // The mock model has no completions to give; the tests call `answer_meta` directly and never
    // run a model turn.
    return Harness(router::ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
                       std::deque<vok_model::Completion>{}, std::chrono::milliseconds(0))),
                   std::move(settings));
  }

  Result<std::string> ask(const Harness& h, std::string name, Value args) {
    // The turn is put together anew for each call around the same members, and what the call
    // changes, such as `loaded` and `metrics`, can be checked in the fixture afterwards.
    MetaTurn turn{*engine, profile, project, loaded, acquired, state, metrics, sink};
    return answer_meta(h, turn, tally, vok_model::ToolCall{"c1", std::move(name), std::move(args)},
                       retrieved);
  }
  // For calls that should succeed: a failure is recorded with its message and gives an empty text,
  // so the result is not dereferenced without a value. Tests that expect an error use `ask`.
  std::string answer(const Harness& h, std::string name, Value args) {
    auto got = ask(h, std::move(name), std::move(args));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::string();
  }

  StoreFolder folder;
  std::string project;
  std::optional<engine::Engine> engine;
  profile::AgentProfile profile;
  std::vector<std::string> loaded;
  std::vector<std::shared_ptr<vok_tools::Adapter>> acquired;
  vok_core::research::ResearchState state;
  events::Metrics metrics;
  MetaTally tally;
  std::uint32_t retrieved = 0;
  std::vector<Event> seen;
  // Appends each event in order to `seen`, which keeps events from earlier calls until a test
  // clears it.
  events::EventSink sink = [this](Event e) { seen.push_back(std::move(e)); };
};

// Spaces around the name are trimmed and `__` is read as a dot, so ` files__read ` means
// `files.read`. A name that is not text is treated as empty and not as an error of the call.
TEST_F(MetaToolsTest, LoadActionNormalisesNamesAndLoadsOnce) {
  Harness h = harness();
  const std::string loaded_text =
      "loaded `files.read` (summary of files.read). Its input schema is now available; call it "
      "directly.";
  EXPECT_EQ(answer(h, "load_action", {{"name", " files__read "}}), loaded_text);
  EXPECT_EQ(answer(h, "load_action", {{"name", "files.read"}}), loaded_text);
  // Both spellings loaded the same action, so the list holds one entry although the second call
  // got the full answer again.
  EXPECT_EQ(loaded, std::vector<std::string>{"files.read"});
  EXPECT_EQ(answer(h, "load_action", {{"name", "files.nope"}}),
            "no action named `files.nope`. Use list_actions to see an adapter's actions.");
  EXPECT_EQ(answer(h, "load_action", {{"name", 3}}),
            "no action named ``. Use list_actions to see an adapter's actions.");
  EXPECT_TRUE(seen.empty());
  // Loading an action is neither reported as an event nor counted as progress.
  EXPECT_EQ(tally.progress, 0u);
}

// In plan mode a hidden action gets the same answer as one that does not exist, and it is missing
// from the list as well.
TEST_F(MetaToolsTest, PlanModeHidesChangesThatDoNotStayInPlan) {
  Harness h = harness({.mode = vok_core::action::ExecutionMode::Plan});
  EXPECT_EQ(answer(h, "load_action", {{"name", "files.write"}}),
            "no action named `files.write`. Use list_actions to see an adapter's actions.");
  // The first 19 characters are enough to show success: 7 for `loaded ` and 12 for the name with
  // its two backquotes.
  EXPECT_EQ(answer(h, "load_action", {{"name", "files.note"}}).substr(0, 19),
            "loaded `files.note`");
  EXPECT_EQ(answer(h, "list_actions", {{"adapter", "files"}}),
            "actions in files:\n"
            "  files.read \u2014 summary of files.read\n"
            "  files.note \u2014 summary of files.note\n");
  h = harness({.mode = vok_core::action::ExecutionMode::Manual});
  // A full action name is accepted where an adapter is wanted; the part before the dot selects
  // `files`.
  EXPECT_EQ(answer(h, "list_actions", {{"adapter", "files.read"}}),
            "actions in files:\n"
            "  files.read \u2014 summary of files.read\n"
            "  files.write \u2014 summary of files.write\n"
            "  files.note \u2014 summary of files.note\n");
  EXPECT_EQ(answer(h, "list_actions", {{"adapter", "web"}}),
            "no adapter named `web`. See the capability index.");
}

TEST_F(MetaToolsTest, GetEvidenceReadsAStoredOutput) {
  Harness h = harness();
  // Runs a real action so that the engine stores its output. The adapter echoes the input, so the
  // rows given here are the evidence searched below.
  auto ran = engine::run_action(*engine,
                                {.project = project,
                                 .action = "files.read",
                                 .input = Value{{"rows", {"an error here", "fine", "error 2"}}}},
                                vok_os::sync::CancelToken());
  ASSERT_TRUE(ran) << ran.error().message();
  // Eight characters of the id are enough to find the invocation.
  auto id = ran->id.str().substr(0, 8);
  // The path picks the rows and `match` keeps those containing the word. A negative limit does not
  // make the call fail or leave the answer empty.
  auto got = answer(h, "get_evidence",
                    {{"invocation", id}, {"path", "rows"}, {"match", "error"}, {"limit", -5}});
  EXPECT_NE(got.find("an error here"), std::string::npos) << got;
  EXPECT_EQ(got.find("fine"), std::string::npos) << got;
  // The one event names the short id, the path and the match, as the model gave them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Event::Retrieval>(seen[0].kind).what,
            "get_evidence " + id + ".rows match \"error\"");
  EXPECT_EQ(answer(h, "get_evidence", {{"invocation", "zzzz"}}), "no invocation matching `zzzz`.");
  // The lookup that found nothing is counted too, in both counters.
  EXPECT_EQ(metrics.retrievals, 2u);
  EXPECT_EQ(metrics.evidence_reused, 2u);
  EXPECT_GT(retrieved, 8u);
}

TEST_F(MetaToolsTest, SearchEvidenceListsHitsWithMatchingLinesUnderTheFirstFive) {
  Harness h = harness();
  for (int i = 0; i < 7; ++i) {
    // Each file has two lines with both query words, one of them with a capital letter, and an
    // intro line with neither. That makes the number of quoted lines predictable.
    auto body = "intro line\nthe Parser failed at step " + std::to_string(i) +
                "\nparser parser failed twice\n";
    auto id = folder.store->blobs().put(body);
    ASSERT_TRUE(id);
    folder.store->text_index().add(project, id->str(), "log" + std::to_string(i) + ".txt", "text",
                                   body);
  }
  auto got = answer(h, "search_evidence", {{"query", "parser failed"}});
  EXPECT_TRUE(got.starts_with("7 match(es) for \"parser failed\":\n")) << got;
  std::size_t hit_lines = 0, quoted_lines = 0;
  // The search resumes one character after each hit; without the step forward it would find the
  // same place forever.
  for (std::size_t at = 0; (at = got.find("\n  art:", at)) != std::string::npos; ++at) ++hit_lines;
  for (std::size_t at = 0; (at = got.find("      > ", at)) != std::string::npos; ++at) {
    ++quoted_lines;
  }
  EXPECT_EQ(hit_lines, 7u);
  // All seven hits are listed, but only five have lines quoted under them: 5 × 2 = 10, where
  // quoting under each hit would give 14.
  EXPECT_EQ(quoted_lines, 10u);  // two lines under each of the first five
  EXPECT_NE(got.find("      > parser parser failed twice\n"), std::string::npos) << got;

  // The answer for no hits also tells the model which tools to use instead, so its wording is
  // checked in full.
  EXPECT_EQ(answer(h, "search_evidence", {{"query", "nothing-like-it"}}),
            "no stored file or document matches \"nothing-like-it\". This searches stored "
            "artifacts only: to get new data, load and call an action from the capability index; "
            "to search a result you already have, use get_evidence with match.");
}

// A line matches only if it has each of the query's words, whatever their case. The last blob is 8
// MiB plus 6 bytes, and its final line would match, so the empty result comes from the size limit.
TEST_F(MetaToolsTest, MatchingLines) {
  auto put = [&](std::string_view bytes) { return folder.store->blobs().put(bytes)->str(); };
  auto text =
      put("zero\n  Alpha beta  \nalpha gamma beta\nalpha\n" + std::string(250, 'x') + " alpha\n");
  // The query's comma and exclamation mark are ignored, and the matching lines are returned
  // trimmed. The lines with `alpha` alone are left out for lack of `beta`.
  EXPECT_EQ(matching_lines(*folder.store, text, "ALPHA, beta!"),
            (std::vector<std::string>{"Alpha beta", "alpha gamma beta"}));
  // Two-letter words are no words; binary and unknown blobs give nothing.
  EXPECT_TRUE(matching_lines(*folder.store, text, "al be").empty());
  // The byte 0xff is never valid in UTF-8, so this blob counts as binary although it also contains
  // the word.
  EXPECT_TRUE(matching_lines(*folder.store, put("alpha\xff\n"), "alpha").empty());
  EXPECT_TRUE(matching_lines(*folder.store, std::string(64, '0'), "alpha").empty());
  // A long line is cut to 200 characters and an ellipsis.
  auto long_line = matching_lines(*folder.store, put(std::string(250, 'y') + " alpha"), "alpha");
  ASSERT_EQ(long_line.size(), 1u);
  // The word stands after 250 other characters and is lost in the cut, so matching must look at
  // the whole line before it is shortened.
  EXPECT_EQ(long_line[0], std::string(200, 'y') + "\u2026");
  // Above 8 MiB no line is read.
  EXPECT_TRUE(
      matching_lines(*folder.store, put(std::string(8 * 1024 * 1024, 'a') + "\nalpha"), "alpha")
          .empty());
}

// Repeating a search gives the same answer under a notice and adds no progress, so a model cannot
// appear to advance by asking the same thing again.
TEST_F(MetaToolsTest, RepeatedEvidenceCallsSaySoAndCountOnce) {
  Harness h = harness();
  auto first = answer(h, "search_evidence", {{"query", "abc"}});
  auto second = answer(h, "search_evidence", {{"query", "abc"}});
  EXPECT_EQ(second, std::string(kRepeatedCall) + "\n" + first);
  EXPECT_EQ(tally.progress, 1u);
  auto shown = answer(h, "present", {{"view", "file"}, {"path", "a.txt"}});
  // Presenting is treated differently: the repeated call gets the same answer without the notice,
  // and neither call counts as progress.
  EXPECT_EQ(answer(h, "present", {{"view", "file"}, {"path", "a.txt"}}), shown);
  EXPECT_EQ(tally.progress, 1u);
  EXPECT_EQ(answer(h, "present", Value::object()),
            "error: `present` needs a `view` (file, artifact, evidence, …).");
  // Both valid calls send an event, the repeated one included; the call without a view sends none.
  EXPECT_EQ(
      std::ranges::count_if(
          seen, [](const Event& e) { return std::holds_alternative<Event::Present>(e.kind); }),
      2);
}

// `record_state` goes by the exact spelling of the kind: `note` is filed as a plain note, while
// `Note` becomes part of the working state and raises `state_updates`.
TEST_F(MetaToolsTest, NotesAndWorkingState) {
  Harness h = harness();
  EXPECT_EQ(answer(h, "record_note", {{"kind", "evidence"}, {"body", "seen it"}}),
            "recorded evidence note.");
  EXPECT_EQ(answer(h, "record_state", {{"kind", "note"}, {"text", "a plain note"}}),
            "recorded note.");
  EXPECT_EQ(metrics.state_updates, 0u);
  EXPECT_EQ(answer(h, "record_state", {{"kind", "Note"}, {"text", "is it?"}}), "recorded Note.");
  EXPECT_EQ(metrics.state_updates, 1u);
  auto stored = folder.store->research().get_state(project, "chat-1");
  // Two things can be missing here: the read may fail, or it may succeed without finding a state.
  // Both are checked before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  // The state kept in memory and the stored one must agree after the update.
  EXPECT_EQ(**stored, state);
  // Only two rows are expected, since the working-state entry is not filed among the notes.
  EXPECT_EQ(vok_test::query(folder.dir.path() / "meta.db", "SELECT kind FROM notes ORDER BY kind"),
            (std::vector<std::string>{"note", "note"}));  // "evidence" is filed as a note
  ASSERT_EQ(seen.size(), 3u);
  // The event keeps the kind the model gave, `evidence`, even though the stored row says `note`.
  EXPECT_EQ(std::get<Event::Note>(seen[0].kind), (Event::Note{"evidence", "seen it"}));
  EXPECT_EQ(std::get<Event::Note>(seen[1].kind), (Event::Note{"note", "a plain note"}));
  EXPECT_EQ(std::get<Event::StateUpdate>(seen[2].kind), (Event::StateUpdate{"Note", "is it?"}));
  // Each of the three records was new and counts as progress, whether it went to the notes or to
  // the working state.
  EXPECT_EQ(tally.progress, 3u);
}

// Each call asks a different query, so no answer can be taken for a repeat of an earlier one.
TEST_F(MetaToolsTest, KnowledgeSearch) {
  Harness h = harness();
  EXPECT_EQ(answer(h, "search_knowledge", {{"query", "q"}}),
            "external knowledge is not configured for this agent.");
  auto knowledge = std::make_shared<Knowledge>();
  // The test and the profile share this object, so the snippets set further down are found by the
  // next search.
  profile.knowledge = knowledge;
  EXPECT_EQ(answer(h, "search_knowledge", {{"query", "q2"}}),
            "no knowledge matched \"q2\". This is background only; rely on gathered evidence.");
  knowledge->snippets = {{"[1]", "one"}, {"[2]", "two"}};
  EXPECT_EQ(answer(h, "search_knowledge", {{"query", "q3"}}),
            "external knowledge for \"q3\" (cite as shown; background, not observations):\n"
            "[1] one\n[2] two\n");
}

// Follows one acquirer from not configured, through refusal, to approval and plan mode; the answer
// text shows each time which way was taken.
TEST_F(MetaToolsTest, CapabilityAcquisition) {
  Harness h = harness();
  EXPECT_EQ(answer(h, "find_capability", {{"need", "x"}}),
            "capability acquisition is not enabled for this agent.");
  auto acquirer = std::make_shared<MetaToolsAcquirer>();
  profile.acquisition = acquirer;
  // An empty need is refused before the acquirer is asked, since the fake would have answered
  // `proposed `.
  EXPECT_EQ(answer(h, "propose_capability", {{"need", ""}}),
            "error: this meta-tool needs a `need` (a capability slug or free-text description).");
  EXPECT_EQ(answer(h, "find_capability", {{"need", "calendar"}}), "found calendar");

  // No approval gate: acquire is told no.
  EXPECT_EQ(answer(h, "acquire_capability", {{"need", "calendar"}}), "plan for calendar");
  // An optional without a value is not equal to false, so this also shows that `acquire` was
  // called and not skipped.
  EXPECT_EQ(acquirer->approved, false);
  EXPECT_TRUE(acquired.empty());

  // Allowed to change state and nobody needs asking: approved without events.
  seen.clear();
  h = harness({.allow_mutate = true});
  // With changes allowed and no person to ask, approval is given without a gate.
  acquirer->asks = false;
  EXPECT_EQ(answer(h, "acquire_capability", {{"need", "calendar"}}), "acquired calendar");
  // The new tool has been handed to the turn, in the list where acquired adapters are kept.
  EXPECT_EQ(acquired.size(), 1u);
  // One event alone means that no approval was requested or resolved on the way.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Event::Capability>(seen[0].kind),
            (Event::Capability{"acquire_capability", "acquired calendar"}));

  // Plan mode refuses before anything else.
  h = harness({.allow_mutate = true, .mode = vok_core::action::ExecutionMode::Plan});
  // The call has no `need` either, yet the answer is the one about Plan, which shows that the mode
  // is checked first.
  EXPECT_EQ(answer(h, "acquire_capability", Value::object()),
            "unavailable in Plan: do not connect or install anything.");
}

TEST_F(MetaToolsTest, AcquisitionAsksThePersonWithItsClass) {
  auto approver = std::make_shared<Answering>();
  auto gate = std::make_shared<approval::ApprovalGate>(approver);
  // The gate is set but changes are not allowed by setting, and the acquirer asks for a person by
  // default, so the decision has to come from the approver.
  const Harness h = harness({.approvals = gate});
  profile.acquisition = std::make_shared<MetaToolsAcquirer>();
  // The need reaches the acquirer with its leading space, hence the two spaces in the answer.
  EXPECT_EQ(answer(h, "acquire_capability", {{"need", " Google Calendar"}}),
            "acquired  Google Calendar");
  ASSERT_EQ(approver->asked.size(), 1u);
  const auto& request = approver->asked[0];
  // The grant class is trimmed and put in lower case, so that different spellings of one need fall
  // into the same class, while the request's input keeps the text as given.
  EXPECT_EQ(request.grant_class, "acquire_capability:google calendar");
  EXPECT_EQ(request.action, "acquire_capability");
  EXPECT_EQ(request.summary, "acquire a new capability");
  EXPECT_TRUE(request.ask_each_time);
  EXPECT_EQ(request.input, (Value{{"need", " Google Calendar"}}));
  // The order matters: the request is announced, then its resolution, and only then the outcome of
  // the acquisition.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Event::ApprovalRequested>(seen[0].kind));
  EXPECT_EQ(std::get<Event::ApprovalResolved>(seen[1].kind).grant_class,
            "acquire_capability:google calendar");
  EXPECT_TRUE(std::holds_alternative<Event::Capability>(seen[2].kind));

  approver->decision = approval::ApprovalDecision::Deny;
  // A refusal by the person does not fail the call; `acquire` is told no and answers with its
  // plan.
  EXPECT_EQ(answer(h, "acquire_capability", {{"need", "x"}}), "plan for x");
}

// The time the person takes to answer an acquisition's card is the turn's time, as it is for
// the card of a change: the turn's clock keeps its start.
TEST_F(MetaToolsTest, TheTimeAnAcquisitionsCardWaitedIsTheTurnsToo) {
  // Waits by watching the clock and not by sleeping for a fixed time, so the wait is sure to be
  // more than zero on the clock that the metrics use, however coarse it is.
  class Reading final : public approval::Approver {
   public:
    events::Metrics::Clock::duration took{};
    std::optional<approval::ApprovalDecision> decide(const approval::ApprovalRequest&,
                                                     const vok_os::sync::CancelToken&) override {
      // The person reads the card for as long as the clock takes to move on.
      const auto from = events::Metrics::Clock::now();
      auto now = from;
      while (now == from) now = events::Metrics::Clock::now();
      took = now - from;
      return approval::ApprovalDecision::AllowOnce;
    }
  };
  auto approver = std::make_shared<Reading>();
  const Harness h = harness({.approvals = std::make_shared<approval::ApprovalGate>(approver)});
  profile.acquisition = std::make_shared<MetaToolsAcquirer>();
  metrics = events::Metrics::start();
  // A copy of the start, taken before the call, to compare with afterwards.
  const auto started = *metrics.started;
  EXPECT_EQ(answer(h, "acquire_capability", {{"need", "calendar"}}), "acquired calendar");
  ASSERT_TRUE(metrics.started);
  // Shows that the approver was really asked and that time passed; without this, an unchanged
  // start would prove nothing.
  EXPECT_GT(approver->took, events::Metrics::Clock::duration::zero());
  EXPECT_EQ(*metrics.started, started);
}

TEST_F(MetaToolsTest, UnknownNameAndStoreFailure) {
  Harness h = harness();
  // An action of an adapter is not a meta-tool, even if its name is known to the registry.
  EXPECT_EQ(answer(h, "files.read", Value::object()), "error: unknown meta-tool `files.read`.");
  // A store that refuses the working state fails the call; no event claims it was kept.
  ASSERT_EQ(vok_test::run_sql(folder.dir.path() / "meta.db", "DROP TABLE research_state"), "");
  // Uses `ask` because the call itself must fail here; other bad requests in these tests come back
  // as answer texts for the model.
  auto failed = ask(h, "record_state", {{"kind", "finding"}, {"text", "x"}});
  ASSERT_FALSE(failed);
  // The kind tells a store failure from other errors of the turn.
  EXPECT_TRUE(std::holds_alternative<AgentError::Store>(failed.error().kind()));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace vok_runtime::harness
