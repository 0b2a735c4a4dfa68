// The graph snapshot's JSON form (members present, null or left out), its look-ups, and the
// message edges read from message records.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/graph/graph.hpp"

namespace vok_orchestrate::graph {
namespace {

using testing::compact;
using testing::from_json;
using testing::value_error;
namespace json = vok_core::json;

// Takes the keys in the order items() gives them, so the tests can check the order in which
// members are written and not only which ones are there.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, value] : v.items()) keys.push_back(k);
  return keys;
}

// `id` is copied into t.id before it is moved into t.task, so the two lines may not change places.
// node("t2", "t1") gives id "task:t2", task "t2" and parent "t1": the parent is a bare task name,
// without the prefix.
TaskNode node(std::string id, std::optional<std::string> parent) {
  TaskNode t;
  t.id = "task:" + id;
  t.task = std::move(id);
  t.parent = std::move(parent);
  return t;
}

TEST(GraphJson, AgentNodeMembers) {
  AgentNode a;
  a.id = "agent:w";
  a.name = "w";
  const json::Value v = *json::to_value(a);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                            "id", "name", "role", "parent", "state", "current_task", "running",
                            "model", "account", "session", "context", "usage", "tasks_done",
                            "tasks_failed", "delegates_to", "tools", "profile", "inbox"}));
  // Unset members take two forms: session and context are written as null, while title and step
  // are left out, so they are missing from the list above.
  EXPECT_TRUE(v["session"].is_null() && v["context"].is_null());
  a.title = "T";
  a.step = record::Step{"t", "files.read", json::Value::object(), 1};
  a.context = ContextUse{10, 100};
  const json::Value full = *json::to_value(a);
  // The 18 keys above plus title and step make 20. Setting context adds no key, since it was
  // already there as null.
  EXPECT_EQ(full.size(), 20u);
  EXPECT_EQ(keys_of(full)[2], "title");
  EXPECT_EQ(keys_of(full).back(), "step");
  EXPECT_EQ(json::dump(full["context"]), R"({"tokens":10,"budget":100})");
}

TEST(GraphJson, TaskNodeMembers) {
  TaskNode t = node("t1", std::nullopt);
  const json::Value v = *json::to_value(t);
  // 30 keys are written for any task; images, continues, schedule and question come on top only
  // when set, which gives the 34 below.
  EXPECT_EQ(v.size(), 30u);
  EXPECT_FALSE(v.contains("images") || v.contains("continues") || v.contains("schedule") ||
               v.contains("question"));
  EXPECT_TRUE(v["parent"].is_null() && v["started_ms"].is_null());
  t.images = {"a.png", "b.png"};
  t.question = record::Question{"q-1", {}, 2, std::nullopt};
  t.schedule = "s";
  t.continues = "t0";
  const json::Value full = *json::to_value(t);
  EXPECT_EQ(full.size(), 34u);
  EXPECT_EQ(json::dump(full["images"]), R"(["a.png","b.png"])");
  // The optional members have fixed places: images is the sixth key, and question closes the
  // object.
  EXPECT_EQ(keys_of(full)[5], "images");
  EXPECT_EQ(keys_of(full).back(), "question");
}

TEST(GraphJson, EdgesAndTheWholeGraph) {
  EXPECT_EQ(compact(Edge{EdgeKind::Owns, "agent:w", "task:t1", std::nullopt}),
            R"({"kind":"owns","from":"agent:w","to":"task:t1"})");
  EXPECT_EQ(compact(Edge{EdgeKind::MayDelegate, "agent:a", "agent:b", std::nullopt}),
            R"({"kind":"may_delegate","from":"agent:a","to":"agent:b"})");
  // The label is written only when the edge has one; the two edges above leave the key out instead
  // of writing null.
  EXPECT_EQ(compact(Edge{EdgeKind::Produced, "task:t", "art:x", "report.md"}),
            R"({"kind":"produced","from":"task:t","to":"art:x","label":"report.md"})");
  Graph g;
  g.project = "p";
  g.usage.measured = false;
  EXPECT_EQ(compact(g),
            R"({"project":"p","seq":0,"at_ms":0,"agents":[],"tasks":[],"edges":[],)"
            R"("accounts":[],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
            R"("cached_tokens":0,"model_calls":0,"tool_calls":0,"steps":0,"measured":false},)"
            R"("schedules":[]})");
}

TEST(GraphLookups, TaskChildrenAndRoots) {
  Graph g;
  // Two roots (t1 with two children, t5 with none) and t4, whose parent is not among the tasks.
  g.tasks = {node("t1", std::nullopt), node("t2", "t1"), node("t3", "t1"), node("t4", "gone"),
             node("t5", std::nullopt)};
  ASSERT_NE(g.task("t2"), nullptr);
  EXPECT_EQ(g.task("t2")->task, "t2");
  // The look-up takes the bare task name; the node's own id with its "task:" prefix finds nothing.
  EXPECT_EQ(g.task("task:t2"), nullptr);
  const auto children = g.children_of("t1");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[1].get().task, "t3");
  EXPECT_TRUE(g.children_of("t5").empty());
  const auto roots = g.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].get().task, "t5");
  // t4's parent is not in the graph: neither a root nor anyone's child.
  for (const auto& r : roots) EXPECT_NE(r.get().task, "t4");
  Graph all_children;
  // Each task is the other's parent, so both have one and neither counts as a root.
  all_children.tasks = {node("a", "b"), node("b", "a")};
  EXPECT_TRUE(all_children.roots().empty());
}

TEST(GraphMessages, ReadFromMessageRecords) {
  const MessageEdge m =
      *from_json<MessageEdge>(R"({"from":"a","to":"b","text":"hello","at_ms":3})");
  EXPECT_EQ(m.from, "a");
  EXPECT_FALSE(m.task);
  // The positional form is from, to, task, at_ms. It has no place for the text, which the object
  // form above may carry without harm.
  EXPECT_EQ(from_json<MessageEdge>(R"(["a","b","t1",3])")->task, "t1");
  EXPECT_EQ(value_error<MessageEdge>(R"({"from":"a","to":"b"})"), "missing field `at_ms`");
  // An object may leave the task out, but an array may not: null has to hold its place, and three
  // elements are refused as too short.
  EXPECT_EQ(value_error<MessageEdge>(R"(["a","b",null])"),
            "invalid length 3, expected struct MessageEdge with 4 elements");
  EXPECT_EQ(value_error<MessageEdge>(R"(["a","b",null,1,2])"),
            "invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace vok_orchestrate::graph
