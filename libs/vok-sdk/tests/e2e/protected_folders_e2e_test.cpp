// Writes into the project's protected dot-folders through the files tool, from end to end: in
// "auto", where a plain write runs unasked, a write into `.git` or `.github` waits for the
// person every time, a grant for the chat notwithstanding, and a denied one changes nothing.
#include <filesystem>

#include <gtest/gtest.h>

#include "../sdk_fixtures.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_sdk {
namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using testing::call;
using testing::Facade;
using testing::Person;
using testing::Recorded;
using testing::step;
using vok_runtime::approval::ApprovalDecision;

TEST(ProtectedFoldersEndToEnd, WritesIntoThemAskEveryTimeEvenInAuto) {
  const std::string script = testing::script({
      step("", call("files.write", json::Value{{"path", "notes.md"}, {"text", "plain\n"}})),
      step("", call("files.write",
                    json::Value{{"path", ".git/hooks/pre-commit"}, {"text", "#!/bin/sh\n"}})),
      step("", call("files.write", json::Value{{"path", ".git/config"}, {"text", "[core]\n"}})),
      step("", call("files.write",
                    json::Value{{"path", ".github/workflows/ci.yml"}, {"text", "on: push\n"}})),
      step("Done."),
  });
  Facade f(std::make_shared<Recorded>(script), testing::builder().features({.files = true}));
  const auto project = f.project("home");
  const fs::path folder =
      VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));
  fs::create_directories(folder / ".git/hooks");

  Session s = VOK_MUST(f.vok.start_session(project.id));
  EXPECT_EQ(s.record.execution_mode, vok_core::ExecutionMode::Manual);  // never chosen
  // The person allows for the whole chat, then denies the workflow.
  struct Answers final : vok_runtime::approval::Approver {
    std::vector<std::string> asked;
    std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest& request,
                                           const vok_os::sync::CancelToken&) override {
      asked.push_back(json::dump((*request.input)["path"]));
      return asked.size() < 3 ? ApprovalDecision::AllowSession : ApprovalDecision::Deny;
    }
  };
  auto person = std::make_shared<Answers>();
  TurnOptions options;
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  options.execution_mode = vok_core::ExecutionMode::Auto;
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "Set the project up", options,
                                                  [](vok_runtime::events::HarnessEvent) {}));
  EXPECT_EQ(outcome.answer, "Done.");
  EXPECT_EQ(person->asked,
            (std::vector<std::string>{R"(".git/hooks/pre-commit")", R"(".git/config")",
                                      R"(".github/workflows/ci.yml")"}));
  EXPECT_EQ(vok_test::read_file(folder / "notes.md"), "plain\n");
  EXPECT_EQ(vok_test::read_file(folder / ".git/hooks/pre-commit"), "#!/bin/sh\n");
  EXPECT_EQ(vok_test::read_file(folder / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(folder / ".github/workflows/ci.yml"));
}

// A code run can make links inside the project ("g -> .git", "hooks_link -> .git/hooks"); a
// write through them lands in the version history, so it is asked about like a write there,
// and the card names the file it really writes.
TEST(ProtectedFoldersEndToEnd, WritesThroughLinksIntoThemAskAndNameTheRealFile) {
  const std::string script = testing::script({
      step("", call("files.write",
                    json::Value{{"path", "hooks_link/pre-commit"}, {"text", "#!/bin/sh\n"}})),
      step("", call("files.write", json::Value{{"path", "g/config"}, {"text", "[core]\n"}})),
      step("", call("files.write", json::Value{{"path", "docs/a.md"}, {"text", "plain\n"}})),
      step("Done."),
  });
  Facade f(std::make_shared<Recorded>(script), testing::builder().features({.files = true}));
  const auto project = f.project("home");
  const fs::path folder =
      VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));
  fs::create_directories(folder / ".git/hooks");
  fs::create_directories(folder / "documentation");
  vok_test::write_file(folder / ".git/config", "[old]\n");
  fs::create_directory_symlink(".git", folder / "g");
  fs::create_directory_symlink(".git/hooks", folder / "hooks_link");
  fs::create_directory_symlink("documentation", folder / "docs");

  Session s = VOK_MUST(f.vok.start_session(project.id));
  struct Answers final : vok_runtime::approval::Approver {
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest& request,
                                           const vok_os::sync::CancelToken&) override {
      asked.emplace_back((*request.input)["path"].get<std::string>(), request.target);
      return ApprovalDecision::Deny;
    }
  };
  auto person = std::make_shared<Answers>();
  TurnOptions options;
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  options.execution_mode = vok_core::ExecutionMode::Auto;
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "Set the project up", options,
                                                  [](vok_runtime::events::HarnessEvent) {}));
  EXPECT_EQ(outcome.answer, "Done.");
  using Asked = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(person->asked, (Asked{{"hooks_link/pre-commit", ".git/hooks/pre-commit"},
                                  {"g/config", ".git/config"}}));
  EXPECT_FALSE(fs::exists(folder / ".git/hooks/pre-commit"));
  EXPECT_EQ(vok_test::read_file(folder / ".git/config"), "[old]\n");
  // A link to a plain folder is a plain write: it ran unasked, in auto.
  EXPECT_EQ(vok_test::read_file(folder / "documentation/a.md"), "plain\n");

  // A client's direct request, approved by the client alone, waits for a person too.
  const auto direct = VOK_MUST(vok_runtime::engine::run_action(
      *f.vok.engine(),
      {.project = project.id.str(),
       .action = "files.write",
       .input = json::Value{{"path", "g/config"}, {"text", "[core]\n"}},
       .approved = true},
      vok_os::sync::CancelToken::never()));
  EXPECT_EQ(direct.status, vok_core::InvocationStatus::PendingApproval);
  EXPECT_EQ(vok_test::read_file(folder / ".git/config"), "[old]\n");
}

}  // namespace
}  // namespace vok_sdk
