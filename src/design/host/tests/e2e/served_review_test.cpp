// An agent's proposal kept by the person through the real program: `vok-desktop --serve` on a
// store whose first project holds a point design, the scripted model as the agent. The agent
// proposes an edit in its turn; the result line of its call carries the card the chat draws the
// review from (the call's output and work), in the feed and in the transcript; the person reads
// the proposal it names with its preview through the host call, keeps it with the reviewed
// digest, and the design changes once: a repeated keep answers the same receipt, and undo and
// redo go through the host calls too. An agent working on a task proposes the same way: the
// task's lines carry the card, live in the feed, in the task's own answer and in the window of
// the orchestrator's events, and the proposal it names is kept once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "serve_process.hpp"
#include "vok_core/hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = vok_design::model;
namespace op = vok_design::model::operations;
using design_point_publication::Opened;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

// One screen "s1" on page "pa" holding the text "t1", added to the empty "d1".
model::Command content() {
  model::Command c{"c1", "d1", 0, {}};
  auto screen = design_test::plain_node(model::NodeKind{model::NodeKind::Screen{}});
  c.operations.push_back(model::Operation{op::InsertNode{"s1", screen, std::nullopt, 0}});
  c.operations.push_back(model::Operation{op::SetPage{"pa", model::Page{"Start", {"s1"}}}});
  auto text = design_test::plain_node(design_test::text_kind("World"));
  text.parent_id = "s1";
  c.operations.push_back(model::Operation{op::InsertNode{"t1", text, "s1", 0}});
  return c;
}

// The result line of the "design.propose" call among activity lines, or null.
json proposal_line(const json& lines) {
  for (const auto& line : lines)
    if (line.value("kind", "") == "result" && line.value("action", "") == "design.propose")
      return line;
  return nullptr;
}

// A store whose first project, "Personal" (the program's first), holds the point design "d1"
// at revision 1.
fs::path design_store(const vok_test::TempDir& dir) {
  const fs::path store = dir / "store";
  const std::string p = design_point_publication::make_point_project(store);
  Opened o(store, p);
  auto project = **o.store->projects().get(p);
  project.name = "Personal";
  EXPECT_TRUE(o.store->projects().put(project));
  EXPECT_EQ(design_point_publication::publish(o.source, p, content()).revision, 1u);
  return store;
}

// The agent's proposal: "t1" reads "Studio".
json draft() {
  return {{"document_id", "d1"},
          {"base_revision", 1},
          {"operations", json::array({{{"kind", "set_text"}, {"id", "t1"}, {"text", "Studio"}}})},
          {"summary", "Name the product"}};
}

// `vok-desktop --serve` on `store` with `script` as the model, its feed open: the chat's
// location and the design host calls there.
struct ServedDesigns {
  ServedDesigns(const vok_test::TempDir& dir, const fs::path& store, const json& script)
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                {"VOK_MOCK_SCRIPT=" + dir.write("model.json", script.dump()).string(),
                 "VOK_MOCK_DELAY_MS=0"}) {
    const std::string line = program.out_line();
    at = served(line);
    if (!at) {
      ADD_FAILURE() << line << " / " << program.err_line();
      return;
    }
    events.emplace(at->port, at->token);
    location = rpc(at->base, at->token, "summary")["result"]["location"];
  }
  bool up() const { return at && events && events->ready(); }
  json call(const std::string& method, const json& params = json::object()) const {
    return rpc(at->base, at->token, method, params);
  }
  json design(const std::string& name, const json& params) const {
    return call(
        "resource",
        {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
         {"operation", {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}});
  }

  Program program;
  std::optional<vok_desktop_e2e::Served> at;
  std::optional<EventStream> events;
  json location;
};

TEST(ServedDesignReview, AnAgentsProposalKeptOnceThroughTheHostCalls) {
  vok_test::TempDir dir;
  const fs::path store = design_store(dir);
  const json script = json::array({
      {{"content", "Proposing."},
       {"tool_calls", json::array({{{"name", "design.propose"}, {"arguments", draft()}}})}},
      {{"content", "Keep it if you like it."}},
      {{"content", "Keep it if you like it."}},
  });
  ServedDesigns s(dir, store, script);
  ASSERT_TRUE(s.up());
  auto& program = s.program;
  const auto& at = s.at;
  auto& events = *s.events;
  const json& location = s.location;
  const auto design = [&](const std::string& name, const json& params) {
    return s.design(name, params);
  };

  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Rename the product"}})["ok"], true);
  const auto asked = events.until("approval");
  ASSERT_TRUE(asked) << "no approval was asked";
  ASSERT_EQ(rpc(at->base, at->token, "approve",
                {{"id", asked->back()["id"]}, {"decision", "allow_once"}})["ok"],
            true);
  const auto rest = events.until("turn_finished");
  ASSERT_TRUE(rest) << "the turn did not finish";
  // The design is unchanged until the person keeps the proposal.
  EXPECT_EQ(design("reduzuv.design_list", json::object())["result"]["designs"][0]["revision"], 1);

  // The proposal of the turn's call: "p-" and the SHA-256 of the invocation the person allowed.
  const json& request = asked->back()["request"];
  ASSERT_TRUE(request.contains("invocation")) << request.dump();
  const std::string proposal_id =
      "p-" + vok_core::hash::sha256_hex(request["invocation"].get<std::string>());
  // The chat's card of the call names that proposal and the chat's own turn, as the turn ran
  // and in the transcript after.
  json live = json::array();
  for (const auto& e : *rest)
    if (e.value("kind", "") == "event" && e["activity"].is_object()) live.push_back(e["activity"]);
  const json card = proposal_line(live)["card"];
  EXPECT_EQ(card["work"], "session:" + location["session"].get<std::string>() + "/0");
  EXPECT_EQ(card["output"]["proposal_id"], proposal_id);
  EXPECT_EQ(card["output"]["document_id"], "d1");
  EXPECT_EQ(card["output"]["base_revision"], 1);
  const json transcript = rpc(at->base, at->token, "transcript")["result"];
  ASSERT_EQ(transcript.size(), 1U) << transcript.dump();
  EXPECT_EQ(proposal_line(transcript[0]["activity"])["card"], card);
  const json read = design("reduzuv.design_proposal", {{"proposal_id", proposal_id}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["result"]["proposal"]["draft"]["summary"], "Name the product");
  EXPECT_EQ(read["result"]["preview"]["proposed"]["nodes"]["t1"]["kind"]["text"], "Studio");
  const std::string digest = read["result"]["proposal"]["patch_digest"];
  EXPECT_EQ(card["output"]["patch_digest"], digest);
  const json kept =
      design("reduzuv.design_keep", {{"proposal_id", proposal_id}, {"patch_digest", digest}});
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  EXPECT_EQ(kept["result"]["document"]["revision"], 2);
  EXPECT_EQ(kept["result"]["document"]["nodes"]["t1"]["kind"]["text"], "Studio");
  const json again =
      design("reduzuv.design_keep", {{"proposal_id", proposal_id}, {"patch_digest", digest}});
  EXPECT_EQ(again["result"]["receipt"], kept["result"]["receipt"]);
  EXPECT_EQ(again["result"]["document"]["revision"], 2);
  const json undone = design("reduzuv.design_history", {{"command_id", "u1"},
                                                        {"document_id", "d1"},
                                                        {"target_id", kept["result"]["undo"]},
                                                        {"base_revision", 2},
                                                        {"direction", "undo"}});
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(undone["result"]["document"]["nodes"]["t1"]["kind"]["text"], "World");
  const json redone = design("reduzuv.design_history", {{"command_id", "r1"},
                                                        {"document_id", "d1"},
                                                        {"target_id", undone["result"]["redo"]},
                                                        {"base_revision", 3},
                                                        {"direction", "redo"}});
  ASSERT_EQ(redone["ok"], true) << redone.dump();
  EXPECT_EQ(redone["result"]["document"]["nodes"]["t1"]["kind"]["text"], "Studio");
  program.signal(SIGTERM);
  program.wait();
}

// The card of the "design.propose" result line among orchestrator events as the feed gives
// them ("orch" with its "activity"): the window's, or the copy for a chat that watches the
// project (`watched`, with its "ref"); null when none has one.
json task_card(const std::vector<json>& events, bool watched = false) {
  for (const auto& e : events) {
    const json activity = e.value("activity", json());
    if (e.value("kind", "") == "orch" && e.contains("ref") == watched && activity.is_object() &&
        activity.value("kind", "") == "result" && activity.value("action", "") == "design.propose")
      return activity.value("card", json());
  }
  return nullptr;
}

// The text of a command's reply, its blocks' texts one per line.
std::string reply_text(const json& answer) {
  std::string out;
  if (!answer.contains("result")) return answer.dump();
  for (const auto& b : answer["result"]["report"]["blocks"]) out += b.value("text", "") + "\n";
  return out;
}

TEST(ServedDesignReview, ATasksProposalCarriesItsCardInTheTasksLinesAndIsKeptOnce) {
  vok_test::TempDir dir;
  const fs::path store = design_store(dir);
  // The chat hands the work to bob without waiting; bob's task proposes; after a tool's
  // result either answers.
  const json delegate = {{"to", "bob"}, {"objective", "Rename the product"}, {"wait", false}};
  const json script = json::array({
      {{"when", {{"words", {"ask bob"}}}},
       {"tool_calls", json::array({{{"name", "agents.delegate"}, {"arguments", delegate}}})}},
      {{"when", {{"words", {"rename the product"}}}},
       {"content", "Proposing."},
       {"tool_calls", json::array({{{"name", "design.propose"}, {"arguments", draft()}}})}},
      {{"when", {{"after_tool", true}}}, {"content", "Done."}},
  });
  ServedDesigns s(dir, store, script);
  ASSERT_TRUE(s.up());
  auto& events = *s.events;
  const json& location = s.location;
  const auto project = [&](const std::string& kind, const json& input) {
    const json answer =
        s.call("resource",
               {{"ref", {{"location", location}, {"kind", "project"}, {"id", location["project"]}}},
                {"operation", {{"kind", kind}, {"input", input}}}});
    EXPECT_EQ(answer.value("ok", false), true) << kind << ": " << answer.dump();
    return answer.value("result", json());
  };
  const auto design = [&](const std::string& name, const json& params) {
    return s.design(name, params);
  };

  // The chat watches the project's orchestration (as the Agents view does) and hands the work
  // to bob: the task reports to it.
  EXPECT_EQ(reply_text(s.call("command", {{"line", "/agent new bob"}})), "bob is ready\n");
  EXPECT_TRUE(project("graph", json::object()).is_object());
  ASSERT_EQ(s.call("send", {{"text", "Ask bob to rename the product"}})["ok"], true);

  // The task's proposal asks first; allowed, the task finishes.
  std::vector<json> seen;
  json question;
  std::string task;
  while (auto e = events.next()) {
    seen.push_back(*e);
    if (e->value("kind", "") == "orch" && (*e)["event"].value("type", "") == "asked") {
      question = (*e)["event"]["question"];
      task = (*e)["event"].value("task", "");
      break;
    }
  }
  ASSERT_FALSE(question.is_null()) << "the task asked nothing";
  ASSERT_EQ(s.call("approve", {{"id", question}, {"decision", "allow_once"}})["ok"], true);
  bool finished = false;
  while (auto e = events.next()) {
    seen.push_back(*e);
    if (e->value("kind", "") == "orch" && (*e)["event"].value("type", "") == "task_finished" &&
        (*e)["event"].value("task", "") == task) {
      EXPECT_EQ((*e)["event"]["state"], "done") << e->dump();
      finished = true;
      break;
    }
  }
  ASSERT_TRUE(finished) << "the task did not finish";
  EXPECT_EQ(design("reduzuv.design_list", json::object())["result"]["designs"][0]["revision"], 1);

  // Live, the result line of the task's call carries the card: the task's work and the
  // proposal the call made; in the window's feed and in the copy for the chat that watches.
  const json card = task_card(seen);
  EXPECT_EQ(task_card(seen, true), card) << "the watching chat's copy";
  ASSERT_TRUE(card.is_object()) << "no card in the task's live lines";
  EXPECT_EQ(card["work"], "task:" + task) << card.dump();
  EXPECT_EQ(card["output"]["document_id"], "d1");
  EXPECT_EQ(card["output"]["base_revision"], 1);
  const std::string proposal_id = card["output"].value("proposal_id", "");
  ASSERT_TRUE(proposal_id.starts_with("p-")) << card.dump();

  // The task's answer (the inspector's lines) and the window of the orchestrator's events
  // carry the same card; the task it names is of this chat's project and, running in no
  // conversation of its own, reports to this chat: the chat's review accepts it there.
  const json answer = project("task", {{"task", task}});
  EXPECT_EQ(answer["task"]["id"], task);
  EXPECT_EQ(answer["task"]["project"], location["project"]);
  EXPECT_EQ(answer["task"].value("conversation", json()), nullptr) << answer["task"].dump();
  EXPECT_EQ(answer["task"]["report_to"], location["session"]) << answer["task"].dump();
  EXPECT_EQ(task_card(answer.value("feed", json::array()).get<std::vector<json>>()), card);
  const json window = project("orch_events", {{"limit", 2000}});
  EXPECT_EQ(task_card(window.get<std::vector<json>>()), card);

  // The card's ids keep the proposal once.
  const json read = design("reduzuv.design_proposal", {{"proposal_id", proposal_id}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["result"]["proposal"]["draft"]["summary"], "Name the product");
  const std::string digest = read["result"]["proposal"]["patch_digest"];
  EXPECT_EQ(card["output"]["patch_digest"], digest);
  const json kept =
      design("reduzuv.design_keep", {{"proposal_id", proposal_id}, {"patch_digest", digest}});
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  EXPECT_EQ(kept["result"]["document"]["revision"], 2);
  EXPECT_EQ(kept["result"]["document"]["nodes"]["t1"]["kind"]["text"], "Studio");
  const json again =
      design("reduzuv.design_keep", {{"proposal_id", proposal_id}, {"patch_digest", digest}});
  EXPECT_EQ(again["result"]["receipt"], kept["result"]["receipt"]);
  EXPECT_EQ(design("reduzuv.design_list", json::object())["result"]["designs"][0]["revision"], 2);
  s.program.signal(SIGTERM);
  s.program.wait();
}

}  // namespace
