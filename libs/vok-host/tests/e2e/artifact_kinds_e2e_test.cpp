// What tool calls left, through the method "resource": the artifacts a page at a time, each
// with its own reference; one artifact's window by id, prefix, "art:" reference or name, with
// its reference; an invocation that is not there (null) against its picture (an error); and
// an application the computer tool never pictured.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "resource_team.hpp"
#include "vok_core/artifact.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

struct ArtifactShelf : ResourceTeam {
  std::string put(std::string_view name, const std::string& bytes) {
    return put_in(project(), name, bytes);
  }
  std::string put_in(const std::string& in, std::string_view name, const std::string& bytes) {
    const auto& store = *t.f.x().engine->store();
    auto id = VOK_MUST(store.blobs().put(bytes));
    auto artifact = vok_core::Artifact::create(id, vok_core::artifact::ArtifactKind::Fixed::Text,
                                               std::string(name), bytes.size(),
                                               vok_core::artifact::Ingested{std::string(name)});
    EXPECT_TRUE(store.projects().put_artifact(in, artifact));
    return id.str();
  }
};

TEST(ArtifactKinds, TheListingHoldsEveryArtifactEachEntryWithItsReference) {
  ArtifactShelf r;
  EXPECT_EQ(r.ok("artifacts", nullptr, r.ref("artifact")), Json::array());
  std::set<std::string> made;
  for (int i = 0; i < 201; ++i)
    made.insert(r.put("note" + std::to_string(i) + ".txt", "note " + std::to_string(i)));

  const Json all = r.ok("artifacts", nullptr, r.ref("artifact"));
  ASSERT_EQ(all.size(), 201U);
  std::set<std::string> listed;
  for (const auto& e : all) listed.insert(e["id"].get<std::string>());
  EXPECT_EQ(listed, made);
  EXPECT_EQ(keys_of(all[0]),
            (std::vector<std::string>{"id", "short", "name", "kind", "size", "ref"}));
  EXPECT_EQ(all[0]["ref"]["id"], all[0]["id"]);
  EXPECT_EQ(all[0]["ref"]["kind"], "artifact");
  EXPECT_EQ(all[0]["ref"]["location"], r.location());
  // The listing takes no input: what a caller adds changes nothing.
  EXPECT_EQ(r.ok("artifacts", Json{{"limit", 2}, {"after", all[0]["id"]}}, r.ref("artifact")), all);
}

TEST(ArtifactKinds, AnArtifactIsFoundByIdPrefixReferenceOrName) {
  ArtifactShelf r;
  const std::string id = r.put("notes.txt", "hello world");
  for (const std::string& reference : {id, id.substr(0, 10), "art:" + id,
                                       "art:art:" + id.substr(0, 8), std::string("notes.txt")}) {
    const Json ref = r.ref("artifact", reference);
    auto got = r.op("artifact", Json{{"offset", 6}, {"length", 3}}, ref);
    ASSERT_TRUE(got) << reference << ": " << got.error().chain();
    EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"artifact", "offset", "length", "total",
                                                       "text", "hex", "ref"}));
    EXPECT_EQ((*got)["text"], "wor");
    EXPECT_EQ((*got)["artifact"]["id"], id);
    EXPECT_EQ((*got)["ref"], ref);
    EXPECT_EQ((*got)["artifact"]["ref"], ref);
  }
  EXPECT_EQ(r.error("artifact", nullptr, r.ref("artifact", "art:missing")), "artifact not found");
}

// A reference at an agent's conversation reads from the project its work runs in, and an
// artifact found only in the reference's own project from there.
TEST(ArtifactKinds, AnAgentsChatReadsItsWorksProjectThenTheReferencesOwn) {
  ArtifactShelf r;
  r.t.spawn(r.project(), "writer", "Writer");
  auto admitted = r.orchestrator()->admission().admit(
      vok_orchestrate::admission::WorkTarget::agent("writer"), spec::TaskSpec("Write the notes"),
      "manual", "k-1", std::nullopt);
  ASSERT_TRUE(admitted) << admitted.error().message();
  const Json conversation = VOK_MUST(r.t.store().sessions().get(admitted->conversation)).value();
  ASSERT_TRUE(conversation["execution_scope"].is_string()) << conversation.dump();
  const std::string scope = conversation["execution_scope"];
  ASSERT_NE(scope, r.project());

  r.put("notes.txt", "in the project");
  r.put("plan.txt", "the project's plan");
  r.put_in(scope, "plan.txt", "the work's plan");
  Json at = r.ref("artifact", "notes.txt");
  at["location"]["session"] = admitted->conversation;
  const Json own = r.ok("artifact", nullptr, at);
  EXPECT_EQ(own["text"], "in the project") << own.dump();
  EXPECT_EQ(own["ref"], at);
  at["id"] = "plan.txt";
  EXPECT_EQ(r.ok("artifact", nullptr, at)["text"], "the work's plan");
  at["id"] = "none.txt";
  EXPECT_EQ(r.error("artifact", nullptr, at), "artifact not found");
}

// An artifact the project does not hold is found under the scope of its first agent that
// holds it (in the order the orchestrator lists them), from the project's own chat; a
// sub-project does not look at agents.
TEST(ArtifactKinds, AnArtifactOfAnAgentIsFoundFromItsProjectsChat) {
  ArtifactShelf r;
  r.t.spawn(r.project(), "author", "Author");
  r.t.spawn(r.project(), "writer", "Writer");
  const auto author = r.orchestrator()->team().agent("author");
  const auto writer = r.orchestrator()->team().agent("writer");
  ASSERT_TRUE(author && writer);
  ASSERT_FALSE(author->scope.empty());
  ASSERT_NE(author->scope, r.project());
  r.put_in(writer->scope, "draft.txt", "the writer's draft");
  r.put_in(author->scope, "draft.txt", "the author's draft");
  r.put_in(writer->scope, "outline.txt", "the writer's outline");
  r.put("notes.txt", "in the project");

  EXPECT_EQ(r.ok("artifact", nullptr, r.ref("artifact", "notes.txt"))["text"], "in the project");
  const Json draft = r.ok("artifact", nullptr, r.ref("artifact", "draft.txt"));
  EXPECT_EQ(draft["text"], "the author's draft") << draft.dump();
  EXPECT_EQ(draft["artifact"]["name"], "draft.txt");
  EXPECT_EQ(r.ok("artifact", nullptr, r.ref("artifact", "outline.txt"))["text"],
            "the writer's outline");
  EXPECT_EQ(r.error("artifact", nullptr, r.ref("artifact", "none.txt")), "artifact not found");

  // A sub-project answers only what it holds itself.
  const auto inner =
      vok_core::Project::create("inner", "").with_parent(r.t.f.x().picture().project()->id);
  ASSERT_TRUE(r.t.store().projects().put(inner));
  bool asked = false;
  auto view = r.t.f.views().artifact_in(inner.id.str(), "draft.txt", ArtifactSlice{},
                                        [&](std::string_view) {
                                          asked = true;
                                          return std::vector<std::string>{author->scope};
                                        });
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "artifact not found");
  EXPECT_FALSE(asked);
}

TEST(ArtifactKinds, AMissingInvocationIsNullButItsPictureIsAnError) {
  ArtifactShelf r;
  EXPECT_EQ(r.ok("invocation", nullptr, r.ref("invocation", "inv:nothing")), Json());
  EXPECT_EQ(r.error("picture", nullptr, r.ref("picture", "inv:inv:nothing")),
            "there is no invocation `nothing` in this project");
  EXPECT_EQ(r.error("computer_picture", Json{{"app", "Notes"}}, r.ref("picture")),
            "no picture of Notes yet");
  EXPECT_EQ(r.error("computer_picture", nullptr, r.ref("picture")), "no picture of  yet");
  auto phone = r.op("computer_picture", nullptr, r.ref("picture"), kTeamPhone);
  ASSERT_FALSE(phone);
  EXPECT_EQ(phone.error().message(), "a paired device may not run this resource operation");
}

// A stored call answers its invocation record, and the picture it returned, while the engine
// still holds it, its media type and its bytes in Base64.
TEST(ArtifactKinds, AStoredCallAnswersItsRecordAndItsPicture) {
  ArtifactShelf r;
  auto call = vok_core::Invocation::create("screen.look", vok_core::RiskTier::Read,
                                           Json{{"window", "notes"}});
  call.mark_ok(Json{{"seen", true}});
  ASSERT_TRUE(r.t.store().invocations().put(r.project(), call));
  const std::string id = call.id.str();
  const auto& pictures = r.t.f.x().engine->pictures();
  pictures->file(id, {vok_tools::Picture{.media_type = "image/png",
                                         .data = std::make_shared<const std::string>("\x89PNG")}});
  EXPECT_EQ(pictures->take(id).size(), 1U);

  const Json record = r.ok("invocation", nullptr, r.ref("invocation", "inv:" + id));
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "action", "risk", "input", "command",
                                                       "status", "output", "produced", "consumed",
                                                       "error", "created_at", "finished_at"}));
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(record["output"], (Json{{"seen", true}}));
  EXPECT_EQ(r.ok("picture", nullptr, r.ref("picture", "inv:" + id)).dump(),
            R"({"media_type":"image/png","data":"iVBORw=="})");
}

}  // namespace
}  // namespace vok_host::testing
