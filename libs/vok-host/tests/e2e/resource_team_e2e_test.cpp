// The resource kinds of a project's team through the host's "resource" method, on a host whose
// window's project has a real orchestrator core (its task runner does nothing, so the tests
// write the task's events themselves): the graph with what each agent is doing and the
// caller's watch, a task's raw trace, its timeline and latest feed, one tool call with its
// stored invocation, and windows of the event log; then the agent kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "resource_team.hpp"
#include "team_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/state.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/event_kind.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/record/agent_requests.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing {
namespace {

namespace event = vok_orchestrate::event;
namespace json = vok_core::json;
namespace kind = vok_orchestrate::event::kind;
namespace record = vok_orchestrate::record;
using vok_runtime::events::HarnessEvent;

struct TeamRouter : ResourceCalls<TeamRouter> {
  TeamHost t;
  HostFixture& fixture() { return t.f; }
  std::string project() { return location()["project"].get<std::string>(); }
  vok_orchestrate::core::Handle core() { return t.factory->last(); }
  // A task of `agent`, admitted as the person's work as /task does (its work item, conversation
  // and execution scope made) and left queued (the runner does nothing).
  std::string task_of(const std::string& agent, const std::string& objective) {
    auto made = t.orchestrator(project())->admission().admit_started(
        vok_orchestrate::admission::WorkTarget::agent(agent), spec::TaskSpec(objective), "user",
        "command/" + std::to_string(++commands));
    EXPECT_TRUE(made) << made.error().message();
    return made && made->task ? *made->task : std::string();
  }
  int commands = 0;
};

kind::Message message_in(const std::string& task, int n) {
  return kind::Message::of("ana", "bo", task, "note " + std::to_string(n), true, std::nullopt);
}

kind::Agent turn_event(const std::string& task, HarnessEvent::Kind k) {
  return kind::Agent{.task = task, .agent = "ana", .event = HarnessEvent{.kind = std::move(k)}};
}

// The result of the call "c-read", which `invocation` ran.
HarnessEvent::ToolResult read_result(std::string invocation) {
  HarnessEvent::ToolResult result;
  result.id = "c-read";
  result.action = "files.read";
  result.ok = true;
  result.summary = "read notes.md";
  result.invocation = std::move(invocation);
  return result;
}

TEST(ResourceTeam, TheGraphWatchesTheProjectAndSaysWhatEachAgentIsDoing) {
  TeamRouter r;
  auto stream = r.host().open_stream(kOwner.owner);  // the page's event stream is open
  const Json empty = r.ok("graph");
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"project", "seq", "at_ms", "agents", "tasks",
                                                      "edges", "accounts", "usage", "schedules"}));
  EXPECT_EQ(empty["project"], r.project());
  EXPECT_EQ(empty["agents"], Json::array());
  // The caller watches the project's orchestration events, even with no agent to show.
  const auto watching = r.t.f.resources().subscribers().aliases(
      vok_core::resource::ResourceKind::Project, r.project(), "orch");
  ASSERT_EQ(watching.size(), 1u);
  EXPECT_EQ(watching[0].location.session, r.location()["session"]);

  r.t.spawn(r.project(), "ana", "Ana");
  r.t.spawn(r.project(), "bo", "Bo");
  r.task_of("ana", "Write the release notes");
  const Json graph = r.ok("graph");
  ASSERT_EQ(graph["agents"].size(), 2u);
  for (const auto& agent : graph["agents"]) EXPECT_TRUE(agent.contains("doing")) << agent;
  EXPECT_EQ(graph["tasks"].size(), 1u);

  // The page's stream ends: nothing reads the watch's events any more, and it goes.
  stream.reset();
  EXPECT_TRUE(r.t.f.resources()
                  .subscribers()
                  .aliases(vok_core::resource::ResourceKind::Project, r.project(), "orch")
                  .empty());
}

TEST(ResourceTeam, AChatWithoutATeamAnswersThatItRunsASingleAgent) {
  HostFixture f{{}};
  const Json location = (*call_host(*f.host, "summary"))["location"];
  for (const char* k : {"graph", "task", "task_trace", "task_call", "orch_events"}) {
    auto r = call_host(*f.host, "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
                            {"operation", Json{{"kind", k}, {"input", Json::object()}}}});
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message(), "this app runs a single agent") << k;
  }
}

TEST(ResourceTeam, ATaskShowsEveryWordedEventInItsTimelineAndItsLatestTwoThousandInItsFeed) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  r.t.spawn(r.project(), "bo", "Bo");
  const std::string task = r.task_of("ana", "Write the release notes");
  std::vector<event::EventKind> kinds;
  for (int i = 0; i < 2500; ++i) kinds.emplace_back(message_in(task, i));
  r.core()->events().emit_all(std::move(kinds));

  const Json trace = r.ok("task_trace", Json{{"task", task}});
  ASSERT_GT(trace.size(), 2500u);
  const Json shown = r.read("task", Json{{"task", task}});
  EXPECT_EQ(keys_of(shown), (std::vector<std::string>{"task", "timeline", "feed"}));
  EXPECT_EQ(shown["task"]["id"], task);
  EXPECT_EQ(shown["task"]["objective"], "Write the release notes");

  // Every worded event is in the timeline, in the trace's order; a message names its sender.
  const Json& timeline = shown["timeline"];
  ASSERT_GE(timeline.size(), 2500u);
  const Json& last = timeline.back();
  EXPECT_EQ(keys_of(last),
            (std::vector<std::string>{"seq", "at_ms", "agent", "line", "tone", "event"}));
  EXPECT_EQ(last["seq"], trace.back()["seq"]);
  EXPECT_EQ(last["agent"], "ana");
  EXPECT_EQ(last["event"], trace.back());
  for (std::size_t i = 1; i < timeline.size(); ++i)
    ASSERT_LT(timeline[i - 1]["seq"].get<std::uint64_t>(), timeline[i]["seq"].get<std::uint64_t>());

  // The feed keeps the latest 2000 of its entries: the earliest messages are gone.
  const Json& feed = shown["feed"];
  ASSERT_EQ(feed.size(), 2000u);
  EXPECT_EQ(keys_of(feed[0]),
            (std::vector<std::string>{"kind", "event", "line", "tone", "activity"}));
  EXPECT_EQ(feed[0]["kind"], "orch");
  EXPECT_EQ(feed.back()["event"], trace.back());
  EXPECT_EQ(feed[0]["event"]["text"], "note 500");
  EXPECT_EQ(feed[0]["line"], timeline[timeline.size() - 2000]["line"]);

  // No such task: its trace is empty, the task itself is refused with the id sent.
  EXPECT_EQ(r.ok("task_trace", Json{{"task", "t-none"}}), Json::array());
  EXPECT_EQ(r.ok("task_trace", Json::object()), Json::array());
  EXPECT_EQ(r.error("task", Json{{"task", "t-none"}}), "no task `t-none`");
  EXPECT_EQ(r.error("task", Json{{"task", 7}}), "no task ``");
  EXPECT_EQ(r.error("task_call", Json{{"task", "t-none"}, {"call", "c-1"}}), "no task `t-none`");
}

TEST(ResourceTeam, ATasksTimelineAndFeedShowEachEventAsItsTraceDoes) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  r.t.spawn(r.project(), "bo", "Bo");
  const std::string task = r.task_of("ana", "Read the notes");
  // More events than the feed keeps, so the earliest are in the timeline alone: messages,
  // tool calls with their input and their results.
  std::vector<event::EventKind> kinds;
  for (int i = 0; i < 2100; ++i) {
    const std::string call = "c-" + std::to_string(i / 3);
    if (i % 3 == 0) {
      kinds.emplace_back(message_in(task, i));
    } else if (i % 3 == 1) {
      kinds.emplace_back(turn_event(
          task, HarnessEvent::ToolCall{.id = call,
                                       .action = "files.read",
                                       .input = Json{{"path", "notes/" + std::to_string(i) + ".md"},
                                                     {"lines", Json::array({1, 40})}}}));
    } else {
      HarnessEvent::ToolResult result = read_result("inv-" + std::to_string(i));
      result.id = call;
      kinds.emplace_back(turn_event(task, std::move(result)));
    }
  }
  r.core()->events().emit_all(std::move(kinds));

  std::map<std::uint64_t, Json> traced;
  for (const Json& e : r.ok("task_trace", Json{{"task", task}})) traced[e["seq"]] = e;
  const Json shown = r.read("task", Json{{"task", task}});
  const Json& timeline = shown["timeline"];
  const Json& feed = shown["feed"];
  ASSERT_EQ(feed.size(), 2000u);
  ASSERT_FALSE(timeline.empty());
  // The earliest timeline entry is older than the feed's first: it is in the timeline alone.
  EXPECT_LT(timeline[0]["seq"].get<std::uint64_t>(), feed[0]["event"]["seq"].get<std::uint64_t>());
  std::set<std::string> types;
  for (const Json& entry : timeline) {
    const auto seq = entry["seq"].get<std::uint64_t>();
    ASSERT_TRUE(traced.contains(seq)) << entry;
    ASSERT_EQ(entry["event"], traced[seq]) << entry;
    EXPECT_EQ(entry["at_ms"], traced[seq]["at_ms"]);
  }
  for (const Json& entry : feed) {
    const auto seq = entry["event"]["seq"].get<std::uint64_t>();
    ASSERT_TRUE(traced.contains(seq)) << entry;
    ASSERT_EQ(entry["event"], traced[seq]) << entry;
    const Json& shown = entry["event"];
    const auto inner = shown.find("event");
    types.insert(shown["type"].get<std::string>() + "/" +
                 (inner != shown.end() && inner->is_object() ? inner->value("type", "") : ""));
  }
  // Both the messages and the agent's calls and results are among them.
  EXPECT_TRUE(types.contains("message/")) << Json(types);
  EXPECT_TRUE(types.contains("agent/tool_call")) << Json(types);
  EXPECT_TRUE(types.contains("agent/tool_result")) << Json(types);
}

// One event of each kind, logged into the task's trace as the log keeps it (a default event
// of a kind that names no task is still a row of the trace when it is written there).
template <std::size_t... I>
std::vector<event::EventKind> one_of_each_kind(std::index_sequence<I...>) {
  std::vector<event::EventKind> kinds;
  (kinds.emplace_back(std::in_place_index<I>), ...);
  return kinds;
}

TEST(ResourceTeam, ATasksViewShowsEventsOfEveryKindAndOddTextsAsTheLogHoldsThem) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  r.t.spawn(r.project(), "bo", "Bo");
  const std::string task = r.task_of("ana", "Read the notes");
  std::vector<event::EventKind> kinds =
      one_of_each_kind(std::make_index_sequence<std::variant_size_v<event::EventKind>>());
  // Texts a writer of the answer's bytes must carry as they are: every plane of Unicode,
  // separators JavaScript reads as line ends, escapes and control characters, a large payload.
  const std::string odd =
      "h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 e\xCC\x81 \xE2\x80\xA8\xE2\x80\xA9 "
      "\"quoted\" back\\slash tab\t nul-free \x01\x1F end/";
  kinds.emplace_back(kind::Message::of("ana", "bo", task, odd, true, std::nullopt));
  kinds.emplace_back(turn_event(
      task, HarnessEvent::ToolCall{
                .id = "c-big",
                .action = "files.write",
                .input = Json{{"path", odd},
                              {"text", std::string(1 << 20, 'x')},
                              {"n", Json::array({-1, 0.5, 1e300, 18446744073709551615u})}}}));
  HarnessEvent::ToolResult result = read_result("inv-big");
  result.id = "c-big";
  result.summary = odd + std::string(100'000, 'y');
  kinds.emplace_back(turn_event(task, std::move(result)));

  // Each is written into the trace directly, numbered as the log numbers them.
  const std::string stream = event::trace_stream_of(r.project(), task);
  std::int64_t seq = 1'000'000;
  for (event::EventKind& k : kinds) {
    auto form = event::logged_form(
        event::OrchEvent{.seq = 0, .at_ms = 5'000, .project = r.project(), .kind = std::move(k)});
    ASSERT_TRUE(form) << form.error().message();
    (*form->value)["seq"] = ++seq;
    ASSERT_TRUE(r.t.store().records().append_event(stream, *form->value));
  }

  const Json trace = r.ok("task_trace", Json{{"task", task}});
  ASSERT_GE(trace.size(), kinds.size());
  std::map<std::uint64_t, Json> traced;
  for (const Json& e : trace) {
    ASSERT_TRUE(e.is_object() && e["seq"].is_number()) << e.dump().substr(0, 300);
    traced[e["seq"]] = e;
  }
  const Json shown = r.read("task", Json{{"task", task}});
  ASSERT_TRUE(shown.is_object()) << shown;
  const Json& timeline = shown["timeline"];
  const Json& feed = shown["feed"];
  std::set<std::string> types;
  // Each entry's event is the trace's, byte for byte in the answer's text.
  for (const Json& entry : timeline) {
    const auto at = traced.find(entry["seq"].get<std::uint64_t>());
    ASSERT_NE(at, traced.end()) << entry;
    ASSERT_EQ(json::dump(entry["event"]), json::dump(at->second));
    types.insert(at->second["type"].get<std::string>());
  }
  for (const Json& entry : feed) {
    const auto at = traced.find(entry["event"]["seq"].get<std::uint64_t>());
    ASSERT_NE(at, traced.end()) << entry;
    ASSERT_EQ(json::dump(entry["event"]), json::dump(at->second));
    types.insert(at->second["type"].get<std::string>());
  }
  // Fewer events than the feed keeps: every event with a line is in both, in the trace's order.
  std::vector<std::uint64_t> lined;
  for (const Json& entry : timeline) lined.push_back(entry["seq"]);
  std::vector<std::uint64_t> fed;
  for (const Json& entry : feed)
    if (entry["line"].is_string()) fed.push_back(entry["event"]["seq"]);
  EXPECT_EQ(lined, fed);
  EXPECT_TRUE(std::ranges::is_sorted(lined));
  EXPECT_TRUE(types.contains("message")) << Json(types);
  // Most kinds have a line (a few, as a group or an agent state, are not worded).
  EXPECT_GE(types.size(), 20u) << Json(types);
  EXPECT_TRUE(types.contains("agent")) << Json(types);
  // The large call and the odd message are shown whole.
  bool big = false;
  for (const Json& entry : feed) {
    const Json& inner = entry["event"].value("event", Json());
    if (inner.is_object() && inner.value("type", "") == "tool_call" &&
        inner.value("id", "") == "c-big")
      big = inner["input"]["text"] == std::string(1 << 20, 'x') && inner["input"]["path"] == odd;
  }
  EXPECT_TRUE(big);
  // The answer's text reads back as the same answer.
  const std::string text = json::dump(shown);
  auto again = json::parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::dump(*again), text);
  // The bytes the caller is sent are those of the answer read back: each event in them is the
  // trace's own writing, byte for byte.
  auto answered = r.op("task", Json{{"task", task}});
  ASSERT_TRUE(answered) << answered.error().chain();
  const std::string sent = json::dump(*answered);
  EXPECT_EQ(sent.size(), text.size());
  EXPECT_TRUE(sent == text);
  for (const Json& entry : timeline)
    EXPECT_NE(sent.find("\"event\":" + json::dump(traced.at(entry["seq"].get<std::uint64_t>()))),
              std::string::npos)
        << entry["seq"];
}

TEST(ResourceTeam, ATaskCallShowsTheCallItsInvocationAndItsEntries) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const std::string task = r.task_of("ana", "Read the notes");
  auto invocation = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read,
                                                 Json{{"path", "notes.md"}});
  invocation.mark_ok(Json{{"text", "hi"}});
  // The call ran in the task's execution scope, where its invocation is kept.
  const auto scope = r.t.orchestrator(r.project())->team().task(task)->execution_scope;
  ASSERT_TRUE(scope);
  ASSERT_TRUE(r.t.store().invocations().put(*scope, invocation));
  r.core()->events().emit_all({
      turn_event(task,
                 HarnessEvent::ToolCall{
                     .id = "c-read", .action = "files.read", .input = Json{{"path", "notes.md"}}}),
      turn_event(task, read_result(invocation.id.str())),
      turn_event(
          task,
          HarnessEvent::ToolCall{.id = "c-list", .action = "files.list", .input = Json::object()}),
  });

  const Json read = r.ok("task_call", Json{{"task", task}, {"call", "c-read"}});
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"call", "invocation", "entries"}));
  EXPECT_EQ(read["call"]["id"], "c-read");
  EXPECT_EQ(read["call"]["n"], 1);
  EXPECT_EQ(read["invocation"]["id"], invocation.id.str());
  EXPECT_EQ(read["invocation"]["output"], (Json{{"text", "hi"}}));
  ASSERT_FALSE(read["entries"].empty());
  for (const auto& entry : read["entries"]) EXPECT_EQ(entry["call"], 1) << entry;

  // A call without an invocation answers none, and still its entries; the task is queued, so
  // its unanswered call still runs.
  const Json listed = r.ok("task_call", Json{{"task", task}, {"call", "c-list"}});
  EXPECT_EQ(listed["call"]["n"], 2);
  EXPECT_EQ(listed["invocation"], nullptr);
  EXPECT_FALSE(listed["entries"].empty());
  EXPECT_EQ(listed["call"]["status"], "running");

  // Call ids are matched byte for byte.
  EXPECT_EQ(r.error("task_call", Json{{"task", task}, {"call", "C-READ"}}),
            "no call `C-READ` in task `" + task + "`");
  EXPECT_EQ(r.error("task_call", Json{{"task", task}}), "no call `` in task `" + task + "`");

  // Once the task has ended its record is no longer live: the call that never answered did
  // not run.
  ASSERT_TRUE(r.core()->tasks().update_task(
      task, [](record::TaskRecord& t) { t.state = record::TaskState::Done; }));
  const Json ended = r.ok("task_call", Json{{"task", task}, {"call", "c-list"}});
  EXPECT_NE(ended["call"]["status"], "running") << ended;
}

TEST(ResourceTeam, AWindowOfTheEventLogIsBoundedAndStartsAfterItsPosition) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const std::string task = r.task_of("ana", "Write");
  std::vector<event::EventKind> kinds;
  for (int i = 0; i < 2200; ++i) kinds.emplace_back(message_in(task, i));
  r.core()->events().emit_all(std::move(kinds));
  const Json all = r.ok("orch_events", Json{{"limit", 2000}, {"after", 1000}});
  ASSERT_FALSE(all.empty());
  const std::uint64_t newest = all.back()["event"]["seq"].get<std::uint64_t>();

  struct Case {
    Json input;
    std::size_t size;
  };
  const Case cases[] = {
      {nullptr, 200},
      {Json::object(), 200},
      {Json{{"limit", 5000}}, 2000},
      {Json{{"limit", 0}}, 0},
      {Json{{"limit", "10"}}, 200},
      {Json{{"limit", 10.0}}, 200},
      {Json{{"limit", 3}}, 3},
      {Json{{"after", newest}}, 0},
      // Numbers are the log's: a task's events are also rows of its trace, so they skip.
      {Json{{"after", all[all.size() - 3]["event"]["seq"]}}, 2},
  };
  for (const auto& c : cases) {
    const Json window = r.ok("orch_events", c.input);
    EXPECT_EQ(window.size(), c.size) << c.input;
  }
  const Json first = r.ok("orch_events", Json{{"limit", 3}});
  EXPECT_EQ(first[0]["kind"], "orch");
  EXPECT_EQ(first[0]["event"]["seq"], 1);
  EXPECT_EQ(first[2]["event"]["seq"], 3);
  const Json after = r.ok("orch_events", Json{{"after", newest - 1}});
  EXPECT_EQ(after[0]["event"]["seq"], newest);
  EXPECT_EQ(after[0]["event"]["text"], "note 2199");
  EXPECT_TRUE(after[0]["line"].is_string());
}

TEST(ResourceTeam, AgentsAreListedForTheProjectOrForEveryProjectOnlyWhenAllIsTrue) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const Json mine = r.ok("agents");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "ana");
  EXPECT_TRUE(mine[0].contains("spec")) << mine[0];
  for (const Json& not_all : {Json(1), Json("true"), Json(nullptr)})
    EXPECT_EQ(r.ok("agents", Json{{"all", not_all}}), mine) << not_all;

  // Every project's, as the host's own method lists them: one code path.
  vok_test::TempDir site;
  ASSERT_TRUE(vok_runtime::workspace::set_workspace(r.t.store(), r.project(), site.path()));
  const Json all = r.ok("agents", Json{{"all", true}});
  EXPECT_EQ(all, *call_host(r.host(), "agents", Json{{"all", true}}));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["project_name"], r.t.f.x().picture().project()->name);
  EXPECT_TRUE(all[0]["folder"].is_string());
  // A paired device gets the list without this computer's paths.
  auto shared = r.op("agents", Json{{"all", true}}, nullptr, kTeamPhone);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ((*shared)[0]["folder"], nullptr);
}

TEST(ResourceTeam, AnAgentIsCreatedOncePerRequestWithinItsBounds) {
  TeamRouter r;
  const auto create = [&](Json request_id, Json spec) {
    return r.error("create_agent", Json{{"request_id", std::move(request_id)}, {"spec", spec}});
  };
  const Json ana{{"name", "ana"}, {"role", "writes"}};
  EXPECT_EQ(create(std::string(129, 'r'), ana), "a creation request is required");
  EXPECT_EQ(create(7, ana), "a creation request is required");
  EXPECT_EQ(create("", ana), "a creation request is required");
  EXPECT_EQ(create("r-1", Json{{"name", std::string(65, 'n')}}), "name or role is too long");
  std::string long_role;
  for (int i = 0; i < 501; ++i) long_role += "\u00e9";
  EXPECT_EQ(create("r-1", Json{{"name", "ana"}, {"role", long_role}}), "name or role is too long");
  EXPECT_NE(create("r-1", Json{{"role", "writes"}}).find("name"), std::string::npos);

  // At the bounds it goes through: 128 bytes of request id, 64 of name, 500 characters of role.
  long_role.resize(long_role.size() - std::string("\u00e9").size());
  const std::string id(128, 'r');
  const Json bounded{{"name", std::string(64, 'n')}, {"role", long_role}};
  const Json made = r.ok("create_agent", Json{{"request_id", id}, {"spec", bounded}});
  EXPECT_EQ(made["name"], std::string(64, 'n'));
  // The same request again names the same agent; the key is the request on this location.
  EXPECT_EQ(r.ok("create_agent", Json{{"request_id", id}, {"spec", bounded}}), made);
  const std::string key =
      "chat-create:" + vok_core::hash::sha256_hex(Json::array({r.location(), id}).dump());
  auto receipt = r.t.store().records().get(vok_orchestrate::record::kChatCreationKind, key);
  ASSERT_TRUE(receipt && *receipt) << key;
  EXPECT_EQ(create(id, Json{{"name", std::string(64, 'n')}}),
            "that creation request has different inputs");
  EXPECT_EQ(create("r-2", bounded), "an agent with that name already exists");
  // The plain creation goes through the control, as /agent new does.
  EXPECT_EQ(r.ok("spawn_agent", Json{{"spec", ana}})["name"], "ana");
  EXPECT_NE(r.error("spawn_agent", Json::object()), "");
}

// Every road by which a paired device makes or changes an agent keeps it asking: only the
// owner's own page makes one that changes things unasked.
TEST(ResourceTeam, APairedDeviceNeverMakesAnAgentThatActsWithoutAsking) {
  TeamRouter r;
  const auto acts_alone = [&](const std::string& name) {
    auto agent = r.t.orchestrator(r.project())->team().agent(name);
    EXPECT_TRUE(agent) << name;
    return agent && agent->spec.allow_mutate;
  };
  const Json alone{{"name", "ana"}, {"role", "writes"}, {"allow_mutate", true}};
  auto spawned = r.op("spawn_agent", Json{{"spec", alone}}, nullptr, kTeamPhone);
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_FALSE(acts_alone("ana"));
  // Nor does the same road bring an existing agent up to acting alone.
  ASSERT_TRUE(r.op("spawn_agent", Json{{"spec", alone}}, nullptr, kTeamPhone));
  EXPECT_FALSE(acts_alone("ana"));
  Json bo = alone;
  bo["name"] = "bo";
  ASSERT_TRUE(r.op("create_agent", Json{{"request_id", "r-1"}, {"spec", bo}}, nullptr, kTeamPhone));
  EXPECT_FALSE(acts_alone("bo"));

  // The owner's own choice holds, and a device restoring that agent brings it back asking.
  Json cy = alone;
  cy["name"] = "cy";
  r.ok("spawn_agent", Json{{"spec", cy}});
  EXPECT_TRUE(acts_alone("cy"));
  ASSERT_TRUE(r.op("terminate_agent", Json{{"agent", "cy"}}));
  ASSERT_TRUE(call_host(r.host(), "agent_restore", Json{{"project", r.project()}, {"agent", "cy"}},
                        kTeamPhone));
  EXPECT_FALSE(acts_alone("cy"));
}

TEST(ResourceTeam, ATaskIsSubmittedPlainlyOrOncePerRequest) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const auto submit = [&](Json input) {
    input["agent"] = "ana";
    return r.op("submit_task", std::move(input));
  };
  const auto refused = [&](Json input) {
    auto done = submit(std::move(input));
    return done ? "(answered " + done->dump() + ")" : done.error().message();
  };
  // Plainly: every request is new work, any task key is taken.
  const Json plain{{"objective", "Write"}, {"budget", nullptr}};
  auto first = submit(Json{{"task", plain}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"task"}));
  EXPECT_NE((*submit(Json{{"task", plain}}))["task"], (*first)["task"]);
  EXPECT_EQ(refused(Json{{"task", Json{{"objective", "  "}}}}), "a task needs an objective");

  // Once per request: the checks in their order.
  EXPECT_EQ(refused(Json{{"request_id", nullptr}, {"task", plain}}),
            "a bounded message request is required");
  EXPECT_EQ(refused(Json{{"request_id", std::string(129, 'q')}, {"task", plain}}),
            "a bounded message request is required");
  EXPECT_EQ(refused(Json{{"request_id", "q-1"}, {"task", "Write"}}),
            "a chat turn needs an objective");
  EXPECT_EQ(refused(Json{{"request_id", "q-1"}, {"task", plain}}),
            "idempotent chat turns accept only objective, context, thread and images");
  EXPECT_EQ(refused(Json{{"request_id", "q-1"}, {"task", Json{{"objective", "\u00a0 "}}}}),
            "a task needs an objective");

  const Json once{{"objective", "Write"}, {"context", "the notes"}};
  const Json sent = *submit(Json{{"request_id", "q-1"}, {"task", once}});
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"task"}));
  EXPECT_EQ(*submit(Json{{"request_id", "q-1"}, {"task", once}}), sent);
  EXPECT_EQ(refused(Json{{"request_id", "q-1"}, {"task", Json{{"objective", "Other"}}}}),
            "the request already names another message");
  // Another conversation makes another key, and so another task.
  Json in_thread = once;
  in_thread["thread"] = r.ok("agent_conversation_start", Json{{"agent", "ana"}})["conversation"];
  auto threaded = submit(Json{{"request_id", "q-1"}, {"task", in_thread}});
  ASSERT_TRUE(threaded) << threaded.error().message();
  EXPECT_NE((*threaded)["task"], sent["task"]);
  auto task = r.t.orchestrator(r.project())->team().task(sent["task"].get<std::string>());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->objective, "Write");
}

TEST(ResourceTeam, AnAgentIsSteeredAndMessagedWithinItsBounds) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const auto team = [&] { return r.t.orchestrator(r.project()); };
  EXPECT_EQ(r.ok("suspend_agent", Json{{"agent", "ana"}}), Json::object());
  EXPECT_EQ(team()->team().agent("ana")->state, record::AgentState::Suspended);
  EXPECT_EQ(r.ok("resume_agent", Json{{"agent", "ana"}}), Json::object());
  EXPECT_NE(team()->team().agent("ana")->state, record::AgentState::Suspended);

  const auto message = [&](Json input) {
    input["agent"] = "ana";
    if (!input.contains("text")) input["text"] = "hello";
    return r.op("message_agent", std::move(input));
  };
  const auto refused = [&](Json input) {
    auto done = message(std::move(input));
    return done ? "(answered " + done->dump() + ")" : done.error().message();
  };
  auto plain = message(Json::object());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(keys_of(*plain), (std::vector<std::string>{"delivered"}));
  EXPECT_EQ((*plain)["delivered"], false);  // no task runs: kept for the next
  EXPECT_TRUE(message(Json{{"context", std::string(8192, 'c')}}));
  EXPECT_EQ(refused(Json{{"context", std::string(8193, 'c')}}),
            "message context exceeds its size limit");
  EXPECT_EQ(refused(Json{{"context", 5}}), "message context must be text");
  EXPECT_EQ(refused(Json{{"context", nullptr}}), "message context must be text");
  EXPECT_EQ(refused(Json{{"thread", ""}}), "a conversation is named by its id");
  EXPECT_EQ(refused(Json{{"thread", std::string(129, 't')}}), "a conversation is named by its id");
  EXPECT_TRUE(message(Json{{"thread", nullptr}}));
  EXPECT_EQ(refused(Json{{"text", " "}}), "a message needs text");

  EXPECT_EQ(r.ok("terminate_agent", Json{{"agent", "ana"}}), Json::object());
  EXPECT_EQ(team()->team().agent("ana")->state, record::AgentState::Terminated);
}

TEST(ResourceTeam, AnAgentsConversationsAreListedAndOpenedAndItsFolderRead) {
  TeamRouter r;
  r.t.spawn(r.project(), "ana", "Ana");
  const Json started = r.ok("agent_conversation_start", Json{{"agent", "ana"}});
  EXPECT_EQ(keys_of(started), (std::vector<std::string>{"conversation"}));
  EXPECT_TRUE(started["conversation"].is_string());
  // A conversation is listed once it has a turn: the new one is not yet.
  const Json listed = r.ok("agent_conversations", Json{{"agent", "ana"}});
  EXPECT_EQ(listed, Json::array());
  // Named by project, they are read from the store, and the same.
  EXPECT_EQ(r.ok("agent_conversations", Json{{"agent", "ana"}, {"project", r.project()}}), listed);
  EXPECT_NE(r.error("agent_conversations", Json{{"agent", "nobody"}}).find("nobody"),
            std::string::npos);
  EXPECT_EQ(r.error("agent_conversations", Json{{"agent", "ana"}, {"project", "nope"}}),
            "there is no project `nope` here");

  const std::string folder =
      vok_runtime::workspace::workspace_dir(r.t.store(), r.project())->string();
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}}),
            (Json{{"folder", folder}, {"own_folder", false}}));
  EXPECT_EQ(r.error("agent_folder", Json{{"agent", "ana"}, {"path", "work/notes"}}),
            "give the folder's full path, starting with /");
  EXPECT_EQ(r.error("agent_folder", Json{{"agent", "ana"}, {"path", 3}}),
            "the folder is a path, or null for the project's");
  // Without "path" the operation only reads: a folder of the agent's own stays.
  vok_test::TempDir own;
  const std::string kept = std::filesystem::canonical(own.path()).string();
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}, {"path", own.path().string()}}),
            (Json{{"folder", kept}, {"own_folder", true}}));
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}}),
            (Json{{"folder", kept}, {"own_folder", true}}));
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}, {"path", nullptr}}),
            (Json{{"folder", folder}, {"own_folder", false}}));
  // A paired device reads the folder, and changes it neither to a folder nor back.
  auto phone = r.op("agent_folder", Json{{"agent", "ana"}}, nullptr, kTeamPhone);
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(*phone, (Json{{"folder", folder}, {"own_folder", false}}));
  for (const Json& path : {Json(own.path().string()), Json(nullptr), Json("work/notes")}) {
    auto change = r.op("agent_folder", Json{{"agent", "ana"}, {"path", path}}, nullptr, kTeamPhone);
    ASSERT_FALSE(change) << path;
    EXPECT_EQ(change.error().message(), "a paired device may not run this resource operation");
  }
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}}),
            (Json{{"folder", folder}, {"own_folder", false}}));
}

}  // namespace
}  // namespace vok_host::testing
