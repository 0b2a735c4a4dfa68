// An agent's proposal kept by the person through the real program: `vok-desktop --serve` on a
// store whose first project holds a point design, the scripted model as the agent. The agent
// proposes an edit in its turn; the result line of its call carries the card the chat draws the
// review from (the call's output and work), in the feed and in the transcript; the person reads
// the proposal it names with its preview through the host call, keeps it with the reviewed
// digest, and the design changes once: a repeated keep answers the same receipt, and undo and
// redo go through the host calls too.
#include <gtest/gtest.h>

#include <string>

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

TEST(ServedDesignReview, AnAgentsProposalKeptOnceThroughTheHostCalls) {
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
      {"operations", json::array({{{"kind", "set_text"}, {"id", "t1"}, {"text", "Studio"}}})},
      {"summary", "Name the product"}};
  const json script = json::array({
      {{"content", "Proposing."},
       {"tool_calls", json::array({{{"name", "design.propose"}, {"arguments", draft}}})}},
      {{"content", "Keep it if you like it."}},
      {{"content", "Keep it if you like it."}},
  });
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + dir.write("review.json", script.dump()).string(),
                   "VOK_MOCK_DELAY_MS=0"});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  const json location = rpc(at->base, at->token, "summary")["result"]["location"];
  const auto design = [&](const std::string& name, const json& params) {
    return rpc(
        at->base, at->token, "resource",
        {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
         {"operation", {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}});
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

}  // namespace
