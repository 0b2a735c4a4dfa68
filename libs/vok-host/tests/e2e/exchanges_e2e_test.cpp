// "exchange_talk" and "exchange_lines" on an opened host: the project check (a child project
// included), the views of what the orchestrator's records say, the empty session as none, the
// views' refusals, and that a paired device may call both.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

namespace record = vok_orchestrate::record;

// Passed as the caller for the "exchange_lines" cases and the last "exchange_talk"; calls that
// leave it out go in as the fixture's default caller, so equal answers show that device scope
// changes nothing here.
const vok_server::HostCaller kPhone{.via = vok_server::HostCaller::Via::server,
                                    .scope = vok_server::CallerScope::device,
                                    .owner = "web:owner \u203a phone",
                                    .device = "phone",
                                    .origin = {}};

// In `project`: agents ana (own session "s-ana") and bo; ana's task t-a handed t-1 to bo,
// which answered.
void fill(const vok_store::Store& store, const std::string& project) {
  // Only ana gets a title and a session. Bo's empty title is why the views below are expected to
  // show him by his agent name, "bo", while ana appears as "Ana".
  for (const char* name : {"ana", "bo"}) {
    record::AgentRecord a;
    a.name = name;
    a.project = project;
    a.scope = project;
    a.spec = vok_orchestrate::spec::AgentSpec(name);
    a.spec.title = name == std::string("ana") ? "Ana" : "";
    if (a.name == "ana") a.session = "s-ana";
    // A failed ASSERT returns from this function only; the calling test would carry on with partly
    // filled records.
    ASSERT_TRUE(record::save_agent(store, a));
  }
  auto task = [&](std::string id, record::Origin origin, record::TaskState state,
                  std::uint64_t at) {
    // The id drives the rest of the record: any id but "t-a" is assigned to bo, and the text and
    // result derive from it, so t-1 reads "do t-1" and "done t-1".
    record::TaskRecord t = record::TaskRecord::queued(id, project, id == "t-a" ? "ana" : "bo",
                                                      vok_orchestrate::spec::TaskSpec("do " + id),
                                                      std::move(origin), {}, {});
    t.state = state;
    // The two times become the times of the two messages: t-1 with `at` 10 is asked at 10 and
    // answered at 11.
    t.created_ms = at;
    t.finished_ms = at + 1;
    t.result = "done " + id;
    ASSERT_TRUE(record::save_task(store, t));
  };
  task("t-a", record::Origin::external(), record::TaskState::Running, 1);
  // The origin ties t-1 to ana's turn t-a, which is what lets "exchange_lines" list it under that
  // turn.
  task("t-1", record::Origin::by_agent("ana", "t-a"), record::TaskState::Done, 10);
}

TEST(HostExchanges, ViewsOfAProjectsRecords) {
  HostFixture f({});
  const auto& store = *f.x().engine->store();
  const std::string top = f.x().picture().project()->id.str();
  const auto child =
      vok_core::Project::create("inner", "").with_parent(f.x().picture().project()->id);
  ASSERT_TRUE(store.projects().put(child));
  fill(store, child.id.str());

  // One task gives two messages, the request by its origin agent and the result by its assignee.
  // The comparison is on dumped text, so key order matters too.
  const std::string talk =
      R"({"with":[{"agent":"ana","name":"Ana"},{"agent":"bo","name":"bo"}],)"
      R"("messages":[{"author":"ana","text":"do t-1","at_ms":10,"work":"t-1"},)"
      R"({"author":"bo","text":"done t-1","at_ms":11,"work":"t-1"}]})";
  EXPECT_EQ(answer_of(*f.host, "exchange_talk",
                      Json{{"project", child.id.str()}, {"a", "ana"}, {"b", "bo"}}),
            talk);
  // The count of 2 is t-1's request plus its answer, and `{"with":0}` in the parts is an index
  // into the line's own "with" list, here bo.
  const std::string lines =
      R"([{"turn":"t-a","with":[{"agent":"bo","name":"bo"}],"count":2,"last_ms":11,)"
      R"("failed":false,"label":"2 messages with bo","parts":[{"text":"2 messages with "},)"
      R"({"with":0}]}])";
  for (const Json& params :
       {Json{{"project", child.id.str()}, {"agent", "ana"}},
        Json{{"project", child.id.str()}, {"agent", "ana"}, {"session", ""}},
        Json{{"project", child.id.str()}, {"agent", "ana"}, {"session", "s-ana"}}})
    EXPECT_EQ(answer_of(*f.host, "exchange_lines", params, kPhone), lines) << params.dump();
  // An unknown session gives an empty list, not a refusal.
  EXPECT_EQ(answer_of(*f.host, "exchange_lines",
                      Json{{"project", child.id.str()}, {"agent", "ana"}, {"session", "s-x"}}),
            "[]");
  // The records were filled into the child alone, so the parent's view must not pick them up.
  EXPECT_EQ(answer_of(*f.host, "exchange_lines", Json{{"project", top}, {"agent", "ana"}}), "[]");

  // The project is checked before the agents, and `a` before `b`: with both unknown, the error
  // names "ghost". A missing or non-string value is reported as an empty name.
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } refusals[] = {
      {"exchange_talk", Json::object(), "there is no project `` here"},
      {"exchange_talk", Json{{"project", "nope"}, {"a", "x"}}, "there is no project `nope` here"},
      {"exchange_lines", Json{{"project", 7}}, "there is no project `` here"},
      {"exchange_talk", Json{{"project", child.id.str()}, {"a", "ghost"}, {"b", "gone"}},
       "no agent named `ghost`"},
      {"exchange_talk", Json{{"project", child.id.str()}, {"a", "ana"}}, "no agent named ``"},
  };
  for (const Case& c : refusals) {
    auto r = call_host(*f.host, c.method, c.params);
    ASSERT_FALSE(r) << c.method << c.params.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A paired device of the owner reads the talk as the owner does.
  EXPECT_EQ(answer_of(*f.host, "exchange_talk",
                      Json{{"project", child.id.str()}, {"a", "ana"}, {"b", "bo"}}, kPhone),
            talk);
}

}  // namespace
}  // namespace vok_host::testing
