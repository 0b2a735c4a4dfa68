// The window's project and conversation control: a folder already given to a project opens that
// project whatever the name, a rename keeps names unique among the top projects, the same
// project given again changes nothing but its copy, and taking up a conversation again by its
// id or a prefix of it; and the command list with a command of the host's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::interaction {
namespace {

// Drives a window's `Interaction` over a store in a temporary folder and compares what a call
// returns with what the window then holds and, in places, with what the store kept. `Window`
// builds the app, opens it and collects the names reported by the project-change callback in
// `changes`. `VOK_MUST` unwraps results that have to succeed; an expected refusal stays a result
// so that its message can be compared. The last two tests build their own `App`, one to open
// several windows on one store, the other to add a host command.
struct Window {
  Window() {
    App app("VOK");
    app.vok = VOK_MUST(vok_sdk::Vok::builder()
                           .store_root(root.path())
                           .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                           .build());
    // Set before `App::open`, which takes the app by move. The callback holds `this`, so a
    // `Window` must stay where it was built; the tests keep it as a local.
    app.on_project_change = std::make_shared<const ProjectChanged>(
        [this](const Project& p) { changes.push_back(p.name); });
    ix.emplace(VOK_MUST(App::open(std::move(app), Start{},
                                  vok_turn::approval::ChannelApprover::channel().first))
                   .interaction);
  }

  vok_sdk::testing::CleanEnv clean;
  // Stands above `changes` and `ix` because members are destroyed in reverse: the interaction goes
  // first, while the list its callback writes to and the folder object still exist.
  vok_test::TempDir root;
  std::vector<std::string> changes;
  // Optional because the interaction can be made only at the end of the constructor body, once the
  // app is ready.
  std::optional<Interaction> ix;
};

TEST(Projects, AFolderAlreadyGivenToAProjectOpensThatProjectWhateverTheName) {
  Window w;
  const auto folder = w.root.path() / "garden";
  std::filesystem::create_directories(folder);
  const auto first = VOK_MUST(w.ix->projects().add_project("Garden", folder.string()));
  // Leaves the new project first; otherwise the later check of the current project would pass even
  // if the second add opened nothing.
  VOK_MUST(w.ix->projects().switch_project("vok"));
  // Matched by folder: the stored project comes back with its old name, and `Another name` is
  // dropped.
  const auto again = VOK_MUST(w.ix->projects().add_project("Another name", folder.string()));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "Garden");
  EXPECT_EQ(w.ix->project().id, first.id);

  // A folder that does not exist is refused, not created, and the message repeats the path as
  // given.
  const auto missing = w.ix->projects().add_project("x", (w.root.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (w.root.path() / "nope").string() + " is not a folder");
  // A name of spaces counts as no name, even where no folder is given.
  const auto blank = w.ix->projects().add_project("  ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "a project needs a name");
}

TEST(Projects, AProjectsFolderIsJudgedByTheEngineBesidesTheFoldersNoProjectMayUse) {
  Window w;
  const std::string here = w.ix->project().id.str();
  const std::string missing = (w.root.path() / "nope").string();
  // The same missing path goes in by project id and then as the current workspace. Both give the
  // same text, with an `io: ` prefix that the refusal from `add_project` does not have.
  const auto placed = w.ix->projects().set_project_folder(here, missing);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "io: " + missing + " is not a folder");
  const auto worked = w.ix->projects().set_workspace(missing);
  ASSERT_FALSE(worked);
  EXPECT_EQ(worked.error().message(), "io: " + missing + " is not a folder");
  // Both folders exist, so the refusal has to come from the rule on forbidden folders and not from
  // the check for a missing one.
  for (const char* folder : {"/", "/etc"}) {
    const auto refused = w.ix->projects().set_project_folder(here, folder);
    ASSERT_FALSE(refused) << folder;
    EXPECT_NE(refused.error().message().find("cannot be a project's folder"), std::string::npos);
  }
  const auto folder = w.root.path() / "garden";
  std::filesystem::create_directories(folder);
  const auto moved = VOK_MUST(w.ix->projects().set_project_folder(here, folder.string()));
  // The stored path is the canonical one. Comparing with the plain path would fail wherever the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(moved.workspace, std::filesystem::canonical(folder).string());
  EXPECT_EQ(w.ix->project().workspace, moved.workspace);
}

TEST(Projects, ARenameKeepsTopProjectNamesUnique) {
  Window w;
  // Made through `vok()` and not through `projects()`, so the window stays on its own project and
  // `Notes` is another one.
  const auto notes = VOK_MUST(w.ix->vok().create_project("Notes", ""));
  const std::string current = w.ix->project().id.str();
  // The spaces are trimmed before the comparison, so `  Notes ` clashes with `Notes`.
  const auto taken = w.ix->projects().rename_project(current, "  Notes ");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a project named Notes already exists");
  // A project may be given the name it already has: the search for a clash must leave out the
  // project being renamed.
  const auto same = VOK_MUST(w.ix->projects().rename_project(notes.id.str(), "Notes"));
  EXPECT_EQ(same.name, "Notes");
  EXPECT_TRUE(w.changes.empty()) << "another project's rename is not the window's change";
  const auto renamed = VOK_MUST(w.ix->projects().rename_project(current, " Plans "));
  EXPECT_EQ(renamed.name, "Plans");
  EXPECT_EQ(w.ix->project().name, "Plans");
  // Exactly one report, with the trimmed name; neither the refused rename nor that of the other
  // project added one.
  EXPECT_EQ(w.changes, std::vector<std::string>{"Plans"});
  const auto none = w.ix->projects().rename_project("nope", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no project with id `nope`");
}

// Every listing of a project's chats keeps the store's order, newest written first: a renamed
// chat comes first whether the chats of every project or of the one are listed.
TEST(Projects, ARenamedChatComesFirstInEveryListing) {
  Window w;
  const std::string first = w.ix->session().record.id.str();
  VOK_MUST(w.ix->conversation().new_session());
  const std::string second = w.ix->session().record.id.str();
  // Renaming writes the older chat last, which must move it ahead of `second`.
  ASSERT_TRUE(VOK_MUST(w.ix->conversation().rename_session(first, "Older")));
  const auto& engine = *w.ix->vok().engine();
  const std::string project = w.ix->project().id.str();
  const auto ids = [](const std::vector<vok_turn::inspect::SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  const std::vector<std::string> expected{first, second};
  // `second` is the window's current chat and still comes last, so being current does not lift a
  // chat in the list.
  EXPECT_EQ(ids(VOK_MUST(list_sessions(engine, std::nullopt, second))), expected);
  EXPECT_EQ(ids(VOK_MUST(list_sessions(engine, project, second))), expected);
  EXPECT_EQ(ids(VOK_MUST(project_sessions(engine, project, second))), expected);
}

TEST(Projects, TheSameProjectGivenAgainOnlyReplacesItsCopy) {
  Window w;
  const std::string session = w.ix->session().record.id.str();
  // A changed copy with the same id, not written to the store. The window must take it as it is,
  // keep its conversation and report no project change, since the id decides whether the project
  // is another one.
  Project copy = w.ix->project();
  copy.name = "changed copy";
  VOK_MUST(w.ix->projects().set_project(copy));
  EXPECT_EQ(w.ix->project().name, "changed copy");
  EXPECT_EQ(w.ix->session().record.id.str(), session);
  EXPECT_TRUE(w.changes.empty());
}

TEST(Projects, AConversationIsTakenUpAgainByItsIdOrAPrefix) {
  Window w;
  const std::string first = w.ix->session().record.id.str();
  // Moves the window to a new conversation, so that resuming `first` has something to change.
  VOK_MUST(w.ix->conversation().new_session());
  EXPECT_NE(w.ix->session().record.id.str(), first);
  // An unknown id is no error: the call succeeds and returns false, hence `VOK_MUST` inside
  // `EXPECT_FALSE`.
  EXPECT_FALSE(VOK_MUST(w.ix->conversation().resume("no-such-chat")));
  EXPECT_TRUE(VOK_MUST(w.ix->conversation().resume(first)));
  EXPECT_EQ(w.ix->session().record.id.str(), first);
  EXPECT_TRUE(VOK_MUST(w.ix->conversation().resume(first)))
      << "the current conversation taken up again";
  // Six characters of the id are enough here to find the chat, and the rename takes a prefix just
  // as resuming does.
  ASSERT_TRUE(VOK_MUST(w.ix->conversation().rename_session(first.substr(0, 6), "Hall notes")));
  EXPECT_EQ(w.ix->session().record.title, "Hall notes");
  // Read again from the store, since the title checked above is the window's own copy. The result
  // is itself optional, so it is tested before use.
  const auto stored = VOK_MUST(vok_runtime::session::open(*w.ix->vok().engine(), first));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.title, "Hall notes");
}

// A window opened on a conversation of another project shows that project; once that project
// is gone from the store, the project the window picked itself stays.
TEST(Projects, AWindowOpenedOnAnotherProjectsChatShowsItsProjectWhileItExists) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  // Every call builds a new `Vok` on the same folder, so the windows have nothing but the store in
  // common.
  const auto open = [&](Start start) {
    App app("VOK");
    app.vok = VOK_MUST(vok_sdk::Vok::builder()
                           .store_root(root.path())
                           .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                           .build());
    return VOK_MUST(
        App::open(std::move(app), start, vok_turn::approval::ChannelApprover::channel().first));
  };
  // Kept as plain strings outside the block, because the first window is closed at its end and the
  // next one must find the chat from the store alone.
  std::string chat;
  std::string beta;
  {
    auto first = open(Start{});
    EXPECT_EQ(first.interaction.project().name, "vok");
    const auto made = VOK_MUST(first.interaction.vok().create_project("beta", ""));
    beta = made.id.str();
    // Started through `vok()` in `beta`, while the window itself stays on `vok`.
    chat = VOK_MUST(first.interaction.vok().start_session(made.id)).record.id.str();
  }
  // Names a chat and no project, so the project shown has to come from the chat's record.
  auto shown = open(Start{.session = chat});
  EXPECT_TRUE(shown.resumed);
  EXPECT_EQ(shown.interaction.project().id.str(), beta);

  // Removes the row directly in the database, so the chat is left pointing at a project that no
  // longer exists. An empty text from `run_sql` means that the statement ran without an error.
  ASSERT_EQ(
      vok_test::run_sql(root.path() / "meta.db", "DELETE FROM projects WHERE id = '" + beta + "'"),
      "");
  // A missing project must not stop the chat from opening: the conversation is resumed and the
  // project stays at `vok`.
  auto orphan = open(Start{.session = chat});
  EXPECT_EQ(orphan.interaction.session().record.id.str(), chat);
  EXPECT_EQ(orphan.interaction.project().name, "vok");
}

// A command of the host's own comes before the built-in one of its name: listed once, as the
// host's, and found by its name and by its alias.
TEST(Commands, TheHostsCommandOfABuiltInNameIsListedOnceAsTheHosts) {
  // Shares the name `help` with a built-in command. Its summary and its reply differ from the
  // built-in's, so the checks can tell which of the two was listed or run.
  class Help final : public command::Command {
   public:
    std::string name() const override { return "help"; }
    std::string summary() const override { return "The host's help"; }
    std::vector<std::string> aliases() const override { return {"h"}; }
    std::string group() const override { return "Host"; }
    Result<command::Reply> run(Interaction&, std::string) const override {
      command::Reply reply;
      reply.report.say(vok_turn::report::Tone::Warning, "the host's own help");
      return reply;
    }
  };
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  App app("VOK");
  app.vok = VOK_MUST(vok_sdk::Vok::builder()
                         .store_root(root.path())
                         .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                         .build());
  // Must be added before `App::open`, which moves the app away.
  app.commands.push_back(std::make_shared<Help>());
  auto ix = VOK_MUST(
      App::open(std::move(app), Start{}, vok_turn::approval::ChannelApprover::channel().first));
  const auto listed = ix.interaction.views().command_list();
  // Counts the matches instead of stopping at the first, so a built-in listed beside the host's
  // command would show as 2.
  std::size_t helps = 0;
  for (const auto& c : listed)
    if (c.name == "help") {
      ++helps;
      EXPECT_EQ(c.summary, "The host's help");
    }
  EXPECT_EQ(helps, 1u);
  EXPECT_EQ(listed.front().name, "help");
  // Searches the serialised report, so the check does not depend on which block carries the words.
  const auto said = [&](std::string_view line) {
    return *vok_core::json::to_text(ix.interaction.execute(line).report);
  };
  EXPECT_NE(said("/help").find("the host's own help"), std::string::npos);
  EXPECT_NE(said("/h").find("the host's own help"), std::string::npos);
  // The host's command hides the built-in by name but does not take over its aliases, so `/?`
  // still reaches the built-in.
  EXPECT_EQ(said("/?").find("the host's own help"), std::string::npos)
      << "the built-in's alias still finds the built-in";
  // Command names are matched by exact case, and the message repeats the name as typed.
  EXPECT_NE(said("/HELP").find("Unknown command /HELP"), std::string::npos);
}

}  // namespace
}  // namespace vok_interact::interaction
