// Saved edits over their whole life on a real store: a 5 MiB saved edit uploaded in pieces
// by another process that is killed halfway (SIGKILL and SIGTERM), then resumed here to the
// same bytes; and ten thousand save-and-remove cycles that leave the quota where it started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "draft_fixture.hpp"

extern char** environ;

namespace drafts_test {
namespace {

constexpr const char* kChildRoot = "VOK_DRAFT_UPLOAD_ROOT";
constexpr std::uint32_t kChunksBeforeKill = 3;

std::string five_mib_json() {
  return draft_json("doc-1", 5 * d::kChunkBytes);
}

// Run by the test below in a process of its own: begins the upload, stores the first chunks,
// reports them on descriptor 3 and waits on its input until it is killed.
TEST(DraftUploadChild, UploadsUntilKilled) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "run by DraftLifecycle.UploadKilledHalfwayResumes";
  DraftProject f{std::filesystem::path(root)};
  const std::string json = five_mib_json();
  ASSERT_EQ(*f.drafts->uploads().begin("big", "doc-1", json.size(), d::digest(json)), "uploading");
  for (std::uint32_t i = 0; i < kChunksBeforeKill; ++i)
    ASSERT_EQ(message_of(f.drafts->uploads().put_chunk(
                  "big", i, json.substr(i * d::kChunkBytes, d::kChunkBytes))),
              "");
  const char done = 'k';
  ASSERT_EQ(write(3, &done, 1), 1);
  char wait = 0;
  (void)read(0, &wait, 1);  // blocks until the parent kills this process
}

TEST(DraftLifecycle, UploadKilledHalfwayResumes) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    vok_test::TempDir root;
    { DraftProject setup{root.path()}; }
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 3);
    const std::string filter = "--gtest_filter=DraftUploadChild.UploadsUntilKilled";
    const std::string env = std::string(kChildRoot) + "=" + root.path().string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    char got = 0;
    ASSERT_EQ(read(from_child[0], &got, 1), 1) << "the child stopped before its chunks";
    ASSERT_EQ(kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    close(to_child[1]);
    close(from_child[0]);

    // Resumed by another process: the stored chunks are kept, the rest sent, the upload
    // finished, and the saved edit reads back whole.
    DraftProject f{root.path()};
    const std::string json = five_mib_json();
    ASSERT_EQ(*f.drafts->uploads().begin("big", "doc-1", json.size(), d::digest(json)),
              "uploading");
    EXPECT_EQ(message_of(f.drafts->uploads().finish("big", kTestDrafts)),
              "Saved edit upload is incomplete");
    for (std::uint32_t i = 0; i < kChunksBeforeKill; ++i)
      EXPECT_TRUE(*f.drafts->chunks().read("big", i)) << i;
    EXPECT_FALSE(*f.drafts->chunks().read("big", kChunksBeforeKill));
    const std::uint32_t chunks = *d::chunk_count(json.size());
    for (std::uint32_t i = 0; i < chunks; ++i)
      ASSERT_EQ(message_of(f.drafts->uploads().put_chunk(
                    "big", i, json.substr(i * d::kChunkBytes, d::kChunkBytes))),
                "");
    ASSERT_EQ(message_of(f.drafts->uploads().finish("big", kTestDrafts)), "");
    auto loaded = f.drafts->load_validated("big", kTestDrafts);
    ASSERT_TRUE(loaded) << message_of(loaded);
    EXPECT_EQ(loaded->first.json, json);
    EXPECT_EQ(f.quota().active, 1u);
  }
}

// A private folder in memory (/dev/shm when there is one): the cycles below test the quota's
// accounting over many records, not the disk's flushes, which would make them take minutes.
struct MemoryFolder {
  MemoryFolder() {
    std::string base = std::filesystem::is_directory("/dev/shm")
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path().string();
    std::string text = base + "/vok-drafts-XXXXXX";
    EXPECT_NE(::mkdtemp(text.data()), nullptr);
    path = text;
  }
  ~MemoryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

TEST(DraftLifecycle, TenThousandCyclesLeaveTheQuotaWhereItStarted) {
  MemoryFolder memory;
  DraftProject f{memory.path};
  const d::Quota start = f.quota();
  const std::string image(3000, 'i');
  const auto assets = nlohmann::json::array({f.asset(image)});
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "edit-" + std::to_string(i);
    auto draft = *read_test_draft(draft_json("doc-1", static_cast<std::size_t>(i % 7), assets));
    ASSERT_EQ(message_of(f.drafts->save(id, draft)), "") << i;
    auto removed = f.drafts->remove(id);
    ASSERT_TRUE(removed && *removed) << i << ": " << message_of(removed);
  }
  const d::Quota end = f.quota();
  EXPECT_EQ(end.reserved_bytes, start.reserved_bytes);
  EXPECT_EQ(end.active, start.active);
  // A new saved edit still fits, and the removed identities stay used.
  auto draft = *read_test_draft(draft_json("doc-1", 1, assets));
  EXPECT_EQ(message_of(f.drafts->save("after", draft)), "");
  EXPECT_EQ(message_of(f.drafts->save("edit-9999", draft)), "Saved edit identity was already used");
}

}  // namespace
}  // namespace drafts_test
