// Sibling conversations under an id the caller chose: a new one is stored under that id, the
// same id finds the same chat again, and an id that cannot be used fails without storing or
// overwriting a conversation; the model variant's chat runs on the requested model.
#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

using vok_runtime::router::ModelRouter;

std::shared_ptr<vok_runtime::approval::Approver> approver() {
  return vok_turn::approval::ChannelApprover::channel().first;
}

std::shared_ptr<vok_sdk::testing::Recorded> model_named(std::string name) {
  return std::make_shared<vok_sdk::testing::Recorded>("[]", std::move(name));
}

ModelRouter named_router(std::string name) {
  return ModelRouter(model_named(std::move(name)));
}

struct SiblingsFixture {
  SiblingsFixture() {
    App app("VOK");
    app.vok = VOK_MUST(vok_sdk::Vok::builder()
                           .store_root(root.path())
                           .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                           .build());
    window.emplace(
        VOK_MUST(App::open(std::move(app), Start{.project = "alpha"}, approver())).interaction);
    alpha = window->project().id.str();
    beta = VOK_MUST(window->vok().create_project("beta", "")).id.str();
    siblings.emplace(window->siblings());
  }

  const vok_store::Store& store() const { return *window->vok().engine()->store(); }
  std::size_t stored_chats() const {
    return VOK_MUST(store().sessions().list(std::nullopt)).size();
  }
  vok_model::SharedProvider current_model() const {
    return window->vok().parts().current->get().strong();
  }

  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::optional<Interaction> window;
  std::optional<Siblings> siblings;
  std::string alpha;
  std::string beta;
};

TEST(SiblingsOpenNew, StartsAChatUnderTheCallersIdAndFindsItAgain) {
  SiblingsFixture f;
  const std::size_t before = f.stored_chats();
  auto first = VOK_MUST(f.siblings->open_new("phone-chat-1", f.alpha, approver()));
  EXPECT_EQ(first.session().record.id.str(), "phone-chat-1");
  EXPECT_EQ(first.session().record.project.str(), f.alpha);
  EXPECT_EQ(first.project().id.str(), f.alpha);
  EXPECT_EQ(first.session().record.model, std::nullopt);
  EXPECT_EQ(first.vok().parts().router.strong(), f.current_model());
  EXPECT_TRUE(first.views().model_ready());
  ASSERT_TRUE(first.conversation().rename_session(std::nullopt, "From the phone"));
  EXPECT_EQ(f.stored_chats(), before + 1);

  // The same creation again: the stored chat, not a second one.
  auto again = VOK_MUST(f.siblings->open_new("phone-chat-1", f.alpha, approver()));
  EXPECT_EQ(again.session().record.id.str(), "phone-chat-1");
  EXPECT_EQ(again.session().record.title, "From the phone");
  EXPECT_EQ(f.stored_chats(), before + 1);
}

TEST(SiblingsOpenNew, AnIdIsNeverTakenForAPrefixOfALongerOne) {
  SiblingsFixture f;
  VOK_MUST(f.siblings->open_new("phone-10", f.alpha, approver()));
  auto shorter = VOK_MUST(f.siblings->open_new("phone-1", f.alpha, approver()));
  EXPECT_EQ(shorter.session().record.id.str(), "phone-1");
  ASSERT_TRUE(shorter.conversation().rename_session(std::nullopt, "short"));
  // Both ids stay apart, and `open` by the exact id opens that chat though it is also a
  // prefix of the other.
  EXPECT_EQ(VOK_MUST(f.siblings->open_new("phone-1", f.alpha, approver())).session().record.title,
            "short");
  EXPECT_EQ(VOK_MUST(f.siblings->open("phone-1", f.alpha, approver())).session().record.title,
            "short");
  EXPECT_EQ(VOK_MUST(f.siblings->open("phone-10", f.alpha, approver())).session().record.id.str(),
            "phone-10");
}

TEST(SiblingsOpenNew, AnIdThatCannotBeUsedStoresAndOverwritesNothing) {
  SiblingsFixture f;
  auto theirs = VOK_MUST(f.siblings->open_new("beta-chat", f.beta, approver()));
  const std::size_t before = f.stored_chats();
  const std::string invalid_name =
      "a conversation name must be 1 to 256 bytes of text without control characters";
  struct Case {
    std::string id;
    std::string project;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"beta-chat", f.alpha, "the chat `beta-chat` belongs to another project"},
      {"", f.alpha, invalid_name},
      {"line\nbreak", f.alpha, invalid_name},
      {std::string(257, 'x'), f.alpha, invalid_name},
      {"new-chat", "no-such-project", "the session's project is gone"},
  };
  for (const auto& c : cases) {
    auto opened = f.siblings->open_new(c.id, c.project, approver());
    ASSERT_FALSE(opened) << c.id;
    // The session's own check speaks through the layers beneath ("io: ...").
    EXPECT_TRUE(opened.error().message().ends_with(c.error)) << opened.error().message();
    // The chosen model is the application's current one even though no chat opened on it.
    const ModelRouter chosen = named_router("other");
    auto with_model = f.siblings->open_new_model(c.id, c.project, "mock:other", chosen, approver());
    ASSERT_FALSE(with_model) << c.id;
    EXPECT_TRUE(with_model.error().message().ends_with(c.error)) << with_model.error().message();
    EXPECT_EQ(f.current_model(), chosen.strong()) << c.id;
  }
  EXPECT_EQ(f.stored_chats(), before);
  const auto kept = VOK_MUST(f.store().sessions().get("beta-chat"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["project"], f.beta);
}

TEST(SiblingsOpenNew, AStoreThatRefusesTheRecordIsAnError) {
  SiblingsFixture f;
  const std::size_t before = f.stored_chats();
  ASSERT_EQ(vok_test::run_sql(f.root.path() / "meta.db",
                              "CREATE TRIGGER refuse_chats BEFORE INSERT ON sessions "
                              "BEGIN SELECT RAISE(ABORT, 'no new chats'); END"),
            "");
  auto opened = f.siblings->open_new("refused", f.alpha, approver());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().chain().find("no new chats"), std::string::npos)
      << opened.error().chain();
  EXPECT_EQ(f.stored_chats(), before);
}

TEST(SiblingsOpenNewModel, TheChatRunsOnTheRequestedModelAndRecordsIt) {
  SiblingsFixture f;
  const auto window_model = f.current_model();
  const auto other = model_named("other");
  auto chat = VOK_MUST(f.siblings->open_new_model("phone-model", f.alpha, "mock:other",
                                                  ModelRouter(other), approver()));
  EXPECT_EQ(chat.session().record.id.str(), "phone-model");
  EXPECT_EQ(chat.session().record.model, "mock:other");
  EXPECT_EQ(chat.vok().parts().router.strong(), other);
  EXPECT_EQ(f.current_model(), other);  // it becomes the application's current model
  EXPECT_NE(window_model, other);
  const std::size_t stored = f.stored_chats();

  // The same id and model again finds the chat on the requested model; another model, or
  // none where one was requested, is refused and changes no chat, though the model chosen
  // is the application's current one.
  const auto requested_again = model_named("other");
  auto again = VOK_MUST(f.siblings->open_new_model("phone-model", f.alpha, "mock:other",
                                                   ModelRouter(requested_again), approver()));
  EXPECT_EQ(again.session().record.id.str(), "phone-model");
  EXPECT_EQ(again.vok().parts().router.strong(), requested_again);
  EXPECT_EQ(f.current_model(), requested_again);
  auto third = f.siblings->open_new_model("phone-model", f.alpha, "mock:third",
                                          named_router("third"), approver());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "the chat `phone-model` uses another model");
  VOK_MUST(f.siblings->open_new("plain", f.alpha, approver()));
  const auto chosen_last = model_named("third");
  auto on_plain = f.siblings->open_new_model("plain", f.alpha, "mock:third",
                                             ModelRouter(chosen_last), approver());
  ASSERT_FALSE(on_plain);
  EXPECT_EQ(on_plain.error().message(), "the chat `plain` uses another model");
  EXPECT_EQ(f.current_model(), chosen_last);
  EXPECT_EQ(f.stored_chats(), stored + 1);
  EXPECT_EQ(VOK_MUST(f.store().sessions().get("phone-model"))->at("model"), "mock:other");
  EXPECT_FALSE(VOK_MUST(f.store().sessions().get("plain"))->contains("model") &&
               !VOK_MUST(f.store().sessions().get("plain"))->at("model").is_null());
}

}  // namespace
}  // namespace vok_interact::interaction

namespace vok_interact::interaction {
namespace {

// A sibling reads the linked runtimes its window's first conversation follows, so /waiting
// and /sessions in any chat of the window know which computers answer.
TEST(SiblingsOpen, ASiblingFollowsTheWindowsLinkedRuntimes) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  App app("VOK");
  app.vok = VOK_MUST(vok_sdk::Vok::builder()
                         .store_root(root.path())
                         .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                         .build());
  Interaction first = VOK_MUST(App::open(std::move(app), Start{}, approver())).interaction;
  auto links = std::make_shared<const links::Links>();
  first.window().links = links;
  Interaction sibling =
      VOK_MUST(first.siblings().open(std::nullopt, first.project().id.str(), approver()));
  EXPECT_EQ(sibling.window().links, links);
  // A set given to the opener later (the host follows its own) reaches the siblings it opens.
  Siblings opener = first.siblings();
  auto later = std::make_shared<const links::Links>();
  opener.links = later;
  EXPECT_EQ(
      VOK_MUST(opener.open(std::nullopt, first.project().id.str(), approver())).window().links,
      later);
}

}  // namespace
}  // namespace vok_interact::interaction

namespace vok_interact::interaction {
namespace {

// The time zone a window and its siblings share: a zone the schedule rules know is kept as it
// was given, any other (or none) leaves no zone, and a sibling reads what its opener set.
TEST(SiblingsZone, AKnownZoneIsSharedAsGivenAndAnUnknownOneClearsIt) {
  SiblingsFixture f;
  EXPECT_FALSE(f.window->views().zone());
  f.siblings->set_zone(" Europe/Paris ");
  EXPECT_EQ(f.window->views().zone(), " Europe/Paris ");
  auto sibling = VOK_MUST(f.siblings->open(std::nullopt, f.beta, approver()));
  EXPECT_EQ(sibling.views().zone(), " Europe/Paris ");
  f.siblings->set_zone("Europe/Atlantis");
  EXPECT_FALSE(f.window->views().zone());
  EXPECT_FALSE(sibling.views().zone());
  f.siblings->set_zone("Asia/Tokyo");
  f.siblings->set_zone(std::nullopt);
  EXPECT_FALSE(sibling.views().zone());
}

// A stored chat whose recorded model cannot be built opens beside the window on the current
// model, marked not ready; one whose model can be built answers on it; a missing id fails.
TEST(SiblingsOpen, AChatOnAModelThatCannotBeBuiltOpensOnTheCurrentOneNotReady) {
  SiblingsFixture f;
  const auto& engine = *f.window->vok().engine();
  auto stored = VOK_MUST(f.window->vok().start_session(vok_core::ProjectId(f.alpha)));
  VOK_MUST(stored.set_model(engine, "openai:gpt-nothing"));
  auto opened = VOK_MUST(f.siblings->open(stored.record.id.str(), f.alpha, approver()));
  EXPECT_FALSE(opened.views().model_ready());
  EXPECT_EQ(opened.vok().parts().router.strong(), f.current_model());
  EXPECT_EQ(opened.session().record.model, "openai:gpt-nothing");

  auto local = VOK_MUST(f.window->vok().start_session(vok_core::ProjectId(f.alpha)));
  VOK_MUST(local.set_model(engine, "ollama:llama3"));
  auto on_local = VOK_MUST(f.siblings->open(local.record.id.str(), f.alpha, approver()));
  EXPECT_TRUE(on_local.views().model_ready());
  EXPECT_EQ(on_local.vok().parts().router.strong()->model_id(), "llama3");

  const auto missing = f.siblings->open("no-such-chat", f.alpha, approver());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no session matches `no-such-chat`");
}

// The window's state as the page reads it: nine members without a work item, the tagline
// written as null when there is none.
TEST(WindowSummary, WithoutWorkOrTaglineItHasNineMembersAndANullTagline) {
  SiblingsFixture f;
  const auto written = VOK_MUST(vok_core::json::to_value(f.window->views().summary()));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "tagline", "model", "project", "session", "grants",
                                      "detail", "execution_mode", "execution_mode_revision"}));
  EXPECT_TRUE(written["tagline"].is_null());
  EXPECT_EQ(written["name"], "VOK");
  EXPECT_EQ(written["project"]["current"], true);
}

}  // namespace
}  // namespace vok_interact::interaction
