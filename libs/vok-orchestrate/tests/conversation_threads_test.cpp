// The person's conversations with an agent beside its main one: starting a thread, and a
// message into a thread or the main conversation, with their refusals.
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

// A core of project "p" on the store folder `root`.
struct ConversationThreadsCore {
  // The order of the members matters: they are initialised as declared, so the store is there when
  // the engine is made from it. They go in reverse, so the core goes before the driver and the
  // engine it was given.
  std::shared_ptr<vok_store::Store> store;
  core::EngineHandle engine;
  TestDriver driver;
  core::Handle core;

  explicit ConversationThreadsCore(const std::filesystem::path& root)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(root))),
        engine(std::make_shared<const vok_runtime::engine::Engine>(
            vok_runtime::engine::Engine::create(store, vok_tools::Registry()))) {
    auto made = core::Inner::make(core::CoreSettings{.engine = engine,
                                                     .project = "p",
                                                     .driver = driver.driver(),
                                                     .models = std::make_shared<AgentsResolver>()});
    // `EXPECT` and not `ASSERT`, because GoogleTest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
  }
};

TEST(StartThread, OpensANewConversationInTheAgentsOwnProject) {
  AgentsCore c;
  // The record as it was before any thread is kept, to compare its session with the one after the
  // start.
  const record::AgentRecord ada = c.spawn("Ada");
  const auto thread = c.core->chats().start_thread("Ada");
  ASSERT_TRUE(thread) << thread.error().message();
  auto opened = vok_runtime::session::open(*c.folder.engine, *thread);
  // Two questions in one: whether the opening succeeded, and whether it found a conversation under
  // that id.
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->record.project.str(), ada.scope);
  // The thread is its conversation: the agent record is as it was.
  EXPECT_EQ(c.core->agents().agent("Ada")->session, ada.session);
  // It is one of the agent's threads.
  EXPECT_TRUE(check_thread(*c.core, *c.core->agents().agent("Ada"), *thread));
  // A second start gives another conversation and does not hand out the first one again.
  EXPECT_NE(*c.core->chats().start_thread("Ada"), *thread);
}

TEST(StartThread, RefusesWhatCannotHoldAThread) {
  // The catalog offers an agent program, and the model given to Cody below names it, so that he
  // runs on that program and not on a plain model.
  AgentsCore c({}, {}, spec::AgentSpec::all_tools(),
               std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>(), "codex"));
  c.spawn("Gone");
  // A terminated agent is still known, which is why its refusal differs from the one for a name
  // nobody has.
  ASSERT_TRUE(c.core->agents().terminate("Gone"));
  ASSERT_TRUE(c.core->agents().spawn_record(spec::AgentSpec("Cody").with_model("agent:codex:o4"),
                                            {}, {}, {}, {}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Nobody", "no agent named `Nobody`"},
      {"Gone", "agent `Gone` is terminated"},
      {"Cody", "Cody runs on an agent program, one conversation"},
  };
  for (const auto& [agent, refusal] : cases) {
    const auto got = c.core->chats().start_thread(agent);
    ASSERT_FALSE(got) << agent;
    EXPECT_EQ(got.error().message(), refusal);
  }
}

TEST(MessageThread, GoesIntoTheThreadItNamesOrTheMainConversation) {
  AgentsCore c;
  c.spawn("Ada");
  const std::string thread = *c.core->chats().start_thread("Ada");

  // No thread given means the main conversation; the empty last argument is the context, which the
  // second message fills with `notes`.
  const auto main = c.core->chats().message_thread("user", "Ada", std::nullopt, "hello", "");
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_FALSE(*main);  // no turn runs: it waits in the inbox
  const auto into = c.core->chats().message_thread("user", "Ada", thread, "in the thread", "notes");
  ASSERT_TRUE(into) << into.error().message();
  EXPECT_FALSE(*into);

  const auto inbox = c.core->agents().agent("Ada")->inbox;
  // Both messages land in the agent's one inbox, in the order sent, and only the `thread` field
  // tells their conversations apart. The size is asserted first because the lines below index into
  // it.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].text, "hello");
  EXPECT_FALSE(inbox[0].thread);
  EXPECT_EQ(inbox[1].text, "in the thread");
  EXPECT_EQ(inbox[1].context, "notes");
  EXPECT_EQ(inbox[1].thread, thread);
}

TEST(MessageThread, RefusesAThreadThatIsNotTheAgentsAndChangesNothing) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bob");
  // A real conversation, so the first refusal below is about whose it is and not about whether it
  // exists.
  const std::string bobs = *c.core->chats().start_thread("Bob");
  // Another agent's thread and one that does not exist get the same answer. In the last case both
  // the agent and the thread are wrong for each other, and it is the unknown agent that is
  // reported.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Ada", bobs, "that conversation is not one of Ada's"},
      {"Ada", "no-such-conversation", "that conversation is not one of Ada's"},
      {"Nobody", bobs, "no agent named `Nobody`"},
  };
  for (const auto& [agent, thread, refusal] : cases) {
    const auto got = c.core->chats().message_thread("user", agent, thread, "hi", "");
    ASSERT_FALSE(got) << agent << " " << thread;
    EXPECT_EQ(got.error().message(), refusal);
  }
  EXPECT_TRUE(c.core->agents().agent("Ada")->inbox.empty());
  // Bob is checked too: a message addressed to Ada with his thread must not end up with the
  // thread's owner.
  EXPECT_TRUE(c.core->agents().agent("Bob")->inbox.empty());
}

// Two processes on one store folder: while another live runtime holds the agent's work, no
// message reaches it here.
TEST(MessageThread, IsRefusedWhileAnotherLiveRuntimeHoldsTheAgentsWork) {
  vok_test::TempDir dir;
  record::AgentRecord writer;
  {
    // This core only fills the folder and is gone at the end of the block, before the other
    // process starts, so it cannot be the runtime that holds the work. The agent record is copied
    // out for the second core.
    ConversationThreadsCore first(dir.path());
    auto made = first.core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {});
    ASSERT_TRUE(made) << made.error().message();
    writer = *made;
    ASSERT_TRUE(record::save_task(*first.store, core_task("t-1", "p", "s-1")));
  }
  vok_test::ChildProcess holder(vok_test::beside_test("vok_orchestrate_test_holder"),
                                {dir.path().string(), "p", "t-1"});
  // Reading this line waits until the child reports its hold. Without it the message could be sent
  // before the work is held, and be accepted.
  ASSERT_EQ(holder.line(), "held");

  ConversationThreadsCore second(dir.path());
  const core::Handle& core = second.core;
  // The agent is added by hand from the saved copy, so that the refusal below is about the held
  // work and not about an unknown name.
  ASSERT_TRUE(core->agents().add_agent(writer));
  const auto refused = core->chats().message_thread("user", "writer", std::nullopt, "hi", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this agent has work in another live runtime; use its connection");
  EXPECT_TRUE(core->agents().agent("writer")->inbox.empty());

  // A killed process gets no chance to give its hold back, yet the same message is now accepted:
  // what counts is that the holder is alive.
  holder.kill();
  EXPECT_TRUE(core->chats().message_thread("user", "writer", std::nullopt, "hi", ""));
}

// An orchestrator that has no agents answers as one.
TEST(ConversationThreads, AnOrchestratorWithoutAgentsKnowsNoneOfThem) {
  // The refusals carry the same text as those of a core that does not know the agent, so a caller
  // need not tell the two apart.
  AbsentOrchestrator bare("p");
  const auto started = bare.threads().start("Ada");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no agent named `Ada`");
  const auto sent = bare.threads().message("user", "Ada", std::nullopt, "hi", "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "no agent named `Ada`");
}

}  // namespace
}  // namespace vok_orchestrate::testing
