// One-shot submissions, receipts read back, a task's frozen submission, pictures, the item
// following its task's end, and two live processes sending the same request into one store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admit_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate {
namespace {

namespace json = vok_core::json;
using admission::WorkTarget;
using testing::AdmitCore;

// This is a position, compared with kind.index() of a logged event, and not a count. If event
// kinds are reordered or one is put in before it, the code still compiles but the counts below are
// taken for another kind.
constexpr std::size_t kOnceTaskCreated = 3;

// Reads the stored log from its start, so it also counts events that another core or process wrote
// to the same store. ASSERT_TRUE cannot stand in a function that returns a value, so a failed read
// is reported with EXPECT_TRUE and gives 0.
std::size_t once_stored_events(const core::Inner& core, std::size_t kind) {
  const auto logged = core.events().events_after(0, 10'000);
  EXPECT_TRUE(logged) << logged.error().message();
  std::size_t n = 0;
  if (logged)
    for (const auto& e : *logged) n += e.kind.index() == kind ? 1 : 0;
  return n;
}

// The store folder `root` with the agent "writer" of project "p", made and let go of.
void admit_seed_writer(const std::filesystem::path& root) {
  // Store, engine and core are all locals, so they are let go of on return and the caller can
  // start another process on the same folder.
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(root));
  const auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  testing::TestDriver driver;
  auto core =
      *core::Inner::make(core::CoreSettings{.engine = engine,
                                            .project = "p",
                                            .driver = driver.driver(),
                                            .models = std::make_shared<testing::AgentsResolver>()});
  // In a void helper ASSERT_TRUE ends this function and not the test that called it.
  ASSERT_TRUE(core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {}));
  core->waits().wait_drivers();
}

// This process's core of project "p" on `root` beside another process's, with the stored
// agents.
struct AdmitBeside {
  // The order of the members matters. The initialiser list builds the core's engine from store and
  // its settings from driver, so both must stand before core, and core is then destroyed first.
  std::shared_ptr<vok_store::Store> store;
  testing::TestDriver driver;
  core::Handle core;

  // The constructor takes the agents as another core stored them and adds them to this one, so
  // "writer" can be named as a target without being spawned a second time. It loads no tasks: a
  // test that wants to start a stored task adds it itself.
  explicit AdmitBeside(const std::filesystem::path& root)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(root))),
        core(*core::Inner::make(core::CoreSettings{
            .engine = std::make_shared<const vok_runtime::engine::Engine>(
                vok_runtime::engine::Engine::create(store, vok_tools::Registry())),
            .project = "p",
            .driver = driver.driver()})) {
    auto agents = record::load_agents(*store, std::string("p"));
    EXPECT_TRUE(agents);
    if (agents)
      for (auto& agent : agents->records) core->agents().add_agent(std::move(agent));
  }
  // A destructor's body runs before its members are destroyed, so the drivers still have the core,
  // the driver and the store while they finish.
  ~AdmitBeside() { core->waits().wait_drivers(); }
};

// The same request sent twice must give one task id and one created event. A changed message under
// the same key is refused, and another agent with the same key gets a task of its own.
TEST(SubmitOnce, OneTaskPerRequestKeyAndAgentStartedOnce) {
  AdmitCore c;
  c.spawn("a");
  c.spawn("b");
  // Project, agent and request key are joined into one text: "p", "a" and "k" give "client:p/a/k".
  // The task id is worked out from that text, which is why a repeated submission arrives at the
  // same id.
  EXPECT_EQ(admission::handoff_key("p", "a", "k"), "client:p/a/k");
  const auto first = admission::submit_once(*c.core, "a", spec::TaskSpec("write it"), "k");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, admission::handoff_task_id("client:p/a/k"));
  const auto again = admission::submit_once(*c.core, "a", spec::TaskSpec("write it"), "k");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(c.stored(record::kTaskKind, *first).value_or(json::Value())["handoff_key"],
            "client:p/a/k");
  // The second submission answered with the id of the first, and one created event in the log
  // shows that it made nothing new.
  EXPECT_EQ(once_stored_events(*c.core, kOnceTaskCreated), 1U);
  // Each of these keeps agent "a" and key "k" and changes one thing: the text, the context or the
  // thread. All three are refused, so the comparison covers more than the text of the message.
  const std::vector<spec::TaskSpec> others = {spec::TaskSpec("write something else"),
                                              spec::TaskSpec("write it").with_context("more"),
                                              spec::TaskSpec("write it").with_thread("th")};
  for (const auto& other : others) {
    const auto refused = admission::submit_once(*c.core, "a", other, "k");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the request already names another message");
  }
  // Three ways for a key to be out of bounds: empty, one byte over the limit, and a byte that is
  // not valid UTF-8.
  for (const std::string& key : {std::string(), std::string(257, 'k'), std::string("\xff")}) {
    const auto refused = admission::submit_once(*c.core, "a", spec::TaskSpec("write it"), key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a submission needs an origin and a bounded request key");
  }
  // 256 bytes is still accepted, so the limit is inclusive. This also makes a second task for "a",
  // which counts in the total below.
  EXPECT_TRUE(admission::submit_once(*c.core, "a", spec::TaskSpec("long"), std::string(256, 'k')));
  const auto for_b = admission::submit_once(*c.core, "b", spec::TaskSpec("write it"), "k");
  ASSERT_TRUE(for_b) << for_b.error().message();
  EXPECT_NE(*for_b, *first);
  // The three tasks are "a" with "k", "a" with the 256-byte key and "b" with "k". The replay and
  // the six refusals added none.
  EXPECT_EQ(c.footprint()["orch_task"], 3U);
}

// A receipt is found by its origin and request or by its id, and both ways must give the one that
// admission returned. The outer result tells whether the read worked, the inner optional whether
// there is a receipt, so both are checked before the value is used.
TEST(WorkReceipts, ByRequestAndByKeyAndNoneForAKeyNeverAdmitted) {
  AdmitCore c;
  c.spawn("a");
  const auto made = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "r1");
  ASSERT_TRUE(made) << made.error().message();
  const auto by_request = admission::work_receipt(*c.core, "manual", "r1");
  ASSERT_TRUE(by_request && *by_request);
  EXPECT_EQ(**by_request, *made);
  const auto by_key = admission::work_receipt_by_id(*c.core, made->id);
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ(**by_key, *made);
  // A request never sent and an id of arbitrary text are answered with success and no receipt, so
  // a caller can tell "never admitted" from a failed read.
  for (const auto& none : {admission::work_receipt(*c.core, "manual", "r2"),
                           admission::work_receipt_by_id(*c.core, "anything at all")}) {
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
  }
  // An empty origin is out of bounds and gives an error, not the empty answer of an unknown
  // request.
  const auto unbounded = admission::work_receipt(*c.core, "", "r1");
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message(), "a submission needs an origin and a bounded request key");
}

TEST(TaskSubmission, BelongsToItsTaskAndIsPreparedAgainWithoutChange) {
  AdmitCore c;
  c.spawn("a");
  const auto made = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "r1");
  ASSERT_TRUE(made) << made.error().message();
  const record::TaskRecord task = *c.core->tasks().task(*made->task);
  const auto sub = admission::task_submission(*c.core, task);
  ASSERT_TRUE(sub && *sub) << (sub ? "none" : sub.error().message());
  EXPECT_EQ((*sub)->receipt, *made);
  // The second round works on what the first one left behind, so preparing a submission must not
  // fail or give another agent once it has been done.
  for (int round = 0; round < 2; ++round) {
    const auto spec = admission::prepare_submission(*c.core, task, *task.execution_scope);
    ASSERT_TRUE(spec && *spec) << (spec ? "none" : spec.error().message());
    EXPECT_EQ((*spec)->name, "a");
  }
  // A task that carries no submission is no error here: the call succeeds with an empty optional.
  record::TaskRecord plain = task;
  plain.submission.reset();
  const auto none = admission::prepare_submission(*c.core, plain, "p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Each case is a copy of the good task with one field changed, so the error can come from that
  // field alone. An unknown submission id has its own message. Id, owner and conversation share
  // the other one, because there the submission is found but belongs to another task.
  struct Case {
    std::string what;
    record::TaskRecord task;
    std::string error;
  };
  record::TaskRecord missing = task;
  missing.submission = "wr-gone";
  record::TaskRecord other_task = task;
  other_task.id = "t-other";
  record::TaskRecord other_owner = task;
  other_owner.owner = "b";
  record::TaskRecord other_conversation = task;
  other_conversation.conversation = "c-other";
  for (const Case& k : std::vector<Case>{
           {"missing", missing, "the work submission is missing"},
           {"task", other_task, "the work submission does not match this task"},
           {"owner", other_owner, "the work submission does not match this task"},
           {"conversation", other_conversation, "the work submission does not match this task"}}) {
    const auto read = admission::task_submission(*c.core, k.task);
    ASSERT_FALSE(read) << k.what;
    EXPECT_EQ(read.error().message(), k.error) << k.what;
  }
}

TEST(TaskSubmission, ArtifactsAndPinnedRuleSetsGoWithTheTaskToItsExecutionProject) {
  AdmitCore c;
  c.spawn("a");
  // The id is made from the bytes of the name, so the two names give two different artifacts. The
  // id is returned as text, which the request below cuts short.
  const auto put = [&](const std::string& name) {
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::ArtifactKind(), name, 1, vok_core::Provenance());
    EXPECT_TRUE(c.folder.store->projects().put_artifact("p", a));
    return a.id.str();
  };
  const std::string notes = put("notes.txt");
  const std::string plan = put("plan.txt");
  const vok_runtime::rules::RuleBook book(c.folder.store);
  using vok_core::rules::RuleSet;
  // Two puts under the name "style" make two versions, and the second one, with the text "two", is
  // what a request without a version must get.
  ASSERT_TRUE(book.put(RuleSet{.name = "style", .rules = {{.id = "r", .text = "one"}}}));
  ASSERT_TRUE(book.put(RuleSet{.name = "style", .rules = {{.id = "r", .text = "two"}}}));
  // The task spec's own artifact first, then the references of the text not listed already.
  spec::TaskSpec asked("use art:" + plan.substr(0, 12) + " and art:" + notes.substr(0, 12));
  // Artifacts are named by the first 12 characters of their ids. The text names plan before notes
  // while this list holds notes, so the expected order notes, plan shows that the list goes first
  // and that notes is not taken twice.
  asked.artifacts = {notes.substr(0, 12)};
  // No version is asked for. Admission settles it, and the stored submission then holds version 2,
  // so preparing the task later does not have to choose again.
  asked.rules.push_back({.ruleset = "style", .version = std::nullopt, .scope = {}});
  const auto made = c.admit(WorkTarget::agent("a"), asked, "r1");
  ASSERT_TRUE(made) << made.error().message();
  const record::TaskRecord task = *c.core->tasks().task(*made->task);
  ASSERT_EQ(task.inputs.size(), 2U);
  EXPECT_EQ(task.inputs[0].id, notes);
  EXPECT_EQ(task.inputs[1].id, plan);
  const auto sub = *admission::task_submission(*c.core, task);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->rules.size(), 1U);
  EXPECT_EQ(sub->rules[0].version, 2U);
  // Run twice on purpose: the execution project must still hold two artifacts, and the task one
  // rule binding, not four and two.
  for (int round = 0; round < 2; ++round)
    ASSERT_TRUE(admission::prepare_submission(*c.core, task, *task.execution_scope));
  const auto there = c.folder.store->projects().list_artifacts(*task.execution_scope);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->size(), 2U);
  // The rule set is looked up under the scope of this task's id, with the version that the
  // submission holds.
  const auto bound = book.bindings(vok_core::rules::RuleScope::task(task.id));
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1U);
  EXPECT_EQ((*bound)[0].version, 2U);
}

// The base request has a picture and is marked as sent by a person. The four refused cases differ
// from an external request of that kind in one point each: an agent as origin, no person, a reply,
// or a report to someone.
TEST(AdmitImages, OnlyWithAMessageThePersonSends) {
  AdmitCore c;
  c.spawn("a");
  spec::TaskSpec asked("look");
  asked.images = {"a.png"};
  asked.person = true;
  spec::TaskSpec not_person = asked;
  not_person.person = false;
  spec::TaskSpec reply = asked;
  reply.reply = true;
  spec::TaskSpec reporting = asked;
  reporting.report_to = "c";
  for (const auto& [spec, origin] : std::vector<std::pair<spec::TaskSpec, record::Origin>>{
           {asked, record::Origin::by_agent("a", "t-1")},
           {not_person, record::Origin::external()},
           {reply, record::Origin::external()},
           {reporting, record::Origin::external()}}) {
    const auto refused = admission::admit_images(*c.core, spec, origin, "p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pictures go only with a message the person sends");
    // A task made straight away (a delegation, a submission) takes its pictures the same way.
    const auto made = c.core->runs().create_run("a", spec, origin, std::nullopt, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "pictures go only with a message the person sends");
  }
  // Without pictures the rule has nothing to refuse: even a reply with an agent as origin passes
  // and gives an empty list.
  reply.images.clear();
  const auto none =
      admission::admit_images(*c.core, reply, record::Origin::by_agent("a", "t"), "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The pictures of a message are looked for in the folder its agent works in, as its turn
// reads them again: an agent without a folder of its own works in its project's, one with a
// folder of its own works there.
TEST(AdmitImages, AreTakenFromTheFolderTheAgentWorksIn) {
  AdmitCore c;
  const record::AgentRecord plain = c.spawn("plain");
  const record::AgentRecord own = c.spawn("own");
  vok_test::TempDir elsewhere;
  // "own" is given a folder outside the project, while "plain" is left without one, so the two
  // cases below end in different folders.
  ASSERT_TRUE(vok_runtime::workspace::set_workspace(*c.folder.store, own.scope, elsewhere.path()));
  // The eight bytes of the PNG signature followed by plain text. The rest is no picture data, so
  // admission must accept the file without decoding it. The size checked below is 8 + 8 = 16
  // bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
  struct Case {
    const char* agent;
    std::string scope;
  };
  for (const Case& at : {Case{"plain", plain.scope}, Case{"own", own.scope}}) {
    SCOPED_TRACE(at.agent);
    const auto folder = vok_runtime::workspace::workspace_dir(*c.folder.store, at.scope);
    ASSERT_TRUE(folder) << folder.error().message();
    const std::string name = std::string("shot-") + at.agent + ".png";
    // The stream is a temporary, so it is closed and its bytes are written out at the end of this
    // statement, before admission looks for the file.
    std::ofstream(*folder / name, std::ios::binary) << png;
    spec::TaskSpec asked("look at this");
    asked.images = {name};
    asked.person = true;
    const auto made = c.admit(WorkTarget::agent(at.agent), asked, std::string("r-") + at.agent);
    ASSERT_TRUE(made) << made.error().message();
    const record::TaskRecord task = *c.core->tasks().task(*made->task);
    ASSERT_EQ(task.images.size(), 1U);
    // The task keeps the name as the request gave it, relative to the folder, and not the full
    // path.
    EXPECT_EQ(task.images[0].path, name);
    EXPECT_EQ(task.images[0].size, png.size());
  }
  // A picture only in the project's folder is not in the folder of the agent with its own.
  spec::TaskSpec elsewhere_asked("look at this");
  // This file was written in the folder of "plain" alone, so admission for "own" must fail: it
  // does not fall back to the project's folder.
  elsewhere_asked.images = {"shot-plain.png"};
  elsewhere_asked.person = true;
  EXPECT_FALSE(c.admit(WorkTarget::agent("own"), elsewhere_asked, "r-other"));
  // A work folder that is gone is the runtime's failure, told as it is.
  const std::filesystem::path gone = elsewhere.path() / "gone";
  // The folder exists when it is set as the workspace and is removed afterwards, so the failure is
  // met when pictures are taken and not when the folder is set.
  std::filesystem::create_directory(gone);
  ASSERT_TRUE(vok_runtime::workspace::set_workspace(*c.folder.store, own.scope, gone));
  std::filesystem::remove(gone);
  const auto lost =
      admission::admit_images(*c.core, elsewhere_asked, record::Origin::external(), own.scope);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is<OrchError::Runtime>()) << lost.error().debug();
  EXPECT_NE(lost.error().message().find("is not there"), std::string::npos)
      << lost.error().message();
}

TEST(WorkFollows, AnItemFollowsEachEndOfItsTaskOnce) {
  AdmitCore c;
  c.spawn("a");
  const auto made = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "r1");
  ASSERT_TRUE(made) << made.error().message();
  record::TaskRecord task = *record::get_task(*c.folder.store, *made->task).value();
  // Reads the item from the store at each call, so the checks see what was saved. The copy in the
  // core's memory is compared separately further down.
  const auto item = [&] {
    return *json::from_value<board::WorkItem>(*c.stored(board::kWorkKind, made->work));
  };
  // Taken before anything ends, as the base for counting log entries. Admission may already have
  // written some.
  const std::size_t steps = item().log.size();
  // The task fails without an error text, so "no reason given" must appear both in the log entry
  // and as the reason of the block.
  task.state = record::TaskState::Failed;
  c.folder.save(task);
  ASSERT_TRUE(admission::work_follows(*c.core, task));
  EXPECT_EQ(item().log.back().text, *made->task + " failed: no reason given");
  EXPECT_EQ(item().blocked, "no reason given");
  task.state = record::TaskState::Done;
  task.result = "all written";
  task.finished_ms = 9;
  c.folder.save(task);
  // The result is dropped on purpose: it takes the events made so far out of the way, so that the
  // size below counts those of the next two calls.
  c.events();
  // The second call sees the same end of the same task and must add neither an event nor a log
  // entry.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(admission::work_follows(*c.core, task));
  EXPECT_EQ(c.events().size(), 1U);
  const auto done = item();
  // One entry for the failure and one for the finish. A repeated finish would make it steps + 3.
  EXPECT_EQ(done.log.size(), steps + 2);
  EXPECT_EQ(done.log.back().text, "finished " + *made->task + ": all written");
  EXPECT_EQ(done.state, board::WorkState::Done);
  EXPECT_TRUE(done.done_ms);
  // Finishing clears the block that the earlier failure had set.
  EXPECT_FALSE(done.blocked);
  EXPECT_EQ(c.core->work().item(made->work), done);
  // A failure after the item is done is logged but blocks nothing.
  task.state = record::TaskState::Failed;
  task.error = "broke";
  c.folder.save(task);
  ASSERT_TRUE(admission::work_follows(*c.core, task));
  EXPECT_EQ(item().log.back().text, *made->task + " failed: broke");
  EXPECT_FALSE(item().blocked);
  EXPECT_EQ(item().state, board::WorkState::Done);
}

TEST(WaitAdmittedWork, ATaskOfAnotherProjectOrNoneIsUnknown) {
  AdmitCore c;
  // This task is in the same store but belongs to project "q", while the core is of project "p".
  // It gets the same answer as an id that was never stored.
  c.folder.save(testing::core_task("t-q", "q", "wr-q"));
  for (const char* id : {"t-q", "t-none"}) {
    const auto waited = c.core->waits().wait_admitted(id, vok_os::sync::CancelToken::never());
    ASSERT_FALSE(waited) << id;
    EXPECT_EQ(waited.error().message(), std::string("no task `") + id + "`");
  }
  // This task is saved straight to the store and never handed to the core, so the wait has to find
  // it there. The token never cancels, so the call returns only because the task has already
  // ended.
  record::TaskRecord done = testing::core_task("t-d", "p", "wr-d");
  done.state = record::TaskState::Done;
  c.folder.save(done);
  const auto waited = c.core->waits().wait_admitted("t-d", vok_os::sync::CancelToken::never());
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->state, record::TaskState::Done);
}

TEST(WaitAdmittedWork, EachLookIsOrderedWithTheStoresWriters) {
  AdmitCore c;
  record::TaskRecord task = testing::core_task("t-w", "p", "wr-w");
  task.state = record::TaskState::Running;
  task.attempts = 1;  // as stored: started, and nobody runs it
  c.folder.save(task);
  // Another connection on the store finishes the task; while its transaction holds the
  // writer lock, a look begins.
  vok_store::Store writer = vok_test::open_store(c.folder.dir.path());
  // Declared outside the transaction on purpose. The destructor of a future from std::async waits
  // for its thread, so a local one in the lambda would wait for the look while the look may be
  // waiting for the writer lock held here.
  std::future<Result<std::optional<record::TaskRecord>>> waited;
  const auto written = writer.records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<bool> {
        task.state = record::TaskState::Done;
        task.result = "written";
        VOK_TRY(tx.put_record(record::kTaskKind, task.id, VOK_TRY(json::to_value(task))));
        // The look starts after the new record is put but before it is committed. If it read the
        // state from before the commit, it would find the task Running and without a result, and
        // the checks at the end would fail.
        waited = std::async(std::launch::async, [&] {
          return c.core->waits().wait_admitted("t-w", vok_os::sync::CancelToken::never());
        });
        // Held until the look answers, or for a while: a look that waits for the writer
        // answers after this commit.
        (void)waited.wait_for(std::chrono::milliseconds(500));
        return true;
      });
  ASSERT_TRUE(written) << written.error().message();
  const auto got = waited.get();
  // The look reads the task as the writer left it, not as it stood before.
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->state, record::TaskState::Done);
  EXPECT_EQ((*got)->result, "written");
}

TEST(AdmitProcesses, TwoLiveProcessesSendingOneRequestMakeOneTaskOneReceiptOneSetOfEvents) {
  vok_test::TempDir dir;
  admit_seed_writer(dir.path());
  // The other process gets the store folder, the project, the agent and the request key, and
  // prints one line for each of its two submissions.
  vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_admitter"),
                               {dir.path().string(), "p", "writer", "k-1"});
  // Reading both lines before this process opens its core means that the other one has already
  // made its two tasks. It is still alive while the same requests are sent again from here.
  const std::string once_line = other.line();
  ASSERT_EQ(once_line.rfind("once ", 0), 0U) << once_line;
  const std::string admitted_line = other.line();
  ASSERT_EQ(admitted_line.rfind("admitted ", 0), 0U) << admitted_line;

  AdmitBeside beside(dir.path());
  const auto& store = beside.store;
  const auto& core = beside.core;
  // Subscribed before the requests are repeated, so an event caused by either of them would be in
  // the feed when it is checked after the drivers have ended.
  auto feed = core->events().subscribe();
  const auto once = admission::submit_once(*core, "writer", spec::TaskSpec("write it"), "k-1");
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ("once " + *once, once_line);
  const auto admitted = admission::admit_work(*core, WorkTarget::agent("writer"),
                                              spec::TaskSpec("write it"), "manual", "k-1");
  ASSERT_TRUE(admitted) << admitted.error().message();
  // Receipt id and task id are compared as one line with what the other process printed, so both
  // must be the same there and here.
  EXPECT_EQ("admitted " + admitted->id + " " + admitted->task.value_or(""), admitted_line);
  core->waits().wait_drivers();
  EXPECT_FALSE(feed.try_recv());
  const auto tasks = record::load_tasks(*store, std::string("p"));
  ASSERT_TRUE(tasks);
  // Both calls use the key "k-1" but do not share a task: submit_once made one and admit_work the
  // other. Of the two, admit_work alone stores a submission, so there is one below.
  EXPECT_EQ(tasks->records.size(), 2U);
  const auto subs = store->records().list(admission::kSubmissionKind, std::nullopt);
  ASSERT_TRUE(subs);
  EXPECT_EQ(subs->size(), 1U);
  EXPECT_EQ(once_stored_events(*core, kOnceTaskCreated), 2U);
  // Once the other process is killed, the answers stay the same.
  other.kill();
  const auto later = admission::admit_work(*core, WorkTarget::agent("writer"),
                                           spec::TaskSpec("write it"), "manual", "k-1");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, *admitted);
  const auto once_later =
      admission::submit_once(*core, "writer", spec::TaskSpec("write it"), "k-1");
  ASSERT_TRUE(once_later) << once_later.error().message();
  EXPECT_EQ(*once_later, *once);
  EXPECT_EQ(once_stored_events(*core, kOnceTaskCreated), 2U);
}

// Work started at once is claimed in its admission's own transaction: the task is stored
// naming this core before its start, which runs it on the lease kept in its entry and gives
// the claim back at its end; work admitted to be executed later is stored unclaimed, and its
// start reserves it.
TEST(AdmitToStart, TheTaskIsStoredClaimedByTheAdmittingCoreAndStartedOnItsLease) {
  AdmitCore c;
  c.spawn("a");
  const std::string token = c.core->claimant().token;
  const auto claimed = admission::admit_work_to_start(*c.core, WorkTarget::agent("a"),
                                                      spec::TaskSpec("write it"), "manual", "k-1");
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(claimed->task);
  const auto stored = VOK_MUST(record::get_task(*c.folder.store, *claimed->task));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->execution_owner, token);
  EXPECT_EQ(stored->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(stored->pid_start);
  EXPECT_EQ(stored->state, record::TaskState::Queued);
  {
    // The lock on the live table is held for this block only, because the admission that follows
    // adds its own entry to the same table.
    auto state = c.core->live().lock();
    EXPECT_TRUE(state->tasks.at(*claimed->task).lease);
  }
  const auto later = c.admit(WorkTarget::agent("a"), spec::TaskSpec("write more"), "k-2");
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_TRUE(later->task);
  const auto unclaimed = VOK_MUST(record::get_task(*c.folder.store, *later->task));
  ASSERT_TRUE(unclaimed);
  EXPECT_FALSE(unclaimed->execution_owner);
  EXPECT_FALSE(unclaimed->pid);
  {
    auto state = c.core->live().lock();
    // The task admitted for later has an entry too, but with no lease in it.
    EXPECT_FALSE(state->tasks.at(*later->task).lease);
  }
  // A replay answers the same receipt and claims nothing more.
  const auto again = admission::admit_work_to_start(*c.core, WorkTarget::agent("a"),
                                                    spec::TaskSpec("write it"), "manual", "k-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *claimed);
  EXPECT_EQ(c.footprint()["orch_task"], 2U);
  // Both tasks are started by the same call, the claimed one and the unclaimed one, and both must
  // reach Done.
  for (const std::string& id : {*claimed->task, *later->task}) {
    ASSERT_TRUE(c.core->runs().start(id));
    const auto done = c.core->waits().wait_record(id, vok_os::sync::CancelToken::never());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->state, record::TaskState::Done);
  }
  c.core->waits().wait_drivers();
  // The stored owner is read after wait_drivers and not right after wait_record, since a task can
  // be seen as Done while its driver is still finishing.
  for (const std::string& id : {*claimed->task, *later->task}) {
    const auto ended = VOK_MUST(record::get_task(*c.folder.store, id));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, record::TaskState::Done);
    EXPECT_FALSE(ended->execution_owner) << id;
  }
}

// A runtime that admitted work to start at once holds it from its admission: while it lives
// another runtime's start leaves the task alone; once it dies before starting it (SIGKILL or
// SIGTERM, which is no cancel), the next start takes the task up and runs it.
TEST(AdmitProcesses, WorkClaimedAtAdmissionByAProcessThatDiesIsTakenUpByTheNextStart) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    vok_test::TempDir dir;
    admit_seed_writer(dir.path());
    // The extra argument "start" makes the other process claim the work as it admits it. It then
    // prints a single line with the task's id.
    vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_admitter"),
                                 {dir.path().string(), "p", "writer", "k-1", "start"});
    const std::string line = other.line();
    ASSERT_EQ(line.rfind("claimed t-", 0), 0U) << line;
    // The check above includes "t-", but only "claimed " is cut off, so the id keeps its prefix.
    const std::string task = line.substr(std::string("claimed ").size());

    AdmitBeside beside(dir.path());
    const auto& store = beside.store;
    const auto& core = beside.core;
    const auto held = VOK_MUST(record::get_task(*store, task));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pid, static_cast<std::uint32_t>(other.pid()));
    EXPECT_NE(held->execution_owner, core->claimant().token);
    // The task was made by the other process and AdmitBeside loads agents only, so it has to be
    // added to this core before it can be started.
    ASSERT_TRUE(core->tasks().add_task(*held));
    // Starting a task that a live process holds is no error: the call succeeds, and the stored
    // state stays Queued.
    ASSERT_TRUE(core->runs().start(task));
    core->waits().wait_drivers();
    EXPECT_EQ(VOK_MUST(record::get_task(*store, task))->state, record::TaskState::Queued);

    ASSERT_EQ(::kill(other.pid(), signal), 0);
    // The wait status is collected before the next start, so the process has ended for certain
    // when its claim is looked at again.
    const int status = other.finish();
    // True only if the signal itself ended the process. One that caught SIGTERM and then exited by
    // itself would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    // The same call as before the signal. The one thing that has changed is that the holder is
    // dead, and now the task runs to its end.
    ASSERT_TRUE(core->runs().start(task));
    const auto done = core->waits().wait_record(task, vok_os::sync::CancelToken::never());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->state, record::TaskState::Done);
    core->waits().wait_drivers();
    EXPECT_FALSE(VOK_MUST(record::get_task(*store, task))->execution_owner);
  }
}

}  // namespace
}  // namespace vok_orchestrate
