// The design tool through the real program: `vok-desktop --serve` on a store whose first
// project holds a point design, the scripted model as the agent. Driven over "/rpc" and watched
// on "/events", the agent lists the project's designs, reads the design in pages of one node,
// and proposes an edit, which the person is asked about first; after the turn the proposal
// waits for the person, the design is unchanged and the turn is finished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "serve_process.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = vok_design::model;
namespace op = vok_design::model::operations;
using design_point_publication::GuardedProject;
using design_point_publication::Opened;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::kGraceLine;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

// One screen "s1" on page "pa" holding the texts "t1" and "t2", added to the empty "d1".
model::Command content() {
  model::Command c{"c1", "d1", 0, {}};
  auto screen = design_test::plain_node(model::NodeKind{model::NodeKind::Screen{}});
  c.operations.push_back(model::Operation{op::InsertNode{"s1", screen, std::nullopt, 0}});
  c.operations.push_back(model::Operation{op::SetPage{"pa", model::Page{"Start", {"s1"}}}});
  for (const auto& [id, text] :
       std::vector<std::pair<std::string, std::string>>{{"t1", "Hello"}, {"t2", "World"}}) {
    auto node = design_test::plain_node(design_test::text_kind(text));
    node.parent_id = "s1";
    c.operations.push_back(model::Operation{op::InsertNode{id, node, "s1", id == "t1" ? 0u : 1u}});
  }
  return c;
}

std::size_t count_of(const std::vector<json>& events, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.value("kind", "") == kind ? 1 : 0;
  return n;
}

TEST(ServedDesignTool, AnAgentListsReadsInPagesAndProposes) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::string p = design_point_publication::make_point_project(store);
  {
    Opened o(store, p);
    // The program's first project is the one named "Personal".
    auto project = **o.store->projects().get(p);
    project.name = "Personal";
    ASSERT_TRUE(o.store->projects().put(project));
    EXPECT_EQ(design_point_publication::publish(o.source, p, content()).revision, 1u);
  }

  const json draft = {
      {"document_id", "d1"},
      {"base_revision", 1},
      {"operations",
       json::array({{{"kind", "set_text"}, {"id", "t2"}, {"text", "Design Studio"}}})},
      {"summary", "Name the product"}};
  const json script = json::array({
      {{"content", "Looking at the designs."},
       {"tool_calls", json::array({{{"name", "design.list"}, {"arguments", json::object()}}})}},
      {{"content", "Reading it."},
       {"tool_calls", json::array({{{"name", "design.read"},
                                    {"arguments", {{"document_id", "d1"}, {"limit", 1}}}}})}},
      {{"content", "And on."},
       {"tool_calls",
        json::array({{{"name", "design.read"},
                      {"arguments", {{"document_id", "d1"}, {"after", "s1"}, {"limit", 1}}}}})}},
      {{"content", "Proposing."},
       {"tool_calls", json::array({{{"name", "design.propose"}, {"arguments", draft}}})}},
      // The agent checks the design after its change: the proposal has not changed it.
      {{"content", "Checking."},
       {"tool_calls",
        json::array(
            {{{"name", "design.read_text"},
              {"arguments", {{"document_id", "d1"}, {"node_id", "t2"}, {"revision", 1}}}}})}},
      // The answer; given twice, as the turn may ask once more after a change.
      {{"content", "I proposed a new name; keep it if you like it."}},
      {{"content", "I proposed a new name; keep it if you like it."}},
  });
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + dir.write("design.json", script.dump()).string(),
                   "VOK_MOCK_DELAY_MS=0"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Rename the product in the design"}})["ok"],
            true);
  // The reads run at once; the proposal is a change the person is asked about.
  const auto asked = events.until("approval");
  ASSERT_TRUE(asked) << "no approval was asked";
  EXPECT_EQ(count_of(*asked, "turn_finished"), 0U);
  const json& approval = asked->back();
  EXPECT_NE(approval.dump().find("design.propose"), std::string::npos) << approval.dump();
  ASSERT_EQ(rpc(at->base, at->token, "approve",
                {{"id", approval["id"]}, {"decision", "allow_once"}})["ok"],
            true);
  const auto rest = events.until("turn_finished");
  ASSERT_TRUE(rest) << "the turn did not finish";
  const json& finished = rest->back();
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], "I proposed a new name; keep it if you like it.");
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);

  // What the calls answered, from their records.
  Opened o(store, p);
  auto calls = *o.store->invocations().list(p);
  // The five calls of the tool, told apart by their action and input.
  std::vector<vok_core::Invocation> design_calls(5);
  std::size_t seen = 0;
  for (const auto& c : calls) {
    const json input = json::parse(vok_core::json::dump(*c.input));
    std::size_t slot = 5;
    if (c.action == "design.list") slot = 0;
    if (c.action == "design.read") slot = input.contains("after") ? 2 : 1;
    if (c.action == "design.propose") slot = 3;
    if (c.action == "design.read_text") slot = 4;
    if (slot == 5) continue;
    design_calls[slot] = c;
    ++seen;
  }
  ASSERT_EQ(seen, 5u);
  const auto output = [&](std::size_t i) {
    EXPECT_EQ(design_calls[i].status, vok_core::InvocationStatus::Ok)
        << design_calls[i].action << " " << design_calls[i].error.value_or("");
    return json::parse(vok_core::json::dump(*design_calls[i].output));
  };
  EXPECT_EQ(output(0),
            json::parse(R"({"designs":[{"document_id":"d1","name":"Home","revision":1}]})"));
  const json first = output(1);
  ASSERT_EQ(first["nodes"].size(), 1u) << first.dump();
  EXPECT_EQ(first["nodes"][0]["id"], "s1");
  EXPECT_EQ(first["nodes"][0]["child_ids"], json::array({"t1", "t2"}));
  EXPECT_EQ(first["page_ids"], json::array({"pa"}));
  const json second = output(2);
  ASSERT_EQ(second["nodes"].size(), 1u) << second.dump();
  EXPECT_EQ(second["nodes"][0]["id"], "t1");
  EXPECT_EQ(second["nodes"][0]["text"], "Hello");
  const json proposed = output(3);
  EXPECT_EQ(proposed["committed"], false);
  EXPECT_EQ(proposed["proposal_id"], "p-" + vok_core::hash::sha256_hex(design_calls[3].id.str()));
  EXPECT_EQ(output(4)["text"], "World");

  // The proposal waits for the person; the design is as it was; the turn is finished.
  auto proposal = vok_design::project::read_v2_proposal_state_once(
      o.source, p, proposed["proposal_id"].get<std::string>());
  ASSERT_TRUE(proposal) << proposal.error().message();
  EXPECT_EQ(vok_core::json::dump(*vok_core::json::to_value(proposal->state)),
            R"({"kind":"pending"})");
  EXPECT_EQ(proposal->draft.summary, "Name the product");
  EXPECT_EQ(proposal->patch_digest, proposed["patch_digest"]);
  auto snapshot = vok_design::project::read_v2_snapshot(o.source, p, "d1", true);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->document.revision, 1u);
  EXPECT_EQ(std::get<model::NodeKind::Text>(snapshot->document.nodes.at("t2").kind.value).text,
            "World");
  const auto* agent = std::get_if<model::actors::Agent>(&proposal->origin.value);
  ASSERT_NE(agent, nullptr);
  auto turn = o.source.turns().read_v2(p, agent->turn_id);
  ASSERT_TRUE(turn && *turn);
  EXPECT_NE((**turn).find("finished"), std::string::npos) << **turn;
}

// A program stopped by a signal after its agent's proposal, while the answer still streams.
// Killed, the turn never finishes: its lease goes with the process, and the design core,
// finding the turn's owner gone when the proposal is reviewed, does not leave it to be kept.
// Asked to stop, which is not the person's cancel, the program lets the turn reach its end
// within its grace: the turn finishes (it is not stopped, which would revoke the proposal) and
// the proposal waits for the person. Either way the design is as it was.
TEST(ServedDesignTool, AProgramStoppedDuringTheTurn) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    vok_test::TempDir dir;
    const fs::path store = dir / "store";
    const std::string p = design_point_publication::make_point_project(store);
    {
      Opened o(store, p);
      auto project = **o.store->projects().get(p);
      project.name = "Personal";
      ASSERT_TRUE(o.store->projects().put(project));
      EXPECT_EQ(design_point_publication::publish(o.source, p, content()).revision, 1u);
    }
    const json draft = {
        {"document_id", "d1"},
        {"base_revision", 1},
        {"operations", json::array({{{"kind", "set_text"}, {"id", "t1"}, {"text", "Goodbye"}}})},
        {"summary", "Say goodbye"}};
    std::string slow_answer;
    for (int i = 0; i < 40; ++i) slow_answer += "word ";
    const json script = json::array({
        {{"content", "Proposing."},
         {"tool_calls", json::array({{{"name", "design.propose"}, {"arguments", draft}}})}},
        {{"content", slow_answer}},
        {{"content", slow_answer}},
    });
    Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                    {"VOK_MOCK_SCRIPT=" + dir.write("design.json", script.dump()).string(),
                     "VOK_MOCK_DELAY_MS=200"});
    const std::string line = program.out_line();
    const auto at = served(line);
    ASSERT_TRUE(at) << line << " / " << program.err_line();
    EventStream events(at->port, at->token);
    ASSERT_TRUE(events.ready()) << events.status_line();
    ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Change the greeting"}})["ok"], true);
    const auto asked = events.until("approval");
    ASSERT_TRUE(asked) << "no approval was asked";
    ASSERT_EQ(rpc(at->base, at->token, "approve",
                  {{"id", asked->back()["id"]}, {"decision", "allow_once"}})["ok"],
              true);
    // The proposal's result, then the first words of the answer: the turn is still going.
    bool proposed = false;
    while (auto event = events.next()) {
      const json activity = event->value("activity", json());
      if (activity.is_object() && activity.value("kind", "") == "result" &&
          activity.value("action", "") == "design.propose")
        proposed = true;
      if (proposed && event->value("kind", "") == "text") break;
      ASSERT_NE(event->value("kind", ""), "turn_finished") << event->dump();
    }
    ASSERT_TRUE(proposed);
    program.signal(sig);
    program.wait();

    Opened o(store, p);
    std::string proposal_id;
    const auto calls = *o.store->invocations().list(p);
    for (const auto& c : calls)
      if (c.action == "design.propose") proposal_id = "p-" + vok_core::hash::sha256_hex(c.id.str());
    ASSERT_FALSE(proposal_id.empty());
    auto stored = vok_design::project::read_v2_proposal_state_once(o.source, p, proposal_id);
    ASSERT_TRUE(stored) << stored.error().message();
    const auto* agent = std::get_if<model::actors::Agent>(&stored->origin.value);
    ASSERT_NE(agent, nullptr);
    // The turn's lease went with the process.
    EXPECT_TRUE(o.source.turns().lease(agent->turn_id));
    auto turn = o.source.turns().read_v2(p, agent->turn_id);
    ASSERT_TRUE(turn && *turn);
    const bool finished = (**turn).find("finished") != std::string::npos;
    EXPECT_EQ(finished, sig == SIGTERM) << **turn;
    EXPECT_EQ((**turn).find("stopped"), std::string::npos) << **turn;
    // Read as the review reads it (a turn whose owner is gone is interrupted on the way).
    auto reviewed = vok_design::project::read_v2_proposal_state(o.source, p, proposal_id);
    ASSERT_TRUE(reviewed) << reviewed.error().message();
    EXPECT_EQ(vok_core::json::dump(*vok_core::json::to_value(reviewed->state)),
              sig == SIGKILL ? R"({"kind":"cancelled"})" : R"({"kind":"pending"})");
    if (sig == SIGKILL) {
      auto kept = vok_design::project::prepare_v2_keep_bound(o.source, p, proposal_id,
                                                             stored->patch_digest);
      EXPECT_FALSE(kept.outcome);
    }
    auto snapshot = vok_design::project::read_v2_snapshot(o.source, p, "d1", true);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->document.revision, 1u);
  }
}

}  // namespace
