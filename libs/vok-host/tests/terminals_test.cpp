// The Terminals table with real programs on real pseudo-terminals: read-backs from any
// position (a table of histories), one shell per owner with its history on every further
// open (also when many first opens race), each watcher's output events and exactly one end
// event after them, the owner rules of the two kinds of terminal, and a close that ends even
// a program that ignores the end of its input and the hang-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/resource/terminal_sessions.hpp"
#include "../src/resource/terminals.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::terminal {
namespace {

using namespace std::chrono_literals;
using vok_core::resource::ResourceKind;
using vok_os::sync::CancelToken;
using vok_os::sync::Clock;

ReadBack read_of(std::string history, std::uint64_t base, std::uint64_t after) {
  ShellState state;
  state.history = std::move(history);
  state.base = base;
  state.cursor = base + state.history.size();
  return read_back(state, "g", after);
}

TEST(TerminalReadBack, StartsAtTheLaterOfTheAskAndTheHistoryOnACharacter) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string history;
    std::uint64_t base, after;
    std::string data;
    std::uint64_t read_base;
    bool gap;
  };
  const Case cases[] = {
      {"hello", 0, 0, "hello", 0, false},
      {"hello", 0, 2, "llo", 2, false},
      {"hello", 0, 5, "", 5, false},   // at the cursor: nothing new
      {"hello", 0, 99, "", 5, false},  // beyond it: the same
      {"hello", 100, 0, "hello", 100, true},
      // "é" is C3 A9: an ask inside it starts at the next character, a gap
      {"a\xC3\xA9z", 0, 2, "z", 3, true},
      // the history cut inside a character at its end
      {"ab\xC3", 0, 0, "ab" + kFFFD, 0, false},
  };
  for (const Case& c : cases) {
    const ReadBack r = read_of(c.history, c.base, c.after);
    EXPECT_EQ(r.data, c.data) << c.history << " after " << c.after;
    EXPECT_EQ(r.base, c.read_base) << c.history << " after " << c.after;
    EXPECT_EQ(r.gap, c.gap) << c.history << " after " << c.after;
    EXPECT_EQ(r.cursor, c.base + c.history.size());
  }
  EXPECT_EQ(vok_core::json::dump(json_of(read_of("x", 0, 0))),
            R"({"generation":"g","data":"x","base":0,"cursor":1,"gap":false,"ended":false})");
}

// An opening answers its Terminal with the reference its output is followed by, each member the
// declared record's, in its order: the page reads both answers by those records.
TEST(TerminalOpened, AnswersTheDeclaredRecordWithItsReference) {
  ResourceRef ref;
  ref.location.runtime = "r";
  ref.location.project = "p";
  ref.location.session = "s";
  ref.kind = ResourceKind::Terminal;
  ref.id = "t";
  const Opened opened{.session = "t",
                      .generation = "g",
                      .cwd = "/w",
                      .history = "$ ",
                      .cursor = 2,
                      .ended = false,
                      .reattached = true};
  const auto answer = json_of(opened, ref);
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer->items()) keys.push_back(key);
  std::vector<std::string> declared;
  for (const auto& m : opened_shape()) declared.push_back(std::string(m.name));
  EXPECT_EQ(keys, declared);
  EXPECT_EQ(declared, (std::vector<std::string>{"session", "generation", "cwd", "history", "cursor",
                                                "ended", "reattached", "ref"}));
  EXPECT_EQ((*answer)["ref"]["id"], "t");
  EXPECT_EQ((*answer)["ref"]["kind"], "terminal");
  EXPECT_EQ((*answer)["reattached"], true);
  // "ref" is read as the page's resource reference.
  EXPECT_EQ(opened_shape().back().type, "ResourceRef");
  std::vector<std::string> read;
  for (const auto& m : read_back_shape()) read.push_back(std::string(m.name));
  EXPECT_EQ(read,
            (std::vector<std::string>{"generation", "data", "base", "cursor", "gap", "ended"}));
}

TEST(TerminalReadBack, KeepsTheNewestBytesWithTheirOffsets) {
  ShellState state;
  for (int i = 0; i < 300; ++i) state.append(std::string(1000, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(state.history.size(), kHistoryBytes);
  EXPECT_EQ(state.cursor, 300'000U);
  EXPECT_EQ(state.base, 37'856U);
  const ReadBack r = read_back(state, "g", 0);
  EXPECT_EQ(r.base, 37'856U);
  EXPECT_TRUE(r.gap);
  EXPECT_EQ(r.data.size(), kHistoryBytes);
}

// A table over a feed, each test's terminals watched by one reference.
struct Table {
  std::shared_ptr<Feed> feed = Feed::create();
  std::shared_ptr<ResourceSubscribers> subscribers = std::make_shared<ResourceSubscribers>();
  Feed::Receiver events = feed->receiver();
  vok_test::TempDir dir;
  std::shared_ptr<Terminals> table;

  explicit Table(std::chrono::milliseconds grace = 200ms) {
    TerminalsOptions options{.grace = grace,
                             .shell = "/bin/sh",
                             .environment = vok_os::env::inherited(),
                             .sessions = dir.path() / "sessions"};
    options.environment.emplace_back("PS1", "$ ");
    table = Terminals::create(feed, subscribers, std::move(options));
  }

  static ResourceRef watcher(std::string session, std::string id = {}) {
    return ResourceRef{.location = {.runtime = "r", .project = "p1", .session = std::move(session)},
                       .kind = ResourceKind::Terminal,
                       .id = std::move(id),
                       .authority = {}};
  }

  // The "term" events until one for `session` holds `until` (or its end, with `until` empty).
  std::vector<Value> until(std::string_view session, std::string_view until) {
    std::vector<Value> seen;
    std::string text;
    const auto deadline = Clock::now() + 10s;
    while (true) {
      auto next = events.recv_until(CancelToken::never(), deadline);
      if (!next) {
        ADD_FAILURE() << "no event with " << until << " in: " << text;
        return seen;
      }
      const Value& e = **next;
      if (e.value("kind", "") != "term") continue;
      seen.push_back(e);
      if (e.value("session", "") != session) continue;
      if (until.empty() && e.contains("exit")) return seen;
      text += e.value("data", "");
      if (!until.empty() && text.find(until) != std::string::npos) return seen;
    }
  }
};

TEST(Terminals, AnOwnerHasOneShellWhoseHistoryEveryOpenGetsBack) {
  Table t;
  auto first = t.table->open("p1", t.dir.path(), {.cols = 80, .rows = 24});
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(first->reattached);
  EXPECT_EQ(first->history, "");
  EXPECT_EQ(first->cursor, 0U);
  EXPECT_TRUE(first->session.starts_with("term-"));
  EXPECT_EQ(first->session.size(), 13U);
  EXPECT_EQ(first->generation.size(), 32U);
  t.table->subscribe("p1", first->session, Table::watcher("chat", first->session));
  ASSERT_TRUE(
      t.table->write_for("p1", first->session, "echo hi-$((40+2))\n", CancelToken::never()));
  const auto seen = t.until("chat", "hi-42");
  ASSERT_FALSE(seen.empty());
  const Value& last = seen.back();
  EXPECT_EQ(last["ref"]["id"], first->session);
  EXPECT_EQ(last["generation"], first->generation);

  // Another folder and size change nothing: the same shell, its output so far.
  vok_test::TempDir elsewhere;
  auto again = t.table->open("p1", elsewhere.path(), {.cols = 10, .rows = 5});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reattached);
  EXPECT_EQ(again->session, first->session);
  EXPECT_EQ(again->generation, first->generation);
  EXPECT_EQ(again->cwd, first->cwd);
  EXPECT_NE(again->history.find("hi-42"), std::string::npos);
  EXPECT_GE(again->cursor, last["cursor"].get<std::uint64_t>());

  auto read = t.table->read_for("p1", first->session, first->generation, 0);
  ASSERT_TRUE(read);
  EXPECT_NE(read->data.find("hi-42"), std::string::npos);
  EXPECT_EQ(t.table->read_for("p1", first->session, "old", 0).error().message(),
            "that terminal generation ended");
  EXPECT_EQ(t.table->read_for("p1", first->session, "", 0).error().message(),
            "that terminal generation ended");
  EXPECT_EQ(t.table->read_for("p2", first->session, first->generation, 0).error().message(),
            "no terminal `" + first->session + "` in this project");

  // A close ends the shell: one end event, after its output; the next open is a new shell.
  t.table->close(first->session);
  const auto ended = t.until("chat", "");
  EXPECT_EQ(std::ranges::count_if(ended, [](const Value& e) { return e.contains("exit"); }), 1);
  auto fresh = t.table->open("p1", t.dir.path(), {});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reattached);
  EXPECT_NE(fresh->session, first->session);
  EXPECT_NE(fresh->generation, first->generation);
}

TEST(Terminals, FirstOpensThatRaceGetOneShell) {
  Table t;
  std::vector<std::string> ids(8);
  std::vector<std::thread> openers;
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < ids.size(); ++i)
    openers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(ids.size())) std::this_thread::yield();
      auto opened = t.table->open("p1", t.dir.path(), {});
      ids[i] = opened ? opened->session : opened.error().message();
    });
  for (auto& o : openers) o.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(t.table->size(), 1U);
}

TEST(Terminals, TwoWatchersEachGetEveryChunkAndOneEnd) {
  Table t;
  auto opened =
      t.table->open_program({.cwd = t.dir.path(),
                             .subscriber = Table::watcher("a"),
                             .argv = {"/bin/sh", "-c", "printf one; sleep 0.2; printf two"},
                             .env = {},
                             .size = {},
                             .clear_env = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  // The program's watcher, and a second one that subscribed by the program's scope.
  t.table->subscribe("p1", opened->session, Table::watcher("b", opened->session));
  std::vector<Value> seen = t.until("a", "");
  std::vector<Value> rest = t.until("b", "");
  seen.insert(seen.end(), rest.begin(), rest.end());
  for (const char* session : {"a", "b"}) {
    std::string data;
    int ends = 0;
    bool after_end = false;
    for (const Value& e : seen) {
      if (e["session"] != session) continue;
      if (e.contains("exit")) {
        ++ends;
        EXPECT_EQ(e["exit"], true);
        EXPECT_FALSE(e.contains("data"));
        continue;
      }
      after_end = after_end || ends > 0;
      data += e["data"].get<std::string>();
    }
    EXPECT_EQ(ends, 1) << session;
    EXPECT_FALSE(after_end) << session;
    // "b" subscribed after the start: it may have missed "one", never "two".
    EXPECT_NE(data.find("two"), std::string::npos) << session;
  }
}

TEST(Terminals, ProgramTerminalsAreReachedByIdOnly) {
  Table t;
  auto opened = t.table->open_program(
      {.cwd = t.dir.path(),
       .subscriber = Table::watcher("a"),
       .argv = {"/bin/sh", "-c", "echo \"$TERM|${HOME-unset}|$LATER\"; read x"},
       .env = {{"TERM", "dumb"}, {"LATER", "1"}, {"LATER", "2"}},
       .size = {},
       .clear_env = true});
  ASSERT_TRUE(opened) << opened.error().chain();
  t.until("a", "dumb|unset|2");
  const std::string& id = opened->session;
  const std::string nowhere = "no terminal `" + id + "` in this project";
  EXPECT_EQ(t.table->read_for("p1", id, opened->generation, 0).error().message(), nowhere);
  EXPECT_EQ(t.table->write_for("p1", id, "x", CancelToken::never()).error().message(), nowhere);
  EXPECT_EQ(t.table->resize_for("p1", id, {}).error().message(), nowhere);
  EXPECT_EQ(t.table->close_for("p1", id).error().message(),
            "terminal `" + id + "` belongs to another project");
  EXPECT_TRUE(t.table->read_owned(id, opened->generation, 0));
  EXPECT_TRUE(t.table->resize(id, {.cols = 100, .rows = 30}));
  EXPECT_TRUE(t.table->close_for("p1", "term-none"));
  EXPECT_EQ(t.table->read_owned("term-none", "g", 0).error().message(), "no terminal `term-none`");
  EXPECT_EQ(t.table->open_program({}).error().message(), "nothing to run");
  t.table->close(id);
  t.table->close(id);  // gone already: nothing happens
  EXPECT_EQ(t.table->size(), 0U);
}

TEST(Terminals, AnEndedShellIsOpenedAgainUntilItIsClosed) {
  Table t;
  auto opened = t.table->open("p1", t.dir.path(), {});
  ASSERT_TRUE(opened);
  t.table->subscribe("p1", opened->session, Table::watcher("chat", opened->session));
  ASSERT_TRUE(t.table->write_for("p1", opened->session, "exit\n", CancelToken::never()));
  t.until("chat", "");
  auto again = t.table->open("p1", t.dir.path(), {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reattached);
  EXPECT_TRUE(again->ended);
  EXPECT_EQ(
      t.table->write_for("p1", opened->session, "ls\n", CancelToken::never()).error().message(),
      "that terminal ended");
}

// The process with this id is gone (reaped, or a zombie), waiting up to `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;
  vok_os::fs::File pidfd(static_cast<int>(fd));
  auto ready =
      vok_os::sync::wait_child_exit(pidfd.fd(), CancelToken::never(), Clock::now() + limit);
  return ready && *ready == vok_os::sync::FdWait::ready;
}

TEST(Terminals, AClosedTerminalsProgramEndsEvenWhenItIgnoresTheEndAndTheHangUp) {
  Table t(100ms);
  auto opened = t.table->open_program(
      {.cwd = t.dir.path(),
       .subscriber = Table::watcher("a"),
       .argv = {"/bin/sh", "-c",
                "trap '' HUP; echo pid:$$:; while :; do read x || sleep 0.05; done"},
       .env = {},
       .size = {},
       .clear_env = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto seen = t.until("a", ":\r\n");
  std::string text;
  for (const Value& e : seen) text += e.value("data", "");
  const auto at = text.find("pid:");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t pid = std::stoi(text.substr(at + 4));
  ASSERT_FALSE(gone_within(pid, 50ms));
  t.table->close(opened->session);
  EXPECT_TRUE(gone_within(pid, 5s));
  t.until("a", "");  // and its watcher hears the end
}

// A job the terminal's shell put in a group of its own, ignoring the hang-up (as `nohup`
// leaves it), goes with the terminal when it is closed: it is of the terminal's session.
TEST(Terminals, AJobThatIgnoresTheHangUpInAGroupOfItsOwnEndsWithTheTerminal) {
  Table t(100ms);
  auto opened =
      t.table->open_program({.cwd = t.dir.path(),
                             .subscriber = Table::watcher("a"),
                             .argv = {"/bin/sh", "-c",
                                      "set -m; (trap '' HUP; exec sleep 300) & echo job:$!:; "
                                      "while :; do read x || sleep 0.05; done"},
                             .env = {},
                             .size = {},
                             .clear_env = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto seen = t.until("a", ":\r\n");
  std::string text;
  for (const Value& e : seen) text += e.value("data", "");
  const auto at = text.find("job:");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t job = std::stoi(text.substr(at + 4));
  ASSERT_NE(::getpgid(job), ::getpgid(0));
  ASSERT_FALSE(gone_within(job, 50ms));
  t.table->close(opened->session);
  EXPECT_TRUE(gone_within(job, 5s));
  if (!gone_within(job, 0ms)) ::kill(job, SIGKILL);
}

// A job that left the terminal's session but still holds the terminal as its output outlives
// the close; the terminal's output ends for its watchers all the same, instead of a reader and
// the terminal being kept for as long as that job lives.
TEST(Terminals, AClosedTerminalEndsForItsWatchersThoughAJobThatLeftItsSessionHoldsIt) {
  Table t(100ms);
  auto opened = t.table->open_program({.cwd = t.dir.path(),
                                       .subscriber = Table::watcher("a"),
                                       .argv = {"/bin/sh", "-c",
                                                "setsid sh -c 'echo job:$$:; exec sleep 300' & "
                                                "while :; do read x || sleep 0.05; done"},
                                       .env = {},
                                       .size = {},
                                       .clear_env = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto seen = t.until("a", ":\r\n");
  std::string text;
  for (const Value& e : seen) text += e.value("data", "");
  const auto at = text.find("job:");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t job = std::stoi(text.substr(at + 4));
  ASSERT_EQ(::getsid(job), job);
  t.table->close(opened->session);
  t.until("a", "");  // the end, while the job still runs
  EXPECT_FALSE(gone_within(job, 0ms));
  ::kill(job, SIGKILL);
}

// What a program killed outright left on a terminal's session (a job whose leader went with
// the terminal) is ended at the next start, from the file the gone program wrote; the file of
// a program that still runs (this one) is left alone.
TEST(Terminals, WhatAGoneProgramLeftOnItsTerminalsSessionsIsEndedAtTheNextStart) {
  vok_test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "sessions";
  std::filesystem::create_directories(folder);
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    const pid_t job = ::fork();
    if (job == 0) {
      ::signal(SIGHUP, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(ids[1], &job, sizeof job);
    ::_exit(0);
  }
  ::close(ids[1]);
  pid_t job = 0;
  ASSERT_EQ(::read(ids[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  ::close(ids[0]);
  ::waitpid(leader, nullptr, 0);
  ASSERT_FALSE(gone_within(job, 100ms));
  const pid_t program = ::fork();
  if (program == 0) ::_exit(0);
  ::waitpid(program, nullptr, 0);
  const auto write = [&](const std::string& name, pid_t writer, std::uint64_t start) {
    std::ofstream(folder / name) << vok_core::json::Value{
        {"program", writer},
        {"program_start", start},
        {"sessions",
         vok_core::json::Value::array({vok_core::json::Value::array(
             {leader, nullptr})})}}.dump();
  };
  write("terminals-live.json", ::getpid(), vok_runtime::process::own_start().value_or(0));
  write("terminals-gone.json", program, 1);

  end_left_sessions(folder);
  const bool gone = gone_within(job, 5s);
  if (!gone) ::kill(job, SIGKILL);
  EXPECT_TRUE(gone) << "the job left on the session outlived the next table";
  EXPECT_FALSE(std::filesystem::exists(folder / "terminals-gone.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "terminals-live.json"));
}

TEST(Terminals, AWriteToAProgramThatDoesNotReadLetsGoWhenTheTerminalCloses) {
  Table t;
  auto opened =
      t.table->open_program({.cwd = t.dir.path(),
                             .subscriber = Table::watcher("a"),
                             .argv = {"/bin/sh", "-c", "stty -icanon; echo raw-now; sleep 30"},
                             .env = {},
                             .size = {},
                             .clear_env = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  // Out of line mode first: there the terminal fills and the write waits.
  t.until("a", "raw-now");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)t.table->write(opened->session, std::string(1 << 20, 'x'), CancelToken::never());
    done = true;
  });
  // The terminal takes a few KiB and then the write waits; a close lets it go.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  t.table->close(opened->session);
  writer.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace vok_host::terminal
