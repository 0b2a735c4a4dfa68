// Writer liveness from process ids and start times, with real child processes, and the
// recovery of calls left running: those of dead writers (or of a reused pid) are marked
// interrupted, those of live writers and everything not running are left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fakes.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/command.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::engine {
namespace {

using testing::StoreFolder;
using vok_core::Invocation;
using vok_core::InvocationStatus;

constexpr std::string_view kProject = "6f1c2a0e-8d4b-4c7e-9a55-0b1e2f3a4b5c";
constexpr std::string_view kInterrupted =
    "interrupted: the process stopped before this call finished";

// A child that sleeps until it is killed, with its pid and start time.
struct Sleeper {
  vok_os::process::Child child;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;

  static Sleeper run() {
    auto child =
        VOK_MUST(vok_os::process::Command("/bin/sleep").arg("1000").kill_on_drop(true).spawn());
    auto pid = static_cast<std::uint32_t>(*child.id());
    auto start = process::start_time(pid);
    EXPECT_TRUE(start);
    return Sleeper{std::move(child), pid, start.value_or(0)};
  }
  // Kills and reaps the child: its pid names no process afterwards.
  void end() {
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(vok_os::sync::CancelToken::never()));
  }
};

TEST(WriterLiveness, OwnProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto own = process::own_start();
  ASSERT_TRUE(own);
  EXPECT_EQ(process::own_start(), own);
  EXPECT_EQ(process::start_time(self), own);
  // Within the last day, and not in the future.
  const auto now_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_LE(*own, now_us + 1'000'000);
  EXPECT_GT(*own + 86'400'000'000ULL, now_us);

  EXPECT_TRUE(process::writer_alive(self, own));
  EXPECT_FALSE(process::writer_alive(self, *own + 1));
  EXPECT_TRUE(process::writer_alive(self, std::nullopt));
}

TEST(WriterLiveness, ChildBeforeAndAfterItEnds) {
  Sleeper s = Sleeper::run();
  EXPECT_GE(s.start, *process::own_start());
  EXPECT_TRUE(process::writer_alive(s.pid, s.start));
  EXPECT_TRUE(process::writer_alive(s.pid, std::nullopt));
  // The pid of a live process that started at another time: a reused id, not the writer.
  EXPECT_FALSE(process::writer_alive(s.pid, s.start + 1));
  s.end();
  EXPECT_FALSE(process::start_time(s.pid));
  EXPECT_FALSE(process::writer_alive(s.pid, s.start));
  EXPECT_FALSE(process::writer_alive(s.pid, std::nullopt));
  // Ids that name no process at all.
  EXPECT_FALSE(process::writer_alive(0, std::nullopt));
  EXPECT_FALSE(process::writer_alive(0xFFFFFFFFu, 1));
}

// The boot time is the one the first process kept for the boot: a reading taken after the
// wall clock was stepped (or slewed over a second) is not another boot time.
TEST(WriterLiveness, TheBootTimeIsTheOneKeptForTheBoot) {
  vok_test::TempDir dir;
  const std::string boot = "0f4c6a52-3b1d-4e8f-9a27-5c6d7e8f9a0b";
  const std::string other = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
  EXPECT_EQ(process::agreed_boot_time(dir.path(), boot, 1000), 1000);
  EXPECT_EQ(process::agreed_boot_time(dir.path(), boot, 1001), 1000);
  EXPECT_EQ(process::agreed_boot_time(dir.path(), boot, 400), 1000);
  EXPECT_EQ(process::agreed_boot_time(dir.path(), other, 1001), 1001);
  // An id of another form names no file; a folder that is not there keeps nothing.
  EXPECT_EQ(process::agreed_boot_time(dir.path(), "../" + boot.substr(3), 7), 7);
  EXPECT_EQ(process::agreed_boot_time(dir.path() / "gone", boot, 8), 8);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"vok-boot-" + boot, "vok-boot-" + other}));
}

// A process's own start and the start another process reads for it are counted from the boot
// time kept in the user's runtime folder, not from the kernel's reading of the moment.
TEST(WriterLiveness, StartTimesCountFromTheKeptBootTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // In a process of its own, which has read no start time yet.
        vok_test::TempDir runtime;
        std::ifstream id_file("/proc/sys/kernel/random/boot_id");
        std::string id;
        std::getline(id_file, id);
        std::ofstream(runtime.path() / ("vok-boot-" + id)) << "1000000000\n";
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        const auto own = process::own_start();
        const auto read = process::start_time(static_cast<std::uint32_t>(::getpid()));
        // 2001-09-09 and the time since boot: before 2011 whatever the machine's uptime.
        const bool counted = own && read == own && *own >= 1'000'000'000'000'000ULL &&
                             *own < 1'315'000'000'000'000ULL;
        std::exit(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

Invocation running(StoreFolder& folder, std::optional<std::uint32_t> pid,
                   std::optional<std::uint64_t> start) {
  Invocation inv = Invocation::create("files.read", vok_core::RiskTier::Read, Value::object());
  inv.pid = pid;
  inv.pid_start = start;
  EXPECT_TRUE(folder.store->invocations().create(kProject, inv));
  return inv;
}

Invocation reread(StoreFolder& folder, const Invocation& inv) {
  return folder.store->invocations().get(kProject, inv.id.str()).value().value();
}

TEST(Recovery, MarksOnlyCallsOfWritersThatAreGone) {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, Registry());
  const auto self = static_cast<std::uint32_t>(::getpid());

  Sleeper dead = Sleeper::run();
  Sleeper live = Sleeper::run();
  const auto no_pid = running(folder, std::nullopt, std::nullopt);
  const auto dead_writer = running(folder, dead.pid, dead.start);
  const auto reused_pid = running(folder, live.pid, live.start + 1);
  const auto own = running(folder, self, process::own_start());
  const auto live_writer = running(folder, live.pid, live.start);
  const auto live_pid_only = running(folder, live.pid, std::nullopt);
  // Changes awaiting approval: of this process (still open), of a writer that is gone, and
  // of a record that names no process.
  const auto awaiting = [&](std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start) {
    Invocation inv = Invocation::create("files.write", vok_core::RiskTier::Mutate, Value::object());
    EXPECT_EQ(inv.status, InvocationStatus::PendingApproval);
    inv.pid = pid;
    inv.pid_start = start;
    EXPECT_TRUE(folder.store->invocations().create(kProject, inv));
    return inv;
  };
  const auto pending = awaiting(self, process::own_start());
  const auto pending_dead = awaiting(dead.pid, dead.start);
  const auto pending_no_pid = awaiting(std::nullopt, std::nullopt);
  Invocation done = Invocation::create("files.read", vok_core::RiskTier::Read, Value::object());
  done.pid = dead.pid;
  done.mark_ok(Value::object());
  ASSERT_TRUE(folder.store->invocations().create(kProject, done));
  dead.end();

  auto marked = engine::recover_interrupted(engine);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(*marked, 5u);
  for (const Invocation* inv : {&no_pid, &dead_writer, &reused_pid}) {
    auto now = reread(folder, *inv);
    EXPECT_EQ(now.status, InvocationStatus::Failed);
    EXPECT_EQ(now.error, std::string(kInterrupted));
    EXPECT_TRUE(now.finished_at);
  }
  // Nobody is left to answer these: they never ran, and say so.
  for (const Invocation* inv : {&pending_dead, &pending_no_pid}) {
    auto now = reread(folder, *inv);
    EXPECT_EQ(now.status, InvocationStatus::Failed);
    EXPECT_EQ(now.error, "not run: the process stopped while this change awaited approval");
    EXPECT_TRUE(now.finished_at);
  }
  for (const Invocation* inv : std::initializer_list<const Invocation*>{
           &own, &live_writer, &live_pid_only, &pending, &done})
    EXPECT_EQ(reread(folder, *inv), *inv);

  // Nothing is left to mark.
  EXPECT_EQ(engine::recover_interrupted(engine).value(), 0u);
  live.end();
}

// A change left awaiting approval by a process that is gone stays pending when the work that
// asked takes it up again (`kept` says so); the other changes are failed as before, a call left
// running is interrupted whatever its work, and `kept` is asked only about the pending records
// of writers that are gone.
TEST(Recovery, AChangeItsWorkTakesUpAgainIsLeftPending) {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, Registry());
  const auto self = static_cast<std::uint32_t>(::getpid());
  Sleeper dead = Sleeper::run();
  const auto call = [&](InvocationStatus status, std::optional<std::string> work, std::uint32_t pid,
                        std::optional<std::uint64_t> start) {
    Invocation inv = Invocation::create("files.write", vok_core::RiskTier::Mutate, Value::object());
    inv.status = status;
    inv.work = std::move(work);
    inv.pid = pid;
    inv.pid_start = start;
    EXPECT_TRUE(folder.store->invocations().create(kProject, inv));
    return inv;
  };
  const auto resumed = call(InvocationStatus::PendingApproval, "ar-1/think", dead.pid, dead.start);
  const auto chat = call(InvocationStatus::PendingApproval, std::nullopt, dead.pid, dead.start);
  const auto other = call(InvocationStatus::PendingApproval, "t-1", dead.pid, dead.start);
  const auto cut = call(InvocationStatus::Running, "ar-1/think", dead.pid, dead.start);
  const auto open =
      call(InvocationStatus::PendingApproval, "ar-1/think", self, process::own_start());
  dead.end();

  std::vector<std::string> asked;
  const auto marked = engine::recover_interrupted(
      engine, {}, [&](const Engine& e, std::string_view project, const Invocation& pending) {
        EXPECT_EQ(&e, &engine);
        EXPECT_EQ(project, kProject);
        asked.push_back(pending.id.str());
        return pending.work == std::optional<std::string>("ar-1/think");
      });
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(*marked, 3u);
  EXPECT_EQ(reread(folder, resumed), resumed);
  EXPECT_EQ(reread(folder, open), open);
  for (const Invocation* lost : {&chat, &other}) {
    const Invocation now = reread(folder, *lost);
    EXPECT_EQ(now.status, InvocationStatus::Failed);
    EXPECT_EQ(now.error, std::string(engine::kApprovalLost));
  }
  EXPECT_EQ(reread(folder, cut).error, std::string(kInterrupted));
  std::ranges::sort(asked);
  std::vector<std::string> expected = {resumed.id.str(), chat.id.str(), other.id.str()};
  std::ranges::sort(expected);
  EXPECT_EQ(asked, expected);
}

TEST(Recovery, EmptyStoreMarksNothing) {
  StoreFolder folder;
  int loads = 0;
  auto count = engine::recover_interrupted(Engine::create(folder.store, Registry()),
                                           [&](const Engine&, const Value&) -> Status {
                                             ++loads;
                                             return {};
                                           });
  EXPECT_EQ(count.value(), 0u);
  EXPECT_EQ(loads, 0);
}

TEST(Recovery, SessionsWithBegunTurnsAreLoadedAndFailuresLogged) {
  StoreFolder folder;
  const std::vector<std::string> ids = {"11111111-1111-4111-8111-111111111111",
                                        "22222222-2222-4222-8222-222222222222",
                                        "33333333-3333-4333-8333-333333333333"};
  for (const auto& id : ids) {
    ASSERT_TRUE(
        folder.store->sessions().create(id, kProject, Value{{"id", id}, {"turn_count", 1}}));
    ASSERT_TRUE(folder.store->sessions().put_turn(id, 0, Value{{"index", 0}}));
  }
  // Only the first two have a turn at or beyond their count.
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(folder.store->sessions().put_turn(ids[i], 1, Value{{"index", 1}}));

  std::vector<std::string> loaded;
  vok_os::log::Capture capture;
  auto count = engine::recover_interrupted(
      Engine::create(folder.store, Registry()), [&](const Engine&, const Value& row) -> Status {
        loaded.push_back(row.at("id").get<std::string>());
        if (loaded.size() == 1)
          return std::unexpected(AgentError::plugin("session record unreadable"));
        return {};
      });
  EXPECT_EQ(count.value(), 0u);
  EXPECT_EQ(loaded, (std::vector<std::string>{ids[0], ids[1]}));
  std::vector<std::string> warnings;
  for (const auto& e : capture.events())
    if (e.level == vok_os::log::Level::warn && e.target == "vok_runtime::engine")
      warnings.push_back(e.message);
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"an interrupted turn was not marked: session record unreadable"}));
}

}  // namespace
}  // namespace vok_runtime::engine
