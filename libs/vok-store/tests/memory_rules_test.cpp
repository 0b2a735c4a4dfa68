// Project memory: topic and correction rules, sources, replacement, review and limits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/memory_calls.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
using vok_core::memory::AgentSource;
using vok_core::memory::PersonSource;

// Each test starts with one project that owns one chat, "chat", and one call, "call". These are
// the two kinds of origin a memory can have: `person` points at the chat and `agent` at the call.
// The store refuses a source that it does not find in the project.
class MemoryRules : public ::testing::Test {
 protected:
  // Runs once all members are built, so the store is open. The ids stored here must match those
  // inside `person` and `agent`, which are set by text alone before either row exists.
  void SetUp() override {
    project = vok_core::Project::create("P", "t");
    ASSERT_TRUE(s.projects().put(project));
    pid = project.id.str();
    ASSERT_TRUE(s.sessions().put("chat", pid, Value::object()));
    auto inv =
        vok_core::Invocation::create("memory.propose", vok_core::RiskTier::Read, Value::object());
    inv.id = vok_core::InvocationId(std::string("call"));
    ASSERT_TRUE(s.invocations().create(pid, inv));
  }
  TempDir dir;
  // The time of the store's writes, moved by hand.
  std::int64_t second = 1'767'323'045;
  // The clock looks at `second` on each call, so a test moves time by changing that field. Until
  // then every write carries the same time, and times cannot decide an order.
  Store s = open_store(dir.path(), {.clock = [this] {
                         return vok_core::time::DateTime{second, 0, 0};
                       }});
  vok_core::Project project;
  // The project's id as text, which is the form the store's calls take.
  std::string pid;
  vok_core::memory::MemorySource person{PersonSource{vok_core::SessionId(std::string("chat"))}};
  vok_core::memory::MemorySource agent{AgentSource{vok_core::InvocationId(std::string("call"))}};
};

TEST_F(MemoryRules, TopicAndCorrectionLimits) {
  struct Case {
    std::string topic, body, error;
  };
  // The lengths are one past the limit: 129 where 128 is allowed and 2001 where 2000 is. Three
  // spaces fail because nothing is left of them after trimming. Line feed and carriage return each
  // break the one-line rule on their own.
  const std::vector<Case> cases = {
      {std::string(129, 't'), "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"   ", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"a|b", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"a\nb", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"a\rb", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"t", std::string(2001, 'b'), "memory: correction must contain 1 to 2000 bytes"},
      {"t", "", "memory: correction must contain 1 to 2000 bytes"},
  };
  for (const auto& c : cases) {
    auto r = s.memories().record(pid, c.topic, c.body, agent, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The topic is 131 bytes as given and 128 once the three outer spaces are gone. It is accepted,
  // so trimming comes before measuring, and the trimmed form is what gets stored. Both values sit
  // exactly on their limits.
  auto ok = s.memories().record(pid, "  " + std::string(128, 't') + " ", std::string(2000, 'b'),
                                agent, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->topic, std::string(128, 't'));
  // The agent's call is not in "nope" either, so this message also shows that the project is
  // looked up before the source.
  EXPECT_EQ(s.memories().record("nope", "t", "b", agent, std::nullopt).error().message(),
            "memory: project not found");
  // The chat id "x" was never stored, so a person is held to the same check as an agent.
  vok_core::memory::MemorySource stranger{PersonSource{vok_core::SessionId(std::string("x"))}};
  EXPECT_EQ(s.memories().record(pid, "t", "b", stranger, std::nullopt).error().message(),
            "memory: source chat not found in this project");
}

TEST_F(MemoryRules, ProposalsReviewAndReplacement) {
  auto first = *s.memories().record(pid, "Units", "A", agent, std::nullopt);
  // An agent can only propose: its memory waits for a person's review.
  EXPECT_TRUE(first.state.is_pending());
  // Saying the same thing again gives back the waiting memory instead of adding a second one.
  EXPECT_EQ(s.memories().record(pid, "Units", "A", agent, std::nullopt)->id, first.id);
  // Topics are compared without regard to case, so this is the same topic and body. Coming from a
  // person, it works as a confirmation: the pending memory keeps its id, becomes active and
  // records the chat as its reviewer.
  auto confirmed = *s.memories().record(pid, "units", "A", person, std::nullopt);
  EXPECT_EQ(confirmed.id, first.id);
  EXPECT_TRUE(confirmed.state.is_active());
  EXPECT_EQ(confirmed.reviewed_by->str(), "chat");

  // Another body for a taken topic is refused unless the caller names the memory it is to replace.
  EXPECT_EQ(s.memories().record(pid, "UNITS", "B", agent, std::nullopt).error().message(),
            "memory: this topic already has a memory; replace it explicitly");
  // Two pending replacements of one memory may wait side by side. Nothing happens to the memory
  // they name until one is accepted.
  auto r1 = *s.memories().record(pid, "UNITS", "B", agent, first.id.str());
  auto r2 = *s.memories().record(pid, "UNITS", "C", agent, first.id.str());
  // Accepting changes two records at once: r1 becomes active and the first one is marked
  // superseded, with r1 as its successor.
  auto accepted = *s.memories().review(pid, r1.id.str(), MemoryReview::Accept, "chat");
  EXPECT_TRUE(accepted.state.is_active());
  auto old = *s.memories().get(pid, first.id.str());
  ASSERT_TRUE(std::holds_alternative<vok_core::memory::Superseded>(old.state));
  EXPECT_EQ(std::get<vok_core::memory::Superseded>(old.state).by, r1.id);
  // r2 still names the first memory, but the topic now belongs to r1. Accepting it would silently
  // overturn a decision made after it was proposed.
  EXPECT_EQ(s.memories().review(pid, r2.id.str(), MemoryReview::Accept, "chat").error().message(),
            "memory: this topic changed; propose an explicit replacement");
  // Three memories are stored, but the superseded one is not listed, leaving r2 and r1. The clock
  // has not moved, so it is the later write, made on accepting r1, that puts it behind r2.
  auto listed = *s.memories().list(pid);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back().id, r1.id);  // written last

  // Reject applies to a pending memory only. One in force is ended by Forget, as shown below.
  EXPECT_EQ(s.memories().review(pid, r1.id.str(), MemoryReview::Reject, "chat").error().message(),
            "memory: only a pending memory can be reviewed");
  auto rejected = *s.memories().review(pid, r2.id.str(), MemoryReview::Reject, "chat");
  EXPECT_TRUE(rejected.state.is_rejected());
  // Rejecting twice is not an error; the state stays what the first review made it.
  EXPECT_EQ(s.memories().review(pid, r2.id.str(), MemoryReview::Reject, "chat")->state,
            rejected.state);
  // Forgetting also wipes the topic, so the name is free and the next `record` needs no
  // replacement id.
  auto forgotten = *s.memories().review(pid, r1.id.str(), MemoryReview::Forget, "chat");
  EXPECT_TRUE(forgotten.topic.empty());
  EXPECT_TRUE(s.memories().record(pid, "units", "D", person, std::nullopt));
  EXPECT_EQ(s.memories().review(pid, "missing", MemoryReview::Accept, "chat").error().message(),
            "memory: memory not found in this project");
}

TEST_F(MemoryRules, AtMost512MemoriesInForceOrWaitingPerProject) {
  // One active memory and then 511 pending ones, for i from 1 to 511, make exactly 512.
  auto kept = *s.memories().record(pid, "topic 0", "kept", person, std::nullopt);
  for (int i = 1; i < 512; ++i)
    ASSERT_TRUE(s.memories().record(pid, "topic " + std::to_string(i), "b", agent, std::nullopt));
  const std::string limit =
      "memory: project has 512 active or pending memories; review or forget one first";
  // At the limit a new topic is refused to agent and person alike.
  EXPECT_EQ(s.memories().record(pid, "new", "b", agent, std::nullopt).error().message(), limit);
  EXPECT_EQ(s.memories().record(pid, "new", "b", person, std::nullopt).error().message(), limit);
  // An agent's replacement would be a pending record of its own while the named memory stays in
  // force, so it would be number 513.
  EXPECT_EQ(s.memories().record(pid, "topic 0", "b", agent, kept.id.str()).error().message(),
            limit);
  // A person's replacement takes the place of the memory it names: the count stays 512.
  auto replaced = s.memories().record(pid, "topic 0", "newer", person, kept.id.str());
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(replaced->state.is_active());
  EXPECT_EQ(s.memories().list(pid)->size(), 512u);
  // Forgetting one makes room again.
  ASSERT_TRUE(s.memories().review(pid, replaced->id.str(), MemoryReview::Forget, "chat"));
  // The count was 511 after the Forget, so one more proposal fits.
  EXPECT_TRUE(s.memories().record(pid, "new", "b", agent, std::nullopt));
}

TEST_F(MemoryRules, PlainTimeFormOfTheUpdatedColumn) {
  auto m = *s.memories().record(pid, "t", "b", agent, std::nullopt);
  auto rows =
      query(dir.path() / "meta.db", "SELECT updated_at FROM records WHERE kind='project_memory'");
  ASSERT_EQ(rows.size(), 1u);
  // The column holds a form with a space before the full offset and no T between date and time.
  // Anything that compares or sorts this column as text depends on rows sharing one form.
  EXPECT_NE(rows[0].find(" +00:00:00"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[0].find('T'), std::string::npos);
}

TEST_F(MemoryRules, SourcesReviewersAndMemoriesMustBelongToTheProject) {
  // A second project with a chat and a call of its own, so each refusal below concerns something
  // that exists, only elsewhere.
  vok_core::Project other = vok_core::Project::create("Q", "t");
  ASSERT_TRUE(s.projects().put(other));
  const std::string qid = other.id.str();
  ASSERT_TRUE(s.sessions().put("q-chat", qid, Value::object()));
  auto call =
      vok_core::Invocation::create("memory.propose", vok_core::RiskTier::Read, Value::object());
  call.id = vok_core::InvocationId(std::string("q-call"));
  ASSERT_TRUE(s.invocations().create(qid, call));
  vok_core::memory::MemorySource their_agent{
      AgentSource{vok_core::InvocationId(std::string("q-call"))}};
  vok_core::memory::MemorySource their_person{
      PersonSource{vok_core::SessionId(std::string("q-chat"))}};
  vok_core::memory::MemorySource no_call{AgentSource{vok_core::InvocationId(std::string("none"))}};

  // A call of another project and a call that exists nowhere get the same answer, so the message
  // does not reveal which it was.
  EXPECT_EQ(s.memories().record(pid, "t", "b", their_agent, std::nullopt).error().message(),
            "memory: source call not found in this project");
  EXPECT_EQ(s.memories().record(pid, "t", "b", no_call, std::nullopt).error().message(),
            "memory: source call not found in this project");
  EXPECT_EQ(s.memories().record(pid, "t", "b", their_person, std::nullopt).error().message(),
            "memory: source chat not found in this project");

  auto mine = *s.memories().record(pid, "t", "b", agent, std::nullopt);
  // The reviewer's chat is checked as strictly as a source. The failed review must leave the
  // proposal as it was, which the comparison of the whole record confirms.
  EXPECT_EQ(
      s.memories().review(pid, mine.id.str(), MemoryReview::Accept, "q-chat").error().message(),
      "memory: review chat not found in this project");
  EXPECT_EQ(*s.memories().get(pid, mine.id.str()), mine);  // still pending, unchanged

  // In its own project the same call is a valid source, so the refusals above were about the
  // project and not about the call.
  auto theirs = *s.memories().record(qid, "t", "b", their_agent, std::nullopt);
  // Knowing the id is not enough: through the first project this memory can be neither accepted,
  // forgotten nor read.
  EXPECT_EQ(
      s.memories().review(pid, theirs.id.str(), MemoryReview::Accept, "chat").error().message(),
      "memory: memory not found in this project");
  EXPECT_EQ(
      s.memories().review(pid, theirs.id.str(), MemoryReview::Forget, "chat").error().message(),
      "memory: memory not found in this project");
  EXPECT_EQ(s.memories().get(pid, theirs.id.str()).error().message(),
            "memory: memory not found in this project");
  // Still equal to the record as first returned, so the refused reviews did not touch it.
  EXPECT_EQ(*s.memories().get(qid, theirs.id.str()), theirs);
}

// A chat's work records its calls in a place below the chat's project: a suggestion made there
// finds its call in that place, the memory the project's; a place that is not below the
// project, or a call that is not in the place named, is still no call of the project.
TEST_F(MemoryRules, ASuggestionFindsItsCallInThePlaceBelowTheProjectItsTurnWorksIn) {
  // Three relations to the project: `place` is its direct child, `elsewhere` has no parent, and
  // `deeper` is a child of `place` and so two steps below.
  const auto place = vok_core::Project::create("work", "").with_parent(project.id);
  const auto elsewhere = vok_core::Project::create("other", "");
  const auto deeper = vok_core::Project::create("deeper", "").with_parent(place.id);
  for (const auto& p : {place, elsewhere, deeper}) ASSERT_TRUE(s.projects().put(p));
  // Stores a call with a known id in the given place, so that each case can pair any call with any
  // place.
  const auto made = [&](const vok_core::Project& in, const std::string& id) {
    auto inv =
        vok_core::Invocation::create("memory.suggest", vok_core::RiskTier::Mutate, Value::object());
    inv.id = vok_core::InvocationId(id);
    ASSERT_TRUE(s.invocations().create(in.id.str(), inv));
  };
  made(place, "in-place");
  made(elsewhere, "in-elsewhere");
  made(deeper, "in-deeper");
  const auto by = [](const std::string& id) { return AgentSource{vok_core::InvocationId(id)}; };
  const std::string refused = "memory: source call not found in this project";

  // Read as the project's own calls, the place's call is not found.
  EXPECT_EQ(s.memories()
                .record(pid, "units", "metres", vok_core::memory::MemorySource{by("in-place")},
                        std::nullopt)
                .error()
                .message(),
            refused);
  // The call is looked up in the place given last, while the topic rules and the stored memory
  // belong to `pid`.
  const auto kept =
      record_suggestion(s, pid, "units", "metres", by("in-place"), std::nullopt, place.id.str());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->project, project.id);
  EXPECT_TRUE(kept->state.is_pending());
  EXPECT_EQ(kept->source, vok_core::memory::MemorySource{by("in-place")});
  // The attempt refused above used the same topic and body; a count of one shows that it left
  // nothing behind.
  EXPECT_EQ(s.memories().list(pid)->size(), 1u);
  EXPECT_TRUE(s.memories().list(place.id.str())->empty());

  struct Case {
    const char* what;
    std::string call;
    std::string place;
  };
  // Two conditions must hold together: the place is the project itself or its direct child, and
  // the call is recorded in that very place. In the second and third rows the call is where it is
  // said to be and the place fails; in the others the call is not in the place named.
  const Case cases[] = {
      {"a call of the place, another place named", "in-place", elsewhere.id.str()},
      {"a place that is not below the project", "in-elsewhere", elsewhere.id.str()},
      {"a place two steps below", "in-deeper", deeper.id.str()},
      {"a call of another place", "in-elsewhere", place.id.str()},
      {"a call nowhere", "none", place.id.str()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_suggestion(s, pid, "dates", "iso", by(c.call), std::nullopt, c.place)
                  .error()
                  .message(),
              refused)
        << c.what;
  // The project's own calls are found through the project too.
  EXPECT_TRUE(record_suggestion(s, pid, "dates", "iso", by("call"), std::nullopt, pid));
}

TEST_F(MemoryRules, AReplacementMustNameAnActiveMemoryOfTheSameTopic) {
  // `units` is active because a person stated it, and `style` is pending because an agent proposed
  // it. Each can therefore fail as a replacement target for one reason alone.
  auto units = *s.memories().record(pid, "Units", "metric", person, std::nullopt);
  auto style = *s.memories().record(pid, "Style", "short", agent, std::nullopt);  // pending
  const std::string refused = "memory: replacement must name an active memory with the same topic";
  struct Case {
    const char* what;
    std::string topic;
    // A reference to the fixture's own source, which outlives the table of cases.
    const vok_core::memory::MemorySource& source;
    std::string replaces;
    std::string error;
  };
  // Being a person does not loosen the rule: both sources get the same refusal. An id that is not
  // stored has its own error, so the lookup comes before the check of state and topic.
  const Case cases[] = {
      {"a pending memory", "Style", agent, style.id.str(), refused},
      {"a pending memory, from a person", "Style", person, style.id.str(), refused},
      {"another topic", "Colors", agent, units.id.str(), refused},
      {"another topic, from a person", "Colors", person, units.id.str(), refused},
      {"an unknown memory", "Units", agent, "missing", "memory: memory not found in this project"},
  };
  for (const Case& c : cases) {
    auto r = s.memories().record(pid, c.topic, "new body", c.source, c.replaces);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // After five refusals both memories are compared whole, and the count shows that no proposal was
  // kept.
  EXPECT_EQ(*s.memories().get(pid, units.id.str()), units);
  EXPECT_EQ(*s.memories().get(pid, style.id.str()), style);
  EXPECT_EQ(s.memories().list(pid)->size(), 2u);
}

TEST_F(MemoryRules, AcceptingAReplacementOfAForgottenMemoryFails) {
  auto units = *s.memories().record(pid, "Units", "metric", person, std::nullopt);
  auto replacement = *s.memories().record(pid, "Units", "imperial", agent, units.id.str());
  // The memory to be replaced goes away while its replacement still waits for review.
  ASSERT_TRUE(s.memories().review(pid, units.id.str(), MemoryReview::Forget, "chat"));
  // Accept looks at the named memory again at review time; that it was active when the replacement
  // was proposed is not enough. The message differs from the one given when another memory has
  // taken over the topic, because here the topic has no holder.
  auto r = s.memories().review(pid, replacement.id.str(), MemoryReview::Accept, "chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "memory: the previous memory changed; review its current replacement");
  // The refused replacement stays pending, so a person can still reject it.
  EXPECT_EQ(*s.memories().get(pid, replacement.id.str()), replacement);
  EXPECT_TRUE(std::holds_alternative<vok_core::memory::Forgotten>(
      s.memories().get(pid, units.id.str())->state));
}

TEST_F(MemoryRules, AFailedWriteLeavesTheReplacedMemoryUnchanged) {
  auto units = *s.memories().record(pid, "Units", "metric", person, std::nullopt);
  // The database refuses to store an active memory with the body "imperial"; the replaced
  // memory is written (superseded) before the new one, so only a rollback can keep it.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "CREATE TRIGGER refuse_imperial BEFORE INSERT ON records WHEN "
                    "NEW.kind='project_memory' AND json_extract(NEW.json,'$.body')='imperial' AND "
                    "json_extract(NEW.json,'$.state.kind')='active' BEGIN SELECT "
                    "RAISE(ABORT,'refused'); END"),
            "");
  // A person's replacement writes two rows: the old memory as superseded, then the new one as
  // active. The trigger stops the second write.
  auto stated = s.memories().record(pid, "Units", "imperial", person, units.id.str());
  ASSERT_FALSE(stated);
  EXPECT_TRUE(stated.error().is<StoreError::Sqlite>()) << stated.error().message();
  // Equal in every compared field, state and time included, so the first write was undone as well.
  EXPECT_EQ(*s.memories().get(pid, units.id.str()), units);

  auto proposed = s.memories().record(pid, "Units", "imperial", agent, units.id.str());
  ASSERT_TRUE(proposed) << proposed.error().message();  // pending: not refused
  // Accepting stores the proposal again as active, and it does so through an insert, which is why
  // a trigger on inserts can stop it. By then the old memory has been marked superseded, so this
  // path needs the rollback too.
  auto accepted = s.memories().review(pid, proposed->id.str(), MemoryReview::Accept, "chat");
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is<StoreError::Sqlite>()) << accepted.error().message();
  EXPECT_EQ(*s.memories().get(pid, units.id.str()), units);
  // The proposal is still pending and could be accepted once the database allows it.
  EXPECT_EQ(*s.memories().get(pid, proposed->id.str()), *proposed);
}

TEST_F(MemoryRules, AReviewThatChangesNothingWritesNothingAndGivesTheReviewTime) {
  auto units = *s.memories().record(pid, "Units", "metric", person, std::nullopt);
  auto style = *s.memories().record(pid, "Style", "short", agent, std::nullopt);
  style = *s.memories().review(pid, style.id.str(), MemoryReview::Reject, "chat");
  // A further row after the two under test: if a review wrote one of them anew behind the others,
  // the rowid order would show it.
  ASSERT_TRUE(s.memories().record(pid, "Tone", "calm", agent, std::nullopt));
  const auto db = dir.path() / "meta.db";
  // The rowid is included so that even a rewrite with identical content is noticed, should it give
  // the row a new number.
  const std::string rows = "SELECT rowid, updated_at, json FROM records ORDER BY rowid";
  struct Case {
    vok_core::memory::ProjectMemory stored;
    MemoryReview review;
  };
  // Each case asks for the state the memory already has: Accept for an active one and Reject for a
  // rejected one.
  for (const auto& c : {Case{units, MemoryReview::Accept}, Case{style, MemoryReview::Reject}}) {
    SCOPED_TRACE(c.stored.topic);
    const auto before = query(db, rows);
    // Without moving the clock the review's time would equal the stored one and the check below
    // could not tell them apart. The step adds up, so the second case runs 120 seconds after the
    // start.
    second += 60;
    auto reviewed = s.memories().review(pid, c.stored.id.str(), c.review, "chat");
    ASSERT_TRUE(reviewed) << reviewed.error().message();
    auto expected = c.stored;
    expected.updated_at = vok_core::time::DateTime{second, 0, 0};
    EXPECT_EQ(*reviewed, expected);  // the review's time in the answer alone
    // The rows are as before, and the read that follows gives the old time, so a caller must not
    // take the time in the answer as stored.
    EXPECT_EQ(query(db, rows), before);
    EXPECT_EQ(*s.memories().get(pid, c.stored.id.str()), c.stored);
  }
}

TEST_F(MemoryRules, AStoredMemoryThatDisagreesWithItsRowIsRefused) {
  auto m = *s.memories().record(pid, "t", "b", agent, std::nullopt);
  const auto db = dir.path() / "meta.db";
  // A copy of the row under another id: its JSON still names the original id.
  ASSERT_EQ(run_sql(db,
                    "INSERT INTO records(kind,id,scope,updated_at,json) SELECT kind,'copy',scope,"
                    "updated_at,json FROM records WHERE id='" +
                        m.id.str() + "'"),
            "");
  const std::string invalid = "memory: memory scope is invalid";
  // The row is found by its id column, but the id inside its JSON is another one. The record is
  // refused rather than returned under the wrong name.
  EXPECT_EQ(s.memories().get(pid, "copy").error().message(), invalid);
  EXPECT_EQ(s.memories().review(pid, "copy", MemoryReview::Forget, "chat").error().message(),
            invalid);
  EXPECT_EQ(s.memories().get(pid, m.id.str())->id, m.id);

  // A row of this project whose JSON names another project spoils every rule that loads the
  // project's memories.
  ASSERT_EQ(run_sql(db,
                    "INSERT INTO records(kind,id,scope,updated_at,json) SELECT kind,'moved',scope,"
                    "updated_at,json_set(json,'$.project','elsewhere','$.id','moved') FROM records "
                    "WHERE id='" +
                        m.id.str() + "'"),
            "");
  EXPECT_EQ(s.memories().get(pid, "moved").error().message(), invalid);
  // Listing, recording and reviewing load the project's memories together, so they fail even for a
  // new topic or for `m`, whose own row is sound.
  EXPECT_EQ(s.memories().list(pid).error().message(), invalid);
  EXPECT_EQ(s.memories().record(pid, "u", "b", agent, std::nullopt).error().message(), invalid);
  EXPECT_EQ(s.memories().review(pid, m.id.str(), MemoryReview::Accept, "chat").error().message(),
            invalid);
  // `get` reads the one row asked for, so `m` can still be read, and it is unchanged by the
  // refused review.
  EXPECT_EQ(*s.memories().get(pid, m.id.str()), m);
}

}  // namespace
