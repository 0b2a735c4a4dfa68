// Chats opened beside the window's under an id the caller chose: the same id opened twice is
// the same chat, the model variant's chat answers from the requested model, an id that
// cannot be used and a store that refuses the chat are errors that leave nothing behind, and
// a sibling's approvals reach the page's feed.
#include <gtest/gtest.h>

#include "../../src/approvals.hpp"
#include "host_fixture.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

// Passes no project to the store's list, so the tests compare the count before and after a step
// rather than expect a fixed number.
std::size_t stored_chats(Host& host) {
  return VOK_MUST(context(host).engine->store()->sessions().list(std::nullopt)).size();
}

// Sets the mode while holding the chat's lock and hands over the revision just read from the
// record, so the two belong together. The lock ends with the function. A failed ASSERT here leaves
// only this helper, and the calling test runs on.
void manual(const SharedConv& conv) {
  auto ix = VOK_MUST(conv->lock(CancelToken::never()));
  ASSERT_TRUE((*ix).conversation().set_execution_mode(
      (*ix).session().record.execution_mode_revision, vok_core::ExecutionMode::Manual));
}

TEST(HostSiblings, ACallerPickedIdOpenedTwiceIsTheSameChatAndItsApprovalsReachTheFeed) {
  // One turn uses both steps: the first calls a tool with no text, the second is the answer given
  // once the tool call has been settled.
  HostFixture f({step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
                 step("Noted.")});
  // Subscribed before any turn starts, so that the waits below can see the approval and the end of
  // the turn.
  Subscriber s(*f.host);
  const std::string project = f.x().picture().project()->id.str();
  const std::size_t before = stored_chats(*f.host);

  auto first = f.conv().open_new_sibling("phone-42", project);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->session(), "phone-42");
  EXPECT_EQ(f.views().summary_of(*first)["session"]["id"], "phone-42");
  EXPECT_EQ(f.views().summary_of(*first)["project"]["id"], project);
  EXPECT_NE((*first)->session(), f.conv().session_id());
  {
    // The block releases the lock before the chat is opened again. The new title serves as a mark:
    // only the same chat, and not a fresh one under the same id, can show it through the second
    // handle.
    auto ix = VOK_MUST((*first)->lock(CancelToken::never()));
    ASSERT_TRUE((*ix).conversation().rename_session(std::nullopt, "Shopping list"));
  }
  auto second = f.conv().open_new_sibling("phone-42", project);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->session(), "phone-42");
  EXPECT_EQ((*second)->about().title, "Shopping list");
  // Two opens added one stored chat: the second found the first one's record.
  EXPECT_EQ(stored_chats(*f.host), before + 1);

  // The sibling asks; the page sees the question with the chat it comes from and answers it.
  manual(*second);
  // The mode was set to manual before this start, so the tool call becomes a question instead of
  // running at once.
  ASSERT_TRUE(f.conv().turns().start_on(*second, "Remember this", true));
  const Json asked = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(asked["session"], "phone-42");
  EXPECT_EQ(asked["chat"], "Shopping list");
  // The turn is still waiting here, so its question is listed under the sibling's id. Answering it
  // lets the turn reach its second step, "Noted.".
  EXPECT_EQ(f.x().approvals().questions_of("phone-42").size(), 1U);
  ASSERT_TRUE(
      f.x().approvals().answer(asked["id"].get<std::uint64_t>(), ApprovalDecision::AllowOnce));
  const Json done = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
  EXPECT_EQ(done["session"], "phone-42");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["answer"], "Noted.");
  EXPECT_EQ(Subscriber::count(s.wait_for_kind("approval_closed"), "approval_closed"), 1U);
}

TEST(HostSiblings, TheModelVariantsChatAnswersFromTheRequestedModel) {
  // The window's own script holds a different answer, so a sibling that fell back to the window's
  // model would show it in the text.
  HostFixture f({step("From the window's model.")});
  Subscriber s(*f.host);
  const std::string project = f.x().picture().project()->id.str();
  // The test keeps its own pointer to this model to count the requests that reached it after the
  // turn.
  const auto requested = std::make_shared<vok_sdk::testing::Recorded>(
      vok_sdk::testing::script({step("From the requested model.")}), "requested");
  auto chat = f.conv().open_new_sibling_model("phone-7", project, "mock:requested",
                                              vok_runtime::router::ModelRouter(requested));
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ((*chat)->session(), "phone-7");
  const auto record = VOK_MUST(f.x().engine->store()->sessions().get("phone-7"));
  ASSERT_TRUE(record);
  // The name given at opening is kept in the chat's record; the later opens under this id are
  // judged against it.
  EXPECT_EQ((*record)["model"], "mock:requested");

  ASSERT_TRUE(f.conv().turns().start_on(*chat, "Hello", true));
  const Json done = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
  EXPECT_EQ(done["session"], "phone-7");
  EXPECT_EQ(done["answer"], "From the requested model.");
  EXPECT_EQ(requested->requests().size(), 1U);

  // Asked again with the same model it is the same chat; with another model it is refused.
  auto again = f.conv().open_new_sibling_model(
      "phone-7", project, "mock:requested",
      vok_runtime::router::ModelRouter(std::make_shared<vok_sdk::testing::Recorded>("[]")));
  // This router is a new object with an empty script, yet the open succeeds: what has to match is
  // the model's name, not the router.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->session(), "phone-7");
  auto other = f.conv().open_new_sibling_model(
      "phone-7", project, "mock:other",
      vok_runtime::router::ModelRouter(std::make_shared<vok_sdk::testing::Recorded>("[]")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the chat `phone-7` uses another model");
}

TEST(HostSiblings, AnIdThatCannotBeUsedOrAStoreFailureIsAnErrorAndLeavesNothing) {
  HostFixture f({});
  const std::string project = f.x().picture().project()->id.str();
  const auto beta = vok_core::Project::create("beta", "");
  ASSERT_TRUE(f.x().engine->store()->projects().put(beta));
  const std::string other_project = beta.id.str();
  // Opened before the count is taken, so the count includes it and the third case finds its id
  // already used in the other project.
  ASSERT_TRUE(f.conv().open_new_sibling("beta-chat", other_project));
  const std::size_t before = stored_chats(*f.host);
  struct Case {
    std::string id;
    std::string error;
  };
  // The first id falls below the one byte minimum, the second holds a control character, and the
  // third is well formed but taken by a chat of another project.
  const std::vector<Case> cases = {
      {"", "a conversation name must be 1 to 256 bytes of text without control characters"},
      {"tab\there",
       "a conversation name must be 1 to 256 bytes of text without control characters"},
      {"beta-chat", "the chat `beta-chat` belongs to another project"},
  };
  for (const auto& c : cases) {
    auto opened = f.conv().open_new_sibling(c.id, project);
    ASSERT_FALSE(opened) << c.id;
    // The session's own check speaks through the layers beneath ("io: ...").
    EXPECT_TRUE(opened.error().message().ends_with(c.error)) << opened.error().message();
  }
  EXPECT_EQ(stored_chats(*f.host), before);
  // The refused open did not move the existing chat into the window's project.
  EXPECT_EQ((*VOK_MUST(f.x().engine->store()->sessions().get("beta-chat")))["project"],
            other_project);

  // From here the database aborts each insert into the sessions table with this text, while reads
  // still work for the checks at the end. It has to come after the chat above is stored, or that
  // open would fail too.
  ASSERT_EQ(vok_test::run_sql(f.root.path() / "meta.db",
                              "CREATE TRIGGER refuse_chats BEFORE INSERT ON sessions "
                              "BEGIN SELECT RAISE(ABORT, 'no new chats'); END"),
            "");
  // Both ways of opening a sibling have to pass the store's refusal on to the caller.
  for (bool with_model : {false, true}) {
    auto opened = with_model ? f.conv().open_new_sibling_model(
                                   "refused", project, "mock:requested",
                                   vok_runtime::router::ModelRouter(
                                       std::make_shared<vok_sdk::testing::Recorded>("[]")))
                             : f.conv().open_new_sibling("refused", project);
    ASSERT_FALSE(opened) << with_model;
    // The trigger's text is looked for in the whole chain, because the outer message may be that
    // of a higher layer.
    EXPECT_NE(opened.error().chain().find("no new chats"), std::string::npos)
        << opened.error().chain();
  }
  // Neither a conversation in memory nor a record in the store is left under the id, so a failed
  // open does not occupy it.
  EXPECT_EQ(f.conv().conv_of("refused"), nullptr);
  EXPECT_FALSE(VOK_MUST(f.x().engine->store()->sessions().get("refused")));
  EXPECT_EQ(stored_chats(*f.host), before);
}

}  // namespace
}  // namespace vok_host::testing
