// A project copy in flight with either side stopped at a random part, the receiving side
// while it takes the stream apart, or the bringing side while it takes the place's changes,
// by SIGKILL or SIGTERM:
// each runtime is this test program again in a process of its own (a host on a store that
// outlives it; the receiving one served on loopback, the sending one following it through its
// link), stopped while the receiving side's stream file grows, then the copy run again to its
// end. After every stop no file of the copy is torn (each is whole, in one version or
// another), and every next try completes with the copy equal to the project. The receiving
// side stopped while it applies an upload leaves its folder wholly the old version or wholly
// the new one, with its state in agreement; so does the computer that brings a copy back,
// stopped while it takes the place's changes into its own project folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "../../src/copy/bring.hpp"
#include "../../src/copy/send.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_net/base64.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_host::testing::copy_kill_e2e {
namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kJobVariable = "VOK_COPY_KILL_JOB";
constexpr std::string_view kSaid = "copy-child: ";
constexpr int kFiles = 24;
constexpr std::size_t kFileBytes = 320 * 1024;
// The rounds repeat every four: the sending side stopped in the stream by SIGKILL and by
// SIGTERM, the receiving side by SIGTERM in the stream and by SIGKILL in the apply. Under the
// sanitizers, where a round costs many times as much, two such cycles still meet every case;
// the optimised build runs six. A try may end before its mark, so a few rounds may find
// nothing in flight to stop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 8;
constexpr int kAtLeastStopped = 6;
#else
constexpr int kRounds = 24;
constexpr int kAtLeastStopped = 20;
#endif

// File `i` of the project at version `v`: a line naming both, then filler to its size.
std::string content(int i, int v, std::size_t bytes = kFileBytes) {
  std::string text = fmt::format("file {} version {}\n", i, v);
  const std::size_t size = bytes + static_cast<std::size_t>(i) * 1000;
  const char fill = static_cast<char>('a' + (i + v) % 26);
  text.resize(size, fill);
  return text;
}

// The whole file in one read (the rounds read every file of the copy several times: a
// character at a time, that was most of this process's work).
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A host on the store at `root`, which a process stopped before can have left as it was.
struct StoredHost {
  vok_sdk::testing::CleanEnv clean;
  std::shared_ptr<Host> host;
  StoredHost(const fs::path& root, std::shared_ptr<const links::Links> followed) {
    fs::create_directories(root);
    const fs::path script = root / "script.json";
    std::ofstream(script) << "[]";
    clean.mock_script(script);
    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    if (followed) opened->interaction.window().links = std::move(followed);
    host = open_host(std::move(opened->interaction), std::move(rx), {});
  }
};

void say(const std::string& line) {
  std::cout << kSaid << line << std::endl;
}

// One side of the copy, as the job file in the environment says: "receiver" serves its host
// and writes its port; "sender" sends the project once and says how it went; "bringer" says
// "opened" once its host is open, then, once the job's "go" file is there, brings the place's
// changes back and says how it went, what the place's changes are then and what a send finds
// to send.
// The copy's folder among a side's workspaces, once it holds something: the side's own window
// chat keeps a folder of its project there too (its first picture previews its first request
// there), which stays empty.
fs::path copy_in(const fs::path& workspaces) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workspaces, ec))
    if (!fs::is_empty(e.path(), ec) && !ec) return e.path();
  return {};
}

TEST(CopyKillChild, RunsOneSide) {
  const char* job_file = std::getenv(std::string(kJobVariable).c_str());
  if (!job_file) GTEST_SKIP() << "run by CopyKill as one side of a copy";
  const Json job = Json::parse(read(job_file));
  const fs::path store = job["store"].get<std::string>();
  const fs::path port_file = job["port_file"].get<std::string>();
  if (job["role"] == "receiver") {
    StoredHost h(store, nullptr);
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
    ASSERT_TRUE(listener);
    vok_server::serve::ServeOptions options;
    options.host = h.host->served();
    options.check = vok_server::serve::FixedToken{std::string(kToken)};
    auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    std::ofstream(port_file.string() + ".new") << server->port();
    fs::rename(port_file.string() + ".new", port_file);
    say("ready");
    // Until it is stopped.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  auto followed = std::make_shared<links::Links>();
  StoredHost h(store, followed);
  followed->set({links::Endpoint{.id = "box",
                                 .address = "http://127.0.0.1:" + read(port_file),
                                 .token = std::string(kToken)}});
  for (int i = 0; i < 1500 && !followed->runtime_id("box"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  vok_core::Project project = vok_core::Project::create("Site", "");
  project.id = vok_core::ProjectId(job["project"].get<std::string>());
  project.workspace = job["folder"].get<std::string>();
  const auto& projects = context(*h.host).engine->store()->projects();
  if (auto kept = projects.get(project.id.str()); kept && *kept)
    project = **kept;
  else
    ASSERT_TRUE(projects.put(project));
  vok_os::sync::CancelToken cancel;
  if (job["role"] == "bringer") {
    say("opened");
    const fs::path go = job["go"].get<std::string>();
    while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    vok_interact::held::HeldChat held;
    held.session = "s-brought";
    held.place = "box";
    held.runtime = followed->runtime_id("box").value_or("");
    held.project = project.id.str();
    auto brought = copying::place_bring(context(*h.host), held, {}, false, cancel);
    say(brought ? "brought " + brought->dump() : "failed " + brought.error().chain());
    auto changes = copying::place_changes(context(*h.host), held);
    say(changes ? "changes " + changes->dump() : "failed " + changes.error().chain());
  }
  auto sent = copying::copy_send(context(*h.host), "box", project, true, cancel);
  say(sent ? "sent " + sent->dump() : "failed " + sent.error().chain());
  followed->set({});
}

// A side of the copy in its own process.
struct Side {
  std::unique_ptr<vok_test::ChildProcess> process;
  std::string role;

  void start(const fs::path& dir, const Json& job) {
    const fs::path file = dir / (role + "-job.json");
    std::ofstream(file) << job.dump();
    vok_test::EnvGuard env;
    env.set(std::string(kJobVariable), file.string());
    process = std::make_unique<vok_test::ChildProcess>(
        vok_test::beside_test("vok_host_e2e"),
        std::vector<std::string>{"--gtest_filter=CopyKillChild.RunsOneSide"});
  }
  // Its next line of its own; "" when it ended first.
  std::string said() {
    for (std::string line; process;) {
      line = process->line();
      if (line.empty()) return "";
      if (line.starts_with(kSaid)) return line.substr(kSaid.size());
    }
    return "";
  }
  void stop(int signal) {
    if (!process) return;
    ::kill(process->pid(), signal);
    (void)process->finish();
    process.reset();
  }
  bool running() const { return process != nullptr; }
};

TEST(CopyKill, EitherSideStoppedAtARandomPartLeavesNoTornFileAndTheNextTryCompletes) {
  vok_test::TempDir dir;
  const fs::path folder = dir / "project";
  fs::create_directories(folder);
  const fs::path receiving = dir / "receiving";
  const fs::path uploads = receiving / "uploads";
  const std::string project = "p-kill-rounds";
  Side receiver{.process = nullptr, .role = "receiver"};
  Side sender{.process = nullptr, .role = "sender"};
  const Json receiver_job{
      {"role", "receiver"}, {"store", receiving.string()}, {"port_file", (dir / "port").string()}};
  const Json sender_job{{"role", "sender"},
                        {"store", (dir / "sending").string()},
                        {"port_file", (dir / "port").string()},
                        {"project", project},
                        {"folder", fs::canonical(folder).string()}};
  const auto start_receiver = [&] {
    receiver.start(dir.path(), receiver_job);
    ASSERT_EQ(receiver.said(), "ready");
  };
  // The copy's folder on the receiving side, once it was made.
  const auto copy_folder = [&] { return copy_in(receiving / "workspaces"); };
  // Every file of the copy is whole: some version of its file, never a part of one.
  const auto whole = [&](int round) {
    const fs::path at = copy_folder();
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(at, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (copy::is_temporary(name)) continue;  // what a stopped apply was writing
      int i = -1, v = -1;
      const std::string text = read(e.path());
      ASSERT_EQ(std::sscanf(text.c_str(), "file %d version %d", &i, &v), 2)
          << "round " << round << ": " << e.path();
      EXPECT_EQ(name, fmt::format("f{:02}.txt", i));
      EXPECT_TRUE(text == content(i, v))
          << "round " << round << ": " << name << " is torn (" << text.size() << " bytes)";
    }
  };
  const auto write_version = [&](int v) {
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(folder / fmt::format("f{:02}.txt", i), std::ios::binary | std::ios::trunc)
          << content(i, v);
  };
  // The receiving side's stream file of the transfer in flight (the newest: a try stopped
  // on the sending side leaves its part behind): its length, 0 while none.
  const auto streamed = [&](fs::file_time_type since) -> std::uintmax_t {
    std::error_code ec;
    std::uintmax_t size = 0;
    fs::file_time_type newest = since;
    for (const auto& e : fs::directory_iterator(uploads, ec)) {
      if (!e.path().filename().string().starts_with("copy-")) continue;
      std::error_code t;
      const auto when = e.last_write_time(t);
      if (t || when < newest) continue;
      newest = when;
      size = e.file_size(t);
    }
    return size;
  };

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  start_receiver();
  write_version(0);
  sender.start(dir.path(), sender_job);
  ASSERT_TRUE(sender.said().starts_with("sent {\"sent\":24")) << "first copy";
  sender.stop(SIGKILL);

  int stopped = 0;
  int cut_in_apply = 0;  // stops that left the copy part old, part new
  for (int round = 1; round <= kRounds; ++round) {
    write_version(round);
    const bool stop_receiver = round % 2 == 0;
    const int signal = (round / 2) % 2 == 0 ? SIGKILL : SIGTERM;
    // Somewhere in the stream of about 7.8 MiB: after 1 to 6 of its parts, so at least two
    // parts are still to come when the side is stopped.
    const std::uintmax_t at = std::uniform_int_distribution<std::uintmax_t>(1, 6)(random) << 20;
    const auto since = fs::file_time_type::clock::now();
    sender.start(dir.path(), sender_job);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Every fourth round stops the receiving side while it takes the stream apart: once the
    // first file of the copy is the new version.
    const bool in_apply = round % 4 == 0;
    const std::string first_line = fmt::format("file 0 version {}\n", round);
    const auto applying = [&] {
      std::ifstream in(copy_folder() / "f00.txt", std::ios::binary);
      std::string head(first_line.size(), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      return in && head == first_line;
    };
    std::uintmax_t seen = 0;
    for (std::uintmax_t now = 0; std::chrono::steady_clock::now() < deadline;) {
      if (in_apply) {
        if (applying()) {
          ++stopped;
          break;
        }
        // Polled as the stream is: a loop that only yields would take a core from the two
        // sides it waits for.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      now = streamed(since);
      if (now >= at) {
        ++stopped;
        break;
      }
      if (seen > 0 && now == 0) break;  // applied and gone before its mark
      seen = std::max(seen, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (stop_receiver ? receiver : sender).stop(signal);
    if (in_apply) {
      int fresh = 0;
      for (int i = 0; i < kFiles; ++i)
        fresh += read(copy_folder() / fmt::format("f{:02}.txt", i)) == content(i, round);
      if (fresh < kFiles) ++cut_in_apply;
    }
    sender.stop(SIGKILL);  // a sender whose receiver stopped ends its try there
    whole(round);
    if (!receiver.running()) start_receiver();
    // The next try completes, and the copy is the project.
    sender.start(dir.path(), sender_job);
    const std::string said = sender.said();
    EXPECT_TRUE(said.starts_with("sent {")) << "round " << round << ": " << said;
    sender.stop(SIGKILL);
    whole(round);
    for (int i = 0; i < kFiles; ++i)
      EXPECT_TRUE(read(copy_folder() / fmt::format("f{:02}.txt", i)) == content(i, round))
          << "round " << round << ": file " << i;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(copy_folder(), ec))
      EXPECT_FALSE(copy::is_temporary(e.path().filename().string())) << e.path();
  }
  // Most stops came while the stream was on its way (a try may end before its mark).
  std::cout << "stopped in flight: " << stopped << " of " << kRounds
            << ", in the apply with files left to take: " << cut_in_apply << " of " << kRounds / 4
            << "\n";
  EXPECT_GE(stopped, kAtLeastStopped);
  receiver.stop(SIGKILL);
}

// The receiving side stopped (SIGKILL and SIGTERM in turn) at a random moment after the last
// part of an upload of 40 changed files arrived, while it applies the stream: once it is
// started again, before anything else is asked of it, its folder on disk is wholly the old
// version or wholly the new one, and its state agrees (the epoch raised only for the new one,
// nothing changed against the base manifest). The upload sent again then completes.
TEST(CopyKill, AReceiverStoppedWhileItAppliesLeavesTheOldVersionOrTheNew) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kApplyRounds = 10;
#else
  constexpr int kApplyRounds = 14;
#endif
  constexpr int kApplyFiles = 40;
  constexpr std::size_t kApplyBytes = 100 * 1024;
  constexpr std::size_t kPart = 1 << 20;
  vok_test::TempDir dir;
  const fs::path from = dir / "from";
  const fs::path receiving = dir / "receiving";
  Side receiver{.process = nullptr, .role = "receiver"};
  const Json receiver_job{
      {"role", "receiver"}, {"store", receiving.string()}, {"port_file", (dir / "port").string()}};
  std::string url;
  const auto start_receiver = [&] {
    std::error_code ec;
    fs::remove(dir / "port", ec);
    receiver.start(dir.path(), receiver_job);
    ASSERT_EQ(receiver.said(), "ready");
    url = "http://127.0.0.1:" + read(dir / "port") + "/rpc";
  };
  const Json origin{{"origin", "r-desk-kill"}, {"origin_project", "p-apply"}, {"name", "Site"}};
  // One call of the copy family: its result, or {"error": text}.
  const auto rpc = [&](const std::string& method, Json params) -> Json {
    for (const auto& [k, v] : origin.items()) params[k] = v;
    const auto answer =
        vok_server::testing::curl_request({"POST",
                                           url,
                                           {"x-vok-token: " + std::string(kToken)},
                                           Json{{"method", method}, {"params", params}}.dump(),
                                           {}});
    const Json body = Json::parse(answer.body, nullptr, false);
    if (!body.is_object()) return Json{{"error", "no answer: " + answer.body}};
    if (body.value("ok", false)) return body["result"];
    return Json{{"error", body.value("error", Json("")).dump()}};
  };
  struct Stream {
    std::string id, bytes;
    Json manifest;
  };
  const auto packed = [&](int v) {
    std::vector<std::string> paths;
    for (int i = 0; i < kApplyFiles; ++i) {
      const std::string name = fmt::format("f{:02}.txt", i);
      std::ofstream(from / name, std::ios::binary | std::ios::trunc) << content(i, v, kApplyBytes);
      ::chmod((from / name).c_str(), 0644);
      paths.push_back(name);
    }
    EXPECT_TRUE(copy::pack(from, paths, {}, false, dir / "stream.tar"));
    copy::Manifest m;
    EXPECT_TRUE(m.update(from, paths));
    return Stream{.id = fmt::format("apply-round-{}", v),
                  .bytes = read(dir / "stream.tar"),
                  .manifest = vok_core::json::to_value(m).value_or(Json())};
  };
  // The longest a last part took to be answered, applied whole: the stops fall within it.
  std::chrono::microseconds applying_takes{1000};
  // The parts of `s` from `offset` on, as a sender sends them, each at the `next` it is told.
  const auto upload = [&](const Stream& s, std::uint64_t epoch, bool first) -> Json {
    std::size_t offset = 0;
    for (int calls = 0; calls < 64; ++calls) {
      const bool last = offset + kPart >= s.bytes.size();
      Json params{{"stream", s.id},
                  {"epoch", epoch},
                  {"offset", offset},
                  {"data", vok_net::base64(std::string_view(s.bytes).substr(offset, kPart))},
                  {"last", last},
                  {"first", first},
                  {"manifest", s.manifest}};
      const auto sent = std::chrono::steady_clock::now();
      const Json answer = rpc("copy_put", params);
      if (last && answer.value("done", false))
        applying_takes =
            std::max(applying_takes, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - sent));
      if (!answer.is_object() || answer.contains("error") || answer.value("done", false))
        return answer;
      offset = answer.value("next", std::size_t{0});
    }
    return Json{{"error", "the upload did not end"}};
  };
  const auto copy_folder = [&] { return copy_in(receiving / "workspaces"); };
  // How many files of the copy are version `v`, every one of them being `v` or `old`.
  const auto counted = [&](int old, int v) {
    int fresh = 0;
    for (int i = 0; i < kApplyFiles; ++i) {
      const std::string text = read(copy_folder() / fmt::format("f{:02}.txt", i));
      const bool is_new = text == content(i, v, kApplyBytes);
      EXPECT_TRUE(is_new || text == content(i, old, kApplyBytes)) << "file " << i << " is torn";
      fresh += is_new;
    }
    return fresh;
  };
  const auto agrees = [&](std::uint64_t epoch) {
    const Json state = rpc("copy_state", Json::object());
    ASSERT_FALSE(state.contains("error")) << state.dump();
    EXPECT_EQ(state["epoch"], epoch);
    for (const char* list : {"changed", "added", "deleted", "modes"})
      EXPECT_EQ(state["changes"][list], Json::array()) << list << ": " << state.dump();
  };

  start_receiver();
  fs::create_directories(from);
  // The first copy, whole.
  const Json done = upload(packed(0), 0, true);
  ASSERT_TRUE(done.value("done", false)) << done.dump();
  ASSERT_EQ(counted(0, 0), kApplyFiles);
  agrees(1);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::uint64_t epoch = 1;
  int wholly_old = 0;
  int wholly_new = 0;
  int cut_landing = 0;
  for (int round = 1; round <= kApplyRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int signal = round % 2 == 0 ? SIGKILL : SIGTERM;
    const Stream s = packed(round);
    // Every part but the last, then the last one on a thread of its own, and the stop a random
    // time after it went out: while the stream is taken apart or its files move in.
    const std::size_t last_at = (s.bytes.size() - 1) / kPart * kPart;
    std::size_t offset = 0;
    while (offset < last_at) {
      const Json answer = rpc(
          "copy_put", {{"stream", s.id},
                       {"epoch", epoch},
                       {"offset", offset},
                       {"data", vok_net::base64(std::string_view(s.bytes).substr(offset, kPart))},
                       {"last", false}});
      ASSERT_FALSE(answer.contains("error")) << answer.dump();
      offset = answer.value("next", std::size_t{0});
    }
    std::atomic<bool> answered = false;
    std::thread last([&] {
      answered =
          !rpc("copy_put", {{"stream", s.id},
                            {"epoch", epoch},
                            {"offset", last_at},
                            {"data", vok_net::base64(std::string_view(s.bytes).substr(last_at))},
                            {"last", true},
                            {"manifest", s.manifest}})
               .is_null();
    });
    // Until the upload's staging folder is there (or, should it never be, its first file new),
    // then a random part of the time an apply takes.
    const auto applying = [&] {
      std::error_code ec;
      if (fs::exists(receiving / "copy-staging" / s.id, ec)) return true;
      const std::string line = fmt::format("file 0 version {}\n", round);
      std::ifstream in(copy_folder() / "f00.txt", std::ios::binary);
      std::string head(line.size(), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      return in && head == line;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!applying() && !answered && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, applying_takes.count())(random)));
    receiver.stop(signal);
    last.join();
    // A stop while the files moved in leaves some of them new until the restart finishes it.
    int moved = 0;
    for (int i = 0; i < kApplyFiles; ++i)
      moved += read(copy_folder() / fmt::format("f{:02}.txt", i)) == content(i, round, kApplyBytes);
    if (moved > 0 && moved < kApplyFiles) ++cut_landing;

    start_receiver();
    // Before anything is asked of it: the folder on disk is one version or the other.
    const int fresh = counted(round - 1, round);
    EXPECT_TRUE(fresh == 0 || fresh == kApplyFiles)
        << fresh << " of " << kApplyFiles << " files are new";
    (fresh == kApplyFiles ? wholly_new : wholly_old) += 1;
    agrees(fresh == kApplyFiles ? epoch + 1 : epoch);
    // The sender's retry: answered from the receipt when it was applied, applied now when not.
    const Json again = upload(s, epoch, false);
    ASSERT_TRUE(again.value("done", false)) << again.dump();
    EXPECT_EQ(again["applied"]["written"].size(), static_cast<std::size_t>(kApplyFiles));
    EXPECT_EQ(counted(round - 1, round), kApplyFiles);
    ++epoch;
    agrees(epoch);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(copy_folder(), ec))
      EXPECT_FALSE(copy::is_temporary(e.path().filename().string())) << e.path();
    EXPECT_TRUE(fs::is_empty(receiving / "copy-staging", ec) || ec);
  }
  std::cout << "stopped in the apply: " << kApplyRounds << ", wholly old after: " << wholly_old
            << ", wholly new after: " << wholly_new
            << ", of them cut while the files moved in: " << cut_landing << "\n";
  receiver.stop(SIGKILL);
}

// The bringing side stopped (SIGKILL and SIGTERM, two rounds each in turn) at a random moment
// while it takes the place's changes of 160 files into its own project folder: in one round
// of two while the pack is on its way or taken apart, in the other once its files begin to
// move in. Once it is started again, before it is asked anything, its folder on disk is wholly
// the old version or wholly the new one; its next bring then brings every file (resumed or
// anew; none when the stopped one had come to its end: the state agrees with the folder, or
// the files would wait as changed on both sides), after which neither side has a change left.
TEST(CopyKill, ABringerStoppedWhileItTakesThePlacesChangesLeavesTheOldVersionOrTheNew) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kBringRounds = 10;
#else
  constexpr int kBringRounds = 12;
#endif
  constexpr int kBringFiles = 160;
  vok_test::TempDir dir;
  const fs::path folder = dir / "project";
  fs::create_directories(folder);
  const fs::path bringing = dir / "bringing";
  const fs::path go = dir / "go";
  const std::string project = "p-bring-rounds";
  // File `i` at version `v`, 2 KiB.
  const auto text = [](int i, int v) {
    std::string t = fmt::format("file {} version {}\n", i, v);
    t.resize(2048, static_cast<char>('a' + (i + v) % 26));
    return t;
  };
  const auto name = [](int i) { return fmt::format("f{:03}.txt", i); };
  Side place{.process = nullptr, .role = "receiver"};
  Side bringer{.process = nullptr, .role = "bringer"};
  place.start(dir.path(), Json{{"role", "receiver"},
                               {"store", (dir / "place").string()},
                               {"port_file", (dir / "port").string()}});
  ASSERT_EQ(place.said(), "ready");
  const Json job{{"role", "bringer"},
                 {"store", bringing.string()},
                 {"port_file", (dir / "port").string()},
                 {"project", project},
                 {"folder", fs::canonical(folder).string()},
                 {"go", go.string()}};
  const auto start_bringer = [&] {
    std::error_code ec;
    fs::remove(go, ec);
    bringer.start(dir.path(), job);
    ASSERT_EQ(bringer.said(), "opened");
  };
  for (int i = 0; i < kBringFiles; ++i)
    std::ofstream(folder / name(i), std::ios::binary | std::ios::trunc) << text(i, 0);
  // The first copy, sent from the bringing side's store.
  Side sender{.process = nullptr, .role = "sender"};
  Json sender_job = job;
  sender_job["role"] = "sender";
  sender.start(dir.path(), sender_job);
  ASSERT_TRUE(sender.said().starts_with("sent {\"sent\":160")) << "first copy";
  sender.stop(SIGKILL);
  const fs::path there = copy_in(dir / "place" / "workspaces");
  ASSERT_FALSE(there.empty());

  // How many files here are version `v`, every one of them being `v` or `old`.
  const auto counted = [&](int old, int v) {
    int fresh = 0;
    for (int i = 0; i < kBringFiles; ++i) {
      const std::string now = read(folder / name(i));
      const bool is_new = now == text(i, v);
      EXPECT_TRUE(is_new || now == text(i, old)) << name(i) << " is neither version";
      fresh += is_new;
    }
    return fresh;
  };
  const auto is_new = [&](int i, int v) { return read(folder / name(i)) == text(i, v); };
  // Whether a pack is on its way here since `since`: its stream file in the bringing store's
  // uploads.
  const auto downloading = [&](fs::file_time_type since) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bringing / "uploads", ec)) {
      std::error_code t;
      if (e.path().filename().string().starts_with("copy-") && e.last_write_time(t) >= since && !t)
        return true;
    }
    return false;
  };
  // The bring that went, run to its end: it brought every file (or none, when `done` says a
  // bring stopped after its end had brought them) and waits for none, the place has no change
  // left, a send finds nothing to send, and the folder is the new version.
  const auto finishes = [&](int v, bool done) {
    const std::string brought = bringer.said();
    ASSERT_TRUE(brought.starts_with("brought {")) << brought;
    const Json answer = Json::parse(brought.substr(8));
    const std::size_t written = answer["written"].size();
    EXPECT_TRUE(written == static_cast<std::size_t>(kBringFiles) || (done && written == 0))
        << brought;
    EXPECT_EQ(answer["waiting"], Json::array()) << brought;
    EXPECT_EQ(answer["refused"], Json::array()) << brought;
    const std::string changes = bringer.said();
    ASSERT_TRUE(changes.starts_with("changes {")) << changes;
    EXPECT_EQ(Json::parse(changes.substr(8))["count"], 0) << changes;
    const std::string sent = bringer.said();
    ASSERT_TRUE(sent.starts_with("sent {")) << sent;
    EXPECT_EQ(Json::parse(sent.substr(5)), (Json{{"sent", 0}, {"kept_back", Json::array()}}));
    bringer.stop(SIGKILL);
    EXPECT_EQ(counted(v - 1, v), kBringFiles);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
      EXPECT_FALSE(copy::is_temporary(e.path().filename().string())) << e.path();
    EXPECT_TRUE(fs::is_empty(bringing / "copy-staging", ec) || ec);
  };
  const auto write_there = [&](int v) {
    for (int i = 0; i < kBringFiles; ++i)
      std::ofstream(there / name(i), std::ios::binary | std::ios::trunc) << text(i, v);
  };

  // A bring run whole, timed as the parent sees it: from its pack on its way to its first file
  // moved in, and from there to its last.
  using Clock = std::chrono::steady_clock;
  write_there(1);
  start_bringer();
  const auto began = fs::file_time_type::clock::now();
  std::ofstream(go) << "go";
  Clock::time_point on_way{}, first{}, last{};
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       last == Clock::time_point{} && Clock::now() < deadline;) {
    const auto now = Clock::now();
    if (on_way == Clock::time_point{} && downloading(began)) on_way = now;
    if (first == Clock::time_point{} && is_new(0, 1)) first = now;
    if (is_new(kBringFiles - 1, 1)) last = now;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_NE(last, Clock::time_point{});
  if (on_way == Clock::time_point{}) on_way = first;
  const auto micros = [](Clock::duration d) {
    return std::max<std::int64_t>(1000,
                                  std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  const std::int64_t taking = micros(first - on_way);
  const std::int64_t moving = micros(last - first);
  finishes(1, false);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  int wholly_old = 0, wholly_new = 0, cut_moving = 0;
  for (int round = 2; round < 2 + kBringRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int signal = (round / 2) % 2 == 0 ? SIGKILL : SIGTERM;
    const bool while_moving = round % 2 == 0;
    write_there(round);
    start_bringer();
    const auto since = fs::file_time_type::clock::now();
    std::ofstream(go) << "go";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto ready = [&] { return while_moving ? is_new(0, round) : downloading(since); };
    while (!ready() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Twice the time the files took to move in: some stops come after the last of them.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
            0, while_moving ? 2 * moving : taking)(random)));
    bringer.stop(signal);
    int moved = 0;
    for (int i = 0; i < kBringFiles; ++i) moved += is_new(i, round);
    if (moved > 0 && moved < kBringFiles) ++cut_moving;

    start_bringer();
    // Before anything is asked of it: the folder on disk is one version or the other.
    const int fresh = counted(round - 1, round);
    EXPECT_TRUE(fresh == 0 || fresh == kBringFiles)
        << fresh << " of " << kBringFiles << " files are new";
    (fresh == kBringFiles ? wholly_new : wholly_old) += 1;
    std::ofstream(go) << "go";
    finishes(round, fresh == kBringFiles);
  }
  std::cout << "stopped in the bring: " << kBringRounds << ", wholly old after: " << wholly_old
            << ", wholly new after: " << wholly_new
            << ", of them cut while the files moved in: " << cut_moving << "\n";
  place.stop(SIGKILL);
}

}  // namespace
}  // namespace vok_host::testing::copy_kill_e2e
