// A project folder sent to another runtime in parts, against a runtime whose answers the test
// writes: which batches go (their parts, offsets and sizes), the progress between them, the
// finish or the cancel, and the folder's walk with its limits and what it passes over.
#include "vok_desktop/remote/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vok_core/json/value.hpp"
#include "vok_desktop/remote/call.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::remote {
namespace {

namespace fake = vok_test::fake;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_client::Value;

// A refusal sent as HTTP 200 with ok false is not tried again, so in these tests each scripted
// reply answers one call. A 503 would be retried and use up the replies meant for later calls.
const CallTimingForTesting kQuickCalls{.attempt = 5000ms, .first_pause = 10ms};

// The result goes in as raw JSON text, so a caller passes valid JSON and not a bare word. The
// doubled braces are fmt's escapes for single ones: the default gives {"ok":true,"result":{}}.
std::string answered(std::string_view result = "{}") {
  return fake::whole(200, "application/json", fmt::format(R"({{"ok":true,"result":{}}})", result));
}

// Makes the missing parent folders first, so a test can write "b/c.txt" in one step; an existing
// file is replaced.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// What the runtime was asked: one line per call, the parts of a batch as path@offset+size.
std::vector<std::string> calls_of(fake::Server& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    const Value body = Value::parse(r.body);
    const std::string method = body["method"];
    const Value& params = body["params"];
    std::string line = method;
    if (method == "upload_project_parts") {
      line += " [";
      bool first = true;
      for (const auto& part : params["parts"]) {
        // The size shown is that of the decoded bytes, not of the longer base64 text, so it
        // compares directly with file sizes and offsets. Data that does not decode shows as +0.
        const auto data = vok_net::base64_decode(part["data"].get<std::string>());
        line += fmt::format("{}{}@{}+{}", first ? "" : " ", part["path"].get<std::string>(),
                            part["offset"].get<std::uint64_t>(), data ? data->size() : 0);
        first = false;
      }
      line += "]";
    } else if (method == "upload_project_finish") {
      line += " " + params["name"].get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

struct Sent {
  DesktopResult<Value> result;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Sends root under the name "Site" and records each progress report. The root must be a readable
// folder of at most 50,000 files and 1 GiB, because the folder is dereferenced below. With
// stop_after 1 the first report already answers false; a negative value never stops.
Sent send(fake::Server& server, const fs::path& root, int stop_after = -1) {
  auto folder = Folder::read_at_most(root, 50'000, 1ULL << 30);
  EXPECT_TRUE(folder && *folder);
  // Result starts as an error, so a Sent cannot pass for a success before send_folder has given
  // its own outcome.
  Sent out{.result = std::unexpected(DesktopError("not run")), .progress = {}};
  const vok_client::Client client(server.base(), "t");
  out.result = send_folder(
      [&](std::string_view method, const Value& params) {
        return call(client, method, params, vok_client::CancelToken::never(), kQuickCalls);
      },
      **folder, "Site",
      [&](std::uint64_t files, std::uint64_t bytes) {
        // The report is stored before the count is compared, so the report that stops the copy is
        // in the list too.
        out.progress.emplace_back(files, bytes);
        return stop_after < 0 || static_cast<int>(out.progress.size()) < stop_after;
      });
  return out;
}

TEST(RemoteUpload, BatchesCarryAtMostHalfAMebibyteAndTwoHundredParts) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // Counts only batches that carry parts. The opening call with an empty list and the finish
    // come on top, which is why the checks below add 2.
    std::size_t batches;
    std::vector<std::string> calls;  // empty: only the count of batches is checked
    std::pair<std::uint64_t, std::uint64_t> last_progress;
  };
  const std::vector<Case> cases{
      {"an empty folder",
       [](const fs::path&) {},
       0,
       {"upload_project_parts []", "upload_project_finish Site"},
       {0, 0}},
      {"three empty files",
       [](const fs::path& d) {
         // Empty files still travel as parts of size 0; otherwise they would be absent at the
         // other end.
         for (const char* n : {"a", "b", "c"}) put(d / n, "");
       },
       1,
       {"upload_project_parts []", "upload_project_parts [a@0+0 b@0+0 c@0+0]",
        "upload_project_finish Site"},
       {3, 0}},
      {"a first file of exactly one batch",
       [](const fs::path& d) {
         // The first file fills the batch to its last byte, so b.txt opens a second one: 524288 +
         // 3 = 524291 bytes in all.
         put(d / "a.bin", std::string(kBatchBytes, 'x'));
         put(d / "b.txt", "bee");
       },
       2,
       {"upload_project_parts []", "upload_project_parts [a.bin@0+524288]",
        "upload_project_parts [b.txt@0+3]", "upload_project_finish Site"},
       {2, 524291}},
      {"a first file of 1300000 bytes",
       [](const fs::path& d) {
         // Two full batches take 1048576 bytes and leave 251424. That rest leaves room, so the
         // small file joins it in the third batch instead of getting its own.
         put(d / "a.bin", std::string(1'300'000, 'y'));
         put(d / "b/c.txt", "sea");
       },
       3,
       {"upload_project_parts []", "upload_project_parts [a.bin@0+524288]",
        "upload_project_parts [a.bin@524288+524288]",
        "upload_project_parts [a.bin@1048576+251424 b/c.txt@0+3]", "upload_project_finish Site"},
       {2, 1'300'003}},
      {"450 small files",
       [](const fs::path& d) {
         // At one byte each the size limit is far off, so the limit on parts decides: 200 + 200 +
         // 50.
         for (int i = 0; i < 450; ++i) put(d / fmt::format("f{:03}.txt", i), "z");
       },
       3,
       {},
       {450, 450}},
  };
  for (const auto& c : cases) {
    vok_test::TempDir dir;
    c.make(dir.path());
    fake::Server server;
    // Replies are used in the order they are queued: one for the opening call, one per batch, and
    // then the finish's, whose value send_folder must hand back.
    for (std::size_t i = 0; i < c.batches + 1; ++i) server.reply(answered());
    server.reply(answered(R"({"project":"p1"})"));
    const Sent sent = send(server, dir.path());
    ASSERT_TRUE(sent.result) << c.name << ": " << sent.result.error().message();
    EXPECT_EQ(*sent.result, Value::parse(R"({"project":"p1"})")) << c.name;
    const auto calls = calls_of(server);
    EXPECT_EQ(calls.size(), c.batches + 2) << c.name;
    if (!c.calls.empty()) {
      EXPECT_EQ(calls, c.calls) << c.name;
    }
    // Holds for the empty folder as well: progress is reported at least once, as 0 files and 0
    // bytes.
    ASSERT_FALSE(sent.progress.empty()) << c.name;
    EXPECT_EQ(sent.progress.back(), c.last_progress) << c.name;
    // Matched by the case's name, so renaming the case means changing this text too, or the counts
    // below are skipped.
    if (c.name == "450 small files") {
      // Each part prints one @ and these file names hold none, so counting them counts parts.
      // Index 0 is the opening call.
      EXPECT_EQ(std::ranges::count(calls[1], '@'), 200) << calls[1].substr(0, 80);
      EXPECT_EQ(std::ranges::count(calls[2], '@'), 200);
      EXPECT_EQ(std::ranges::count(calls[3], '@'), 50);
    }
  }
}

TEST(RemoteUpload, AFailureOrAStopCancelsTheUploadThere) {
  vok_test::TempDir dir;
  // Each file is exactly one batch long, so batches and files pair up and the second batch begins
  // with b.bin.
  put(dir.path() / "a.bin", std::string(kBatchBytes, 'a'));
  put(dir.path() / "b.bin", std::string(kBatchBytes, 'b'));
  put(dir.path() / "c.bin", std::string(kBatchBytes, 'c'));
  {  // The second batch is refused: no third, one cancel, the error names its first path.
    fake::Server server;
    server.reply(answered());
    server.reply(answered());
    server.reply(fake::whole(200, "application/json", R"({"ok":false,"error":"disk full"})"));
    // This reply is for the cancel, which is a call of its own and comes after the refusal.
    server.reply(answered());
    const Sent sent = send(server, dir.path());
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().message().substr(0, 7), "b.bin: ");
    EXPECT_NE(sent.result.error().message().find("disk full"), std::string::npos)
        << sent.result.error().message();
    EXPECT_EQ(calls_of(server),
              (std::vector<std::string>{
                  "upload_project_parts []", "upload_project_parts [a.bin@0+524288]",
                  "upload_project_parts [b.bin@0+524288]", "upload_project_cancel"}));
  }
  {  // The person stops after the first batch.
    fake::Server server;
    // Opening call, first batch, cancel. The opening call brings no progress report, otherwise the
    // stop would come before a.bin.
    for (int i = 0; i < 3; ++i) server.reply(answered());
    const Sent sent = send(server, dir.path(), 1);
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().message(), "the copy was stopped");
    EXPECT_EQ(calls_of(server), (std::vector<std::string>{"upload_project_parts []",
                                                          "upload_project_parts [a.bin@0+524288]",
                                                          "upload_project_cancel"}));
  }
  {  // The finish is refused: cancelled too, with the finish's failure.
    fake::Server server;
    // The opening call and three batches succeed, so only the finish fails.
    for (int i = 0; i < 4; ++i) server.reply(answered());
    server.reply(fake::whole(200, "application/json", R"({"ok":false,"error":"name taken"})"));
    server.reply(answered());
    const Sent sent = send(server, dir.path());
    ASSERT_FALSE(sent.result);
    EXPECT_NE(sent.result.error().message().find("name taken"), std::string::npos);
    EXPECT_EQ(calls_of(server).back(), "upload_project_cancel");
  }
}

TEST(RemoteUpload, TheWalkCountsRegularFilesOnlyWithinItsLimits) {
  vok_test::TempDir dir;
  const fs::path root = dir.path() / "site";
  put(root / "b.txt", "12345");
  put(root / "a/x.txt", "123");
  put(root / "a/y.txt", "");
  // Links inside the folder are passed over, to files and to folders alike. Following this one
  // would list b.txt twice, and following the one to outside would bring in secret.txt.
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_directories(dir.path() / "outside");
  put(dir.path() / "outside/secret.txt", "s");
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  ::mkfifo((root / "pipe").c_str(), 0600);

  // The limits fit exactly: three files and 5 + 3 + 0 = 8 bytes. Counting a link or the pipe as a
  // file would exceed them and give no folder.
  auto folder = Folder::read_at_most(root, 3, 8);
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->files, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"a/x.txt", 3}, {"a/y.txt", 0}, {"b.txt", 5}}));
  EXPECT_EQ((*folder)->bytes(), 8U);
  // One file or one byte more than allowed: nothing.
  EXPECT_FALSE(*Folder::read_at_most(root, 2, 8));
  // Exceeding a limit is a success holding no folder, hence the dereference; a path that is not a
  // folder, further down, is an error with a message.
  EXPECT_FALSE(*Folder::read_at_most(root, 3, 7));
  // A link given as the folder is followed.
  fs::create_directory_symlink(root, dir.path() / "via");
  auto via = Folder::read_at_most(dir.path() / "via", 3, 8);
  ASSERT_TRUE(via && *via);
  EXPECT_EQ((*via)->files.size(), 3U);
  auto not_folder = Folder::read_at_most(root / "b.txt", 3, 8);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), (root / "b.txt").string() + " is not a folder");
  // A name that is not UTF-8, of a file or of a folder, is passed over: two of them would
  // arrive under one name.
  put(root /
          "\xff"
          "1.txt",
      "x");
  put(root / "\xfe\xff/in.txt", "x");
  // The limits are still the exact ones, so names passed over do not count towards them either.
  auto named = Folder::read_at_most(root, 3, 8);
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->files.size(), 3U);
  // The literal is split because a hex escape takes every hex digit after it: joined, the 1 would
  // become part of the escape.
  fs::remove(root /
             "\xff"
             "1.txt");
  fs::remove_all(root / "\xfe\xff");
  // Names that only begin with two dots are files and folders of the project like any other.
  put(root / "..notes", "n");
  put(root / "..drafts/one.txt", "1");
  // Two more files of one byte each raise the exact limits from 3 and 8 to 5 and 10. The list is
  // compared in order, and a dot sorts before letters.
  auto dotted = Folder::read_at_most(root, 5, 10);
  ASSERT_TRUE(dotted && *dotted);
  EXPECT_EQ(
      (*dotted)->files,
      (std::vector<std::pair<std::string, std::uint64_t>>{
          {"..drafts/one.txt", 1}, {"..notes", 1}, {"a/x.txt", 3}, {"a/y.txt", 0}, {"b.txt", 5}}));
}

}  // namespace
}  // namespace vok_desktop::remote
