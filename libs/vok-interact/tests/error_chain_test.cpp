// An error chain is the message followed by each of its causes, however many layers wrapped it,
// and a command that fails answers the error-toned line of its name and that chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_os/io_error.hpp"
#include "vok_runtime/error.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/error.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact {
namespace {

// The store failure's text shows twice because the agent error already includes it after "store: "
// and then also lists it as its cause. The chain joins message and causes with ": " and leaves
// such repeats in.
TEST(ErrorChain, TellsTheMessageAndEachCause) {
  const vok_store::StoreError busy(vok_store::StoreError::Busy{.root = "/s", .pid = 42});
  const std::string told =
      "another VOK runtime (pid 42) is using the store at /s; stop the other writer before "
      "opening it";
  const InteractError from_store(vok_runtime::AgentError(vok_runtime::AgentError::Store{busy}));
  EXPECT_EQ(from_store.chain(), "store: " + told + ": " + told);
  // context() puts its words in front as a new outermost message; what was the message before
  // follows it, and the causes keep their order.
  EXPECT_EQ(from_store.context("opening /s").chain(), "opening /s: store: " + told + ": " + told);
  // Equal neighbours are not merged: the causes b, b, c give "b: b: c".
  EXPECT_EQ(InteractError("a", {"b", "b", "c"}).chain(), "a: b: b: c");
  // A cause already contained in the message is still appended, so "disk full" is told twice.
  EXPECT_EQ(InteractError("failed: disk full", {"disk full"}).chain(),
            "failed: disk full: disk full");
}

TEST(ErrorChain, AFailedCommandAnswersItsNameAndTheWholeChain) {
  // A command whose run fails as a store failure of the agent layer does.
  class Save final : public command::Command {
   public:
    std::string name() const override { return "x"; }
    std::string summary() const override { return "Fails"; }
    std::string group() const override { return "Test"; }
    // The failure has two layers, an agent error around a store error, so the reply has to carry
    // the text of both.
    Result<command::Reply> run(interaction::Interaction&, std::string) const override {
      return std::unexpected(InteractError(vok_runtime::AgentError(vok_runtime::AgentError::Store{
          vok_store::StoreError::io(vok_os::IoErrorKind::other, "disk full")})));
    }
  };
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  interaction::App app("VOK");
  // This app gets a finished Vok with a recorded provider instead of a builder, and no turn is run
  // in this test.
  app.vok = VOK_MUST(vok_sdk::Vok::builder()
                         .store_root(root.path())
                         .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                         .build());
  // The command has to be in the list before App::open, which takes the app by move.
  app.commands.push_back(std::make_shared<Save>());
  auto ix = VOK_MUST(interaction::App::open(std::move(app), interaction::Start{},
                                            vok_turn::approval::ChannelApprover::channel().first));
  // The typed "/x" finds the command named "x", and the reply puts the slash back before the name.
  // The failure comes back as a report with one text block, not as an error of execute().
  EXPECT_EQ(*vok_core::json::to_text(ix.interaction.execute("/x").report),
            R"({"blocks":[{"type":"text","text":"/x: store: io: disk full: io: disk full",)"
            R"("tone":"error"}]})");
}

}  // namespace
}  // namespace vok_interact
