// The files tool through the facade from end to end, on a temporary store root with the
// scripted mock model: one turn lists, reads and searches the project's files, writes a new
// file and edits a spreadsheet after the person approves each change, and tries a link that
// points outside the project; then the edit is undone from its pre-change copy.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "../sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_sdk {
namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using testing::call;
using testing::Facade;
using testing::Recorded;
using testing::step;

using testing::Person;

// Every text the model was sent in its last request.
std::string seen_by_model(const Recorded& model) {
  std::string all;
  // requests() answers a copy: keep it alive while its messages are read.
  const auto requests = model.requests();
  for (const auto& m : requests.back().messages) all += m.content + "\n";
  return all;
}

TEST(FilesToolEndToEnd, ListReadSearchWriteEditAndUndo) {
  const std::string script = testing::script({
      step("", call("files.list", json::Value::object())),
      step("", call("files.read", json::Value{{"path", "notes.md"}})),
      step("", call("files.search", json::Value{{"query", "budget"}})),
      step("", call("files.write", json::Value{{"path", "plan/next.md"}, {"text", "# Next\n"}})),
      step("", call("files.edit", json::Value{{"path", "costs.csv"},
                                              {"edits", json::Value::parse(
                                                            R"([{"cell": "B2", "value": 12}])")}})),
      step("", call("files.read", json::Value{{"path", "leak.txt"}})),
      step("", call("files.write", json::Value{{"path", "leak.txt"}, {"text", "overwritten"}})),
      step("Finished."),
  });
  Facade f(std::make_shared<Recorded>(script), testing::builder().features({.files = true}));
  const auto project = f.project("home");
  const fs::path folder =
      VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));
  fs::create_directories(folder);
  vok_test::TempDir elsewhere;
  const fs::path secret = elsewhere.write("secret.txt", "the secret budget\n");
  fs::create_symlink(secret, folder / "leak.txt");
  {
    std::ofstream(folder / "notes.md") << "# Notes\nThe budget is tight.\n";
    std::ofstream(folder / "costs.csv") << "item,cost\nrent,1.50\n";
  }

  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto person = std::make_shared<Person>();
  TurnOptions options;
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "Tidy the project files", options,
                                                  [](vok_runtime::events::HarnessEvent) {}));
  EXPECT_EQ(outcome.answer, "Finished.");

  // What the model read: the listing, the file, the search hits.
  const std::string seen = seen_by_model(*f.model);
  for (const char* expected :
       {"costs.csv", "notes.md (lines 1-2 of 2)", "The budget is tight.",
        "notes.md:2: The budget is tight.", "created plan/next.md (1 lines)",
        "saved costs.csv: B2 = 12", "`leak.txt` is outside the project folder"})
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << "\n" << seen;
  EXPECT_EQ(seen.find("the secret budget"), std::string::npos) << seen;

  // Both changes were approved; the link outside was neither read nor written.
  EXPECT_EQ(person->asked, (std::vector<std::string>{"files.write", "files.edit", "files.write"}));
  EXPECT_EQ(vok_test::read_file(folder / "plan/next.md"), "# Next\n");
  EXPECT_EQ(vok_test::read_file(folder / "costs.csv"), "item,cost\nrent,12\n");
  EXPECT_EQ(vok_test::read_file(secret), "the secret budget\n");
  EXPECT_TRUE(fs::is_symlink(folder / "leak.txt"));

  // The edit's pre-change copy is kept with its call and restores the file.
  std::optional<std::string> before;
  for (const auto& inv : VOK_MUST(f.store().invocations().list(project.id.str()))) {
    if (inv.action != "files.edit") continue;
    for (const auto& id : inv.produced) {
      const auto artifact = VOK_MUST(f.store().projects().get_artifact(project.id.str(), id.str()));
      if (artifact && artifact->meta->is_object() && artifact->meta->value("before", false))
        before = id.str();
    }
  }
  ASSERT_TRUE(before);
  const auto restored = VOK_MUST(vok_runtime::workspace::restore_file(
      f.store(), f.vok.engine()->sniffers(), project.id.str(), *before));
  EXPECT_EQ(restored.path, "costs.csv");
  EXPECT_EQ(vok_test::read_file(folder / "costs.csv"), "item,cost\nrent,1.50\n");
}

}  // namespace
}  // namespace vok_sdk
