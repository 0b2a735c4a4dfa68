// The exchange views over a real store holding the orchestrator's agent, task and message
// records: an agent's lines grouped by turn and session, the talk between two agents, and
// the sentence of a line.
#include "vok_interact/exchanges/exchanges.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_interact::exchanges {
namespace {

namespace json = vok_core::json;
namespace record = vok_orchestrate::record;
using record::TaskState;

// A store with agents of project "p", written as the orchestrator writes them.
struct Records {
  // Declared before the store so that it is destroyed after it: the store is closed before its
  // directory goes away.
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir.path());

  // An ASSERT in a void helper leaves only the helper. The calling test goes on after a failed
  // save, so later mismatches may follow from the first failure reported.
  void agent(const std::string& name, std::string title, std::string look = "",
             std::optional<std::string> session = std::nullopt, const std::string& project = "p") {
    record::AgentRecord a;
    a.name = name;
    a.project = project;
    a.scope = project;
    a.spec = vok_orchestrate::spec::AgentSpec(name);
    a.spec.title = std::move(title);
    a.spec.look = std::move(look);
    a.session = std::move(session);
    a.created_ms = 1;
    ASSERT_TRUE(record::save_agent(store, a));
  }

  // A task of `owner`; handed on by `by` during its task `by_task`, or from outside.
  void task(const std::string& id, const std::string& owner,
            std::optional<std::pair<std::string, std::string>> by, TaskState state,
            std::uint64_t at, std::optional<std::string> result = std::nullopt,
            std::optional<std::string> thread = std::nullopt, const std::string& project = "p") {
    // The origin decides whether a task counts as an exchange. With `by` it is a request from that
    // agent during that task; without it the task comes from outside and only serves as a turn
    // that other work hangs on.
    record::TaskRecord t = record::TaskRecord::queued(
        id, project, owner, vok_orchestrate::spec::TaskSpec("objective of " + id),
        by ? record::Origin::by_agent(by->first, by->second) : record::Origin::external(), {}, {});
    t.state = state;
    t.created_ms = at;
    // Finished tasks end 5 ms after they were created, which gives the reply its own time: a task
    // made at 10 is answered at 15. Running and queued tasks get no finish time.
    if (state == TaskState::Done || state == TaskState::Failed) t.finished_ms = at + 5;
    t.result = std::move(result);
    t.thread = std::move(thread);
    ASSERT_TRUE(record::save_task(store, t));
  }

  void message(const std::string& from, const std::string& to, const std::string& task,
               std::uint64_t at, std::string text, const std::string& project = "p") {
    const record::MessageRecord m{from, to, task, at, std::move(text)};
    // The key joins the time with a running number of 32 hex digits, so two messages sent at the
    // same time still get different keys and neither overwrites the other.
    ASSERT_TRUE(store.records().put(record::kMessageKind, fmt::format("{}-{:032x}", at, ++sent),
                                    project, json::to_value(m).value()));
  }

  // Raised before each use, so the first message gets number 1.
  int sent = 0;
};

// ana works in her own session (task t-a1, and t-a3 without a thread) and in another chat's
// thread (t-a2); bo once hands a task back to ana.
void fill(Records& r) {
  // The spaces around the title and the blank title of bo are deliberate: the views are expected
  // to show "Ana Lead" and to fall back to the agent name "bo".
  r.agent("ana", "  Ana Lead ", "arch-green", "s-ana");
  r.agent("bo", "   ");
  r.agent("cy", "Cy");
  r.task("t-a1", "ana", std::nullopt, TaskState::Running, 1, std::nullopt, "s-ana");
  r.task("t-a2", "ana", std::nullopt, TaskState::Running, 2, std::nullopt, "s-other");
  r.task("t-a3", "ana", std::nullopt, TaskState::Running, 3);
  r.task("t-b1", "bo", std::nullopt, TaskState::Running, 4);
  // Gives turn t-a1 a request at 10 and an answer at 15.
  r.task("t-1", "bo", std::pair{"ana", "t-a1"}, TaskState::Done, 10, "the answer");
  // A failed task without a result: the request is at 20 and the missing reply is counted at 25.
  r.task("t-2", "cy", std::pair{"ana", "t-a1"}, TaskState::Failed, 20);
  // Still queued, and handed on from the turn in the other chat, so it must stay out of the lines
  // of ana's own session.
  r.task("t-3", "bo", std::pair{"ana", "t-a2"}, TaskState::Queued, 5);
  r.task("t-4", "cy", std::pair{"ana", "t-a3"}, TaskState::Done, 12, "cy here");
  // The result is only spaces, so it must not show up as a reply although the task is done.
  r.task("t-5", "ana", std::pair{"bo", "t-b1"}, TaskState::Done, 40, "  ");
  r.message("ana", "bo", "t-a1", 30, "one more thing");
}

// Puts a line into one string, so that a failed comparison prints turn, count, time and label
// together.
std::vector<std::string> summary(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines)
    out.push_back(fmt::format("{} {}x last {}{}: {}", l.turn, l.count, l.last_ms,
                              l.failed ? " failed" : "", l.label));
  return out;
}

// The count of 5 for t-a1 is the request and reply of t-1 (10, 15), the request and failed reply
// of t-2 (20, 25) and the message at 30. For t-a3 it is the request at 12 and the reply at 17.
TEST(Exchanges, LinesGroupAnAgentsTurnsInItsSession) {
  Records r;
  fill(r);
  const auto mine = lines(r.store, "p", "ana", std::nullopt);
  ASSERT_TRUE(mine) << mine.error().message();
  // t-a1 opened first (10) though its last line (30) is newer than all of t-a3's.
  EXPECT_EQ(summary(*mine),
            (std::vector<std::string>{
                "t-a1 5x last 30 failed: Messaged bo and Cy. Reply from Cy did not arrive",
                "t-a3 2x last 17: 2 messages with Cy"}));
  // The parts name agents by their position in "with", so {"with":1} is Cy. Empty looks and false
  // failed flags are left out of the JSON.
  EXPECT_EQ(json::to_text((*mine)[0]).value(),
            R"({"turn":"t-a1","with":[{"agent":"bo","name":"bo"},)"
            R"({"agent":"cy","name":"Cy","failed":true}],"count":5,"last_ms":30,"failed":true,)"
            R"("label":"Messaged bo and Cy. Reply from Cy did not arrive","parts":[)"
            R"({"text":"Messaged "},{"with":0},{"text":" and "},{"with":1},{"text":". "},)"
            R"({"text":"Reply from "},{"with":1},{"text":" did not arrive"}]})");

  // Her own session is the same as none; another session shows only its turns.
  const auto own_session = lines(r.store, "p", "ana", std::string_view("s-ana"));
  ASSERT_TRUE(own_session);
  // t-a3 has no thread and is still listed under the agent's own session, whether that session is
  // named or left out.
  EXPECT_EQ(*own_session, *mine);
  const auto other = lines(r.store, "p", "ana", std::string_view("s-other"));
  ASSERT_TRUE(other);
  // Only the request of t-3 counts, because a queued task has no reply yet; a reply that is still
  // awaited is not a failed one.
  EXPECT_EQ(summary(*other), std::vector<std::string>{"t-a2 1x last 5: Messaged bo"});
  EXPECT_FALSE((*other)[0].failed);

  // bo's hand-back has a blank result, so only the request shows.
  const auto bo = lines(r.store, "p", "bo", std::nullopt);
  ASSERT_TRUE(bo);
  // The last time stays at 40, the time of the request, and does not move to the finish at 45,
  // since the blank reply is not counted.
  EXPECT_EQ(summary(*bo), std::vector<std::string>{"t-b1 1x last 40: Messaged Ana Lead"});
  EXPECT_EQ(json::to_text(bo->at(0).with).value(),
            R"([{"agent":"ana","name":"Ana Lead","look":"arch-green"}])");

  // An unknown agent, an unknown session and an agent that only received work all give an empty
  // list, not an error. Here cy owns t-2 and t-4 but handed nothing on itself.
  for (const auto& [agent, session] :
       std::vector<std::pair<std::string, std::optional<std::string_view>>>{
           {"ghost", std::nullopt}, {"ana", "s-none"}, {"cy", std::nullopt}}) {
    const auto none = lines(r.store, "p", agent, session);
    ASSERT_TRUE(none) << agent;
    EXPECT_TRUE(none->empty()) << agent;
  }
  // The same agent name in another project finds nothing, so records are kept apart by project.
  const auto elsewhere = lines(r.store, "q", "ana", std::nullopt);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

// The talk ignores sessions and turns: t-3 comes from the other chat's thread and t-1 from ana's
// own session, yet both appear. Requests carry the asking agent as author, replies the owner of
// the task.
TEST(Exchanges, TalkHoldsBothDirectionsOldestFirst) {
  Records r;
  fill(r);
  const auto t = talk(r.store, "p", "bo", "ana");
  ASSERT_TRUE(t) << t.error().message();
  // "with" follows the order of the arguments, bo first. Only the unfinished t-3 is pending, the
  // direct message at 30 has no "work", and the blank result of t-5 adds no reply after its
  // request.
  EXPECT_EQ(
      json::to_text(*t).value(),
      R"({"with":[{"agent":"bo","name":"bo"},{"agent":"ana","name":"Ana Lead","look":"arch-green"}],)"
      R"("messages":[)"
      R"({"author":"ana","text":"objective of t-3","at_ms":5,"work":"t-3","pending":true},)"
      R"({"author":"ana","text":"objective of t-1","at_ms":10,"work":"t-1"},)"
      R"({"author":"bo","text":"the answer","at_ms":15,"work":"t-1"},)"
      R"({"author":"ana","text":"one more thing","at_ms":30},)"
      R"({"author":"bo","text":"objective of t-5","at_ms":40,"work":"t-5"}]})");
  const auto failed = talk(r.store, "p", "ana", "cy");
  ASSERT_TRUE(failed);
  // By time these are the request of t-4 at 12, its reply at 17, the request of t-2 at 20 and its
  // failed reply at 25. That is why index 1 is a good reply and index 3 the failed one.
  ASSERT_EQ(failed->messages.size(), 4u);
  EXPECT_FALSE(failed->messages[1].failed);
  EXPECT_TRUE(failed->messages[3].failed);
  EXPECT_EQ(failed->messages[3].author, "cy");
  // A failed reply stays in the talk with an empty text, so a reader sees that an answer was due.
  EXPECT_EQ(failed->messages[3].text, "");
}

// Unlike lines(), talk() gives an error for an unknown agent. The arguments are checked from left
// to right, so with two unknown names the first is told.
TEST(Exchanges, TalkNamesTheFirstUnknownAgent) {
  Records r;
  fill(r);
  struct Case {
    std::string a, b, error;
  } cases[] = {
      {"ghost", "gone", "no agent named `ghost`"},
      {"ana", "gone", "no agent named `gone`"},
      {"ghost", "ana", "no agent named `ghost`"},
  };
  for (const Case& c : cases) {
    const auto t = talk(r.store, "p", c.a, c.b);
    ASSERT_FALSE(t) << c.a << c.b;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Exchanges, TalkKeepsTheNewest200WithTextsCut) {
  Records r;
  r.agent("ana", "", "", std::nullopt, "q");
  r.agent("bo", "", "", std::nullopt, "q");
  r.task("t-x", "ana", std::nullopt, TaskState::Running, 1, std::nullopt, std::nullopt, "q");
  for (std::uint64_t i = 0; i < 248; ++i)
    r.message(i % 2 ? "bo" : "ana", i % 2 ? "ana" : "bo", "t-x", 1000 + i,
              fmt::format("line {}", i), "q");
  // Created at 5000, after the last message at 1247, so its request and reply are the two newest
  // entries.
  r.task("t-big", "bo", std::pair{"ana", "t-x"}, TaskState::Done, 5000, std::string(2500, 'z'),
         std::nullopt, "q");
  const auto t = talk(r.store, "q", "ana", "bo");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->messages.size(), kTalkMessages);
  EXPECT_EQ(t->messages.front().text, "line 50");
  EXPECT_EQ(t->messages.front().at_ms, 1050u);
  EXPECT_EQ(t->messages[1].author, "bo");
  EXPECT_EQ(t->messages[198].text, "objective of t-big");
  EXPECT_EQ(t->messages.back().author, "bo");
  EXPECT_EQ(t->messages.back().work, "t-big");
  // The reply of 2500 characters is cut to its first 2000, with no mark added at the cut.
  EXPECT_EQ(t->messages.back().text, std::string(2000, 'z'));
}

TEST(Exchanges, WhoShowsTheTrimmedTitle) {
  // "a" has a title to trim, "b" one of only a space and a tab, and "c" is not known at all. The
  // last two fall back to the agent's own name, so who() has an answer for each of them.
  const KnownAgents known = {{"a", Known{"  Alice  ", "arch-green", std::nullopt}},
                             {"b", Known{" \t ", "", std::nullopt}}};
  EXPECT_EQ(who(known, "a"), (Who{"a", "Alice", "arch-green", false}));
  EXPECT_EQ(who(known, "b"), (Who{"b", "b", "", false}));
  EXPECT_EQ(who(known, "c"), (Who{"c", "c", "", false}));
  EXPECT_EQ(json::to_text(who(known, "b")).value(), R"({"agent":"b","name":"b"})");
}

TEST(Exchanges, WordsBuildTheSentence) {
  // The agents' positions in this list are what the cases below refer to: 0 is Alice, 1 is Bob, 2
  // is Cy.
  std::vector<Who> with;
  for (const char* name : {"Alice", "Bob", "Cy", "Dee", "Eve"})
    with.push_back(Who{.agent = "x", .name = name, .look = "", .failed = false});
  // `agents` and `failed` hold positions, not names. The number of messages is told only for a
  // single agent with more than one; from two agents on names are listed, and from four on the
  // first two and "N more". Where all agents of a case failed, only the sentence about the missing
  // replies remains.
  struct Case {
    std::uint64_t count;
    std::vector<std::size_t> agents, failed;
    std::string label;
    std::string parts;
  } cases[] = {
      {1, {0}, {}, "Messaged Alice", R"([{"text":"Messaged "},{"with":0}])"},
      {0, {0}, {}, "Messaged Alice", R"([{"text":"Messaged "},{"with":0}])"},
      {2, {1}, {}, "2 messages with Bob", R"([{"text":"2 messages with "},{"with":1}])"},
      {2,
       {0, 1},
       {},
       "Messaged Alice and Bob",
       R"([{"text":"Messaged "},{"with":0},{"text":" and "},{"with":1}])"},
      {3,
       {0, 1, 2},
       {},
       "Messaged Alice, Bob and Cy",
       R"([{"text":"Messaged "},{"with":0},{"text":", "},{"with":1},{"text":" and "},{"with":2}])"},
      {4,
       {0, 1, 2, 3},
       {},
       "Messaged Alice, Bob and 2 more",
       R"([{"text":"Messaged "},{"with":0},{"text":", "},{"with":1},{"text":" and 2 more"}])"},
      {9,
       {0, 1, 2, 3, 4},
       {2},
       "Messaged Alice, Bob and 3 more. Reply from Cy did not arrive",
       R"([{"text":"Messaged "},{"with":0},{"text":", "},{"with":1},{"text":" and 3 more"},)"
       R"({"text":". "},{"text":"Reply from "},{"with":2},{"text":" did not arrive"}])"},
      {3,
       {0, 1},
       {1},
       "Messaged Alice and Bob. Reply from Bob did not arrive",
       R"([{"text":"Messaged "},{"with":0},{"text":" and "},{"with":1},{"text":". "},)"
       R"({"text":"Reply from "},{"with":1},{"text":" did not arrive"}])"},
      {2,
       {0},
       {0},
       "Reply from Alice did not arrive",
       R"([{"text":"Reply from "},{"with":0},{"text":" did not arrive"}])"},
      {4,
       {0, 1},
       {0, 1},
       "Reply from Alice and Bob did not arrive",
       R"([{"text":"Reply from "},{"with":0},{"text":" and "},{"with":1},{"text":" did not arrive"}])"},
      {0, {}, {}, "Messaged ", R"([{"text":"Messaged "}])"},
  };
  for (const Case& c : cases) {
    // words() never sees the names; label() puts them in from the list, so both must be given the
    // same order of agents.
    const std::vector<Part> parts = words(c.count, c.agents, c.failed);
    EXPECT_EQ(label(parts, with), c.label);
    EXPECT_EQ(json::to_text(parts).value(), c.parts) << c.label;
  }
  // A position outside the list shows nothing.
  EXPECT_EQ(label(std::vector<Part>{Part::words("to "), Part::agent(7)}, with), "to ");
}

}  // namespace
}  // namespace vok_interact::exchanges
