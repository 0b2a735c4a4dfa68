// The Meshy task runner over a scripted transport (the answers of the test's own, the calls
// recorded): the task list's shape, the payload's bounds and mode, a key connected late, task
// ids Meshy should not have sent, recovery's refusals before any call, and downloads (the
// status, the address chosen, the GLB check, a folder each time, a link refused).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/value.hpp"
#include "vok_games/meshy.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

// Answers are looked up by the exact path, query string included, and a path with no entry yields
// the 404 error. The shared key argument is unnamed and ignored, so the key itself is never
// asserted here.
struct Scripted final : vok_games::meshy::Transport {
  std::map<std::string, Value> answers;  // by path
  std::string model;                     // the asset's bytes
  std::vector<std::string> calls;        // "GET path", "POST path body", "ASSET address"
  vok_games::Result<Value> api(const std::string&, const std::string& path,
                               const std::optional<Value>& body,
                               const vok_os::sync::CancelToken&) override {
    // Recorded before the lookup, so a call that ends in the 404 still counts. Tests that expect
    // an empty list therefore prove that nothing was attempted.
    calls.push_back(body ? "POST " + path + " " + body->dump() : "GET " + path);
    auto it = answers.find(path);
    if (it == answers.end()) return std::unexpected(vok_games::Error("Meshy request failed (404)"));
    return it->second;
  }
  vok_games::Result<std::string> asset(const std::string& address,
                                       const vok_os::sync::CancelToken&) override {
    calls.push_back("ASSET " + address);
    return model;
  }
};

// Builds a bare 12-byte GLB header padded with zeros to `size`, while `said` is the length the
// header claims. The two differ on purpose in glb(12, 13), where 12 bytes claim to be 13. `size`
// must be at least 12, since the loop writes up to index 11.
std::string glb(std::uint32_t size, std::uint32_t said) {
  std::string out(size, '\0');
  out.replace(0, 4, "glTF");
  for (int i = 0; i < 4; ++i) {
    // Little-endian, lowest byte first: version 2 becomes 02 00 00 00 at offsets 4 to 7, and the
    // claimed length follows at 8 to 11.
    out[4 + i] = static_cast<char>((2u >> (8 * i)) & 0xff);
    out[8 + i] = static_cast<char>((said >> (8 * i)) & 0xff);
  }
  return out;
}

// Each test gets a fresh fixture, so ledger, key and recorded calls never carry over. The runner
// shares `secrets_` and `transport_` with the test body, which is why answers or the key can be
// changed between two runs.
class MeshyRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    auto store = vok_connect::secrets::FileSecrets::in_store(tmp_.path() / "secrets");
    ASSERT_TRUE(store);
    secrets_ = *store;
    ASSERT_TRUE(secrets_->set(vok_games::meshy::kKeyItem, "msy-test-key-0123456789"));
    meshy_ = std::make_unique<vok_games::Meshy>(tmp_.path() / "meshy", secrets_, transport_);
  }
  fs::path project() const { return tmp_.path() / "project"; }
  // Folds success and failure into one string, so a test compares exact compact JSON or the exact
  // message. Parsing the result with Value::parse throws if the run failed, because "error: ..."
  // is not JSON.
  std::string run(std::string_view action, const Value& input) {
    auto out = meshy_->run(action, input, project(), vok_os::sync::CancelToken::never());
    return out ? out->output->dump() : "error: " + out.error().message();
  }
  // Looks one level below the ledger folder for a subfolder holding the request's file, so tests
  // need not know the subfolder's name. With the error code, a ledger folder that does not exist
  // yet gives an empty loop and a null result instead of an exception.
  Value record(const std::string& request) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "meshy", ec))
      if (fs::exists(e.path() / (request + ".json")))
        return Value::parse(vok_test::read_file(e.path() / (request + ".json")));
    return nullptr;
  }
  Value submit(const std::string& request, Value payload = {{"prompt", "a crate"}}) {
    return {{"request", request}, {"operation", "preview"}, {"payload", std::move(payload)}};
  }

  // Declared first so that it is destroyed last, after the runner and the secrets that work inside
  // it.
  vok_test::TempDir tmp_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  std::shared_ptr<Scripted> transport_ = std::make_shared<Scripted>();
  std::unique_ptr<vok_games::Meshy> meshy_;
};

TEST_F(MeshyRunner, TheTaskListIsItsFirstTenTasks) {
  const std::string list = "v2/text-to-3d?page_num=1&page_size=10";
  Value tasks = Value::array();
  // The transport ignores page_size and hands back 25 entries, so the limit of ten has to come
  // from the runner.
  for (int i = 0; i < 25; ++i)
    tasks.push_back({{"id", "t" + std::to_string(i)}, {"status", "SUCCEEDED"}, {"extra", 1}});
  // A malformed entry keeps its place as a row with a null task; it neither fails the list nor
  // shortens it.
  tasks[1] = "not a task";
  transport_->answers[list] = tasks;
  const Value ten = Value::parse(run("meshy.tasks", {{"operation", "refine"}}));
  ASSERT_EQ(ten["tasks"].size(), 10u);
  // Compared as text because the key order is part of the result: absent fields become null and
  // "extra" is dropped.
  EXPECT_EQ(ten["tasks"][0].dump(),
            R"({"task":"t0","type":null,"status":"SUCCEEDED","prompt":null,"created_at":null,)"
            R"("consumed_credits":null})");
  EXPECT_TRUE(ten["tasks"][1]["task"].is_null());
  tasks.erase(tasks.begin() + 3, tasks.end());
  transport_->answers[list] = tasks;
  EXPECT_EQ(Value::parse(run("meshy.tasks", {{"operation", "preview"}}))["tasks"].size(), 3u);
  transport_->answers[list] = Value::object();
  EXPECT_EQ(run("meshy.tasks", {{"operation", "preview"}}),
            "error: Meshy returned an invalid task list");
  EXPECT_EQ(transport_->calls, std::vector<std::string>(3, "GET " + list));
}

// The text around the value, {"p":""}, takes 8 bytes, so 262,137 letters make 262,145 bytes, one
// more than 256 KiB (262,144). An array payload is refused with the same message.
TEST_F(MeshyRunner, ThePayloadIsBoundedAndCarriesTheOperationsMode) {
  EXPECT_EQ(run("meshy.submit", submit("crate", Value::array({1}))),
            "error: Provide Meshy parameters up to 256 KiB");
  // {"p":"…"} of 262,145 bytes in its compact form.
  EXPECT_EQ(run("meshy.submit", submit("crate", {{"p", std::string(262145 - 8, 'a')}})),
            "error: Provide Meshy parameters up to 256 KiB");
  EXPECT_TRUE(transport_->calls.empty());
  EXPECT_TRUE(record("crate").is_null());

  ASSERT_TRUE(secrets_->remove(vok_games::meshy::kKeyItem));
  EXPECT_EQ(run("meshy.submit", submit("crate", {{"prompt", "a crate"}, {"mode", "refine"}})),
            "error: Connect Meshy in Settings > Game development before generating assets");
  EXPECT_TRUE(record("crate").is_null());  // the name stays free
  // The same runner succeeds once the key is back, so the key is read when submitting and not kept
  // from construction.
  ASSERT_TRUE(secrets_->set(vok_games::meshy::kKeyItem, "msy-test-key-0123456789"));
  transport_->answers["v2/text-to-3d"] = {{"result", "task-1"}};
  // The caller's "refine" is overwritten by the operation's "preview", both in the request sent
  // and in the saved record.
  EXPECT_EQ(run("meshy.submit", submit("crate", {{"prompt", "a crate"}, {"mode", "refine"}})),
            R"({"request":"crate","task":"task-1","reused":false})");
  EXPECT_EQ(transport_->calls.back(),
            R"(POST v2/text-to-3d {"prompt":"a crate","mode":"preview"})");
  EXPECT_EQ(record("crate")["payload"]["mode"], "preview");
}

TEST_F(MeshyRunner, AnInvalidTaskIdLeavesTheRequestUncertain) {
  // The ids are empty, one character too long at 129, and one with a slash. Their lengths 0, 129
  // and 3 give distinct request names, and "crate0" is used again for recovery below.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a/b")}) {
    const std::string name = "crate" + std::to_string(id.size());
    transport_->answers["v2/text-to-3d"] = {{"result", id}};
    EXPECT_EQ(run("meshy.submit", submit(name)),
              "error: Meshy returned an invalid task identifier");
    EXPECT_TRUE(record(name)["task"].is_null());
    // Meshy may have started a task although its id was unusable, so repeating the request is
    // refused rather than risking a second one.
    EXPECT_TRUE(run("meshy.submit", submit(name)).starts_with("error: This request may already"));
    EXPECT_EQ(run("meshy.status", {{"request", name}}),
              "error: Submission is uncertain. Check Meshy account history");
  }
  // A result that is a number counts as no id at all and gets a different message from a malformed
  // string.
  transport_->answers["v2/text-to-3d"] = {{"result", 7}};
  EXPECT_EQ(run("meshy.submit", submit("seven")),
            "error: Meshy returned no task ID. Check account history before creating another "
            "request");

  // Recovery checks the chosen id and the record before any call.
  transport_->calls.clear();
  EXPECT_EQ(run("meshy.recover", {{"request", "crate0"}, {"task", "a/b"}}),
            "error: Meshy returned an invalid task identifier");
  EXPECT_TRUE(run("meshy.recover", {{"request", "never"}, {"task", "t1"}}).starts_with("error: "));
  EXPECT_TRUE(transport_->calls.empty());
  // The answer's own id must equal the chosen one. This mismatch leaves the request without a
  // task, which is why the next attempt can still succeed.
  transport_->answers["v2/text-to-3d/t9"] = {{"id", "t8"}};
  EXPECT_EQ(run("meshy.recover", {{"request", "crate0"}, {"task", "t9"}}),
            "error: Meshy task does not match the selected task ID");
  transport_->answers["v2/text-to-3d/t9"] = {{"id", "t9"}, {"status", "PENDING"}};
  EXPECT_EQ(run("meshy.recover", {{"request", "crate0"}, {"task", "t9"}}),
            R"({"request":"crate0","task":"t9","recovered":true})");
  // Once linked, a request cannot be recovered again, even with the same task.
  EXPECT_EQ(run("meshy.recover", {{"request", "crate0"}, {"task", "t9"}}),
            "error: This request already has a task. Use meshy.status");
  EXPECT_EQ(run("meshy.status", {{"request", "crate0"}}),
            R"({"request":"crate0","task":"t9","status":"PENDING","progress":null,)"
            R"("consumed_credits":null,"error":null})");
}

TEST_F(MeshyRunner, DownloadsAreCheckedAndEachGetsAFolder) {
  transport_->answers["v1/rigging"] = {{"result", "r1"}};
  ASSERT_EQ(
      run("meshy.submit", {{"request", "hero"}, {"operation", "rig"}, {"payload", {{"x", 1}}}}),
      R"({"request":"hero","task":"r1","reused":false})");
  transport_->answers["v1/rigging/r1"] = {{"id", "r1"}, {"status", "IN_PROGRESS"}};
  EXPECT_EQ(run("meshy.download", {{"request", "hero"}}),
            "error: Meshy asset is not ready. Check meshy.status before downloading");
  transport_->answers["v1/rigging/r1"] = {{"id", "r1"}, {"status", "SUCCEEDED"}};
  EXPECT_EQ(run("meshy.download", {{"request", "hero"}}),
            "error: This Meshy task has no GLB download");
  // The animation address comes first, yet the rigged character's is the one fetched, so the
  // choice does not follow the order of the answer.
  transport_->answers["v1/rigging/r1"] = {
      {"id", "r1"},
      {"status", "SUCCEEDED"},
      {"consumed_credits", 3},
      {"result",
       {{"animation_glb_url", "https://assets.test/anim.glb"},
        {"rigged_character_glb_url", "https://assets.test/rigged.glb"}}}};
  transport_->model = glb(12, 13);
  EXPECT_EQ(run("meshy.download", {{"request", "hero"}}),
            "error: Meshy download is not a complete GLB 2 model");
  EXPECT_EQ(transport_->calls.back(), "ASSET https://assets.test/rigged.glb");
  // The model is checked before anything is written, so a rejected download leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(project() / "assets"));

  transport_->model = glb(12, 12);
  const Value first = Value::parse(run("meshy.download", {{"request", "hero"}}));
  const Value second = Value::parse(run("meshy.download", {{"request", "hero"}}));
  ASSERT_TRUE(first.contains("path")) << first.dump();
  ASSERT_TRUE(second.contains("path")) << second.dump();
  EXPECT_NE(first["path"], second["path"]);
  const std::string folder = first["path"].get<std::string>();
  EXPECT_TRUE(folder.starts_with("assets/hero-"));
  // The folder name ends in a 48-character suffix, making the path 12 + 48 + 10 = 70 characters
  // long. The suffix keeps repeated downloads of one request apart.
  EXPECT_EQ(folder.size(), std::string("assets/hero-/model.glb").size() + 48);
  EXPECT_EQ(vok_test::read_file(project() / folder), transport_->model);
  EXPECT_EQ(vok_test::read_file(project() / fs::path(folder).parent_path() / "source.json"),
            R"({"provider":"Meshy","request":"hero","task":"r1","parameters":{"x":1},)"
            R"("consumed_credits":3})");
  EXPECT_EQ(first["consumed_credits"], 3);

  // An assets folder that is a link is not followed; the ledger is as it was.
  const Value before = record("hero");
  // The real folder moves aside and a link to it takes its place, so a write through the link
  // would show up as a third folder beside the two earlier downloads.
  fs::rename(project() / "assets", tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", project() / "assets");
  EXPECT_TRUE(run("meshy.download", {{"request", "hero"}}).starts_with("error: "));
  EXPECT_EQ(record("hero"), before);
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "elsewhere")) (void)e, ++folders;
  EXPECT_EQ(folders, 2u);
}

}  // namespace
